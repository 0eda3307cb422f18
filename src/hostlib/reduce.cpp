// Colour reduction and mapping to a palette.
//
// Colours are points of sRGB levels (see Point3). The first pass counts the
// image's colours exactly while there are few; past the palette's size it
// sums pixels into a histogram of 2^21 cells (7 bits of each channel), each
// occupied cell a weighted point at its pixels' mean. The palette starts as
// boxes split greedily where the squared error drops most (Wu's criterion,
// on the points sorted along the box's widest axis), and is then refined by
// weighted k-means. Mapping is a nearest-entry search that starts from the
// previous pixel's entry and stops by the triangle inequality, with
// serpentine Floyd-Steinberg diffusion that is damped, capped, and faded out
// where the image itself has detail: dithering is for smooth areas, where
// bands would show; in texture it only adds noise.

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "drhalo/colours.hpp"
#include "reduce_internal.hpp"

namespace drhalo {

Colour colourOf(const Point3& point) {
    const auto level = [](float v) { return static_cast<uint8_t>(std::clamp(v, 0.0f, 255.0f) + 0.5f); };
    return Colour{level(point.r), level(point.g), level(point.b)};
}

// ---- nearest entry -------------------------------------------------------------

NearestColour::NearestColour(std::span<const Colour> palette) {
    // Equal entries are searched once, as the first of them: a colour that a
    // palette holds twice always gets the lower index.
    ColourIndex seen;
    for (uint32_t i = 0; i < palette.size(); ++i) {
        const Colour& colour = palette[i];
        const uint32_t rgb = packColour(colour.red, colour.green, colour.blue);
        if (seen.find(rgb)) {
            continue;
        }
        seen.add(rgb);
        entries_.push_back(pointOf(colour));
        indices_.push_back(static_cast<uint8_t>(i));
    }
    build();
}

NearestColour::NearestColour(std::vector<Point3> entries) : entries_(std::move(entries)) {
    indices_.resize(entries_.size());
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        indices_[i] = static_cast<uint8_t>(i);
    }
    build();
}

void NearestColour::build() {
    const std::size_t count = entries_.size();
    neighbours_.assign(count * (count > 0 ? count - 1 : 0), Neighbour{});
    clearRadius_.assign(count, 0);
    for (std::size_t i = 0; i < count; ++i) {
        Neighbour* row = neighbours_.data() + i * (count - 1);
        std::size_t n = 0;
        for (std::size_t j = 0; j < count; ++j) {
            if (j != i) {
                row[n++] = Neighbour{std::sqrt(distanceSquared(entries_[i], entries_[j])), static_cast<uint32_t>(j)};
            }
        }
        std::sort(row, row + n, [](const Neighbour& x, const Neighbour& y) {
            return x.distance < y.distance || (x.distance == y.distance && x.entry < y.entry);
        });
        // Within half the distance to the nearest other entry, no other can be nearer.
        const float half = n > 0 ? row[0].distance / 2 : std::numeric_limits<float>::max();
        clearRadius_[i] = n > 0 ? half * half : std::numeric_limits<float>::max();
    }
}

uint32_t NearestColour::find(const Point3& colour, uint32_t guess) const {
    const float guessSquared = distanceSquared(colour, entries_[guess]);
    if (guessSquared <= clearRadius_[guess]) {
        return guess;
    }
    // An entry further from the guess than the guess's distance plus the
    // best distance so far cannot be nearer; the neighbours come in order
    // of distance, so the first such ends the search.
    const float guessDistance = std::sqrt(guessSquared);
    uint32_t best = guess;
    float bestSquared = guessSquared;
    float bestDistance = guessDistance;
    const std::size_t count = entries_.size() - 1;
    const Neighbour* row = neighbours_.data() + guess * count;
    for (std::size_t k = 0; k < count; ++k) {
        if (row[k].distance > guessDistance + bestDistance) {
            break;
        }
        const float squared = distanceSquared(colour, entries_[row[k].entry]);
        if (squared < bestSquared || (squared == bestSquared && row[k].entry < best)) {
            best = row[k].entry;
            bestSquared = squared;
            bestDistance = std::sqrt(squared);
        }
    }
    return best;
}

