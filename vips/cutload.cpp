// The CUT loaders: cutload (a file, with its PAL found beside it),
// cutload_buffer and cutload_source (bytes without a name, so grey unless
// the `palette` option names a PAL file).
//
// header() runs the host library's probe, the palette step and the first
// row, which says everything libvips asks before the pixels: size, colours,
// and whether the file is damaged where fail-on forbids it. load() then
// streams: a thread of the loader's own runs the host library's load, which
// pushes rows through a callback, and hands them on a strip at a time
// through a short queue to libvips, which pulls strips top to bottom
// (sequential access). However tall the image, a few strips are in flight.
//
// A CUT file has no magic number. is_a (a file) runs the whole probe;
// is_a_source and is_a_buffer see only a prefix, enough for the header and
// the longest first row record, and check the records in it.
#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>

#include "cut_vips.hpp"
#include "strip_queue.hpp"

namespace halovips {
namespace {

// Rows in a strip: what the decoding thread hands over at a time, and the
// tile height of the sequential cache in front of the loader.
constexpr uint32_t kStripRows = 16;
// Strips decoded ahead of libvips' reads.
constexpr std::size_t kStripsAhead = 4;
// A CUT header (6 bytes) and the longest row record (a 2-byte byte count
// and up to 65,535 bytes): a prefix this long holds the first row whole.
constexpr std::size_t kPrefixBytes = 6 + 2 + 65535;

// ---- damaged files --------------------------------------------------------

// The one place that decides what a load makes of a damaged file (cut
// short, or a row record that does not decode). With fail-on none: the
// host library's rescue, every intact row at its own row, a broken row's
// pixels up to its fault, index 0 where no row gives a pixel, and the
// filter's sentence with the rescue's report as a warning. With any other
// fail-on: the sentence as the load's error, before the first pixel
// (prepare() decodes every row first). A file with no CUT structure that
// the rescue could find fails either way.
bool keepsDamagedRows(VipsFailOn failOn) {
    return failOn == VIPS_FAIL_ON_NONE;
}

bool isDamage(const drhalo::Error& error) {
    return error.kind == drhalo::ErrorKind::Truncated || error.kind == drhalo::ErrorKind::BadRow;
}

// The rescue of a file whose load ran into `damage`, no larger than
// `maxPixels` (0: no limit), with its warning given; its Error otherwise.
drhalo::Result<drhalo::Image> rescue(const drhalo::Module& module, const drhalo::Source& source,
                                     drhalo::LoadOptions options, uint64_t maxPixels, const drhalo::Error& damage,
                                     const std::string& nickname) {
    options.keepPartial = false;
    options.rescue = true;
    options.maxPixels = maxPixels;
    drhalo::Result<drhalo::Image> rescued = drhalo::loadImage(module, source, options);
    if (rescued && rescued->rescue) {
        g_warning("%s: %s; %s", nickname.c_str(), damage.describe().c_str(),
                  drhalo::describeRescue(*rescued->rescue).c_str());
    }
    return rescued;
}

// ---- what a load starts with ----------------------------------------------

struct Prepared {
    drhalo::Info info;
    drhalo::Colours colours{};
    // The rescued image, where the damage showed before the first row
    // (the rows are then its rows, of its size).
    std::shared_ptr<const drhalo::Image> rescued;
};

// The probe, the palette step and the first row of a load, then stopped:
// the size, the colours and their status. With options.keepPartial, a
// damaged file whose first row decodes is prepared as a sound one. Without
// it, every row is decoded once, since the probe looks at the first row
// alone and damage further on would otherwise show only while libvips
// reads strips, where its sequential cache turns a failed strip into a
// warning and black rows.
drhalo::Result<Prepared> prepare(const drhalo::Module& module, const drhalo::Source& source,
                                 const drhalo::LoadOptions& options) {
    std::optional<Prepared> prepared;
    const bool wholeLoad = !options.keepPartial;
    const drhalo::LoadBegin begin = [&](const drhalo::Info& info, const drhalo::Colours& colours) {
        prepared = Prepared{info, colours, nullptr};
        return wholeLoad;
    };
    const drhalo::LoadRow everyRow = [](uint32_t, std::span<const uint8_t>) { return true; };
    const drhalo::Result<uint32_t> loaded = drhalo::load(module, source, options, begin, wholeLoad ? everyRow : nullptr);
    if (wholeLoad && !loaded) {
        return loaded.error();
    }
    if (prepared) {
        return *prepared;
    }
    if (!loaded) {
        return loaded.error();
    }
    return drhalo::Error{drhalo::ErrorKind::NotCut, 0, "the load gave no rows", std::nullopt, ""};
}

// prepare(), and where fail-on lets a damaged file through and its first
// row already fails, the rescue of it, held to the host library's default
// pixel limit: the whole image is made at once.
drhalo::Result<Prepared> prepareOrRescue(const drhalo::Module& module, const drhalo::Source& source,
                                         const drhalo::LoadOptions& options, const std::string& nickname) {
    drhalo::Result<Prepared> prepared = prepare(module, source, options);
    if (prepared || !options.keepPartial || !isDamage(prepared.error())) {
        return prepared;
    }
    drhalo::Result<drhalo::Image> rescued =
        rescue(module, source, options, drhalo::kDefaultMaxPixels, prepared.error(), nickname);
    if (!rescued) {
        return prepared.error();
    }
    drhalo::Image& image = rescued.value();
    Prepared whole;
    whole.info.width = image.width;
    whole.info.height = image.height;
    whole.info.paletteStatus = image.paletteStatus;
    whole.info.paletteFile = image.paletteFile;
    whole.colours = image.palette;
    whole.rescued = std::make_shared<const drhalo::Image>(std::move(image));
    return whole;
}

drhalo::LoadOptions sniffOptions() {
    drhalo::LoadOptions options;
    options.maxPixels = 0;     // nothing in proportion to the image is allocated
    options.keepPartial = true;
    return options;
}

// A file is a CUT file when the probe takes it; a damaged one (which the
// probe refuses, cut short or with a row that does not decode) when it is
// named .cut, since content alone cannot tell a damaged CUT file from
// other bytes. The load then says what is wrong with it.
bool isCutFile(const char* filename) {
    const drhalo::Module* module = filterModule("cutload");
    if (module == nullptr) {
        return false;
    }
    const drhalo::Result<drhalo::Info> probed = drhalo::probe(*module, drhalo::Source::file(filename));
    return probed.ok() || (isDamage(probed.error()) && vips_iscasepostfix(filename, ".cut"));
}

// The first bytes of a file: a sound header, and every row record that they
// hold whole decodes, the first at least.
bool isCutPrefix(std::span<const uint8_t> prefix) {
    const drhalo::Module* module = filterModule("cutload");
    if (module == nullptr) {
        return false;
    }
    uint32_t rows = 0;
    const drhalo::LoadRow count = [&rows](uint32_t, std::span<const uint8_t>) {
        ++rows;
        return true;
    };
    const drhalo::Result<uint32_t> loaded =
        drhalo::load(*module, drhalo::Source::memory(prefix), sniffOptions(), {}, count);
    return loaded.ok() || (loaded.error().kind == drhalo::ErrorKind::Truncated && rows > 0);
}

// ---- the rows, from the host library's thread to libvips' ------------------

// Runs the host library's load on a thread of its own from construction,
// the rows gathered into strips and queued, at most kStripsAhead ahead of
// the reader. The source's bytes must outlive it.
class RowPump {
public:
    // `rescued`: the rows come from a rescue made already, not a load.
    RowPump(const drhalo::Module& module, const drhalo::Source& source, const drhalo::LoadOptions& options,
            uint32_t width, uint32_t height, std::string nickname, std::shared_ptr<const drhalo::Image> rescued)
        : module_(module),
          source_(source),
          options_(options),
          width_(width),
          height_(height),
          nickname_(std::move(nickname)),
          rescued_(std::move(rescued)),
          queue_(kStripsAhead),
          thread_([this] { produce(); }) {}
    RowPump(const RowPump&) = delete;
    RowPump& operator=(const RowPump&) = delete;
    // Stops the load where it is, if it is still running.
    ~RowPump() {
        queue_.cancel();
        thread_.join();
    }

