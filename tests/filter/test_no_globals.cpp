// The filter keeps no writable global data, so calls on different files can
// run at once on different threads: no object of the filter's own code lies
// in a writable section (.data, .bss, thread-local storage), and outside the
// sanitizer builds those sections are empty in every one of its objects.
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "TestHost.h"

using namespace testhost;

#if !defined(_WIN32)
namespace {

// Runs a command and returns what it printed, line by line.
std::vector<std::string> linesOf(const std::string& command, int* status) {
    std::vector<std::string> lines;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        *status = -1;
        return lines;
    }
    char buffer[4096];
    std::string current;
    while (fgets(buffer, sizeof buffer, pipe) != nullptr) {
        current += buffer;
        if (!current.empty() && current.back() == '\n') {
            current.pop_back();
            lines.push_back(current);
            current.clear();
        }
    }
    if (!current.empty()) lines.push_back(current);
    *status = pclose(pipe);
    return lines;
}

bool writableSection(const std::string& section) {
    if (section.starts_with(".data.rel.ro")) return false;
    return section.starts_with(".data") || section.starts_with(".bss") || section.starts_with(".tdata") ||
           section.starts_with(".tbss");
}

const std::string ARCHIVE = std::string(PCX_BUILD_DIR) + "/lib/libpcxfilter_static.a";

class NoGlobals : public ::testing::Test {
   protected:
    void SetUp() override {
#if defined(_WIN32)
        GTEST_SKIP() << "the object files are inspected with binutils on the build machine";
#endif
        if (!haveTool("objdump")) GTEST_SKIP() << "objdump is missing";
        ASSERT_EQ(run("test -f '" + ARCHIVE + "'"), 0) << ARCHIVE;
    }
};

}  // namespace

// Every object symbol of the filter, with its section.
TEST_F(NoGlobals, NoObjectOfTheFilterIsWritable) {
    int status = 0;
    std::vector<std::string> table = linesOf("objdump -t '" + ARCHIVE + "'", &status);
    ASSERT_EQ(status, 0);
    size_t objects = 0, functions = 0;
    for (const std::string& line : table) {
        // address, flags (7 columns), section, size, name
        std::istringstream in(line);
        std::string address;
        if (!(in >> address) || address.size() != 16) continue;
        std::string flags = line.substr(17, 7);
        std::istringstream rest(line.substr(25));
        std::string section, size, name;
        rest >> section >> size;
        std::getline(rest, name);
        if (flags.find('F') != std::string::npos) ++functions;
        if (flags.find('O') == std::string::npos) continue;
        ++objects;
        EXPECT_FALSE(writableSection(section)) << "writable global data:" << name << " in " << section;
    }
    // The inspection saw the filter: its functions, and its constant tables.
    EXPECT_GT(functions, 20u);
    EXPECT_GT(objects, 0u);
}

// Outside the sanitizer builds, which keep their own bookkeeping there, the
// writable sections of every object of the filter are empty.
TEST_F(NoGlobals, WritableSectionsAreEmpty) {
    int status = 0;
    std::vector<std::string> undefined = linesOf("nm -u '" + ARCHIVE + "'", &status);
    ASSERT_EQ(status, 0);
    for (const std::string& line : undefined)
        if (line.find("__asan") != std::string::npos || line.find("__ubsan") != std::string::npos ||
            line.find("__tsan") != std::string::npos || line.find("__sanitizer") != std::string::npos)
            GTEST_SKIP() << "a sanitizer build";
    std::vector<std::string> headers = linesOf("objdump -h '" + ARCHIVE + "'", &status);
    ASSERT_EQ(status, 0);
    std::string member;
    size_t sections = 0;
    for (const std::string& line : headers) {
        if (line.find("file format") != std::string::npos) member = line.substr(0, line.find(':'));
        std::istringstream in(line);
        std::string index, name, size;
        if (!(in >> index >> name >> size) || index.empty() || !isdigit(static_cast<unsigned char>(index[0])))
            continue;
        ++sections;
        if (writableSection(name)) {
            EXPECT_EQ(size, "00000000") << member << ": " << name << " holds data";
        }
    }
    EXPECT_GT(sections, 20u);
}
#endif  // !_WIN32
