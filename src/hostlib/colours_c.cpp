// drhalo/colours.h: indexExactly behind a C handle.

#include <array>
#include <cstddef>
#include <memory>
#include <new>
#include <optional>

#include "drhalo/colours.h"
#include "drhalo/colours.hpp"

struct drhalo_indexing {
    drhalo::ExactIndexing result;
    std::array<uint8_t, 768> palette{};
};

extern "C" drhalo_indexing* drhalo_index_exactly(const uint8_t* pixels, uint32_t width, uint32_t height,
                                                 uint32_t bytes_per_pixel) {
    if (bytes_per_pixel != 3 && bytes_per_pixel != 4) {
        return nullptr;
    }
    const auto layout = bytes_per_pixel == 4 ? drhalo::PixelLayout::Rgba : drhalo::PixelLayout::Rgb;
    try {
        auto indexing = std::make_unique<drhalo_indexing>();
        const std::size_t bytes = std::size_t{width} * height * bytes_per_pixel;
        indexing->result = drhalo::indexExactly({pixels, bytes}, width, height, layout);
        if (indexing->result.image) {
            const drhalo::Colours& colours = indexing->result.image->palette;
            for (std::size_t i = 0; i < colours.size(); ++i) {
                indexing->palette[3 * i] = colours[i].red;
                indexing->palette[3 * i + 1] = colours[i].green;
                indexing->palette[3 * i + 2] = colours[i].blue;
            }
        }
        return indexing.release();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

extern "C" void drhalo_indexing_free(drhalo_indexing* indexing) {
    delete indexing;
}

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

extern "C" const uint8_t* drhalo_indexing_palette(const drhalo_indexing* indexing) {
    return indexing->result.image ? indexing->palette.data() : nullptr;
}
