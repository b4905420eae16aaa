// Every kernel call of every entry point made to fail, one at a time.
//
// For each entry point over representative files (plain pages of every depth,
// DCX files whose directory has room and ones that must move their pages), a
// clean run counts the kernel calls; then the operation runs again once for
// every call, with that call failing in each way it can: an allocation
// returning null, a read, write or seek failing, a read or write coming up
// short. The sweep holds what every entry point owes under any failure: a
// result that fits the failure, no block left allocated and no file left
// open, the host's bitmap given back at most once (a save's prepared bitmap
// released exactly once), a run that succeeds doing all a clean run does, and
// a run that fails leaving the pages that were in the file before. For saves
// it reports which failures left such a page unreadable or changed: only a
// move of the directory's pages that was cut short may do that; a directory
// write that comes up short is finished and the call succeeds, and a failed
// deletion lists every page it listed before. What each
// single failing call gives is the per-call tables' (test_info, test_load,
// test_save, test_delete).
#include <algorithm>
#include <array>
#include <functional>
#include <iostream>
#include <set>
#include <sstream>

#include "LoadHelpers.h"
#include "SaveHost.h"
#include "TestHost.h"

using namespace testhost;

namespace {

constexpr std::array<KernelOperation, 5> OPERATIONS = {KERNEL_OP_ALLOC, KERNEL_OP_OPEN, KERNEL_OP_READ,
                                                       KERNEL_OP_WRITE, KERNEL_OP_SEEK};
using Counts = std::array<uint64_t, KERNEL_OP_COUNT>;

const char* operationName(KernelOperation op) {
    switch (op) {
        case KERNEL_OP_ALLOC: return "alloc";
        case KERNEL_OP_OPEN: return "open";
        case KERNEL_OP_READ: return "read";
        case KERNEL_OP_WRITE: return "write";
        case KERNEL_OP_SEEK: return "seek";
        default: return "?";
    }
}

Counts callCounts() {
    Counts counts{};
    for (KernelOperation op : OPERATIONS) counts[op] = kernelCallCount(op);
    return counts;
}

struct Fault {
    KernelOperation op;
    uint64_t nth;
    KernelFaultKind kind;
    std::string text() const {
        std::ostringstream out;
        out << operationName(op) << " #" << nth << (kind == KERNEL_FAULT_SHORT ? " short" : " failing");
        return out.str();
    }
};

// The faults one clean run's call counts allow.
std::vector<Fault> faultsFor(const Counts& counts) {
    std::vector<Fault> faults;
    for (KernelOperation op : OPERATIONS) {
        for (uint64_t n = 1; n <= counts[op]; ++n) {
            faults.push_back({op, n, KERNEL_FAULT_FAIL});
            if (op == KERNEL_OP_READ || op == KERNEL_OP_WRITE) faults.push_back({op, n, KERNEL_FAULT_SHORT});
        }
    }
    return faults;
}

// The results a failure of each kind of call may give; directoryWrite tells a
// write of the directory, which a short write does not fail.
std::set<ResultCode> allowedResults(char entry, const Fault& fault, bool directoryWrite = false) {
    const KernelOperation op = fault.op;
    if (op == KERNEL_OP_WRITE && directoryWrite && fault.kind == KERNEL_FAULT_SHORT) return {RESULT_OK};
    switch (entry) {
        case 'i':  // description: damaged or missing data is a bad format
            if (op == KERNEL_OP_ALLOC) return {RESULT_OUT_OF_MEMORY};
            return {RESULT_OK, RESULT_BAD_FORMAT};
        case 'l':  // load: data that cannot be read is delivered as damaged data
            if (op == KERNEL_OP_ALLOC) return {RESULT_OUT_OF_MEMORY};
            if (op == KERNEL_OP_OPEN) return {RESULT_OPEN_FAILED};
            if (op == KERNEL_OP_SEEK) return {RESULT_OK, RESULT_BAD_FORMAT, RESULT_SEEK_FAILED};
            return {RESULT_OK, RESULT_BAD_FORMAT};
        case 'd':  // deletion
            if (op == KERNEL_OP_ALLOC) return {RESULT_OUT_OF_MEMORY};
            if (op == KERNEL_OP_OPEN) return {RESULT_OPEN_FAILED};
            if (op == KERNEL_OP_WRITE) return {RESULT_WRITE_FAILED};
            if (op == KERNEL_OP_READ) return {RESULT_OK, RESULT_READ_FAILED, RESULT_NOT_MULTIPAGE};
            return {RESULT_OK, RESULT_SEEK_FAILED};
        default:  // save
            if (op == KERNEL_OP_ALLOC) return {RESULT_OUT_OF_MEMORY};
            if (op == KERNEL_OP_OPEN) return {RESULT_CREATE_FAILED};
            if (op == KERNEL_OP_WRITE) return {RESULT_WRITE_FAILED};
            if (op == KERNEL_OP_READ) return {RESULT_OK, RESULT_READ_FAILED};
            return {RESULT_OK, RESULT_SEEK_FAILED, RESULT_WRITE_FAILED};
    }
}

// A page of plane lines at the given depth, each line run-length encoded by
// itself, with its trailer when it has 8 bits a pixel.
Bytes page(uint8_t bitsPerPlane, uint8_t planes, int32_t width, int32_t height, uint8_t seed) {
    HeaderFields f;
    f.bitsPerPlane = bitsPerPlane;
    f.planes = planes;
    f.xMax = int16_t(width - 1);
    f.yMax = int16_t(height - 1);
    f.bytesPerLine = int16_t(pcxLineBytes(width, bitsPerPlane));
    f.version = bitsPerPlane == 1 && planes == 3 ? 4 : 5;
    for (int i = 0; i < 48; ++i) f.palette16[i] = uint8_t(i * 5 + seed);
    Bytes data;
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t p = 0; p < planes; ++p) {
            Bytes line(size_t(f.bytesPerLine));
            for (size_t x = 0; x < line.size(); ++x)
                line[x] = uint8_t((x / 3 + size_t(y) * 5 + size_t(p) + seed) * 37);
            Bytes encoded = loadhelpers::encodeRuns(line);
            data.insert(data.end(), encoded.begin(), encoded.end());
        }
    }
    Bytes trailer;
    if (bitsPerPlane * planes == 8) {
        trailer.push_back(PCX_VGA_PALETTE_MARKER);
        for (int i = 0; i < 768; ++i) trailer.push_back(uint8_t(i * 3 + seed));
    }
    return makePage(f, data, trailer);
}

