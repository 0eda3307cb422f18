#include "palettes.hpp"

#include <array>
#include <cstring>
#include <functional>

#include "host_records.h"
#include "test_control.hpp"

namespace kova::detail {
namespace {

// Whether the bitmap record is large enough to hold its palette.
bool holdsPalette(const void* bitmap) {
    uint32_t structureSize = 0;
    std::memcpy(&structureSize, static_cast<const uint8_t*>(bitmap) + BITMAP_STRUCTURE_SIZE, 4);
    return structureSize >= BITMAP_RECORD_SIZE;
}

void installPalette(void* bitmap, const PaletteQuad* quads, uint32_t state) {
    std::memcpy(static_cast<uint8_t*>(bitmap) + BITMAP_PALETTE, quads, 256 * sizeof(PaletteQuad));
    std::memcpy(static_cast<uint8_t*>(bitmap) + BITMAP_PALETTE_STATE, &state, 4);
}

}  // namespace

int32_t setPalette(void* bitmap, const PaletteQuad* quads) {
    if (bitmap == nullptr || quads == nullptr || !holdsPalette(bitmap)) {
        return 0;
    }
    installPalette(bitmap, quads, BITMAP_PALETTE_SET);
    return 1;
}

int32_t setDefaultPalette(void* bitmap) {
    if (bitmap == nullptr || !holdsPalette(bitmap)) {
        return 0;
    }
    std::array<PaletteQuad, 256> grey{};
    for (int i = 0; i < 256; ++i) {
        const auto level = static_cast<uint8_t>(i);
        grey[i] = PaletteQuad{level, level, level, 0};
    }
    installPalette(bitmap, grey.data(), BITMAP_PALETTE_DEFAULT);
    return 1;
}

int32_t convertBitmap(void* bitmap, uint32_t structureSize, int32_t layout) {
    if (bitmap == nullptr || structureSize < BITMAP_LAYOUT + 4) {
        return 0;
    }
    std::memcpy(static_cast<uint8_t*>(bitmap) + BITMAP_LAYOUT, &layout, 4);
    if (const std::function<void(void*)> action = convertAction()) {
        action(bitmap);
    }
    return 1;
}

}  // namespace kova::detail
