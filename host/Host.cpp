#include "Host.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "FileReason.h"
#include "HostInternal.h"
#include "PageBytes.h"

namespace pcxhost {
namespace {

std::string narrow(const uint16_t* text, size_t capacity) {
    std::string out;
    for (size_t i = 0; i < capacity && text[i] != 0; ++i) out += text[i] < 128 ? char(text[i]) : '?';
    return out;
}

}  // namespace

using namespace detail;

PcxHost::PcxHost(const FilterLibrary& filter, HostOptions options) : filter_(filter), options_(options) {}

PageInfo PcxHost::describe(const std::filesystem::path& file, int32_t page) const {
    return describe(file, page, nullptr);
}

PageInfo PcxHost::describe(const std::filesystem::path& file, int32_t page, PageBytes* place) const {
    if (page < 1) throw HostError(RESULT_PAGE_OUT_OF_RANGE, file, page, "page numbers start at 1.");
    clearFileReason();
    KernelHandle handle = kernelOpen(file.c_str(), KERNEL_MODE_READ, KERNEL_PERMISSION_READ);
    if (handle == KERNEL_INVALID_HANDLE) throw failure(RESULT_OPEN_FAILED, file, 0);
    try {
        PageInfo described = describeOpen(handle, file, page);
        if (place != nullptr) {
            PcxFileReader reader(handle, file);
            *place = pageStorage(reader, described.pageNumber);
        }
        kernelClose(handle);
        return described;
    } catch (...) {
        kernelClose(handle);
        throw;
    }
}

// fltInfo on a file the caller opened and keeps.
PageInfo PcxHost::describeOpen(int64_t handle, const std::filesystem::path& file, int32_t page) const {
    FileInfo info;
    std::memset(&info, 0, sizeof info);
    info.structSize = FILE_INFO_SIZE;
    FileOptions options;
    std::memset(&options, 0, sizeof options);
    options.pageNumber = page;
    InfoRequest request;
    std::memset(&request, 0, sizeof request);
    request.fileHandle = handle;
    request.info = &info;
    request.options = &options;
    clearFileReason();
    ResultCode result = filter_.info(&request);
    if (result != RESULT_OK) throw describeFailure(result, file, page);
    if (info.pageNumber != page)
        throw HostError(
            RESULT_PAGE_OUT_OF_RANGE, file, page,
            "the file has " + std::to_string(info.pageCount) + (info.pageCount == 1 ? " page." : " pages."));
    PageInfo out;
    out.pageNumber = info.pageNumber;
    out.pageCount = info.pageCount;
    out.width = info.width;
    out.height = info.height;
    out.bitsPerPixel = info.bitsPerPixel;
    // The header's resolution is a 16-bit word, which the filter hands on
    // sign-extended: 40000 dpi comes as -25536.
    out.xDpi = int32_t(uint16_t(info.xResolution));
    out.yDpi = int32_t(uint16_t(info.yResolution));
    out.imageSize = info.imageSize;
    out.compression = narrow(info.compression, 20);
    return out;
}

std::vector<PageInfo> PcxHost::describeAll(const std::filesystem::path& file) const {
    // One handle for every page, so that a file of many pages is opened once.
    clearFileReason();
    KernelHandle handle = kernelOpen(file.c_str(), KERNEL_MODE_READ, KERNEL_PERMISSION_READ);
    if (handle == KERNEL_INVALID_HANDLE) throw failure(RESULT_OPEN_FAILED, file, 0);
    try {
        std::vector<PageInfo> pages{describeOpen(handle, file, 1)};
        for (int32_t page = 2; page <= pages.front().pageCount; ++page)
            pages.push_back(describeOpen(handle, file, page));
        kernelClose(handle);
        return pages;
    } catch (...) {
        kernelClose(handle);
        throw;
    }
}

int32_t PcxHost::pageCount(const std::filesystem::path& file) const {
    clearFileReason();
    KernelHandle handle = kernelOpen(file.c_str(), KERNEL_MODE_READ, KERNEL_PERMISSION_READ);
    if (handle == KERNEL_INVALID_HANDLE) throw failure(RESULT_OPEN_FAILED, file, 0);
    int32_t count = 0;
    std::exception_ptr failure;
    try {
        count = describeOpen(handle, file, 1).pageCount;
    } catch (const HostError&) {
        failure = std::current_exception();
    } catch (...) {
        kernelClose(handle);
        throw;
    }
    if (failure) {
        // A broken page 1 does not hide the pages a DCX directory lists; a
        // directory that lists none (cut short) fails as page 1 did.
        DcxListing listing;
        const bool dcx = readDcxListing(handle, &listing) && listing.dcx && !listing.offsets.empty();
        if (!dcx) {
            kernelClose(handle);
            std::rethrow_exception(failure);
        }
        count = int32_t(listing.offsets.size());
    }
    kernelClose(handle);
    return count;
}

void PcxHost::checkPageSize(const std::filesystem::path& file, int32_t page, int64_t width,
                            int64_t height) const {
    if (width <= 0 || height <= 0)
        throw HostError(HOST_EMPTY_PAGE, file, page,
                        "the page's header gives it " + std::to_string(width) + " x " +
                            std::to_string(height) + " pixels, so there is nothing to show.");
    if (uint64_t(width) * uint64_t(height) > options_.maxPixels)
        throw HostError(HOST_PIXEL_LIMIT, file, page,
                        "the page claims " + std::to_string(width) + " x " + std::to_string(height) +
                            " pixels, more than the limit of " + std::to_string(options_.maxPixels) +
                            "; --max-pixels raises it.");
}

void PcxHost::loadPage(const std::filesystem::path& file, int32_t page, RowSink& sink) const {
    PageBytes place;
    const PageInfo info = describe(file, page, &place);
    checkPageSize(file, page, info.width, info.height);

    HostBitmap bitmap;
    bitmap.shape(info.width, info.height, info.bitsPerPixel, false);
    LoadContext context{&info, &options_, &sink, &bitmap, {}, 0, nullptr};
    std::optional<RawRows> raw;
    if (place.storedRaw) {
        raw.emplace(file, place, RowLayout{info.width, info.bitsPerPixel, {}}.packedBytes());
        context.raw = &*raw;
    }
    // The data of a page stored raw is all there.
    context.watchDataEnd = bool(options_.onDamage) && !place.storedRaw;
    FileOptions options;
    std::memset(&options, 0, sizeof options);
    options.pageNumber = info.pageNumber;
    LoadRequest request;
    std::memset(&request, 0, sizeof request);
    request.fileName = file.c_str();
    request.bitmap = &bitmap.descriptor;
    request.rowCallback = &onRow;
    request.rowCallbackData = 0;
    request.readBufferSize = options_.readBufferSize;
    request.hostLoadContext = reinterpret_cast<uint64_t>(&context);
    request.options = &options;
    clearFileReason();
    kernelClearReadEnd();
    ResultCode result = filter_.load(&request);
    if (context.error) {
        try {
            std::rethrow_exception(context.error);
        } catch (const HostError& error) {
            throw HostError(error.code(), error.file().empty() ? file : error.file(),
                            error.page() > 0 ? error.page() : page, error.detail());
        } catch (const PictureError& error) {
            throw HostError(error, page).withFile(error.file().empty() ? file : error.file());
        }
    }
    // The host read every row of a page stored raw and stopped the filter.
    if (raw && result == HOST_CALLBACK_FAILED && context.nextRow == info.height) result = RESULT_OK;
    if (result != RESULT_OK) throw failure(result, file, page);
    if (context.nextRow != info.height)
        throw HostError(HOST_CALLBACK_FAILED, file, page,
                        "the filter delivered " + std::to_string(context.nextRow) + " of " +
                            std::to_string(info.height) + " rows.");
    if (options_.onDamage) {
        // The filter decodes every page as run-length data, whatever its header
        // says; only a page as long as its raw rows is read as stored raw.
        if (place.encoding == 0 && !place.storedRaw)
            options_.onDamage(PageDamage{PageDamage::StoredRaw, file, page, 0, info.height});
        if (context.dataEndRow > 0)
            options_.onDamage(
                PageDamage{PageDamage::DataRunsOut, file, page, context.dataEndRow, info.height});
    }
    if (raw && options_.onStoredRaw) options_.onStoredRaw(file, page);
    sink.end();
}

Picture PcxHost::loadPicture(const std::filesystem::path& file, int32_t page) const {
    Picture picture;
    PictureSink sink(picture);
    loadPage(file, page, sink);
    return picture;
}

PackedPage PcxHost::loadPacked(const std::filesystem::path& file, int32_t page) const {
    PackedPage packed;
    PackedSink sink(packed);
    loadPage(file, page, sink);
    return packed;
}

bool isSaveDepth(int32_t depth) {
    return depth == 0 || depth == 1 || depth == 4 || depth == 8 || depth == 24;
}

Picture unpackPage(const PackedPage& page) {
    Picture picture;
    PictureSink sink(picture);
    sink.begin(page.info, page.layout);
    for (int32_t y = 0; y < page.info.height; ++y) sink.row(y, page.row(y));
    sink.end();
    return picture;
}

namespace {

// Hands the source to the filter as one page at `depth`, placed as the options say.
int32_t runSave(const PcxHost& host, const FilterLibrary& filter, const std::filesystem::path& file,
                const SaveSource& source, int32_t depth, const SaveOptions& options) {
    // The picture's own depth is chosen by now: 0 here is no depth at all.
    if (depth == 0 || !isSaveDepth(depth))
        throw HostError(
            RESULT_BAD_BITS_PER_PIXEL, file, 0,
            "pages are saved at 1, 4, 8 or 24 bits per pixel, not " + std::to_string(depth) + ".");
    // The header names a page's last column and row, and the bytes of each
    // plane line (the pixels' bytes rounded up to an even count), in signed
    // 16 bits. The filter refuses a page past them as one it cannot read;
    // the reason is the picture's size.
    if (source.width > MAX_PAGE_SIDE || source.height > MAX_PAGE_SIDE)
        throw HostError(HOST_BAD_PICTURE, file, 0,
                        "a PCX page holds at most " + std::to_string(MAX_PAGE_SIDE) + " × " +
                            std::to_string(MAX_PAGE_SIDE) + " pixels; the picture has " +
                            std::to_string(source.width) + " × " + std::to_string(source.height) + ".");
    // The resolution too is a 16-bit word: more would be stored as another.
    if (source.xDpi < 0 || source.xDpi > 65535 || source.yDpi < 0 || source.yDpi > 65535)
        throw HostError(HOST_BAD_PICTURE, file, 0,
                        "a PCX header holds a resolution of up to 65535 dpi; the picture has " +
                            std::to_string(source.xDpi) + " × " + std::to_string(source.yDpi) + " dpi.");
    const int64_t pixelBytes = depth == 1   ? (int64_t(source.width) + 7) / 8
                               : depth == 4 ? (int64_t(source.width) + 1) / 2
                                            : int64_t(source.width);
    const int64_t lineBytes = (pixelBytes + 1) & ~int64_t(1);
    if (lineBytes > MAX_LINE_BYTES)
        throw HostError(HOST_BAD_PICTURE, file, 0,
                        "a line of " + std::to_string(source.width) + " pixels at " + std::to_string(depth) +
                            (depth == 1 ? " bit" : " bits") + " per pixel takes " +
                            std::to_string(lineBytes) + " bytes, and a PCX header names at most " +
                            std::to_string(MAX_LINE_BYTES) + " bytes a line.");

    std::error_code error;
    std::optional<FileEnd> end;
    int32_t pagesBefore = 0;
    if (options.placement == Placement::NewDcx) {
        // In page mode the filter adds to a file that exists: make sure it
        // finds none, by emptying the file (a new file is opened that way
        // too), not by removing it: the name may be a temporary file's.
        if (std::filesystem::is_regular_file(file, error) && std::filesystem::file_size(file, error) > 0 &&
            !error)
            std::filesystem::resize_file(file, 0, error);
    } else if (options.placement != Placement::NewPcx && std::filesystem::exists(file, error) &&
               std::filesystem::file_size(file, error) > 0) {
        // A file that is neither PCX nor DCX would be created anew, losing
        // what it holds: refuse it with the reason instead.
        pagesBefore = host.pageCount(file);
        // Replacing the only page writes the file anew; every other save updates it.
        const uintmax_t length = std::filesystem::file_size(file, error);
        DcxListing listing;
        if (!(options.placement == Placement::Replace && pagesBefore == 1) && !error &&
            readDcxListing(file, &listing))
            end = fileEnd(length, std::move(listing), options.placement, options.page);
    }

    // The source bitmap, as the filter sees it: 24 bits for colour, else 8.
    HostBitmap bitmap;
    bitmap.shape(source.width, source.height, source.rgb ? 24 : 8, false);
    bitmap.descriptor.xResolution = source.xDpi;
    bitmap.descriptor.yResolution = source.yDpi;

    SaveContext context;
    context.filter = &filter;
    context.options = &host.options();
    context.source = &source;

    FileOptions fileOptions;
    std::memset(&fileOptions, 0, sizeof fileOptions);
    SaveRequest request;
    std::memset(&request, 0, sizeof request);
    switch (options.placement) {
        case Placement::NewPcx: fileOptions.pageNumber = 1; break;
        case Placement::NewDcx:
        case Placement::Append:
            fileOptions.pageNumber = 1;
            request.flags = SAVE_FLAG_ADD_PAGE;
            break;
        case Placement::Insert:
            fileOptions.pageNumber = options.page;
            fileOptions.flags = PAGE_MODE_INSERT;
            break;
        case Placement::Replace:
            fileOptions.pageNumber = options.page;
            fileOptions.flags = PAGE_MODE_REPLACE;
            break;
    }
    request.fileName = file.c_str();
    request.bitmap = &bitmap.descriptor;
    request.targetBitsPerPixel = depth;
    request.callbackArg1 = reinterpret_cast<uint64_t>(&context);
    request.options = &fileOptions;
    request.describeFile = &onDescribeFile;
    request.prepareBitmap = &onPrepareBitmap;
    request.releaseBitmap = &onReleaseBitmap;
    request.getRow = &onGetRow;

    ResultCode result;
    {
        CurrentSave current(&context);
        HeldSaveWrites held;
        clearFileReason();
        result = filter.save(&request);
        if (held.refused()) result = RESULT_WRITE_FAILED;
    }
    if ((context.error || result != RESULT_OK) && end) cutBack(file, *end);
    const int32_t page =
        options.placement == Placement::Insert || options.placement == Placement::Replace ? options.page : 0;
    if (context.error) {
        try {
            std::rethrow_exception(context.error);
        } catch (const HostError& error) {
            // An error of the picture read names the picture.
            throw HostError(error.code(), error.file().empty() ? file : error.file(), page, error.detail());
        }
    }
    const bool adding = options.placement == Placement::Append || options.placement == Placement::Insert;
    if (result == RESULT_WRITE_FAILED && adding && pagesBefore >= MAX_DCX_PAGES)
        throw failure(
            result, file, page,
            "its DCX directory already lists " + std::to_string(MAX_DCX_PAGES) + " pages, as many as it can");
    if (result != RESULT_OK) throw failure(result, file, page);
    return depth;
}

bool isBlackOrWhite(Rgb c) { return c == Rgb{0, 0, 0} || c == Rgb{255, 255, 255}; }

// True when a pixel of the page has a colour other than black and white;
// stops at the first. 4- and 8-bit rows only.
bool usesColour(const PackedPage& page) {
    const std::vector<Rgb>& palette = page.layout.palette;
    const bool nibbles = page.layout.bitsPerPixel == 4;
    bool seen[256] = {};
    for (int32_t y = 0; y < page.info.height; ++y) {
        const uint8_t* row = page.row(y);
        for (int32_t x = 0; x < page.layout.width; ++x) {
            const uint8_t index = nibbles ? uint8_t((row[x / 2] >> (x % 2 == 0 ? 4 : 0)) & 0x0F) : row[x];
            if (seen[index]) continue;
            seen[index] = true;
            if (index >= palette.size() || !isBlackOrWhite(palette[index])) return true;
        }
    }
    return false;
}

// The palette the page keeps when saved at its own depth, or none when that
// save would change its rows (the picture's natural depth is another, or its
// indices would be renumbered); the rows are then converted as any picture's.
std::optional<std::vector<Rgb>> keptPalette(const PackedPage& page, const SaveOptions& options) {
    const int32_t depth = page.layout.bitsPerPixel;
    const std::vector<Rgb>& palette = page.layout.palette;
    if (options.depth != 0 && options.depth != depth) return std::nullopt;
    switch (depth) {
        case 24: return std::vector<Rgb>{};
        case 1:
            // A 1-bit page is saved black and white, index 1 white.
            if (palette.size() >= 2 && palette[0] == Rgb{0, 0, 0} && palette[1] == Rgb{255, 255, 255})
                return std::vector<Rgb>{palette[0], palette[1]};
            return std::nullopt;
        case 4:
        case 8:
            // A page of only black and white would go to 1 bit.
            if (palette.size() == (size_t(1) << depth) && (options.depth != 0 || usesColour(page)))
                return palette;
            return std::nullopt;
        default: return std::nullopt;
    }
}

}  // namespace

int32_t PcxHost::savePage(const std::filesystem::path& file, const Picture& picture,
                          const SaveOptions& options) const {
    PictureInMemory rows(picture);
    return savePage(file, rows, options);
}

int32_t PcxHost::savePage(const std::filesystem::path& file, PictureRows& rows,
                          const SaveOptions& options) const {
    const Picture& picture = rows.shape();
    checkPageSize(file, 0, picture.width, picture.height);
    std::optional<PictureSummary> summary;
    int32_t depth = options.depth;
    if (depth == 0 && rows.onlyBlackAndWhite() && picture.sourceDepth == 1) {
        depth = 1;  // a PBM: no need to look at its pixels first
    } else if (depth == 0) {
        summary = summarize(rows);
        depth = naturalDepth(picture, *summary);
    }
    const PictureSummary* summarized = summary ? &*summary : nullptr;
    SaveSource source{picture.width,
                      picture.height,
                      picture.xDpi,
                      picture.yDpi,
                      picture.kind == PixelKind::Rgb,
                      [&](int32_t target) -> std::unique_ptr<SaveRows> {
                          return std::make_unique<ConvertedRows>(rows, summarized, target, options.dither);
                      }};
    return runSave(*this, filter_, file, source, depth, options);
}

int32_t PcxHost::savePage(const std::filesystem::path& file, const PackedPage& page,
                          const SaveOptions& options) const {
    std::optional<std::vector<Rgb>> palette = keptPalette(page, options);
    if (!palette) return savePage(file, unpackPage(page), options);
    checkPageSize(file, 0, page.info.width, page.info.height);
    // Should the filter ask for another depth: the page as a picture.
    std::unique_ptr<Picture> unpacked;
    std::unique_ptr<PictureInMemory> unpackedRows;
    SaveSource source{page.info.width,
                      page.info.height,
                      page.info.xDpi,
                      page.info.yDpi,
                      page.layout.bitsPerPixel == 24,
                      [&](int32_t target) -> std::unique_ptr<SaveRows> {
                          if (target == page.layout.bitsPerPixel)
                              return std::make_unique<CopiedRows>(page, *palette);
                          if (!unpacked) unpacked = std::make_unique<Picture>(unpackPage(page));
                          if (!unpackedRows) unpackedRows = std::make_unique<PictureInMemory>(*unpacked);
                          return std::make_unique<ConvertedRows>(*unpackedRows, nullptr, target,
                                                                 options.dither);
                      }};
    return runSave(*this, filter_, file, source, page.layout.bitsPerPixel, options);
}

int32_t PcxHost::copyPage(const std::filesystem::path& from, int32_t page, const std::filesystem::path& file,
                          const SaveOptions& options) const {
    return savePage(file, loadPacked(from, page), options);
}

void PcxHost::deletePage(const std::filesystem::path& file, int32_t page) const {
    DeletePageRequest request;
    std::memset(&request, 0, sizeof request);
    request.fileName = file.c_str();
    request.pageNumber = page;
    clearFileReason();
    ResultCode result = filter_.deletePage(&request);
    if (result != RESULT_OK) throw failure(result, file, page);
}

}  // namespace pcxhost
