// The tool's inputs: PCX and DCX files (as many pages as they hold) and
// pictures in the formats the host reads.
#ifndef PCXTOOL_INPUTS_H
#define PCXTOOL_INPUTS_H

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "Document.h"
#include "Host.h"
#include "Picture.h"

namespace pcxtool {

enum class InputKind { Pcx, Picture };

// A picture by its first bytes (PNG, PNM); anything else is left to the filter.
InputKind sniff(const std::filesystem::path& file);

struct InputPage {
    std::filesystem::path file;
    InputKind kind;
    int32_t page;   // 1-based
    int32_t count;  // pages of the file
};

// The pages of one input: all of them (page 0) or the one asked for.
std::vector<InputPage> pagesOf(const pcxhost::PcxHost& host, const std::filesystem::path& file, int32_t page);
// The same for every input named, in order.
std::vector<InputPage> pagesOf(const pcxhost::PcxHost& host, const std::vector<std::string>& names,
                               int32_t page);

pcxhost::Picture loadInput(const pcxhost::PcxHost& host, const InputPage& input);
// A PNG or PNM input; its failures are reported as the host's.
pcxhost::Picture readInput(const pcxhost::PcxHost& host, const std::filesystem::path& file);

// The pages as pages to write, each loaded when its turn comes.
std::vector<pcxhost::NewPage> newPages(const pcxhost::PcxHost& host, const std::vector<InputPage>& pages,
                                       pcxhost::PageEncoding encoding);

}  // namespace pcxtool

#endif  // PCXTOOL_INPUTS_H
