// pcxflt._pcxflt: the pcxdoc C interface as Python sees it. Pixels move as
// numpy arrays; decoding and encoding run with the GIL released; a failure
// becomes the exception pcxflt._errors.error_for() makes for its result code.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pcxdoc.h"

namespace py = pybind11;

namespace {

[[noreturn]] void raiseFor(pcxdoc_result code, std::string message) {
    py::object error = py::module_::import("pcxflt._errors")
                           .attr("error_for")(code, pcxdoc_result_name(code), std::move(message));
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

// Runs a pcxdoc call with the GIL released; raises for a failure.
template <typename F>
void call(F&& f) {
    pcxdoc_result result;
    std::string message;
    {
        py::gil_scoped_release released;
        result = f();
        // The message is the calling thread's: take it before the GIL changes hands.
        if (result != PCXDOC_OK) message = pcxdoc_last_error();
    }
    if (result != PCXDOC_OK) raiseFor(result, std::move(message));
}

const char* optionalText(const std::optional<std::string>& text) { return text ? text->c_str() : nullptr; }

using ByteArray = py::array_t<uint8_t, py::array::c_style | py::array::forcecast>;

// A picture handed in from Python: its pixels and palette, kept alive and
// contiguous for as long as the call runs.
struct ImageIn {
    ByteArray pixels;
    ByteArray palette;
    pcxdoc_image image{};

    ImageIn(py::array array, const std::string& kind, std::optional<py::array> paletteArray, int32_t xDpi,
            int32_t yDpi) {
        pixels = ByteArray::ensure(array);
        if (!pixels) throw py::type_error("the pixels must be an array of bytes (dtype uint8)");
        image.pixels = kind == "rgb"       ? PCXDOC_PIXELS_RGB
                       : kind == "indexed" ? PCXDOC_PIXELS_INDEXED
                       : kind == "grey"    ? PCXDOC_PIXELS_GREY
                                           : throw py::value_error("kind must be rgb, indexed or grey");
        const py::ssize_t wantDims = image.pixels == PCXDOC_PIXELS_RGB ? 3 : 2;
        if (pixels.ndim() != wantDims || (wantDims == 3 && pixels.shape(2) != 3))
            throw py::value_error(image.pixels == PCXDOC_PIXELS_RGB
                                      ? "RGB pixels are an array of shape (height, width, 3)"
                                      : "indexed and grey pixels are an array of shape (height, width)");
        if (pixels.shape(0) > INT32_MAX || pixels.shape(1) > INT32_MAX)
            throw py::value_error("the picture is too large for a PCX page");
        image.height = int32_t(pixels.shape(0));
        image.width = int32_t(pixels.shape(1));
        image.data = pixels.data();
        image.stride = size_t(pixels.shape(1)) * (image.pixels == PCXDOC_PIXELS_RGB ? 3 : 1);
        image.x_dpi = xDpi;
        image.y_dpi = yDpi;
        if (image.pixels == PCXDOC_PIXELS_INDEXED) {
            if (!paletteArray) throw py::value_error("indexed pixels need a palette");
            palette = ByteArray::ensure(*paletteArray);
            if (!palette || palette.ndim() != 2 || palette.shape(1) != 3 || palette.shape(0) < 1 ||
                palette.shape(0) > 256)
                throw py::value_error("the palette is an array of shape (colours, 3), 1 to 256 colours");
            image.palette = reinterpret_cast<const uint8_t(*)[3]>(palette.data());
            image.palette_size = int32_t(palette.shape(0));
        }
    }
};

// Receives a page's rows into an array made at the first row (the GIL is
// released while rows arrive and taken only for that).
struct RowTarget {
    int32_t height;
    int32_t width;
    pcxdoc_pixels pixels;
    ByteArray array{};
    uint8_t* data = nullptr;
    int32_t rows = 0;
    // Why the array could not be made (a MemoryError), raised in place of the stopped read.
    std::exception_ptr failed;

    // Bytes of a row: a byte an index, three for RGB, a bit a pixel packed.
    size_t stride() const {
        return pixels == PCXDOC_PIXELS_PACKED ? (size_t(width) + 7) / 8
                                              : size_t(width) * (pixels == PCXDOC_PIXELS_RGB ? 3 : 1);
    }

    static int onRow(void* user, int32_t y, const uint8_t* row, size_t bytes) {
        auto* target = static_cast<RowTarget*>(user);
        const size_t stride = target->stride();
        // A page other than the one described (the file changed) stops here.
        if (y != target->rows || y >= target->height || bytes != stride) return 1;
        if (target->data == nullptr) {
            py::gil_scoped_acquire gil;
            try {
                target->array =
                    target->pixels == PCXDOC_PIXELS_RGB
                        ? ByteArray({py::ssize_t(target->height), py::ssize_t(target->width), py::ssize_t(3)})
                        : ByteArray({py::ssize_t(target->height), py::ssize_t(stride)});
                target->data = target->array.mutable_data();
            } catch (...) {
                target->failed = std::current_exception();
                return 1;
            }
        }
        std::memcpy(target->data + size_t(y) * stride, row, bytes);
        ++target->rows;
        return 0;
    }
};

// What pcxdoc_convert_reported told of a file written, kept while the GIL
// is released and handed to Python after.
struct WrittenPage {
    std::string source;
    int32_t page;
    std::optional<std::string> damage;
    int32_t damagedRow;
};
struct WrittenFile {
    std::string path;
    uint64_t bytes;
    std::string sha256;
    std::vector<WrittenPage> pages;

    static void told(void* user, const pcxdoc_file_written* file) {
        WrittenFile kept{file->path, file->bytes, file->sha256, {}};
        for (int32_t i = 0; i < file->page_count; ++i) {
            const pcxdoc_page_written& page = file->pages[i];
            kept.pages.push_back({page.source, page.page,
                                  page.damage ? std::optional<std::string>(page.damage) : std::nullopt,
                                  page.damaged_row});
        }
        static_cast<std::vector<WrittenFile>*>(user)->push_back(std::move(kept));
    }
};

// An open file. Every call holds its own reference to the handle, so that a
// close in one thread never pulls it from under a read in another.
class Document {
   public:
    Document(const std::string& path, const std::optional<std::string>& filter, uint64_t maxPixels) {
        pcxdoc_open_options options;
        std::memset(&options, 0, sizeof options);
        options.filter = optionalText(filter);
        options.max_pixels = maxPixels;
        pcxdoc* opened = nullptr;
        call([&] { return pcxdoc_open_with(path.c_str(), &options, &opened); });
        doc_.reset(opened, pcxdoc_close);
    }

    void close() { doc_.reset(); }
    bool closed() const { return !doc_; }

    int32_t pageCount() const { return pcxdoc_page_count(handle().get()); }

    py::dict describe(int32_t page) const {
        auto doc = handle();
        pcxdoc_page_info info;
        call([&] { return pcxdoc_describe(doc.get(), page, &info); });
        py::dict out;
        out["width"] = info.width;
        out["height"] = info.height;
        out["depth"] = info.depth;
        out["dpi"] = py::make_tuple(info.x_dpi, info.y_dpi);
        out["image_size"] = info.image_size;
        if (info.palette_size > 0) {
            ByteArray palette({py::ssize_t(info.palette_size), py::ssize_t(3)});
            std::memcpy(palette.mutable_data(), info.palette, size_t(info.palette_size) * 3);
            out["palette"] = palette;
        } else {
            out["palette"] = py::none();
        }
        return out;
    }

    // The page as an array of (height, width) indices, (height, width, 3)
    // RGB or (height, (width + 7) / 8) packed bits, and the damage its load
    // found: None, or (row, message) with row 0 when the data does not run out.
    // The array is made when the first row arrives, once the host has
    // accepted the page: a header that claims more pixels than the host
    // loads fails without the memory it claims being asked for.
    py::tuple read(int32_t page, const std::string& kind, bool strict) const {
        pcxdoc_pixels pixels = kind == "rgb"      ? PCXDOC_PIXELS_RGB
                               : kind == "packed" ? PCXDOC_PIXELS_PACKED
                               : kind == "indices"
                                   ? PCXDOC_PIXELS_INDEXED
                                   : throw py::value_error("kind must be indices, rgb or packed");
        auto doc = handle();
        pcxdoc_page_info info;
        call([&] { return pcxdoc_describe(doc.get(), page, &info); });
        if (info.depth > 8 && pixels == PCXDOC_PIXELS_INDEXED) pixels = PCXDOC_PIXELS_RGB;
        RowTarget target{info.height, info.width, pixels, {}, nullptr, 0, {}};
        pcxdoc_damage damage;
        try {
            call([&] {
                return pcxdoc_read_rows_checked(doc.get(), page, pixels, &RowTarget::onRow, &target,
                                                strict ? 1 : 0, &damage);
            });
        } catch (py::error_already_set&) {
            if (target.failed) std::rethrow_exception(target.failed);
            throw;
        }
        if (target.rows != info.height) throw py::value_error("the page changed while it was read");
        py::object found = py::none();
        if (damage.damaged != 0) found = py::make_tuple(damage.row, std::string(damage.message));
        return py::make_tuple(target.array, found);
    }

    void append(ImageIn& in, int32_t depth) {
        auto doc = handle();
        call([&] { return pcxdoc_append(doc.get(), &in.image, depth); });
    }
    void insert(int32_t page, ImageIn& in, int32_t depth) {
        auto doc = handle();
        call([&] { return pcxdoc_insert(doc.get(), page, &in.image, depth); });
    }
    void replace(int32_t page, ImageIn& in, int32_t depth) {
        auto doc = handle();
        call([&] { return pcxdoc_replace(doc.get(), page, &in.image, depth); });
    }
    void remove(int32_t page) {
        auto doc = handle();
        call([&] { return pcxdoc_delete(doc.get(), page); });
    }

   private:
    std::shared_ptr<pcxdoc> handle() const {
        if (!doc_) throw py::value_error("the document is closed");
        return doc_;
    }
    std::shared_ptr<pcxdoc> doc_;
};

}  // namespace

PYBIND11_MODULE(_pcxflt, m) {
    m.doc() = "PCX and DCX pages through the pcxflt filter, and conversions (the pcxdoc C interface)";
    // The version of the pcxdoc library the module runs with, which is pcxtool's.
    m.attr("__version__") = pcxdoc_version();
    // Every result code pcxdoc returns, by its name ("RESULT_BAD_FORMAT": -9),
    // from which pcxflt._errors makes its table of exceptions.
    py::dict results;
#define PCXFLT_RESULT(name, value) results[pcxdoc_result_name(PCXDOC_##name)] = int32_t(PCXDOC_##name);
    PCXDOC_RESULT_CODES(PCXFLT_RESULT)
#undef PCXFLT_RESULT
    m.attr("results") = results;
    // The most pages a DCX file holds.
    m.attr("max_pages") = int32_t(PCXDOC_MAX_PAGES);

    py::class_<ImageIn>(m, "_Image")
        .def(py::init<py::array, const std::string&, std::optional<py::array>, int32_t, int32_t>(),
             py::arg("pixels"), py::arg("kind"), py::arg("palette") = py::none(), py::arg("x_dpi") = 0,
             py::arg("y_dpi") = 0);

    // Page numbers here start at 1, as in the file; the Python layer counts from 0.
    py::class_<Document>(m, "_Document")
        .def(py::init<const std::string&, const std::optional<std::string>&, uint64_t>(), py::arg("path"),
             py::arg("filter") = py::none(), py::arg("max_pixels") = 0)
        .def("close", &Document::close)
        .def_property_readonly("closed", &Document::closed)
        .def("page_count", &Document::pageCount)
        .def("describe", &Document::describe, py::arg("page"))
        .def("read", &Document::read, py::arg("page"), py::arg("kind") = "indices", py::arg("strict") = false)
        .def("append", &Document::append, py::arg("image"), py::arg("depth") = 0)
        .def("insert", &Document::insert, py::arg("page"), py::arg("image"), py::arg("depth") = 0)
        .def("replace", &Document::replace, py::arg("page"), py::arg("image"), py::arg("depth") = 0)
        .def("delete", &Document::remove, py::arg("page"));

    m.def(
        "_save",
        [](const std::string& path, ImageIn& in, int32_t depth, const std::optional<std::string>& filter) {
            call([&] { return pcxdoc_save(path.c_str(), &in.image, depth, optionalText(filter)); });
        },
        py::arg("path"), py::arg("image"), py::arg("depth") = 0, py::arg("filter") = py::none());

    m.def(
        "_add",
        [](const std::string& path, ImageIn& in, int32_t depth, const std::optional<std::string>& filter) {
            call([&] { return pcxdoc_add(path.c_str(), &in.image, depth, optionalText(filter)); });
        },
        py::arg("path"), py::arg("image"), py::arg("depth") = 0, py::arg("filter") = py::none());

    // pcxdoc_convert_reported: every option as pcxdoc_convert_options holds
    // it, strict and the pixel limit. Returns (files, code, result, message):
    // the files written, each (path, bytes, sha256, [(source, page, damage
    // or None, damaged_row)]), and the failure (code 1 when none), which the
    // package raises with the files written before it.
    m.def(
        "_convert",
        [](const std::string& in, const std::string& out, const std::optional<std::string>& pages,
           int32_t depth, bool dither, int32_t xDpi, int32_t yDpi, int32_t quality, bool keepGoing,
           const std::optional<std::string>& format, const std::optional<std::string>& filter, bool strict,
           uint64_t maxPixels) {
            pcxdoc_convert_options options;
            std::memset(&options, 0, sizeof options);
            options.pages = optionalText(pages);
            options.depth = depth;
            options.dither = dither ? 1 : 0;
            options.x_dpi = xDpi;
            options.y_dpi = yDpi;
            options.quality = quality;
            options.keep_going = keepGoing ? 1 : 0;
            options.format = optionalText(format);
            options.filter = optionalText(filter);
            std::vector<WrittenFile> files;
            pcxdoc_convert_report report;
            std::memset(&report, 0, sizeof report);
            report.written = &WrittenFile::told;
            report.user = &files;
            report.strict = strict ? 1 : 0;
            report.max_pixels = maxPixels;
            pcxdoc_result result;
            std::string message;
            {
                py::gil_scoped_release released;
                result = pcxdoc_convert_reported(in.c_str(), out.c_str(), &options, &report);
                if (result != PCXDOC_OK) message = pcxdoc_last_error();
            }
            py::list written;
            for (const WrittenFile& file : files) {
                py::list pagesWritten;
                for (const WrittenPage& page : file.pages)
                    pagesWritten.append(py::make_tuple(
                        py::bytes(page.source), page.page,
                        page.damage ? py::object(py::str(*page.damage)) : py::none(), page.damagedRow));
                written.append(py::make_tuple(py::bytes(file.path), file.bytes, file.sha256, pagesWritten));
            }
            return py::make_tuple(written, result, pcxdoc_result_name(result), message);
        },
        py::arg("source"), py::arg("target"), py::arg("pages") = py::none(), py::arg("depth") = 0,
        py::arg("dither") = false, py::arg("x_dpi") = 0, py::arg("y_dpi") = 0, py::arg("quality") = 0,
        py::arg("keep_going") = false, py::arg("format") = py::none(), py::arg("filter") = py::none(),
        py::arg("strict") = false, py::arg("max_pixels") = 0);
}