namespace {

// ---- choosing a palette --------------------------------------------------------

struct Point {
    Point3 at;
    double weight = 0;
};

// Weighted sums over points, from which a group's mean and squared error follow.
struct Moments {
    double weight = 0;
    double r = 0, g = 0, b = 0;
    double squares = 0;

    void add(const Point& p) {
        weight += p.weight;
        r += p.weight * p.at.r;
        g += p.weight * p.at.g;
        b += p.weight * p.at.b;
        squares += p.weight * (double{p.at.r} * p.at.r + double{p.at.g} * p.at.g + double{p.at.b} * p.at.b);
    }
    Moments minus(const Moments& other) const {
        return Moments{weight - other.weight, r - other.r, g - other.g, b - other.b, squares - other.squares};
    }
    // The weighted squared distance of the points from their mean.
    double error() const { return weight > 0 ? std::max(0.0, squares - (r * r + g * g + b * b) / weight) : 0; }
    Point3 mean() const {
        return Point3{static_cast<float>(r / weight), static_cast<float>(g / weight), static_cast<float>(b / weight)};
    }
};

struct Box {
    std::size_t begin = 0;
    std::size_t end = 0;
    Moments moments;
};

Moments momentsOf(const std::vector<Point>& points, std::size_t begin, std::size_t end) {
    Moments m;
    for (std::size_t i = begin; i < end; ++i) {
        m.add(points[i]);
    }
    return m;
}

// Splits `box` in two where the sum of the halves' squared errors is least,
// along the axis on which its points spread most. False when it cannot be split.
bool splitBox(std::vector<Point>& points, const Box& box, Box& low, Box& high) {
    if (box.end - box.begin < 2) {
        return false;
    }
    const Moments& m = box.moments;
    double spread[3] = {0, 0, 0};
    const Point3 mean = m.mean();
    for (std::size_t i = box.begin; i < box.end; ++i) {
        const Point& p = points[i];
        spread[0] += p.weight * (p.at.r - mean.r) * (p.at.r - mean.r);
        spread[1] += p.weight * (p.at.g - mean.g) * (p.at.g - mean.g);
        spread[2] += p.weight * (p.at.b - mean.b) * (p.at.b - mean.b);
    }
    const int axis = spread[0] >= spread[1] && spread[0] >= spread[2] ? 0 : (spread[1] >= spread[2] ? 1 : 2);
    const auto key = [axis](const Point& p) { return axis == 0 ? p.at.r : (axis == 1 ? p.at.g : p.at.b); };
    std::sort(points.begin() + static_cast<std::ptrdiff_t>(box.begin), points.begin() + static_cast<std::ptrdiff_t>(box.end),
              [&](const Point& x, const Point& y) { return key(x) < key(y); });
    Moments prefix;
    double bestError = -1;
    std::size_t bestAt = box.begin + 1;
    Moments bestLow;
    for (std::size_t i = box.begin; i + 1 < box.end; ++i) {
        prefix.add(points[i]);
        if (key(points[i]) == key(points[i + 1])) {
            continue;  // equal keys stay on one side, so that the split is a plane
        }
        const double error = prefix.error() + m.minus(prefix).error();
        if (bestError < 0 || error < bestError) {
            bestError = error;
            bestAt = i + 1;
            bestLow = prefix;
        }
    }
    if (bestError < 0) {
        return false;  // every point at one place on the widest axis: they are one colour
    }
    low = Box{box.begin, bestAt, bestLow};
    high = Box{bestAt, box.end, m.minus(bestLow)};
    return true;
}

std::vector<Point3> splitIntoBoxes(std::vector<Point>& points, uint32_t count) {
    std::vector<Box> boxes{Box{0, points.size(), momentsOf(points, 0, points.size())}};
    std::vector<bool> unsplittable{false};
    while (boxes.size() < count) {
        std::size_t pick = boxes.size();
        for (std::size_t i = 0; i < boxes.size(); ++i) {
            if (!unsplittable[i] && boxes[i].moments.error() > 0 &&
                (pick == boxes.size() || boxes[i].moments.error() > boxes[pick].moments.error())) {
                pick = i;
            }
        }
        if (pick == boxes.size()) {
            break;
        }
        Box low;
        Box high;
        if (!splitBox(points, boxes[pick], low, high)) {
            unsplittable[pick] = true;
            continue;
        }
        boxes[pick] = low;
        boxes.push_back(high);
        unsplittable.push_back(false);
    }
    std::vector<Point3> centres;
    for (const Box& box : boxes) {
        centres.push_back(box.moments.mean());
    }
    return centres;
}

// Lloyd's iterations on the weighted points: each to its nearest centre,
// each centre to the mean of its points, until the centres settle.
void refine(const std::vector<Point>& points, std::vector<Point3>& centres) {
    constexpr int kMaxRounds = 16;
    constexpr float kSettled = 0.01f;  // squared levels: a tenth of a level, below what 8 bits resolve
    std::vector<uint32_t> owner(points.size(), 0);
    // Without a last round to go by, the previous point's centre is the
    // guess: the box split leaves the points of a box side by side.
    bool fresh = true;
    for (int round = 0; round < kMaxRounds; ++round) {
        const NearestColour nearest(centres);
        const auto last = static_cast<uint32_t>(centres.size() - 1);
        std::vector<Moments> sums(centres.size());
        for (std::size_t i = 0; i < points.size(); ++i) {
            const uint32_t guess = fresh ? (i > 0 ? owner[i - 1] : 0) : owner[i];
            owner[i] = nearest.find(points[i].at, std::min(guess, last));
            sums[owner[i]].add(points[i]);
        }
        fresh = false;
        float moved = 0;
        std::vector<Point3> next;
        for (std::size_t c = 0; c < centres.size(); ++c) {
            if (sums[c].weight <= 0) {
                continue;  // a centre that no point chose: dropped
            }
            const Point3 mean = sums[c].mean();
            moved = std::max(moved, distanceSquared(mean, centres[c]));
            next.push_back(mean);
        }
        const bool dropped = next.size() != centres.size();
        centres = std::move(next);
        if (dropped) {
            fresh = true;  // the centres' numbers have changed
        } else if (moved < kSettled) {
            break;
        }
    }
}

}  // namespace

