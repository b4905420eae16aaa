/*
 * Turns the inputs of a command line into a list of pages that can be loaded one at a time. sniff
 * picks the kind by a file's first bytes, pagesOf makes one entry per page, and loadInput follows
 * the kind kept in the entry to reach the filter or the picture reader. newPages wraps that last
 * step in a closure, so the pixels are fetched only when the closure is called.
 */
#include "Inputs.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "ImageFiles.h"
#include "ResultCodes.h"
#include "Utf8Path.h"

namespace pcxtool {

using namespace pcxhost;
namespace fs = std::filesystem;

InputKind sniff(const fs::path& file) {
    std::FILE* f = openPath(file, "rb");
    if (f == nullptr) return InputKind::Pcx;  // the filter reports what is wrong with it
    // A seek of zero bytes moves nothing but fails on a stream without a position, so it tests for
    // one before any byte is consumed.
    if (std::fseek(f, 0, SEEK_CUR) != 0) {
        // A pipe: only a picture can come that way, and its bytes are left for it.
        std::fclose(f);
        return InputKind::Picture;
    }
    unsigned char magic[8] = {};
    size_t got = std::fread(magic, 1, sizeof magic, f);
    std::fclose(f);
    static const unsigned char png[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (got == 8 && std::memcmp(magic, png, 8) == 0) return InputKind::Picture;
    // A PNM magic needs white space after its digit; a file of fewer than three bytes falls
    // through to Pcx.
    if (got >= 3 && magic[0] == 'P' && magic[1] >= '1' && magic[1] <= '7' && std::isspace(magic[2]))
        return InputKind::Picture;
    return InputKind::Pcx;
}

std::vector<InputPage> pagesOf(const PcxHost& host, const fs::path& file, int32_t page) {
    InputKind kind = sniff(file);
    int32_t count = 1;
    // A picture counts as one page without asking the filter, so page 2 of a PNG ends in the range
    // error below.
    if (kind == InputKind::Pcx) count = host.describe(file, 1).pageCount;
    if (page > count)
        throw HostError(RESULT_PAGE_OUT_OF_RANGE, file, page,
                        "the file has " + std::to_string(count) + (count == 1 ? " page." : " pages."));
    std::vector<InputPage> pages;
    // For a file of 3 pages, page 0 runs from 1 to 3, while page 2 runs once.
    for (int32_t p = page > 0 ? page : 1; p <= (page > 0 ? page : count); ++p)
        pages.push_back(InputPage{file, kind, p, count});
    return pages;
}

std::vector<InputPage> pagesOf(const PcxHost& host, const std::vector<std::string>& names, int32_t page) {
    std::vector<InputPage> pages;
    for (const std::string& name : names) {
        std::vector<InputPage> more = pagesOf(host, pathFromUtf8(name), page);
        pages.insert(pages.end(), more.begin(), more.end());
    }
    return pages;
}

Picture loadInput(const PcxHost& host, const InputPage& input) {
    if (input.kind == InputKind::Pcx) return host.loadPicture(input.file, input.page);
    return readInput(host, input.file);
}

Picture readInput(const PcxHost& host, const fs::path& file) {
    try {
        return readPicture(file, host.options().maxPixels);
    } catch (const PictureError& error) {
        throw HostError(error);
    }
}

std::vector<NewPage> newPages(const PcxHost& host, const std::vector<InputPage>& pages,
                              PageEncoding encoding) {
    std::vector<NewPage> out;
    for (const InputPage& input : pages) {
        // input is captured by value because the list it comes from may be gone when the closure
        // runs; host is captured by reference and must outlive the returned pages.
        NewPage page{[&host, input] { return loadInput(host, input); }, encoding, {}};
        if (input.kind == InputKind::Pcx) page.from = PcxPage{input.file, input.page};
        out.push_back(std::move(page));
    }
    return out;
}

}  // namespace pcxtool
