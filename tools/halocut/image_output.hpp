// Palette images that halocut writes from CUT besides PNG and PPM: GIF and
// 8-bit BMP, which the programs of the CUT format's time read too. Each
// takes the 256 colours, then the rows top first, as the load gives them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "drhalo/colour.hpp"

namespace halocut {

class IndexedImageWriter {
public:
    virtual ~IndexedImageWriter() = default;
    // `file` stays the caller's: written through, never closed.
    virtual bool begin(std::FILE* file, uint32_t width, uint32_t height, const drhalo::Colours& palette) = 0;
    // `width` indices.
    virtual bool writeRow(const uint8_t* indices) = 0;
    // Everything written (and, for a stream that cannot seek, the gathered
    // rows); the caller flushes and closes the file.
    virtual bool finish() = 0;
    const std::string& error() const { return error_; }

protected:
    std::string error_;
};

// GIF87a: one image, the 256 colours as its global colour table, LZW by
// giflib. False from begin() in a build without giflib (gifSupported()).
std::unique_ptr<IndexedImageWriter> makeGifWriter();
// BMP: a 40-byte info header, 256 palette entries, rows bottom-up and
// padded to 4 bytes. Each row goes to its place in a file that can seek; on
// a pipe the rows are gathered and written at the end.
std::unique_ptr<IndexedImageWriter> makeBmpWriter();

}  // namespace halocut
