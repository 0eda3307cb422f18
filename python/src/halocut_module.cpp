// halocut._halocut: the host library for Python. The package's Python side
// (halocut/__init__.py, halocut/pillow.py) decides where an image comes from
// and what Pillow wants; everything of the filter goes through here.
//
// Every call into the library runs with the GIL released, so that other
// Python threads go on while a file is probed, decoded or encoded; nothing
// inside those blocks touches a Python object. Where the library calls back
// (rows for Pillow), the callback takes the GIL again for its Python work.
// Arrays handed to Python own the library's buffers: nothing is copied twice.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "drhalo/colours.hpp"
#include "drhalo/host.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

using Indices = py::array_t<uint8_t, py::array::c_style | py::array::forcecast>;

// ---- the module and the error type ------------------------------------------

// Loaded once, at import: a module that cannot be loaded makes the import
// fail with the library's sentence.
const drhalo::Module& filterModule() {
    static const drhalo::Module module = [] {
        drhalo::Result<drhalo::Module> loaded = drhalo::Module::load();
        if (!loaded) {
            throw py::import_error("halocut: " + loaded.error().describe());
        }
        return std::move(loaded).value();
    }();
    return module;
}

// A path from the library (bytes, UTF-8 where the name is) as Python spells
// file names: undecodable bytes as surrogates, which os functions take back.
py::str fsText(const std::string& path) {
    return py::reinterpret_steal<py::str>(
        PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<py::ssize_t>(path.size())));
}

// halocut.CutError, a ValueError defined on the Python side. Kept for the
// life of the process, like the module that holds it.
PyObject* cutErrorType = nullptr;

// A CutError for `error`, naming the file it is about: `name`, the file the
// call was given, unless the error is about another (a companion palette).
py::object cutError(const drhalo::Error& error, const std::string& name) {
    const std::string& about = error.file.empty() ? name : error.file;
    py::str message = fsText(about.empty() ? error.describe() : about + ": " + error.describe());
    py::object row = error.row ? py::object(py::int_(*error.row)) : py::object(py::none());
    return py::reinterpret_borrow<py::object>(cutErrorType)(message, "code"_a = error.code,
                                                            "kind"_a = drhalo::kindName(error.kind),
                                                            "sentence"_a = fsText(error.message), "row"_a = row);
}

[[noreturn]] void raiseCutError(const drhalo::Error& error, const std::string& name) {
    py::object raised = cutError(error, name);
    PyErr_SetObject(cutErrorType, raised.ptr());
    throw py::error_already_set();
}

// ---- where an image comes from ----------------------------------------------

// A read-only view of a bytes-like object's bytes. Taken and released with
// the GIL held; while it is held, the object's buffer cannot be resized.
class ByteView {
public:
    explicit ByteView(py::handle object) {
        if (PyObject_GetBuffer(object.ptr(), &view_, PyBUF_SIMPLE) != 0) {
            throw py::error_already_set();
        }
    }
    ByteView(const ByteView&) = delete;
    ByteView& operator=(const ByteView&) = delete;
    ~ByteView() { PyBuffer_Release(&view_); }
    std::span<const uint8_t> bytes() const {
        return {static_cast<const uint8_t*>(view_.buf), static_cast<std::size_t>(view_.len)};
    }

private:
    Py_buffer view_{};
};

// The CUT image of one call: a file by path (bytes, as os.fsencode gives
// them; its palette found beside it), or bytes in memory with the PAL's
// bytes when there are any. Holds the
// views for the call; destroyed with the GIL held.
class Input {
public:
    Input(const py::object& path, const py::object& data, const py::object& pal, std::string name) {
        if (!path.is_none()) {
            source_.emplace(drhalo::Source::file(path.cast<std::string>()));
            name_ = source_->name();
            return;
        }
        cut_.emplace(data);
        std::optional<std::span<const uint8_t>> palBytes;
        if (!pal.is_none()) {
            pal_.emplace(pal);
            palBytes = pal_->bytes();
        }
        name_ = std::move(name);
        source_.emplace(drhalo::Source::memory(cut_->bytes(), palBytes, name_.empty() ? "image.cut" : name_));
    }
    const drhalo::Source& source() const { return *source_; }
    // The name for messages: the path, or the name given with the bytes ("" for none).
    const std::string& name() const { return name_; }
    // Lets the bytes go, once the library holds a copy of them; with the
    // GIL held.
    void releaseViews() {
        cut_.reset();
        pal_.reset();
    }

private:
    std::optional<ByteView> cut_;
    std::optional<ByteView> pal_;
    std::optional<drhalo::Source> source_;
    std::string name_;
};

