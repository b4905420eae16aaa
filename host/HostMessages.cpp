// The host's messages: a failure with its reason, a page's damage.
#include "DisplayName.h"
#include "FileReason.h"
#include "HostInternal.h"

namespace pcxhost {
namespace detail {

HostError failure(ResultCode code, const std::filesystem::path& file, int32_t page,
                  const std::string& cause) {
    switch (code) {
        case RESULT_OPEN_FAILED:
        case RESULT_CREATE_FAILED:
        case RESULT_READ_FAILED:
        case RESULT_WRITE_FAILED:
        case RESULT_SEEK_FAILED: break;
        default: {
            // The filter may name the failure by what it left (a header it
            // could not read is a bad format); the user hears the cause too.
            KernelFileError error;
            if (kernelLastFileError(&error) < 0) return HostError(code, file, page);
            const char* what = error.operation == KERNEL_OP_OPEN    ? "Opening"
                               : error.operation == KERNEL_OP_WRITE ? "Writing"
                               : error.operation == KERNEL_OP_SEEK  ? "Moving in"
                                                                    : "Reading";
            std::string reason = fileReason(code, file);
            return HostError(code, file, page,
                             resultText(code) + " " + what + " the file failed" +
                                 (reason.empty() ? "" : ": " + reason) + ".");
        }
    }
    if (!cause.empty()) return HostError(code, file, page, resultSentence(code, cause));
    std::string reason = fileReason(code, file);
    if (!reason.empty()) return HostError(code, file, page, resultSentence(code, reason));
    return HostError(code, file, page);
}

HostError describeFailure(ResultCode code, const std::filesystem::path& file, int32_t page) {
    // Named before the header is read again, which clears the kernel's record of a failed read.
    HostError named = failure(code, file, page);
    if (code == RESULT_BAD_FORMAT) {
        try {
            DcxListing listing;
            PcxHeaderFields header;
            PcxFileReader reader(file);
            if (readDcxListing(reader.handle(), &listing) && !pointsPastEnd(listing, page) &&
                readPcxHeader(reader, pageExtent(listing, page).offset, &header) &&
                header.manufacturer == 10 && header.planes == 4 && header.bitsPerPlane == 8)
                return HostError(code, file, page,
                                 "4 planes of 8 bits: RGBA PCX is not a depth the filter reads.");
        } catch (const HostError&) {
            // The header cannot be read again: the filter's code says it all.
        }
    }
    return named;
}

}  // namespace detail

std::string describeDamage(const PageDamage& damage) {
    std::string text;
    if (!damage.file.empty()) text += displayName(damage.file) + ": ";
    if (damage.page > 0) text += "page " + std::to_string(damage.page) + ": ";
    switch (damage.kind) {
        case PageDamage::DataRunsOut:
            return text + "the data ends at about row " + std::to_string(damage.row) + " of " +
                   std::to_string(damage.height) + "; the rows after it are made up.";
        case PageDamage::StoredRaw:
            return text +
                   "the header says the data is stored uncompressed (encoding 0); it is decoded as "
                   "run-length "
                   "data, as most such files need, which gives a wrong picture if the bytes really are raw.";
    }
    return text;
}

}  // namespace pcxhost
