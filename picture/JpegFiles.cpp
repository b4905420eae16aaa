// JPEG through libjpeg-turbo: grey, colour and CMYK read, the EXIF
// orientation (through libexif) applied, the JFIF density kept; grey or
// colour written at a chosen quality. libjpeg reports errors by longjmp: every
// call into it sits in a function whose own frame holds nothing to destroy.
#include <libexif/exif-data.h>

#include <climits>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>

// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>
// After jpeglib.h, which it needs.
#include <jerror.h>

#include "ImageFilesInternal.h"
#include "PageFilesInternal.h"

namespace pcxhost::detail {
namespace {

// Turns JPEG data into pixels, and a page of pixels into a JPEG file, behind the page reader and
// writer interfaces. The reader keeps the file's bytes in memory: its constructor decodes the
// header alone, which answers describe(), and read() decodes the same bytes again from the start
// through pictureOf, which also turns the picture upright. decodeJpeg takes that path for bytes
// the caller already has. A libjpeg error jumps back into decodeJpegData or encodeJpeg, which
// return false, and their callers report from what the handlers left in JpegError. The writer
// takes its single page by add(), and finish() only checks that one was written.
struct JpegError {
    // Must stay the first member: the handlers get a pointer to this manager and cast it back to
    // the whole JpegError.
    jpeg_error_mgr manager;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX] = {};
    bool cutShort = false;  // libjpeg met the end of the data inside the picture
    int refusal = 0;        // errno as a refused write left it
};

// Stands in for libjpeg's default error_exit, which ends the program. It may not return, since
// libjpeg does not expect to go on after an error, so it jumps to the setjmp of the call in
// progress.
void onJpegError(j_common_ptr info) {
    auto* error = reinterpret_cast<JpegError*>(info->err);
    // errno is kept at once, before the formatting and the clean-up after the jump can change it;
    // add() builds its reason from it.
    if (info->err->msg_code == JERR_FILE_WRITE) error->refusal = errno;
    (*info->err->format_message)(info, error->message);
    std::longjmp(error->jump, 1);
}

void onJpegMessage(j_common_ptr info, int level) {
    // libjpeg goes on past the end of a cut file, or of a damaged data
    // segment, with grey rows for every line the header claims: the data
    // ended, and the decoding stops there.
    const int code = info->err->msg_code;
    // Negative levels are warnings, the others trace messages. Only these two warnings end the
    // decoding; the rest are dropped without a word on stderr, and libjpeg carries on.
    if (level < 0 && (code == JWRN_JPEG_EOF || code == JWRN_HIT_MARKER)) {
        auto* error = reinterpret_cast<JpegError*>(info->err);
        error->cutShort = true;
        (*info->err->format_message)(info, error->message);
        std::longjmp(error->jump, 1);
    }
}

JpegError* setUpErrors(JpegError* error) {
    // jpeg_std_error fills in every handler, so the two of our own have to be set after it.
    jpeg_std_error(&error->manager);
    error->manager.error_exit = onJpegError;
    error->manager.emit_message = onJpegMessage;
    return error;
}

// The EXIF orientation (1..8) of the APP1 markers saved; 1 when none.
int orientationOf(jpeg_decompress_struct* info) {
    // Several APP1 markers may be present, as XMP uses APP1 too. Those without the Exif prefix,
    // unreadable ones and those with an orientation outside 1..8 are passed over, and the first
    // valid value wins.
    for (jpeg_saved_marker_ptr m = info->marker_list; m != nullptr; m = m->next) {
        // The length is tested before memcmp, which would otherwise read past a marker of fewer
        // than 6 bytes.
        if (m->marker != JPEG_APP0 + 1 || m->data_length < 6 || std::memcmp(m->data, "Exif\0\0", 6) != 0)
            continue;
        ExifData* exif = exif_data_new_from_data(m->data, m->data_length);
        if (exif == nullptr) continue;
        int orientation = 1;
        // exif_get_short reads two bytes in the byte order of the EXIF block, so the entry must be
        // exactly one SHORT; anything else leaves the orientation at 1.
        if (ExifEntry* entry = exif_data_get_entry(exif, EXIF_TAG_ORIENTATION);
            entry != nullptr && entry->format == EXIF_FORMAT_SHORT && entry->components == 1)
            orientation = exif_get_short(entry->data, exif_data_get_byte_order(exif));
        // The entry belongs to exif, so its value is read out before this releases both.
        exif_data_unref(exif);
        if (orientation >= 1 && orientation <= 8) return orientation;
    }
    return 1;
}

// What the header says, before any turning: width, height and the densities are those of the
// stored picture, and whoever reports them swaps them for orientations 5 to 8. The densities are
// in the file's own unit, which dpiOf converts.
struct Decoded {
    int width = 0, height = 0, components = 0;
    bool cmyk = false, inverted = false;
    int densityUnit = 0, xDensity = 0, yDensity = 0;
    int orientation = 1;
    bool progressive = false;
};

// What a decoding may not go past: libjpeg's own memory (the coefficients of
// a progressive or multi-scan picture, held whole), and a picture whose
// blocks the data cannot hold (every block's first scan codes at least a
// bit of it).
enum class Refusal { None, TooManyPixels, TooManyBlocks };

// libjpeg's memory for a picture of the most pixels allowed: four
// components of two-byte coefficients, and room for its buffers.
long jpegMemoryLimit(uint64_t maxPixels) {
    uint64_t bytes = 0;
    // Eight bytes a pixel are four components of two bytes. With 1,000,000 pixels allowed the
    // limit is 8,000,000 + 67,108,864 = 75,108,864 bytes; a limit too large for a long becomes
    // LONG_MAX instead of wrapping round.
    if (__builtin_mul_overflow(maxPixels, uint64_t(8), &bytes) || bytes > uint64_t(LONG_MAX) - (64u << 20))
        return LONG_MAX;
    return long(bytes + (64u << 20));
}

// Reads the header only (picture null) or the whole picture, a scanline at a
// time into picture's rows as they arrive (CMYK through row, turned into RGB);
// false with the message set when libjpeg failed. Nothing in this frame has
// a destructor, since libjpeg leaves it by longjmp.
bool decodeJpegData(JpegError* error, jpeg_decompress_struct* info, const uint8_t* data, size_t size,
                    Decoded* out, Picture* picture, std::vector<uint8_t>* row, uint64_t maxPixels,
                    Refusal* refusal) {
    // Reached a second time, with a value other than 0, when a handler jumps. The info structure
    // comes in zeroed, so destroying it is harmless even if creating it was what failed.
    if (setjmp(error->jump)) {
        jpeg_destroy_decompress(info);
        return false;
    }
    jpeg_create_decompress(info);
    // Set after jpeg_create_decompress, which makes the memory manager. Going past the limit ends
    // as JERR_NO_BACKING_STORE where libjpeg has no temporary files, and pictureOf words that case
    // on its own.
    info->mem->max_memory_to_use = jpegMemoryLimit(maxPixels);
    jpeg_mem_src(info, data, static_cast<unsigned long>(size));
    // Has to be asked for before the header is read: libjpeg otherwise skips APP1 markers and
    // orientationOf would find none. 0xFFFF is more than a marker can hold, so none is truncated.
    jpeg_save_markers(info, JPEG_APP0 + 1, 0xFFFF);
    jpeg_read_header(info, TRUE);
    out->width = int(info->image_width);
    out->height = int(info->image_height);
    out->cmyk = info->jpeg_color_space == JCS_CMYK || info->jpeg_color_space == JCS_YCCK;
    out->inverted = out->cmyk && info->saw_Adobe_marker;
    out->densityUnit = info->density_unit;
    out->xDensity = info->X_density;
    out->yDensity = info->Y_density;
    out->orientation = orientationOf(info);
    out->progressive = info->progressive_mode != 0;
    out->components = info->jpeg_color_space == JCS_GRAYSCALE ? 1 : out->cmyk ? 4 : 3;
    // Ends here with true, not false, since the header was good: out is filled and the picture has
    // no rows. The product is taken in 64 bits so that it cannot wrap.
    if (picture == nullptr || uint64_t(out->width) * uint64_t(out->height) > maxPixels) {
        if (picture != nullptr) *refusal = Refusal::TooManyPixels;
        jpeg_destroy_decompress(info);
        return true;
    }
    // Only such files are checked, because a single-scan one is decoded row by row and needs no
    // store of coefficients.
    if (jpeg_has_multiple_scans(info)) {
        // The whole picture's coefficients are held before the first row comes.
        uint64_t blocks = 0;
        for (int c = 0; c < info->num_components; ++c)
            blocks += uint64_t(info->comp_info[c].width_in_blocks) * info->comp_info[c].height_in_blocks;
        // At one bit a block, a byte covers eight. A grey 1000 x 1000 picture has 125 x 125 =
        // 15625 blocks, and 15625 / 8 = 1953, so data of fewer than 1953 bytes is refused.
        if (blocks / 8 > size) {
            *refusal = Refusal::TooManyBlocks;
            jpeg_destroy_decompress(info);
            return true;
        }
    }
    // Chosen between the header and jpeg_start_decompress, which fixes the output format. libjpeg
    // turns YCCK into CMYK but does not go from CMYK to RGB, so that step is done by hand below.
    info->out_color_space = out->components == 1 ? JCS_GRAYSCALE : out->cmyk ? JCS_CMYK : JCS_RGB;
    jpeg_start_decompress(info);
    picture->width = int32_t(info->output_width);
    picture->height = int32_t(info->output_height);
    picture->kind = out->components == 1 ? PixelKind::Grey : PixelKind::Rgb;
    // The buffer belongs to the caller: a vector in this frame would have its destructor skipped
    // by the jump.
    if (out->cmyk) row->resize(size_t(info->output_width) * 4);
    while (info->output_scanline < info->output_height) {
        const int32_t y = int32_t(info->output_scanline);
        // Rows are added as they are decoded, so a header claiming a huge picture costs only the
        // rows that the data delivers. The row pointer is fetched after each growth and never kept
        // across one.
        picture->growRows(y + 1);
        JSAMPROW target = out->cmyk ? row->data() : picture->row(y);
        if (jpeg_read_scanlines(info, &target, 1) != 1) {
            std::snprintf(error->message, sizeof error->message, "libjpeg gave no row %d", int(y));
            jpeg_destroy_decompress(info);
            return false;
        }
        if (out->cmyk) {
            uint8_t* dst = picture->row(y);
            for (size_t i = 0; i < size_t(info->output_width); ++i) {
                const uint8_t* p = row->data() + 4 * i;
                // Adobe's CMYK JPEGs store the inks inverted.
                const uint32_t k = out->inverted ? p[3] : 255u - p[3];
                for (size_t c = 0; c < 3; ++c) {
                    const uint32_t ink = out->inverted ? p[c] : 255u - p[c];
                    // Both values are now 255 for no ink and 0 for full ink, so their product is
                    // the light left; 127 rounds to the nearest. For 200 and 100: (20000 + 127) /
                    // 255 = 78.
                    dst[3 * i + c] = uint8_t((ink * k + 127u) / 255u);
                }
            }
        }
    }
    jpeg_finish_decompress(info);
    jpeg_destroy_decompress(info);
    return true;
}

// Gives 0 for an unknown resolution, which covers unit 0, where the densities are only an aspect
// ratio. Dots per centimetre are converted: 118 * 2.54 = 299.72, so 300.
int32_t dpiOf(const Decoded& d, int density) {
    if (density <= 0) return 0;
    if (d.densityUnit == 1) return density;
    if (d.densityUnit == 2) return int32_t(std::lround(density * 2.54));
    return 0;
}

// The picture turned upright as EXIF orientation says (2..8).
Picture orient(Picture in, int orientation) {
    if (orientation <= 1 || orientation > 8) return in;
    // Orientations 5 to 8 exchange rows and columns, so the size and the two resolutions change
    // places as well.
    const bool swap = orientation >= 5;
    Picture out;
    out.kind = in.kind;
    out.sourceDepth = in.sourceDepth;
    out.xDpi = in.xDpi;
    out.yDpi = in.yDpi;
    out.width = swap ? in.height : in.width;
    out.height = swap ? in.width : in.height;
    if (swap) std::swap(out.xDpi, out.yDpi);
    out.allocate();
    const size_t bpp = size_t(in.bytesPerPixel());
    for (int32_t y = 0; y < out.height; ++y)
        for (int32_t x = 0; x < out.width; ++x) {
            int32_t sx = 0, sy = 0;
            const int32_t W = in.width - 1, H = in.height - 1;
            // Walks the upright picture and looks up where each pixel lies in the stored one. With
            // orientation 6 and a stored 3 x 2 picture, H is 1, the result is 2 x 3, and its top
            // left pixel comes from (0, 1), the stored bottom left.
            switch (orientation) {
                case 2: sx = W - x, sy = y; break;
                case 3: sx = W - x, sy = H - y; break;
                case 4: sx = x, sy = H - y; break;
                case 5: sx = y, sy = x; break;
                case 6: sx = y, sy = H - x; break;
                case 7: sx = W - y, sy = H - x; break;
                case 8: sx = W - y, sy = x; break;
            }
            std::memcpy(out.row(y) + bpp * size_t(x), in.row(sy) + bpp * size_t(sx), bpp);
        }
    return out;
}

Picture pictureOf(const std::filesystem::path& name, const uint8_t* data, size_t size, uint64_t maxPixels,
                  Decoded* d) {
    // Owned here, one frame above the setjmp, so the jump does not pass over these objects and
    // they are still freed normally.
    auto error = std::make_unique<JpegError>();
    auto info = std::make_unique<jpeg_decompress_struct>();
    // Must be in place before decodeJpegData starts, since creating the decompressor can already
    // report an error through it.
    info->err = &setUpErrors(error.get())->manager;
    Picture picture;
    std::vector<uint8_t> row;
    Refusal refusal = Refusal::None;
    if (!decodeJpegData(error.get(), info.get(), data, size, d, &picture, &row, maxPixels, &refusal)) {
        if (error->cutShort) badPicture(name, "the JPEG file is cut short.");
        if (info->err->msg_code == JERR_NO_BACKING_STORE)
            throw PictureError::pixelLimit(name, "the JPEG picture needs more memory than the limit of " +
                                                     std::to_string(maxPixels) +
                                                     " pixels allows; --max-pixels raises it.");
        badPicture(name, withReason("not a readable JPEG file", error->message, name));
    }
    // Comes before anything else is done with the picture: a decoding stopped by the pixel limit
    // also returns true, with the size known but no rows.
    checkPictureSize(name, uint64_t(d->width), uint64_t(d->height), maxPixels);
    if (refusal == Refusal::TooManyBlocks)
        badPicture(name, "the JPEG file is damaged: its " + std::to_string(size) + " bytes cannot hold the " +
                             std::to_string(d->width) + " x " + std::to_string(d->height) +
                             " picture it claims.");
    // Set before orient(), which swaps them along with the sides.
    picture.xDpi = dpiOf(*d, d->xDensity);
    picture.yDpi = dpiOf(*d, d->yDensity);
    picture.sourceDepth = d->components == 1 ? 8 : 24;
    if (picture.width != d->width || picture.height != d->height)
        badPicture(name, "the JPEG file is damaged.");
    return orient(std::move(picture), d->orientation);
}

class JpegReader : public PageReader {
   public:
    // data_ is read from the member file_, as the parameter has been moved from by then; file_
    // must therefore stay declared before data_.
    JpegReader(std::filesystem::path file, uint64_t maxPixels)
        : file_(std::move(file)), maxPixels_(maxPixels), data_(readWholeFile(file_)) {
        auto error = std::make_unique<JpegError>();
        auto info = std::make_unique<jpeg_decompress_struct>();
        info->err = &setUpErrors(error.get())->manager;
        Refusal refusal = Refusal::None;
        // A null picture stops the decoding after the header, so the pixel limit of 0 refuses
        // nothing; it only leaves libjpeg its 64 MiB of buffers.
        if (!decodeJpegData(error.get(), info.get(), data_.data(), data_.size(), &header_, nullptr, nullptr,
                            0, &refusal))
            badPicture(file_, withReason("not a readable JPEG file", error->message, file_));
    }
    FileFormat format() const override { return FileFormat::Jpeg; }
    int32_t pageCount() const override { return 1; }
    PageFacts describe(int32_t) override {
        PageFacts facts;
        const bool swap = header_.orientation >= 5;
        facts.width = swap ? header_.height : header_.width;
        facts.height = swap ? header_.width : header_.height;
        // Describes the file, not the result of read(): a CMYK file gives 32 here, while its
        // picture comes out as RGB with a source depth of 24.
        facts.bitsPerPixel = header_.components * 8;
        facts.xDpi = dpiOf(header_, swap ? header_.yDensity : header_.xDensity);
        facts.yDpi = dpiOf(header_, swap ? header_.xDensity : header_.yDensity);
        facts.compression = header_.progressive ? "JPEG (progressive)" : "JPEG";
        return facts;
    }
    Picture read(int32_t) override {
        Decoded d;
        return pictureOf(file_, data_.data(), data_.size(), maxPixels_, &d);
    }
    std::vector<uint8_t> jpegData(int32_t) override {
        // Empty where the stored bytes would not show what read() gives, which converts CMYK and
        // applies the orientation.
        if (header_.cmyk || header_.orientation != 1) return {};
        // Decoded once, so that a damaged file is refused rather than copied.
        Decoded d;
        pictureOf(file_, data_.data(), data_.size(), maxPixels_, &d);
        return data_;
    }

