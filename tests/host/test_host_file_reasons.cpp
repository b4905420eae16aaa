// The operating system's reason for a failed file operation travels from the
// kernel to the host's message, for every operation the filter makes.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

#include "FilterLibrary.h"
#include "Host.h"
#include "LimitedProcess.h"
#include "ResultCodes.h"
#include "TestHost.h"
#include "kernel_control.h"

namespace {

const pcxhost::FilterLibrary& filter() {
    static pcxhost::FilterLibrary library(std::string(PCX_BUILD_DIR) + "/" +
                                          pcxhost::platform::filterFileName());
    return library;
}

pcxhost::Picture grey(int32_t width, int32_t height) {
    pcxhost::Picture picture;
    picture.width = width;
    picture.height = height;
    picture.kind = pcxhost::PixelKind::Rgb;
    picture.allocate();
    return picture;
}

class NullSink : public pcxhost::RowSink {
   public:
    void begin(const pcxhost::PageInfo&, const pcxhost::RowLayout&) override {}
    void row(int32_t, const uint8_t*) override {}
};

// A fault armed on each kernel operation of each entry point, with the
// operating system's code for it: the host's message gives that code's text.
TEST(HostFileReasons, EveryFailedFileOperationCarriesTheOperatingSystemsReason) {
    testhost::TempDir dir;
    const pcxhost::PcxHost host(filter());
    const std::string file = dir.path("book.dcx");
    pcxhost::SaveOptions options;
    options.placement = pcxhost::Placement::NewDcx;
    host.savePage(file, grey(40, 30), options);
    options.placement = pcxhost::Placement::Append;
    host.savePage(file, grey(40, 30), options);

    struct Case {
        const char* name;
        KernelOperation operation;
        int code;       // errno
        int32_t given;  // what the kernel reports: errno, or Windows' code for it
    };
#ifdef _WIN32
    const Case cases[] = {
        {"describe", KERNEL_OP_OPEN, EACCES, ERROR_ACCESS_DENIED},
        {"load", KERNEL_OP_READ, EIO, ERROR_READ_FAULT},
        {"save", KERNEL_OP_WRITE, ENOSPC, ERROR_DISK_FULL},
        {"save", KERNEL_OP_WRITE, EFBIG, ERROR_FILE_TOO_LARGE},
        {"delete", KERNEL_OP_OPEN, EROFS, ERROR_WRITE_PROTECT},
    };
#else
    const Case cases[] = {
        {"describe", KERNEL_OP_OPEN, EACCES, EACCES}, {"load", KERNEL_OP_READ, EIO, EIO},
        {"save", KERNEL_OP_WRITE, ENOSPC, ENOSPC},    {"save", KERNEL_OP_WRITE, EFBIG, EFBIG},
        {"delete", KERNEL_OP_OPEN, EROFS, EROFS},
    };
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::strerror(c.code));
        kernelSetInjectedErrorCode(c.given);
        kernelArmFault(c.operation, 1, KERNEL_FAULT_FAIL);
        try {
            const std::string op = c.name;
            if (op == "describe") {
                host.describe(file, 1);
            } else if (op == "load") {
                NullSink sink;
                host.loadPage(file, 2, sink);
            } else if (op == "save") {
                host.savePage(file, grey(40, 30), options);
            } else {
                host.deletePage(file, 2);
            }
            ADD_FAILURE() << "no failure";
        } catch (const pcxhost::HostError& error) {
            EXPECT_NE(std::string(error.what()).find(std::strerror(c.code)), std::string::npos)
                << error.what();
            EXPECT_EQ(std::string(error.what()).find("Success"), std::string::npos) << error.what();
        }
        kernelClearFaults();
        kernelSetInjectedErrorCode(0);
    }
}

#ifndef _WIN32
// The host has the kernel hold the filter's writes during a save and hand
// them to the disk in large blocks. A disk that refuses them only when they
// are handed over (here a real second process's file size limit, which may
// fall within the last block, so that only the close meets it) fails the
// save with the disk's reason, and a page added to a DCX file then leaves the
// file as it was.
TEST(HostFileReasons, WritesTheDiskRefusesLateStillFailTheSave) {
    testhost::TempDir dir;
    const pcxhost::PcxHost host(filter());
    pcxhost::Picture noise = grey(300, 200);
    uint32_t seed = 7;
    for (uint8_t& byte : noise.pixels) byte = uint8_t((seed = seed * 1103515245u + 12345u) >> 24);
    const std::string file = dir.path("book.dcx");
    pcxhost::SaveOptions options;
    options.placement = pcxhost::Placement::NewDcx;
    host.savePage(file, noise, options);
    const testhost::Bytes book = testhost::readFile(file);
    const int64_t page = int64_t(book.size()) - 4100;  // after the directory
    ASSERT_GT(page, 100000) << "a page of noise, so that a limit can fall in the middle of it";

    for (pcxhost::Placement placement : {pcxhost::Placement::NewPcx, pcxhost::Placement::Append}) {
        const bool adding = placement == pcxhost::Placement::Append;
        const int64_t full = adding ? int64_t(book.size()) + page : page;
        options.placement = placement;
        for (int64_t limit : {full - page + 100, full - page / 2, full - 1, full}) {
            SCOPED_TRACE(std::string(adding ? "added page" : "new PCX file") + ", limit " +
                         std::to_string(limit) + " of " + std::to_string(full));
            if (adding)
                testhost::writeFile(file, book);
            else
                std::remove(file.c_str());
            testhost::ChildReport report = testhost::inLimitedProcess(rlim_t(limit), [&] {
                testhost::ChildReport r;
                try {
                    host.savePage(file, noise, options);
                    r.values[0] = 1;
                } catch (const pcxhost::HostError& error) {
                    r.values[0] = 2;
                    std::snprintf(r.text, sizeof r.text, "%s", error.what());
                }
                r.values[1] = int32_t(kernelThreadOpenHandleCount());
                return r;
            });
            EXPECT_EQ(report.values[1], 0) << "the save closed its file";
            if (limit == full) {
                EXPECT_EQ(report.values[0], 1) << report.text;
                EXPECT_EQ(host.pageCount(file), adding ? 2 : 1);
                continue;
            }
            EXPECT_EQ(report.values[0], 2) << "the save reported success";
            EXPECT_NE(std::string(report.text).find(std::strerror(EFBIG)), std::string::npos) << report.text;
            if (adding) {
                EXPECT_EQ(testhost::readFile(file), book) << "the file is not as it was";
            }
        }
    }
}
#endif

}  // namespace
