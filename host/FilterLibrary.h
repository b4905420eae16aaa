// The filter as a host toolkit sees it: a dynamic library found by file name,
// whose four entry points are looked up by name.
#ifndef PCXHOST_FILTER_LIBRARY_H
#define PCXHOST_FILTER_LIBRARY_H

#include <filesystem>
#include <string>

#include "pcxflt.h"

namespace pcxhost {

using FltLoadFunction = ResultCode (*)(LoadRequest*);
using FltInfoFunction = ResultCode (*)(InfoRequest*);
using FltSaveFunction = ResultCode (*)(SaveRequest*);
using FltDeletePageFunction = ResultCode (*)(DeletePageRequest*);

// A loaded filter library. Construction throws HostError when the library
// cannot be loaded or lacks one of the four entry points; the library is
// unloaded again in that case and when the object is destroyed.
class FilterLibrary {
   public:
    explicit FilterLibrary(const std::filesystem::path& file);
    ~FilterLibrary();
    FilterLibrary(const FilterLibrary&) = delete;
    FilterLibrary& operator=(const FilterLibrary&) = delete;

    const std::filesystem::path& file() const { return file_; }

    FltLoadFunction load = nullptr;
    FltInfoFunction info = nullptr;
    FltSaveFunction save = nullptr;
    FltDeletePageFunction deletePage = nullptr;

   private:
    std::filesystem::path file_;
    void* library_ = nullptr;
};

// The filter a host loads when it names none itself: `named` when given, else
// $PCX_FILTER, else the filter beside the binary that holds this host code
// (the host library) or beside the running program, by its SONAME or its
// file name; else `installed` (a path from the program's folder to where an
// installation keeps the filter, as pcxtool knows it); failing all, the
// SONAME (or the file name) for the system's own library search.
std::filesystem::path findFilter(const std::filesystem::path& named = {},
                                 const std::filesystem::path& installed = {});

// What differs between operating systems, one source file per system
// (FilterLibrary_posix.cpp, FilterLibrary_win32.cpp).
namespace platform {

// The loaded library, or null with a reason in error.
void* openLibrary(const std::filesystem::path& file, std::string& error);
void* findSymbol(void* library, const char* name);
void closeLibrary(void* library);

// The filter's file name as the build makes it ("libpcxflt.so", "pcxflt.dll").
const char* filterFileName();
// The folder of the running program, empty when it cannot be told.
std::filesystem::path executableDirectory();
// The folder of the binary (program or shared library) holding this code.
std::filesystem::path moduleDirectory();
bool stderrIsTerminal();

}  // namespace platform
}  // namespace pcxhost

#endif  // PCXHOST_FILTER_LIBRARY_H
