// A filter DLL built wrong on purpose, for the self-test of the export and
// import check: fltSave is missing, fltDeletePage is exported under a
// decorated name, two further symbols are exported (one by ordinal alone),
// and the kernel is imported by name and by an ordinal that is no kernel
// operation.
#include <cstdint>

extern "C" {
__declspec(dllimport) void* kernelAlloc(uint64_t count, uint64_t size, int32_t line, const wchar_t* file);
__declspec(dllimport) void kernelBogus(void);

int fltLoad(void*) { return kernelAlloc(1, 1, __LINE__, L"bad_filter.cpp") != nullptr; }
int fltInfo(void*) {
    kernelBogus();
    return 1;
}
int fltDeletePage(void*) { return 1; }
int helperExport(void) { return 2; }
int ordinalOnly(void) { return 3; }
}
