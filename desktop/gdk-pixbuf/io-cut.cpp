// The GdkPixbuf loader for Dr. Halo CUT images: libpixbufloader-cut.so.
//
// A thin layer on the host library. gdk_pixbuf_new_from_file hands the
// loader an open FILE*, whose path (through /proc/self/fd) finds the
// companion PAL file; every other way in (file_at_size, GdkPixbufLoader,
// streams, thumbnailers, eog) loads incrementally and gives bytes only, so
// those images show in the grey default. The bytes are gathered as they come
// and decoded once they are all there, since a CUT file says nothing of
// where its rows lie until every record before them has been read.
//
// GdkPixbuf is C: no exception leaves these functions, and every failure
// sets the GError with the filter's sentence.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#define GDK_PIXBUF_ENABLE_BACKEND
#include <gdk-pixbuf/gdk-pixbuf.h>
#undef GDK_PIXBUF_ENABLE_BACKEND

#include "drhalo/host.hpp"
#include "filter_module.hpp"

namespace {

GdkPixbufError pixbufErrorCode(drhalo::ErrorKind kind) {
    switch (kind) {
    case drhalo::ErrorKind::NotCut:
    case drhalo::ErrorKind::Truncated:
    case drhalo::ErrorKind::BadRow:
        return GDK_PIXBUF_ERROR_CORRUPT_IMAGE;
    case drhalo::ErrorKind::TooLarge:
    case drhalo::ErrorKind::NoMemory:
        return GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY;
    case drhalo::ErrorKind::Unsupported:
        return GDK_PIXBUF_ERROR_UNSUPPORTED_OPERATION;
    default:
        return GDK_PIXBUF_ERROR_FAILED;
    }
}

void setError(GError** error, GdkPixbufError code, const std::string& message) {
    g_set_error_literal(error, GDK_PIXBUF_ERROR, code, message.c_str());
}

void setError(GError** error, const drhalo::Error& failure) {
    setError(error, pixbufErrorCode(failure.kind), failure.describe());
}

const drhalo::Module* filterModule(GError** error) {
    const drhalo::Result<drhalo::Module>& module = halodesktop::filterModule();
    if (!module) {
        setError(error, module.error());
        return nullptr;
    }
    return &module.value();
}

// What an incremental load reports to GdkPixbuf as it goes; all null for
// load(FILE*).
struct Progress {
    GdkPixbufModuleSizeFunc sizeFunc = nullptr;
    GdkPixbufModulePreparedFunc preparedFunc = nullptr;
    GdkPixbufModuleUpdatedFunc updatedFunc = nullptr;
    gpointer userData = nullptr;
};

// Owns a pixbuf until it is handed to the caller.
struct PixbufRef {
    GdkPixbuf* pixbuf = nullptr;
    PixbufRef() = default;
    PixbufRef(const PixbufRef&) = delete;
    PixbufRef& operator=(const PixbufRef&) = delete;
    ~PixbufRef() {
        if (pixbuf != nullptr) {
            g_object_unref(pixbuf);
        }
    }
    GdkPixbuf* release() { return std::exchange(pixbuf, nullptr); }
};

// Decodes `source` into a new RGB pixbuf, or sets `error`. With progress
// callbacks, the size is offered to size_func first; when it leaves 0 x 0
// (a size query), nothing is allocated and `*sizeOnly` is set.
GdkPixbuf* decode(const drhalo::Source& source, const Progress& progress, bool* sizeOnly, GError** error) {
    const drhalo::Module* module = filterModule(error);
    if (module == nullptr) {
        return nullptr;
    }
    if (progress.sizeFunc != nullptr) {
        drhalo::Result<drhalo::Info> info = drhalo::probe(*module, source);
        if (!info) {
            setError(error, info.error());
            return nullptr;
        }
        if (info->width > std::numeric_limits<gint>::max() || info->height > std::numeric_limits<gint>::max()) {
            setError(error, GDK_PIXBUF_ERROR_CORRUPT_IMAGE, "the image's size does not fit GdkPixbuf");
            return nullptr;
        }
        gint width = static_cast<gint>(info->width);
        gint height = static_cast<gint>(info->height);
        progress.sizeFunc(&width, &height, progress.userData);
        if (width == 0 || height == 0) {
            *sizeOnly = true;
            return nullptr;
        }
        // Any other size is GdkPixbuf's to scale to, from the full image.
    }

    PixbufRef target;
    guchar* pixels = nullptr;
    int rowStride = 0;
    drhalo::Colours colours{};
    std::optional<std::string> allocationFailure;
    auto begin = [&](const drhalo::Info& info, const drhalo::Colours& palette) {
        target.pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, static_cast<int>(info.width),
                                       static_cast<int>(info.height));
        if (target.pixbuf == nullptr) {
            allocationFailure = "not enough memory for an image of " + std::to_string(info.width) + " x " +
                                std::to_string(info.height) + " pixels";
            return false;
        }
        pixels = gdk_pixbuf_get_pixels(target.pixbuf);
        rowStride = gdk_pixbuf_get_rowstride(target.pixbuf);
        // Rows a damaged file never reaches stay black.
        gdk_pixbuf_fill(target.pixbuf, 0x000000ff);
        colours = palette;
        if (progress.preparedFunc != nullptr) {
            progress.preparedFunc(target.pixbuf, nullptr, progress.userData);
        }
        return true;
    };
    auto row = [&](uint32_t rowIndex, std::span<const uint8_t> indices) {
        guchar* out = pixels + static_cast<size_t>(rowIndex) * static_cast<size_t>(rowStride);
        for (uint8_t index : indices) {
            const drhalo::Colour& colour = colours[index];
            *out++ = colour.red;
            *out++ = colour.green;
            *out++ = colour.blue;
        }
        return true;
    };
    drhalo::Result<uint32_t> rows = drhalo::load(*module, source, drhalo::LoadOptions{}, begin, row);
    if (progress.updatedFunc != nullptr && target.pixbuf != nullptr) {
        // Whatever decoded is shown, a damaged file's rows before the damage
        // included; the error below still ends the load.
        uint32_t done = rows ? rows.value() : rows.error().row.value_or(0);
        if (done > 0) {
            progress.updatedFunc(target.pixbuf, 0, 0, gdk_pixbuf_get_width(target.pixbuf), static_cast<int>(done),
                                 progress.userData);
        }
    }
    if (allocationFailure) {
        setError(error, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY, *allocationFailure);
        return nullptr;
    }
    if (!rows) {
        setError(error, rows.error());
        return nullptr;
    }
    return target.release();
}