// A DCX file whose first page starts at directorySize.
Bytes dcxOf(const std::vector<Bytes>& pages, uint32_t directorySize) { return makeDcx(pages, directorySize); }

struct PageView {
    ResultCode described = 0;
    FileInfo info{};
    LoadResult loaded;
    bool operator==(const PageView& other) const {
        return described == other.described && loaded.result == other.loaded.result &&
               loaded.rows == other.loaded.rows &&
               (described != RESULT_OK ||
                (info.width == other.info.width && info.height == other.info.height &&
                 info.bitsPerPixel == other.info.bitsPerPixel));
    }
};

PageView view(const std::string& path, int32_t pageNumber) {
    PageView v;
    v.described = describe(path, pageNumber, &v.info);
    if (v.described == RESULT_OK) v.loaded = loadDescribed(path, pageNumber, 4096);
    return v;
}

class FaultSweep : public LeakCheckedTest {
   protected:
    TempDir dir;
    std::string path = dir.path("file");
    uint64_t exercised = 0;

    // Runs one operation with the fault armed (or none), checking what every
    // run must leave behind, and returns the operation's result.
    template <typename Operation>
    ResultCode runChecked(const Fault* fault, Operation&& operation, const std::string& what) {
        const uint64_t blocks = kernelThreadLiveBlockCount();
        const uint64_t handles = kernelThreadOpenHandleCount();
        kernelClearFaults();
        kernelResetCallCounts();
        if (fault) kernelArmFault(fault->op, fault->nth, fault->kind);
        ResultCode result = operation();
        if (fault) {
            EXPECT_EQ(kernelFaultsFired(), 1u) << what << ": the fault never fired";
            ++exercised;
        }
        kernelClearFaults();
        EXPECT_EQ(kernelThreadLiveBlockCount(), blocks) << what << ": blocks left allocated";
        EXPECT_EQ(kernelThreadOpenHandleCount(), handles) << what << ": files left open";
        return result;
    }

