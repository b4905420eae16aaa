// The C interface of pcxdoc.h over the reference host and its conversion
// layer. Every entry point catches what the host throws and turns it into a
// result code and the calling thread's last message; no exception leaves
// this file.
#include "pcxdoc.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "Document.h"
#include "FileOpen.h"
#include "FilterLibrary.h"
#include "Host.h"
#include "HostError.h"
#include "ImageFiles.h"
#include "Inputs.h"
#include "Outputs.h"
#include "PageFiles.h"
#include "Picture.h"
#include "Plan.h"
#include "ResultCodes.h"
#include "TempFile.h"
#include "Utf8Path.h"
#include "pcxflt_version.h"

namespace fs = std::filesystem;
using namespace pcxhost;

// pcxdoc.h's codes are the result table's: PCXDOC_NAME is RESULT_NAME or
// HOST_NAME of the same value, and every code of the table has its PCXDOC_.
namespace {

constexpr bool sameAsTable(pcxdoc_result code, std::string_view name) {
    const int row = resultIndex(code);
    if (row < 0) return false;
    const std::string_view full = RESULT_TABLE[row].name;
    for (const std::string_view prefix : {std::string_view("RESULT_"), std::string_view("HOST_")})
        if (full.size() == prefix.size() + name.size() && full.substr(0, prefix.size()) == prefix &&
            full.substr(prefix.size()) == name)
            return true;
    return false;
}

#define PCXDOC_SAME_AS_TABLE(name, value)                                        \
    static_assert(PCXDOC_##name == (value) && sameAsTable(PCXDOC_##name, #name), \
                  "PCXDOC_" #name " is not the result table's RESULT_" #name " or HOST_" #name);
PCXDOC_RESULT_CODES(PCXDOC_SAME_AS_TABLE)
#undef PCXDOC_SAME_AS_TABLE

#define PCXDOC_ONE(name, value) +1
static_assert(0 PCXDOC_RESULT_CODES(PCXDOC_ONE) == std::size(RESULT_TABLE),
              "a code of the result table has no PCXDOC_ constant in pcxdoc.h");
static_assert(PCXDOC_MAX_PAGES == MAX_DCX_PAGES, "pcxdoc names the DCX directory's own limit");
#undef PCXDOC_ONE

}  // namespace

struct pcxdoc {
    fs::path file;
    std::unique_ptr<FilterLibrary> filter;
    std::unique_ptr<PcxHost> host;
    // The same host looking for damage, for the reads that ask what it found.
    std::unique_ptr<PcxHost> checking;
    // Each page's description once it is first asked for: the open counts
    // the pages only, so that a page that cannot be described fails alone.
    std::vector<std::optional<PageInfo>> pages;
    std::mutex described;
    // A file of another format (TIFF, PDF, JPEG, ...) by its content: read
    // through the conversion layer's page sources, never edited.
    FileFormat format = FileFormat::Pcx;
    std::unique_ptr<Inputs> inputs;
    std::vector<InputPage> inputPages;
    // Reads share the handle; an edit has it to itself. Every lock is taken
    // through the gate, which an edit holds while it waits for the reads in
    // progress: new reads queue behind it, so a stream of reads cannot starve it.
    std::mutex gate;
    std::shared_mutex lock;
};

namespace {

// One message per thread, so two threads reading through the same handle don't overwrite each
// other's reason for a failure.
thread_local std::string lastError;

// Takes the handle's lock, shared or exclusive as Lock says, and returns it held. The guard is
// made unlocked first, so that the wait for doc.lock happens with the gate closed; the gate opens
// again on return, before the caller's work starts, and so reads can still overlap. The lock isn't
// recursive: a thread must not come here for a handle it already holds.
template <typename Lock>
Lock through(pcxdoc& doc) {
    Lock guard(doc.lock, std::defer_lock);
    std::lock_guard<std::mutex> turn(doc.gate);
    guard.lock();
    return guard;
}
using ReadLock = std::shared_lock<std::shared_mutex>;
using EditLock = std::unique_lock<std::shared_mutex>;

// A failure of the C interface itself: a bad argument, before the host is asked.
HostError badRequest(const fs::path& file, int32_t page, const std::string& why) {
    // Returns the error instead of throwing it, so that the throw stays visible at the call.
    // Callers pass page 0 where no page is concerned.
    return HostError(HOST_BAD_REQUEST, file, page, why);
}

// The failures a conversion went past, each message as describeError gave it.
struct GatheredFailures {
    ResultCode code;
    std::string messages;
};

// Runs f, turning every exception into a result code and the thread's message.
template <typename F>
pcxdoc_result guarded(F&& f) {
    try {
        f();
        lastError.clear();
        return PCXDOC_OK;
    } catch (const HostError& error) {
        lastError = describeError(error);
        return error.code();
    } catch (const GatheredFailures& failures) {
        lastError = failures.messages;
        return failures.code;
    } catch (const PictureError& error) {
        const HostError hostError(error);
        lastError = describeError(hostError);
        return hostError.code();
    } catch (const RequestError& error) {
        lastError = error.what();
        return PCXDOC_BAD_REQUEST;
    } catch (const std::bad_alloc&) {
        lastError = "out of memory.";
        return PCXDOC_OUT_OF_MEMORY;
    } catch (const fs::filesystem_error& error) {
        lastError = error.what();
        return PCXDOC_FILE_FAILED;
    } catch (const std::exception& error) {
        lastError = error.what();
        return PCXDOC_CALLBACK_FAILED;
    } catch (...) {
        lastError = "the host failed for a reason it cannot name.";
        return PCXDOC_CALLBACK_FAILED;
    }
}

// The cast to char8_t makes the path take the bytes as UTF-8 on every platform; from plain char,
// Windows would read them in its own code page. text must not be null, so callers test it first.
fs::path fromUtf8(const char* text) {
    return fs::path(std::u8string(reinterpret_cast<const char8_t*>(text)));
}

std::string upperName(FileFormat format) {
    std::string name = formatName(format);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return char(std::toupper(c)); });
    return name;
}

