#include "Inputs.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "DepthConversion.h"
#include "DisplayName.h"
#include "FileOpen.h"
#include "FileReason.h"
#include "ResultCodes.h"
#include "TempFile.h"
#include "Utf8Path.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace pcxhost {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void notAPageList(const std::string& whole) {
    throw RequestError("'" + whole + "' is not a list of pages such as 1-3,5,last");
}

// The number of up to 4 digits at item[at], at moves past it; low is the
// least it may be.
int32_t digitsAt(const std::string& item, size_t& at, int32_t low, const std::string& whole) {
    const size_t end = std::min(item.find_first_not_of("0123456789", at), item.size());
    if (end == at || end - at > 4) notAPageList(whole);
    const int32_t number = std::stoi(item.substr(at, end - at));
    if (number < low) throw RequestError("pages are numbered from 1, in '" + whole + "'");
    at = end;
    return number;
}

// A page at item[at]: a number, "last", or "last-N" (0 - N: N pages before
// the last); at moves past it.
int32_t pageAt(const std::string& item, size_t& at, const std::string& whole) {
    if (item.compare(at, 4, "last") != 0) return digitsAt(item, at, 1, whole);
    at += 4;
    if (at + 1 < item.size() && item[at] == '-' && std::isdigit(static_cast<unsigned char>(item[at + 1]))) {
        ++at;
        return -digitsAt(item, at, 0, whole);
    }
    return 0;
}

// The copies of inputs made so far, each under its name as messages show
// it, and the name the input was given as.
std::mutex givenLock;
std::vector<std::pair<std::string, std::string>> givenNames;

void nameCopy(const fs::path& copy, const std::string& given) {
    const std::string shownGiven = displayName(given);
    std::lock_guard<std::mutex> guard(givenLock);
    // The name as messages quote it first, then the bare name.
    givenNames.emplace_back(displayName(copy), shownGiven);
    if (copy.string() != givenNames.back().first) givenNames.emplace_back(copy.string(), shownGiven);
}

std::string pagesOfCount(int32_t count) {
    return "the file has " + std::to_string(count) + (count == 1 ? " page." : " pages.");
}

// f's result, the picture library's failures reported as the host's; with
// the page's number when the file has more than one.
template <typename F>
auto asHostErrors(F&& f, int32_t page = 0, int32_t count = 1) {
    try {
        return f();
    } catch (const PictureError& error) {
        throw HostError(error, count > 1 ? page : 0);
    }
}

}  // namespace

PageSelection PageSelection::parse(const std::string& text) {
    PageSelection selection;
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        const std::string item = text.substr(start, comma - start);
        Range range{1, 0, item};
        size_t at = 0;
        if (item == "-") {
            // 1 to the last, as a range that leaves out both ends
        } else if (!item.empty() && item[0] == '-') {
            at = 1;
            range.last = pageAt(item, at, text);
        } else {
            range.first = range.last = pageAt(item, at, text);
            if (at < item.size() && item[at] == '-') {
                ++at;
                range.last = at == item.size() ? 0 : pageAt(item, at, text);
            }
        }
        if (at != item.size()) notAPageList(text);
        // Both ends counted the same way can be compared here; a range from a
        // number to a page counted from the last is checked against the file.
        if (range.first <= 0 && range.last > 0)
            throw RequestError("the range '" + item +
                               "' starts from the last page and ends at a page number; count both ends "
                               "the same way");
        if ((range.first > 0) == (range.last > 0) && range.first > range.last)
            throw RequestError("the range '" + item + "' runs backwards");
        selection.ranges_.push_back(range);
        start = comma + 1;
    }
    return selection;
}

PageSelection PageSelection::onePage(const std::string& text) {
    PageSelection selection = parse(text);
    if (selection.ranges_.size() != 1 || selection.ranges_.front().first != selection.ranges_.front().last)
        throw RequestError("'" + text + "' is not one page such as 3, last or last-1");
    return selection;
}

PageSelection PageSelection::single(int32_t page) {
    PageSelection selection;
    selection.ranges_.push_back(Range{page, page, std::to_string(page)});
    return selection;
}