// ---- the histogram -------------------------------------------------------------

// Colours are counted exactly, in an open-addressed table, up to
// kMaxExactColours; an image with more (a photograph, mostly) goes on in
// 2^21 cells of 7 bits a channel, where the sum of the dropped bits gives
// each cell's mean exactly. A count is at most the pass's pixels, which the
// planner keeps below 2^32 (a CUT image has fewer).
struct PalettePlanner::Histogram {
    static constexpr std::size_t kMaxExactColours = std::size_t{1} << 18;
    static constexpr std::size_t kSlots = kMaxExactColours * 2;  // at most half full
    static constexpr uint32_t kUsed = 1u << 24;
    static constexpr uint32_t kBitsPerChannel = 7;
    struct Cell {
        uint32_t count = 0;
        std::array<uint32_t, 3> odd{};  // pixels whose dropped bit is set, per channel
    };
    // kUsed | rgb in the top half, the count in the low 32 bits; 0: a free slot.
    std::vector<uint64_t> slots = std::vector<uint64_t>(kSlots, 0);
    std::size_t exactColours = 0;
    std::vector<Cell> cells;  // once there are too many colours to count exactly

    static std::size_t cellOf(uint8_t red, uint8_t green, uint8_t blue) {
        return (std::size_t{red} >> 1 << (2 * kBitsPerChannel)) | (std::size_t{green} >> 1 << kBitsPerChannel) |
               (blue >> 1);
    }
    void addToCell(uint32_t rgb, uint32_t count) {
        const auto red = static_cast<uint8_t>(rgb >> 16);
        const auto green = static_cast<uint8_t>(rgb >> 8);
        const auto blue = static_cast<uint8_t>(rgb);
        Cell& cell = cells[cellOf(red, green, blue)];
        cell.count += count;
        cell.odd[0] += (red & 1u) * count;
        cell.odd[1] += (green & 1u) * count;
        cell.odd[2] += (blue & 1u) * count;
    }
    void add(uint32_t rgb, uint32_t count) {
        if (!cells.empty()) {
            addToCell(rgb, count);
            return;
        }
        const uint64_t key = uint64_t{kUsed | rgb} << 32;
        for (std::size_t slot = (rgb * 2654435761u) & (kSlots - 1);; slot = (slot + 1) & (kSlots - 1)) {
            if (slots[slot] == 0) {
                slots[slot] = key | count;
                if (++exactColours > kMaxExactColours) {
                    toCells();
                }
                return;
            }
            if ((slots[slot] >> 32 << 32) == key) {
                slots[slot] += count;
                return;
            }
        }
    }
    void toCells() {
        cells.assign(std::size_t{1} << (3 * kBitsPerChannel), Cell{});
        for (const uint64_t slot : slots) {
            if (slot != 0) {
                addToCell(static_cast<uint32_t>(slot >> 32) & 0xFFFFFF, static_cast<uint32_t>(slot));
            }
        }
        std::vector<uint64_t>().swap(slots);
    }
    void add(std::span<const uint8_t> pixels, PixelLayout layout) {
        const std::size_t step = bytesPerPixel(layout);
        for (std::size_t at = 0; at + step <= pixels.size(); at += step) {
            add(packColour(pixels[at], pixels[at + 1], pixels[at + 2]), 1);
        }
    }
    // In order of colour value, so that the palette does not depend on the
    // table's layout.
    std::vector<HistogramColour> colours() const {
        std::vector<HistogramColour> out;
        if (cells.empty()) {
            std::vector<uint64_t> used;
            for (const uint64_t slot : slots) {
                if (slot != 0) {
                    used.push_back(slot);
                }
            }
            std::sort(used.begin(), used.end());
            for (const uint64_t slot : used) {
                const Colour c = unpackColour(static_cast<uint32_t>(slot >> 32) & 0xFFFFFF);
                out.push_back(HistogramColour{static_cast<float>(c.red), static_cast<float>(c.green),
                                              static_cast<float>(c.blue), static_cast<uint32_t>(slot)});
            }
            return out;
        }
        for (std::size_t i = 0; i < cells.size(); ++i) {
            const Cell& cell = cells[i];
            if (cell.count == 0) {
                continue;
            }
            const auto mean = [&](uint32_t shift, uint32_t channel) {
                const auto base = static_cast<float>(((i >> shift) & ((1u << kBitsPerChannel) - 1)) << 1);
                return base + static_cast<float>(cell.odd[channel]) / static_cast<float>(cell.count);
            };
            out.push_back(HistogramColour{mean(2 * kBitsPerChannel, 0), mean(kBitsPerChannel, 1), mean(0, 2), cell.count});
        }
        return out;
    }
};

