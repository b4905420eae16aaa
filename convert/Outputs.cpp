// The page sinks: every writable format, in a file of its own or into
// standard output.
#include "Outputs.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#ifdef __linux__
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "DisplayName.h"
#include "Document.h"
#include "FileOpen.h"
#include "FileReason.h"
#include "PageFiles.h"
#include "ResultCodes.h"
#include "TempFile.h"
#include "Utf8Path.h"

namespace pcxhost {

namespace fs = std::filesystem;

FileFormat outputFormat(const fs::path& file) { return outputFormatOf(file.string()); }

bool holdsPageNumber(const std::string& name) {
    for (size_t i = 0; i < name.size(); ++i) {
        if (name[i] != '%') continue;
        if (i + 1 < name.size() && name[i + 1] == '%') {
            ++i;
            continue;
        }
        size_t j = i + 1;
        while (j < name.size() && std::isdigit(static_cast<unsigned char>(name[j]))) ++j;
        if (j < name.size() && name[j] == 'd') return true;
    }
    return false;
}

fs::path pageFileName(const std::string& pattern, int32_t page, int32_t count) {
    if (pattern.find('%') != std::string::npos) {
        std::string out;
        bool used = false;
        for (size_t i = 0; i < pattern.size(); ++i) {
            if (pattern[i] != '%') {
                out += pattern[i];
                continue;
            }
            if (i + 1 < pattern.size() && pattern[i + 1] == '%') {
                out += '%';
                ++i;
                continue;
            }
            size_t j = i + 1;
            bool zero = j < pattern.size() && pattern[j] == '0';
            size_t widthStart = j;
            while (j < pattern.size() && std::isdigit(static_cast<unsigned char>(pattern[j]))) ++j;
            if (j >= pattern.size() || pattern[j] != 'd' || used)
                throw RequestError("the pattern " + displayName(pattern, NameQuotes::Always) +
                                   " may hold one page number: %d or %0Nd");
            int width = j > widthStart ? std::stoi(pattern.substr(widthStart, j - widthStart)) : 0;
            std::string number = std::to_string(page);
            if (int(number.size()) < width) number.insert(0, size_t(width) - number.size(), zero ? '0' : ' ');
            out += number;
            used = true;
            i = j;
        }
        return pathFromUtf8(out);
    }
    fs::path base = pathFromUtf8(pattern);
    std::string number = std::to_string(page);
    size_t digits = std::to_string(std::max(count, 1)).size();
    if (number.size() < digits) number.insert(0, digits - number.size(), '0');
    fs::path name = pathFromUtf8(base.stem().string() + "-" + number + base.extension().string());
    return base.parent_path() / name;
}

FileFormat outputFormatOf(const std::string& name) {
    const bool bare = name.find('.') == std::string::npos && name.find('/') == std::string::npos;
    FileFormat format = formatOf(pathFromUtf8(bare ? "x." + name : name));
    if (format == FileFormat::Unknown || !canWrite(format))
        throw RequestError("cannot tell an output format from " + displayName(name, NameQuotes::Always) +
                           "; this build writes " + writableExtensions());
    return format;
}

bool isMultiPageFormat(FileFormat format) { return holdsManyPages(format); }

namespace {

void checkPageCount(const std::vector<InputPage>& pages, const fs::path& target, FileFormat format) {
    if (pages.empty()) throw HostError(HOST_BAD_REQUEST, target, 0, "there is no page to write.");
    if (pages.size() > 1 && !isMultiPageFormat(format))
        throw HostError(HOST_BAD_REQUEST, target, 0,
                        "a " + formatName(format) + " file holds one page only.");
    if (format == FileFormat::Dcx && pages.size() > size_t(MAX_DCX_PAGES))
        throw HostError(HOST_BAD_REQUEST, target, 0,
                        "a DCX file holds at most " + std::to_string(MAX_DCX_PAGES) + " pages.");
}

// Writes the pages into the file of that name as it is, from its start: a
// temporary file, or standard output under a name of its own.
void writePagesInto(Inputs& inputs, const std::vector<InputPage>& pages, const fs::path& path,
                    FileFormat format, const OutputOptions& options, const PageOutcome& onPage) {
    const PcxHost& host = inputs.host();
    const PageEncoding encoding{options.depth, options.dither};
    if (format == FileFormat::Dcx) {
        writeDcxInto(host, path, inputs.newPages(pages, encoding, options.xDpi, options.yDpi), onPage);
        return;
    }
    const bool newDpi = options.xDpi > 0 && options.yDpi > 0;
    auto prepared = [&](Picture picture) {
        if (newDpi) picture.xDpi = options.xDpi, picture.yDpi = options.yDpi;
        return picture;
    };
    const InputPage& only = pages.front();
    if (format == FileFormat::Pcx) {
        SaveOptions save;
        save.depth = options.depth;
        save.dither = options.dither;
        save.placement = Placement::NewPcx;
        if ((only.format == FileFormat::Png || only.format == FileFormat::Pnm ||
             only.format == FileFormat::Bmp) &&
            !newDpi) {
            // Row by row from the file: memory does not grow with the picture.
            std::unique_ptr<PictureRows> rows = openPageRows(only.file, host.options().maxPixels);
            host.savePage(path, *rows, save);
        } else if (isPcxFormat(only.format) && !newDpi) {
            host.copyPage(only.file, only.page, path, save);
        } else {
            host.savePage(path, prepared(inputs.load(only)), save);
        }
        return;
    }
    if ((format == FileFormat::Png || isPnmFormat(format)) && options.depth == 0 && !newDpi &&
        (only.format == FileFormat::Png || only.format == FileFormat::Pnm ||
         only.format == FileFormat::Bmp)) {
        // Row by row from the file into the file.
        std::unique_ptr<PictureRows> rows = openPageRows(only.file, host.options().maxPixels);
        std::unique_ptr<RowSink> sink = makeImageWriter(path, format, ImageWriteOptions{options.pngLevel});
        feedRows(*rows, *sink);
        return;
    }
    if ((format == FileFormat::Png || isPnmFormat(format)) && isPcxFormat(only.format) &&
        options.depth == 0 && !newDpi) {
        // A page at its own depth is streamed as the filter delivers it.
        std::unique_ptr<RowSink> sink = makeImageWriter(path, format, ImageWriteOptions{options.pngLevel});
        host.loadPage(only.file, only.page, *sink);
        return;
    }
    WriteOptions write;
    write.quality = options.quality;
    write.image.pngLevel = options.pngLevel;
    std::unique_ptr<PageWriter> writer = openPageWriter(path, format, write);
    size_t written = 0;
    for (size_t i = 0; i < pages.size(); ++i) {
        const InputPage& page = pages[i];
        // What is read of a page is read before anything of it is written:
        // with onPage, a page that cannot be read is left out whole.
        bool unreadable = false;
        auto reading = [&](auto&& read) {
            try {
                read();
            } catch (const HostError& error) {
                if (!onPage) throw;
                onPage(i, &error);
                unreadable = true;
            }
        };
        bool added = false;
        // A JPEG page, or a fax page of one G4 strip, goes into a PDF as its
        // own bytes when no option changes its pixels: nothing is decoded or
        // encoded again.
        if (format == FileFormat::Pdf && options.depth == 0 && page.format == FileFormat::Jpeg) {
            std::vector<uint8_t> jpeg;
            Picture shape;
            reading([&] {
                jpeg = inputs.jpegData(page);
                if (jpeg.empty()) return;
                const PageFacts facts = inputs.describe(page);
                shape.width = facts.width;
                shape.height = facts.height;
                shape.kind = facts.bitsPerPixel == 8 ? PixelKind::Grey : PixelKind::Rgb;
                shape.xDpi = facts.xDpi;
                shape.yDpi = facts.yDpi;
            });
            if (unreadable) continue;
            added = !jpeg.empty() && writer->addJpeg(jpeg, prepared(shape));
        }
        if (!added && format == FileFormat::Pdf && options.depth == 0 && page.format == FileFormat::Tiff) {
            G4Page g4;
            reading([&] { g4 = inputs.g4Data(page); });
            if (unreadable) continue;
            if (newDpi) g4.xDpi = options.xDpi, g4.yDpi = options.yDpi;
            added = !g4.data.empty() && writer->addG4(std::move(g4));
        }
        if (!added) {
            Picture picture;
            reading(
                [&] { picture = reduceDepth(prepared(inputs.load(page)), options.depth, options.dither); });
            if (unreadable) continue;
            writer->add(picture);
        }
        ++written;
        if (onPage) onPage(i, nullptr);
    }
    if (written == 0)
        throw HostError(HOST_BAD_REQUEST, path, 0, "no page could be read; nothing was written.");
    writer->finish();
}

}  // namespace

void writePages(Inputs& inputs, const std::vector<InputPage>& pages, const fs::path& target,
                FileFormat format, const OutputOptions& options, const PageOutcome& onPage) {
    checkPageCount(pages, target, format);
    writeThroughTemp(target, false, [&](const fs::path& path) {
        writePagesInto(inputs, pages, path, format, options, onPage);
    });
}

namespace {

#ifdef __linux__
// The formats whose writers only ever append, never seeking nor reading back:
// they can write into a pipe as they go. TIFF (libtiff seeks to write each
// directory), DCX (the filter writes the page directory at the front) and PCX
// (the filter opens its file for reading and writing, which would make us a
// reader of our own pipe) cannot.
bool writtenForwardOnly(FileFormat format) {
    const FormatEntry* entry = formatEntry(format);
    return entry != nullptr && entry->forwardOnly;
}
#endif

// The name under which the writers open standard output itself, when they
// can write the format straight into it: a file that seeks and that is
// written from its start (not appended to, nor past bytes before ours), in
// every format; a pipe, a terminal or a device in the formats written
// forward only. Nothing otherwise (a socket, which cannot be opened by name;
// a file we may not open again; a system without /proc).
std::optional<fs::path> standardOutputName(FileFormat format) {
#ifdef __linux__
    struct stat out {};
    if (::fstat(STDOUT_FILENO, &out) != 0) return std::nullopt;
    const fs::path name = "/proc/self/fd/" + std::to_string(STDOUT_FILENO);
    // Opened once to see that it opens, changing nothing (no O_TRUNC; a FIFO
    // does not wait for a reader).
    const int probe = openDescriptor(name, O_WRONLY | O_NONBLOCK | O_NOCTTY);
    if (probe < 0) return std::nullopt;
    ::close(probe);
    if (S_ISREG(out.st_mode)) {
        const int flags = ::fcntl(STDOUT_FILENO, F_GETFL);
        if (flags >= 0 && (flags & O_APPEND) == 0 && ::lseek(STDOUT_FILENO, 0, SEEK_CUR) == 0) return name;
        return std::nullopt;
    }
    if ((S_ISFIFO(out.st_mode) || S_ISCHR(out.st_mode)) && writtenForwardOnly(format)) return name;
#else
    (void)format;
#endif
    return std::nullopt;
}

// Copies a finished file to standard output.
void copyToStdout(const fs::path& file) {
    std::FILE* in = openFile(file, "rb");
    if (in == nullptr) throw HostError(HOST_FILE_FAILED, "-", 0, "cannot read the finished output back.");
    setBinaryMode(stdout);
    char block[1 << 16];
    size_t got = 0;
    bool failed = false;
    while ((got = std::fread(block, 1, sizeof block, in)) > 0)
        failed |= std::fwrite(block, 1, got, stdout) != got;
    std::fclose(in);
    failed |= std::fflush(stdout) != 0;
    if (failed) throw HostError(HOST_FILE_FAILED, "-", 0, "cannot write to standard output.");
}

// Whether standard output is a pipe whose reader closed it. SIGPIPE ends
// the process when that happens, unless it was ignored from the start: the
// write then fails with EPIPE, whose reason a writer may have lost by the
// time it reports the failure.
bool readerClosedStandardOutput() {
#ifdef __linux__
    struct pollfd out = {STDOUT_FILENO, POLLOUT, 0};
    return ::poll(&out, 1, 0) == 1 && (out.revents & POLLERR) != 0;
#else
    return false;
#endif
}

// f's failures about the file written as failures about standard output.
template <typename F>
void writingAs(const fs::path& written, F&& f) {
    try {
        try {
            f();
        } catch (const PictureError& error) {
            throw HostError(error);
        }
    } catch (const HostError& error) {
        if (error.file() != written && error.file() != "-") throw;
        if (readerClosedStandardOutput())
            throw HostError(
                HOST_FILE_FAILED, "-", 0,
                "cannot write to standard output: " + systemReason(EPIPE) + " (its reader closed it).");
        throw error.withFile("-");
    }
}

}  // namespace

void writePagesToStandardOutput(Inputs& inputs, const std::vector<InputPage>& pages, FileFormat format,
                                const OutputOptions& options, const PageOutcome& onPage) {
    checkPageCount(pages, "-", format);
    std::fflush(stdout);
    setBinaryMode(stdout);
    if (const std::optional<fs::path> name = standardOutputName(format)) {
        writingAs(*name, [&] { writePagesInto(inputs, pages, *name, format, options, onPage); });
        return;
    }
    // A file of our own (0600) that holds the output until it is complete;
    // an interrupt, or a reader that goes away, removes it too.
    fs::path temp;
    std::unique_ptr<RemovedOnInterrupt> removedOnInterrupt;
    std::string extension = formatName(format);
    extension.insert(extension.begin(), '.');
    std::fclose(createPrivateTemporary("pcxtool", extension, &temp, &removedOnInterrupt));
    struct Remover {
        fs::path file;
        ~Remover() {
            std::error_code ignored;
            fs::remove(file, ignored);
        }
    } remover{temp};
    writingAs(temp, [&] {
        writePagesInto(inputs, pages, temp, format, options, onPage);
        copyToStdout(temp);
    });
}

}  // namespace pcxhost