   private:
    std::filesystem::path file_;
    uint64_t maxPixels_;
    std::vector<uint8_t> data_;
    Decoded header_;
};

struct JpegWriteState {
    JpegError error;
    jpeg_compress_struct info;
};

bool encodeJpeg(JpegWriteState* s, std::FILE* file, const Picture& p, int quality) {
    // Armed before jpeg_create_compress, so a failure there lands here too. The file stays open:
    // add() closes it in either case.
    if (setjmp(s->error.jump)) {
        jpeg_destroy_compress(&s->info);
        return false;
    }
    jpeg_create_compress(&s->info);
    jpeg_stdio_dest(&s->info, file);
    s->info.image_width = JDIMENSION(p.width);
    s->info.image_height = JDIMENSION(p.height);
    const bool grey = p.kind == PixelKind::Grey;
    s->info.input_components = grey ? 1 : 3;
    s->info.in_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
    // Needs in_color_space set already, and resets the density fields, so the resolution has to be
    // written after it.
    jpeg_set_defaults(&s->info);
    jpeg_set_quality(&s->info, quality, TRUE);
    // JFIF holds each density in 16 bits. If either is missing or too large, neither is written
    // and the file states no resolution.
    if (p.xDpi > 0 && p.yDpi > 0 && p.xDpi <= 65535 && p.yDpi <= 65535) {
        s->info.write_JFIF_header = TRUE;
        s->info.density_unit = 1;
        s->info.X_density = UINT16(p.xDpi);
        s->info.Y_density = UINT16(p.yDpi);
    }
    jpeg_start_compress(&s->info, TRUE);
    while (s->info.next_scanline < s->info.image_height) {
        // The cast is needed because libjpeg's row type is not const; compressing only reads the
        // row.
        JSAMPROW row = const_cast<uint8_t*>(p.row(int32_t(s->info.next_scanline)));
        jpeg_write_scanlines(&s->info, &row, 1);
    }
    jpeg_finish_compress(&s->info);
    jpeg_destroy_compress(&s->info);
    return true;
}

class JpegWriter : public PageWriter {
   public:
    JpegWriter(std::filesystem::path file, int quality) : file_(std::move(file)), quality_(quality) {}
    bool multiPage() const override { return false; }
    void add(const Picture& page) override {
        if (written_) cannotHold(file_, "a JPEG file holds one page only.");
        // 65500 is libjpeg's own limit on a side. These checks come before the file is opened for
        // writing, so a refused page does not empty an existing file.
        if (page.width > 65500 || page.height > 65500)
            cannotHold(file_, "a JPEG picture is at most 65500 pixels wide and high.");
        const Picture p = greyOrRgb(page);
        std::FILE* f = openFile(file_, "wb");
        if (f == nullptr) cannotWrite(file_, "cannot create the file: " + systemError() + ".");
        auto state = std::make_unique<JpegWriteState>();
        state->info.err = &setUpErrors(&state->error)->manager;
        bool ok = encodeJpeg(state.get(), f, p, quality_);
        // The results are joined with &= and not &&, so fclose runs even after a failure. Its
        // result counts, as the last buffered bytes may be refused only then.
        ok &= std::ferror(f) == 0;
        ok &= std::fclose(f) == 0;
        if (!ok && state->error.refusal == 0) state->error.refusal = errno;
        const std::string refused = refusedWriteReason(state->error.refusal);
        if (!ok && !refused.empty())
            cannotWrite(file_, withReason("cannot write the JPEG file", refused, file_));
        if (!ok) cannotWrite(file_, withReason("cannot write the JPEG file", state->error.message, file_));
        // Set only after a complete write, so finish() after a failed add() still refuses.
        written_ = true;
    }
    void finish() override {
        if (!written_) cannotHold(file_, "there was no page to write.");
    }

   private:
    std::filesystem::path file_;
    int quality_;
    bool written_ = false;
};

}  // namespace

std::unique_ptr<PageReader> openJpegReader(const std::filesystem::path& file, uint64_t maxPixels) {
    return std::make_unique<JpegReader>(file, maxPixels);
}

std::unique_ptr<PageWriter> openJpegWriter(const std::filesystem::path& file, const WriteOptions& options) {
    // A quality of 0 or less counts as not chosen and becomes 90.
    return std::make_unique<JpegWriter>(file, options.quality > 0 ? options.quality : 90);
}

Picture decodeJpeg(const std::filesystem::path& name, const uint8_t* data, size_t size, uint64_t maxPixels) {
    Decoded d;
    return pictureOf(name, data, size, maxPixels, &d);
}

}  // namespace pcxhost::detail
