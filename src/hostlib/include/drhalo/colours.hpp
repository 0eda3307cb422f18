// Colours of true-colour pixels to CUT palette indices.
//
// A CUT image holds at most 256 colours. An RGB or RGBA image with no more
// keeps them exactly: a survey pass finds them, in the order in which they
// first appear, and a mapping pass turns each pixel into its index. Both go
// row by row, so that a host can stream an image of any size through them
// (a survey, then a second read for the mapping); the whole-image form does
// both passes over pixels in memory. Any two hosts that index the same
// pixels get the same indices and palette, so that their CUT files are
// byte-identical.
//
// Pixels are 3 bytes (red, green, blue) or 4 (red, green, blue, alpha): see
// PixelLayout. The alpha takes no part in the colour, since a CUT image has
// none, but the survey says whether any pixel is less than opaque.
//
// No part of this needs the filter module or its kernel.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "colour.hpp"

namespace drhalo {

// The most colours a CUT palette holds.
constexpr uint32_t kMaxColours = 256;

// Bytes a pixel and their order.
enum class PixelLayout : uint32_t {
    Rgb = 3,   // red, green, blue
    Rgba = 4,  // red, green, blue, alpha
};
constexpr uint32_t bytesPerPixel(PixelLayout layout) { return static_cast<uint32_t>(layout); }

// 0xRRGGBB, the key the colour tables use.
constexpr uint32_t packColour(uint8_t red, uint8_t green, uint8_t blue) {
    return (uint32_t{red} << 16) | (uint32_t{green} << 8) | blue;
}
constexpr Colour unpackColour(uint32_t rgb) {
    return Colour{static_cast<uint8_t>(rgb >> 16), static_cast<uint8_t>(rgb >> 8), static_cast<uint8_t>(rgb)};
}

// Up to 256 colours and their indices, numbered in the order they were
// added: an open-addressed table of 1,024 slots, so that each pixel costs a
// multiply and a probe or two.
class ColourIndex {
public:
    ColourIndex() = default;
    // The table of an existing palette: entry i gets index i. A colour that
    // stands twice keeps its first index; later entries still count.
    explicit ColourIndex(std::span<const Colour> palette);

    // The index of `rgb` (0xRRGGBB), adding it when it is new and there is
    // room; nullopt when it is new and the table holds 256 colours.
    std::optional<uint8_t> add(uint32_t rgb);
    // The index of `rgb`, or nullopt when it is not in the table.
    std::optional<uint8_t> find(uint32_t rgb) const;

    uint32_t count() const { return count_; }
    // Entry i is the colour of index i; entries past count() are black.
    Colours colours() const;

private:
    static constexpr uint32_t kSlots = 1024;
    static constexpr uint32_t kUsed = 1u << 24;
    static uint32_t slotOf(uint32_t rgb) { return (rgb * 2654435761u) >> 22; }
    std::array<uint32_t, kSlots> keys_{};  // rgb | kUsed; 0 for a free slot
    std::array<uint8_t, kSlots> values_{};
    std::array<uint32_t, kMaxColours> colours_{};
    uint32_t count_ = 0;
};

// The survey pass: counts every distinct colour (all of them, so that a
// refusal can say how many) and keeps the first 256 in order of first
// appearance. One bit per 24-bit colour (2 MiB, allocated at construction),
// whatever the image's size.
class ColourSurvey {
public:
    ColourSurvey();

    // The next pixels, in image order (row by row or all at once); a last
    // incomplete pixel is not looked at.
    void add(std::span<const uint8_t> pixels, PixelLayout layout);

    // Distinct colours seen so far.
    uint64_t distinct() const { return distinct_; }
    // True when the colours fit a CUT palette (at most 256).
    bool fits() const { return distinct_ <= kMaxColours; }
    // A pixel with alpha below 255 was seen.
    bool translucent() const { return translucent_; }
    // The first 256 colours in order of first appearance (the palette, when
    // fits()), as a table ready for the mapping pass.
    const ColourIndex& index() const { return index_; }
    Colours palette() const { return index_.colours(); }
    uint32_t paletteSize() const { return index_.count(); }

private:
    std::vector<uint64_t> seen_;
    ColourIndex index_;
    uint64_t distinct_ = 0;
    bool translucent_ = false;
};

// The mapping pass: each pixel's colour to its index in `index`, written to
// the front of `indices`. False when a pixel's colour is not in the table
// (the image is not the one surveyed); the indices written so far stand.
// Throws std::invalid_argument when `indices` has no room for every pixel.
bool mapExactly(const ColourIndex& index, std::span<const uint8_t> pixels, PixelLayout layout,
                std::span<uint8_t> indices);

// An image as palette indices, one byte a pixel, row 0 first.
struct IndexedImage {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> indices;  // width * height
    Colours palette{};
    uint32_t paletteSize = 0;      // the entries in use; the rest are black
};

// Both passes over a whole image in memory (rows without padding).
struct ExactIndexing {
    uint64_t distinct = 0;    // the image's distinct colours
    bool translucent = false;
    // The indexed image when distinct <= 256; nullopt when there are more.
    std::optional<IndexedImage> image;
};
// `pixels` must hold width * height pixels of `layout`: std::invalid_argument
// otherwise.
ExactIndexing indexExactly(std::span<const uint8_t> pixels, uint32_t width, uint32_t height, PixelLayout layout);

}  // namespace drhalo