    // Row y's width indices, valid until a row of a later strip is asked
    // for; rows are asked for top to bottom. Null once the rows have
    // stopped coming, with failure() saying why.
    const uint8_t* row(uint32_t y) {
        while (current_.rows == 0 || y >= current_.top + current_.rows) {
            if (!current_.bytes.empty()) {
                queue_.recycle(std::move(current_.bytes));
            }
            std::optional<Strip> next = queue_.pop();
            if (!next) {
                current_ = Strip{};
                failure_ = queue_.failure().value_or("the rows ended before row " + std::to_string(y));
                return nullptr;
            }
            current_ = std::move(*next);
        }
        if (y < current_.top) {
            failure_ = "row " + std::to_string(y) + " was asked for after row " + std::to_string(current_.top);
            return nullptr;
        }
        return current_.bytes.data() + std::size_t{y - current_.top} * width_;
    }

    const std::string& failure() const { return failure_; }

private:
    Strip stripAt(uint32_t top) {
        const uint32_t rows = std::min(kStripRows, height_ - top);
        return Strip{top, 0, queue_.buffer(std::size_t{rows} * width_)};
    }

    // The rows of `image` (of this size) from the strip's first row on;
    // false when the reader has gone.
    bool pushRows(Strip& strip, const drhalo::Image& image) {
        while (strip.top < height_) {
            std::memcpy(strip.bytes.data(), image.indices.data() + std::size_t{strip.top} * width_, strip.bytes.size());
            strip.rows = static_cast<uint32_t>(strip.bytes.size() / width_);
            const uint32_t next = strip.top + strip.rows;
            if (!queue_.push(std::move(strip))) {
                return false;
            }
            strip = stripAt(next);
        }
        return true;
    }