    void TearDown() override {
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        std::cout << "[ sweep    ] " << test->name() << ": " << exercised << " fault points exercised"
                  << std::endl;
        LeakCheckedTest::TearDown();
    }

    void report(const std::string& name, size_t points) {
        std::cout << "[ sweep    ] " << name << ": " << points << " fault points" << std::endl;
    }
};

}  // namespace

TEST_F(FaultSweep, Description) {
    struct Case {
        std::string name;
        Bytes file;
        int32_t pageNumber;
    } cases[] = {
        {"plain 8-bit page", page(8, 1, 9, 4, 1), 1},
        {"page 2 of a DCX file", dcxOf({page(1, 1, 8, 2, 1), page(8, 3, 5, 2, 2)}, DCX_DIRECTORY_SIZE), 2},
    };
    for (const Case& c : cases) {
        writeFile(path, c.file);
        auto run = [&] {
            KernelHandle handle = kernelOpen(hostPath(path), KERNEL_MODE_READ, KERNEL_PERMISSION_READ);
            FileInfo info{};
            kernelResetCallCounts();  // the host's own open is not part of the sweep
            ResultCode result = harness::describeOpen(handle, c.pageNumber, &info);
            Counts counts = callCounts();
            kernelClose(handle);
            return std::make_pair(result, counts);
        };
        auto [clean, counts] = run();
        ASSERT_EQ(clean, RESULT_OK) << c.name;
        std::vector<Fault> faults = faultsFor(counts);
        for (const Fault& fault : faults) {
            KernelHandle handle = kernelOpen(hostPath(path), KERNEL_MODE_READ, KERNEL_PERMISSION_READ);
            FileInfo info{};
            ResultCode result = runChecked(
                &fault, [&] { return harness::describeOpen(handle, c.pageNumber, &info); },
                c.name + ", " + fault.text());
            kernelClose(handle);
            EXPECT_TRUE(allowedResults('i', fault).count(result))
                << c.name << ", " << fault.text() << ": " << result;
        }
        report("describe " + c.name, faults.size());
    }
}

TEST_F(FaultSweep, Loading) {
    struct Case {
        std::string name;
        Bytes file;
        int32_t pageNumber;
    } cases[] = {
        {"1-bit page", page(1, 1, 20, 5, 1), 1},
        {"2-bit page", page(2, 1, 9, 4, 2), 1},
        {"two 1-bit planes", page(1, 2, 17, 4, 3), 1},
        {"three 1-bit planes", page(1, 3, 12, 3, 4), 1},
        {"four 1-bit planes", page(1, 4, 16, 3, 5), 1},
        {"4-bit page", page(4, 1, 7, 4, 6), 1},
        {"8-bit page", page(8, 1, 40, 6, 7), 1},
        {"24-bit page", page(8, 3, 11, 4, 8), 1},
        {"page 2 of a DCX file", dcxOf({page(4, 1, 6, 2, 1), page(8, 1, 9, 3, 2), page(1, 1, 8, 2, 3)}, 20),
         2},
    };
    for (const Case& c : cases) {
        writeFile(path, c.file);
        FileInfo info{};
        ASSERT_EQ(describe(path, c.pageNumber, &info), RESULT_OK) << c.name;
        LoadOptions options;
        options.pageNumber = c.pageNumber;
        options.readBufferSize = 16;  // several reads of page data
        const int32_t stride = hostStride(info.width, info.bitsPerPixel);
        LoadResult clean;
        Counts counts{};
        runChecked(
            nullptr,
            [&] {
                clean = load(path, info.width, info.height, info.bitsPerPixel, stride, options);
                counts = callCounts();
                return clean.result;
            },
            c.name);
        ASSERT_EQ(clean.result, RESULT_OK) << c.name;
        ASSERT_EQ(clean.freeBitmapCalls, 0u);
        std::vector<Fault> faults = faultsFor(counts);
        for (const Fault& fault : faults) {
            LoadResult loaded;
            std::string what = c.name + ", " + fault.text();
            ResultCode result = runChecked(
                &fault,
                [&] {
                    loaded = load(path, info.width, info.height, info.bitsPerPixel, stride, options);
                    return loaded.result;
                },
                what);
            EXPECT_TRUE(allowedResults('l', fault).count(result)) << what << ": " << result;
            // The host's bitmap is freed at most once, and never by a load
            // that delivered its rows or refused the page; which failures
            // free it is Load.EveryAllocationFailureIsCleanedUp's and
            // Load.SeekFailures' table.
            const bool kept = result == RESULT_OK || result == RESULT_BAD_FORMAT;
            EXPECT_LE(loaded.freeBitmapCalls, kept ? 0u : 1u) << what;
            if (result == RESULT_OK) {
                EXPECT_EQ(loaded.rows.size(), clean.rows.size()) << what << ": every row is delivered";
            } else {
                EXPECT_TRUE(loaded.rows.empty()) << what;
            }
        }
        report("load " + c.name, faults.size());
    }
}

