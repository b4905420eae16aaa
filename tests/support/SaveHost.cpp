/*
 * Plays the host's part in a save: a Picture is packed into storage rows, and fltSave is then
 * given four callbacks that serve those rows and log what they were asked. The callbacks take no
 * host argument, so save() puts its object in a thread-local pointer for the length of the call
 * and they reach it through that. Each callback logs its arguments before it answers, so failing
 * answers are on record too. For checking, loadedColours and pictureColours reduce a loaded file
 * and the source picture to the same list of 24-bit colours, whatever the depth.
 */
#include "SaveHost.h"

#include <algorithm>
#include <cstring>

namespace testhost {

namespace {

// Null except while save() is running, and the callbacks use it unchecked: they have to run inside
// save() and on the thread that called it. Being per thread, it lets tests save on several threads
// at once.
thread_local SaveHost* current = nullptr;

// Same bit layout as a 24-bit pixel, red in the low byte, so colours from a palette and from
// true-colour pixels compare directly.
uint32_t rgb(const PaletteEntry& e) {
    return uint32_t(e.red) | uint32_t(e.green) << 8 | uint32_t(e.blue) << 16;
}

// Bits are rounded up to whole bytes: 10 pixels at depth 1 take (10 + 7) / 8 = 2 bytes, 5 pixels
// at depth 4 take 3.
int32_t packedBytes(int32_t width, int32_t depth) {
    return depth == 24 ? 3 * width : int32_t((int64_t(width) * depth + 7) / 8);
}

// Undoes packRow for one pixel. Below 24 bits the depth has to divide 8, so that no pixel
// straddles two bytes.
uint32_t pixelOf(const uint8_t* row, int32_t x, int32_t depth) {
    if (depth == 24)
        return uint32_t(row[3 * x]) | uint32_t(row[3 * x + 1]) << 8 | uint32_t(row[3 * x + 2]) << 16;
    int32_t bit = x * depth;
    // The leftmost pixel is in the top bits. At depth 4, x = 3 gives bit 12: byte 1, shift 8 - 4 -
    // 4 = 0, the low half.
    int32_t shift = 8 - depth - bit % 8;
    return (row[bit / 8] >> shift) & ((1u << depth) - 1);
}

ResultCode prepareBitmap(BitmapDescriptor* source, BitmapDescriptor** prepared, int32_t target,
                         uint32_t* flags, uint8_t** rowBuffer, int32_t one, uint64_t arg1, uint64_t arg2,
                         uint8_t** paletteBlock) {
    SaveHost& host = *current;
    host.calls.push_back("prepareBitmap");
    // The flags are logged both as a pointer and by value, since the next step may overwrite them.
    host.prepares.push_back(
        {source, prepared, target, flags, *flags, rowBuffer, one, arg1, arg2, paletteBlock});
    // Applied before the result is looked at, so a test can combine changed flags with a failing
    // prepare.
    if (host.prepareSetsFlags) *flags = host.flagsAfterPrepare;
    // A result below 1 leaves the three output slots as the filter set them.
    if (host.prepareResult < 1) return host.prepareResult;
    *prepared = &host.prepared;
    *rowBuffer = host.rowBuffer.data();
    *paletteBlock = host.paletteBlock.data();
    return host.prepareResult;
}

ResultCode releaseBitmap(BitmapDescriptor* source, BitmapDescriptor** prepared, uint32_t* flags,
                         uint8_t** rowBuffer, uint8_t** paletteBlock) {
    SaveHost& host = *current;
    host.calls.push_back("releaseBitmap");
    // The thread's open files and live blocks are counted at this moment, which lets a test see
    // what the filter still held when it released the bitmap.
    host.releases.push_back({source, prepared, flags, *flags, rowBuffer, paletteBlock,
                             kernelThreadOpenHandleCount(), kernelThreadLiveBlockCount()});
    return 7;  // ignored by the filter
}

ResultCode describeFile(const PcxPathChar* fileName, FileInfo* info, int32_t infoSize, int32_t reserved,
                        uint64_t reserved64) {
    SaveHost& host = *current;
    host.calls.push_back("describeFile");
    // The expected record: zero but for structSize and pageCount, which are copied over. A format
    // already filled in therefore makes zeroElsewhere false. The comparison has to come before the
    // answer is written into info.
    FileInfo blank{};
    blank.structSize = info->structSize;
    blank.pageCount = info->pageCount;
    bool zero = std::memcmp(&blank, info, sizeof blank) == 0;
    host.describes.push_back({fileName, info, infoSize, reserved, reserved64, info->structSize, info->format,
                              info->pageCount, zero});
    if (host.describeFromDisk) {
        DiskDescription disk = describeOnDisk(utf8Path(fileName));
        if (!disk.exists) return RESULT_OPEN_FAILED;
        if (!disk.ours) return RESULT_BAD_FORMAT;
        info->format = FILE_FORMAT_PCX;
        info->pageCount = disk.pageCount;
        return RESULT_OK;
    }
    // The fixed answer writes the format even when describeResult is a failure; the page count
    // stays as the filter passed it unless describeSetsPageCount is on.
    info->format = host.describeFormat;
    if (host.describeSetsPageCount) info->pageCount = host.describePageCount;
    return host.describeResult;
}

ResultCode getRow(BitmapDescriptor* source, BitmapDescriptor* prepared, uint8_t* rowBuffer, int32_t index,
                  int32_t one, uint32_t flags, uint64_t arg1, uint64_t arg2, uint8_t* paletteBlock) {
    SaveHost& host = *current;
    host.calls.push_back("getRow");
    host.rows.push_back({source, prepared, rowBuffer, index, one, flags, arg1, arg2, paletteBlock});
    // Checked ahead of the failRowAt test, so its default of -1 can never match a row.
    if (index < 0 || size_t(index) >= host.storageRows.size()) {
        ADD_FAILURE() << "row index " << index << " outside the bitmap";
        return -99;
    }
    // A refused row appears in rows but not in rowsAsHanded, so the two lists differ in length
    // after a failure.
    if (index == host.failRowAt) return host.failRowResult;
    const Bytes& row = host.storageRows[size_t(index)];
    // Fills the host's own buffer, the one prepareBitmap handed out, rather than going through the
    // pointer the filter passed.
    std::copy(row.begin(), row.end(), host.rowBuffer.begin());
    host.rowsAsHanded.push_back(row);
    return RESULT_OK;
}

}  // namespace

// Below 24 bits the pixel value has to be a valid index into palette; it isn't checked.
uint32_t Picture::colour(int32_t x, int32_t y) const {
    uint32_t value = at(x, y);
    return depth == 24 ? value : rgb(palette[value]);
}

Picture makePicture(int32_t width, int32_t height, int32_t depth, uint32_t seed) {
    Picture p;
    p.width = width;
    p.height = height;
    p.depth = depth;
    p.pixels.resize(size_t(width) * size_t(height));
    // Unsigned arithmetic wraps, so a seed gives the same picture on every platform. The generator
    // drops its low 8 bits because the low bits of such a sequence repeat after very few steps.
    uint32_t state = seed * 2654435761u + 12345u;
    auto next = [&state] {
        state = state * 1103515245u + 12345u;
        return state >> 8;
    };
    const uint32_t mask = depth == 24 ? 0xFFFFFFu : (1u << depth) - 1;
    for (int32_t y = 0; y < height; ++y) {
        // Drawn for every row, so that a row starting inside a stretch has a value to repeat.
        uint32_t run = next() & mask;
        for (int32_t x = 0; x < width; ++x) {
            // Stretches of one value (runs for the coder) between varied pixels,
            // values of 0xC0 and above included.
            bool inRun = ((x / 7 + y) % 3) == 0;
            // In row 0, pixels 0 to 6 repeat the value drawn above, 7 to 20 are each drawn anew,
            // and 21 to 27 repeat pixel 20. Adding y shifts the pattern from row to row.
            if (!inRun) run = next() & mask;
            p.pixels[size_t(y) * size_t(width) + size_t(x)] = run;
        }
    }
    p.palette.resize(256);
    for (int32_t i = 0; i < 256; ++i) {
        // Turns a component of 1 into 2 and passes the others through, so no component is ever 1.
        auto pick = [](uint32_t v) { return uint8_t((v & 0xFF) == 1 ? 2 : v & 0xFF); };
        // The multipliers are odd, so each component takes all 256 byte values over the palette
        // before pick merges 1 into 2.
        p.palette[size_t(i)] = {pick(uint32_t(i) * 91u + seed * 7u + 40u),
                                pick(uint32_t(255 - i) * 3u + seed),
                                pick(uint32_t(i) * 37u + seed * 11u + 9u), 0};
    }
    return p;
}

Bytes packRow(const Picture& picture, int32_t y, int32_t stride, uint8_t fill) {
    Bytes row(size_t(stride), fill);
    const int32_t used = packedBytes(picture.width, picture.depth);
    // The pixels are ORed in below, so their bytes must start at zero; only the padding keeps
    // fill. The stride has to be at least used bytes.
    std::fill(row.begin(), row.begin() + used, 0);
    for (int32_t x = 0; x < picture.width; ++x) {
        uint32_t value = picture.at(x, y);
        if (picture.depth == 24) {
            row[size_t(3 * x)] = uint8_t(value);
            row[size_t(3 * x + 1)] = uint8_t(value >> 8);
            row[size_t(3 * x + 2)] = uint8_t(value >> 16);
            continue;
        }
        int32_t bit = x * picture.depth;
        int32_t shift = 8 - picture.depth - bit % 8;
        row[size_t(bit / 8)] |= uint8_t(value << shift);
    }
    // Bits of the last byte beyond the pixels are the host's too.
    const int32_t bits = picture.width * (picture.depth == 24 ? 24 : picture.depth);
    // With 5 pixels at depth 1 and fill 0xA5, the low three bits of byte 0 receive 0xA5 >> 5 = 5.
    if (bits % 8 != 0) row[size_t(bits / 8)] |= uint8_t((fill & 0xFF) >> (bits % 8));
    return row;
}

std::vector<uint32_t> loadedColours(const LoadResult& loaded, int32_t width, int32_t height, int32_t depth) {
    std::vector<uint32_t> colours;
    if (loaded.rows.size() != size_t(height)) return colours;
    for (const Bytes& row : loaded.rows) {
        // A longer row is accepted and its padding ignored.
        if (row.size() < size_t(packedBytes(width, depth))) return {};
        for (int32_t x = 0; x < width; ++x) {
            uint32_t value = pixelOf(row.data(), x, depth);
            if (depth == 24) {
                colours.push_back(value);
            } else {
                // An index outside the palette, or a load that set none, gives the empty list as
                // well.
                if (value >= loaded.palette.size()) return {};
                colours.push_back(rgb(loaded.palette[value]));
            }
        }
    }
    return colours;
}

// Goes top row first and left to right, as loadedColours does, so the two vectors can be compared
// with ==.
std::vector<uint32_t> pictureColours(const Picture& picture) {
    std::vector<uint32_t> colours;
    for (int32_t y = 0; y < picture.height; ++y)
        for (int32_t x = 0; x < picture.width; ++x) colours.push_back(picture.colour(x, y));
    return colours;
}

SaveHost::SaveHost(const Picture& picture) : picture_(picture) {
    stride_ = hostStride(picture.width, picture.depth);
    source.width = picture.width;
    source.height = picture.height;
    source.bitsPerPixel = picture.depth;
    source.bytesPerLine = stride_;
    source.rowOrigin = ROW_ORIGIN_TOP;
    prepared = source;
    prepared.xResolution = 300;
    prepared.yResolution = 150;
    rowBuffer.assign(size_t(stride_) + 16, 0);
    paletteBlock.assign(8 + 4 * 256, 0x77);
    // Entries start at byte 8 in the order blue, green, red, filler: entry 2 has its blue at byte
    // 16 and its red at 18. Colours the picture's palette lacks become black.
    for (size_t i = 0; i < 256; ++i) {
        const PaletteEntry& e = picture.palette.size() > i ? picture.palette[i] : PaletteEntry{};
        paletteBlock[8 + 4 * i] = e.blue;
        paletteBlock[9 + 4 * i] = e.green;
        paletteBlock[10 + 4 * i] = e.red;
        paletteBlock[11 + 4 * i] = 0xEE;
    }
    setRowOrigin(ROW_ORIGIN_TOP);
}

// Repacks all rows, so it needs picture_ and stride_ in place. Only source changes; prepared keeps
// its own rowOrigin.
void SaveHost::setRowOrigin(int32_t rowOrigin) {
    source.rowOrigin = rowOrigin;
    storageRows.clear();
    for (int32_t i = 0; i < picture_.height; ++i) {
        // With 3 rows stored bottom first, storage row 0 is picture row 2.
        int32_t y = rowOrigin == ROW_ORIGIN_BOTTOM ? picture_.height - 1 - i : i;
        storageRows.push_back(packRow(picture_, y, stride_, 0xA5));
    }
}

ResultCode SaveHost::save(const std::string& file, int32_t target, int32_t pageNumber, uint32_t optionFlags,
                          uint32_t saveFlags) {
    // Path, options and request are members, so they outlive the call and tests can inspect them.
    // They are reset here, while the call logs keep growing from one save to the next.
    path = file;
    options = FileOptions{};
    options.pageNumber = pageNumber;
    options.flags = optionFlags;
    request = SaveRequest{};
    request.fileName = hostPath(path);
    request.bitmap = &source;
    request.targetBitsPerPixel = target;
    request.flags = saveFlags;
    // Two different patterns, so the logged calls show whether each argument came back whole and
    // in its own place.
    request.callbackArg1 = 0x1111222233334444ull;
    request.callbackArg2 = 0x5555666677778888ull;
    request.options = &options;
    request.describeFile = describeFile;
    request.prepareBitmap = prepareBitmap;
    request.releaseBitmap = releaseBitmap;
    request.getRow = getRow;
    // Restoring the earlier pointer instead of null keeps an outer save working if another is
    // started inside it.
    SaveHost* previous = current;
    current = this;
    ResultCode result = fltSave(&request);
    current = previous;
    return result;
}

// A file that is neither kind comes back with exists set and ours clear, which describeFile turns
// into RESULT_BAD_FORMAT; an empty one ends up there too.
DiskDescription describeOnDisk(const std::string& path) {
    DiskDescription d;
    if (!std::filesystem::exists(path)) return d;
    d.exists = true;
    // The directory is all a description needs, however large the file.
    Bytes file = readFileAt(path, 0, DCX_DIRECTORY_SIZE);
    if (isDcx(file)) {
        d.ours = true;
        d.pageCount = int32_t(listedPages(file).size());
    } else if (!file.empty() && file[0] == PCX_MANUFACTURER) {
        d.ours = true;
        d.pageCount = 1;
    }
    return d;
}

}  // namespace testhost
