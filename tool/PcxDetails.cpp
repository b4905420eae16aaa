/*
 * Collects the offset, size and header fields of each page from the file's own structure, one
 * entry per listed offset. A listing that cannot be read gives no pages, and a HostError midway
 * keeps the pages gathered before it.
 */
#include "PcxDetails.h"

#include "HostError.h"
#include "PcxStructure.h"

namespace pcxtool {

using namespace pcxhost;

PcxDetails readPcxDetails(const std::filesystem::path& file) {
    PcxDetails details;
    DcxListing listing;
    if (!readDcxListing(file, &listing)) return details;
    details.dcx = listing.dcx;
    if (listing.offsets.empty()) listing.offsets.push_back(0);  // an empty file: the page at 0 is not there
    try {
        PcxFileReader reader(file);
        for (size_t i = 0; i < listing.offsets.size(); ++i) {
            const PageExtent extent = pageExtent(listing, int32_t(i + 1));
            PcxPageDetails page;
            page.offset = uint32_t(extent.offset);
            // Guards the subtraction: a page that ends within its header keeps encodedBytes at 0
            // instead of wrapping to a huge number.
            if (extent.end > extent.offset + PCX_HEADER_BYTES)
                page.encodedBytes = extent.end - extent.offset - PCX_HEADER_BYTES;
            PcxHeaderFields header;
            // A page that starts past the end or has an unreadable header is still added with its
            // defaults, so entry i remains page i + 1.
            if (extent.offset < listing.fileSize && readPcxHeader(reader, extent.offset, &header)) {
                page.version = header.version;
                page.encoding = header.encoding;
                page.bitsPerPlane = header.bitsPerPlane;
                page.planes = header.planes;
                page.storedRaw = isStoredRaw(reader, extent, header);
            }
            details.pages.push_back(page);
        }
    } catch (const HostError&) {
        // What could not be read is left out.
    }
    return details;
}

}  // namespace pcxtool