std::vector<Colour> choosePaletteOwn(const std::vector<HistogramColour>& histogram, uint32_t count) {
    std::vector<Point> points;
    points.reserve(histogram.size());
    for (const HistogramColour& h : histogram) {
        points.push_back(Point{Point3{h.red, h.green, h.blue}, static_cast<double>(h.count)});
    }
    std::vector<Point3> centres = splitIntoBoxes(points, count);
    refine(points, centres);
    std::vector<Colour> palette;
    ColourIndex seen;
    for (const Point3& centre : centres) {
        const Colour colour = colourOf(centre);
        const uint32_t rgb = packColour(colour.red, colour.green, colour.blue);
        if (!seen.find(rgb)) {
            seen.add(rgb);
            palette.push_back(colour);
        }
    }
    sortDarkToLight(palette);
    return palette;
}

void sortDarkToLight(std::vector<Colour>& palette) {
    // Dark to light, so that the palette reads as a ramp.
    const auto luma = [](const Colour& c) { return 299 * c.red + 587 * c.green + 114 * c.blue; };
    std::sort(palette.begin(), palette.end(), [&](const Colour& x, const Colour& y) {
        const int lx = luma(x);
        const int ly = luma(y);
        return lx != ly ? lx < ly : packColour(x.red, x.green, x.blue) < packColour(y.red, y.green, y.blue);
    });
}