std::vector<int32_t> PageSelection::resolve(int32_t count, const fs::path& file) const {
    std::vector<int32_t> pages;
    if (ranges_.empty()) {
        for (int32_t p = 1; p <= count; ++p) pages.push_back(p);
        return pages;
    }
    for (const Range& range : ranges_) {
        const int32_t first = range.first > 0 ? range.first : count + range.first;
        const int32_t last = range.last > 0 ? range.last : count + range.last;
        if (first < 1 || last < 1)
            throw HostError(RESULT_PAGE_OUT_OF_RANGE, file, 0,
                            "'" + range.text + "' counts back past page 1: " + pagesOfCount(count));
        if (first > count) throw HostError(RESULT_PAGE_OUT_OF_RANGE, file, first, pagesOfCount(count));
        if (last > count) throw HostError(RESULT_PAGE_OUT_OF_RANGE, file, last, pagesOfCount(count));
        if (first > last)
            throw HostError(RESULT_PAGE_OUT_OF_RANGE, file, 0,
                            "the range '" + range.text + "' runs backwards: " + pagesOfCount(count));
        for (int32_t p = first; p <= last; ++p) pages.push_back(p);
    }
    return pages;
}

Inputs::~Inputs() {
    open_.clear();
    for (const fs::path& file : spooled_) {
        std::error_code ignored;
        fs::remove(file, ignored);
    }
    spooledOnInterrupt_.clear();
}

fs::path Inputs::open(const std::string& name) {
    const fs::path path = pathFromUtf8(name);
    std::error_code error;
    const bool standardInput = name == "-";
    // A missing file or a folder goes on as it is, to be refused with the reason.
    if (!standardInput &&
        (!fs::exists(path, error) || fs::is_regular_file(path, error) || fs::is_directory(path, error)))
        return path;
    // Standard input, a FIFO or a device: its bytes into a file of our own.
    std::FILE* in = standardInput ? stdin : openFile(path, "rb");
    if (in == nullptr) return path;  // the open failure is reported where the file is read
    if (standardInput) setBinaryMode(stdin);
    // A file of our own (0600, created exclusively): no other user reads the
    // picture or puts a link under its name.
    fs::path copy;
    std::unique_ptr<RemovedOnInterrupt> removedOnInterrupt;
    std::FILE* out = nullptr;
    try {
        out = createPrivateTemporary("pcxtool", ".in", &copy, &removedOnInterrupt);
    } catch (const HostError&) {
        if (!standardInput) std::fclose(in);
        throw;
    }
    spooled_.push_back(copy);
    spooledOnInterrupt_.push_back(std::move(removedOnInterrupt));
    char block[1 << 16];
    size_t got = 0;
    int writeFailure = 0;
    while ((got = std::fread(block, 1, sizeof block, in)) > 0)
        if (writeFailure == 0 && std::fwrite(block, 1, got, out) != got) writeFailure = errno;
    const bool readFailed = std::ferror(in) != 0;
    if (!standardInput) std::fclose(in);
    if (std::fclose(out) != 0 && writeFailure == 0) writeFailure = errno;
    if (writeFailure != 0)
        throw HostError(HOST_FILE_FAILED, copy, 0,
                        "cannot hold a copy of the input there: " + systemReason(writeFailure) + ".");
    if (readFailed)
        throw HostError(HOST_FILE_FAILED, standardInput ? fs::path("-") : path, 0,
                        "cannot read the input whole.");
    nameCopy(copy, name);
    return copy;
}

FileFormat Inputs::formatOf(const fs::path& file) const {
    // A file that cannot be opened (or a folder) goes to the filter, which
    // names the failure.
    std::error_code error;
    if (fs::is_directory(file, error)) return FileFormat::Pcx;
    std::FILE* f = openFile(file, "rb");
    if (f == nullptr) return FileFormat::Pcx;
    std::fclose(f);
    const FileFormat format = sniffFile(file);
    if (format == FileFormat::Unknown || !canRead(format))
        throw HostError(HOST_BAD_PICTURE, file, 0,
                        "the file is not a picture this build reads (" + readableFormats() + ").");
    return format;
}

std::shared_ptr<Inputs::Open> Inputs::reader(const fs::path& file) {
    std::shared_ptr<Open> entry;
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (auto it = open_.begin(); it != open_.end(); ++it)
            if ((*it)->file == file) {
                entry = *it;
                open_.erase(it);
                break;
            }
        if (!entry) {
            entry = std::make_shared<Open>();
            entry->file = file;
        }
        open_.push_front(entry);
        // A few files stay open, so that a long list of inputs does not hold
        // every one of them in memory.
        while (open_.size() > 4) open_.pop_back();
    }
    std::lock_guard<std::mutex> guard(entry->lock);
    if (!entry->reader)
        entry->reader = asHostErrors([&] { return openPageReader(file, host_.options().maxPixels); });
    return entry;
}

