// The kernel stand-in's Win32 file backend: UTF-16 names, the open modes,
// untranslated bytes, sharing, and writes past the end of a file.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "kernel_control.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

class Win32Files : public ::testing::Test {
   protected:
    void SetUp() override {
        kernelClearFaults();
        handles_ = kernelOpenHandleCount();
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        root_ = fs::temp_directory_path() /
                (L"pcxwin-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                 std::wstring(test->name(), test->name() + std::char_traits<char>::length(test->name())));
        fs::create_directories(root_);
    }
    void TearDown() override {
        EXPECT_EQ(kernelOpenHandleCount(), handles_) << "files left open";
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    std::wstring path(const std::wstring& name) const { return (root_ / name).wstring(); }

    fs::path root_;
    uint64_t handles_ = 0;
};

// Reads the whole file with the Win32 calls themselves, not through the kernel.
Bytes readDirectly(const std::wstring& name) {
    HANDLE h = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return {};
    Bytes bytes;
    uint8_t chunk[4096];
    DWORD got = 0;
    while (ReadFile(h, chunk, sizeof chunk, &got, nullptr) && got > 0)
        bytes.insert(bytes.end(), chunk, chunk + got);
    CloseHandle(h);
    return bytes;
}

void writeDirectly(const std::wstring& name, const Bytes& bytes) {
    HANDLE h =
        CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD wrote = 0;
    ASSERT_TRUE(WriteFile(h, bytes.data(), DWORD(bytes.size()), &wrote, nullptr));
    ASSERT_EQ(wrote, bytes.size());
    CloseHandle(h);
}

Bytes readAll(KernelHandle h) {
    Bytes bytes;
    uint8_t chunk[7];
    for (int32_t n; (n = kernelRead(h, chunk, sizeof chunk)) > 0;)
        bytes.insert(bytes.end(), chunk, chunk + n);
    return bytes;
}

}  // namespace

TEST_F(Win32Files, NamesOutsideAsciiReachTheFileSystemAsUtf16) {
    // Greek, CJK and a character outside the basic plane (a surrogate pair).
    const std::wstring name = path(L"\u03a0\u03b9\u03ba\u03c4\u03bf\u03c2-\u753b\u50cf-\U0001F5BC.pcx");
    const Bytes content = {10, 5, 1, 8, 0xC1, 0x42};
    KernelHandle h = kernelOpen(name.c_str(), KERNEL_MODE_CREATE, KERNEL_PERMISSION_WRITE);
    ASSERT_NE(h, KERNEL_INVALID_HANDLE);
    EXPECT_EQ(kernelWrite(h, content.data(), uint32_t(content.size())), int32_t(content.size()));
    kernelClose(h);

    // The directory holds exactly that name, and the Win32 calls read what was written.
    std::vector<std::wstring> names;
    for (const auto& entry : fs::directory_iterator(root_))
        names.push_back(entry.path().filename().wstring());
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0], fs::path(name).filename().wstring());
    EXPECT_EQ(readDirectly(name), content);

    h = kernelOpen(name.c_str(), KERNEL_MODE_READ, KERNEL_PERMISSION_READ);
    ASSERT_NE(h, KERNEL_INVALID_HANDLE);
    EXPECT_EQ(readAll(h), content);
    kernelClose(h);
}

TEST_F(Win32Files, BytesAreNotTranslated) {
    // Line ends, a Ctrl-Z and a NUL: a text-mode file would change every one.
    const Bytes content = {'\r', '\n', 0x1A, '\n', 0, '\r', 0xFF, '\n', '\n'};
    const std::wstring name = path(L"raw.bin");
    KernelHandle h = kernelOpen(name.c_str(), KERNEL_MODE_CREATE, KERNEL_PERMISSION_WRITE);
    ASSERT_NE(h, KERNEL_INVALID_HANDLE);
    EXPECT_EQ(kernelWrite(h, content.data(), uint32_t(content.size())), int32_t(content.size()));
    EXPECT_EQ(kernelSeek(h, 0, KERNEL_SEEK_END), int64_t(content.size()));
    EXPECT_EQ(kernelSeek(h, 0, KERNEL_SEEK_SET), 0);
    EXPECT_EQ(readAll(h), content);
    kernelClose(h);
    EXPECT_EQ(readDirectly(name), content);
}