// ---- arrays -----------------------------------------------------------------

// An array over `bytes`, which it owns from now on.
py::array_t<uint8_t> ownedArray(std::vector<uint8_t>&& bytes, std::vector<py::ssize_t> shape) {
    auto owner = std::make_unique<std::vector<uint8_t>>(std::move(bytes));
    uint8_t* data = owner->data();
    py::capsule keep(owner.get(), [](void* vector) { delete static_cast<std::vector<uint8_t>*>(vector); });
    owner.release();
    return py::array_t<uint8_t>(std::move(shape), data, keep);
}

// The 256 colours as a (256, 3) array of red, green, blue.
py::array_t<uint8_t> colourArray(const drhalo::Colours& colours) {
    py::array_t<uint8_t> array({py::ssize_t{256}, py::ssize_t{3}});
    auto out = array.mutable_unchecked<2>();
    for (py::ssize_t i = 0; i < 256; ++i) {
        out(i, 0) = colours[static_cast<std::size_t>(i)].red;
        out(i, 1) = colours[static_cast<std::size_t>(i)].green;
        out(i, 2) = colours[static_cast<std::size_t>(i)].blue;
    }
    return array;
}

drhalo::Colours toColours(const Indices& array) {
    if (array.ndim() != 2 || array.shape(0) != 256 || array.shape(1) != 3) {
        throw py::value_error("a palette is a (256, 3) array of red, green and blue");
    }
    auto in = array.unchecked<2>();
    drhalo::Colours colours{};
    for (py::ssize_t i = 0; i < 256; ++i) {
        colours[static_cast<std::size_t>(i)] = drhalo::Colour{in(i, 0), in(i, 1), in(i, 2)};
    }
    return colours;
}

py::dict infoDict(const drhalo::Info& info) {
    return py::dict("width"_a = info.width, "height"_a = info.height, "bits_per_pixel"_a = info.bitsPerPixel,
                    "image_size"_a = info.imageSize, "compression"_a = info.compression,
                    "palette_file"_a = fsText(info.paletteFile),
                    "palette_status"_a = drhalo::statusWord(info.paletteStatus));
}

// ---- probe and load ---------------------------------------------------------

py::dict probeImage(const py::object& path, const py::object& data, const py::object& pal, std::string name) {
    const Input input(path, data, pal, std::move(name));
    std::optional<drhalo::Result<drhalo::Info>> probed;
    {
        py::gil_scoped_release unlocked;
        probed.emplace(drhalo::probe(filterModule(), input.source()));
    }
    if (!*probed) {
        raiseCutError(probed->error(), input.name());
    }
    return infoDict(probed->value());
}

// A CUT image opened and probed once, for Pillow's open and load: the file
// held open, or the bytes held (a bytes or bytearray object by reference,
// anything else copied), so that the load decodes what the probe passed.
class OpenedImage {
public:
    OpenedImage(const py::object& path, const py::object& data, const py::object& pal, std::string name)
        : input_(path, data, pal, std::move(name)),
          copiesData_(path.is_none() && !(PyBytes_Check(data.ptr()) || PyByteArray_Check(data.ptr()))) {}
    Input& input() { return input_; }
    // The bytes are neither bytes nor a bytearray (a view of a BytesIO's
    // buffer, say, which its owner takes back): the library copies them.
    bool copiesData() const { return copiesData_; }
    // Keeps a copy of the bytes for a rescue, which reads them again, before
    // their views go; with the GIL held.
    void keepForRescue() {
        const std::span<const uint8_t> bytes = input_.source().cutBytes();
        kept_.assign(bytes.begin(), bytes.end());
    }
    // What a rescue reads: the file by its name, or the bytes (held by
    // reference, or the copy kept when they were copied).
    drhalo::Source rescueSource() const {
        if (input_.source().isFile() || !copiesData_) {
            return input_.source();
        }
        return drhalo::Source::memory(kept_, std::nullopt, input_.source().name());
    }

private:
    Input input_;  // declared first, so that it outlives the image made of it
    bool copiesData_ = false;
    std::vector<uint8_t> kept_;

public:
    std::optional<drhalo::ProbedImage> image;
};

