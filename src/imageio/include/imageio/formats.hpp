// The image formats besides CUT, in one table: each entry's name, the
// extension of the files it writes, its signature, and its reader and writer
// where this build has them. Callers ask the table, by a file's first bytes
// or by an output's extension, and never name a format.
//
// A reader or writer is compiled in where its codec library was found
// (libpng and zlib, libjpeg, giflib; BMP and Netpbm need none). The entry
// itself stands in every build, its signature with it, so that a file of a
// format this build cannot read is still told apart from a CUT image and
// refused in words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "imageio/byte_source.hpp"
#include "imageio/image_reader.hpp"
#include "imageio/indexed_writer.hpp"

namespace imageio {

// Reads the header from `source` (which the reader keeps), asks `check`,
// and gives the reader; null with the sentence in `error`.
using OpenReader = std::unique_ptr<ImageReader> (*)(ByteSource source, const SizeCheck& check, std::string& error);
// A writer that has written nothing yet.
using MakeWriter = std::unique_ptr<IndexedImageWriter> (*)(const WriterOptions& options);
// A whole 8-bit RGB image (height rows of width * 3 bytes) to `file`, which
// stays the caller's; false with the sentence in `error`.
using WriteRgb = bool (*)(std::FILE* file, uint32_t width, uint32_t height, const std::vector<uint8_t>& rgb,
                          std::string& error);

struct Format {
    // How sentences name the format: "PNG".
    std::string_view name;
    // The extension of the files it writes, in lower case, and the word that
    // asks for it: "png"; empty for a format that is only read.
    std::string_view extension;
    // What of the format is read, where that is not all of it: "P5, P6".
    std::string_view variants;
    // How a file of it that stands for a palette is called ("a palette
    // PNG"); empty for a format whose colours are not taken as a palette.
    std::string_view asPalette;
    // True when `head` (a file's first kSignatureBytes, or all of a shorter
    // one) starts with the format's signature; null for a format that is
    // only written.
    bool (*sniff)(std::span<const uint8_t> head) = nullptr;
    // Null where this build does not read or write the format.
    OpenReader open = nullptr;
    MakeWriter makeWriter = nullptr;
    // The format's writer of whole RGB images, where it has one (PNG, for
    // thumbnails).
    WriteRgb writeRgb = nullptr;
    // Its writer hands the stream whole blocks of 1 MiB on 1 MiB boundaries
    // of the stream, so that a new file's pages are filled whole: the
    // caller gives such a stream no buffer, which would copy a part of
    // every block and cut the writes elsewhere.
    bool writesBlocks = false;

    // Read, or written, by some build.
    bool isRead() const { return sniff != nullptr; }
    bool isWritten() const { return !extension.empty(); }
};

// The first bytes of a file that the signatures look at.
constexpr std::size_t kSignatureBytes = 32;

// Every format, in the order that sentences list them.
std::span<const Format> formats();
// The format whose signature `head` starts with; null for none (a CUT image
// has no signature and is never named here).
const Format* formatOfSignature(std::span<const uint8_t> head);
// The format written to files of `extension` (lower case, no dot); null for none.
const Format* formatOfExtension(std::string_view extension);
// The format called `name` ("PNG"); null for none.
const Format* formatNamed(std::string_view name);

}  // namespace imageio
