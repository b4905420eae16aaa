// File names as pcxtool and the conversion layer hold them: UTF-8 text. On
// Windows a path made from narrow text would take it in the ANSI code page,
// so the conversions go through UTF-16 explicitly there; elsewhere they are
// the identity.
#ifndef PCXHOST_UTF8_PATH_H
#define PCXHOST_UTF8_PATH_H

#include <filesystem>
#include <string>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

namespace pcxhost {

inline std::filesystem::path pathFromUtf8(const std::string& text) {
#ifdef _WIN32
    std::wstring wide(size_t(MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0)),
                      L'\0');
    if (!wide.empty())
        MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), wide.data(), int(wide.size()));
    return std::filesystem::path(wide);
#else
    return std::filesystem::path(text);
#endif
}

#ifdef _WIN32
inline std::string utf8FromWide(const wchar_t* wide) {
    int length = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (length <= 1) return {};
    std::string text(size_t(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, -1, text.data(), length, nullptr, nullptr);
    text.resize(size_t(length - 1));
    return text;
}
#endif

// A path as UTF-8 text.
inline std::string utf8FromPath(const std::filesystem::path& path) {
#ifdef _WIN32
    return utf8FromWide(path.c_str());
#else
    return path.string();
#endif
}

}  // namespace pcxhost

#endif  // PCXHOST_UTF8_PATH_H
