// Exporting a drawable as CUT + PAL: its pixels become indices a band of
// tile rows at a time, as the filter asks for each row, so that no copy of
// the image is made beyond GIMP's own tiles.
//
// An INDEXED drawable is written as it is, with the image's colour map; a
// GRAY one index for grey level with the grey palette. An RGB one is
// indexed exactly through the host library, in two passes over its tiles
// (its colours counted, then each pixel mapped), when it has at most 256
// colours; one of more is refused before anything is written, since the
// colour reduction is GIMP's to do (Image > Mode > Indexed).
#include <algorithm>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "drhalo/colours.hpp"
#include "file_cut.hpp"

namespace filecut {
namespace {

// The drawable's rows in `format`, asked for top first, read from its
// buffer a band of tile rows at a time.
class BandReader {
public:
    BandReader(gint32 drawable, const Babl* format, uint32_t width, uint32_t height)
        : buffer_(gimp_drawable_get_buffer(drawable)),
          format_(format),
          rowBytes_(static_cast<size_t>(width) * static_cast<size_t>(babl_format_get_bytes_per_pixel(format))),
          width_(width),
          height_(height),
          bandRows_(std::max<uint32_t>(gimp_tile_height(), 1)),
          band_(rowBytes_ * bandRows_) {}
    BandReader(const BandReader&) = delete;
    BandReader& operator=(const BandReader&) = delete;
    ~BandReader() { g_object_unref(buffer_); }

    std::span<const uint8_t> row(uint32_t y) {
        if (y < top_ || y >= top_ + count_) {
            top_ = y;
            count_ = std::min(bandRows_, height_ - y);
            const GeglRectangle band{0, static_cast<gint>(top_), static_cast<gint>(width_), static_cast<gint>(count_)};
            gegl_buffer_get(buffer_, &band, 1.0, format_, band_.data(), GEGL_AUTO_ROWSTRIDE, GEGL_ABYSS_NONE);
        }
        return std::span<const uint8_t>(band_.data() + (y - top_) * rowBytes_, rowBytes_);
    }

private:
    GeglBuffer* buffer_;
    const Babl* format_;
    size_t rowBytes_;
    uint32_t width_;
    uint32_t height_;
    uint32_t bandRows_;
    std::vector<uint8_t> band_;
    uint32_t top_ = 0;
    uint32_t count_ = 0;
};

drhalo::Colours colourMap(gint32 image) {
    drhalo::Colours colours{};  // entries past the map's stay black
    gint count = 0;
    guchar* map = gimp_image_get_colormap(image, &count);
    for (gint i = 0; i < count && i < static_cast<gint>(colours.size()); ++i) {
        colours[static_cast<size_t>(i)] = drhalo::Colour{map[3 * i], map[3 * i + 1], map[3 * i + 2]};
    }
    g_free(map);
    return colours;
}

std::string refusal(const drhalo::Error& error) {
    return error.file.empty() ? error.describe() : error.file + ": " + error.describe();
}

}  // namespace

bool exportCut(gint32 image, gint32 drawable, const std::string& path, bool warnAboutAlpha, std::string& error) {
    const drhalo::Result<drhalo::Module>& module = filterModule();
    if (!module) {
        error = module.error().describe();
        return false;
    }
    const auto width = static_cast<uint32_t>(std::max(gimp_drawable_width(drawable), 0));
    const auto height = static_cast<uint32_t>(std::max(gimp_drawable_height(drawable), 0));
    if (auto size = drhalo::checkSaveSize(width, height); !size) {
        error = size.error().describe();
        return false;
    }
    const Babl* own = gimp_drawable_get_format(drawable);
    const bool alpha = gimp_drawable_has_alpha(drawable);
    const bool rgb = gimp_drawable_is_rgb(drawable);
    bool translucent = false;
    drhalo::Colours colours{};
    const Babl* format = own;
    if (gimp_drawable_is_indexed(drawable)) {
        colours = colourMap(image);  // the indices as they are, in the drawable's own format
    } else if (gimp_drawable_is_gray(drawable)) {
        colours = drhalo::greyColours();
        format = babl_format_with_space(alpha ? "Y'A u8" : "Y' u8", own);
    } else if (rgb) {
        format = babl_format_with_space(alpha ? "R'G'B'A u8" : "R'G'B' u8", own);
    } else {
        error = "the drawable is neither indexed, grey nor RGB";
        return false;
    }
    const drhalo::PixelLayout layout = alpha ? drhalo::PixelLayout::Rgba : drhalo::PixelLayout::Rgb;

    // RGB: the colours first, in the order in which they appear.
    std::optional<drhalo::ColourSurvey> survey;
    if (rgb) {
        survey.emplace();
        BandReader pixels(drawable, format, width, height);
        for (uint32_t y = 0; y < height; ++y) {
            survey->add(pixels.row(y), layout);
        }
        if (!survey->fits()) {
            error = "the image has " + std::to_string(survey->distinct()) +
                    " colours, and a CUT image holds 256 at most: convert it to indexed first (Image > Mode > "
                    "Indexed, or gimp-image-convert-indexed in a script)";
            return false;
        }
        colours = survey->palette();
        translucent = survey->translucent();
    }

    BandReader pixels(drawable, format, width, height);
    const size_t bytesPerPixel = static_cast<size_t>(babl_format_get_bytes_per_pixel(format));
    bool changed = false;
    const drhalo::SaveRow row = [&](uint32_t y, std::span<uint8_t> indices) {
        const std::span<const uint8_t> in = pixels.row(y);
        if (y % 64 == 0) {
            gimp_progress_update(static_cast<double>(y) / height);
        }
        if (survey) {
            changed = !drhalo::mapExactly(survey->index(), in, layout, indices);
            return !changed;
        }
        // One byte of index or grey level a pixel, then its alpha if it has one.
        for (size_t x = 0; x < indices.size(); ++x) {
            indices[x] = in[x * bytesPerPixel];
            translucent = translucent || (alpha && in[x * bytesPerPixel + 1] != 255);
        }
        return true;
    };
    // The host library's safe write: the image and its palette under
    // temporary names, renamed into place together, replacing what was
    // there (GIMP has asked before it exports over a file).
    const drhalo::Result<void> saved = drhalo::saveInPlace(module.value(), path, width, height, colours, row);
    if (!saved) {
        error = changed ? "the image changed while it was being exported" : refusal(saved.error());
        return false;
    }
    if (warnAboutAlpha && translucent) {
        g_message("Transparency lost: a CUT image has no alpha; the colours are written as they are.");
    }
    return true;
}

}  // namespace filecut