    // The load; for a damaged file that fail-on lets through, the rest of
    // the rows as the rescue recovers them. A rescue of another size than
    // the header's, or an image over the library's default pixel limit,
    // leaves them at index 0, with the sentence as a warning.
    void produce() noexcept {
        try {
            Strip strip = stripAt(0);
            if (rescued_) {
                pushRows(strip, *rescued_);
                queue_.close();
                return;
            }
            bool cancelled = false;
            const drhalo::LoadRow row = [&](uint32_t index, std::span<const uint8_t> indices) {
                if (index != strip.top + strip.rows) {
                    return false;  // the host library delivers rows in order; never here
                }
                std::memcpy(strip.bytes.data() + std::size_t{strip.rows} * width_, indices.data(), width_);
                ++strip.rows;
                if (index + 1 == strip.top + std::min(kStripRows, height_ - strip.top)) {
                    if (!queue_.push(std::move(strip))) {
                        cancelled = true;
                        return false;
                    }
                    strip = stripAt(std::min(index + 1, height_));
                }
                return true;
            };
            const drhalo::Result<uint32_t> loaded = drhalo::load(module_, source_, options_, {}, row);
            if (loaded || cancelled) {
                queue_.close();
                return;
            }
            const drhalo::Error& error = loaded.error();
            if (!options_.keepPartial || !isDamage(error)) {
                queue_.close(error.describe());
                return;
            }
            // The rows already handed on are the rescue's too: the rows
            // before the first fault are intact, at their own rows. The
            // rescue makes the whole image at once: held to the library's
            // default limit, as in the header step.
            const uint64_t pixels = uint64_t{width_} * height_;
            const drhalo::Result<drhalo::Image> rescued =
                pixels <= drhalo::kDefaultMaxPixels ? rescue(module_, source_, options_, pixels, error, nickname_)
                                                    : drhalo::Result<drhalo::Image>(error);
            if (rescued && rescued->width == width_ && rescued->height == height_) {
                pushRows(strip, rescued.value());
                queue_.close();
                return;
            }
            g_warning("%s: %s", nickname_.c_str(), error.describe().c_str());
            while (strip.top < height_) {
                std::fill(strip.bytes.begin() + std::size_t{strip.rows} * width_, strip.bytes.end(), uint8_t{0});
                strip.rows = static_cast<uint32_t>(strip.bytes.size() / width_);
                const uint32_t next = strip.top + strip.rows;
                if (!queue_.push(std::move(strip))) {
                    break;
                }
                strip = stripAt(next);
            }
            queue_.close();
        } catch (const std::bad_alloc&) {
            queue_.close("not enough memory to load the image");
        } catch (const std::exception& failure) {
            queue_.close(std::string("the image could not be loaded: ") + failure.what());
        }
    }

