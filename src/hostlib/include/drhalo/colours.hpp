// Colours of true-colour pixels to CUT palette indices.
//
// A CUT image holds at most 256 colours. An RGB or RGBA image with no more
// keeps them exactly: a survey pass finds them, in the order in which they
// first appear, and a mapping pass turns each pixel into its index. An image
// with more is reduced: the first pass gathers a histogram, a palette is
// chosen for it, and the mapping pass moves each pixel to the nearest entry,
// diffusing the difference to its neighbours unless told not to. A fixed
// palette (a PAL file's, the VGA's) skips the choice.
//
// Both passes go row by row, so that a host can stream an image of any size
// through them (a first read, then a second for the mapping); the
// whole-image forms do both over pixels in memory. Everything here is
// deterministic: any two hosts that index the same pixels with the same
// options get the same indices and palette, so that their CUT files are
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
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "drhalo/colour.hpp"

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

// ---- reduction and fixed palettes ------------------------------------------

// The fewest colours a reduction is asked for: one colour is no picture.
constexpr uint32_t kMinReducedColours = 2;

struct ReduceOptions {
    // The most entries of a palette chosen for the image, 2 to 256. An image
    // with no more distinct colours keeps them exactly.
    uint32_t colours = kMaxColours;
    // Error diffusion (Floyd-Steinberg, serpentine) where a pixel's colour is
    // not in the palette: smooth gradients in place of bands.
    bool dither = true;
    // Map every pixel to these colours (1 to 256 entries, indices as given)
    // in place of choosing a palette; `colours` is then not used.
    std::optional<std::vector<Colour>> fixedPalette;
};

enum class PaletteKind {
    Exact,    // the image's own colours, in order of first appearance
    Reduced,  // chosen for the image, fewer than its distinct colours
    Fixed,    // the caller's
};

// The palette that the first pass settles on, for the mapping pass.
struct ChosenPalette {
    Colours colours{};
    uint32_t size = 0;        // entries in use; the rest are black
    PaletteKind kind = PaletteKind::Exact;
    uint64_t distinct = 0;    // the image's distinct colours (0 for a fixed palette: not counted)
    bool translucent = false; // a pixel with alpha below 255 was seen
};

// The first pass. Throws std::invalid_argument for `colours` outside 2 to
// 256 or a fixed palette of no or more than 256 entries. It counts colours
// exactly while they fit the palette; past that, in a table of 4 MiB up to
// 262,144 colours, and past those in a histogram of 32 MiB.
// At most 2^32 - 1 pixels (std::length_error past that; a CUT image has fewer).
class PalettePlanner {
public:
    explicit PalettePlanner(ReduceOptions options);
    PalettePlanner(PalettePlanner&&) noexcept;
    PalettePlanner& operator=(PalettePlanner&&) noexcept;
    ~PalettePlanner();

    // The next pixels, in image order. With a fixed palette there is nothing
    // to learn and the pass may be skipped, except for translucent().
    void add(std::span<const uint8_t> pixels, PixelLayout layout);
    // The palette for the pixels added so far.
    ChosenPalette choose() const;
    const ReduceOptions& options() const { return options_; }

private:
    struct Histogram;
    ReduceOptions options_;
    ColourSurvey survey_;
    std::array<uint64_t, kMaxColours> exactCounts_{};  // pixels of each survey entry, while they fit
    std::unique_ptr<Histogram> histogram_;              // once the colours do not fit
    uint64_t pixels_ = 0;
    bool translucent_ = false;                          // with a fixed palette
};

// The mapping pass, one row after another from the top: pixels to indices
// of `palette`. Error diffusion carries from row to row, so one mapper
// serves one image.
class RowMapper {
public:
    // `dither` is not used for an Exact palette, whose pixels need no moving.
    RowMapper(const ChosenPalette& palette, uint32_t width, bool dither);
    RowMapper(RowMapper&&) noexcept;
    RowMapper& operator=(RowMapper&&) noexcept;
    ~RowMapper();

    // `pixels` holds the row's width pixels, `indices` room for them:
    // std::invalid_argument otherwise. False only for an Exact palette and a
    // colour that is not in it (the image is not the one surveyed).
    bool mapRow(std::span<const uint8_t> pixels, PixelLayout layout, std::span<uint8_t> indices);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Both passes over a whole image in memory: its own colours when it has no
// more than options.colours, else a reduced palette; or the fixed palette.
// `pixels` as for indexExactly.
IndexedImage reduceImage(std::span<const uint8_t> pixels, uint32_t width, uint32_t height, PixelLayout layout,
                         const ReduceOptions& options = {});

// How far a whole-image reduction has got: `done` of `total` rows, the first
// pass's and then the mapping pass's (total is twice the height). Called
// after each band of rows and once the palette is chosen; false stops the
// reduction there.
using ReduceProgress = std::function<bool(uint64_t done, uint64_t total)>;
// The pixels of a band between two calls of the progress: a few
// milliseconds of work, whatever the width.
constexpr uint64_t kProgressBandPixels = uint64_t{1} << 16;

// A whole-image reduction with what its first pass found.
struct Reduction {
    IndexedImage image;
    PaletteKind kind = PaletteKind::Exact;
    uint64_t distinct = 0;     // the image's distinct colours (0 for a fixed palette)
    bool translucent = false;  // a pixel with alpha below 255 was seen
};
// reduceImage, rows in bands, telling `progress` (when it is set) after
// each; nullopt when it says to stop. The indices are those of
// PalettePlanner and RowMapper fed a row at a time, as a streaming host
// feeds them.
std::optional<Reduction> reduceImage(std::span<const uint8_t> pixels, uint32_t width, uint32_t height,
                                     PixelLayout layout, const ReduceOptions& options, const ReduceProgress& progress);

// The 256 colours that a VGA adapter's colour registers hold after the BIOS
// sets mode 13h: 16 EGA colours, 16 greys, 216 of 24 hues at 3 strengths
// and 3 saturations, 8 black. The registers' 6-bit levels are scaled to 8
// bits (level * 255 / 63, rounded).
Colours vgaPalette();

}  // namespace drhalo
