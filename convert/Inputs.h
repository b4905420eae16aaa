// The page sources of a conversion: files of every readable format told by
// their content (PCX and DCX through the filter, the rest through the picture
// library), standard input and pipes, and the pages a user names (1-3,5,last).
#ifndef PCXHOST_INPUTS_H
#define PCXHOST_INPUTS_H

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Document.h"
#include "Host.h"
#include "ImageFiles.h"
#include "PageFiles.h"
#include "Picture.h"
#include "RequestError.h"
#include "RowSink.h"
#include "TempFile.h"

namespace pcxhost {

// Pages named as users name them: "1-3,5,last", "2-", "last", and pages
// counted back from the last: "last-1" (the one before the last),
// "last-2-" (the last three); empty for all.
class PageSelection {
   public:
    PageSelection() = default;  // every page
    // Throws RequestError for text that names no pages.
    static PageSelection parse(const std::string& text);
    static PageSelection single(int32_t page);
    // One page as parse reads it ("last", "last-2"); RequestError for text
    // that names none, or more than one.
    static PageSelection onePage(const std::string& text);
    bool all() const { return ranges_.empty(); }
    // The page numbers in the order named; HostError RESULT_PAGE_OUT_OF_RANGE
    // for a page the file does not have.
    std::vector<int32_t> resolve(int32_t count, const std::filesystem::path& file) const;

   private:
    struct Range {
        // A page number from 1, or 0 - N for N pages before the last.
        int32_t first, last;
        std::string text;  // as it was written, for messages
    };
    std::vector<Range> ranges_;
};

struct InputPage {
    std::filesystem::path file;
    FileFormat format = FileFormat::Unknown;
    int32_t page = 1;    // from 1
    int32_t count = 1;   // pages of the file
    std::string source;  // the input's name as given (UTF-8), for the record of what was written
};

// The inputs of one command. Standard input ("-") and anything that is not a
// regular file (a FIFO, /dev/stdin) is first copied into a temporary file,
// since the filter seeks; the copies go when the command ends.
class Inputs {
   public:
    explicit Inputs(const PcxHost& host) : host_(host) {}
    ~Inputs();
    Inputs(const Inputs&) = delete;
    Inputs& operator=(const Inputs&) = delete;

    // The file to read for a name on the command line.
    std::filesystem::path open(const std::string& name);
    // The format of a file by its content; HostError naming the formats read
    // when it is none of them.
    FileFormat formatOf(const std::filesystem::path& file) const;
    std::vector<InputPage> pagesOf(const std::filesystem::path& file, const PageSelection& pages);
    // The pages of the inputs named on the command line, in order.
    std::vector<InputPage> pagesOf(const std::vector<std::string>& names, const PageSelection& pages);
    Picture load(const InputPage& page);
    // What the file says of the page without decoding it (not for PCX and DCX).
    PageFacts describe(const InputPage& page);
    // The page as a source of rows: its size, depth as stored and resolution
    // (of a PCX or DCX page as the filter describes it, of any other as its
    // file says without decoding it), and its rows at its own depth with
    // their palette (as the filter delivers them, or fed from the picture at
    // the depth a save would choose for it where it came with fewer than 8 bits).
    PageInfo describePage(const InputPage& page);
    void loadRows(const InputPage& page, RowSink& sink);
    // The page's own JPEG bytes when it can go into a PDF unchanged.
    std::vector<uint8_t> jpegData(const InputPage& page);
    // The page's own G4 data when it can go into a PDF unchanged (empty data otherwise).
    G4Page g4Data(const InputPage& page);
    // The pages as pages to write, each loaded when its turn comes, with a new
    // resolution when xDpi and yDpi are given.
    std::vector<NewPage> newPages(const std::vector<InputPage>& pages, PageEncoding encoding,
                                  int32_t xDpi = 0, int32_t yDpi = 0);

    const PcxHost& host() const { return host_; }

   private:
    struct Open {
        std::filesystem::path file;
        std::mutex lock;
        std::unique_ptr<PageReader> reader;
    };
    std::shared_ptr<Open> reader(const std::filesystem::path& file);

    const PcxHost& host_;
    std::mutex lock_;
    std::list<std::shared_ptr<Open>> open_;  // the most recently used first
    std::vector<std::filesystem::path> spooled_;
    std::vector<std::unique_ptr<RemovedOnInterrupt>> spooledOnInterrupt_;
};

// The message with every copy of an input (of standard input, a pipe, a
// device) named as the input was given on the command line: "-",
// "/dev/stdin". The copy is what the filter and the picture library read,
// so their messages name it; the user never gave its name.
std::string asGiven(const std::string& message);

// Standard input and output carry bytes untranslated (on Windows too).
void setBinaryMode(std::FILE* stream);

}  // namespace pcxhost

#endif  // PCXHOST_INPUTS_H
