// The four entry points the host finds by name. Each checks its request and
// runs one driver to its end on the caller's thread.
#include "PageDelete.h"
#include "PageInfo.h"
#include "PageLoad.h"
#include "PageSave.h"
#include "kernel.h"
#include "pcxflt.h"

extern "C" {

PCXFLT_EXPORT ResultCode fltLoad(LoadRequest* request) {
    if (request == nullptr) return RESULT_NULL_ARGUMENT;
    return pcxLoadPage(request);
}

PCXFLT_EXPORT ResultCode fltInfo(InfoRequest* request) {
    if (request == nullptr) return RESULT_NULL_ARGUMENT;
    return pcxGetInfo(request);
}

PCXFLT_EXPORT ResultCode fltSave(SaveRequest* request) {
    if (request == nullptr) return RESULT_NULL_ARGUMENT;
    return pcxSavePage(request);
}

PCXFLT_EXPORT ResultCode fltDeletePage(DeletePageRequest* request) {
    if (request == nullptr) return RESULT_NULL_ARGUMENT;
    if (request->fileName == nullptr) return RESULT_NO_FILE_NAME;
    KernelHandle handle = kernelOpen(request->fileName, KERNEL_MODE_UPDATE, KERNEL_PERMISSION_WRITE);
    if (handle == KERNEL_INVALID_HANDLE) return RESULT_OPEN_FAILED;
    ResultCode result = dcxDeletePage(handle, request->pageNumber);
    kernelClose(handle);
    return result;
}

}  // extern "C"
