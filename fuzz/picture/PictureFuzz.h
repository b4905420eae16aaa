// What the picture library's fuzz targets share: the input laid down as a
// scratch file (in memory-backed storage when there is some), and every page
// of a reader described and read with the checks that any picture must pass.
// A PictureError is the library's way to refuse a file and is no finding;
// any other exception escapes and aborts, so that libFuzzer keeps the input
// and the replay programs fail.
#ifndef PCX_PICTURE_FUZZ_H
#define PCX_PICTURE_FUZZ_H

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "PageFiles.h"
#include "PictureError.h"

namespace picturefuzz {

// The most pixels a target lets a page have: a picture of more may be real,
// but its memory would be the finding rather than the reader's.
constexpr uint64_t MAX_PIXELS = uint64_t(1) << 24;
// Pages read of one file at most.
constexpr int32_t MAX_PAGES = 8;

[[noreturn]] inline void fail(const char* what) {
    std::fprintf(stderr, "picture fuzz check failed: %s\n", what);
    std::abort();
}
inline void check(bool ok, const char* what) {
    if (!ok) fail(what);
}

// A scratch file of this process with the given extension.
inline std::filesystem::path scratchPath(const char* extension) {
    const char* folder = std::getenv("PCX_FUZZ_SCRATCH");
    std::filesystem::path dir = folder != nullptr && *folder != 0 ? folder
                                : std::filesystem::is_directory("/dev/shm")
                                    ? std::filesystem::path("/dev/shm")
                                    : std::filesystem::temp_directory_path();
    return dir / ("pcxpicturefuzz-" + std::to_string(::getpid()) + extension);
}

inline std::filesystem::path writeScratch(const uint8_t* data, size_t size, const char* extension) {
    std::filesystem::path path = scratchPath(extension);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    check(f != nullptr, "cannot create the scratch file");
    check(size == 0 || std::fwrite(data, 1, size, f) == size, "cannot write the scratch file");
    check(std::fclose(f) == 0, "cannot close the scratch file");
    return path;
}

// The checks every picture a reader hands out must pass.
inline void checkPicture(const pcxhost::Picture& picture) {
    check(picture.width > 0 && picture.height > 0, "a picture of no pixels");
    check(uint64_t(picture.width) * uint64_t(picture.height) <= MAX_PIXELS, "a picture over the pixel limit");
    check(picture.pixels.size() == picture.rowBytes() * size_t(picture.height), "pixels of another size");
    if (picture.kind == pcxhost::PixelKind::Indexed)
        check(!picture.palette.empty() && picture.palette.size() <= 256, "an indexed picture's palette");
}

// Describes and reads every page (up to MAX_PAGES); a refusal is no finding.
inline void readEveryPage(pcxhost::PageReader& reader) {
    const int32_t pages = reader.pageCount();
    check(pages >= 1, "a reader of no pages");
    for (int32_t page = 1; page <= pages && page <= MAX_PAGES; ++page) {
        try {
            pcxhost::PageFacts facts = reader.describe(page);
            pcxhost::Picture picture = reader.read(page);
            checkPicture(picture);
            check(facts.width > 0 && facts.height > 0, "a page described with no pixels");
        } catch (const pcxhost::PictureError&) {
        }
    }
}

// Pages read out of order give what they gave in order: the first and the
// last page read (up to MAX_PAGES), the last again, then the first again.
// For readers that keep state between pages (animations composed in order).
inline void rereadAgrees(pcxhost::PageReader& reader) {
    const int32_t last = std::min(reader.pageCount(), MAX_PAGES);
    pcxhost::Picture first, final;
    try {
        first = reader.read(1);
        final = reader.read(last);
        check(reader.read(last).pixels == final.pixels, "the same page read twice differs");
        check(reader.read(1).pixels == first.pixels, "the first page read again differs");
    } catch (const pcxhost::PictureError&) {
    }
}

// Runs body; a PictureError is a refusal, anything else escapes.
template <typename Body>
void refusalsAllowed(Body body) {
    try {
        body();
    } catch (const pcxhost::PictureError&) {
    }
}

}  // namespace picturefuzz

#endif  // PCX_PICTURE_FUZZ_H
