// pcxtool end to end: every command, its help and its errors, run as a user
// runs it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "BuiltHost.h"
#include "FilterLibrary.h"
#include "Host.h"
#include "ImageFiles.h"
#include "PictureColours.h"
#include "TestHost.h"
#include "ToolRunner.h"
#include "pcxflt_version.h"

namespace {

namespace fs = std::filesystem;
using pcxhost::Picture;
using pcxhost::Rgb;
using toolrunner::builtHost;
using toolrunner::pcxtool;
using toolrunner::RunResult;

using testhost::colorsOf;

// Reads one page of a PCX or DCX file through the host in this process, not through pcxtool, so a
// test can hold the tool's output against a second reading. Pages count from 1.
std::vector<Rgb> pageColors(const std::string& file, int32_t page) {
    return colorsOf(builtHost().loadPicture(file, page));
}
// The counterpart for files in ordinary picture formats such as PNG, PPM or PGM. Both helpers
// return the same type, so a converted file and its source page compare with a plain EXPECT_EQ.
std::vector<Rgb> pictureColors(const std::string& file) {
    return colorsOf(pcxhost::readPicture(file, 1 << 26));
}

// Gives bare names without their folder, and does not descend into subfolders. The set makes a
// comparison independent of the order in which the file system lists its entries. A folder that
// does not exist makes directory_iterator throw, which fails the test.
std::set<std::string> filesIn(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

// GoogleTest builds a new fixture for each test, so each starts with its own folder holding
// nothing but charts.dcx, and a test may change that file freely. The file has four pages of 64 by
// 48 pixels at 1, 4, 8 and 24 bits, in that order; page numbers and depths throughout the tests
// rest on this.
class PcxtoolTest : public ::testing::Test {
   protected:
    void SetUp() override {
        charts = dir.path("charts.dcx");
        RunResult r = pcxtool({"chart", charts, "--width", "64", "--height", "48"});
        // A fatal failure in SetUp keeps the test body from running, so no test goes on without
        // its charts file.
        ASSERT_EQ(r.exitCode, 0) << describe(r);
    }
    std::string path(const std::string& name) const { return dir.path(name); }
    testhost::TempDir dir;
    std::string charts;
};

// The text with Windows' line ends (a console program's stdout) as "\n".
std::string lines(std::string text) {
    // Drops each carriage return, not just those before a line feed; remove only moves the kept
    // characters forward, and erase then cuts off the leftover tail.
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    return text;
}

TEST_F(PcxtoolTest, HelpForTheToolAndEveryCommand) {
    RunResult tool = pcxtool({"--help"});
    EXPECT_EQ(tool.exitCode, 0);
    // The first screen is for users: the filter library's plumbing waits for --help all.
    for (const char* plumbing : {"--filter", "PCX_FILTER", "--read-buffer"})
        EXPECT_EQ(tool.out.find(plumbing), std::string::npos) << plumbing;
    RunResult all = pcxtool({"--help", "all"});
    EXPECT_EQ(all.exitCode, 0);
    // Both spellings are compared as raw output, so this has to come before all.out is normalised
    // in place on the next line.
    EXPECT_EQ(pcxtool({"help", "all"}).out, all.out);
    all.out = lines(all.out);
    // rfind with position 0 can match only at the very start, so a result of 0 means "begins
    // with".
    EXPECT_EQ(all.out.rfind(lines(tool.out), 0), 0u) << "--help all begins with the first screen";
    for (const char* plumbing : {"--filter FILE", "PCX_FILTER", "--read-buffer BYTES"})
        EXPECT_NE(all.out.find(plumbing), std::string::npos) << plumbing;
    // The commands as the command table gives them: a "Command NAME:" heading
    // each in --help all; among them at least these.
    std::vector<std::string> commands;
    // The heading's fixed part, a line feed, "Command" and a space, is 9 characters long, so the
    // name starts at at + 9 and runs up to the colon. With "\nCommand info:" found at 0, the colon
    // is at 13 and the length is 13 - 0 - 9 = 4, which gives "info". Starting the next search at
    // at + 1 keeps the loop from finding the same heading again.
    for (size_t at = all.out.find("\nCommand "); at != std::string::npos;
         at = all.out.find("\nCommand ", at + 1))
        commands.push_back(all.out.substr(at + 9, all.out.find(':', at) - at - 9));
    // The names are read from the help text, so a new command is tested below without a change
    // here; this fixed list guards against the parsing finding too few, which would leave the loop
    // below with little or nothing to check.
    for (const char* command :
         {"info", "convert", "add", "delete", "split", "merge", "sheet", "chart", "check", "compact"})
        EXPECT_NE(std::find(commands.begin(), commands.end(), command), commands.end()) << command;
    for (const std::string& command : commands) {
        // The two spaces before and the one after tie the match to the command's entry in the
        // list, so that a name inside running text or a longer word does not count.
        EXPECT_NE(tool.out.find("  " + command + " "), std::string::npos) << command;
        RunResult help = pcxtool({command, "--help"});
        EXPECT_EQ(help.exitCode, 0) << command;
        EXPECT_EQ(help.out.rfind(std::string("Usage: pcxtool ") + command, 0), 0u) << command << "\n"
                                                                                   << help.out;
        EXPECT_EQ(pcxtool({"help", command}).out, help.out) << command;
        EXPECT_EQ(pcxtool({"--help", command}).out, help.out) << command;
        // Every command's text, from its description on, is part of --help all.
        std::string body = lines(help.out);
        // This must be fatal: substr with npos as its start would throw out_of_range. The search
        // for two line feeds in a row also relies on lines() having removed the carriage returns.
        ASSERT_NE(body.find("\n\n"), std::string::npos) << command;
        // Cuts off the usage part, because --help all words it differently: there the usage line
        // stands indented under the "Command NAME:" heading without the word "Usage".
        body = body.substr(body.find("\n\n"));
        EXPECT_NE(all.out.find("Command " + command + ":\n  pcxtool " + command + " "), std::string::npos)
            << command;
        EXPECT_NE(all.out.find(body), std::string::npos) << command;
    }
    // Running with no command counts as a usage mistake with exit code 2, whereas asking for help
    // exits with 0.
    RunResult none = pcxtool({});
    EXPECT_EQ(none.exitCode, 2);
    RunResult unknown = pcxtool({"frobnicate"});
    EXPECT_EQ(unknown.exitCode, 2);
    EXPECT_NE(unknown.err.find("frobnicate"), std::string::npos);
}

TEST_F(PcxtoolTest, VersionIsTheProjectsVersion) {
    for (const char* option : {"--version", "-V"}) {
        RunResult r = pcxtool({option});
        EXPECT_EQ(r.exitCode, 0) << describe(r);
        // The version macro is joined to its neighbours as adjacent string literals at compile
        // time, so it has to expand to a quoted string. The comparison covers the whole output, so
        // no further line may be printed.
        EXPECT_EQ(lines(r.out), "pcxtool (pcxflt) " PCXFLT_VERSION "\n") << option;
    }
}

TEST_F(PcxtoolTest, UsageMistakesExitWithTwoAndPointToHelp) {
    // Each entry is a command line that must be turned down for its arguments alone: a missing
    // output or value, a depth of 3, --page together with --all, an unknown extension, a page that
    // is not a number. The last two repeat an option, once mixing the "=" and the separate-word
    // spelling.
    const std::vector<std::vector<std::string>> cases = {
        {"convert", charts},
        {"convert", charts, path("x.png"), "--depth", "3"},
        {"convert", charts, path("x.png"), "--page", "1", "--all"},
        {"convert", charts, path("x.xyz")},
        {"convert", charts, "-"},
        {"convert", charts, charts, path("x.png")},
        {"info", "--frob", charts},
        {"add", charts},
        {"delete", charts, "two"},
        {"split", charts},
        {"merge", path("out.png"), charts},
        {"sheet", charts, path("x.xyz")},
        {"convert", charts, path("x.png"), "--jobs"},
        {"convert", charts, path("x.png"), "--page", "2", "--page", "3"},
        {"convert", charts, path("x.png"), "--pages=1", "--pages", "2"},
    };
    for (const auto& args : cases) {
        RunResult r = pcxtool(args);
        EXPECT_EQ(r.exitCode, 2) << args[0] << " " << describe(r);
        EXPECT_NE(r.err.find("--help"), std::string::npos) << describe(r);
    }
    // Checked once after all the cases: none of them may have created a file, not even an empty
    // one. path("") names the test folder itself.
    EXPECT_EQ(filesIn(dir.path("")), std::set<std::string>{"charts.dcx"});
    // The loop above asks only for a pointer to --help; this run also pins the wording that names
    // the repeated option.
    RunResult twice = pcxtool({"convert", charts, path("x.png"), "--page", "2", "--page", "3"});
    EXPECT_NE(twice.err.find("--page is given more than once"), std::string::npos) << describe(twice);
}

TEST_F(PcxtoolTest, InfoDescribesEveryPageAsATableOrJson) {
    RunResult table = pcxtool({"info", charts});
    ASSERT_EQ(table.exitCode, 0) << describe(table);
    EXPECT_NE(table.out.find("FILE"), std::string::npos);
    const char* depths[] = {"1 bit", "4 bits", "8 bits", "24 bits"};
    for (int page = 1; page <= 4; ++page) {
        // For page 2 this builds "2 of 4  64 × 48  4 bits". The double spaces are the gaps between
        // table columns, so a change to the column widths or their order shows up here.
        std::string line = std::to_string(page) + " of 4  64 × 48  " + depths[page - 1];
        EXPECT_NE(table.out.find(line), std::string::npos) << line << "\n" << table.out;
    }
    // 3072 bytes is 64 × 48 at one byte a pixel, so this row is the 8-bit page. It is the size of
    // the decoded image, not of the compressed data in the file.
    EXPECT_NE(table.out.find("96 × 96 dpi  Run Length   3072 bytes"), std::string::npos) << table.out;

    RunResult json = pcxtool({"info", charts, "--json"});
    ASSERT_EQ(json.exitCode, 0) << describe(json);
    // The first page's offset as the directory gives it, read here byte by byte.
    const testhost::Bytes bytes = testhost::readFile(charts);
    // Bytes 0 to 3 hold the DCX signature and the page directory follows, so the first offset is
    // the little-endian number in bytes 4 to 7. For example 04 10 00 00 gives 0x04 + 0x1000 =
    // 0x1004. The casts come before the shifts so that a high top byte is not shifted into the
    // sign of an int.
    const uint32_t first =
        uint32_t(bytes[4]) | uint32_t(bytes[5]) << 8 | uint32_t(bytes[6]) << 16 | uint32_t(bytes[7]) << 24;
    EXPECT_NE(json.out.find("\"palette\": \"256-colour trailer\""), std::string::npos) << json.out;
    EXPECT_NE(json.out.find("\"pageOffset\": " + std::to_string(first) + ","), std::string::npos) << json.out;
    EXPECT_NE(json.out.find("\"pageCount\": 4"), std::string::npos);
    // The expected text stops right before the offset's value, since that depends on how well the
    // earlier pages compress. The image size of 9216 is 64 × 48 × 3 bytes. Key order and spacing
    // are part of the match.
    EXPECT_NE(
        json.out.find(
            "{\"page\": 4, \"format\": \"DCX\", \"width\": 64, \"height\": 48, \"bitsPerPixel\": 24, "
            "\"xResolution\": 96, \"yResolution\": 96, \"compression\": \"Run Length\", \"imageSize\": 9216, "
            "\"pcx\": {\"version\": 5, \"encoding\": 1, \"planes\": 3, \"bitsPerPlane\": 8, \"palette\": "
            "\"none\", \"pageOffset\": "),
        std::string::npos)
        << json.out;
    // The searches above would also pass on malformed JSON; json.tool parses the whole document
    // and exits with an error if it is not valid. Where Python is not at this path the step is
    // left out and the test still passes.
    if (toolrunner::havePeer("/usr/bin/python3")) {
        const std::string file = path("info.json");
        testhost::writeFile(file, testhost::Bytes(json.out.begin(), json.out.end()));
        EXPECT_EQ(toolrunner::runProgram("/usr/bin/python3", {"-m", "json.tool", file}).exitCode, 0)
            << json.out;
    }
}

TEST_F(PcxtoolTest, InfoGoesOnPastABadFileAndNamesIt) {
    // A file of no known format, and a PCX header that the filter refuses
    // (three bits per plane).
    const std::string bad = path("bad.pcx"), damaged = path("damaged.pcx");
    testhost::writeFile(bad, testhost::Bytes(300, 'x'));
    testhost::Bytes header(300, 0);
    // A first byte of 10 marks the file as PCX, so it gets past recognition and fails only in the
    // filter. That is why its message below carries a page number and a RESULT_ code, while the
    // unrecognised file gets a HOST_ code and no page.
    header[0] = 10, header[1] = 5, header[2] = 1, header[3] = 3;
    testhost::writeFile(damaged, header);
    // The good file comes last, so its "4 of 4" row can appear only if the command went on past
    // both failures. One failed file is enough for exit code 1.
    RunResult r = pcxtool({"info", bad, damaged, charts});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(
        r.err.find(bad +
                   ": HOST_BAD_PICTURE (-1004): the file is not a picture this build reads (PCX, DCX, PNG"),
        std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(damaged + ": page 1: RESULT_BAD_FORMAT (-9): "), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("4 of 4"), std::string::npos) << r.out;
    // With --json the errors are part of standard output, so a program reading the JSON sees them
    // without parsing the error stream.
    RunResult json = pcxtool({"info", "--json", bad, damaged});
    EXPECT_EQ(json.exitCode, 1);
    EXPECT_NE(json.out.find("\"name\": \"HOST_BAD_PICTURE\""), std::string::npos) << json.out;
    EXPECT_NE(json.out.find("\"name\": \"RESULT_BAD_FORMAT\""), std::string::npos) << json.out;
}

TEST_F(PcxtoolTest, ConvertsAPageToEveryPictureFormat) {
    for (int page = 1; page <= 4; ++page) {
        std::vector<Rgb> want = pageColors(charts, page);
        for (const char* ext : {"png", "ppm", "pam"}) {
            const std::string out = path("page." + std::string(ext));
            RunResult r = pcxtool({"convert", charts, out, "--page", std::to_string(page)});
            ASSERT_EQ(r.exitCode, 0) << describe(r);
            // PNG, PPM and PAM can all hold every colour of the page, so the comparison is exact
            // even for the 24-bit page.
            EXPECT_EQ(pictureColors(out), want) << "page " << page << " as " << ext;
        }
    }
    // The black-and-white page is the same as PBM; the grey level of colours as PGM.
    ASSERT_EQ(pcxtool({"convert", charts, path("bw.pbm")}).exitCode, 0);
    EXPECT_EQ(pictureColors(path("bw.pbm")), pageColors(charts, 1));
    ASSERT_EQ(pcxtool({"convert", charts, path("grey.pgm"), "--page", "4"}).exitCode, 0);
    std::vector<Rgb> grey = pictureColors(path("grey.pgm")), colour = pageColors(charts, 4);
    // The grey file is read back as Rgb, so one channel is enough to compare with the grey level
    // the host computes from the colour page. The assert is fatal so that a wrong formula reports
    // one pixel and not thousands.
    for (size_t i = 0; i < grey.size(); ++i) ASSERT_EQ(grey[i].r, pcxhost::luma(colour[i])) << i;
}

TEST_F(PcxtoolTest, ConvertsPicturesToPcxAtEveryDepthAndBack) {
    const std::string png = path("colour.png");
    ASSERT_EQ(pcxtool({"convert", charts, png, "--page", "4"}).exitCode, 0);
    const std::vector<Rgb> original = pictureColors(png);
    for (const char* depth : {"1", "4", "8", "24"}) {
        const std::string pcx = path(std::string("d") + depth + ".pcx");
        // --dither goes with each depth, 24 included, where it must not change a single pixel.
        RunResult r = pcxtool({"convert", png, pcx, "--depth", depth, "--dither"});
        ASSERT_EQ(r.exitCode, 0) << describe(r);
        pcxhost::PageInfo info = builtHost().describe(pcx, 1);
        EXPECT_EQ(info.bitsPerPixel, std::stoi(depth));
        EXPECT_EQ(info.width, 64);
        // Only 24 bits can keep the picture's colours, so only there is the original expected. At
        // the lower depths the test asks for less: turning the PCX back into PNG must give exactly
        // the colours the PCX holds.
        if (std::string(depth) == "24") {
            EXPECT_EQ(pageColors(pcx, 1), original);
        }
        const std::string back = path(std::string("d") + depth + ".png");
        ASSERT_EQ(pcxtool({"convert", pcx, back}).exitCode, 0);
        EXPECT_EQ(pictureColors(back), pageColors(pcx, 1)) << depth;
    }
    // Without --depth a picture keeps what it has: the 16-colour chart stays at 4 bits.
    ASSERT_EQ(pcxtool({"convert", charts, path("sixteen.png"), "--page", "2"}).exitCode, 0);
    ASSERT_EQ(pcxtool({"convert", path("sixteen.png"), path("sixteen.pcx")}).exitCode, 0);
    EXPECT_EQ(builtHost().describe(path("sixteen.pcx"), 1).bitsPerPixel, 4);
    EXPECT_EQ(pageColors(path("sixteen.pcx"), 1), pageColors(charts, 2));
}

TEST_F(PcxtoolTest, ConvertsEveryPageOrManyFilesIntoAFolder) {
    // With --all the output name is a pattern: the page number goes before the extension, so
    // page.png becomes page-1.png to page-4.png. Those files are also the input of the next step.
    RunResult all = pcxtool({"convert", charts, path("page.png"), "--all"});
    ASSERT_EQ(all.exitCode, 0) << describe(all);
    for (int page = 1; page <= 4; ++page)
        EXPECT_EQ(pictureColors(path("page-" + std::to_string(page) + ".png")), pageColors(charts, page));

    // Several inputs into a folder on several threads; PNG input becomes PCX by default.
    fs::create_directories(path("many"));
    std::vector<std::string> args = {"convert"};
    for (int page = 1; page <= 4; ++page) args.push_back(path("page-" + std::to_string(page) + ".png"));
    args.push_back(charts);
    // Options may follow the file names, so the folder is still the last positional argument and
    // thereby the output.
    args.insert(args.end(), {path("many/"), "--jobs", "3"});
    // The DCX file's pages each become a PNG file, named as --all names them.
    RunResult many = pcxtool(args);
    ASSERT_EQ(many.exitCode, 0) << describe(many);
    // Five inputs give eight files: one PCX for each of the four PNG files and one PNG for each of
    // the four DCX pages. Comparing the whole set also rules out stray files.
    EXPECT_EQ(filesIn(path("many")),
              (std::set<std::string>{"page-1.pcx", "page-2.pcx", "page-3.pcx", "page-4.pcx", "charts-1.png",
                                     "charts-2.png", "charts-3.png", "charts-4.png"}));
    for (int page = 1; page <= 4; ++page) {
        EXPECT_EQ(pageColors(path("many/page-" + std::to_string(page) + ".pcx"), 1),
                  pageColors(charts, page));
        EXPECT_EQ(pictureColors(path("many/charts-" + std::to_string(page) + ".png")),
                  pageColors(charts, page));
    }

    // The output has no extension, so --format supplies it. The folder is not made beforehand,
    // unlike "many" above, so the tool has to create it; the files take their names from the
    // input, charts.
    RunResult ppm = pcxtool({"convert", charts, path("ppm"), "--format", "ppm", "--all"});
    ASSERT_EQ(ppm.exitCode, 0) << describe(ppm);
    EXPECT_EQ(filesIn(path("ppm")),
              (std::set<std::string>{"charts-1.ppm", "charts-2.ppm", "charts-3.ppm", "charts-4.ppm"}));
}

TEST_F(PcxtoolTest, ConvertGathersPagesIntoADcxFile) {
    const std::string png = path("p.png");
    ASSERT_EQ(pcxtool({"convert", charts, png, "--page", "3"}).exitCode, 0);
    const std::string out = path("gathered.dcx");
    // --page applies to each input on its own: page 1 of charts and page 1 of the PNG, which was
    // made from page 3 of charts. The gathered pages keep the order of the arguments.
    RunResult r = pcxtool({"convert", charts, png, out, "--page", "1"});
    ASSERT_EQ(r.exitCode, 0) << describe(r);
    EXPECT_EQ(builtHost().describe(out, 1).pageCount, 2);
    EXPECT_EQ(pageColors(out, 1), pageColors(charts, 1));
    EXPECT_EQ(pageColors(out, 2), pageColors(charts, 3));
}

TEST_F(PcxtoolTest, BadInputIsNamedAndLeavesNoOutputBehind) {
    // A file of no format read, and a PCX header the filter refuses (three
    // bits per plane).
    const std::string bad = path("bad.pcx"), damaged = path("damaged.pcx");
    testhost::Bytes header(128, 0);
    // A PCX file starts with 10, so 11 makes this header unrecognisable, although its length of
    // 128 bytes is right.
    header[0] = 11;
    testhost::writeFile(bad, header);
    header[0] = 10, header[1] = 5, header[2] = 1, header[3] = 3;
    testhost::writeFile(damaged, header);
    // The message is only a part of the expected error text, so the wording after it is free to
    // change.
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"convert", bad, path("out.png")}, bad + ": HOST_BAD_PICTURE (-1004): the file is not a picture"},
        {{"convert", path("missing.pcx"), path("out.png")}, "missing.pcx: RESULT_OPEN_FAILED (-10): "},
        {{"convert", charts, path("out.png"), "--page", "9"},
         charts + ": page 9: RESULT_PAGE_OUT_OF_RANGE (-310): "},
        {{"convert", charts, path("out.png"), "--max-pixels", "100"}, "page 1: HOST_PIXEL_LIMIT (-1002): "},
        {{"convert", bad, path("out.pcx")}, bad + ": HOST_BAD_PICTURE (-1004): "},
        {{"merge", path("out.dcx"), charts, bad}, bad + ": HOST_BAD_PICTURE (-1004): "},
        {{"convert", damaged, path("out.png")}, damaged + ": page 1: RESULT_BAD_FORMAT (-9): "},
        {{"convert", damaged, path("out.pcx")}, damaged + ": page 1: RESULT_BAD_FORMAT (-9): "},
        {{"merge", path("out.dcx"), charts, damaged}, damaged + ": page 1: RESULT_BAD_FORMAT (-9): "},
        {{"convert", path("out.png"), path("out.pcx")}, "out.png: RESULT_OPEN_FAILED"},
    };
    // The order matters for the last case: it reads out.png, which earlier cases were told to
    // write, and it can fail to open only because none of them left it behind.
    for (const Case& c : cases) {
        RunResult r = pcxtool(c.args);
        EXPECT_EQ(r.exitCode, 1) << describe(r);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.message << "\n" << r.err;
        // Checked after each run, so a leftover is reported with the command that made it. In the
        // merge cases the good file comes before the bad one, so even an output begun with
        // readable pages has to be gone.
        EXPECT_EQ(filesIn(path("")), (std::set<std::string>{"charts.dcx", "bad.pcx", "damaged.pcx"}))
            << describe(r);
    }
}

