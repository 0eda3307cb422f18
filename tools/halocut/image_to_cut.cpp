// Images to CUT: rows read one at a time into the save's row buffer as
// palette indices, through the host library's save, which writes the
// palette file too.
//
// A palette or grey image keeps its indices (and its palette, or the grey
// ramp). Any other image, and any image when fewer colours or a fixed
// palette are asked for, goes through the colour work as RGBA: a first pass
// to learn its colours (skipped for a fixed palette), a second to map them.

#include <array>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <vector>

#include "conversions.hpp"
#include "drhalo/colours.hpp"
#include "files.hpp"
#include "messages.hpp"
#include "text.hpp"

namespace halocut {
namespace {

using imageio::ImageHeader;
using imageio::PixelKind;

// A delivered row as RGBA. True when a pixel in it is less than opaque.
bool toRgba(const ImageHeader& header, const uint8_t* row, uint8_t* rgba) {
    bool translucent = false;
    for (uint32_t x = 0; x < header.width; ++x) {
        uint8_t* out = rgba + 4 * std::size_t{x};
        switch (header.kind) {
            case PixelKind::Palette: {
                const drhalo::Colour& c = header.palette[row[x]];
                out[0] = c.red;
                out[1] = c.green;
                out[2] = c.blue;
                out[3] = header.paletteAlpha[row[x]];
                break;
            }
            case PixelKind::Grey:
                out[0] = out[1] = out[2] = row[x];
                out[3] = 255;
                break;
            case PixelKind::GreyAlpha:
                out[0] = out[1] = out[2] = row[2 * x];
                out[3] = row[2 * x + 1];
                break;
            case PixelKind::Rgb:
                std::memcpy(out, row + 3 * std::size_t{x}, 3);
                out[3] = 255;
                break;
            case PixelKind::RgbAlpha:
                std::memcpy(out, row + 4 * std::size_t{x}, 4);
                break;
        }
        translucent = translucent || out[3] != 255;
    }
    return translucent;
}

Report convertImage(const drhalo::Module& module, const std::string& name, imageio::ByteSource source,
                    const imageio::Format& format, const std::string& output, const Options& options) {
    Report report;
    const imageio::SizeCheck check = [&options](uint32_t width, uint32_t height, std::string& error) {
        if (const auto fits = drhalo::checkSaveSize(width, height); !fits) {
            error = fits.error().describe();
            return false;
        }
        error = pixelLimitRefusal(width, height, options);
        return error.empty();
    };
    std::string error;
    const std::unique_ptr<imageio::ImageReader> reader = format.open(std::move(source), check, error);
    if (!reader) {
        fail(report, name, error);
        return report;
    }
    const ImageHeader& header = reader->header();
    const uint32_t width = header.width;
    const uint32_t height = header.height;
    std::vector<uint8_t> pixels(std::size_t{width} * imageio::channelsOf(header.kind));
    std::vector<uint8_t> rgba(std::size_t{width} * 4);
    const bool keepIndices = !options.fixedPalette && options.colours == drhalo::kMaxColours &&
                             (header.kind == PixelKind::Palette || header.kind == PixelKind::Grey ||
                              header.kind == PixelKind::GreyAlpha);
    drhalo::Colours palette{};
    std::optional<drhalo::RowMapper> mapper;
    if (keepIndices) {
        palette = header.kind == PixelKind::Palette ? header.palette : drhalo::greyColours();
    } else {
        drhalo::ReduceOptions reduce;
        reduce.colours = options.colours;
        reduce.dither = options.dither;
        if (options.fixedPalette) {
            reduce.fixedPalette = *options.fixedPalette;
        }
        drhalo::PalettePlanner planner(std::move(reduce));
        if (!options.fixedPalette) {
            for (uint32_t y = 0; y < height; ++y) {
                if (!reader->readRow(pixels.data())) {
                    fail(report, name, reader->error());
                    return report;
                }
                toRgba(header, pixels.data(), rgba.data());
                planner.add(rgba, drhalo::PixelLayout::Rgba);
            }
            if (!reader->rewind()) {
                fail(report, name, reader->error());
                return report;
            }
        }
        const drhalo::ChosenPalette chosen = planner.choose();
        palette = chosen.colours;
        mapper.emplace(chosen, width, options.dither);
        if (chosen.kind == drhalo::PaletteKind::Reduced) {
            note(report, options, name,
                 "note: " + groupDigits(chosen.distinct) + " colours reduced to " + std::to_string(chosen.size) +
                     (options.dither ? ", dithered" : ""));
        }
    }
    std::optional<OutputSet> outputs = OutputSet::create(output, true, options.force, error);
    if (!outputs) {
        failLine(report, error);
        return report;
    }
    std::array<bool, 256> used{};
    bool translucent = false;
    std::string readError;
    const auto rows = [&](uint32_t /*rowIndex*/, std::span<uint8_t> row) {
        if (!reader->readRow(pixels.data())) {
            readError = reader->error();
            return false;
        }
        if (!keepIndices) {
            translucent = toRgba(header, pixels.data(), rgba.data()) || translucent;
            if (!mapper->mapRow(rgba, drhalo::PixelLayout::Rgba, row)) {
                readError = "the image changed while it was read";
                return false;
            }
            return true;
        }
        // Locals, so that the byte stores cannot be taken to change the
        // source, the table or the width: the loop stays in registers.
        const uint8_t* source = pixels.data();
        uint8_t* target = row.data();
        const uint32_t count = width;
        if (header.kind == PixelKind::Grey) {
            std::memcpy(target, source, count);
        } else if (header.kind == PixelKind::GreyAlpha) {
            bool opaque = true;
            for (uint32_t x = 0; x < count; ++x) {
                target[x] = source[2 * std::size_t{x}];
                opaque &= source[2 * std::size_t{x} + 1] == 255;
            }
            translucent = translucent || !opaque;
        } else {
            // Which entries are used: their alpha decides the warning.
            bool* seen = used.data();
            for (uint32_t x = 0; x < count; ++x) {
                const uint8_t index = source[x];
                target[x] = index;
                seen[index] = true;
            }
        }
        return true;
    };
    // The library checks the palette file too: the filter does not report
    // one it could not write, and the conversion is whole only with it.
    const auto saved = drhalo::save(module, outputs->filterPath(), width, height, palette, rows);
    if (!saved) {
        if (saved.error().kind == drhalo::ErrorKind::Stopped) {
            fail(report, name, readError);
        } else {
            fail(report, output, saved.error(), outputs->finalPalettePath());
        }
        return report;
    }
    if (!outputs->commit(error, options.sync)) {
        failLine(report, error);
        return report;
    }
    if (keepIndices && header.kind == PixelKind::Palette) {
        for (uint32_t i = 0; i < 256; ++i) {
            translucent = translucent || (used[i] && header.paletteAlpha[i] != 255);
        }
    }
    if (translucent) {
        note(report, options, name, "warning: transparency lost: a CUT image has no alpha; colours kept as stored");
    }
    return report;
}

}  // namespace

Report convertImageToCut(const drhalo::Module& module, const std::string& name, imageio::ByteSource source,
                         const imageio::Format& format, const std::string& output, const Options& options) {
    try {
        return convertImage(module, name, std::move(source), format, output, options);
    } catch (const std::bad_alloc&) {
        Report report;
        fail(report, name, "out of memory");
        return report;
    }
}

}  // namespace halocut
