// The one shape of every format's reader: the image's header, then its rows
// one at a time, top row first, as bytes of one of five pixel kinds.
//
// A reader reads the header, asks the caller's size check before anything in
// proportion to the image is allocated, and fails with a sentence
// ("truncated: ...", "damaged ... file: ...", "... is not read: ...") that
// names no file: the caller knows which it is. Each stands alone (no CUT, no
// kernel), so that it can be fuzzed alone.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "drhalo/colour.hpp"

namespace imageio {

// What a delivered row holds, a pixel after another.
enum class PixelKind {
    Palette,    // one index
    Grey,       // one level
    GreyAlpha,  // level, alpha
    Rgb,        // red, green, blue
    RgbAlpha,   // red, green, blue, alpha
};
// Bytes a pixel of `kind`: 1 to 4.
uint32_t channelsOf(PixelKind kind);

struct ImageHeader {
    uint32_t width = 0;
    uint32_t height = 0;
    PixelKind kind = PixelKind::Rgb;
    // For Palette: the colours, how many the file gives (entries past them
    // are black), and each one's alpha (255 unless the file makes it
    // see-through).
    drhalo::Colours palette{};
    uint32_t paletteSize = 0;
    std::vector<uint8_t> paletteAlpha = std::vector<uint8_t>(256, 255);
};

// Asked with the image's size before anything in proportion to it is
// allocated: true to go on, or false with the reason in `error`.
using SizeCheck = std::function<bool(uint32_t width, uint32_t height, std::string& error)>;

class ImageReader {
public:
    virtual ~ImageReader() = default;
    const ImageHeader& header() const { return header_; }
    // The next row, header().width * channelsOf(header().kind) bytes; false
    // with error() when the image is damaged or ends early.
    virtual bool readRow(uint8_t* row) = 0;
    // Back to the first row, for a second pass; false with error() when the
    // source cannot go back (a pipe) or changed.
    virtual bool rewind() = 0;
    const std::string& error() const { return error_; }

protected:
    ImageHeader header_;
    std::string error_;
};

// An image decoded whole: its rows in memory, handed out in turn. The
// formats that cannot be read a row at a time (JPEG, GIF, BMP) give one.
class DecodedImage final : public ImageReader {
public:
    DecodedImage(ImageHeader header, std::vector<uint8_t> pixels);
    bool readRow(uint8_t* row) override;
    bool rewind() override;
    std::span<const uint8_t> pixels() const { return pixels_; }

private:
    std::vector<uint8_t> pixels_;
    uint32_t nextRow_ = 0;
};

}  // namespace imageio
