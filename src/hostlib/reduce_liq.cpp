// The palette chooser of a build with libimagequant (HALO_LIBIMAGEQUANT):
// the histogram's colours go to libimagequant, whose palette the mapping
// pass then uses like our own. libimagequant is GPL-3: a build with it is
// GPL-3 as a whole.

#include <libimagequant.h>

#include <cmath>
#include <memory>

#include "reduce_internal.hpp"

namespace drhalo {
namespace {

// Lets unique_ptr free the library's handle on each return path, the fallbacks included;
// unique_ptr skips the deleter for a null pointer.
struct AttrDeleter {
    void operator()(liq_attr* attr) const { liq_attr_destroy(attr); }
};
struct HistogramDeleter {
    void operator()(liq_histogram* histogram) const { liq_histogram_destroy(histogram); }
};
struct ResultDeleter {
    void operator()(liq_result* result) const { liq_result_destroy(result); }
};

// Clamps before rounding, so that the cast cannot wrap: 300.2 gives 255, -3 gives 0, 12.5 gives
// 13. A NaN gives 0, since fmax returns its other argument.
uint8_t level(float value) {
    return static_cast<uint8_t>(std::lround(std::fmin(std::fmax(value, 0.0f), 255.0f)));
}

}  // namespace

// Any library step that fails hands the untouched histogram to choosePaletteOwn, so a caller gets
// a palette either way.
std::vector<Colour> choosePalette(const std::vector<HistogramColour>& histogram, uint32_t count) {
    const std::unique_ptr<liq_attr, AttrDeleter> attr(liq_attr_create());
    if (!attr || liq_set_max_colors(attr.get(), static_cast<int>(count)) != LIQ_OK) {
        return choosePaletteOwn(histogram, count);
    }
    const std::unique_ptr<liq_histogram, HistogramDeleter> colours(liq_histogram_create(attr.get()));
    std::vector<liq_histogram_entry> entries;
    entries.reserve(histogram.size());
    for (const HistogramColour& h : histogram) {
        entries.push_back(liq_histogram_entry{liq_color{level(h.red), level(h.green), level(h.blue), 255},
                                              static_cast<unsigned>(h.count)});
    }
    liq_result* raw = nullptr;
    // The null test must come first: the calls after it use the handle. Quantizing comes last, as
    // it needs the colours added.
    if (!colours ||
        liq_histogram_add_colors(colours.get(), attr.get(), entries.data(), static_cast<int>(entries.size()), 0) !=
            LIQ_OK ||
        liq_histogram_quantize(colours.get(), attr.get(), &raw) != LIQ_OK) {
        return choosePaletteOwn(histogram, count);
    }
    const std::unique_ptr<liq_result, ResultDeleter> result(raw);
    // The palette belongs to `result`, so its colours are copied out before that goes.
    const liq_palette* chosen = liq_get_palette(result.get());
    std::vector<Colour> palette;
    ColourIndex seen;
    for (unsigned i = 0; i < chosen->count; ++i) {
        const liq_color& c = chosen->entries[i];
        // Entries equal in red, green and blue are kept once, alpha ignored: 16 entries with one
        // repeat give 15 colours, fewer than `count`.
        if (!seen.find(packColour(c.r, c.g, c.b))) {
            seen.add(packColour(c.r, c.g, c.b));
            palette.push_back(Colour{c.r, c.g, c.b});
        }
    }
    sortDarkToLight(palette);
    return palette;
}

}  // namespace drhalo
