// A palette colour and the 256 entries of a CUT palette, shared by the host
// library's interface and its colour work, which needs nothing else of it.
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