TEST_F(PcxtoolTest, ABadPictureIsNamedWithTheHostsCode) {
    const std::string bad = path("bad.ppm"), big = path("big.ppm");
    // Two by two pixels at three bytes each need 12 bytes. The first text has 3 of them, the
    // second exactly 12, so only the first is damaged; the second fails later merely because its 4
    // pixels exceed a limit of 3.
    const std::string cut = "P6 2 2 255\nabc", whole = "P6 2 2 255\nabcdefghijkl";
    testhost::writeFile(bad, testhost::Bytes(cut.begin(), cut.end()));
    testhost::writeFile(big, testhost::Bytes(whole.begin(), whole.end()));
    const std::string damaged =
        bad + ": HOST_BAD_PICTURE (-1004): not a readable PNM file: its pixel data ends early.";
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"convert", bad, path("out.pcx")}, damaged},
        {{"convert", bad, path("out.png")}, damaged},
        {{"merge", path("out.dcx"), charts, bad}, damaged},
        {{"add", charts, bad}, damaged},
        {{"sheet", bad, path("out.png")}, damaged},
        {{"convert", big, path("out.pcx"), "--max-pixels", "3"},
         big + ": HOST_PIXEL_LIMIT (-1002): the picture claims 2 x 2 pixels, more than the limit of 3; "
               "--max-pixels raises it."},
    };
    for (const Case& c : cases) {
        RunResult r = pcxtool(c.args);
        EXPECT_EQ(r.exitCode, 1) << describe(r);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.message << "\n" << r.err;
    }
}

