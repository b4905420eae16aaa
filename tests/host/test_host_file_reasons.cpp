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

}  // namespace
