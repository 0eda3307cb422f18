// The toolkit's bitmap as the kernel's bitmap operations touch it: its own
// palette (a caller's, or the grey default) and its layout.
#pragma once

#include <cstdint>

#include "kova.h"

namespace kova::detail {

// Copies the 256 quads into the bitmap's palette and marks it set. 1, or 0
// for a record too small to hold a palette.
int32_t setPalette(void* bitmap, const PaletteQuad* quads);
// Installs the grey ramp (i, i, i) and marks the palette the default.
int32_t setDefaultPalette(void* bitmap);
// Records the new layout, then runs a test's convert action; 1, or 0 for a
// record too small to hold the layout.
int32_t convertBitmap(void* bitmap, uint32_t structureSize, int32_t layout);

}  // namespace kova::detail