// The path behind an open descriptor, when it still names that same file.
std::optional<std::string> pathOf(int descriptor) {
    std::string link = "/proc/self/fd/" + std::to_string(descriptor);
    std::vector<char> buffer(4096);
    ssize_t length = readlink(link.c_str(), buffer.data(), buffer.size());
    if (length <= 0 || static_cast<size_t>(length) >= buffer.size() || buffer[0] != '/') {
        return std::nullopt;
    }
    std::string path(buffer.data(), static_cast<size_t>(length));
    struct stat opened {};
    struct stat named {};
    if (fstat(descriptor, &opened) != 0 || stat(path.c_str(), &named) != 0 || opened.st_dev != named.st_dev ||
        opened.st_ino != named.st_ino || !S_ISREG(named.st_mode)) {
        return std::nullopt;  // deleted, renamed or replaced since it was opened: use its bytes
    }
    return path;
}

// The file's bytes as far as its layout goes: nothing after the last row
// record is kept, however much follows.
bool readAll(FILE* file, std::vector<uint8_t>& bytes, GError** error) {
    drhalo::LayoutEnd layout;
    uint8_t chunk[65536];
    size_t got = 0;
    while ((got = fread(chunk, 1, sizeof chunk, file)) > 0) {
        bytes.insert(bytes.end(), chunk, chunk + got);
        if (const std::optional<uint64_t> end = layout.find(bytes)) {
            bytes.resize(static_cast<size_t>(*end));
            return true;
        }
    }
    if (ferror(file)) {
        setError(error, GDK_PIXBUF_ERROR_FAILED, std::string("cannot read the file: ") + std::strerror(errno));
        return false;
    }
    return true;
}

// Runs `work`, turning any exception into the GError, since none may cross
// into GdkPixbuf's C.
template <typename T, typename Work>
T guarded(GError** error, T failed, Work work) noexcept {
    try {
        return work();
    } catch (const std::bad_alloc&) {
        setError(error, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY, "not enough memory to load the image");
    } catch (const std::exception& exception) {
        setError(error, GDK_PIXBUF_ERROR_FAILED, std::string("the image could not be loaded: ") + exception.what());
    } catch (...) {
        setError(error, GDK_PIXBUF_ERROR_FAILED, "the image could not be loaded");
    }
    return failed;
}

// ---- the module's entry points --------------------------------------------

