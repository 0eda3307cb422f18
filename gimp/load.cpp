// Opening a CUT file: an INDEXED image with the file's 256 colours and one
// layer, named after the file. The rows go from the host library's row
// callback into the layer's GEGL buffer a band of tile rows at a time, so
// that nothing the size of the image is held beyond GIMP's own tiles.
#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "file_cut.hpp"

namespace filecut {

const drhalo::Result<drhalo::Module>& filterModule() {
    static const drhalo::Result<drhalo::Module> module = drhalo::Module::load();
    return module;
}

OwnedImage& OwnedImage::operator=(OwnedImage&& other) noexcept {
    if (this != &other) {
        if (id_ != -1) {
            gimp_image_delete(id_);
        }
        id_ = other.release();
    }
    return *this;
}

OwnedImage::~OwnedImage() {
    if (id_ != -1) {
        gimp_image_delete(id_);
    }
}

gint32 OwnedImage::release() {
    const gint32 id = id_;
    id_ = -1;
    return id;
}

namespace {

constexpr char kLimitVariable[] = "HALO_MAX_PIXELS";

// The pixel limit: the host library's default, or HALO_MAX_PIXELS from
// GIMP's environment (a load procedure has no options of its own), as
// halocut's --max-pixels. Nothing when the variable holds no number.
std::optional<uint64_t> pixelLimit(std::string& error) {
    const char* value = std::getenv(kLimitVariable);
    if (value == nullptr || *value == '\0') {
        return drhalo::kDefaultMaxPixels;
    }
    uint64_t limit = 0;
    const char* end = value + std::strlen(value);
    const auto [stop, failure] = std::from_chars(value, end, limit);
    if (failure != std::errc() || stop != end) {
        error = std::string(kLimitVariable) + " needs a number of pixels (0 for no limit), not '" + value + "'";
        return std::nullopt;
    }
    return limit;
}

std::string raiseTheLimit() {
    return std::string(" (start GIMP with ") + kLimitVariable + "=N in its environment to raise it, or " +
           kLimitVariable + "=0 for no limit)";
}

// The file's name as GIMP shows it, for the layer and the messages.
std::string displayName(const std::string& path) {
    const std::unique_ptr<gchar, decltype(&g_free)> name(g_filename_display_basename(path.c_str()), g_free);
    return name.get();
}

// ---- damaged files ------------------------------------------------------------
//
// A file whose rows break off or stop decoding, or whose header the probe
// refuses (a reserved word set, a width or height of 0), opens through the
// host library's rescue: every intact row at its own row,
// a broken row's pixels up to its fault, index 0 where no row gives a pixel,
// and the rescue's report as GIMP's warning. Sound files never pay for it:
// their rows go straight to the layer, and only a load that runs into the
// damage is done again, whole, as the rescue. Bytes that are no CUT file at
// all the rescue refuses in turn, and the load's sentence stands.

bool isDamage(const drhalo::Error& error) {
    return error.kind == drhalo::ErrorKind::Truncated || error.kind == drhalo::ErrorKind::BadRow ||
           error.kind == drhalo::ErrorKind::NotCut;
}

// The warning for a rescued file: what was wrong, and what came back.
std::string rescueWarning(const std::string& name, const drhalo::Error& damage, const drhalo::RescueReport& report) {
    return name + " is damaged: " + damage.describe() + ". Opened through the rescue: " +
           drhalo::describeRescue(report) + "; the pixels that no row gives are index 0.";
}

// ---- the layer ------------------------------------------------------------------

// Decoded rows into the layer's buffer, `step` being 1 for the image and N
// for a thumbnail of every Nth row and column; each band of tile rows is
// written once it is full.
class LayerRows {
public:
    LayerRows(gint32 layer, uint32_t width, uint32_t height, uint32_t step)
        : buffer_(gimp_drawable_get_buffer(layer)),
          width_(width),
          height_(height),
          step_(step),
          bandRows_(std::max<uint32_t>(gimp_tile_height(), 1)),
          band_(static_cast<size_t>(width) * bandRows_) {}
    LayerRows(const LayerRows&) = delete;
    LayerRows& operator=(const LayerRows&) = delete;
    ~LayerRows() {
        g_object_unref(buffer_);  // GIMP has the tiles once the buffer goes
    }

