// PNG files one row at a time: read through libpng, written by PngWriter
// with zlib on several threads. libpng reports errors by
// longjmp; every call into it goes through a small wrapper that catches the
// jump before any C++ object could be skipped, and turns it into `false`
// with libpng's message in error().
//
// A build without libpng (Windows, when none was built for it) has the same
// classes, which refuse every file with kNoPngSupport; pngSupported() says
// which build this is.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "drhalo/colour.hpp"
#include "image_input.hpp"
#include "png_deflate.hpp"

// libpng's state, by the names its header gives the structures, so that
// this header does not need libpng's.
struct png_struct_def;
struct png_info_def;

namespace halocut {

// A PNG palette: the 256 colours of a CUT image.
using Palette = drhalo::Colours;

// False in a build without libpng: PNG files are then refused with this reason.
bool pngSupported();
inline constexpr const char* kNoPngSupport =
    "this build of halocut has no PNG support: it converts CUT images to PPM only";

// What a PNG holds, as the reader delivers its rows (after its transforms).
enum class PngKind {
    Palette,    // one index per byte, bit depths 1 to 8 unpacked
    Grey,       // one level per byte, 1 to 16 bits brought to 8
    GreyAlpha,  // level, alpha
    Rgb,        // red, green, blue
    RgbAlpha,   // red, green, blue, alpha
};

class PngReader {
public:
    PngReader() = default;
    PngReader(const PngReader&) = delete;
    PngReader& operator=(const PngReader&) = delete;
    ~PngReader();

    // Opens `path` and reads up to the first image data. False when the file
    // cannot be opened or is not a PNG file.
    bool open(const std::string& path);
    // The same from `source`, which the reader keeps.
    bool open(ByteSource source);
    // Back to the first row for a second pass: the file is read anew, and
    // start() must be called again.
    bool rewind();
    uint32_t width() const { return width_; }
    uint32_t height() const { return height_; }
    uint32_t bitDepth() const { return bitDepth_; }
    bool interlaced() const { return interlaced_; }
    PngKind kind() const { return kind_; }
    // Bytes per pixel of a delivered row.
    uint32_t channels() const;
    // The PLTE colours (for Palette) and their alpha from tRNS (255 when not
    // given); entries past the PLTE's are black and opaque.
    const Palette& palette() const { return palette_; }
    uint32_t paletteSize() const { return paletteSize_; }
    const std::vector<uint8_t>& paletteAlpha() const { return paletteAlpha_; }

    // Sets up the transforms and starts the rows. Must come before readRow.
    bool start();
    // The next row, width() x channels() bytes. An interlaced image is read
    // whole on the first call, so only call this after checking the size.
    bool readRow(uint8_t* row);
    const std::string& error() const { return error_; }

    std::string message;  // written by libpng's error handler

private:
    bool readHeader();
    void release();

    std::optional<ByteSource> source_;
    png_struct_def* png_ = nullptr;
    png_info_def* info_ = nullptr;
    uint32_t width_ = 0;
    uint32_t height_ = 0;
    uint32_t bitDepth_ = 0;
    bool interlaced_ = false;
    PngKind kind_ = PngKind::Rgb;
    Palette palette_{};
    uint32_t paletteSize_ = 0;
    std::vector<uint8_t> paletteAlpha_ = std::vector<uint8_t>(256, 255);
    std::vector<uint8_t> wholeImage_;  // interlaced images only
    uint32_t nextRow_ = 0;
    std::string error_;
};

// An 8-bit palette PNG written row by row: filter None (on palette indices
// it gives the smallest files; the others predict colour, not indices), the
// image data compressed on up to `threads` threads at `level`, the chunks
// written as the compressed pieces finish, in order.
class PngWriter {
public:
    PngWriter();
    PngWriter(const PngWriter&) = delete;
    PngWriter& operator=(const PngWriter&) = delete;
    ~PngWriter();

    // `file` stays the caller's; it is written through but not closed.
    // False, with error(), when the header cannot be written.
    bool begin(std::FILE* file, uint32_t width, uint32_t height, const Palette& palette, PngLevel level,
               unsigned threads);
    bool writeRow(const uint8_t* indices);
    bool finish();
    const std::string& error() const { return error_; }

private:
    bool writeChunk(const char* type, const uint8_t* data, std::size_t count);

    std::FILE* file_ = nullptr;
    uint32_t width_ = 0;
    std::unique_ptr<ParallelDeflate> deflate_;
    std::string error_;
};

// A whole 8-bit RGB image (height rows of width * 3 bytes) as a PNG to
// `file`, which stays the caller's: for images small enough to hold at once
// (thumbnails). False, with the reason in `error`.
bool writeRgbPng(std::FILE* file, uint32_t width, uint32_t height, const std::vector<uint8_t>& rgb,
                 std::string& error);

}  // namespace halocut