// The format of a file pcxdoc writes, by its name as everywhere in pcxflt
// (formatOf): PCX for .pcx, DCX for .dcx. Any other name is refused, rather
// than given a PCX file that every other program takes for something else.
FileFormat writtenFormat(const fs::path& file) {
    const FileFormat format = formatOf(file);
    if (isPcxFormat(format)) return format;
    const std::string extension = file.extension().string();
    std::string what = "the name has no extension";
    if (!extension.empty()) {
        what = "the name ends in " + extension;
        if (format != FileFormat::Unknown) what += ", a " + upperName(format) + " file";
    }
    throw badRequest(file, 0, what + "; pcxdoc writes PCX and DCX files, named .pcx or .dcx.");
}

// The page's description, asked of the filter the first time; a page that
// cannot be described throws its reason every time it is asked for.
PageInfo pageOf(pcxdoc& doc, int32_t page) {
    const int32_t count = int32_t(doc.pages.size());
    if (page < 1 || page > count)
        throw HostError(RESULT_PAGE_OUT_OF_RANGE, doc.file, page,
                        "the file has " + std::to_string(count) + (count == 1 ? " page." : " pages."));
    {
        std::lock_guard<std::mutex> guard(doc.described);
        if (const std::optional<PageInfo>& known = doc.pages[size_t(page - 1)]) return *known;
    }
    // Described outside the lock, so that reads of other pages need not wait for it.
    const PageInfo info = doc.host->describe(doc.file, page);
    std::lock_guard<std::mutex> guard(doc.described);
    doc.pages[size_t(page - 1)] = info;
    return info;
}

// The caller's picture as the host holds one.
Picture pictureOf(const pcxdoc_image* image, const fs::path& file) {
    if (image == nullptr) throw badRequest(file, 0, "no picture was given.");
    if (image->width <= 0 || image->height <= 0 || image->data == nullptr)
        throw HostError(HOST_BAD_PICTURE, file, 0,
                        "the picture has " + std::to_string(image->width) + " x " +
                            std::to_string(image->height) + " pixels and " +
                            (image->data == nullptr ? "no" : "some") + " data; it needs both.");
    Picture picture;
    picture.width = image->width;
    picture.height = image->height;
    // A PCX header holds each resolution in 16 bits.
    if (image->x_dpi < 0 || image->x_dpi > 65535 || image->y_dpi < 0 || image->y_dpi > 65535)
        throw badRequest(file, 0,
                         "the resolution is 0 (none) or 1 to 65535 dpi, not " + std::to_string(image->x_dpi) +
                             " × " + std::to_string(image->y_dpi) + ".");
    picture.xDpi = image->x_dpi;
    picture.yDpi = image->y_dpi;
    switch (image->pixels) {
        case PCXDOC_PIXELS_RGB:
            picture.kind = PixelKind::Rgb;
            picture.sourceDepth = 24;
            break;
        case PCXDOC_PIXELS_GREY:
            picture.kind = PixelKind::Grey;
            picture.sourceDepth = 8;
            break;
        case PCXDOC_PIXELS_INDEXED:
            if (image->palette == nullptr || image->palette_size < 1 || image->palette_size > 256)
                throw HostError(HOST_BAD_PICTURE, file, 0,
                                "an indexed picture needs a palette of 1 to 256 colours, not " +
                                    std::to_string(image->palette == nullptr ? 0 : image->palette_size) +
                                    ".");
            picture.kind = PixelKind::Indexed;
            for (int32_t i = 0; i < image->palette_size; ++i)
                picture.palette.push_back(
                    Rgb{image->palette[i][0], image->palette[i][1], image->palette[i][2]});
            picture.sourceDepth = image->palette_size <= 2 ? 1 : image->palette_size <= 16 ? 4 : 8;
            break;
        default:
            throw HostError(HOST_BAD_PICTURE, file, 0,
                            "the picture's pixels are of kind " + std::to_string(int(image->pixels)) +
                                "; INDEXED, RGB and GREY can be saved.");
    }
    if (image->stride < picture.rowBytes())
        throw HostError(HOST_BAD_PICTURE, file, 0,
                        "the picture's rows are " + std::to_string(image->stride) +
                            " bytes apart, fewer than the " + std::to_string(picture.rowBytes()) +
                            " bytes a row holds.");
    picture.allocate();
    for (int32_t y = 0; y < picture.height; ++y)
        std::memcpy(picture.row(y), image->data + size_t(y) * image->stride, picture.rowBytes());
    if (picture.kind == PixelKind::Indexed) {
        const size_t colours = picture.palette.size();
        for (uint8_t index : picture.pixels)
            if (index >= colours)
                throw HostError(HOST_BAD_PICTURE, file, 0,
                                "a pixel has index " + std::to_string(index) + ", beyond the palette's " +
                                    std::to_string(colours) + " colours.");
    }
    return picture;
}

