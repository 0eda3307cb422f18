// The image formats besides CUT as halocut meets them: asked of imageio's
// table, by a file's content or an output's extension, and listed in
// halocut's sentences from it, so that nothing here names a format.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "imageio/formats.hpp"

namespace halocut {

// The file at the UTF-8 `path`, to read; nothing, with the reason in words
// in `error` ("not a regular file: a FIFO", the system's reason).
std::optional<imageio::ByteSource> openImageFile(const std::string& path, std::string& error);

// The format whose signature the source's first bytes carry; null for none
// (a CUT image, or anything else).
const imageio::Format* sniffImage(imageio::ByteSource& source);

// The formats written, for sentences: "PNG, PPM, GIF or BMP"; and their
// extensions as file names end, with `last` after them: ".png, .ppm, .gif,
// .bmp or .cut".
std::string formatsWritten();
std::string extensionsWritten(std::string_view last);
// The formats read, with what of each is read: "PNG, JPEG, GIF, BMP and PNM
// (P5, P6)".
std::string formatsRead();
// What may stand for a palette besides a PAL file: "a palette PNG or a GIF".
std::string paletteImages();
// The words of --to: each written format's extension, then "cut".
const std::vector<std::string_view>& outputWords();

// Why `format` is refused by this build: "this build of halocut has no PNG
// support".
std::string notInThisBuild(const imageio::Format& format);

}  // namespace halocut