#if !defined(DRHALO_WITH_LIBIMAGEQUANT)
std::vector<Colour> choosePalette(const std::vector<HistogramColour>& histogram, uint32_t count) {
    return choosePaletteOwn(histogram, count);
}
#endif

// ---- the first pass ------------------------------------------------------------

PalettePlanner::PalettePlanner(ReduceOptions options) : options_(std::move(options)) {
    if (options_.fixedPalette) {
        if (options_.fixedPalette->empty() || options_.fixedPalette->size() > kMaxColours) {
            throw std::invalid_argument("a fixed palette holds 1 to 256 colours");
        }
    } else if (options_.colours < kMinReducedColours || options_.colours > kMaxColours) {
        throw std::invalid_argument("a palette is reduced to 2 to 256 colours");
    }
}

PalettePlanner::PalettePlanner(PalettePlanner&&) noexcept = default;
PalettePlanner& PalettePlanner::operator=(PalettePlanner&&) noexcept = default;
PalettePlanner::~PalettePlanner() = default;

void PalettePlanner::add(std::span<const uint8_t> pixels, PixelLayout layout) {
    const std::size_t step = bytesPerPixel(layout);
    const uint64_t count = pixels.size() / step;
    if (count > std::numeric_limits<uint32_t>::max() - pixels_) {
        throw std::length_error("PalettePlanner: more than 2^32 - 1 pixels in one image");
    }
    pixels_ += count;
    if (options_.fixedPalette) {
        for (std::size_t at = 3; layout == PixelLayout::Rgba && at < pixels.size(); at += 4) {
            translucent_ = translucent_ || pixels[at] != 255;
        }
        return;
    }
    survey_.add(pixels, layout);
    if (!histogram_ && survey_.distinct() <= options_.colours) {
        // Few colours so far, all in the survey's table: counted by entry,
        // in case a later row brings more than the palette holds.
        for (std::size_t at = 0; at + step <= pixels.size(); at += step) {
            ++exactCounts_[*survey_.index().find(packColour(pixels[at], pixels[at + 1], pixels[at + 2]))];
        }
        return;
    }
    if (!histogram_) {
        histogram_ = std::make_unique<Histogram>();
        const Colours seen = survey_.palette();
        for (uint32_t i = 0; i < survey_.paletteSize(); ++i) {
            if (exactCounts_[i] != 0) {
                histogram_->add(packColour(seen[i].red, seen[i].green, seen[i].blue),
                                static_cast<uint32_t>(exactCounts_[i]));
            }
        }
    }
    histogram_->add(pixels, layout);
}

ChosenPalette PalettePlanner::choose() const {
    ChosenPalette chosen;
    if (options_.fixedPalette) {
        chosen.kind = PaletteKind::Fixed;
        std::copy(options_.fixedPalette->begin(), options_.fixedPalette->end(), chosen.colours.begin());
        chosen.size = static_cast<uint32_t>(options_.fixedPalette->size());
        chosen.translucent = translucent_;
        return chosen;
    }
    chosen.distinct = survey_.distinct();
    chosen.translucent = survey_.translucent();
    if (!histogram_) {
        chosen.kind = PaletteKind::Exact;
        chosen.colours = survey_.palette();
        chosen.size = survey_.paletteSize();
        return chosen;
    }
    chosen.kind = PaletteKind::Reduced;
    const std::vector<Colour> palette = choosePalette(histogram_->colours(), options_.colours);
    std::copy(palette.begin(), palette.end(), chosen.colours.begin());
    chosen.size = static_cast<uint32_t>(palette.size());
    return chosen;
}

// ---- the mapping pass ----------------------------------------------------------