TEST_F(FaultSweep, Deletion) {
    const Bytes file =
        dcxOf({page(1, 1, 8, 2, 1), page(8, 1, 5, 2, 2), page(4, 1, 6, 3, 3)}, DCX_DIRECTORY_SIZE);
    for (int32_t pageNumber : {2, -1}) {
        std::string name = "delete page " + std::to_string(pageNumber);
        DeletePageRequest request{hostPath(path), pageNumber};
        writeFile(path, file);
        Counts counts{};
        ResultCode clean = runChecked(
            nullptr,
            [&] {
                ResultCode r = fltDeletePage(&request);
                counts = callCounts();
                return r;
            },
            name);
        ASSERT_EQ(clean, RESULT_OK);
        const Bytes deleted = readFile(path);
        std::vector<Fault> faults = faultsFor(counts);
        for (const Fault& fault : faults) {
            writeFile(path, file);
            std::string what = name + ", " + fault.text();
            ResultCode result = runChecked(
                &fault, [&] { return fltDeletePage(&request); }, what);
            // The deletion's only write is the directory's.
            EXPECT_TRUE(allowedResults('d', fault, true).count(result)) << what << ": " << result;
            const Bytes after = readFile(path);
            if (result == RESULT_OK) {
                EXPECT_EQ(after, deleted) << what;
            } else if (result != RESULT_WRITE_FAILED) {
                EXPECT_EQ(after, file) << what << ": a failed deletion that wrote nothing leaves the file";
            } else {
                EXPECT_EQ(listedPages(after), listedPages(file))
                    << what << ": a failed deletion lists every page";
            }
        }
        report(name, faults.size());
    }
}

