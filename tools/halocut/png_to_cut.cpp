// PNG to CUT: rows read one at a time into the save's row buffer as palette
// indices, through the host library's save, which writes the palette file
// too.

#include <array>
#include <optional>
#include <span>
#include <vector>

#include "conversions.hpp"
#include "drhalo/colours.hpp"
#include "files.hpp"
#include "messages.hpp"
#include "png_io.hpp"
#include "text.hpp"

namespace halocut {
namespace {

// Counts the distinct colours of an RGB or RGBA PNG and gives their palette
// in order of first appearance when there are at most 256: one pass, row by row.
bool surveyColours(const std::string& path, drhalo::ColourSurvey& survey, std::string& error) {
    PngReader reader;
    // This pass uses its own reader, so the caller's stays ahead of its first row; start() has to
    // succeed before any readRow.
    if (!reader.open(path) || !reader.start()) {
        error = reader.error();
        return false;
    }
    const drhalo::PixelLayout layout = reader.channels() == 4 ? drhalo::PixelLayout::Rgba : drhalo::PixelLayout::Rgb;
    std::vector<uint8_t> row(std::size_t{reader.width()} * reader.channels());
    // The pass runs to the last row even once the colours exceed 256, because the caller decides
    // with fits() and quotes distinct() in its message.
    for (uint32_t y = 0; y < reader.height(); ++y) {
        if (!reader.readRow(row.data())) {
            error = reader.error();
            return false;
        }
        survey.add(row, layout);
    }
    return true;
}

}  // namespace

// The palette is chosen by the PNG's kind, then save() pulls the rows through the `source`
// callback. RGB images are read twice: surveyColours builds the palette and index, and the main
// reader's pixels are then mapped through that index. The outputs are committed only after save()
// succeeds.
Report convertPngToCut(const drhalo::Module& module, const std::string& input, const std::string& output,
                       const Options& options) {
    Report report;
    if (!checkReadable(input, report)) {
        return report;
    }
    PngReader reader;
    if (!reader.open(input)) {
        fail(report, input, reader.error());
        return report;
    }
    const uint32_t width = reader.width();
    const uint32_t height = reader.height();
    // Both size checks come before any row is read, since the first readRow of an interlaced image
    // loads it whole.
    if (const auto fits = drhalo::checkSaveSize(width, height); !fits) {
        fail(report, input, fits.error());
        return report;
    }
    if (!withinPixelLimit(width, height, options, input, report)) {
        return report;
    }
    const PngKind kind = reader.kind();
    Palette palette{};
    drhalo::ColourIndex index;  // of an RGB image: its colours in the order they appear
    bool translucent = false;
    if (kind == PngKind::Palette) {
        palette = reader.palette();
    } else if (kind == PngKind::Grey || kind == PngKind::GreyAlpha) {
        // Grey levels serve directly as palette indices: level 200 is stored as index 200, so no
        // survey is needed.
        palette = drhalo::greyColours();
    } else {
        drhalo::ColourSurvey survey;
        std::string error;
        if (!surveyColours(input, survey, error)) {
            fail(report, input, error);
            return report;
        }
        if (!survey.fits()) {
            fail(report, input,
                 "has " + groupDigits(survey.distinct()) + " colours; a CUT image holds at most 256: reduce it to " +
                     "256 colours first (for example: gm convert IN -colors 256 OUT.png)");
            return report;
        }
        palette = survey.palette();
        index = survey.index();
        translucent = survey.translucent();
    }
    // Started before the output set is created, so a PNG that fails here has created no outputs.
    if (!reader.start()) {
        fail(report, input, reader.error());
        return report;
    }
    std::string error;
    std::optional<OutputSet> outputs = OutputSet::create(output, true, options.force, error);
    if (!outputs) {
        failLine(report, error);
        return report;
    }
    const uint32_t channels = reader.channels();
    std::vector<uint8_t> pixels(std::size_t{width} * channels);
    std::array<bool, 256> used{};
    // The callback can only answer false, so its reason is kept here for the Stopped branch below.
    std::string readError;
    // The row index is ignored: the reader only moves forward, so save() has to ask for each row
    // once, from the top.
    const auto source = [&](uint32_t /*rowIndex*/, std::span<uint8_t> row) {
        if (!reader.readRow(pixels.data())) {
            readError = reader.error();
            return false;
        }
        if (kind == PngKind::Rgb || kind == PngKind::RgbAlpha) {
            const auto layout = kind == PngKind::Rgb ? drhalo::PixelLayout::Rgb : drhalo::PixelLayout::Rgba;
            // The index comes from the earlier pass over the same path, so a colour missing from
            // it means the two reads differed.
            if (!drhalo::mapExactly(index, pixels, layout, row)) {
                readError = "the image changed while it was read";
                return false;
            }
            return true;
        }
        for (uint32_t x = 0; x < width; ++x) {
            // With two channels, pixel x = 5 starts at byte 10: its level is there and its alpha
            // at byte 11.
            const uint8_t* pixel = pixels.data() + std::size_t{x} * channels;
            switch (kind) {
                case PngKind::Palette:
                    row[x] = pixel[0];
                    // Remembers which entries occur, for the transparency check after the save; a
                    // byte index always fits the 256 flags.
                    used[pixel[0]] = true;
                    break;
                case PngKind::Grey:
                    row[x] = pixel[0];
                    break;
                case PngKind::GreyAlpha:
                    row[x] = pixel[0];
                    translucent = translucent || pixel[1] != 255;
                    break;
                case PngKind::Rgb:
                case PngKind::RgbAlpha:
                    break;
            }
        }
        return true;
    };
    // The library checks the palette file too: the filter does not report
    // one it could not write, and the conversion is whole only with it.
    const auto saved = drhalo::save(module, outputs->filterPath(), width, height, palette, source);
    if (!saved) {
        if (saved.error().kind == drhalo::ErrorKind::Stopped) {
            fail(report, input, readError);
        } else {
            fail(report, output, saved.error(), outputs->finalPalettePath());
        }
        return report;
    }
    if (!outputs->commit(error, options.sync)) {
        failLine(report, error);
        return report;
    }
    if (kind == PngKind::Palette) {
        // Runs after the save because the callback fills `used`. Only entries that occur count: if
        // entry 7 has alpha 0 but no pixel uses it, it causes no warning.
        for (uint32_t i = 0; i < 256; ++i) {
            translucent = translucent || (used[i] && reader.paletteAlpha()[i] != 255);
        }
    }
    if (translucent) {
        note(report, options, input, "warning: transparency lost: a CUT image has no alpha; colours kept as stored");
    }
    return report;
}

}  // namespace halocut