namespace {

// Of a pixel's difference from its entry, this much is passed on: a little
// less than all, so that small errors die out instead of building patterns.
constexpr float kDiffused = 15.0f / 16.0f;
// A carried error this large (squared levels) is mostly a colour the palette
// cannot reach; passed on whole it would streak across the image.
constexpr float kLargeError = 18.0f * 18.0f;
constexpr float kLargeErrorKept = 0.75f;
// Below this (squared) nothing is carried: an area at a palette colour stays that colour.
constexpr float kNoticeableError = 0.5f * 0.5f;
// Where a pixel departs from the line through its neighbours by more than
// kSmooth levels, dithering fades out, and it is gone at kSmooth + kFade:
// the image's own detail hides the steps there, and dithering would only
// add noise to it.
constexpr float kSmooth = 4.0f;
constexpr float kFade = 8.0f;
// A wanted colour may pass the ends of the levels by this much, so that a
// dark or bright area next to the limit still dithers instead of banding.
constexpr float kOvershoot = 0.03f * 255.0f;

// How far `middle` is from the midpoint of its neighbours, squared, doubled.
float curvatureSquared(const Point3& before, const Point3& middle, const Point3& after) {
    const Point3 bend{before.r + after.r - 2 * middle.r, before.g + after.g - 2 * middle.g,
                      before.b + after.b - 2 * middle.b};
    return distanceSquared(bend, Point3{});
}

Point3 scaled(const Point3& p, float factor) {
    return Point3{p.r * factor, p.g * factor, p.b * factor};
}

}  // namespace

struct RowMapper::State {
    PaletteKind kind = PaletteKind::Exact;
    uint32_t width = 0;
    bool dither = false;
    ColourIndex exact;
    std::optional<NearestColour> nearest;
    // Error carried to this row and the next, one cell either side of the
    // row so that no step needs a bounds test.
    std::vector<Point3> error;
    std::vector<Point3> nextError;
    std::vector<Point3> source;    // this row's pixels
    std::vector<Point3> previous;  // the last row's and the one's before, for the detail test
    std::vector<Point3> beforePrevious;
    uint32_t row = 0;
};

RowMapper::RowMapper(const ChosenPalette& palette, uint32_t width, bool dither) : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.kind = palette.kind;
    s.width = width;
    const std::span<const Colour> used(palette.colours.data(), std::min<std::size_t>(palette.size, kMaxColours));
    if (palette.kind == PaletteKind::Exact) {
        s.exact = ColourIndex(used);
        return;
    }
    if (used.empty()) {
        throw std::invalid_argument("RowMapper: a palette with no colours");
    }
    s.nearest.emplace(used);
    s.dither = dither;
    if (dither) {
        s.error.assign(std::size_t{width} + 2, Point3{});
        s.nextError.assign(std::size_t{width} + 2, Point3{});
        s.source.resize(width);
    }
}

RowMapper::RowMapper(RowMapper&&) noexcept = default;
RowMapper& RowMapper::operator=(RowMapper&&) noexcept = default;
RowMapper::~RowMapper() = default;

