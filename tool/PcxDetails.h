// What a PCX or DCX file holds beneath what the filter describes, for those
// who debug PCX files: the directory's page offsets, each header's version,
// planes and bits per plane, the palette the page gets, its encoded bytes,
// whether it is stored uncompressed.
#ifndef PCXTOOL_PCX_DETAILS_H
#define PCXTOOL_PCX_DETAILS_H

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace pcxtool {

struct PcxPageDetails {
    uint32_t offset = 0;        // where the page's header starts (0 in a PCX file)
    uint64_t encodedBytes = 0;  // to where the page ends: the next page's start or the end of the file
    int32_t version = -1;       // -1 when the header could not be read
    int32_t encoding = 0;
    bool storedRaw = false;  // pcxhost::isStoredRaw: the host reads its rows as they are
    int32_t planes = 0;
    int32_t bitsPerPlane = 0;
    // The palette the page gets, as the filter delivers it (pcxhost::PagePalette::kind:
    // "header (16 colours)", "256-colour trailer", ...): asked of the filter by info
    // for the pages it describes, empty until then.
    std::string palette;
};

struct PcxDetails {
    bool dcx = false;
    std::vector<PcxPageDetails> pages;  // in the directory's order
};

// Reads the directory and the headers as they are (PcxStructure.h); never
// fails: what cannot be read is left at its defaults.
PcxDetails readPcxDetails(const std::filesystem::path& file);

}  // namespace pcxtool

#endif  // PCXTOOL_PCX_DETAILS_H
