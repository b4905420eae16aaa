#include "PcxDetails.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "FileOpen.h"

namespace pcxtool {

namespace {

uint32_t le16(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
uint32_t le32(const uint8_t* p) { return le16(p) | le16(p + 2) << 16; }

bool readAt(std::FILE* f, uint64_t offset, uint8_t* data, size_t size) {
    if (std::fseek(f, long(offset), SEEK_SET) != 0) return false;
    return std::fread(data, 1, size, f) == size;
}

// The palette the filter gives a page of this header, by the same rules.
std::string paletteKind(std::FILE* f, const uint8_t* h, uint64_t pageEnd) {
    const int32_t version = h[1], depth = int32_t(h[3]) * int32_t(h[65]);
    if (depth > 8) return "none";
    if (version == 3) return "grey ramp (version 3)";
    if (depth == 8) {
        uint8_t marker = 0;
        if (pageEnd >= 769 && readAt(f, pageEnd - 769, &marker, 1) && marker == 12)
            return "256-colour trailer";
        return "grey ramp (no trailer)";
    }
    if (depth == 3 && version == 4) return "fixed (8 colours)";
    if (depth == 1) {
        const uint32_t info = le16(h + 68);
        bool close = true;
        for (int k = 0; k < 3; ++k) close &= std::abs(int(h[16 + k]) - int(h[19 + k])) <= 4;
        if ((info == 1 || info == 2) && !close) return "header (2 colours)";
        return "fixed (black and white)";
    }
    return "header (" + std::to_string(1 << std::min(depth, 4)) + " colours)";
}

}  // namespace

PcxDetails readPcxDetails(const std::filesystem::path& file) {
    PcxDetails details;
    std::FILE* f = pcxhost::openFile(file, "rb");
    if (f == nullptr) return details;
    std::fseek(f, 0, SEEK_END);
    const uint64_t size = uint64_t(std::max<long>(std::ftell(f), 0));
    uint8_t magic[4] = {};
    std::vector<uint32_t> offsets;
    if (readAt(f, 0, magic, 4) && le32(magic) == 0x3ADE68B1u) {
        details.dcx = true;
        uint8_t entry[4];
        for (uint64_t at = 4; offsets.size() < 1024 && readAt(f, at, entry, 4) && le32(entry) != 0; at += 4)
            offsets.push_back(le32(entry));
    } else {
        offsets.push_back(0);
    }
    for (uint32_t offset : offsets) {
        PcxPageDetails page;
        page.offset = offset;
        // The page runs to the nearest page start after it, or the file's end.
        uint64_t end = size;
        for (uint32_t other : offsets)
            if (other > offset) end = std::min<uint64_t>(end, other);
        page.encodedBytes = end > uint64_t(offset) + 128 ? end - offset - 128 : 0;
        uint8_t h[128];
        if (offset < size && readAt(f, offset, h, sizeof h)) {
            page.version = h[1];
            page.encoding = h[2];
            page.bitsPerPlane = h[3];
            page.planes = h[65];
            page.palette = paletteKind(f, h, end);
        }
        details.pages.push_back(page);
    }
    std::fclose(f);
    return details;
}

}  // namespace pcxtool
