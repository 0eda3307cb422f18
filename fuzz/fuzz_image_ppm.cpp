// The PPM writer, which the table has for writing only: the input's bytes
// are an image (width and height a byte each, 1 to 256, then the colours,
// three bytes each, and the indices, as far as the bytes go; the rest
// zero), written to a file and read back by the table's Netpbm reader as the
// colours of the indices.

#include "image_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> bytes(data, data + size);
    const auto byteAt = [&](std::size_t at) { return at < bytes.size() ? bytes[at] : uint8_t{0}; };
    const uint32_t width = uint32_t{byteAt(0)} + 1;
    const uint32_t height = uint32_t{byteAt(1)} + 1;
    drhalo::Colours palette{};
    for (std::size_t i = 0; i < palette.size(); ++i) {
        palette[i] = drhalo::Colour{byteAt(2 + 3 * i), byteAt(3 + 3 * i), byteAt(4 + 3 * i)};
    }
    std::vector<uint8_t> indices(std::size_t{width} * height);
    for (std::size_t i = 0; i < indices.size(); ++i) {
        indices[i] = byteAt(2 + 3 * palette.size() + i);
    }
    const imageio::Format& ppm = halofuzz::tableEntry("PPM");
    halofuzz::require(ppm.makeWriter != nullptr && ppm.open == nullptr, "the PPM entry is not for writing only");
    halofuzz::requireRoundTrip(ppm, halofuzz::tableEntry("PNM"), width, height, palette, indices);
    return 0;
}
