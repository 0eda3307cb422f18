/*
 * Turns RGB or RGBA pixels into one-byte palette indices without altering a colour, provided the
 * image has few enough of them. ColourSurvey makes the first pass: a bitmap tells it which colours
 * are new, and it counts those and offers them to a ColourIndex, a hash table that numbers colours
 * as they arrive. indexExactly stops there if they do not fit; otherwise mapExactly looks up each
 * pixel in that same table in a second pass. Alpha is noted by the survey but is no part of a
 * colour.
 */
#include "drhalo/colours.hpp"

#include <stdexcept>

namespace drhalo {

// A repeated colour keeps its place in the palette but maps to its first position: for A, B, A the
// count is 3 and find(A) gives 0.
ColourIndex::ColourIndex(std::span<const Colour> palette) {
    if (palette.size() > kMaxColours) {
        throw std::invalid_argument("a palette holds at most 256 colours");
    }
    for (const Colour& colour : palette) {
        const uint32_t rgb = packColour(colour.red, colour.green, colour.blue);
        uint32_t slot = slotOf(rgb);
        // kUsed marks a slot as taken; without it black, which packs to 0, would look like a free
        // slot.
        while (keys_[slot] != 0 && keys_[slot] != (rgb | kUsed)) {
            slot = (slot + 1) & (kSlots - 1);
        }
        if (keys_[slot] == 0) {
            keys_[slot] = rgb | kUsed;
            values_[slot] = static_cast<uint8_t>(count_);
        }
        colours_[count_++] = rgb;
    }
}

std::optional<uint8_t> ColourIndex::add(uint32_t rgb) {
    // At most 256 of the 1,024 slots are taken, so a free one always ends the probe.
    for (uint32_t slot = slotOf(rgb);; slot = (slot + 1) & (kSlots - 1)) {
        if (keys_[slot] == (rgb | kUsed)) {
            return values_[slot];
        }
        if (keys_[slot] == 0) {
            // Tested only after the search for a match, so a full table still returns the index of
            // a colour it knows.
            if (count_ == kMaxColours) {
                return std::nullopt;
            }
            keys_[slot] = rgb | kUsed;
            values_[slot] = static_cast<uint8_t>(count_);
            colours_[count_] = rgb;
            return static_cast<uint8_t>(count_++);
        }
    }
}

// Probes in the same order as add, so a free slot proves the colour absent. That holds only while
// entries are never removed.
std::optional<uint8_t> ColourIndex::find(uint32_t rgb) const {
    for (uint32_t slot = slotOf(rgb);; slot = (slot + 1) & (kSlots - 1)) {
        if (keys_[slot] == (rgb | kUsed)) {
            return values_[slot];
        }
        if (keys_[slot] == 0) {
            return std::nullopt;
        }
    }
}

Colours ColourIndex::colours() const {
    Colours colours{};
    for (uint32_t i = 0; i < count_; ++i) {
        colours[i] = unpackColour(colours_[i]);
    }
    return colours;
}

// One bit for each 24-bit colour: 262,144 words, or 2 MiB.
ColourSurvey::ColourSurvey() : seen_((std::size_t{1} << 24) / 64, 0) {}

void ColourSurvey::add(std::span<const uint8_t> pixels, PixelLayout layout) {
    const std::size_t step = bytesPerPixel(layout);
    const bool hasAlpha = layout == PixelLayout::Rgba;
    for (std::size_t at = 0; at + step <= pixels.size(); at += step) {
        const uint8_t* pixel = pixels.data() + at;
        const uint32_t rgb = packColour(pixel[0], pixel[1], pixel[2]);
        // Colour 65 is bit 1 of word 1.
        uint64_t& word = seen_[rgb >> 6];
        const uint64_t bit = uint64_t{1} << (rgb & 63);
        if ((word & bit) == 0) {
            word |= bit;
            ++distinct_;
            // The result can be ignored: once the index is full, distinct_ goes on counting alone.
            index_.add(rgb);
        }
        if (hasAlpha && pixel[3] != 255) {
            translucent_ = true;
        }
    }
}

bool mapExactly(const ColourIndex& index, std::span<const uint8_t> pixels, PixelLayout layout,
                std::span<uint8_t> indices) {
    const std::size_t step = bytesPerPixel(layout);
    const std::size_t count = pixels.size() / step;
    if (indices.size() < count) {
        throw std::invalid_argument("mapExactly: fewer indices than pixels");
    }
    for (std::size_t i = 0; i < count; ++i) {
        const uint8_t* pixel = pixels.data() + i * step;
        const std::optional<uint8_t> found = index.find(packColour(pixel[0], pixel[1], pixel[2]));
        if (!found) {
            return false;
        }
        indices[i] = *found;
    }
    return true;
}

ExactIndexing indexExactly(std::span<const uint8_t> pixels, uint32_t width, uint32_t height, PixelLayout layout) {
    const uint64_t count = uint64_t{width} * height;
    // The remainder catches stray bytes that the division drops: 7 bytes of RGB also divide to 2
    // pixels.
    if (pixels.size() / bytesPerPixel(layout) != count || pixels.size() % bytesPerPixel(layout) != 0) {
        throw std::invalid_argument("indexExactly: the pixels are not width x height");
    }
    ColourSurvey survey;
    survey.add(pixels, layout);
    ExactIndexing result;
    result.distinct = survey.distinct();
    result.translucent = survey.translucent();
    if (!survey.fits()) {
        return result;
    }
    IndexedImage image;
    image.width = width;
    image.height = height;
    image.indices.resize(count);
    image.palette = survey.palette();
    image.paletteSize = survey.paletteSize();
    // Every colour of the image is in the survey's table.
    mapExactly(survey.index(), pixels, layout, image.indices);
    result.image = std::move(image);
    return result;
}

}  // namespace drhalo
