// The one shape of every format's writer: an indexed image, its 256 colours
// first, then its rows of indices top row first, as a CUT image's load
// gives them. How hard to compress is for the formats that compress.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "drhalo/colour.hpp"

namespace imageio {

// How hard to compress. Automatic: each piece of the image by what a
// sample of it gives: stored when nothing compresses it, else run-length
// coding or zlib's default level 6, whichever does better on the sample. A
// number 0 to 9 is zlib's level of that number (0 stores). Smallest: each
// piece every way at level 9, the smallest kept.
struct CompressionLevel {
    static constexpr int kAutomatic = -1;
    static constexpr int kSmallest = 10;
    int value = kAutomatic;
};

// "auto", "0" to "9" or "smallest"; nothing for any other text.
std::optional<CompressionLevel> parseCompressionLevel(std::string_view text);

struct WriterOptions {
    CompressionLevel level;
    // How many threads one image's writing may keep busy (its compression,
    // or the making and writing of its colours); 0 or 1: all on the
    // caller's thread. The bytes written are the same for any number.
    unsigned threads = 1;
};

class IndexedImageWriter {
public:
    virtual ~IndexedImageWriter() = default;
    // Writes the header and the colours. `file` stays the caller's: written
    // through, never closed. False, with error(), when the image does not
    // fit the format or the file cannot be written.
    virtual bool begin(std::FILE* file, uint32_t width, uint32_t height, const drhalo::Colours& palette) = 0;
    // `width` indices.
    virtual bool writeRow(const uint8_t* indices) = 0;
    // Everything written (and, for a stream that cannot seek, the rows
    // gathered until now); the caller flushes and closes the file.
    virtual bool finish() = 0;
    // Why the last call failed, as a sentence that names no file.
    const std::string& error() const { return error_; }

protected:
    std::string error_;
};

}  // namespace imageio