    const drhalo::Module& module_;
    const drhalo::Source source_;
    const drhalo::LoadOptions options_;
    const uint32_t width_;
    const uint32_t height_;
    const std::string nickname_;
    const std::shared_ptr<const drhalo::Image> rescued_;
    StripQueue queue_;
    Strip current_;          // the reader's
    std::string failure_;    // the reader's
    std::thread thread_;     // last: everything above is ready when it starts
};

// What a loader holds between header() and the last strip.
struct LoadState {
    ~LoadState() {
        pump.reset();  // it reads the blob's bytes
        if (blob != nullptr) {
            vips_area_unref(VIPS_AREA(blob));
        }
    }
    VipsBlob* blob = nullptr;             // a source's bytes, held
    std::optional<drhalo::Source> source;
    drhalo::LoadOptions options;
    Prepared prepared;
    std::mutex reading;                   // libvips' reads, one at a time
    std::unique_ptr<RowPump> pump;        // started by the first read
};

}  // namespace
}  // namespace halovips

// ---- the classes -------------------------------------------------------------

// GObject's names for them, as libvips' own loaders have.
extern "C" {

struct VipsForeignLoadCut {
    VipsForeignLoad parent_object;
    gboolean indices;
    char* palette;
    halovips::LoadState* state;
};

struct VipsForeignLoadCutClass {
    VipsForeignLoadClass parent_class;
    // Puts the subclass's image into state->source; -1 with the error set.
    int (*open)(VipsForeignLoadCut* cut);
};

struct VipsForeignLoadCutFile {
    VipsForeignLoadCut parent_object;
    char* filename;
};
using VipsForeignLoadCutFileClass = VipsForeignLoadCutClass;

struct VipsForeignLoadCutBuffer {
    VipsForeignLoadCut parent_object;
    VipsBlob* blob;
};
using VipsForeignLoadCutBufferClass = VipsForeignLoadCutClass;

struct VipsForeignLoadCutSource {
    VipsForeignLoadCut parent_object;
    VipsSource* source;
};
using VipsForeignLoadCutSourceClass = VipsForeignLoadCutClass;

}  // extern "C"