    void add(uint32_t fileRow, std::span<const uint8_t> indices) {
        if (fileRow % step_ != 0) {
            return;
        }
        uint8_t* out = band_.data() + static_cast<size_t>(filled_) * width_;
        if (step_ == 1) {
            std::memcpy(out, indices.data(), width_);
        } else {
            for (uint32_t x = 0; x < width_; ++x) {
                out[x] = indices[static_cast<size_t>(x) * step_];
            }
        }
        if (++filled_ == bandRows_ || top_ + filled_ == height_) {
            flush();
        }
    }

    // Writes the band's rows so far.
    void flush() {
        if (filled_ == 0) {
            return;
        }
        const GeglRectangle band{0, static_cast<gint>(top_), static_cast<gint>(width_), static_cast<gint>(filled_)};
        // The buffer's own format: the indices go in as they are.
        gegl_buffer_set(buffer_, &band, 0, nullptr, band_.data(), GEGL_AUTO_ROWSTRIDE);
        top_ += filled_;
        filled_ = 0;
        gimp_progress_update(static_cast<double>(top_) / height_);
    }

private:
    GeglBuffer* buffer_;
    uint32_t width_;
    uint32_t height_;
    uint32_t step_;
    uint32_t bandRows_;
    std::vector<uint8_t> band_;
    uint32_t top_ = 0;     // the band's first row in the layer
    uint32_t filled_ = 0;  // rows of the band so far
};

// The image, its colour map and its one layer.
OwnedImage makeImage(const std::string& path, uint32_t width, uint32_t height, const drhalo::Colours& colours,
                     gint32& layer) {
    OwnedImage image(gimp_image_new(static_cast<gint>(width), static_cast<gint>(height), GIMP_INDEXED));
    if (image.get() == -1) {
        return image;
    }
    guchar map[3 * 256];
    for (size_t i = 0; i < colours.size(); ++i) {
        map[3 * i] = colours[i].red;
        map[3 * i + 1] = colours[i].green;
        map[3 * i + 2] = colours[i].blue;
    }
    gimp_image_set_colormap(image.get(), map, 256);
    gimp_image_set_filename(image.get(), path.c_str());
    layer = gimp_layer_new(image.get(), displayName(path).c_str(), static_cast<gint>(width), static_cast<gint>(height),
                           GIMP_INDEXED_IMAGE, 100.0, gimp_image_get_default_new_layer_mode(image.get()));
    if (layer == -1 || !gimp_image_insert_layer(image.get(), layer, 0, 0)) {
        return OwnedImage();
    }
    return image;
}

// The scale of a thumbnail of at most `size` pixels a side: every Nth row
// and column; 1 for the image itself.
uint32_t thumbnailStep(uint32_t width, uint32_t height, uint32_t size) {
    return size == 0 ? 1 : std::max<uint32_t>(1, (std::max(width, height) + size - 1) / size);
}

// The image of `width` x `height` file pixels, at `step`, and its layer's
// rows; nothing when GIMP could not make it.
bool startImage(const std::string& path, uint32_t width, uint32_t height, uint32_t step,
                const drhalo::Colours& colours, OwnedImage& image, std::optional<LayerRows>& rows) {
    rows.reset();
    gint32 layer = -1;
    image = makeImage(path, (width + step - 1) / step, (height + step - 1) / step, colours, layer);
    if (image.get() == -1) {
        return false;
    }
    rows.emplace(layer, (width + step - 1) / step, (height + step - 1) / step, step);
    return true;
}

std::string failureOf(const drhalo::Error& failure) {
    std::string error = failure.describe();
    if (failure.kind == drhalo::ErrorKind::TooLarge) {
        error += raiseTheLimit();
    }
    return error;
}

std::string noImageOf(uint32_t width, uint32_t height) {
    return "GIMP could not make an image of " + std::to_string(width) + " x " + std::to_string(height) + " pixels";
}

}  // namespace

bool openCut(const std::string& path, uint32_t thumbnailSize, Opened& opened, std::string& error) {
    const drhalo::Result<drhalo::Module>& module = filterModule();
    if (!module) {
        error = module.error().describe();
        return false;
    }
    drhalo::LoadOptions options;
    const std::optional<uint64_t> limit = pixelLimit(error);
    if (!limit) {
        return false;
    }
    options.maxPixels = *limit;
    // The rows of a damaged file up to its damage, and the load's own
    // sentence for it, which stands when the rescue finds nothing to give.
    options.keepPartial = true;

    const bool thumbnail = thumbnailSize != 0;
    OwnedImage image;
    std::optional<LayerRows> rows;
    drhalo::PaletteStatus paletteStatus = drhalo::PaletteStatus::Missing;
    std::string paletteFile;
    bool noImage = false;
    const drhalo::LoadBegin begin = [&](const drhalo::Info& info, const drhalo::Colours& colours) {
        opened.width = info.width;
        opened.height = info.height;
        paletteStatus = info.paletteStatus;
        paletteFile = info.paletteFile;
        noImage = !startImage(path, info.width, info.height, thumbnailStep(info.width, info.height, thumbnailSize),
                              colours, image, rows);
        return !noImage;
    };
    const drhalo::LoadRow row = [&](uint32_t rowIndex, std::span<const uint8_t> indices) {
        rows->add(rowIndex, indices);
        return true;
    };
    const drhalo::Source source = drhalo::Source::file(path);
    const drhalo::Result<uint32_t> loaded = drhalo::load(module.value(), source, options, begin, row);
    if (noImage) {
        error = noImageOf(opened.width, opened.height);
        return false;
    }
    if (!loaded) {
        const drhalo::Error& damage = loaded.error();
        if (!isDamage(damage)) {
            error = failureOf(damage);
            return false;
        }
        options.keepPartial = false;
        options.rescue = true;
        const drhalo::Result<drhalo::Image> rescued = drhalo::loadImage(module.value(), source, options);
        if (!rescued) {
            // No CUT structure to rescue: the damage is the reason.
            error = failureOf(rescued.error().kind == drhalo::ErrorKind::TooLarge ? rescued.error() : damage);
            return false;
        }
        const drhalo::Image& whole = rescued.value();
        opened.width = whole.width;
        opened.height = whole.height;
        paletteStatus = whole.paletteStatus;
        paletteFile = whole.paletteFile;
        if (!startImage(path, whole.width, whole.height, thumbnailStep(whole.width, whole.height, thumbnailSize),
                        whole.palette, image, rows)) {
            error = noImageOf(whole.width, whole.height);
            return false;
        }
        for (uint32_t y = 0; y < whole.height; ++y) {
            rows->add(y, std::span<const uint8_t>(whole.indices).subspan(std::size_t{y} * whole.width, whole.width));
        }
        if (!thumbnail && whole.rescue) {
            g_message("%s", rescueWarning(displayName(path), damage, *whole.rescue).c_str());
        }
    }
    rows.reset();
    if (!thumbnail && paletteStatus != drhalo::PaletteStatus::Found) {
        // The indices stand as the file has them, so that an export writes
        // them back; the colours are the grey ones until a palette is given.
        g_message("%s; an export writes the indices back as they are.",
                  drhalo::describePalette(paletteStatus, paletteFile).c_str());
    }
    opened.image = image.release();
    return true;
}

}  // namespace filecut
