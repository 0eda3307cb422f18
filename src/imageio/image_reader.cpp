/*
 * Gives the bytes per pixel of each kind, and hands out a fully decoded image row by row. A row
 * counter is the only state that reading changes, so rewinding just resets it and cannot fail.
 */
#include "imageio/image_reader.hpp"

#include <cstring>
#include <utility>

namespace imageio {

uint32_t channelsOf(PixelKind kind) {
    switch (kind) {
        case PixelKind::Palette:
        case PixelKind::Grey:
            return 1;
        case PixelKind::GreyAlpha:
            return 2;
        case PixelKind::Rgb:
            return 3;
        case PixelKind::RgbAlpha:
            return 4;
    }
    // Reached only by a value outside the enum; 4 is the widest pixel.
    return 4;
}

DecodedImage::DecodedImage(ImageHeader header, std::vector<uint8_t> pixels) : pixels_(std::move(pixels)) {
    header_ = std::move(header);
}

bool DecodedImage::readRow(uint8_t* row) {
    const std::size_t rowBytes = std::size_t{header_.width} * channelsOf(header_.kind);
    // Checked before the copy, which would otherwise run past the pixels.
    if (nextRow_ >= header_.height) {
        error_ = "no more rows";
        return false;
    }
    std::memcpy(row, pixels_.data() + nextRow_ * rowBytes, rowBytes);
    ++nextRow_;
    return true;
}

bool DecodedImage::rewind() {
    nextRow_ = 0;
    return true;
}

}  // namespace imageio