TEST_F(PcxtoolTest, AHeaderOfHugeSizeOverAFewBytesIsRefusedAtOnce) {
    // PCX sizes include both edges, so the width is 32766 - (-32768) + 1 = 65535, and the height
    // likewise. That is 4,294,836,225 pixels claimed by a file whose data is two short runs: 0xC1
    // means a run of one byte, so they decode to just two bytes.
    testhost::HeaderFields fields;
    fields.xMin = -32768;
    fields.yMin = -32768;
    fields.xMax = 32766;
    fields.yMax = 32766;
    fields.bytesPerLine = -2;
    const std::string huge = path("huge.pcx");
    testhost::writeFile(huge, testhost::makePage(fields, {0xC1, 0x00, 0xC1, 0x00}));
    // info only describes the page, so the size is reported without an error; the limit applies
    // once pixels are wanted.
    RunResult info = pcxtool({"info", huge});
    EXPECT_EQ(info.exitCode, 0);
    EXPECT_NE(info.out.find("65535 × 65535"), std::string::npos) << info.out;
    // No --max-pixels is given, so the default limit has to refuse the page, whether the output is
    // an ordinary picture or PCX again.
    for (const char* out : {"huge.png", "huge.ppm", "huge.pcx2.pcx"}) {
        RunResult r = pcxtool({"convert", huge, path(out)});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_NE(r.err.find("HOST_PIXEL_LIMIT (-1002): the page claims 65535 x 65535 pixels"),
                  std::string::npos)
            << r.err;
        EXPECT_FALSE(fs::exists(path(out)));
    }
}