bool RowMapper::mapRow(std::span<const uint8_t> pixels, PixelLayout layout, std::span<uint8_t> indices) {
    State& s = *state_;
    const std::size_t step = bytesPerPixel(layout);
    if (pixels.size() < std::size_t{s.width} * step || indices.size() < s.width) {
        throw std::invalid_argument("RowMapper::mapRow: a row is width pixels");
    }
    if (s.kind == PaletteKind::Exact) {
        return mapExactly(s.exact, pixels.first(std::size_t{s.width} * step), layout, indices);
    }
    const NearestColour& nearest = *s.nearest;
    uint32_t guess = 0;
    const auto pointAt = [&](uint32_t x) {
        const uint8_t* p = pixels.data() + std::size_t{x} * step;
        return Point3{static_cast<float>(p[0]), static_cast<float>(p[1]), static_cast<float>(p[2])};
    };
    if (!s.dither) {
        for (uint32_t x = 0; x < s.width; ++x) {
            guess = nearest.find(pointAt(x), guess);
            indices[x] = nearest.paletteIndex(guess);
        }
        ++s.row;
        return true;
    }
    for (uint32_t x = 0; x < s.width; ++x) {
        s.source[x] = pointAt(x);
    }
    if (s.previous.empty()) {
        s.previous.resize(s.width);
        s.beforePrevious.resize(s.width);
    }
    // Serpentine: every other row right to left, so that the error does not
    // always lean one way.
    const bool forward = s.row % 2 == 0;
    std::fill(s.nextError.begin(), s.nextError.end(), Point3{});
    for (uint32_t i = 0; i < s.width; ++i) {
        const uint32_t x = forward ? i : s.width - 1 - i;
        const Point3& source = s.source[x];
        // Detail is what departs from a straight line through the
        // neighbours: a gradient, however steep, has none.
        float detail = 0;
        if (x > 0 && x + 1 < s.width) {
            detail = curvatureSquared(s.source[x - 1], source, s.source[x + 1]);
        }
        if (s.row >= 2) {
            detail = std::max(detail, curvatureSquared(s.beforePrevious[x], s.previous[x], source));
        }
        const float strength = std::clamp(1.0f - (std::sqrt(detail) - kSmooth) / kFade, 0.0f, 1.0f);
        Point3 carried = scaled(s.error[x + 1], strength);
        const float carriedSquared = distanceSquared(carried, Point3{});
        Point3 wanted = source;
        if (carriedSquared >= kNoticeableError) {
            if (carriedSquared > kLargeError) {
                carried = scaled(carried, kLargeErrorKept);
            }
            const auto limit = [](float v) { return std::clamp(v, -kOvershoot, 255.0f + kOvershoot); };
            wanted = Point3{limit(source.r + carried.r), limit(source.g + carried.g), limit(source.b + carried.b)};
        }
        guess = nearest.find(wanted, guess);
        indices[x] = nearest.paletteIndex(guess);
        const Point3& got = nearest.entry(guess);
        Point3 e{(wanted.r - got.r) * kDiffused, (wanted.g - got.g) * kDiffused, (wanted.b - got.b) * kDiffused};
        if (distanceSquared(e, Point3{}) > kLargeError) {
            e = scaled(e, kLargeErrorKept);
        }
        const auto spread = [&e](std::vector<Point3>& row, uint32_t cell, float share) {
            row[cell].r += e.r * share;
            row[cell].g += e.g * share;
            row[cell].b += e.b * share;
        };
        // Cell x + 1 is the pixel's own; ahead and behind depend on the direction.
        const uint32_t ahead = forward ? x + 2 : x;
        const uint32_t behind = forward ? x : x + 2;
        spread(s.error, ahead, 7.0f / 16);
        spread(s.nextError, behind, 3.0f / 16);
        spread(s.nextError, x + 1, 5.0f / 16);
        spread(s.nextError, ahead, 1.0f / 16);
    }
    std::swap(s.error, s.nextError);
    std::swap(s.beforePrevious, s.previous);
    std::swap(s.previous, s.source);
    ++s.row;
    return true;
}

// ---- whole images and standard palettes ---------------------------------------

IndexedImage reduceImage(std::span<const uint8_t> pixels, uint32_t width, uint32_t height, PixelLayout layout,
                         const ReduceOptions& options) {
    // Without a progress nothing stops it.
    return std::move(reduceImage(pixels, width, height, layout, options, ReduceProgress{})->image);
}

std::optional<Reduction> reduceImage(std::span<const uint8_t> pixels, uint32_t width, uint32_t height,
                                     PixelLayout layout, const ReduceOptions& options,
                                     const ReduceProgress& progress) {
    const std::size_t step = bytesPerPixel(layout);
    const uint64_t count = uint64_t{width} * height;
    if (pixels.size() % step != 0 || pixels.size() / step != count) {
        throw std::invalid_argument("reduceImage: the pixels are not width x height");
    }
    const std::size_t rowBytes = std::size_t{width} * step;
    const uint32_t band = static_cast<uint32_t>(
        std::clamp<uint64_t>(kProgressBandPixels / std::max<uint32_t>(width, 1), 1, std::max<uint32_t>(height, 1)));
    const uint64_t total = uint64_t{2} * height;
    const auto goOn = [&](uint64_t done) { return !progress || progress(done, total); };

    // The first pass in bands: what the planner learns does not depend on
    // how the rows are cut (its histogram's colours come out sorted).
    PalettePlanner planner(options);
    for (uint32_t y = 0; y < height; y += band) {
        const uint32_t rows = std::min(band, height - y);
        planner.add(pixels.subspan(std::size_t{y} * rowBytes, std::size_t{rows} * rowBytes), layout);
        if (y + rows < height && !goOn(y + rows)) {
            return std::nullopt;
        }
    }
    const ChosenPalette chosen = planner.choose();
    if (!goOn(height)) {
        return std::nullopt;
    }
    RowMapper mapper(chosen, width, options.dither);
    Reduction reduction;
    reduction.kind = chosen.kind;
    reduction.distinct = chosen.distinct;
    reduction.translucent = chosen.translucent;
    IndexedImage& image = reduction.image;
    image.width = width;
    image.height = height;
    image.indices.resize(count);
    image.palette = chosen.colours;
    image.paletteSize = chosen.size;
    for (uint32_t y = 0; y < height; ++y) {
        // The survey's own palette holds every colour of these pixels.
        mapper.mapRow(pixels.subspan(std::size_t{y} * rowBytes, rowBytes), layout,
                      std::span<uint8_t>(image.indices).subspan(std::size_t{y} * width, width));
        if ((y + 1) % band == 0 && y + 1 < height && !goOn(uint64_t{height} + y + 1)) {
            return std::nullopt;
        }
    }
    if (!goOn(total)) {
        return std::nullopt;
    }
    return reduction;
}

