/*
 * Makes PCX and DCX test files, loads them through the filter and checks that nothing stays
 * allocated or open. File bytes are built up from HeaderFields to a header, a page and then a DCX
 * of several pages. A load hands the filter the addresses of its LoadResult and LoadOptions as
 * plain integers, and the row callback turns them back into pointers to collect rows or stop
 * early. The leak checks compare the calling thread's counters at two moments, so work done on
 * other threads escapes them.
 */
#include "TestHost.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <process.h>
#include <windows.h>
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace testhost {

namespace fs = std::filesystem;

// The process id keeps test programs running side by side apart, and the serial number keeps
// folders within one program apart, even when threads create them.
TempDir::TempDir() {
    static std::atomic<int> serial{0};
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = test ? std::string(test->test_suite_name()) + "." + test->name() : "pcx";
    // Names of parameterised tests contain slashes, which would otherwise turn into nested
    // folders.
    for (char& c : name)
        if (c == '/') c = '_';
    root_ = fs::temp_directory_path() /
            ("pcxtest-" + std::to_string(getpid()) + "-" + std::to_string(serial++) + "-" + name);
    fs::create_directories(root_);
}

TempDir::~TempDir() {
    // The overload with an error code doesn't throw, so a file that can't be deleted won't end the
    // program from a destructor.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
}

std::string TempDir::path(const std::string& name) const { return (root_ / name).string(); }

void writeFile(const std::string& path, const Bytes& bytes) {
    // A failed ASSERT only leaves this function: the test is marked as failed, but the caller
    // carries on.
    ASSERT_TRUE(harness::writeBytes(path, bytes.data(), bytes.size())) << "cannot write " << path;
}

Bytes readFile(const std::string& path) { return harness::readBytes(path); }

Bytes readFileAt(const std::string& path, uint64_t offset, size_t size) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(std::streamoff(offset));
    Bytes bytes(size);
    in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(size));
    // A short read sets the stream's fail state, and gcount then tells how many bytes arrived. A
    // missing file or an offset past the end gives an empty result.
    bytes.resize(in ? size : size_t(in.gcount()));
    return bytes;
}

// The maxima are inclusive and the minima stay 0, so a width of 100 is written as xMax 99.
HeaderFields shapedHeader(int32_t width, int32_t height, uint8_t bitsPerPlane, uint8_t planes) {
    HeaderFields f;
    f.xMax = int16_t(width - 1);
    f.yMax = int16_t(height - 1);
    f.bitsPerPlane = bitsPerPlane;
    f.planes = planes;
    f.bytesPerLine = int16_t(pcxLineBytes(width, bitsPerPlane));
    return f;
}

Bytes makeHeader(const HeaderFields& f) {
    PcxHeader h;
    // Clears the bytes that no field below sets, so equal fields give equal headers.
    std::memset(&h, 0, sizeof h);
    h.manufacturer = f.manufacturer;
    h.version = f.version;
    h.encoding = f.encoding;
    h.bitsPerPlane = f.bitsPerPlane;
    h.xMin = f.xMin;
    h.yMin = f.yMin;
    h.xMax = f.xMax;
    h.yMax = f.yMax;
    h.hDpi = f.hDpi;
    h.vDpi = f.vDpi;
    std::memcpy(h.palette16, f.palette16, sizeof h.palette16);
    h.planes = f.planes;
    h.bytesPerLine = f.bytesPerLine;
    h.paletteInfo = f.paletteInfo;
    const auto* p = reinterpret_cast<const uint8_t*>(&h);
    return Bytes(p, p + sizeof h);
}

Bytes makePage(const HeaderFields& fields, const Bytes& encodedData, const Bytes& trailer) {
    Bytes page = makeHeader(fields);
    page.insert(page.end(), encodedData.begin(), encodedData.end());
    page.insert(page.end(), trailer.begin(), trailer.end());
    return page;
}

// With directorySize 100 and pages of 200 and 50 bytes, the entries are 100 and 300 and the
// closing zero is at byte 12. The offsets hold only while the directory, 8 bytes plus 4 per page,
// fits in directorySize.
Bytes makeDcx(const std::vector<Bytes>& pages, uint32_t directorySize) {
    Bytes file(directorySize, 0);
    putWord(file, 0, DCX_MAGIC);
    uint32_t at = directorySize;
    for (size_t i = 0; i < pages.size(); ++i) {
        putWord(file, 4 + 4 * i, at);
        at += uint32_t(pages[i].size());
    }
    putWord(file, 4 + 4 * pages.size(), 0);
    file.resize(std::max<size_t>(file.size(), directorySize));
    for (const auto& page : pages) file.insert(file.end(), page.begin(), page.end());
    return file;
}

namespace {

// Context and data are the two addresses load() put in the request, so this callback works only
// with requests made there.
ResultCode collectRow(uint64_t context, BitmapDescriptor* bitmap, uint8_t* row, uint32_t flags,
                      int32_t rowIndex, int32_t rowCount, uint64_t data) {
    auto* result = reinterpret_cast<LoadResult*>(context);
    auto* options = reinterpret_cast<const LoadOptions*>(data);
    EXPECT_EQ(rowCount, 1);
    // The filter must pass on the very bitmap of the request, not a copy of it.
    EXPECT_EQ(bitmap, reinterpret_cast<BitmapDescriptor*>(context + offsetof(LoadResult, bitmap)));
    // A line length of zero or less gives an empty row instead of a huge size.
    size_t length = bitmap->bytesPerLine > 0 ? size_t(bitmap->bytesPerLine) : 0;
    result->rows.emplace_back(row, row + length);
    result->flags.push_back(flags);
    result->indices.push_back(rowIndex);
    // Tested after recording, so the row that stops the load is still in the result. The default
    // of -1 matches no row counted from 0.
    if (rowIndex == options->stopAtRow) return options->stopResult;
    return RESULT_OK;
}

}  // namespace