TEST_F(PcxtoolTest, AddAppendsInsertsAndReplacesPages) {
    const std::string file = path("book.dcx");
    ASSERT_EQ(pcxtool({"convert", charts, path("a.png"), "--page", "1"}).exitCode, 0);
    ASSERT_EQ(pcxtool({"convert", charts, path("b.png"), "--page", "2"}).exitCode, 0);
    ASSERT_EQ(pcxtool({"convert", charts, path("c.png"), "--page", "3"}).exitCode, 0);
    const std::vector<Rgb> a = pageColors(charts, 1), b = pageColors(charts, 2), c = pageColors(charts, 3),
                           d = pageColors(charts, 4);

    // The file does not exist yet, so add creates it. Written as pages of charts, the book then
    // goes from 1, 2 to 3, 1, 2 by the insert before page 1, and to 3, 4, 2 by the replacement of
    // page 2.
    RunResult created = pcxtool({"add", file, path("a.png"), path("b.png")});
    ASSERT_EQ(created.exitCode, 0) << describe(created);
    EXPECT_EQ(builtHost().describe(file, 1).pageCount, 2);
    RunResult inserted = pcxtool({"add", file, path("c.png"), "--insert", "1"});
    ASSERT_EQ(inserted.exitCode, 0) << describe(inserted);
    // Refused as a usage mistake, and the page checks further down also show that this attempt
    // changed nothing in the book.
    RunResult replaced = pcxtool({"add", file, charts, "--replace", "2"});
    EXPECT_EQ(replaced.exitCode, 2) << "four pages cannot replace one";
    ASSERT_EQ(pcxtool({"convert", charts, path("d.pcx"), "--page", "4"}).exitCode, 0);
    replaced = pcxtool({"add", file, path("d.pcx"), "--replace", "2"});
    ASSERT_EQ(replaced.exitCode, 0) << describe(replaced);
    ASSERT_EQ(builtHost().describe(file, 1).pageCount, 3);
    EXPECT_EQ(pageColors(file, 1), c);
    EXPECT_EQ(pageColors(file, 2), d);
    EXPECT_EQ(pageColors(file, 3), b);
    // A replacement brings its own depth along: the page it displaced had 1 bit.
    EXPECT_EQ(builtHost().describe(file, 2).bitsPerPixel, 24);

    // Depth on request, and a page number beyond the file.
    ASSERT_EQ(pcxtool({"add", file, path("a.png"), "--depth", "8"}).exitCode, 0);
    EXPECT_EQ(builtHost().describe(file, 4).bitsPerPixel, 8);
    EXPECT_EQ(pageColors(file, 4), a);
    testhost::Bytes before = testhost::readFile(file);
    RunResult beyond = pcxtool({"add", file, path("a.png"), "--replace", "9"});
    EXPECT_EQ(beyond.exitCode, 1);
    EXPECT_NE(beyond.err.find(file + ": page 9: RESULT_PAGE_OUT_OF_RANGE"), std::string::npos) << beyond.err;
    // The whole file is compared byte by byte, since comparing colours would miss a rewritten
    // directory or moved pages.
    EXPECT_EQ(testhost::readFile(file), before);
}

