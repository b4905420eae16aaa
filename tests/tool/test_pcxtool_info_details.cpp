// pcxtool info on what a PCX or DCX file holds beneath the filter's
// description: the palette each page gets, as the filter delivers it when
// loading the page, and each page's encoded bytes, to where the filter takes
// the page to end (past a 1024th directory entry and an entry at 2^31,
// neither of which starts a page).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "TestHost.h"
#include "ToolRunner.h"

namespace {

namespace fs = std::filesystem;
using testhost::Bytes;
using toolrunner::pcxtool;
using toolrunner::RunResult;

// The JSON entry info --json gives of the file: from its name to the next file's.
std::string entryOf(const std::string& json, const std::string& file) {
    // Found by the file's own name, which is unique here: the folder before it
    // is written as the system gives it (on Windows with backslashes, which
    // JSON doubles).
    const std::string closing = std::filesystem::path(file).filename().string() + "\", \"";
    size_t end = json.find("/" + closing);
    if (end == std::string::npos) end = json.find("\\\\" + closing);
    if (end == std::string::npos) return {};
    const size_t start = json.rfind("{\"file\": ", end);
    if (start == std::string::npos) return {};
    const size_t next = json.find("{\"file\": ", end);
    return json.substr(start, next == std::string::npos ? std::string::npos : next - start);
}

// The value of "key" in the text (a string without its quotes, or a number);
// empty when the key is not there.
std::string valueOf(const std::string& text, const std::string& key) {
    const std::string opening = "\"" + key + "\": ";
    const size_t at = text.find(opening);
    if (at == std::string::npos) return {};
    size_t from = at + opening.size();
    if (text[from] == '"') return text.substr(from + 1, text.find('"', from + 1) - from - 1);
    return text.substr(from, text.find_first_of(",}", from) - from);
}

// The JSON of page `page` within a file's entry.
std::string pageOf(const std::string& entry, int32_t page) {
    const size_t start = entry.find("{\"page\": " + std::to_string(page) + ",");
    if (start == std::string::npos) return {};
    const size_t next = entry.find("{\"page\": ", start + 1);
    return entry.substr(start, next == std::string::npos ? std::string::npos : next - start);
}

struct Colour {
    uint8_t r, g, b;
    bool operator==(const Colour&) const = default;
};

std::vector<Colour> coloursOf(const std::vector<PaletteEntry>& entries) {
    std::vector<Colour> colours;
    for (const PaletteEntry& e : entries) colours.push_back({e.red, e.green, e.blue});
    return colours;
}

std::vector<Colour> greyRamp(size_t size) {
    std::vector<Colour> ramp;
    for (size_t i = 0; i < size; ++i) {
        const uint8_t level = uint8_t(255 * i / (size - 1));
        ramp.push_back({level, level, level});
    }
    return ramp;
}

// A trailer: the marker 12 and 256 colours none of which is grey.
Bytes trailerBytes() {
    Bytes trailer{12};
    for (int i = 0; i < 256; ++i)
        trailer.insert(trailer.end(), {uint8_t(i), uint8_t(255 - i), uint8_t(i / 2)});
    return trailer;
}

// Whether info's palette text names the palette the filter delivered: empty
// when it does, else what disagrees. `trailer` holds the 768 colours of the
// trailer at the page's end (empty when there is none).
std::string disagreement(const std::string& text, const std::vector<Colour>& delivered,
                         const testhost::HeaderFields& header, const std::vector<Colour>& trailer) {
    const size_t size = delivered.size();
    if (text == "none") return size == 0 ? "" : "the filter delivers " + std::to_string(size) + " colours";
    if (size == 0) return "the filter delivers no palette";
    if (text == "header (" + std::to_string(size) + " colours)") {
        // Two header colours come with each component of 1 read as 255.
        for (size_t i = 0; i < size; ++i) {
            Colour want{header.palette16[3 * i], header.palette16[3 * i + 1], header.palette16[3 * i + 2]};
            if (size == 2)
                for (uint8_t* c : {&want.r, &want.g, &want.b}) *c = *c == 1 ? 255 : *c;
            if (delivered[i] != want) return "colour " + std::to_string(i) + " is not the header's";
        }
        return "";
    }
    if (text == "256-colour trailer") return delivered == trailer ? "" : "the colours are not the trailer's";
    if (text == "grey ramp (version 3)" || text == "grey ramp (no trailer)") {
        if (delivered != greyRamp(size)) return "the colours are not a grey ramp";
        if (text == "grey ramp (version 3)" && header.version != 3) return "the header's version is not 3";
        if (text == "grey ramp (no trailer)" && (!trailer.empty() || size != 256))
            return "a trailer is there, or the palette has fewer than 256 colours";
        return "";
    }
    if (text == "fixed (8 colours)") {
        if (size != 16) return "the filter delivers " + std::to_string(size) + " colours";
        for (size_t i = 0; i < 16; ++i) {
            const uint8_t r = i < 8 && i & 4 ? 255 : 0, g = i < 8 && i & 2 ? 255 : 0,
                          b = i < 8 && i & 1 ? 255 : 0;
            if (delivered[i] != Colour{r, g, b})
                return "colour " + std::to_string(i) + " is not the fixed one";
        }
        return "";
    }
    if (text == "fixed (black and white)")
        return delivered == std::vector<Colour>{{0, 0, 0}, {255, 255, 255}} ? "" : "not black and white";
    return "an unknown palette text";
}

// Every version a header may give, every planes × bits per plane (the
// depths the filter describes, those it refuses, and planes it cannot
// merge), and headers of no colours, of colours with or without colour
// information and with two colours too close to tell apart, with a trailer
// and without: the palette info names is the one the filter delivers.
TEST(PcxtoolInfoDetails, ThePaletteInfoNamesIsTheOneTheFilterDelivers) {
    testhost::TempDir dir;
    const uint8_t versions[] = {0, 2, 3, 4, 5};
    const struct {
        uint8_t bitsPerPlane, planes;
    } shapes[] = {{1, 1}, {2, 1}, {1, 2}, {3, 1}, {1, 3}, {4, 1}, {1, 4},  {2, 2}, {5, 1}, {6, 1},
                  {7, 1}, {8, 1}, {1, 8}, {4, 2}, {2, 4}, {8, 3}, {24, 1}, {8, 4}, {1, 0}};
    struct Variant {
        const char* name;
        uint16_t paletteInfo;
        bool coloured;  // distinct colours in the header (a component of 1 among them), else none
        bool tooClose;  // the first two colours within 4 of each other
        bool trailer;
    } variants[] = {{"no colours", 1, false, false, false},
                    {"colours", 1, true, false, true},
                    {"colours without colour information", 0, true, false, false},
                    {"two colours too close", 2, true, true, true}};

    struct Made {
        std::string file;
        testhost::HeaderFields header;
        std::vector<Colour> trailer;
    };
    std::vector<Made> made;
    std::vector<std::string> args{"info", "--json"};
    const Bytes trailer = trailerBytes();
    for (uint8_t version : versions)
        for (const auto& shape : shapes)
            for (const Variant& variant : variants) {
                testhost::HeaderFields h = testhost::shapedHeader(4, 2, shape.bitsPerPlane, shape.planes);
                if (shape.planes == 0) h.bytesPerLine = 2;
                h.version = version;
                h.paletteInfo = variant.paletteInfo;
                if (variant.coloured)
                    for (int i = 0; i < 48; ++i) h.palette16[i] = uint8_t(1 + 37 * i);
                if (variant.tooClose)
                    for (int k = 0; k < 3; ++k) h.palette16[3 + k] = uint8_t(h.palette16[k] + 3);
                const size_t dataBytes =
                    size_t(2) * (shape.planes == 0 ? 1 : shape.planes) * size_t(h.bytesPerLine);
                Bytes page =
                    testhost::makePage(h, Bytes(dataBytes, 0x21), variant.trailer ? trailer : Bytes{});
                std::string name = "v";
                for (int part : {int(version), int(shape.planes), int(shape.bitsPerPlane), int(made.size())})
                    name += std::to_string(part) + "-";
                name += ".pcx";
                Made m{dir.path(name), h, {}};
                if (variant.trailer)
                    for (size_t i = 1; i < trailer.size(); i += 3)
                        m.trailer.push_back({trailer[i], trailer[i + 1], trailer[i + 2]});
                testhost::writeFile(m.file, page);
                args.push_back(m.file);
                made.push_back(m);
            }
    // info over the files, 64 at a time: a Windows command line holds 32767
    // characters, fewer than the names of them all.
    std::string described;
    for (size_t first = 2; first < args.size(); first += 64) {
        std::vector<std::string> some{"info", "--json"};
        some.insert(some.end(), args.begin() + std::ptrdiff_t(first),
                    args.begin() + std::ptrdiff_t(std::min(args.size(), first + 64)));
        const RunResult info = pcxtool(some);
        ASSERT_NE(info.out.find("\"pageCount\""), std::string::npos) << describe(info);
        described += info.out;
    }

    std::set<std::string> named;
    for (const Made& m : made) {
        SCOPED_TRACE(m.file);
        const std::string entry = entryOf(described, m.file);
        ASSERT_FALSE(entry.empty()) << described;
        const std::string text = valueOf(pageOf(entry, 1), "palette");
        FileInfo described{};
        if (testhost::describe(m.file, 1, &described) != RESULT_OK) {
            // A page the filter does not describe shows no header details.
            EXPECT_EQ(text, "") << entry;
            continue;
        }
        const testhost::LoadResult load = testhost::loadDescribed(m.file);
        const std::vector<Colour> delivered =
            load.result == RESULT_OK ? coloursOf(load.palette) : std::vector<Colour>{};
        EXPECT_EQ(disagreement(text, delivered, m.header, m.trailer), "") << "info says " << text;
        named.insert(text);
    }
    // The table reaches every kind of palette the filter gives.
    for (const char* text :
         {"none", "header (2 colours)", "header (4 colours)", "header (16 colours)", "256-colour trailer",
          "grey ramp (version 3)", "grey ramp (no trailer)", "fixed (8 colours)", "fixed (black and white)"})
        EXPECT_EQ(named.count(text), 1u) << text;
}

// An 8-bit page whose trailer lies at the file's end.
Bytes eightBitPage() {
    testhost::HeaderFields h = testhost::shapedHeader(4, 2, 8, 1);
    return testhost::makePage(h, Bytes(8, 0x21));
}

// A directory window of 1024 entries with no zero among them: the filter
// lists 1023 pages and reads no 1024th entry, so the one there, pointing into
// page 1's data, ends no page. Page 1 runs to the file's end, its trailer
// there.
TEST(PcxtoolInfoDetails, AThousandAndTwentyFourthEntryEndsNoPage) {
    testhost::TempDir dir;
    const std::string file = dir.path("full.dcx");
    Bytes bytes(4100, 0);
    testhost::putWord(bytes, 0, DCX_MAGIC);
    for (size_t i = 1; i <= 1023; ++i) testhost::putWord(bytes, 4 * i, 4100);
    testhost::putWord(bytes, 4096, 4100 + 128 + 4);
    const Bytes page = eightBitPage(), trailer = trailerBytes();
    bytes.insert(bytes.end(), page.begin(), page.end());
    bytes.insert(bytes.end(), trailer.begin(), trailer.end());
    testhost::writeFile(file, bytes);

    const RunResult info = pcxtool({"info", "--json", file});
    ASSERT_EQ(info.exitCode, 0) << describe(info);
    EXPECT_EQ(valueOf(info.out, "pageCount"), "1023");
    for (int32_t number : {1, 1023}) {
        SCOPED_TRACE(number);
        const std::string json = pageOf(info.out, number);
        EXPECT_EQ(valueOf(json, "palette"), "256-colour trailer") << json;
        EXPECT_EQ(valueOf(json, "pageOffset"), "4100") << json;
        EXPECT_EQ(valueOf(json, "encodedBytes"), std::to_string(bytes.size() - 4100 - 128)) << json;
    }
    EXPECT_EQ(pageOf(info.out, 1024), "");
}

#ifndef _WIN32

// A DCX file beyond 2 GiB, sparse, whose second entry is 2^31: no page
// starts there, so page 1 runs to the file's end, where its trailer is.
TEST(PcxtoolInfoDetails, AnEntryAt2GiBEndsNoPage) {
    testhost::TempDir dir;
    const std::string file = dir.path("big.dcx");
    const uint64_t limit = uint64_t(1) << 31, size = limit + 65536;
    testhost::writeFile(file, testhost::makeDcx({eightBitPage()}));
    testhost::Bytes directory = testhost::readFileAt(file, 0, 12);
    testhost::putWord(directory, 8, uint32_t(limit));
    {
        std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
        out.write(reinterpret_cast<const char*>(directory.data()), std::streamsize(directory.size()));
    }
    fs::resize_file(file, size);
    {
        const Bytes trailer = trailerBytes();
        std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
        out.seekp(std::streamoff(size - trailer.size()));
        out.write(reinterpret_cast<const char*>(trailer.data()), std::streamsize(trailer.size()));
        ASSERT_TRUE(out.good());
    }
    struct stat held;
    ASSERT_EQ(::stat(file.c_str(), &held), 0);
    if (uint64_t(held.st_blocks) * 512 > uint64_t(1) << 20)
        GTEST_SKIP() << "the file system keeps no sparse file";

    // Page 2, at 2^31, is no page the filter reads; page 1 is described in full.
    const RunResult info = pcxtool({"info", "--json", file});
    EXPECT_EQ(info.exitCode, 1) << describe(info);
    const std::string json = pageOf(info.out, 1);
    EXPECT_EQ(valueOf(json, "palette"), "256-colour trailer") << info.out;
    EXPECT_EQ(valueOf(json, "encodedBytes"), std::to_string(size - 4100 - 128)) << info.out;
    EXPECT_NE(valueOf(pageOf(info.out, 2), "error"), "") << info.out;
}

#endif  // !_WIN32

}  // namespace
