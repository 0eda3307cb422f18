// PNG to CUT: rows read one at a time into the save's row buffer as palette
// indices, through fltSave, which writes the palette file too.

#include <sys/stat.h>

#include <array>
#include <optional>
#include <vector>

#include "conversions.hpp"
#include "files.hpp"
#include "messages.hpp"
#include "png_io.hpp"
#include "text.hpp"

namespace halocut {
namespace {

constexpr uint32_t kMaxCutDimension = 65535;
constexpr uint32_t kMaxCutColours = 256;
constexpr uint64_t kPaletteFileBytes = 2048;

// Why a save failed, in words: the filter's codes mean other things here
// than for a load.
std::string saveFailure(ResultCode code) {
    switch (code) {
        case RESULT_OPEN_FAILED:
            return withCode("cannot create the file", code);
        case RESULT_ENCODE_FAILED:
            return withCode("a row does not fit the 65,535 bytes of a CUT row record (a row this wide must have "
                            "some runs of equal pixels)",
                            code);
        case RESULT_INVALID_FILE:
            return withCode("the file could not be written in full (is the disk full?)", code);
        default:
            return withCode(resultMeaning(code), code);
    }
}

// A colour of an RGB image to its index: an open-addressed table of 1,024
// slots for at most 256 colours, so that each pixel costs a multiply and a
// probe or two.
class ColourIndex {
public:
    // The index of `rgb`, adding it when there is room; -1 when the table
    // already holds 256 colours.
    int find(uint32_t rgb) {
        uint32_t slot = (rgb * 2654435761u) >> 22;
        for (;; slot = (slot + 1) & (kSlots - 1)) {
            if (keys_[slot] == (rgb | kUsed)) {
                return values_[slot];
            }
            if (keys_[slot] == 0) {
                if (count_ == kMaxCutColours) {
                    return -1;
                }
                keys_[slot] = rgb | kUsed;
                values_[slot] = static_cast<uint8_t>(count_);
                colours_[count_] = rgb;
                return static_cast<int>(count_++);
            }
        }
    }
    uint32_t count() const { return count_; }
    Palette palette() const {
        Palette palette{};
        for (uint32_t i = 0; i < count_; ++i) {
            const uint32_t rgb = colours_[i];
            palette[i] = PaletteQuad{static_cast<uint8_t>(rgb), static_cast<uint8_t>(rgb >> 8),
                                     static_cast<uint8_t>(rgb >> 16), 0};
        }
        return palette;
    }

private:
    static constexpr uint32_t kSlots = 1024;
    static constexpr uint32_t kUsed = 1u << 24;
    std::array<uint32_t, kSlots> keys_{};
    std::array<uint8_t, kSlots> values_{};
    std::array<uint32_t, kMaxCutColours> colours_{};
    uint32_t count_ = 0;
};

uint32_t packRgb(const uint8_t* pixel) {
    return (uint32_t{pixel[0]} << 16) | (uint32_t{pixel[1]} << 8) | pixel[2];
}

// Counts the distinct colours of an RGB or RGBA PNG (all of them, so that a
// refusal can say how many) and gives their palette in order of first
// appearance when there are at most 256. One pass, row by row; the count
// uses one bit per 24-bit colour (2 MiB), whatever the image's size.
struct ColourSurvey {
    uint64_t distinct = 0;
    Palette palette{};
    bool translucent = false;
};

bool surveyColours(const std::string& path, ColourSurvey& survey, std::string& error) {
    PngReader reader;
    if (!reader.open(path) || !reader.start()) {
        error = reader.error();
        return false;
    }
    const uint32_t channels = reader.channels();
    std::vector<uint8_t> row(std::size_t{reader.width()} * channels);
    std::vector<uint64_t> seen((1u << 24) / 64, 0);
    ColourIndex index;
    for (uint32_t y = 0; y < reader.height(); ++y) {
        if (!reader.readRow(row.data())) {
            error = reader.error();
            return false;
        }
        for (uint32_t x = 0; x < reader.width(); ++x) {
            const uint8_t* pixel = row.data() + std::size_t{x} * channels;
            const uint32_t rgb = packRgb(pixel);
            uint64_t& word = seen[rgb >> 6];
            const uint64_t bit = uint64_t{1} << (rgb & 63);
            if ((word & bit) == 0) {
                word |= bit;
                ++survey.distinct;
                index.find(rgb);
            }
            if (channels == 4 && pixel[3] != 255) {
                survey.translucent = true;
            }
        }
    }
    survey.palette = index.palette();
    return true;
}

}  // namespace

Report convertPngToCut(const FilterModule& module, const std::string& input, const std::string& output,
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
    if (width > kMaxCutDimension || height > kMaxCutDimension) {
        fail(report, input, describeSize(width, height) + " is too large for a CUT image (at most 65535 x 65535)");
        return report;
    }
    if (!withinPixelLimit(width, height, options, input, report)) {
        return report;
    }
    const PngKind kind = reader.kind();
    Palette palette{};
    uint32_t colourCount = 0;  // of an RGB image, in the order they appear
    bool translucent = false;
    if (kind == PngKind::Palette) {
        palette = reader.palette();
    } else if (kind == PngKind::Grey || kind == PngKind::GreyAlpha) {
        palette = greyPalette();
    } else {
        ColourSurvey survey;
        std::string error;
        if (!surveyColours(input, survey, error)) {
            fail(report, input, error);
            return report;
        }
        if (survey.distinct > kMaxCutColours) {
            fail(report, input,
                 "has " + groupDigits(survey.distinct) + " colours; a CUT image holds at most 256: reduce it to 256 " +
                     "colours first (for example: gm convert IN -colors 256 OUT.png)");
            return report;
        }
        palette = survey.palette;
        colourCount = static_cast<uint32_t>(survey.distinct);
        translucent = survey.translucent;
    }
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
    const auto filterPath = utf8ToUtf16(outputs->filterPath());
    const uint32_t channels = reader.channels();
    std::vector<uint8_t> pixels(std::size_t{width} * channels);
    std::array<bool, 256> used{};
    ColourIndex index;
    for (uint32_t i = 0; i < colourCount; ++i) {
        const PaletteQuad& colour = palette[i];
        index.find((uint32_t{colour.red} << 16) | (uint32_t{colour.green} << 8) | colour.blue);
    }
    std::string readError;
    const auto source = [&](uint8_t* row, uint32_t /*rowIndex*/) {
        if (!reader.readRow(pixels.data())) {
            readError = reader.error();
            return false;
        }
        for (uint32_t x = 0; x < width; ++x) {
            const uint8_t* pixel = pixels.data() + std::size_t{x} * channels;
            switch (kind) {
                case PngKind::Palette:
                    row[x] = pixel[0];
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
                case PngKind::RgbAlpha: {
                    const int found = index.find(packRgb(pixel));
                    if (found < 0) {
                        readError = "the image changed while it was read";
                        return false;
                    }
                    row[x] = static_cast<uint8_t>(found);
                    break;
                }
            }
        }
        return true;
    };
    const SaveOutcome saved = saveFile(module, filterPath.value_or(std::u16string()), width, height, palette, source);
    if (saved.result != RESULT_SUCCESS) {
        fail(report, saved.stopped ? input : output,
             saved.stopped ? readError : saveFailure(saved.result));
        return report;
    }
    // The filter does not report a palette file it could not write; the
    // conversion is whole only with it.
    struct stat status {};
    if (::stat(outputs->tempPalettePath().c_str(), &status) != 0 ||
        static_cast<uint64_t>(status.st_size) != kPaletteFileBytes) {
        fail(report, outputs->finalPalettePath(), "the palette file could not be written in full");
        return report;
    }
    if (!outputs->commit(error)) {
        failLine(report, error);
        return report;
    }
    if (kind == PngKind::Palette) {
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