TEST_F(PcxtoolTest, ReplacingTheOnlyPageKeepsTheKindOfFile) {
    // A DCX file with a single page could as well be written as plain PCX, so both kinds are
    // tried, and the signature in the file is checked rather than its name.
    for (const char* name : {"single.dcx", "single.pcx"}) {
        const std::string file = path(name);
        ASSERT_EQ(pcxtool({"convert", charts, file, "--page", "1"}).exitCode, 0);
        RunResult r = pcxtool({"add", file, charts, "--replace", "1"});
        EXPECT_EQ(r.exitCode, 2);  // four pages
        // The second time round the loop four.png already exists, so this also needs convert to
        // overwrite its output.
        ASSERT_EQ(pcxtool({"convert", charts, path("four.png"), "--page", "4"}).exitCode, 0);
        r = pcxtool({"add", file, path("four.png"), "--replace", "1"});
        ASSERT_EQ(r.exitCode, 0) << describe(r);
        EXPECT_EQ(builtHost().describe(file, 1).pageCount, 1);
        EXPECT_EQ(pageColors(file, 1), pageColors(charts, 4));
        testhost::Bytes bytes = testhost::readFile(file);
        EXPECT_EQ(testhost::isDcx(bytes), std::string(name) == "single.dcx") << name;
    }
}