LoadResult load(const std::string& path, int32_t width, int32_t height, int32_t bitsPerPixel,
                int32_t bytesPerLine, const LoadOptions& options) {
    LoadResult result;
    result.bitmap.width = width;
    result.bitmap.height = height;
    result.bitmap.bitsPerPixel = bitsPerPixel;
    result.bitmap.bytesPerLine = bytesPerLine;
    result.bitmap.colorOrder = options.colorOrder;
    result.bitmap.paletteSize = -1;
    FileOptions fileOptions{};
    fileOptions.pageNumber = options.pageNumber;
    LoadRequest request{};
    request.fileName = hostPath(path);
    request.bitmap = &result.bitmap;
    request.rowCallback = collectRow;
    // Plain addresses are enough here, because both objects outlive the fltLoad call.
    request.rowCallbackData = reinterpret_cast<uint64_t>(&options);
    request.hostLoadContext = reinterpret_cast<uint64_t>(&result);
    request.readBufferSize = options.readBufferSize;
    request.options = &fileOptions;
    result.result = fltLoad(&request);
    PaletteEntry entries[256];
    // Palette and free count are fetched through the bitmap's address, so this happens while
    // result is still in place and before kernelForgetBitmap. A negative count means that no
    // palette was set.
    int32_t count = kernelGetPalette(&result.bitmap, entries, 256);
    if (count >= 0) {
        // The count may exceed the array, so the copy is cut to 256 entries.
        result.paletteSet = true;
        result.palette.assign(entries, entries + std::min(count, 256));
    }
    result.freeBitmapCalls = kernelFreeBitmapCount(&result.bitmap);
    kernelForgetBitmap(&result.bitmap);
    return result;
}

LoadResult loadDescribed(const std::string& path, int32_t pageNumber, uint32_t readBufferSize) {
    FileInfo info{};
    ResultCode described = describe(path, pageNumber, &info);
    // A page that can't be described is never loaded: its error becomes the result, with no rows.
    if (described != RESULT_OK) {
        LoadResult failed;
        failed.result = described;
        return failed;
    }
    int32_t stride = hostStride(info.width, info.bitsPerPixel);
    LoadOptions options;
    options.pageNumber = pageNumber;
    options.readBufferSize = readBufferSize;
    return load(path, info.width, info.height, info.bitsPerPixel, stride, options);
}

// Locals are destroyed in reverse order, so a guard declared first is checked last, after the
// objects below it have let go of their blocks and files.
LeakGuard::LeakGuard() : blocks_(kernelThreadLiveBlockCount()), handles_(kernelThreadOpenHandleCount()) {}

LeakGuard::~LeakGuard() {
    // Tested for equality, so releasing something held before the guard existed fails as well.
    EXPECT_EQ(kernelThreadLiveBlockCount(), blocks_) << "blocks left allocated";
    EXPECT_EQ(kernelThreadOpenHandleCount(), handles_) << "files left open";
}

// Clears faults left by an earlier test before taking the counts. A derived fixture with its own
// SetUp has to call this one, or TearDown compares with zero.
void LeakCheckedTest::SetUp() {
    kernelClearFaults();
    blocks_ = kernelThreadLiveBlockCount();
    handles_ = kernelThreadOpenHandleCount();
}

void LeakCheckedTest::TearDown() {
    // Ends the test's own faults first, so they can't reach into the checks or the next test.
    kernelClearFaults();
    uint64_t live = kernelThreadLiveBlockCount();
    if (live != blocks_) {
        KernelBlockRecord records[16];
        // The count returned can be larger than the array, hence both limits in the loop. The list
        // may also name blocks held since before the test.
        uint64_t n = kernelListThreadLiveBlocks(records, 16);
        for (uint64_t i = 0; i < n && i < 16; ++i) {
            // Each wide character is narrowed to one byte, which keeps ASCII paths readable.
            std::wstring file = records[i].sourceFile ? records[i].sourceFile : L"?";
            ADD_FAILURE() << "block of " << records[i].size << " bytes left from line " << records[i].line
                          << " of " << std::string(file.begin(), file.end());
        }
    }
    EXPECT_EQ(live, blocks_) << "blocks left allocated";
    EXPECT_EQ(kernelThreadOpenHandleCount(), handles_) << "files left open";
}

#ifdef _WIN32
int run(const std::string& command) {
    // cmd.exe answers the program's exit code itself.
    return std::system(command.c_str());
}

bool haveTool(const std::string& program) {
    // The independent PCX tools of the cross-checks are Linux programs, out of
    // reach of a Windows program; only Windows programs given by path count.
    if (program.find_first_of("/\\") == std::string::npos) return false;
    // The error code form answers false for an unreadable path instead of throwing.
    std::error_code ignored;
    fs::path file(program);
    std::string extension = file.extension().string();
    for (char& c : extension) c = char(std::tolower(static_cast<unsigned char>(c)));
    return extension == ".exe" && fs::is_regular_file(file, ignored);
}
#else
// Gives -1 when no shell could be started and 128 when it was ended by a signal; otherwise the
// exit status itself.
int run(const std::string& command) {
    int status = std::system(command.c_str());
    if (status == -1) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// A name with a slash is tested as an executable file; other names are looked up by the shell, so
// they have to be a single plain word.
bool haveTool(const std::string& program) {
    if (program.find('/') != std::string::npos) return access(program.c_str(), X_OK) == 0;
    return run("command -v " + program + " >/dev/null 2>&1") == 0;
}
#endif

}  // namespace testhost