// What opening an image needs before any decoding: the probe's Info, and the
// colours, which the filter installs before it delivers the first row; the
// load stops there. The probe of the whole framing decides what is a CUT
// file, with one exception: a file cut short after its first row, whose
// framing is sound as far as it goes, opens too (its rows fail later, and
// the caller decides whether to keep the ones before). The dict's "image"
// is the probed image, for read_bands.
py::dict openImage(const py::object& path, const py::object& data, const py::object& pal, std::string name) {
    auto opened = std::make_unique<OpenedImage>(path, data, pal, std::move(name));
    std::optional<drhalo::Info> info;
    drhalo::Colours colours{};
    const drhalo::LoadBegin begin = [&](const drhalo::Info& found, const drhalo::Colours& installed) {
        info = found;
        colours = installed;
        return false;
    };
    const drhalo::LoadRow row = [](uint32_t, std::span<const uint8_t>) { return false; };
    std::optional<drhalo::Error> refused;
    {
        py::gil_scoped_release unlocked;
        drhalo::LoadOptions options;
        options.maxPixels = 0;  // the caller checks the size against its own limit before it decodes
        options.keepPartial = true;
        drhalo::Result<drhalo::ProbedImage> probed =
            drhalo::ProbedImage::open(filterModule(), opened->input().source(), options);
        if (!probed) {
            refused = probed.error();
        } else if (probed->damage() && probed->damage()->kind != drhalo::ErrorKind::Truncated) {
            refused = *probed->damage();  // what the probe refuses, but for a file cut short
        } else {
            const drhalo::Result<uint32_t> loaded = probed->load(begin, row);
            if (!info) {
                refused = loaded.error();
            } else if (opened->copiesData()) {
                if (const drhalo::Result<void> kept = probed->keepBytes(); !kept) {
                    refused = kept.error();
                }
            }
            opened->image.emplace(std::move(probed.value()));
        }
    }
    if (refused) {
        raiseCutError(*refused, opened->input().name());
    }
    if (opened->copiesData()) {
        opened->keepForRescue();
        opened->input().releaseViews();
    }
    py::dict result = infoDict(*info);
    result["colours"] = colourArray(colours);
    result["image"] = py::cast(std::move(opened));
    return result;
}

// Why the host library refuses the first bytes of a stream, before the rest
// is read: a CutError (the caller decides which refusals the rest could not
// mend: a prefix is "truncated" anyway), or None for a sound image that fits
// them. A header alone is enough for `maxPixels`, which is checked before
// the filter looks at any row.
py::object firstRefusal(const py::object& data, std::string name, uint64_t maxPixels) {
    const Input input(py::none(), data, py::none(), std::move(name));
    const drhalo::LoadBegin stop = [](const drhalo::Info&, const drhalo::Colours&) { return false; };
    const drhalo::LoadRow row = [](uint32_t, std::span<const uint8_t>) { return false; };
    std::optional<drhalo::Result<uint32_t>> loaded;
    {
        py::gil_scoped_release unlocked;
        drhalo::LoadOptions options;
        options.maxPixels = maxPixels;
        loaded.emplace(drhalo::load(filterModule(), input.source(), options, stop, row));
    }
    if (*loaded || loaded->error().kind == drhalo::ErrorKind::Stopped) {
        return py::none();
    }
    return cutError(loaded->error(), input.name());
}

// A whole image's indices, uninitialised. A large image is aligned to huge
// pages and asked for in them: faulting in a fresh image 4 KiB at a time
// costs several times what decoding it does. A small one (under one huge
// page) takes only its own size, so that many small images held at once
// cost no more than their pixels.
class PixelBuffer {
public:
    explicit PixelBuffer(std::size_t bytes)
        : size_(bytes),
          alignment_(bytes >= kHugePage ? kHugePage : alignof(std::max_align_t)),
          data_(static_cast<uint8_t*>(::operator new(allocated(), std::align_val_t{alignment_})), Release{alignment_}) {
#if defined(MADV_HUGEPAGE)
        if (alignment_ == kHugePage) {
            madvise(data_.get(), allocated(), MADV_HUGEPAGE);  // advice only: without it, small pages
        }
#endif
    }
    uint8_t* data() const { return data_.get(); }
    std::size_t size() const { return size_; }

private:
    static constexpr std::size_t kHugePage = std::size_t{2} << 20;
    std::size_t allocated() const { return (std::max<std::size_t>(size_, 1) + alignment_ - 1) / alignment_ * alignment_; }
    struct Release {
        std::size_t alignment;
        void operator()(uint8_t* data) const { ::operator delete(data, std::align_val_t{alignment}); }
    };
    std::size_t size_;
    std::size_t alignment_;
    std::unique_ptr<uint8_t, Release> data_;
};