TEST_F(PcxtoolTest, AddRefusesAFileThatIsNotPcxAndLeavesItAlone) {
    const std::string text = path("notes.dcx");
    // The name ends in .dcx but the content is not PCX, so the refusal has to come from reading
    // the file and not from its extension.
    testhost::writeFile(text, testhost::Bytes(500, 'n'));
    RunResult r = pcxtool({"add", text, charts});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("notes.dcx: page 1: RESULT_BAD_FORMAT"), std::string::npos) << r.err;
    EXPECT_EQ(testhost::readFile(text), testhost::Bytes(500, 'n'));
}

TEST_F(PcxtoolTest, DeleteRemovesPagesByTheirNumbers) {
    const std::string file = path("copy.dcx");
    fs::copy_file(charts, file);
    // "last" stands for page 4 here, so pages 2 and 3 remain and move up to 1 and 2.
    RunResult r = pcxtool({"delete", file, "1", "last"});
    ASSERT_EQ(r.exitCode, 0) << describe(r);
    ASSERT_EQ(builtHost().describe(file, 1).pageCount, 2);
    EXPECT_EQ(pageColors(file, 1), pageColors(charts, 2));
    EXPECT_EQ(pageColors(file, 2), pageColors(charts, 3));

    const testhost::Bytes before = testhost::readFile(file);
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"delete", file, "3"}, "page 3: RESULT_PAGE_OUT_OF_RANGE (-310)"},
        {{"delete", file, "1", "2"}, "RESULT_NOT_MULTIPAGE (-311): a DCX file keeps at least one page"},
    };
    for (const Case& c : cases) {
        RunResult failed = pcxtool(c.args);
        EXPECT_EQ(failed.exitCode, 1);
        EXPECT_NE(failed.err.find(c.message), std::string::npos) << failed.err;
        EXPECT_EQ(testhost::readFile(file), before);
    }
    const std::string single = path("single.pcx");
    ASSERT_EQ(pcxtool({"convert", charts, single}).exitCode, 0);
    // A plain PCX file has no directory to take a page from, so even its only page, with a valid
    // number, is refused.
    RunResult plain = pcxtool({"delete", single, "1"});
    EXPECT_EQ(plain.exitCode, 1);
    EXPECT_NE(plain.err.find("single.pcx: page 1: RESULT_NOT_MULTIPAGE (-311)"), std::string::npos)
        << plain.err;
}