TEST_F(Win32Files, OpenModes) {
    const std::wstring missing = path(L"missing.pcx");
    EXPECT_EQ(kernelOpen(missing.c_str(), KERNEL_MODE_READ, KERNEL_PERMISSION_READ), KERNEL_INVALID_HANDLE);
    EXPECT_EQ(kernelOpen(missing.c_str(), KERNEL_MODE_UPDATE, KERNEL_PERMISSION_WRITE),
              KERNEL_INVALID_HANDLE);
    EXPECT_FALSE(fs::exists(missing)) << "modes 0 and 2 never create a file";
    EXPECT_EQ(kernelOpen(root_.wstring().c_str(), KERNEL_MODE_READ, KERNEL_PERMISSION_READ),
              KERNEL_INVALID_HANDLE)
        << "a directory is no file";
    EXPECT_EQ(kernelOpen(L"", KERNEL_MODE_READ, KERNEL_PERMISSION_READ), KERNEL_INVALID_HANDLE);

    const std::wstring name = path(L"modes.pcx");
    writeDirectly(name, Bytes(300, 0xAB));

    // Read only: the content is there and a write does not get through.
    KernelHandle h = kernelOpen(name.c_str(), KERNEL_MODE_READ, KERNEL_PERMISSION_READ);
    ASSERT_NE(h, KERNEL_INVALID_HANDLE);
    EXPECT_EQ(kernelSeek(h, 0, KERNEL_SEEK_SET), 0) << "a fresh handle stands at offset 0";
    uint8_t byte = 0x11;
    EXPECT_LE(kernelWrite(h, &byte, 1), 0);
    EXPECT_EQ(kernelSeek(h, 0, KERNEL_SEEK_END), 300);
    kernelClose(h);
    EXPECT_EQ(readDirectly(name), Bytes(300, 0xAB));

    // Update keeps the content and writes in place.
    h = kernelOpen(name.c_str(), KERNEL_MODE_UPDATE, KERNEL_PERMISSION_WRITE);
    ASSERT_NE(h, KERNEL_INVALID_HANDLE);
    EXPECT_EQ(kernelSeek(h, 10, KERNEL_SEEK_SET), 10);
    EXPECT_EQ(kernelWrite(h, &byte, 1), 1);
    kernelClose(h);
    Bytes expected(300, 0xAB);
    expected[10] = 0x11;
    EXPECT_EQ(readDirectly(name), expected);

    // Create empties an existing longer file: nothing of it survives.
    h = kernelOpen(name.c_str(), KERNEL_MODE_CREATE, KERNEL_PERMISSION_WRITE);
    ASSERT_NE(h, KERNEL_INVALID_HANDLE);
    EXPECT_EQ(kernelSeek(h, 0, KERNEL_SEEK_END), 0);
    const Bytes shorter = {1, 2, 3};
    EXPECT_EQ(kernelWrite(h, shorter.data(), 3), 3);
    kernelClose(h);
    EXPECT_EQ(readDirectly(name), shorter);

    EXPECT_EQ(kernelOpen(name.c_str(), 7, KERNEL_PERMISSION_READ), KERNEL_INVALID_HANDLE) << "unknown mode";
}

