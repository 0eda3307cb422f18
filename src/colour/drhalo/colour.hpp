// A palette colour and a palette of 256 entries (a CUT image's, or an
// indexed image's in any other format): shared by the host library's
// interface, its colour work and the image formats, none of which needs
// anything else of the others for it.
#pragma once

#include <array>
#include <cstdint>

namespace drhalo {

struct Colour {
    uint8_t red = 0;
    uint8_t green = 0;
    uint8_t blue = 0;
    bool operator==(const Colour&) const = default;
};
using Colours = std::array<Colour, 256>;

}  // namespace drhalo
