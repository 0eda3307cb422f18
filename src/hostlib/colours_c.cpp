// drhalo/colours.h: indexExactly and reduceImage behind C handles.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <vector>

#include "drhalo/colours.h"
#include "drhalo/colours.hpp"

namespace {

// The bytes of width x height pixels, or nullopt when they cannot be
// addressed here (a 32-bit size_t, as in WebAssembly).
std::optional<std::size_t> imageBytes(uint32_t width, uint32_t height, uint32_t bytesPerPixel) {
    const uint64_t bytes = uint64_t{width} * height * bytesPerPixel;
    if (bytes > std::numeric_limits<std::size_t>::max()) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(bytes);
}

// The C palette: 768 bytes, entries past the colours in use black.
std::array<uint8_t, 768> paletteBytes(const drhalo::Colours& colours) {
    std::array<uint8_t, 768> bytes{};
    for (std::size_t i = 0; i < colours.size(); ++i) {
        bytes[3 * i] = colours[i].red;
        bytes[3 * i + 1] = colours[i].green;
        bytes[3 * i + 2] = colours[i].blue;
    }
    return bytes;
}

}  // namespace

// The accessors lend pointers into this handle, so they last until drhalo_indexing_free. `palette`
// is the flat byte form of the image's colours, filled only when there is an image.
struct drhalo_indexing {
    drhalo::ExactIndexing result;
    std::array<uint8_t, 768> palette{};
};

