// A PAL file's colours through the filter: a one-pixel CUT image saved to
// memory, loaded again with the PAL bytes as its companion.

#include <cstdint>
#include <span>

#include "drhalo/host.hpp"

namespace drhalo {

Result<PalColours> readPalColours(const Module& module, std::span<const uint8_t> pal) {
    const auto image = saveToMemory(module, 1, 1, greyColours(), [](uint32_t, std::span<uint8_t> row) {
        row[0] = 0;
        return true;
    });
    if (!image) {
        return image.error();
    }
    const auto loaded = loadImage(module, Source::memory(image->cut, pal, "palette.cut"));
    if (!loaded) {
        return loaded.error();
    }
    PalColours colours;
    colours.colours = loaded->palette;
    colours.status = loaded->paletteStatus == PaletteStatus::Found ? PaletteStatus::Found : PaletteStatus::Invalid;
    return colours;
}

}  // namespace drhalo