std::vector<InputPage> Inputs::pagesOf(const std::vector<std::string>& names,
                                       const PageSelection& selection) {
    std::vector<InputPage> pages;
    for (const std::string& name : names) {
        std::vector<InputPage> more = pagesOf(open(name), selection);
        for (InputPage& page : more) page.source = name;
        pages.insert(pages.end(), more.begin(), more.end());
    }
    return pages;
}

std::vector<NewPage> Inputs::newPages(const std::vector<InputPage>& pages, PageEncoding encoding,
                                      int32_t xDpi, int32_t yDpi) {
    std::vector<NewPage> out;
    const bool newResolution = xDpi > 0 && yDpi > 0;
    for (const InputPage& input : pages) {
        NewPage page{[this, input, xDpi, yDpi, newResolution] {
                         Picture picture = load(input);
                         if (newResolution) picture.xDpi = xDpi, picture.yDpi = yDpi;
                         return picture;
                     },
                     encoding,
                     {}};
        // A PCX page keeps its packed rows, unless it is to take a new resolution.
        if (isPcxFormat(input.format) && !newResolution) page.from = PcxPage{input.file, input.page};
        out.push_back(std::move(page));
    }
    return out;
}

std::vector<InputPage> Inputs::pagesOf(const fs::path& file, const PageSelection& selection) {
    const FileFormat format = formatOf(file);
    int32_t count = 1;
    if (isPcxFormat(format)) {
        count = host_.describe(file, 1).pageCount;
    } else {
        std::shared_ptr<Open> entry = reader(file);
        std::lock_guard<std::mutex> guard(entry->lock);
        count = entry->reader->pageCount();
    }
    std::vector<InputPage> pages;
    for (int32_t page : selection.resolve(count, file))
        pages.push_back(InputPage{file, format, page, count, utf8FromPath(file)});
    return pages;
}

Picture Inputs::load(const InputPage& page) {
    if (isPcxFormat(page.format)) return host_.loadPicture(page.file, page.page);
    std::shared_ptr<Open> entry = reader(page.file);
    std::lock_guard<std::mutex> guard(entry->lock);
    return asHostErrors([&] { return entry->reader->read(page.page); }, page.page, page.count);
}

PageFacts Inputs::describe(const InputPage& page) {
    std::shared_ptr<Open> entry = reader(page.file);
    std::lock_guard<std::mutex> guard(entry->lock);
    return asHostErrors([&] { return entry->reader->describe(page.page); }, page.page, page.count);
}

PageInfo Inputs::describePage(const InputPage& page) {
    if (isPcxFormat(page.format)) return host_.describe(page.file, page.page);
    const PageFacts facts = describe(page);
    PageInfo info;
    info.pageNumber = page.page;
    info.pageCount = page.count;
    info.width = facts.width;
    info.height = facts.height;
    info.bitsPerPixel = facts.bitsPerPixel;
    info.xDpi = facts.xDpi;
    info.yDpi = facts.yDpi;
    info.compression = facts.compression;
    return info;
}

void Inputs::loadRows(const InputPage& page, RowSink& sink) {
    if (isPcxFormat(page.format)) return host_.loadPage(page.file, page.page, sink);
    const Picture picture = load(page);
    // A picture that came with fewer than 8 bits a pixel (a fax page, a PNG
    // of 16 colours) goes at the depth that keeps its colours, as a save
    // would choose it: a fax page's rows are rows of 1 bit a pixel.
    feedPicture(picture, sink, picture.sourceDepth < 8 ? naturalDepth(picture) : 0);
}

std::vector<uint8_t> Inputs::jpegData(const InputPage& page) {
    if (page.format != FileFormat::Jpeg) return {};
    std::shared_ptr<Open> entry = reader(page.file);
    std::lock_guard<std::mutex> guard(entry->lock);
    return asHostErrors([&] { return entry->reader->jpegData(page.page); }, page.page, page.count);
}

G4Page Inputs::g4Data(const InputPage& page) {
    if (page.format != FileFormat::Tiff) return {};
    std::shared_ptr<Open> entry = reader(page.file);
    std::lock_guard<std::mutex> guard(entry->lock);
    return asHostErrors([&] { return entry->reader->g4Data(page.page); }, page.page, page.count);
}

std::string asGiven(const std::string& message) {
    std::string text = message;
    std::lock_guard<std::mutex> guard(givenLock);
    for (const auto& [copy, given] : givenNames)
        for (size_t at = text.find(copy); at != std::string::npos; at = text.find(copy, at + given.size()))
            text.replace(at, copy.size(), given);
    return text;
}

void setBinaryMode(std::FILE* stream) {
#ifdef _WIN32
    _setmode(_fileno(stream), _O_BINARY);
#else
    (void)stream;
#endif
}

}  // namespace pcxhost