GdkPixbuf* loadFile(FILE* file, GError** error) {
    return guarded(error, static_cast<GdkPixbuf*>(nullptr), [&]() -> GdkPixbuf* {
        bool sizeOnly = false;
        // A device or a FIFO that GdkPixbuf opened by a name ending in .cut
        // is not read: it may never end.
        struct stat opened {};
        if (fstat(fileno(file), &opened) == 0 && !S_ISREG(opened.st_mode)) {
            setError(error, GDK_PIXBUF_ERROR_FAILED, "not a regular file");
            return static_cast<GdkPixbuf*>(nullptr);
        }
        if (std::optional<std::string> path = pathOf(fileno(file))) {
            return decode(drhalo::Source::file(*path), Progress{}, &sizeOnly, error);
        }
        std::vector<uint8_t> bytes;
        if (!readAll(file, bytes, error)) {
            return nullptr;
        }
        return decode(drhalo::Source::memory(bytes), Progress{}, &sizeOnly, error);
    });
}

struct IncrementalLoad {
    Progress progress;
    std::vector<uint8_t> bytes;  // as far as the layout goes
    drhalo::LayoutEnd layout;
    bool complete = false;       // every byte the layout takes is in
};

gpointer beginLoad(GdkPixbufModuleSizeFunc sizeFunc, GdkPixbufModulePreparedFunc preparedFunc,
                   GdkPixbufModuleUpdatedFunc updatedFunc, gpointer userData, GError** error) {
    return guarded(error, static_cast<gpointer>(nullptr), [&]() -> gpointer {
        return new IncrementalLoad{Progress{sizeFunc, preparedFunc, updatedFunc, userData}, {}, {}, false};
    });
}

gboolean loadIncrement(gpointer context, const guchar* buffer, guint size, GError** error) {
    return guarded(error, gboolean{FALSE}, [&]() -> gboolean {
        auto* load = static_cast<IncrementalLoad*>(context);
        // Bytes after the last row record are not kept: a file with
        // gigabytes after its rows costs no more memory than without them.
        if (load->complete) {
            return TRUE;
        }
        load->bytes.insert(load->bytes.end(), buffer, buffer + size);
        if (const std::optional<uint64_t> end = load->layout.find(load->bytes)) {
            load->bytes.resize(static_cast<size_t>(*end));
            load->complete = true;
        }
        return TRUE;
    });
}

// Called once the last bytes are in, on success and on failure alike; it
// owns the context from here on.
gboolean stopLoad(gpointer context, GError** error) {
    std::unique_ptr<IncrementalLoad> load(static_cast<IncrementalLoad*>(context));
    return guarded(error, gboolean{FALSE}, [&]() -> gboolean {
        if (load->bytes.empty()) {
            setError(error, GDK_PIXBUF_ERROR_CORRUPT_IMAGE, "not a CUT image: the file is empty");
            return FALSE;
        }
        bool sizeOnly = false;
        GdkPixbuf* pixbuf = decode(drhalo::Source::memory(load->bytes), load->progress, &sizeOnly, error);
        if (sizeOnly) {
            return TRUE;
        }
        if (pixbuf == nullptr) {
            return FALSE;
        }
        // The loader holds its own reference since prepared_func.
        g_object_unref(pixbuf);
        return TRUE;
    });
}

}  // namespace

extern "C" {

G_MODULE_EXPORT void fill_vtable(GdkPixbufModule* module);
G_MODULE_EXPORT void fill_info(GdkPixbufFormat* info);

void fill_vtable(GdkPixbufModule* module) {
    module->load = loadFile;
    module->begin_load = beginLoad;
    module->load_increment = loadIncrement;
    module->stop_load = stopLoad;
    // No save: GdkPixbuf hands a saver a stream without a name, and a CUT
    // image without its PAL file beside it loses its colours.
}

void fill_info(GdkPixbufFormat* info) {
    // The header has no magic number: the MIME type comes from the file's
    // name, and the empty signature keeps this loader out of content guesses.
    static GdkPixbufModulePattern signature[] = {{nullptr, nullptr, 0}};
    static gchar* mimeTypes[] = {const_cast<gchar*>("image/x-halo-cut"), nullptr};
    static gchar* extensions[] = {const_cast<gchar*>("cut"), nullptr};
    info->name = const_cast<gchar*>("cut");
    info->signature = signature;
    info->domain = nullptr;
    info->description = const_cast<gchar*>("Dr. Halo CUT image");
    info->mime_types = mimeTypes;
    info->extensions = extensions;
    info->flags = GDK_PIXBUF_FORMAT_THREADSAFE;
    info->license = const_cast<gchar*>("MIT");
}

}  // extern "C"