TEST_F(PcxtoolTest, DeleteWithoutEightBitPagesOnlyShortensTheDirectory) {
    const std::string file = path("three.dcx");
    RunResult made = pcxtool({"convert", charts, file, "--page", "1"});
    ASSERT_EQ(made.exitCode, 0) << describe(made);
    ASSERT_EQ(pcxtool({"convert", charts, path("b.pcx"), "--page", "2"}).exitCode, 0);
    ASSERT_EQ(pcxtool({"convert", charts, path("d.pcx"), "--page", "4"}).exitCode, 0);
    ASSERT_EQ(pcxtool({"add", file, path("b.pcx"), path("d.pcx")}).exitCode, 0);
    // Taken after the three pages of 1, 4 and 24 bits are in place. Deleting must leave the size
    // unchanged: the page count drops to two while the file stays as long as it was.
    const auto size = fs::file_size(file);
    RunResult r = pcxtool({"delete", file, "2"});
    ASSERT_EQ(r.exitCode, 0) << describe(r);
    EXPECT_EQ(fs::file_size(file), size);
    ASSERT_EQ(builtHost().describe(file, 1).pageCount, 2);
    EXPECT_EQ(pageColors(file, 1), pageColors(charts, 1));
    EXPECT_EQ(pageColors(file, 2), pageColors(charts, 4));
}