TEST_F(FaultSweep, Saving) {
    const Bytes plain = page(8, 1, 12, 3, 1);
    const Bytes roomy =
        dcxOf({page(1, 1, 8, 2, 2), page(8, 1, 5, 2, 3), page(8, 3, 4, 2, 4)}, DCX_DIRECTORY_SIZE);
    const Bytes tight = dcxOf({page(4, 1, 9, 2, 5), page(8, 1, 5, 3, 6)}, 16);
    struct Case {
        std::string name;
        bool exists;
        Bytes file;
        int32_t target;
        int32_t pageNumber;
        uint32_t optionFlags;
        uint32_t saveFlags;
        bool moves;  // the directory update moves the file's pages
    } cases[] = {
        {"new 1-bit file", false, {}, 1, 1, 0, 0, false},
        {"new 4-bit file", false, {}, 4, 1, 0, 0, false},
        {"new 8-bit file", false, {}, 8, 1, 0, 0, false},
        {"new 24-bit file", false, {}, 24, 1, 0, 0, false},
        {"new DCX file", false, {}, 8, 2, 0, 0, false},
        {"page added to a plain PCX file", true, plain, 4, 2, 0, SAVE_FLAG_ADD_PAGE, true},
        {"page appended to a DCX file with room", true, roomy, 8, 4, 0, 0, false},
        {"page inserted into a DCX file with room", true, roomy, 1, 2, PAGE_MODE_INSERT, 0, false},
        {"page replacing page 2 of a DCX file", true, roomy, 24, 2, PAGE_MODE_REPLACE, 0, false},
        {"page appended to a DCX file that must move", true, tight, 8, 3, 0, 0, true},
        {"page inserted into a DCX file that must move", true, tight, 4, 1, PAGE_MODE_INSERT, 0, true},
    };
    const Picture picture = makePicture(13, 4, 8, 9);
    const Picture picture24 = makePicture(13, 4, 24, 9);
    for (const Case& c : cases) {
        const Picture& source = c.target == 24 ? picture24 : picture;
        auto restore = [&] {
            std::remove(path.c_str());
            if (c.exists) writeFile(path, c.file);
        };
        // What every page of the file reads as before the save.
        restore();
        std::vector<uint32_t> listed;
        if (c.exists) listed = listedPages(c.file).empty() ? std::vector<uint32_t>{0} : listedPages(c.file);
        std::vector<PageView> before;
        for (size_t i = 0; i < listed.size(); ++i) before.push_back(view(path, int32_t(i + 1)));

        auto save = [&](SaveHost& host) {
            return host.save(path, c.target, c.pageNumber, c.optionFlags, c.saveFlags);
        };
        Counts counts{};
        {
            SaveHost host(source);
            ResultCode clean = runChecked(
                nullptr,
                [&] {
                    ResultCode r = save(host);
                    counts = callCounts();
                    return r;
                },
                c.name);
            ASSERT_EQ(clean, RESULT_OK) << c.name;
        }
        // The calls made before the first row is fetched: placement and the
        // directory's room, with any move of the pages.
        Counts beforeRows{};
        {
            restore();
            SaveHost host(source);
            host.failRowAt = 0;
            runChecked(
                nullptr,
                [&] {
                    ResultCode r = save(host);
                    beforeRows = callCounts();
                    return r;
                },
                c.name + ", cut at the first row");
        }
        // Where each old page is listed after a save that succeeded.
        auto finalIndex = [&](int32_t oldIndex) -> int32_t {
            if (c.optionFlags & PAGE_MODE_REPLACE) return oldIndex == c.pageNumber ? 0 : oldIndex;
            if (c.optionFlags & PAGE_MODE_INSERT) return oldIndex >= c.pageNumber ? oldIndex + 1 : oldIndex;
            return oldIndex;
        };

        std::vector<Fault> faults = faultsFor(counts);
        std::vector<std::string> damaging;
        for (const Fault& fault : faults) {
            restore();
            SaveHost host(source);
            std::string what = c.name + ", " + fault.text();
            ResultCode result = runChecked(
                &fault, [&] { return save(host); }, what);
            // The directory's writes: the last one names the new page; the one
            // before the page's header lists the pages where a gap left them.
            const bool hasDirectory = c.exists || c.pageNumber > 1;
            const bool directoryWrite =
                hasDirectory && fault.op == KERNEL_OP_WRITE &&
                (fault.nth == counts[KERNEL_OP_WRITE] ||
                 (beforeRows[KERNEL_OP_WRITE] >= 2 && fault.nth == beforeRows[KERNEL_OP_WRITE] - 1));
            EXPECT_TRUE(allowedResults('s', fault, directoryWrite).count(result)) << what << ": " << result;
            EXPECT_EQ(host.prepares.size(), 1u) << what;
            EXPECT_EQ(host.releases.size(), 1u) << what << ": releaseBitmap exactly once";
            if (!host.releases.empty()) {
                EXPECT_EQ(host.releases[0].openHandles, 0u)
                    << what << ": the file is closed before the release";
            }
            // Which pages that were there before no longer read as before.
            bool damaged = false;
            for (size_t i = 0; i < before.size(); ++i) {
                if (before[i].described != RESULT_OK) continue;
                int32_t index = result == RESULT_OK ? finalIndex(int32_t(i + 1)) : int32_t(i + 1);
                if (index == 0) continue;
                if (!(view(path, index) == before[i])) damaged = true;
            }
            if (!damaged) continue;
            // A move of the pages cut short leaves them half moved. No other
            // failure may touch an earlier page.
            const bool inMove = c.moves && fault.nth <= beforeRows[fault.op];
            damaging.push_back(fault.text() + (inMove ? " (move cut short)" : ""));
            EXPECT_TRUE(inMove) << what << ": a page that was in the file before was damaged";
        }
        report("save: " + c.name, faults.size());
        std::cout << "[ sweep    ]   failures that left an earlier page unreadable or changed: "
                  << (damaging.empty() ? std::string("none") : std::to_string(damaging.size())) << std::endl;
        for (const std::string& d : damaging) std::cout << "[ sweep    ]     " << d << std::endl;
    }
}