// Delivers the rows of a page converted to the caller's layout.
class ConvertingSink : public RowSink {
   public:
    // The path is kept by reference and must outlive the sink; the callers pass the handle's own
    // path and use the sink within one call, under the lock.
    ConvertingSink(pcxdoc_pixels pixels, const fs::path& file, int32_t page)
        : pixels_(pixels), file_(file), page_(page) {}

    void begin(const PageInfo& info, const RowLayout& layout) override {
        layout_ = layout;
        if (pixels_ == PCXDOC_PIXELS_INDEXED && layout.bitsPerPixel > 8)
            throw badRequest(file_, page_,
                             "the page has " + std::to_string(info.bitsPerPixel) +
                                 " bits per pixel and no palette; read it as RGB.");
        if (pixels_ == PCXDOC_PIXELS_PACKED && layout.bitsPerPixel != 1)
            throw badRequest(file_, page_,
                             "the page has " + std::to_string(layout.bitsPerPixel) +
                                 " bits per pixel; PACKED reads 1-bit pages, read it as INDEXED or RGB.");
        converted_.resize(pixels_ == PCXDOC_PIXELS_PACKED
                              ? layout.packedBytes()
                              : size_t(info.width) * (pixels_ == PCXDOC_PIXELS_RGB ? 3 : 1));
    }
    void row(int32_t y, const uint8_t* packed) override {
        if (pixels_ == PCXDOC_PIXELS_RGB) {
            rowToRgb(layout_, packed, converted_.data());
        } else if (pixels_ == PCXDOC_PIXELS_PACKED) {
            // The row as it is, but for the bits past the last pixel, which the caller sees as 0.
            std::memcpy(converted_.data(), packed, converted_.size());
            if (const int32_t spare = int32_t(converted_.size() * 8) - layout_.width; spare > 0)
                converted_.back() &= uint8_t(0xFF << spare);
        } else {
            unpackIndices(packed, layout_.width, layout_.bitsPerPixel, converted_.data());
        }
        deliver(y, converted_.data(), converted_.size());
    }

   protected:
    // row points into the shared buffer and is overwritten by the next row; an implementation that
    // needs it longer must copy it.
    virtual void deliver(int32_t y, const uint8_t* row, size_t bytes) = 0;

   private:
    pcxdoc_pixels pixels_;
    const fs::path& file_;
    int32_t page_;
    RowLayout layout_;
    std::vector<uint8_t> converted_;
};

class BufferSink : public ConvertingSink {
   public:
    BufferSink(pcxdoc_pixels pixels, const fs::path& file, int32_t page, const PageInfo expected,
               uint8_t* data, size_t stride)
        : ConvertingSink(pixels, file, page), expected_(expected), data_(data), stride_(stride) {}

    // The buffer was sized for the page as the handle knows it: a file
    // changed since by someone else must not write past its end.
    void begin(const PageInfo& info, const RowLayout& layout) override {
        if (info.width != expected_.width || info.height != expected_.height)
            throw HostError(HOST_BAD_REQUEST, {}, 0,
                            "the page is now " + std::to_string(info.width) + " x " +
                                std::to_string(info.height) + " pixels, not the " +
                                std::to_string(expected_.width) + " x " + std::to_string(expected_.height) +
                                " it had when the file was opened; it was changed meanwhile.");
        // Called only once the size agrees; the base class then checks the depth and prepares the
        // conversion.
        ConvertingSink::begin(info, layout);
    }