namespace halovips {
namespace {

G_DEFINE_ABSTRACT_TYPE(VipsForeignLoadCut, vips_foreign_load_cut, VIPS_TYPE_FOREIGN_LOAD)

const char* nicknameOf(void* object) {
    return VIPS_OBJECT_GET_CLASS(object)->nickname;
}

// Runs `work`, turning any exception into the error buffer's entry, since
// none may cross into libvips' C.
template <typename Work>
int guarded(void* object, Work work) noexcept {
    try {
        return work();
    } catch (const std::bad_alloc&) {
        vips_error(nicknameOf(object), "not enough memory to load the image");
    } catch (const std::exception& failure) {
        vips_error(nicknameOf(object), "the image could not be loaded: %s", failure.what());
    }
    return -1;
}

void loadDispose(GObject* object) {
    auto* cut = reinterpret_cast<VipsForeignLoadCut*>(object);
    delete cut->state;
    cut->state = nullptr;
    G_OBJECT_CLASS(vips_foreign_load_cut_parent_class)->dispose(object);
}

VipsForeignFlags loadFlags(VipsForeignLoad*) {
    return VIPS_FOREIGN_SEQUENTIAL;
}

// The size, the bands and the palette's metadata: `indices` one band of
// palette indices, else three of their colours.
int describeImage(const LoadState& state, bool indices, VipsImage* image) {
    const Prepared& prepared = state.prepared;
    vips_image_init_fields(image, static_cast<int>(prepared.info.width), static_cast<int>(prepared.info.height),
                           indices ? 1 : 3, VIPS_FORMAT_UCHAR, VIPS_CODING_NONE,
                           indices ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB, 1.0, 1.0);
    if (vips_image_pipelinev(image, VIPS_DEMAND_STYLE_THINSTRIP, nullptr) != 0) {
        return -1;
    }
    setPaletteField(image, prepared.colours);
    vips_image_set_string(image, kPaletteStatusField, drhalo::statusWord(prepared.info.paletteStatus));
    return 0;
}

int loadHeader(VipsForeignLoad* load) {
    auto* cut = reinterpret_cast<VipsForeignLoadCut*>(load);
    return guarded(load, [&]() -> int {
        const char* nickname = nicknameOf(load);
        const drhalo::Module* module = filterModule(nickname);
        if (module == nullptr) {
            return -1;
        }
        delete cut->state;
        cut->state = new LoadState;
        LoadState& state = *cut->state;
        if (reinterpret_cast<VipsForeignLoadCutClass*>(VIPS_OBJECT_GET_CLASS(load))->open(cut) != 0) {
            return -1;
        }
        // Nothing in proportion to the image is allocated: no pixel limit.
        state.options.maxPixels = 0;
        state.options.keepPartial = keepsDamagedRows(load->fail_on);
        if (cut->palette != nullptr) {
            std::optional<drhalo::Colours> colours = readPaletteFile(*module, nickname, cut->palette);
            if (!colours) {
                return -1;
            }
            state.options.palette = *colours;
        }
        drhalo::Result<Prepared> prepared = prepareOrRescue(*module, *state.source, state.options, nickname);
        if (!prepared) {
            setError(nickname, prepared.error());
            return -1;
        }
        state.prepared = std::move(prepared.value());
        return describeImage(state, cut->indices != FALSE, load->out);
    });
}

int generateStrip(VipsRegion* region, void*, void* a, void*, gboolean*) {
    auto* cut = static_cast<VipsForeignLoadCut*>(a);
    return guarded(cut, [&]() -> int {
        LoadState& state = *cut->state;
        const VipsRect& area = region->valid;
        std::lock_guard lock(state.reading);
        if (!state.pump) {
            const drhalo::Module* module = filterModule(nicknameOf(cut));
            if (module == nullptr) {
                return -1;
            }
            state.pump = std::make_unique<RowPump>(*module, *state.source, state.options, state.prepared.info.width,
                                                   state.prepared.info.height, nicknameOf(cut),
                                                   state.prepared.rescued);
        }
        for (int y = area.top; y < VIPS_RECT_BOTTOM(&area); ++y) {
            const uint8_t* indices = state.pump->row(static_cast<uint32_t>(y));
            if (indices == nullptr) {
                vips_error(nicknameOf(cut), "%s", state.pump->failure().c_str());
                return -1;
            }
            std::memcpy(VIPS_REGION_ADDR(region, area.left, y), indices + area.left,
                        static_cast<std::size_t>(area.width));
        }
        return 0;
    });
}

// The indices are generated into strips and cached as libvips' sequential
// reads want them, a few hundred rows of one byte a pixel; their colours,
// three bytes a pixel, are looked up after the cache (vips_maplut), on
// libvips' threads, so that the cache holds a third of the bytes.
int loadPixels(VipsForeignLoad* load) {
    auto* cut = reinterpret_cast<VipsForeignLoadCut*>(load);
    const LoadState& state = *cut->state;
    auto** images = reinterpret_cast<VipsImage**>(vips_object_local_array(VIPS_OBJECT(load), 5));
    images[0] = vips_image_new();
    if (describeImage(state, true, images[0]) != 0 ||
        vips_image_generate(images[0], nullptr, generateStrip, nullptr, cut, nullptr) != 0 ||
        vips_sequential(images[0], &images[1], "tile_height", static_cast<int>(kStripRows), nullptr) != 0) {
        return -1;
    }
    VipsImage* pixels = images[1];
    if (!cut->indices) {
        const std::array<uint8_t, kPaletteFieldBytes> table = rgbBytes(state.prepared.colours);
        images[2] = vips_image_new_from_memory_copy(table.data(), table.size(), 256, 1, 3, VIPS_FORMAT_UCHAR);
        if (images[2] == nullptr || vips_maplut(images[1], &images[3], images[2], nullptr) != 0 ||
            vips_copy(images[3], &images[4], "interpretation", VIPS_INTERPRETATION_sRGB, nullptr) != 0) {
            return -1;
        }
        pixels = images[4];
    }
    return vips_image_write(pixels, load->real);
}

void vips_foreign_load_cut_class_init(VipsForeignLoadCutClass* klass) {
    GObjectClass* gobject_class = G_OBJECT_CLASS(klass);
    VipsObjectClass* object_class = VIPS_OBJECT_CLASS(klass);
    VipsForeignClass* foreign_class = VIPS_FOREIGN_CLASS(klass);
    VipsForeignLoadClass* load_class = VIPS_FOREIGN_LOAD_CLASS(klass);
    static const char* suffixes[] = {".cut", nullptr};

    gobject_class->dispose = loadDispose;
    gobject_class->set_property = vips_object_set_property;
    gobject_class->get_property = vips_object_get_property;
    object_class->nickname = "cutload_base";
    object_class->description = "load a Dr. Halo CUT image";
    // After the formats that have a magic number, before ImageMagick's
    // loader (-100), which guesses.
    foreign_class->priority = -50;
    foreign_class->suffs = suffixes;
    load_class->get_flags = loadFlags;
    load_class->header = loadHeader;
    load_class->load = loadPixels;

    VIPS_ARG_BOOL(klass, "indices", 20, "Indices", "Load the palette indices as one band, not the colours",
                  VIPS_ARGUMENT_OPTIONAL_INPUT, G_STRUCT_OFFSET(VipsForeignLoadCut, indices), FALSE);
    VIPS_ARG_STRING(klass, "palette", 21, "Palette", "A PAL file whose colours replace the image's own",
                    VIPS_ARGUMENT_OPTIONAL_INPUT, G_STRUCT_OFFSET(VipsForeignLoadCut, palette), nullptr);
}

void vips_foreign_load_cut_init(VipsForeignLoadCut*) {}

// What each loader's class sets: its names and where its image comes from.
void describeLoader(VipsForeignLoadCutClass* klass, const char* nickname, const char* description,
                    int (*open)(VipsForeignLoadCut*)) {
    G_OBJECT_CLASS(klass)->set_property = vips_object_set_property;
    G_OBJECT_CLASS(klass)->get_property = vips_object_get_property;
    VIPS_OBJECT_CLASS(klass)->nickname = nickname;
    VIPS_OBJECT_CLASS(klass)->description = description;
    klass->open = open;
}

// The image as bytes held by libvips (a buffer, or a mapped source).
void openMemory(VipsForeignLoadCut* cut, const VipsArea* area) {
    cut->state->source =
        drhalo::Source::memory(std::span<const uint8_t>(static_cast<const uint8_t*>(area->data), area->length));
}

// A sniff's answer; one that throws (no memory) is no.
template <typename Sniff>
gboolean sniffed(Sniff sniff) noexcept {
    try {
        return sniff() ? TRUE : FALSE;
    } catch (const std::exception&) {
        return FALSE;
    }
}

// ---- cutload: a file --------------------------------------------------------

G_DEFINE_TYPE(VipsForeignLoadCutFile, vips_foreign_load_cut_file, vips_foreign_load_cut_get_type())

int openFile(VipsForeignLoadCut* cut) {
    auto* file = reinterpret_cast<VipsForeignLoadCutFile*>(cut);
    cut->state->source = drhalo::Source::file(file->filename);
    VIPS_SETSTR(cut->parent_object.out->filename, file->filename);
    return 0;
}

gboolean isAFile(const char* filename) {
    return sniffed([&] { return isCutFile(filename); });
}

void vips_foreign_load_cut_file_class_init(VipsForeignLoadCutFileClass* klass) {
    describeLoader(klass, "cutload", "load a Dr. Halo CUT image and its PAL file", openFile);
    VIPS_FOREIGN_LOAD_CLASS(klass)->is_a = isAFile;
    VIPS_ARG_STRING(klass, "filename", 1, "Filename", "The CUT file to load", VIPS_ARGUMENT_REQUIRED_INPUT,
                    G_STRUCT_OFFSET(VipsForeignLoadCutFile, filename), nullptr);
}

void vips_foreign_load_cut_file_init(VipsForeignLoadCutFile*) {}

// ---- cutload_buffer: bytes in memory ------------------------------------------

G_DEFINE_TYPE(VipsForeignLoadCutBuffer, vips_foreign_load_cut_buffer, vips_foreign_load_cut_get_type())

int openBuffer(VipsForeignLoadCut* cut) {
    openMemory(cut, VIPS_AREA(reinterpret_cast<VipsForeignLoadCutBuffer*>(cut)->blob));
    return 0;
}

gboolean isABuffer(const void* data, size_t size) {
    return sniffed([&] {
        return isCutPrefix(std::span<const uint8_t>(static_cast<const uint8_t*>(data), std::min(size, kPrefixBytes)));
    });
}

void vips_foreign_load_cut_buffer_class_init(VipsForeignLoadCutBufferClass* klass) {
    describeLoader(klass, "cutload_buffer", "load a Dr. Halo CUT image from memory", openBuffer);
    VIPS_FOREIGN_LOAD_CLASS(klass)->is_a_buffer = isABuffer;
    VIPS_ARG_BOXED(klass, "buffer", 1, "Buffer", "The CUT file's bytes", VIPS_ARGUMENT_REQUIRED_INPUT,
                   G_STRUCT_OFFSET(VipsForeignLoadCutBuffer, blob), VIPS_TYPE_BLOB);
}

void vips_foreign_load_cut_buffer_init(VipsForeignLoadCutBuffer*) {}

// ---- cutload_source: a stream ---------------------------------------------------

G_DEFINE_TYPE(VipsForeignLoadCutSource, vips_foreign_load_cut_source, vips_foreign_load_cut_get_type())

// A CUT file says where its rows lie only record by record: the stream is
// taken whole (mapped where it is a file, read where it is a pipe).
int openSource(VipsForeignLoadCut* cut) {
    VipsSource* source = reinterpret_cast<VipsForeignLoadCutSource*>(cut)->source;
    VipsBlob* blob = vips_source_map_blob(source);
    if (blob == nullptr) {
        return -1;
    }
    cut->state->blob = blob;
    openMemory(cut, VIPS_AREA(blob));
    return 0;
}

gboolean isASource(VipsSource* source) {
    return sniffed([&] {
        unsigned char* data = nullptr;
        const gint64 seen = vips_source_sniff_at_most(source, &data, kPrefixBytes);
        return seen > 0 && isCutPrefix(std::span<const uint8_t>(data, static_cast<std::size_t>(seen)));
    });
}

void vips_foreign_load_cut_source_class_init(VipsForeignLoadCutSourceClass* klass) {
    describeLoader(klass, "cutload_source", "load a Dr. Halo CUT image from a source", openSource);
    VIPS_FOREIGN_LOAD_CLASS(klass)->is_a_source = isASource;
    // A source is read once: libvips takes no source loader from its cache.
    VipsOperationClass* operation_class = VIPS_OPERATION_CLASS(klass);
    operation_class->flags = static_cast<VipsOperationFlags>(operation_class->flags | VIPS_OPERATION_NOCACHE);
    VIPS_ARG_OBJECT(klass, "source", 1, "Source", "The source to load from", VIPS_ARGUMENT_REQUIRED_INPUT,
                    G_STRUCT_OFFSET(VipsForeignLoadCutSource, source), VIPS_TYPE_SOURCE);
}

void vips_foreign_load_cut_source_init(VipsForeignLoadCutSource*) {}

}  // namespace

GType loadBaseType() {
    return vips_foreign_load_cut_get_type();
}
GType loadFileType() {
    return vips_foreign_load_cut_file_get_type();
}
GType loadBufferType() {
    return vips_foreign_load_cut_buffer_get_type();
}
GType loadSourceType() {
    return vips_foreign_load_cut_source_get_type();
}

}  // namespace halovips