Colours vgaPalette() {
    std::array<std::array<uint8_t, 3>, 256> levels{};
    // The 16 EGA colours.
    constexpr uint8_t kEga[16][3] = {{0, 0, 0},    {0, 0, 42},   {0, 42, 0},   {0, 42, 42},  {42, 0, 0},   {42, 0, 42},
                                     {42, 21, 0},  {42, 42, 42}, {21, 21, 21}, {21, 21, 63}, {21, 63, 21}, {21, 63, 63},
                                     {63, 21, 21}, {63, 21, 63}, {63, 63, 21}, {63, 63, 63}};
    for (int i = 0; i < 16; ++i) {
        levels[i] = {kEga[i][0], kEga[i][1], kEga[i][2]};
    }
    constexpr uint8_t kGreys[16] = {0, 5, 8, 11, 14, 17, 20, 24, 28, 32, 36, 40, 45, 50, 56, 63};
    for (int i = 0; i < 16; ++i) {
        levels[16 + i] = {kGreys[i], kGreys[i], kGreys[i]};
    }
    // Three strengths, each at three saturations: the five levels from the
    // weakest to the strongest component of a hue.
    constexpr uint8_t kRamps[9][5] = {{0, 16, 31, 47, 63}, {31, 39, 47, 55, 63}, {45, 49, 54, 58, 63},
                                      {0, 7, 14, 21, 28},  {14, 17, 21, 24, 28}, {20, 22, 24, 26, 28},
                                      {0, 4, 8, 12, 16},   {8, 10, 12, 14, 16},  {11, 12, 13, 15, 16}};
    // 24 hues around the wheel from blue through magenta, red, yellow,
    // green and cyan: which ramp step each component takes.
    constexpr uint8_t kHues[24][3] = {{0, 0, 4}, {1, 0, 4}, {2, 0, 4}, {3, 0, 4}, {4, 0, 4}, {4, 0, 3},
                                      {4, 0, 2}, {4, 0, 1}, {4, 0, 0}, {4, 1, 0}, {4, 2, 0}, {4, 3, 0},
                                      {4, 4, 0}, {3, 4, 0}, {2, 4, 0}, {1, 4, 0}, {0, 4, 0}, {0, 4, 1},
                                      {0, 4, 2}, {0, 4, 3}, {0, 4, 4}, {0, 3, 4}, {0, 2, 4}, {0, 1, 4}};
    for (int ramp = 0; ramp < 9; ++ramp) {
        for (int hue = 0; hue < 24; ++hue) {
            levels[32 + ramp * 24 + hue] = {kRamps[ramp][kHues[hue][0]], kRamps[ramp][kHues[hue][1]],
                                            kRamps[ramp][kHues[hue][2]]};
        }
    }
    // 248 to 255 stay black.
    Colours colours{};
    const auto scale = [](uint8_t level) { return static_cast<uint8_t>((level * 255 + 31) / 63); };
    for (int i = 0; i < 256; ++i) {
        colours[i] = Colour{scale(levels[i][0]), scale(levels[i][1]), scale(levels[i][2])};
    }
    return colours;
}

}  // namespace drhalo