// An array of `shape` over `buffer`, which it owns from now on.
py::array_t<uint8_t> ownedArray(std::unique_ptr<PixelBuffer> buffer, std::vector<py::ssize_t> shape) {
    uint8_t* data = buffer->data();
    py::capsule keep(buffer.get(), [](void* owned) { delete static_cast<PixelBuffer*>(owned); });
    buffer.release();
    return py::array_t<uint8_t>(std::move(shape), data, keep);
}

// The rescue of a damaged file, whole: (indices, palette, palette status,
// palette file, rows, None, the report as JSON). The report's fields are the
// library's own JSON, which the package parses as it stands.
py::tuple rescueImage(const drhalo::Source& source, const std::string& name, drhalo::LoadOptions options,
                      uint8_t fill) {
    options.rescue = true;
    options.keepPartial = false;
    options.fill = fill;
    std::optional<drhalo::Result<drhalo::Image>> loaded;
    {
        py::gil_scoped_release unlocked;
        loaded.emplace(drhalo::loadImage(filterModule(), source, options));
    }
    if (!*loaded) {
        raiseCutError(loaded->error(), name);
    }
    drhalo::Image& image = loaded->value();
    if (!image.rescue) {
        throw std::logic_error("the host library gave no report of a rescue");
    }
    const auto height = static_cast<py::ssize_t>(image.height);
    const auto width = static_cast<py::ssize_t>(image.width);
    const std::string json = drhalo::rescueJson(*image.rescue);
    return py::make_tuple(ownedArray(std::move(image.indices), {height, width}), colourArray(image.palette),
                          drhalo::statusWord(image.paletteStatus), fsText(image.paletteFile), image.height,
                          py::none(), py::str(json));
}

// The whole image: (indices, palette, palette status, palette file, rows
// loaded, damage, rescue). `damage` is a CutError for a partial load, else
// None; `rescue` the rescue's report as JSON when `rescue` was asked for,
// else None. Rows go straight from the filter into the array's own buffer.
py::tuple readImage(const py::object& path, const py::object& data, const py::object& pal, std::string name,
                    const py::object& colours, uint64_t maxPixels, bool keepPartial, bool rescue, uint8_t fill) {
    const Input input(path, data, pal, std::move(name));
    drhalo::LoadOptions options;
    options.maxPixels = maxPixels;
    options.keepPartial = keepPartial;
    if (!colours.is_none()) {
        options.palette = toColours(colours.cast<Indices>());
    }
    if (rescue) {
        return rescueImage(input.source(), input.name(), std::move(options), fill);
    }
    std::optional<drhalo::Info> info;
    drhalo::Colours palette{};
    std::unique_ptr<PixelBuffer> pixels;
    uint32_t rows = 0;
    bool noMemory = false;
    const drhalo::LoadBegin begin = [&](const drhalo::Info& found, const drhalo::Colours& installed) {
        info = found;
        palette = installed;
        try {
            pixels = std::make_unique<PixelBuffer>(std::size_t{found.width} * found.height);
        } catch (const std::bad_alloc&) {
            noMemory = true;
            return false;
        }
        return true;
    };
    const drhalo::LoadRow row = [&](uint32_t rowIndex, std::span<const uint8_t> indices) {
        if (rowIndex != rows || rowIndex >= info->height || indices.size() != info->width) {
            return false;
        }
        std::memcpy(pixels->data() + std::size_t{info->width} * rowIndex, indices.data(), indices.size());
        ++rows;
        return true;
    };
    std::optional<drhalo::Result<uint32_t>> loaded;
    {
        py::gil_scoped_release unlocked;
        loaded.emplace(drhalo::load(filterModule(), input.source(), options, begin, row));
        if (pixels) {
            // The rows after the last that decoded, of a partial load.
            std::memset(pixels->data() + std::size_t{info->width} * rows, 0,
                        pixels->size() - std::size_t{info->width} * rows);
        }
    }
    if (noMemory) {
        throw std::bad_alloc();
    }
    std::optional<drhalo::Error> damage;
    if (!*loaded) {
        const drhalo::Error& error = loaded->error();
        const bool damaged = error.kind == drhalo::ErrorKind::Truncated || error.kind == drhalo::ErrorKind::BadRow;
        if (!pixels || !keepPartial || !damaged) {
            raiseCutError(error, input.name());
        }
        damage = error;
    }
    const auto height = static_cast<py::ssize_t>(info->height);
    const auto width = static_cast<py::ssize_t>(info->width);
    return py::make_tuple(ownedArray(std::move(pixels), {height, width}), colourArray(palette),
                          drhalo::statusWord(info->paletteStatus), fsText(info->paletteFile), rows,
                          damage ? cutError(*damage, input.name()) : py::object(py::none()), py::none());
}