   protected:
    void deliver(int32_t y, const uint8_t* row, size_t bytes) override {
        // Row y starts at y * stride: with a stride of 304, row 2 goes to byte 608. Only the row's
        // own bytes are written, so padding between rows keeps what the caller had there.
        std::memcpy(data_ + size_t(y) * stride_, row, bytes);
    }

   private:
    const PageInfo expected_;
    uint8_t* data_;
    size_t stride_;
};

// Hands each row to the caller's function. A sink has no return value to stop a load with, so an
// answer other than 0 is turned into an exception.
class CallbackSink : public ConvertingSink {
   public:
    CallbackSink(pcxdoc_pixels pixels, const fs::path& file, int32_t page, pcxdoc_row_callback callback,
                 void* user)
        : ConvertingSink(pixels, file, page), callback_(callback), user_(user) {}

   protected:
    void deliver(int32_t y, const uint8_t* row, size_t bytes) override {
        if (callback_(user_, y, row, bytes) != 0)
            throw HostError(HOST_CALLBACK_FAILED, {}, 0,
                            "the row callback stopped the read at row " + std::to_string(y) + ".");
    }

   private:
    pcxdoc_row_callback callback_;
    void* user_;
};

// Ends a load as soon as the palette is known.
struct PaletteFound {
    std::vector<Rgb> palette;
    int32_t bitsPerPixel = 0;
};

class PaletteSink : public RowSink {
   public:
    void begin(const PageInfo&, const RowLayout& layout) override {
        throw PaletteFound{layout.palette, layout.bitsPerPixel};
    }
    void row(int32_t, const uint8_t*) override {}
};

// The page's rows into the sink: a PCX or DCX page through the filter, a
// page of any other format from its picture.
void loadPage(const pcxdoc& doc, int32_t page, RowSink& sink) {
    if (doc.inputs)
        doc.inputs->loadRows(doc.inputPages[size_t(page - 1)], sink);
    else
        doc.host->loadPage(doc.file, page, sink);
}

// The format of the file by its content, for an open: PCX for what is not a
// picture of another format (or cannot be opened), so that the filter
// names what is wrong with it.
FileFormat contentFormat(const fs::path& file) {
    std::error_code error;
    if (!fs::is_regular_file(file, error)) return FileFormat::Pcx;
    std::FILE* f = openFile(file, "rb");
    if (f == nullptr) return FileFormat::Pcx;
    std::fclose(f);
    const FileFormat format = sniffFile(file);
    return format == FileFormat::Unknown ? FileFormat::Pcx : format;
}

// The pages of a file of another format, described without being decoded.
void openPages(pcxdoc& doc) {
    doc.inputs = std::make_unique<Inputs>(*doc.host);
    doc.inputPages = doc.inputs->pagesOf(doc.file, PageSelection());
    for (const InputPage& page : doc.inputPages) doc.pages.emplace_back(doc.inputs->describePage(page));
}

void checkPixels(pcxdoc_pixels pixels, const fs::path& file, int32_t page) {
    if (pixels != PCXDOC_PIXELS_INDEXED && pixels != PCXDOC_PIXELS_RGB && pixels != PCXDOC_PIXELS_PACKED)
        throw badRequest(file, page,
                         "pages are read as INDEXED, RGB or PACKED pixels, not as kind " +
                             std::to_string(int(pixels)) + ".");
}

// The pages counted again, their descriptions forgotten: a DCX file by its
// directory, a PCX file by its header (whose failure fails the open).
void refresh(pcxdoc& doc) {
    const int32_t count = doc.host->pageCount(doc.file);
    std::lock_guard<std::mutex> guard(doc.described);
    doc.pages.assign(size_t(count), std::nullopt);
}

// The damage the loads of the calling thread find, while a checked read runs.
thread_local std::vector<PageDamage>* damageFound = nullptr;

HostOptions checkingOptions(HostOptions options) {
    options.onDamage = [](const PageDamage& damage) {
        if (damageFound != nullptr) damageFound->push_back(damage);
    };
    return options;
}

// The damage for the caller: the row where the data ends, and every damage's words.
void tellDamage(const std::vector<PageDamage>& found, pcxdoc_damage& out) {
    std::memset(&out, 0, sizeof out);
    std::string message;
    for (const PageDamage& damage : found) {
        out.damaged = 1;
        if (damage.kind == PageDamage::DataRunsOut) out.row = damage.row;
        if (damage.kind == PageDamage::StoredRaw) out.stored_raw = 1;
        if (!message.empty()) message += ' ';
        message += describeDamage(damage);
    }
    const size_t kept = std::min(message.size(), sizeof out.message - 1);
    std::memcpy(out.message, message.data(), kept);
}

