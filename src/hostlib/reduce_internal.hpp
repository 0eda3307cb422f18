// The parts of colour reduction that its palette choosers and its tests
// share: colours as points, the nearest-entry search, the histogram.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "drhalo/colours.hpp"

namespace drhalo {

// A colour as a point: its sRGB levels, fractional, as stored (not linear
// light). Distances between them are what PSNR measures, and track what the
// eye sees about as well as any cheap measure does; error diffusion in these
// units keeps a gradient's steps even as displayed.
struct Point3 {
    float r = 0;
    float g = 0;
    float b = 0;
};

inline float distanceSquared(const Point3& x, const Point3& y) {
    const float dr = x.r - y.r;
    const float dg = x.g - y.g;
    const float db = x.b - y.b;
    return dr * dr + dg * dg + db * db;
}

inline Point3 pointOf(const Colour& colour) {
    return Point3{static_cast<float>(colour.red), static_cast<float>(colour.green), static_cast<float>(colour.blue)};
}
// The nearest 8-bit colour, each level clamped to 0..255.
Colour colourOf(const Point3& point);

// The nearest of a set of colours to any colour. Each entry keeps
// the others in order of distance: a search starts at a guess (the previous
// pixel's entry is usually right or close) and ends as soon as no further
// entry can be nearer.
class NearestColour {
public:
    // A palette's entries; a colour that stands twice is one entry, the first.
    explicit NearestColour(std::span<const Colour> palette);
    // Points, entry i as index i; at least one, at most 256.
    explicit NearestColour(std::vector<Point3> entries);

    // The entry nearest to `colour` (the lowest of equally near ones found).
    // `guess` must be below size().
    uint32_t find(const Point3& colour, uint32_t guess) const;
    uint32_t size() const { return static_cast<uint32_t>(entries_.size()); }
    const Point3& entry(uint32_t i) const { return entries_[i]; }
    // The palette index that entry i stands for.
    uint8_t paletteIndex(uint32_t i) const { return indices_[i]; }

private:
    struct Neighbour {
        float distance = 0;
        uint32_t entry = 0;
    };
    void build();
    std::vector<Point3> entries_;
    std::vector<uint8_t> indices_;
    std::vector<Neighbour> neighbours_;  // size() - 1 for each entry, nearest first
    std::vector<float> clearRadius_;     // squared: inside it, the entry itself is nearest
};

// One occupied cell of the first pass's histogram: the mean colour of its
// pixels, and how many there are.
struct HistogramColour {
    float red = 0;
    float green = 0;
    float blue = 0;
    uint64_t count = 0;
};

// A palette of at most `count` distinct colours for `histogram`, in a
// deterministic order: ours, or libimagequant's in a build with it.
std::vector<Colour> choosePalette(const std::vector<HistogramColour>& histogram, uint32_t count);
std::vector<Colour> choosePaletteOwn(const std::vector<HistogramColour>& histogram, uint32_t count);
// Dark to light, ties by value: the order both choosers hand back.
void sortDarkToLight(std::vector<Colour>& palette);

}  // namespace drhalo
