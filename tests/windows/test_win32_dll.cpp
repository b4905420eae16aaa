// The DLLs as a Windows host meets them at run time: the kernel's operations
// found by ordinal only, the filter's four entry points by name, its load and
// thread notifications, and a description made through nothing but those.
// This program links neither DLL; it loads both itself.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "pcxflt.h"

namespace fs = std::filesystem;

namespace {

fs::path programFolder() {
    wchar_t name[32768];
    DWORD length = GetModuleFileNameW(nullptr, name, DWORD(std::size(name)));
    return fs::path(std::wstring(name, length)).parent_path();
}

template <typename Function>
Function byOrdinal(HMODULE module, WORD ordinal) {
    return reinterpret_cast<Function>(
        reinterpret_cast<void*>(GetProcAddress(module, MAKEINTRESOURCEA(ordinal))));
}

template <typename Function>
Function byName(HMODULE module, const char* name) {
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

struct Operation {
    WORD ordinal;
    const char* name;
};
const Operation kOperations[] = {
    {67, "kernelFreeBitmap"}, {135, "kernelAlloc"}, {137, "kernelFree"},       {145, "kernelMove"},
    {146, "kernelFill"},      {183, "kernelClose"}, {184, "kernelOpen"},       {185, "kernelRead"},
    {187, "kernelSeek"},      {188, "kernelWrite"}, {216, "kernelSetPalette"},
};

class Win32Dll : public ::testing::Test {
   protected:
    void SetUp() override {
        kernel_ = LoadLibraryExW((programFolder() / L"imgkernel.dll").c_str(), nullptr,
                                 LOAD_WITH_ALTERED_SEARCH_PATH);
        ASSERT_NE(kernel_, nullptr) << "imgkernel.dll: error " << GetLastError();
    }
    void TearDown() override {
        if (kernel_ != nullptr) FreeLibrary(kernel_);
    }
    HMODULE loadFilter() {
        return LoadLibraryExW((programFolder() / L"pcxflt.dll").c_str(), nullptr,
                              LOAD_WITH_ALTERED_SEARCH_PATH);
    }
    HMODULE kernel_ = nullptr;
};

}  // namespace

TEST_F(Win32Dll, TheKernelExportsItsOperationsByOrdinalOnly) {
    for (const Operation& op : kOperations) {
        EXPECT_NE(byOrdinal<void*>(kernel_, op.ordinal), nullptr) << op.name << " at ordinal " << op.ordinal;
        EXPECT_EQ(byName<void*>(kernel_, op.name), nullptr) << op.name << " is found by name";
    }
    // Distinct operations at distinct ordinals.
    for (const Operation& a : kOperations) {
        for (const Operation& b : kOperations) {
            if (a.ordinal < b.ordinal) {
                EXPECT_NE(byOrdinal<void*>(kernel_, a.ordinal), byOrdinal<void*>(kernel_, b.ordinal));
            }
        }
    }
    // The control interface for hosts and tests is found by name.
    EXPECT_NE(byName<void*>(kernel_, "kernelLiveBlockCount"), nullptr);
    EXPECT_NE(byName<void*>(kernel_, "kernelOpenHandleCount"), nullptr);
}

TEST_F(Win32Dll, TheFilterLoadsUnloadsAndServesThreads) {
    for (int round = 0; round < 2; ++round) {
        // A DllMain that failed the process notification would fail the load.
        HMODULE filter = loadFilter();
        ASSERT_NE(filter, nullptr) << "pcxflt.dll: error " << GetLastError();
        auto load = byName<ResultCode (*)(LoadRequest*)>(filter, "fltLoad");
        auto info = byName<ResultCode (*)(InfoRequest*)>(filter, "fltInfo");
        auto save = byName<ResultCode (*)(SaveRequest*)>(filter, "fltSave");
        auto deletePage = byName<ResultCode (*)(DeletePageRequest*)>(filter, "fltDeletePage");
        ASSERT_TRUE(load && info && save && deletePage);
        EXPECT_EQ(byName<void*>(filter, "DllMain"), nullptr) << "DllMain is no export";
        EXPECT_EQ(byOrdinal<void*>(filter, 5), nullptr) << "four exports, no more";

        // Threads that start and end while the filter is loaded send it their
        // notifications; every call still answers.
        std::atomic<int> answers{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i)
            threads.emplace_back([&] {
                answers += load(nullptr) == RESULT_NULL_ARGUMENT;
                answers += info(nullptr) == RESULT_NULL_ARGUMENT;
                answers += save(nullptr) == RESULT_NULL_ARGUMENT;
                answers += deletePage(nullptr) == RESULT_NULL_ARGUMENT;
            });
        for (auto& t : threads) t.join();
        EXPECT_EQ(answers.load(), 32);
        EXPECT_TRUE(FreeLibrary(filter));
    }
}

TEST_F(Win32Dll, ADescriptionThroughTheOrdinalsAlone) {
    // A page of 16 x 2 pixels at 1 bit, written by hand.
    uint8_t header[128] = {};
    header[0] = 10;   // manufacturer
    header[1] = 5;    // version
    header[2] = 1;    // run-length coding
    header[3] = 1;    // bits per plane
    header[8] = 15;   // xMax
    header[10] = 1;   // yMax
    header[12] = 72;  // hDpi
    header[14] = 96;  // vDpi
    header[65] = 1;   // planes
    header[66] = 2;   // bytes per line
    header[68] = 1;   // palette info
    std::vector<uint8_t> file(header, header + 128);
    file.insert(file.end(), {0x12, 0x34, 0x56, 0x78});
    const fs::path name =
        fs::temp_directory_path() / (L"pcx-\u00f8rdinal-" + std::to_wstring(GetCurrentProcessId()) + L".pcx");
    HANDLE h =
        CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD wrote = 0;
    ASSERT_TRUE(WriteFile(h, file.data(), DWORD(file.size()), &wrote, nullptr));
    CloseHandle(h);

    auto kernelOpen = byOrdinal<int64_t (*)(const wchar_t*, int32_t, int32_t)>(kernel_, 184);
    auto kernelClose = byOrdinal<void (*)(int64_t)>(kernel_, 183);
    ASSERT_TRUE(kernelOpen && kernelClose);
    HMODULE filter = loadFilter();
    ASSERT_NE(filter, nullptr);
    auto info = byName<ResultCode (*)(InfoRequest*)>(filter, "fltInfo");
    ASSERT_NE(info, nullptr);

    // The handle comes from ordinal 184; the filter seeks and reads through it
    // with its own imports (ordinals 187 and 185) of the same kernel.
    int64_t handle = kernelOpen(name.c_str(), 0, 0x100);
    ASSERT_NE(handle, -1);
    FileInfo description{};
    FileOptions options{};
    options.pageNumber = 1;
    InfoRequest request{};
    request.fileHandle = handle;
    request.info = &description;
    request.options = &options;
    EXPECT_EQ(info(&request), RESULT_OK);
    kernelClose(handle);
    EXPECT_EQ(description.width, 16);
    EXPECT_EQ(description.height, 2);
    EXPECT_EQ(description.bitsPerPixel, 1);
    EXPECT_EQ(description.xResolution, 72);
    EXPECT_EQ(description.yResolution, 96);
    EXPECT_EQ(description.pageCount, 1);
    EXPECT_EQ(std::wstring(reinterpret_cast<const wchar_t*>(description.compression)), L"Run Length");
    FreeLibrary(filter);
    std::error_code ignored;
    fs::remove(name, ignored);
}