// Rows for Pillow: decoded with the GIL released into a band of `bandRows`
// rows, which goes to `sink(band, firstRow, rows)` each time it fills, and
// once more for the rows of a load that ended early. The band is a bytes
// object of `bandRows` rows whose first `rows` rows are the image's.
// `width` and `height` are the size the image was opened with: a file that
// has changed since is refused, so that no band is larger than the image it
// goes into. Returns (rows loaded, damage).
py::tuple readBands(OpenedImage& opened, uint32_t width, uint32_t height, const py::function& sink,
                    uint32_t bandRows, bool keepPartial) {
    if (width == 0 || height == 0 || bandRows == 0) {
        throw py::value_error("width, height and band rows must be at least 1");
    }
    if (!opened.image) {
        throw py::value_error("the image was not opened");
    }
    const Input& input = opened.input();
    const std::size_t bandBytes = std::size_t{width} * std::min(bandRows, height);
    // The band is a bytes object written in place before anyone else sees
    // it; a new one is made when the sink kept the last.
    py::object band = py::reinterpret_steal<py::object>(PyBytes_FromStringAndSize(nullptr, bandBytes));
    if (!band) {
        throw py::error_already_set();
    }
    uint8_t* bandData = reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(band.ptr()));
    uint32_t bandFirst = 0;
    uint32_t bandFilled = 0;
    std::optional<py::error_already_set> sinkError;
    bool changed = false;

    // Hands the filled rows to the sink; false when it raised (or the user
    // pressed Ctrl-C, which Python sees only here while the filter works).
    const auto flush = [&]() -> bool {
        if (bandFilled == 0) {
            return true;
        }
        try {
            sink(band, bandFirst, bandFilled);
            if (PyErr_CheckSignals() != 0) {
                throw py::error_already_set();
            }
            if (Py_REFCNT(band.ptr()) > 1) {
                band = py::reinterpret_steal<py::object>(PyBytes_FromStringAndSize(nullptr, bandBytes));
                if (!band) {
                    throw py::error_already_set();
                }
                bandData = reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(band.ptr()));
            }
        } catch (py::error_already_set& error) {
            sinkError.emplace(std::move(error));
            return false;
        }
        bandFirst += bandFilled;
        bandFilled = 0;
        return true;
    };

    const drhalo::LoadBegin begin = [&](const drhalo::Info& info, const drhalo::Colours&) {
        changed = info.width != width || info.height != height;
        return !changed;
    };
    const drhalo::LoadRow row = [&](uint32_t rowIndex, std::span<const uint8_t> pixels) {
        if (rowIndex != bandFirst + bandFilled || pixels.size() != width) {
            changed = true;
            return false;
        }
        std::memcpy(bandData + std::size_t{width} * (rowIndex - bandFirst), pixels.data(), width);
        ++bandFilled;
        if (bandFilled * std::size_t{width} < bandBytes && rowIndex + 1 < height) {
            return true;
        }
        py::gil_scoped_acquire locked;
        return flush();
    };
    std::optional<drhalo::Result<uint32_t>> loaded;
    {
        py::gil_scoped_release unlocked;
        loaded.emplace(opened.image->load(begin, row));
    }
    if (sinkError) {
        throw std::move(*sinkError);
    }
    if (*loaded) {
        return py::make_tuple(loaded->value(), py::none());
    }
    const drhalo::Error& error = loaded->error();
    if (changed) {
        PyErr_SetObject(PyExc_ValueError, fsText(input.name() + ": the file has changed since it was opened").ptr());
        throw py::error_already_set();
    }
    // The rows before the damage are the image's too.
    if (!flush()) {
        throw std::move(*sinkError);
    }
    if (!keepPartial) {
        raiseCutError(error, input.name());
    }
    return py::make_tuple(bandFirst, cutError(error, input.name()));
}