// The page's rows to the caller's callback. With `found`, a PCX or DCX page
// goes through the host that looks for damage, and what it finds is put there.
void readRows(pcxdoc& doc, int32_t page, pcxdoc_pixels pixels, pcxdoc_row_callback callback, void* user,
              std::vector<PageDamage>* found) {
    checkPixels(pixels, doc.file, page);
    pageOf(doc, page);
    if (callback == nullptr)
        throw HostError(RESULT_NULL_ARGUMENT, doc.file, page, "no row callback was given.");
    CallbackSink sink(pixels, doc.file, page, callback, user);
    if (found == nullptr || doc.inputs) {
        loadPage(doc, page, sink);
        return;
    }
    struct Collecting {
        explicit Collecting(std::vector<PageDamage>* into) { damageFound = into; }
        ~Collecting() { damageFound = nullptr; }
    } collecting(found);
    doc.checking->loadPage(doc.file, page, sink);
}

// A page of the document for the caller's picture, handed over when its turn comes.
NewPage newPage(Picture& picture, int32_t depth) {
    NewPage page;
    // Holds a reference and moves the pixels out when called, which saves a copy of the whole
    // picture. So picture must live until the edit has asked for it, and it can be asked for once
    // only.
    page.picture = [&picture] { return std::move(picture); };
    page.encoding.depth = depth;
    return page;
}

void checkDepth(int32_t depth, const fs::path& file) {
    if (!isSaveDepth(depth))
        throw HostError(RESULT_BAD_BITS_PER_PIXEL, file, 0,
                        "pages are saved at 1, 4, 8 or 24 bits per pixel (or 0 for the picture's own), not " +
                            std::to_string(depth) + ".");
}

template <typename F>
pcxdoc_result editing(pcxdoc* doc, F&& edit) {
    if (doc == nullptr) {
        lastError = "no document handle was given.";
        return PCXDOC_NULL_ARGUMENT;
    }
    return guarded([&] {
        if (!isPcxFormat(doc->format))
            throw badRequest(doc->file, 0,
                             "the file is a " + upperName(doc->format) +
                                 " file, which pcxdoc reads but does not edit; it edits PCX and DCX files.");
        writtenFormat(doc->file);
        EditLock guard = through<EditLock>(*doc);
        try {
            edit(*doc);
        } catch (...) {
            // The file may have changed before the failure; the handle keeps telling the truth.
            try {
                refresh(*doc);
            } catch (...) {
            }
            throw;
        }
        refresh(*doc);
    });
}

// What a conversion goes past: the first failure's code, and every failure's
// message. Its notes (the pages a one-page file left out) are not kept.
class CollectedReport : public PlanReport {
   public:
    void failed(ResultCode code, const std::string& message, const FailedAt&) override {
        std::lock_guard<std::mutex> guard(lock_);
        if (code_ == PCXDOC_OK) code_ = code;
        if (!messages_.empty()) messages_ += '\n';
        messages_ += message;
    }
    void note(const std::string&) override {}
    // Throws the failures gathered as one.
    void check() const {
        if (code_ != PCXDOC_OK) throw GatheredFailures{code_, messages_};
    }

   private:
    std::mutex lock_;
    ResultCode code_ = PCXDOC_OK;
    std::string messages_;
};

// The caller's options as pcxtool's convert takes them from its command line.
ConvertRequest convertRequest(const char* in, const char* out, const pcxdoc_convert_options* options) {
    if (in == nullptr || *in == '\0' || out == nullptr || *out == '\0')
        throw HostError(RESULT_NO_FILE_NAME, {}, 0, "the input and the output both need a name.");
    ConvertRequest request;
    request.inputs = {in};
    request.output = out;
    if (options == nullptr) return request;
    const fs::path file = fromUtf8(out);
    checkDepth(options->depth, file);
    if (options->x_dpi < 0 || options->x_dpi > 65535 || options->y_dpi < 0 || options->y_dpi > 65535 ||
        (options->x_dpi == 0 && options->y_dpi != 0))
        throw badRequest(file, 0,
                         "the resolution is 1 to 65535 dpi (0 keeps each page's own), not " +
                             std::to_string(options->x_dpi) + " × " + std::to_string(options->y_dpi) + ".");
    if (options->quality < 0 || options->quality > 100)
        throw badRequest(
            file, 0,
            "the quality is 1 to 100 (0 for the default), not " + std::to_string(options->quality) + ".");
    if (options->pages != nullptr && *options->pages != '\0') {
        request.pages = PageSelection::parse(options->pages);
        request.pagesNamed = true;
    }
    request.options.depth = options->depth;
    request.options.dither = options->dither != 0;
    request.options.xDpi = options->x_dpi;
    request.options.yDpi = options->y_dpi != 0 ? options->y_dpi : options->x_dpi;
    request.options.quality = options->quality;
    request.keepGoing = options->keep_going != 0;
    if (options->format != nullptr && *options->format != '\0') request.format = options->format;
    return request;
}