TEST_F(Win32Files, WritesPastTheEndGrowTheFileByWhatWasWritten) {
    const std::wstring name = path(L"grow.pcx");
    KernelHandle h = kernelOpen(name.c_str(), KERNEL_MODE_CREATE, KERNEL_PERMISSION_WRITE);
    ASSERT_NE(h, KERNEL_INVALID_HANDLE);
    Bytes first(10, 0x5A);
    EXPECT_EQ(kernelWrite(h, first.data(), 10), 10);
    EXPECT_EQ(kernelSeek(h, 0, KERNEL_SEEK_END), 10) << "reserving room must not move the end of the file";
    // A write beyond the end leaves a gap of zero bytes.
    EXPECT_EQ(kernelSeek(h, 100, KERNEL_SEEK_SET), 100);
    Bytes second(5, 0xC3);
    EXPECT_EQ(kernelWrite(h, second.data(), 5), 5);
    EXPECT_EQ(kernelSeek(h, 0, KERNEL_SEEK_END), 105);
    // A large write in one go.
    Bytes big(3 << 20);
    for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 7 + (i >> 11));
    EXPECT_EQ(kernelWrite(h, big.data(), uint32_t(big.size())), int32_t(big.size()));
    EXPECT_EQ(kernelSeek(h, 0, KERNEL_SEEK_END), int64_t(105 + big.size()));
    kernelClose(h);

    // Laid out in one block: the first write, zeros up to 100, the second write, the large one.
    Bytes expected(105 + big.size(), 0);
    std::copy(first.begin(), first.end(), expected.begin());
    std::copy(second.begin(), second.end(), expected.begin() + 100);
    std::copy(big.begin(), big.end(), expected.begin() + 105);
    EXPECT_EQ(readDirectly(name), expected);
}

TEST_F(Win32Files, SeeksAndReadsAtTheEnd) {
    const std::wstring name = path(L"seek.pcx");
    writeDirectly(name, {1, 2, 3, 4, 5});
    KernelHandle h = kernelOpen(name.c_str(), KERNEL_MODE_READ, KERNEL_PERMISSION_READ);
    ASSERT_NE(h, KERNEL_INVALID_HANDLE);
    EXPECT_EQ(kernelSeek(h, -2, KERNEL_SEEK_END), 3);
    uint8_t buffer[8] = {};
    EXPECT_EQ(kernelRead(h, buffer, 8), 2) << "fewer than asked at the end";
    EXPECT_EQ(buffer[0], 4);
    EXPECT_EQ(buffer[1], 5);
    EXPECT_EQ(kernelRead(h, buffer, 8), 0) << "nothing left";
    EXPECT_EQ(kernelSeek(h, -1, KERNEL_SEEK_SET), -1) << "before the start";
    EXPECT_EQ(kernelSeek(h, 0, 5), -1) << "unknown origin";
    EXPECT_EQ(kernelSeek(h, 50, KERNEL_SEEK_SET), 50);
    EXPECT_EQ(kernelRead(h, buffer, 8), 0) << "beyond the end";
    // A read announced far larger than what remains only ever fills what the file holds.
    EXPECT_EQ(kernelSeek(h, 1, KERNEL_SEEK_SET), 1);
    uint8_t small[16];
    std::memset(small, 0xEE, sizeof small);
    EXPECT_EQ(kernelRead(h, small, 0xFFFFFFF0u), 4);
    EXPECT_EQ(small[0], 2);
    EXPECT_EQ(small[3], 5);
    EXPECT_EQ(small[4], 0xEE);
    kernelClose(h);
}

TEST_F(Win32Files, AFileOpenInTheKernelCanBeReadAndReplacedElsewhere) {
    // A host describes a file through a second handle while the filter holds
    // one; a test folder is removed while nothing is open.
    const std::wstring name = path(L"shared.pcx");
    writeDirectly(name, {9, 8, 7});
    KernelHandle writer = kernelOpen(name.c_str(), KERNEL_MODE_UPDATE, KERNEL_PERMISSION_WRITE);
    ASSERT_NE(writer, KERNEL_INVALID_HANDLE);
    KernelHandle reader = kernelOpen(name.c_str(), KERNEL_MODE_READ, KERNEL_PERMISSION_READ);
    ASSERT_NE(reader, KERNEL_INVALID_HANDLE);
    uint8_t byte = 1;
    EXPECT_EQ(kernelWrite(writer, &byte, 1), 1);
    EXPECT_EQ(readAll(reader), (Bytes{1, 8, 7}));
    EXPECT_EQ(readDirectly(name), (Bytes{1, 8, 7}));
    kernelClose(reader);
    kernelClose(writer);
}