// The rescue of an image opened for Pillow, whose plain load ran into
// damage: (indices, report as JSON), of the rescued size, which the caller
// checks against the size it opened; no larger than `maxPixels` (0: no limit).
py::tuple rescueOpened(OpenedImage& opened, uint8_t fill, uint64_t maxPixels) {
    const drhalo::Source source = opened.rescueSource();
    drhalo::LoadOptions options;
    options.maxPixels = maxPixels;
    py::tuple rescued = rescueImage(source, opened.input().name(), std::move(options), fill);
    return py::make_tuple(rescued[0], rescued[6]);
}

// ---- save -------------------------------------------------------------------

Indices indexArray(const py::object& object) {
    py::array array = py::array::ensure(object);
    if (!array) {
        throw py::type_error("indices must be an array");
    }
    if (!array.dtype().is(py::dtype::of<uint8_t>())) {
        throw py::type_error("indices must be an array of uint8, not " +
                             py::str(array.dtype()).cast<std::string>());
    }
    if (array.ndim() != 2) {
        throw py::value_error("indices must be a 2-dimensional array (height, width), not " +
                              std::to_string(array.ndim()) + "-dimensional");
    }
    return Indices::ensure(array);
}

// The library's refusal of a size that no CUT image holds, as a CutError.
// An array's sides beyond 32 bits are as far beyond a CUT image's as the
// largest 32-bit number.
void checkSize(uint64_t width, uint64_t height, const std::string& name) {
    const auto side = [](uint64_t length) { return static_cast<uint32_t>(std::min<uint64_t>(length, UINT32_MAX)); };
    if (const drhalo::Result<void> fits = drhalo::checkSaveSize(side(width), side(height)); !fits) {
        raiseCutError(fits.error(), name);
    }
}

// A CUT image and its PAL file as bytes: (cut, pal), arrays of uint8.
py::tuple encodeImage(const py::object& indicesObject, const py::object& coloursObject, std::string name) {
    const Indices indices = indexArray(indicesObject);
    const drhalo::Colours colours = toColours(coloursObject.cast<Indices>());
    const uint8_t* pixels = indices.data();
    const auto height = static_cast<uint64_t>(indices.shape(0));
    const auto width = static_cast<uint64_t>(indices.shape(1));
    checkSize(width, height, name);
    std::optional<drhalo::Result<drhalo::SavedBytes>> saved;
    {
        py::gil_scoped_release unlocked;
        saved.emplace(drhalo::saveToMemory(filterModule(), static_cast<uint32_t>(width),
                                           static_cast<uint32_t>(height), colours,
                                           [&](uint32_t rowIndex, std::span<uint8_t> row) {
                                               std::memcpy(row.data(), pixels + width * rowIndex, width);
                                               return true;
                                           }));
    }
    if (!*saved) {
        raiseCutError(saved->error(), name);
    }
    drhalo::SavedBytes& bytes = saved->value();
    const auto cutSize = static_cast<py::ssize_t>(bytes.cut.size());
    const auto palSize = static_cast<py::ssize_t>(bytes.pal.size());
    return py::make_tuple(ownedArray(std::move(bytes.cut), {cutSize}), ownedArray(std::move(bytes.pal), {palSize}));
}

// The safe write of bytes made by encode(): `cut` (None: the image is
// written by someone else) to `path` and `pal` to its companion palette,
// under temporary names renamed into place together. A failure of the file
// system is an OSError naming the file; nothing is left behind.
void writeFiles(const std::string& path, const py::object& cut, const py::object& pal) {
    std::optional<ByteView> cutView;
    std::optional<ByteView> palView;
    if (!cut.is_none()) {
        cutView.emplace(cut);
    }
    if (!pal.is_none()) {
        palView.emplace(pal);
    }
    std::optional<drhalo::Result<void>> written;
    {
        py::gil_scoped_release unlocked;
        written.emplace(drhalo::writeInPlace(
            path, cutView ? std::optional(cutView->bytes()) : std::nullopt,
            palView ? std::optional(palView->bytes()) : std::nullopt));
    }
    if (!*written) {
        const drhalo::Error& error = written->error();
        if (error.kind == drhalo::ErrorKind::Unsupported) {
            raiseCutError(error, path);
        }
        const std::string& about = error.file.empty() ? path : error.file;
        PyErr_SetObject(PyExc_OSError, fsText(about + ": " + error.describe()).ptr());
        throw py::error_already_set();
    }
}