// The frame of every read that returns a code. The shared lock is held until read has returned, so
// no edit through this handle can replace the file or the page list in the middle of a load.
template <typename F>
pcxdoc_result reading(pcxdoc* doc, F&& read) {
    if (doc == nullptr) {
        lastError = "no document handle was given.";
        return PCXDOC_NULL_ARGUMENT;
    }
    return guarded([&] {
        ReadLock guard = through<ReadLock>(*doc);
        read(*doc);
    });
}

}  // namespace

extern "C" {

pcxdoc_result pcxdoc_open(const char* path, const char* filter, pcxdoc** doc) {
    pcxdoc_open_options options;
    std::memset(&options, 0, sizeof options);
    options.filter = filter;
    return pcxdoc_open_with(path, &options, doc);
}

pcxdoc_result pcxdoc_open_with(const char* path, const pcxdoc_open_options* options, pcxdoc** doc) {
    if (doc != nullptr) *doc = nullptr;
    return guarded([&] {
        if (path == nullptr || *path == '\0') throw HostError(RESULT_NO_FILE_NAME, {}, 0);
        if (doc == nullptr)
            throw HostError(RESULT_NULL_ARGUMENT, fromUtf8(path), 0, "no place for the handle was given.");
        const char* filter = options != nullptr ? options->filter : nullptr;
        HostOptions hostOptions;
        if (options != nullptr && options->max_pixels != 0) hostOptions.maxPixels = options->max_pixels;
        auto opened = std::make_unique<pcxdoc>();
        opened->file = fromUtf8(path);
        opened->filter =
            std::make_unique<FilterLibrary>(findFilter(filter != nullptr ? fromUtf8(filter) : fs::path()));
        opened->host = std::make_unique<PcxHost>(*opened->filter, hostOptions);
        opened->checking = std::make_unique<PcxHost>(*opened->filter, checkingOptions(hostOptions));
        opened->format = contentFormat(opened->file);
        if (isPcxFormat(opened->format))
            refresh(*opened);
        else
            openPages(*opened);
        *doc = opened.release();
    });
}

// Takes no lock, so every other call on the handle must have returned first. A null handle does
// nothing.
void pcxdoc_close(pcxdoc* doc) { delete doc; }

// Has no result code, so it stays out of guarded() and leaves the thread's last message alone. It
// waits for an edit in progress and then gives the new count.
int32_t pcxdoc_page_count(pcxdoc* doc) {
    if (doc == nullptr) return 0;
    try {
        ReadLock guard = through<ReadLock>(*doc);
        return int32_t(doc->pages.size());
    } catch (...) {
        return 0;  // the lock failed: a broken handle tells of no pages
    }
}

pcxdoc_result pcxdoc_describe(pcxdoc* doc, int32_t page, pcxdoc_page_info* info) {
    return reading(doc, [&](pcxdoc& d) {
        if (info == nullptr)
            throw HostError(RESULT_NULL_ARGUMENT, d.file, page,
                            "no place for the page's description was given.");
        const PageInfo found = pageOf(d, page);
        pcxdoc_page_info out;
        std::memset(&out, 0, sizeof out);
        out.width = found.width;
        out.height = found.height;
        out.depth = found.bitsPerPixel;
        out.x_dpi = found.xDpi;
        out.y_dpi = found.yDpi;
        out.image_size = found.imageSize;
        if (found.bitsPerPixel <= 8 || d.inputs) {
            PaletteSink sink;
            try {
                loadPage(d, page, sink);
            } catch (const PaletteFound& found) {
                // A page of another format has the depth its picture is delivered at.
                out.depth = found.bitsPerPixel;
                out.palette_size = int32_t(std::min<size_t>(found.palette.size(), 256));
                for (int32_t i = 0; i < out.palette_size; ++i) {
                    out.palette[i][0] = found.palette[size_t(i)].r;
                    out.palette[i][1] = found.palette[size_t(i)].g;
                    out.palette[i][2] = found.palette[size_t(i)].b;
                }
            } catch (const HostError&) {
                // A page that cannot be loaded (too large, damaged) is still
                // described; its palette stays unknown and its read will fail.
            }
        }
        *info = out;
    });
}

pcxdoc_result pcxdoc_read(pcxdoc* doc, int32_t page, pcxdoc_pixels pixels, uint8_t* data, size_t stride) {
    return reading(doc, [&](pcxdoc& d) {
        checkPixels(pixels, d.file, page);
        const PageInfo info = pageOf(d, page);
        if (data == nullptr) throw HostError(RESULT_NULL_ARGUMENT, d.file, page, "no buffer was given.");
        const size_t row = pixels == PCXDOC_PIXELS_PACKED
                               ? (size_t(info.width) + 7) / 8
                               : size_t(info.width) * (pixels == PCXDOC_PIXELS_RGB ? 3 : 1);
        if (stride < row)
            throw badRequest(d.file, page,
                             "the buffer's rows are " + std::to_string(stride) +
                                 " bytes apart; a row needs " + std::to_string(row) + ".");
        BufferSink sink(pixels, d.file, page, info, data, stride);
        loadPage(d, page, sink);
    });
}

pcxdoc_result pcxdoc_read_rows(pcxdoc* doc, int32_t page, pcxdoc_pixels pixels, pcxdoc_row_callback callback,
                               void* user) {
    return reading(doc, [&](pcxdoc& d) { readRows(d, page, pixels, callback, user, nullptr); });
}

pcxdoc_result pcxdoc_read_rows_checked(pcxdoc* doc, int32_t page, pcxdoc_pixels pixels,
                                       pcxdoc_row_callback callback, void* user, int32_t strict,
                                       pcxdoc_damage* damage) {
    if (damage != nullptr) std::memset(damage, 0, sizeof *damage);
    return reading(doc, [&](pcxdoc& d) {
        std::vector<PageDamage> found;
        readRows(d, page, pixels, callback, user, &found);
        if (damage != nullptr) tellDamage(found, *damage);
        if (strict != 0 && !found.empty()) {
            std::string what;
            for (const PageDamage& each : found)
                what += describeDamage(PageDamage{each.kind, {}, 0, each.row, each.height}) + ' ';
            throw HostError(HOST_DAMAGED_PAGE, d.file, page, what + "A strict read refuses it.");
        }
    });
}

pcxdoc_result pcxdoc_save(const char* path, const pcxdoc_image* image, int32_t depth, const char* filter) {
    return guarded([&] {
        if (path == nullptr || *path == '\0') throw HostError(RESULT_NO_FILE_NAME, {}, 0);
        const fs::path file = fromUtf8(path);
        const FileFormat format = writtenFormat(file);
        checkDepth(depth, file);
        Picture picture = pictureOf(image, file);
        FilterLibrary library(findFilter(filter != nullptr ? fromUtf8(filter) : fs::path()));
        PcxHost host(library);
        SaveOptions options;
        options.depth = depth;
        options.placement = format == FileFormat::Dcx ? Placement::NewDcx : Placement::NewPcx;
        writeThroughTemp(file, false, [&](const fs::path& temp) { host.savePage(temp, picture, options); });
    });
}

pcxdoc_result pcxdoc_add(const char* path, const pcxdoc_image* image, int32_t depth, const char* filter) {
    return guarded([&] {
        if (path == nullptr || *path == '\0') throw HostError(RESULT_NO_FILE_NAME, {}, 0);
        const fs::path file = fromUtf8(path);
        writtenFormat(file);
        checkDepth(depth, file);
        Picture picture = pictureOf(image, file);
        FilterLibrary library(findFilter(filter != nullptr ? fromUtf8(filter) : fs::path()));
        PcxHost host(library);
        PcxDocument::openOrNew(host, file).appendPages({newPage(picture, depth)});
    });
}

pcxdoc_result pcxdoc_append(pcxdoc* doc, const pcxdoc_image* image, int32_t depth) {
    return editing(doc, [&](pcxdoc& d) {
        checkDepth(depth, d.file);
        Picture picture = pictureOf(image, d.file);
        // The document is opened afresh for each edit, so it starts from the file as it is now.
        // picture outlives the whole statement, as newPage() requires.
        PcxDocument::open(*d.host, d.file).appendPages({newPage(picture, depth)});
    });
}

pcxdoc_result pcxdoc_insert(pcxdoc* doc, int32_t page, const pcxdoc_image* image, int32_t depth) {
    return editing(doc, [&](pcxdoc& d) {
        checkDepth(depth, d.file);
        Picture picture = pictureOf(image, d.file);
        // The page number goes on as given. pageOf() would not do as a check here, since it
        // refuses count + 1, which is a valid place to insert.
        PcxDocument::open(*d.host, d.file).insertPages(page, {newPage(picture, depth)});
    });
}

pcxdoc_result pcxdoc_replace(pcxdoc* doc, int32_t page, const pcxdoc_image* image, int32_t depth) {
    return editing(doc, [&](pcxdoc& d) {
        checkDepth(depth, d.file);
        PcxDocument document = PcxDocument::open(*d.host, d.file);
        // Asked before pictureOf(), so that a page that is refused costs no copy of the pixels.
        document.requirePage(page);
        Picture picture = pictureOf(image, d.file);
        document.replacePage(page, newPage(picture, depth));
    });
}

pcxdoc_result pcxdoc_delete(pcxdoc* doc, int32_t page) {
    return editing(doc, [&](pcxdoc& d) { PcxDocument::open(*d.host, d.file).deletePages({page}); });
}

pcxdoc_result pcxdoc_convert(const char* in, const char* out, const pcxdoc_convert_options* options) {
    return guarded([&] {
        const ConvertRequest request = convertRequest(in, out, options);
        const char* filter = options != nullptr ? options->filter : nullptr;
        FilterLibrary library(findFilter(filter != nullptr ? fromUtf8(filter) : fs::path()));
        PcxHost host(library);
        Inputs inputs(host);
        CollectedReport report;
        convertFiles(inputs, request, report);
        report.check();
    });
}

// pcxdoc_convert_reported: the failures gathered as pcxdoc_convert gathers
// them, and each file written and each failure told to the caller's report,
// one call at a time.
class CallerReport : public CollectedReport {
   public:
    explicit CallerReport(const pcxdoc_convert_report& report) : report_(report) {}
    void failed(ResultCode code, const std::string& message, const FailedAt& at) override {
        CollectedReport::failed(code, message, at);
        tell(code, message, at);
    }
    // The failure that ends the run.
    void tell(ResultCode code, const std::string& message, const FailedAt& at) {
        if (report_.failed == nullptr) return;
        const pcxdoc_page_failed failure{at.source.c_str(), at.page, code, message.c_str()};
        std::lock_guard<std::mutex> guard(calls_);
        report_.failed(report_.user, &failure);
    }
    bool recordsWritten() const override { return report_.written != nullptr; }
    void written(const WrittenFile& file) override {
        const std::string path = utf8FromPath(file.path);
        std::vector<pcxdoc_page_written> pages;
        for (const WrittenPage& page : file.pages)
            pages.push_back({page.source.c_str(), page.page,
                             page.damage.empty() ? nullptr : page.damage.c_str(), page.damagedRow});
        const pcxdoc_file_written written{path.c_str(), file.bytes, file.sha256.c_str(),
                                          int32_t(pages.size()), pages.data()};
        std::lock_guard<std::mutex> guard(calls_);
        report_.written(report_.user, &written);
    }

   private:
    const pcxdoc_convert_report& report_;
    std::mutex calls_;
};

pcxdoc_result pcxdoc_convert_reported(const char* in, const char* out, const pcxdoc_convert_options* options,
                                      const pcxdoc_convert_report* report) {
    if (report == nullptr) return pcxdoc_convert(in, out, options);
    return guarded([&] {
        const ConvertRequest request = convertRequest(in, out, options);
        const char* filter = options != nullptr ? options->filter : nullptr;
        FilterLibrary library(findFilter(filter != nullptr ? fromUtf8(filter) : fs::path()));
        HostOptions hostOptions;
        if (report->max_pixels != 0) hostOptions.maxPixels = report->max_pixels;
        // Damage is looked for, and kept for the record of each file; strict
        // refuses it as pcxtool's --strict does.
        const bool strict = report->strict != 0;
        hostOptions.onDamage = [strict](const PageDamage& damage) {
            if (strict)
                throw HostError(HOST_DAMAGED_PAGE, damage.file, damage.page,
                                describeDamage(PageDamage{damage.kind, {}, 0, damage.row, damage.height}) +
                                    " strict refuses it.");
        };
        PcxHost host(library, recordingDamage(std::move(hostOptions)));
        Inputs inputs(host);
        CallerReport told(*report);
        try {
            convertFiles(inputs, request, told);
        } catch (const HostError& error) {
            told.tell(error.code(), describeError(error), {in, error.page()});
            throw;
        } catch (const PictureError& error) {
            const HostError hostError(error);
            told.tell(hostError.code(), describeError(hostError), {in, hostError.page()});
            throw;
        }
        told.check();
    });
}

// Points into the thread's own string, which the next guarded() call on that thread clears or
// overwrites. Never null.
const char* pcxdoc_last_error(void) { return lastError.c_str(); }

const char* pcxdoc_version(void) { return PCXFLT_VERSION; }

const char* pcxdoc_result_name(pcxdoc_result code) {
    // Names for the codes the host knows, made once; another code gets its
    // name in storage of the calling thread.
    try {
        if (const ResultEntry* entry = findResult(code)) return entry->name;
        thread_local std::string other;
        other = resultName(code);
        return other.c_str();
    } catch (...) {
        return "RESULT_UNKNOWN";
    }
}

}  // extern "C"