TEST_F(PcxtoolTest, SplitWritesOneFilePerPage) {
    // %02d is filled with the page number in two digits, giving p01.pcx to p04.pcx, which the loop
    // rebuilds with a fixed "p0".
    RunResult r = pcxtool({"split", charts, path("p%02d.pcx")});
    ASSERT_EQ(r.exitCode, 0) << describe(r);
    for (int page = 1; page <= 4; ++page) {
        const std::string file = path("p0" + std::to_string(page) + ".pcx");
        EXPECT_EQ(builtHost().describe(file, 1).pageCount, 1);
        EXPECT_EQ(builtHost().describe(file, 1).bitsPerPixel,
                  builtHost().describe(charts, page).bitsPerPixel);
        EXPECT_EQ(pageColors(file, 1), pageColors(charts, page));
    }
    // A name without a number pattern gets the page number before its extension, as convert --all
    // does it; two patterns in one name are a usage mistake.
    r = pcxtool({"split", charts, path("q.pgm")});
    ASSERT_EQ(r.exitCode, 0) << describe(r);
    EXPECT_TRUE(fs::exists(path("q-4.pgm")));
    EXPECT_EQ(pcxtool({"split", charts, path("r%d%d.png")}).exitCode, 2);
}

TEST_F(PcxtoolTest, MergeGathersPagesFromEveryKindOfInput) {
    ASSERT_EQ(pcxtool({"convert", charts, path("one.pgm"), "--page", "3"}).exitCode, 0);
    ASSERT_EQ(pcxtool({"convert", charts, path("two.pcx"), "--page", "2"}).exitCode, 0);
    const std::string out = path("merged.dcx");
    // The pages follow the order of the arguments: two.pcx gives page 1, the four pages of charts
    // become 2 to 5, hence page + 1 below, and one.pgm comes last as page 6.
    RunResult r = pcxtool({"merge", out, path("two.pcx"), charts, path("one.pgm")});
    ASSERT_EQ(r.exitCode, 0) << describe(r);
    ASSERT_EQ(builtHost().describe(out, 1).pageCount, 6);
    EXPECT_EQ(pageColors(out, 1), pageColors(charts, 2));
    for (int page = 1; page <= 4; ++page)
        EXPECT_EQ(pageColors(out, page + 1), pageColors(charts, page)) << page;
    // Compared with the PGM file and not with page 3 of charts, because the conversion to PGM has
    // already turned its colours into grey.
    EXPECT_EQ(pageColors(out, 6), pictureColors(path("one.pgm")));
}

TEST_F(PcxtoolTest, SheetShowsEveryPageAndMarksOneThatCannotBeRead) {
    const std::string sheet = path("sheet.png");
    RunResult r = pcxtool({"sheet", charts, sheet, "--size", "32", "--columns", "4"});
    ASSERT_EQ(r.exitCode, 0) << describe(r);
    Picture picture = pcxhost::readPicture(sheet, 1 << 26);
    // Four cells of 32 pixels take 128, and the rest is spacing. The upper bound of 240 allows
    // less than 28 extra pixels a column, so the test fixes the layout only roughly.
    EXPECT_GT(picture.width, 4 * 32);
    EXPECT_LT(picture.width, 4 * 60);
    // The 24-bit chart's white corner and black title band land in the fourth cell.
    std::set<uint32_t> colors;
    // Packing each colour into one integer lets a set count the distinct ones. More than 50 shows
    // that the cells hold real pictures and not just a background with captions.
    for (const Rgb& c : colorsOf(picture)) colors.insert(pcxhost::packRgb(c));
    EXPECT_GT(colors.size(), 50u);

    // A DCX file whose second page points at rubbish.
    testhost::Bytes bytes = testhost::readFile(charts);
    // The second directory entry is at byte 8, after the four-byte signature and the first offset.
    // It is set to the file's present size, so this must come before the insert: the 200 bytes
    // added next then begin exactly where the entry points.
    testhost::putWord(bytes, 8, uint32_t(bytes.size()));
    bytes.insert(bytes.end(), 200, 'z');
    const std::string damaged = path("damaged.dcx");
    testhost::writeFile(damaged, bytes);
    r = pcxtool({"sheet", damaged, path("damaged.png")});
    // Unlike the other commands on bad input, sheet still writes its output when a page fails;
    // exit code 1 and the message naming page 2 report the failure.
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("damaged.dcx: page 2: RESULT_BAD_FORMAT"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::exists(path("damaged.png")));
}

}  // namespace