// True-colour pixels, (height, width, 3 or 4) uint8, to indices with their
// exact palette: (indices or None, palette, colours used, distinct colours,
// translucent). indices is None when there are more than 256 colours.
py::tuple indexColours(const py::object& pixelsObject) {
    py::array array = py::array::ensure(pixelsObject);
    if (!array || !array.dtype().is(py::dtype::of<uint8_t>()) || array.ndim() != 3 ||
        (array.shape(2) != 3 && array.shape(2) != 4)) {
        throw py::type_error("colour pixels must be a (height, width, 3 or 4) array of uint8");
    }
    const Indices pixels = Indices::ensure(array);
    const auto height = static_cast<uint64_t>(pixels.shape(0));
    const auto width = static_cast<uint64_t>(pixels.shape(1));
    checkSize(width, height, "");
    const drhalo::PixelLayout layout = pixels.shape(2) == 3 ? drhalo::PixelLayout::Rgb : drhalo::PixelLayout::Rgba;
    const std::span<const uint8_t> bytes(pixels.data(), static_cast<std::size_t>(pixels.size()));
    std::optional<drhalo::ExactIndexing> indexed;
    {
        py::gil_scoped_release unlocked;
        indexed.emplace(drhalo::indexExactly(bytes, static_cast<uint32_t>(width), static_cast<uint32_t>(height),
                                             layout));
    }
    if (!indexed->image) {
        return py::make_tuple(py::none(), py::none(), 0, indexed->distinct, indexed->translucent);
    }
    drhalo::IndexedImage& image = *indexed->image;
    return py::make_tuple(ownedArray(std::move(image.indices),
                                     {static_cast<py::ssize_t>(height), static_cast<py::ssize_t>(width)}),
                          colourArray(image.palette), image.paletteSize, indexed->distinct,
                          indexed->translucent);
}

}  // namespace

PYBIND11_MODULE(_halocut, m) {
    m.doc() = "The CUT filter through the host library; use the halocut package, not this.";
    cutErrorType = py::object(py::module_::import("halocut._errors").attr("CutError")).release().ptr();
    filterModule();

    m.attr("DEFAULT_MAX_PIXELS") = drhalo::kDefaultMaxPixels;
    m.attr("module_path") = filterModule().path();
    m.def("grey", [] { return colourArray(drhalo::greyColours()); });
    m.def("probe", &probeImage, "path"_a = py::none(), "data"_a = py::none(), "pal"_a = py::none(), "name"_a = "");
    m.def("first_refusal", &firstRefusal, "data"_a, "name"_a = "", "max_pixels"_a = 0);
    // Where a stream's image ends, for reading it no further than that.
    py::class_<drhalo::LayoutEnd>(m, "LayoutEnd")
        .def(py::init<>())
        .def(
            "find",
            [](drhalo::LayoutEnd& layout, const py::object& prefix) {
                const ByteView view(prefix);
                return layout.find(view.bytes());
            },
            "prefix"_a, "The layout's length once `prefix` (the first bytes, longer at each call) holds it all, else None.")
        .def("needed", &drhalo::LayoutEnd::needed,
             "How many bytes the next find() needs to go further, never past the layout's end.");
    py::class_<OpenedImage>(m, "OpenedImage", "A CUT image opened and probed once, for read_bands.");
    m.def("open_image", &openImage, "path"_a = py::none(), "data"_a = py::none(), "pal"_a = py::none(),
          "name"_a = "");
    m.def("read", &readImage, "path"_a = py::none(), "data"_a = py::none(), "pal"_a = py::none(), "name"_a = "",
          "colours"_a = py::none(), "max_pixels"_a = drhalo::kDefaultMaxPixels, "keep_partial"_a = false,
          "rescue"_a = false, "fill"_a = 0);
    m.def("rescue_opened", &rescueOpened, "image"_a, "fill"_a = 0, "max_pixels"_a = 0);
    m.def("read_bands", &readBands, "image"_a, "width"_a, "height"_a, "sink"_a, "band_rows"_a, "keep_partial"_a);
    m.def("encode", &encodeImage, "indices"_a, "colours"_a, "name"_a = "");
    m.def("write_files", &writeFiles, "path"_a, "cut"_a, "pal"_a,
          "Writes `cut` to `path` and `pal` to its companion palette, renamed into place together.");
    m.def("index_colours", &indexColours, "pixels"_a);
}
