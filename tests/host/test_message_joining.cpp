// Messages that take another's words: a library's reason follows our
// sentence after a colon, without the file's name where the library starts
// with it (the message names the file first), and the message ends in one
// full stop whatever stops the reason brings.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "HostError.h"
#include "PictureError.h"
#include "ResultCodes.h"

namespace {

namespace fs = std::filesystem;
using pcxhost::HostError;
using pcxhost::PictureError;

// withReason has to remove the file's name only where it is the whole name at the start of the
// reason. With a.pdf as the file, a reason starting with a.pdf.bak keeps its text, since the name
// goes on after the match.
TEST(MessageJoining, AReasonFollowsTheSentenceOnceNamedAndWithOneFullStop) {
    // what only labels a failed case. The file is held as a path while the reason is plain text,
    // so the name must be found in the form the library wrote it.
    struct Case {
        const char* what;
        std::string sentence, reason;
        fs::path file;
        std::string expected;
    };
    // An offset between the name and the colon is kept but moves to the end: "scan.pdf (offset
    // 1234): expected endstream" becomes "expected endstream (offset 1234)." Trailing stops and
    // newlines are cut before the single stop is added, so "error...\n" ends as "error." When
    // nothing is left of the reason, as with "" or ".", the colon is dropped too. An empty path
    // removes nothing.
    const Case cases[] = {
        {"a reason of its own (libpng)", "not a readable PNG file", "Read Error", "x.png",
         "not a readable PNG file: Read Error."},
        {"qpdf names the file first", "not a readable PDF file",
         "/tmp/a.pdf: unable to find trailer dictionary while recovering damaged file", "/tmp/a.pdf",
         "not a readable PDF file: unable to find trailer dictionary while recovering damaged file."},
        {"qpdf names the file and an offset", "the PDF page cannot be read",
         "scan.pdf (offset 1234): expected endstream", "scan.pdf",
         "the PDF page cannot be read: expected endstream (offset 1234)."},
        {"qpdf names a file of a quoted name as it is", "not a readable PDF file",
         "my\tscan.pdf: unable to find /Root dictionary", "my\tscan.pdf",
         "not a readable PDF file: unable to find /Root dictionary."},
        {"dlopen names the module", "the TIFF module /opt/lib/pcxflt/pcxtiff.so cannot be loaded",
         "/opt/lib/pcxflt/pcxtiff.so: invalid ELF header", "/opt/lib/pcxflt/pcxtiff.so",
         "the TIFF module /opt/lib/pcxflt/pcxtiff.so cannot be loaded: invalid ELF header."},
        {"libtiff ends in a full stop", "not a readable TIFF file", "Can not read TIFF directory entry.",
         "x.tif", "not a readable TIFF file: Can not read TIFF directory entry."},
        {"several stops and a newline", "cannot write the JPEG file", "Output file write error...\n", "x.jpg",
         "cannot write the JPEG file: Output file write error."},
        {"no reason", "the TIFF page is damaged", "", "x.tif", "the TIFF page is damaged."},
        {"a reason of nothing but a stop", "the TIFF page is damaged", ".", "x.tif",
         "the TIFF page is damaged."},
        {"the name elsewhere in the reason stays", "cannot open it", "no access to x.tif for now", "x.tif",
         "cannot open it: no access to x.tif for now."},
        {"a longer name that begins with the file's stays", "not a readable PDF file",
         "a.pdf.bak: unable to find /Root dictionary", "a.pdf",
         "not a readable PDF file: a.pdf.bak: unable to find /Root dictionary."},
        {"no file known", "the GIF file is damaged", "Image is defective, decoding aborted", "",
         "the GIF file is damaged: Image is defective, decoding aborted."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(pcxhost::withReason(c.sentence, c.reason, c.file), c.expected) << c.what;
}

// The same rule holds for a message whatever made its sentence: "FILE: ...
// sentence" never names the file twice nor ends in "..".
TEST(MessageJoining, AnErrorNamesItsFileOnceAndEndsInOneFullStop) {
    // One detail is turned into two messages. The host's has the code's name and number between
    // the file and the sentence, the picture library's has only the file.
    struct Case {
        const char* what;
        fs::path file;
        std::string detail;
        std::string hostMessage, pictureMessage;
    };
    // The details here bring their own ending, which is kept when it is one stop or a question
    // mark and shortened when it is "..". A file name at the start of the detail is dropped, as
    // the message has already given it. With an empty path the message starts directly with the
    // code or the sentence.
    const Case cases[] = {
        {"a sentence of ours", "x.dcx", "the file has 3 pages.",
         "x.dcx: HOST_BAD_PICTURE (-1004): the file has 3 pages.", "x.dcx: the file has 3 pages."},
        {"the sentence names the file again", "/tmp/a.pdf", "/tmp/a.pdf: unable to find /Root dictionary.",
         "/tmp/a.pdf: HOST_BAD_PICTURE (-1004): unable to find /Root dictionary.",
         "/tmp/a.pdf: unable to find /Root dictionary."},
        {"a doubled full stop", "x.tif", "cannot write the TIFF file: Can not write TIFF directory entry..",
         "x.tif: HOST_BAD_PICTURE (-1004): cannot write the TIFF file: Can not write TIFF directory entry.",
         "x.tif: cannot write the TIFF file: Can not write TIFF directory entry."},
        {"a sentence of its own stop", "x.gif", "is it a GIF file?",
         "x.gif: HOST_BAD_PICTURE (-1004): is it a GIF file?", "x.gif: is it a GIF file?"},
        {"no file", "", "there is no folder for temporary files: No such file or directory.",
         "HOST_BAD_PICTURE (-1004): there is no folder for temporary files: No such file or directory.",
         "there is no folder for temporary files: No such file or directory."},
    };
    for (const Case& c : cases) {
        // With 0 as the third argument none of the expected messages mentions a page.
        const HostError host(pcxhost::HOST_BAD_PICTURE, c.file, 0, c.detail);
        EXPECT_EQ(std::string(host.what()), c.hostMessage) << c.what;
        // Giving the error the file it already has must change nothing: the name may not appear
        // twice, and describeError must return the same text as what().
        EXPECT_EQ(pcxhost::describeError(host.withFile(c.file)), c.hostMessage) << c.what;
        // Built from the same file and detail as the host's error, so the two kinds of message are
        // held to the same rule on names and stops.
        const PictureError picture = PictureError::badPicture(c.file, c.detail);
        EXPECT_EQ(std::string(picture.what()), c.pictureMessage) << c.what;
        // Carried over to the host's error, the picture library's sentence stays as it is.
        EXPECT_EQ(HostError(picture).detail(), picture.detail()) << c.what;
    }
}

}  // namespace
