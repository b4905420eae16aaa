// The host loads the filter by file name and finds its entry points by name;
// the table of result codes names every code it can meet.
#include <gtest/gtest.h>

#include <set>

#include "FilterLibrary.h"
#include "HostError.h"
#include "PictureError.h"
#include "ResultCodes.h"

namespace {

using pcxhost::FilterLibrary;
using pcxhost::HostError;

// Joined with "/" and a file name in the tests below, so the library is opened by its path in the
// build folder and not looked up by bare name.
const std::string buildDir = PCX_BUILD_DIR;
#ifdef _WIN32
const std::string filterName = "pcxflt.dll", notAFilterName = "libnotafilter.dll";
#else
// The second library is one that can be loaded but lacks fltSave, which sets it apart from a file
// that is no library at all.
const std::string filterName = "libpcxflt.so", notAFilterName = "libnotafilter.so";
#endif

// The pointers are checked with ASSERT because they are called right after: a null one ends the
// test here instead of crashing the whole test program.
TEST(FilterLibrary, FindsTheFourEntryPointsOfTheFilter) {
    FilterLibrary filter(buildDir + "/" + filterName);
    ASSERT_NE(filter.load, nullptr);
    ASSERT_NE(filter.info, nullptr);
    ASSERT_NE(filter.save, nullptr);
    ASSERT_NE(filter.deletePage, nullptr);
    // The entry points are the filter's: each refuses a null request.
    EXPECT_EQ(filter.load(nullptr), RESULT_NULL_ARGUMENT);
    EXPECT_EQ(filter.info(nullptr), RESULT_NULL_ARGUMENT);
    EXPECT_EQ(filter.save(nullptr), RESULT_NULL_ARGUMENT);
    EXPECT_EQ(filter.deletePage(nullptr), RESULT_NULL_ARGUMENT);
}

// The constructor has to look up the entry points itself and throw, so that a filter object never
// exists with one of them missing.
TEST(FilterLibrary, RefusesALibraryThatLacksAnEntryPoint) {
    try {
        FilterLibrary filter(buildDir + "/" + notAFilterName);
        // Reached only when the constructor did not throw. FAIL records the failure and returns
        // from the test, so the handler below sees nothing but the constructor's own error.
        FAIL() << "a library without fltSave was accepted";
    } catch (const HostError& error) {
        EXPECT_EQ(error.code(), pcxhost::HOST_FILE_FAILED);
        // The message must give both the missing function and the library's file name, since
        // either alone would not tell a user which file lacks what.
        EXPECT_NE(std::string(error.what()).find("fltSave"), std::string::npos) << error.what();
        EXPECT_NE(std::string(error.what()).find(notAFilterName), std::string::npos) << error.what();
    }
}

TEST(FilterLibrary, RefusesAFileThatIsNoLibrary) {
    // Two different ways to fail: a path where nothing exists, then a file that exists and can be
    // read but holds text.
    EXPECT_THROW(FilterLibrary(buildDir + "/no-such-filter.so"), HostError);
    EXPECT_THROW(FilterLibrary(std::string(PCX_SOURCE_DIR) + "/CMakeLists.txt"), HostError);
}

// The list is kept by hand: a new result code is covered only once it is added here.
TEST(ResultCodes, EveryCodeHasItsOwnNameAndASentence) {
    const ResultCode codes[] = {RESULT_OK,
                                RESULT_OUT_OF_MEMORY,
                                RESULT_SEEK_FAILED,
                                RESULT_WRITE_FAILED,
                                RESULT_READ_FAILED,
                                RESULT_NO_FILE_NAME,
                                RESULT_BAD_FORMAT,
                                RESULT_OPEN_FAILED,
                                RESULT_NULL_ARGUMENT,
                                RESULT_CREATE_FAILED,
                                RESULT_BAD_BITS_PER_PIXEL,
                                RESULT_PAGE_OUT_OF_RANGE,
                                RESULT_NOT_MULTIPAGE,
                                pcxhost::HOST_CALLBACK_FAILED,
                                pcxhost::HOST_PIXEL_LIMIT,
                                pcxhost::HOST_EMPTY_PAGE,
                                pcxhost::HOST_BAD_PICTURE,
                                pcxhost::HOST_FILE_FAILED,
                                pcxhost::HOST_BAD_REQUEST};
    // A set drops duplicates, so its size equals the number of codes only if no two share a name
    // or a text. With 19 codes, one sentence used twice would leave 18 texts.
    std::set<std::string> names, texts;
    for (ResultCode code : codes) {
        names.insert(pcxhost::resultName(code));
        texts.insert(pcxhost::resultText(code));
    }
    EXPECT_EQ(names.size(), std::size(codes));
    EXPECT_EQ(texts.size(), std::size(codes));
    EXPECT_EQ(pcxhost::resultName(RESULT_BAD_FORMAT), "RESULT_BAD_FORMAT");
    // A code outside the table still gets a name, made from its number, so a message can show it.
    EXPECT_EQ(pcxhost::resultName(-4242), "RESULT_-4242");
}

// A file's failure with the operating system's reason takes the code's own
// sentence, the reason in place of what the sentence adds without one.
TEST(ResultCodes, ASentenceWithAReasonIsTheCodesOwn) {
    // The reason replaces the final full stop, or everything from the semicolon on: "could not be
    // reached; the file may be cut short or damaged." becomes "could not be reached: Permission
    // denied."
    const struct {
        ResultCode code;
        const char* text;
        const char* withReason;
    } cases[] = {
        {RESULT_OPEN_FAILED, "the file could not be opened.",
         "the file could not be opened: Permission denied."},
        {RESULT_SEEK_FAILED,
         "a position in the file could not be reached; the file may be cut short or damaged.",
         "a position in the file could not be reached: Permission denied."},
        {RESULT_CREATE_FAILED, "the file could not be created or opened for writing.",
         "the file could not be created or opened for writing: Permission denied."},
        {pcxhost::HOST_PIXEL_LIMIT,
         "the page has more pixels than the limit allows; --max-pixels raises the limit.",
         "the page has more pixels than the limit allows: Permission denied."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pcxhost::resultText(c.code), c.text);
        EXPECT_EQ(pcxhost::resultSentence(c.code, "Permission denied"), c.withReason);
    }
    // With no reason given, resultSentence still leaves out what follows the semicolon, unlike
    // resultText for the same code.
    EXPECT_EQ(pcxhost::resultSentence(RESULT_SEEK_FAILED), "a position in the file could not be reached.");
    EXPECT_EQ(pcxhost::resultSentence(-4242, "why"),
              "the operation failed with a result code the host does not know: why.");
}

TEST(HostError, NamesTheFileThePageAndTheCode) {
    // Built without a detail text, so the message ends with the table's sentence for the code.
    HostError error(RESULT_BAD_FORMAT, "pages.dcx", 3);
    EXPECT_EQ(std::string(error.what()),
              "pages.dcx: page 3: RESULT_BAD_FORMAT (-9): " + pcxhost::resultText(RESULT_BAD_FORMAT));
    // Page 0 stands for no page and leaves out the "page N" part. withFile swaps the temporary
    // file's name for the one the user knows and keeps the code and the detail.
    HostError moved = HostError(RESULT_OPEN_FAILED, "/tmp/.x.tmp", 0, "gone.").withFile("x.pcx");
    EXPECT_EQ(std::string(moved.what()), "x.pcx: RESULT_OPEN_FAILED (-10): gone.");
}

TEST(HostError, TakesThePictureLibrarysFailuresUnderTheHostsCodes) {
    using pcxhost::PictureError;
    // The names are written out here and not taken from resultName, so a picture failure mapped to
    // the wrong code shows up in the message too.
    struct Case {
        PictureError error;
        ResultCode code;
        const char* name;
    } cases[] = {
        {PictureError::badPicture("a.png", "cut."), pcxhost::HOST_BAD_PICTURE, "HOST_BAD_PICTURE"},
        {PictureError::pixelLimit("a.png", "cut."), pcxhost::HOST_PIXEL_LIMIT, "HOST_PIXEL_LIMIT"},
        {PictureError::fileFailed("a.png", "cut."), pcxhost::HOST_FILE_FAILED, "HOST_FILE_FAILED"},
        {PictureError::badRequest("a.png", "cut."), pcxhost::HOST_BAD_REQUEST, "HOST_BAD_REQUEST"},
    };
    for (const Case& c : cases) {
        // A PictureError's own text holds only the file and the detail. The HostError made from it
        // puts the page, the code's name and its number between the two, and must not repeat the
        // file name.
        EXPECT_EQ(std::string(c.error.what()), "a.png: cut.");
        HostError error(c.error, 2);
        EXPECT_EQ(error.code(), c.code);
        EXPECT_EQ(std::string(error.what()),
                  "a.png: page 2: " + std::string(c.name) + " (" + std::to_string(c.code) + "): cut.");
    }
}

}  // namespace