// Null means a pixel size other than 3 or 4, an image too large to address, or no memory. Too many
// colours is not a failure: the handle then comes without an image but with its counts. `pixels`
// must hold width x height x bytes_per_pixel bytes.
extern "C" drhalo_indexing* drhalo_index_exactly(const uint8_t* pixels, uint32_t width, uint32_t height,
                                                 uint32_t bytes_per_pixel) {
    if (bytes_per_pixel != 3 && bytes_per_pixel != 4) {
        return nullptr;
    }
    const auto layout = bytes_per_pixel == 4 ? drhalo::PixelLayout::Rgba : drhalo::PixelLayout::Rgb;
    const std::optional<std::size_t> bytes = imageBytes(width, height, bytes_per_pixel);
    if (!bytes) {
        return nullptr;
    }
    try {
        // Held by a unique_ptr so that the handle is freed if indexExactly runs out of memory;
        // release() passes it to the caller at the end.
        auto indexing = std::make_unique<drhalo_indexing>();
        indexing->result = drhalo::indexExactly({pixels, *bytes}, width, height, layout);
        if (indexing->result.image) {
            indexing->palette = paletteBytes(indexing->result.image->palette);
        }
        return indexing.release();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// Null is accepted here, but the accessors below dereference their handle without a test.
extern "C" void drhalo_indexing_free(drhalo_indexing* indexing) {
    delete indexing;
}

// Set even when there is no image, so a caller can see how many colours stood in the way.
extern "C" uint32_t drhalo_indexing_distinct(const drhalo_indexing* indexing) {
    // At most one per 24-bit colour: it fits.
    return static_cast<uint32_t>(indexing->result.distinct);
}

extern "C" int32_t drhalo_indexing_translucent(const drhalo_indexing* indexing) {
    return indexing->result.translucent ? 1 : 0;
}

extern "C" const uint8_t* drhalo_indexing_indices(const drhalo_indexing* indexing) {
    return indexing->result.image ? indexing->result.image->indices.data() : nullptr;
}

// Tests the image first, because the array itself exists in any case and would otherwise pass for
// a palette of black entries.
extern "C" const uint8_t* drhalo_indexing_palette(const drhalo_indexing* indexing) {
    return indexing->result.image ? indexing->palette.data() : nullptr;
}

// ---- reduction ---------------------------------------------------------------

struct drhalo_reduction {
    // Starts as invalid, so that reduceInto can reject bad arguments with a plain return.
    int32_t status = DRHALO_REDUCE_INVALID;
    std::optional<drhalo::Reduction> result;
    std::array<uint8_t, 768> palette{};
};

namespace {

int32_t kindCode(drhalo::PaletteKind kind) {
    switch (kind) {
        case drhalo::PaletteKind::Exact:
            return DRHALO_PALETTE_EXACT;
        case drhalo::PaletteKind::Reduced:
            return DRHALO_PALETTE_REDUCED;
        case drhalo::PaletteKind::Fixed:
            break;
    }
    return DRHALO_PALETTE_FIXED;
}

// Reports through reduction.status and lets exceptions pass to drhalo_reduce, which turns them
// into a status.
void reduceInto(drhalo_reduction& reduction, const uint8_t* pixels, uint32_t width, uint32_t height,
                uint32_t bytesPerPixel, uint32_t colours, int32_t dither, const uint8_t* fixedPalette,
                uint32_t fixedColours, drhalo_reduce_progress progress, void* context) {
    if (bytesPerPixel != 3 && bytesPerPixel != 4) {
        return;  // invalid
    }
    const std::optional<std::size_t> bytes = imageBytes(width, height, bytesPerPixel);
    if (!bytes) {
        reduction.status = DRHALO_REDUCE_NO_MEMORY;
        return;
    }
    drhalo::ReduceOptions options;
    options.colours = colours;
    options.dither = dither != 0;
    // A null fixedPalette leaves the choice of colours to reduceImage, and fixedColours is then
    // ignored. Otherwise the count is checked before anything is read, and the caller's array must
    // hold three bytes for each of the fixedColours entries.
    if (fixedPalette != nullptr) {
        if (fixedColours == 0 || fixedColours > drhalo::kMaxColours) {
            return;  // invalid
        }
        std::vector<drhalo::Colour> fixed(fixedColours);
        for (uint32_t i = 0; i < fixedColours; ++i) {
            fixed[i] = drhalo::Colour{fixedPalette[3 * i], fixedPalette[3 * i + 1], fixedPalette[3 * i + 2]};
        }
        options.fixedPalette = std::move(fixed);
    }
    drhalo::ReduceProgress told;
    if (progress != nullptr) {
        // A CUT image's counts fit (at most twice 65,535 rows); any larger
        // ones are clamped.
        told = [progress, context](uint64_t done, uint64_t total) {
            // A count of 5,000,000,000 is passed as 4,294,967,295. Both numbers are clamped alike,
            // so `done` never appears larger than a `total` it does not exceed.
            const auto clamp = [](uint64_t value) {
                return static_cast<uint32_t>(std::min<uint64_t>(value, std::numeric_limits<uint32_t>::max()));
            };
            return progress(context, clamp(done), clamp(total)) != 0;
        };
    }
    const auto layout = bytesPerPixel == 4 ? drhalo::PixelLayout::Rgba : drhalo::PixelLayout::Rgb;
    reduction.result = drhalo::reduceImage({pixels, *bytes}, width, height, layout, options, told);
    // No result means that the progress callback returned 0 and the reduction was given up, which
    // is kept apart from an error.
    if (!reduction.result) {
        reduction.status = DRHALO_REDUCE_STOPPED;
        return;
    }
    reduction.palette = paletteBytes(reduction.result->image.palette);
    // Set last, because reducedOf takes this status as proof that the result and the palette are
    // both filled.
    reduction.status = DRHALO_REDUCED;
}

// The one gate for the accessors below: the optional is dereferenced only under the status that
// guarantees a value. `status` and `result` must therefore change together.
const drhalo::Reduction* reducedOf(const drhalo_reduction* reduction) {
    return reduction->status == DRHALO_REDUCED ? &*reduction->result : nullptr;
}

}  // namespace

// Unlike drhalo_index_exactly, this reports failures through the status of the handle, which has
// to be freed after a failure too. Null comes back only when the handle itself cannot be
// allocated.
extern "C" drhalo_reduction* drhalo_reduce(const uint8_t* pixels, uint32_t width, uint32_t height,
                                           uint32_t bytes_per_pixel, uint32_t colours, int32_t dither,
                                           const uint8_t* fixed_palette, uint32_t fixed_colours,
                                           drhalo_reduce_progress progress, void* context) {
    drhalo_reduction* reduction = new (std::nothrow) drhalo_reduction;
    if (reduction == nullptr) {
        return nullptr;
    }
    try {
        reduceInto(*reduction, pixels, width, height, bytes_per_pixel, colours, dither, fixed_palette, fixed_colours,
                   progress, context);
    } catch (const std::bad_alloc&) {
        // Dropping any result keeps the rule that only a status of DRHALO_REDUCED goes with one.
        reduction->result.reset();
        reduction->status = DRHALO_REDUCE_NO_MEMORY;
    } catch (const std::logic_error&) {
        // The options out of their ranges (std::invalid_argument), more
        // pixels than one pass counts (std::length_error).
        reduction->result.reset();
        reduction->status = DRHALO_REDUCE_INVALID;
    }
    return reduction;
}

extern "C" void drhalo_reduction_free(drhalo_reduction* reduction) {
    delete reduction;
}

// To be read before the other accessors, whose fallback values can also be real answers.
extern "C" int32_t drhalo_reduction_status(const drhalo_reduction* reduction) {
    return reduction->status;
}

// Without a reduction the answer is DRHALO_PALETTE_EXACT, so the kind alone does not show that one
// took place.
extern "C" int32_t drhalo_reduction_kind(const drhalo_reduction* reduction) {
    const drhalo::Reduction* reduced = reducedOf(reduction);
    return reduced != nullptr ? kindCode(reduced->kind) : DRHALO_PALETTE_EXACT;
}

extern "C" uint32_t drhalo_reduction_distinct(const drhalo_reduction* reduction) {
    const drhalo::Reduction* reduced = reducedOf(reduction);
    // At most one per 24-bit colour: it fits.
    return reduced != nullptr ? static_cast<uint32_t>(reduced->distinct) : 0;
}

// Counts the entries in use. The palette accessor lends 768 bytes whatever this number is.
extern "C" uint32_t drhalo_reduction_palette_size(const drhalo_reduction* reduction) {
    const drhalo::Reduction* reduced = reducedOf(reduction);
    return reduced != nullptr ? reduced->image.paletteSize : 0;
}

// 0 stands both for an image without translucent pixels and for a handle without a result.
extern "C" int32_t drhalo_reduction_translucent(const drhalo_reduction* reduction) {
    const drhalo::Reduction* reduced = reducedOf(reduction);
    return reduced != nullptr && reduced->translucent ? 1 : 0;
}

extern "C" const uint8_t* drhalo_reduction_indices(const drhalo_reduction* reduction) {
    const drhalo::Reduction* reduced = reducedOf(reduction);
    return reduced != nullptr ? reduced->image.indices.data() : nullptr;
}

// The pointer leads to the flat copy in the handle and not to the Colour entries of the result, so
// reducedOf serves only as a test here.
extern "C" const uint8_t* drhalo_reduction_palette(const drhalo_reduction* reduction) {
    return reducedOf(reduction) != nullptr ? reduction->palette.data() : nullptr;
}

// The table is built on the first call, once even if several threads arrive together, and lasts
// for the rest of the program. The caller must not free it.
extern "C" const uint8_t* drhalo_vga_palette(void) {
    static const std::array<uint8_t, 768> vga = paletteBytes(drhalo::vgaPalette());
    return vga.data();
}
