// Each format's reader and writer, as the table (formats.cpp) registers
// them: the one header that the format files share, so that no format's file
// includes another's. A format's functions exist only where its file is
// compiled, which is where its codec library was found.
#pragma once

#include "imageio/formats.hpp"

namespace imageio {

// PNG: every colour type and bit depth, interlaced too, read a row at a time
// (an interlaced image whole, with its first row).
std::unique_ptr<ImageReader> openPng(ByteSource source, const SizeCheck& check, std::string& error);
// An 8-bit palette PNG, compressed on several threads (png_deflate.hpp).
std::unique_ptr<IndexedImageWriter> makePngWriter(const WriterOptions& options);
// An 8-bit RGB PNG of a whole image, through libpng.
bool writeRgbPng(std::FILE* file, uint32_t width, uint32_t height, const std::vector<uint8_t>& rgb,
                 std::string& error);

// JPEG: decoded whole, to grey or RGB.
std::unique_ptr<ImageReader> openJpeg(ByteSource source, const SizeCheck& check, std::string& error);

// GIF: the first frame, decoded whole; written as GIF87a of one image.
std::unique_ptr<ImageReader> openGif(ByteSource source, const SizeCheck& check, std::string& error);
std::unique_ptr<IndexedImageWriter> makeGifWriter(const WriterOptions& options);

// BMP: palette and colour forms, decoded whole; written as 8-bit BMP.
std::unique_ptr<ImageReader> openBmp(ByteSource source, const SizeCheck& check, std::string& error);
std::unique_ptr<IndexedImageWriter> makeBmpWriter(const WriterOptions& options);

// Netpbm: binary grey and colour (P5, P6), read a row at a time.
std::unique_ptr<ImageReader> openPnm(ByteSource source, const SizeCheck& check, std::string& error);
// PPM (P6): each index as its colour.
std::unique_ptr<IndexedImageWriter> makePpmWriter(const WriterOptions& options);

}  // namespace imageio
