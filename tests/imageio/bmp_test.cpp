// BMP: the reader's palette and colour forms (1, 4 and 8 bits, run-length
// coded too, 16, 24 and 32 bits with or without bit-field masks, OS/2's
// header, rows top first), each built here byte by byte; damaged and short
// files refused in words; and the 8-bit writer, to a file and to a pipe.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#if defined(__linux__)
#include <unistd.h>
#endif

#include "image_cases.hpp"

namespace {

using imageio::PixelKind;
using imageiotest::Bytes;
using imageiotest::decode;

void putU16(Bytes& bytes, std::size_t at, uint32_t value) {
    bytes[at] = static_cast<uint8_t>(value);
    bytes[at + 1] = static_cast<uint8_t>(value >> 8);
}
void putU32(Bytes& bytes, std::size_t at, uint32_t value) {
    putU16(bytes, at, value & 0xFFFF);
    putU16(bytes, at + 2, value >> 16);
}

// A BMP of a 40-byte info header (or OS/2's 12): "BM", the file size at 2,
// the pixel data's offset at 10, the info header at 14; `extra` (masks or
// palette entries) after it, then `pixels`, the rows as stored.
struct Bmp {
    int32_t width = 2;
    int32_t height = 2;  // negative: top row first
    uint32_t bits = 24;
    uint32_t compression = 0;
    uint32_t coloursUsed = 0;
    uint32_t infoBytes = 40;
    Bytes extra;
    Bytes pixels;

    Bytes bytes() const {
        Bytes out(14 + infoBytes, 0);
        out[0] = 'B';
        out[1] = 'M';
        putU32(out, 14, infoBytes);
        if (infoBytes == 12) {
            putU16(out, 18, static_cast<uint32_t>(width));
            putU16(out, 20, static_cast<uint32_t>(height));
            putU16(out, 22, 1);
            putU16(out, 24, bits);
        } else {
            putU32(out, 18, static_cast<uint32_t>(width));
            putU32(out, 22, static_cast<uint32_t>(height));
            putU16(out, 26, 1);
            putU16(out, 28, bits);
            putU32(out, 30, compression);
            putU32(out, 46, coloursUsed);
        }
        out.insert(out.end(), extra.begin(), extra.end());
        putU32(out, 10, static_cast<uint32_t>(out.size()));
        out.insert(out.end(), pixels.begin(), pixels.end());
        putU32(out, 2, static_cast<uint32_t>(out.size()));
        return out;
    }
};

// Palette entries as stored: blue, green, red, unused.
Bytes entries(std::initializer_list<drhalo::Colour> colours) {
    Bytes out;
    for (const drhalo::Colour& c : colours) {
        out.insert(out.end(), {c.blue, c.green, c.red, 0});
    }
    return out;
}

Bytes masks(std::initializer_list<uint32_t> values) {
    Bytes out(4 * values.size());
    std::size_t at = 0;
    for (const uint32_t value : values) {
        putU32(out, at, value);
        at += 4;
    }
    return out;
}

TEST(Bmp, EachFormGivesItsRowsTopFirst) {
    const drhalo::Colour red{255, 0, 0};
    const drhalo::Colour blue{0, 0, 255};
    struct Case {
        const char* name;
        Bmp bmp;
        PixelKind kind;
        Bytes pixels;
    };
    const Case cases[] = {
        // Rows bottom first, each padded to 4 bytes: blue, green, red.
        {"24 bits", {.pixels = {0, 0, 255, 0, 255, 0, 0, 0, 255, 0, 0, 1, 2, 3, 0, 0}}, PixelKind::Rgb,
         {0, 0, 255, 3, 2, 1, 255, 0, 0, 0, 255, 0}},
        {"24 bits, top row first", {.height = -2, .pixels = {0, 0, 255, 0, 255, 0, 0, 0, 255, 0, 0, 1, 2, 3, 0, 0}},
         PixelKind::Rgb, {255, 0, 0, 0, 255, 0, 0, 0, 255, 3, 2, 1}},
        // Indices from the top bit: 1 0 in both rows.
        {"1 bit", {.bits = 1, .extra = entries({red, blue}), .pixels = {0x80, 0, 0, 0, 0x40, 0, 0, 0}},
         PixelKind::Palette, {0, 1, 1, 0}},
        {"4 bits, fewer colours than 16", {.bits = 4, .coloursUsed = 2, .extra = entries({red, blue}),
                                          .pixels = {0x10, 0, 0, 0, 0x01, 0, 0, 0}},
         PixelKind::Palette, {0, 1, 1, 0}},
        {"8 bits, OS/2 header", {.bits = 8, .infoBytes = 12, .extra = {0, 0, 255, 255, 0, 0},
                                .pixels = {1, 0, 0, 0, 0, 1, 0, 0}},
         PixelKind::Palette, {0, 1, 1, 0}},
        // Count 2 of index 1, end of row; count 1 of 0, an absolute run of
        // three (1 0 1, padded), end of image: the bottom row's last pixel
        // left as 0.
        {"run-length, 8 bits", {.width = 4, .bits = 8, .compression = 1, .coloursUsed = 2,
                                .extra = entries({red, blue}),
                                .pixels = {2, 1, 0, 0, 1, 0, 0, 3, 1, 0, 1, 0, 0, 1}},
         PixelKind::Palette, {0, 1, 0, 1, 1, 1, 0, 0}},
        // 5 bits a channel: red 31, green 16, blue 0; then black.
        {"16 bits, the default masks", {.width = 1, .bits = 16, .pixels = {0x00, 0x7E, 0, 0, 0, 0, 0, 0}},
         PixelKind::Rgb, {0, 0, 0, 255, 132, 0}},
        {"16 bits, 5-6-5 masks", {.width = 1, .bits = 16, .compression = 3, .extra = masks({0xF800, 0x07E0, 0x1F}),
                                  .pixels = {0x1F, 0x00, 0, 0, 0xE0, 0x07, 0, 0}},
         PixelKind::Rgb, {0, 255, 0, 0, 0, 255}},
        {"32 bits with an alpha mask", {.width = 1, .height = 1, .bits = 32, .compression = 6,
                                        .extra = masks({0xFF0000, 0xFF00, 0xFF, 0xFF000000}),
                                        .pixels = {3, 2, 1, 128}},
         PixelKind::RgbAlpha, {1, 2, 3, 128}},
        {"32 bits, the fourth byte unused", {.width = 1, .height = 1, .bits = 32, .pixels = {3, 2, 1, 128}},
         PixelKind::Rgb, {1, 2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const imageiotest::Decoded got = decode("BMP", c.bmp.bytes());
        ASSERT_TRUE(got.allRows) << got.error;
        EXPECT_EQ(got.header.kind, c.kind);
        EXPECT_EQ(got.pixels, c.pixels);
        if (c.kind == PixelKind::Palette) {
            EXPECT_EQ(got.header.palette[0], red);
            EXPECT_EQ(got.header.palette[1], blue);
            // Two entries given, or as many as the bits make.
            const uint32_t given = c.bmp.infoBytes == 12 || c.bmp.coloursUsed != 0 ? 2u : 1u << c.bmp.bits;
            EXPECT_EQ(got.header.paletteSize, given);
        }
    }
}

TEST(Bmp, DamagedAndShortFilesAreRefusedInWords) {
    const Bmp sound{.pixels = Bytes(16, 0)};
    const Bytes soundBytes = sound.bytes();
    Bytes badInfo = sound.bytes();
    putU32(badInfo, 14, 41);
    Bytes dataInHeaders = sound.bytes();
    putU32(dataInHeaders, 10, 20);
    imageiotest::expectRefusals("BMP", {
        {"not BMP", {'B', 'X', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 40, 0, 0, 0}, "not a BMP file"},
        {"an info header of 41 bytes", badInfo, "damaged BMP file: an info header of 41 bytes"},
        {"no width", Bmp{.width = 0}.bytes(), "damaged BMP file: a size of 0 x 2 and 1 planes"},
        {"pixels inside the headers", dataInHeaders, "inside its headers"},
        {"run-length rows top first", Bmp{.height = -2, .bits = 8, .compression = 1}.bytes(),
         "run-length compression of 8-bit rows, top row first"},
        {"masks that are not runs of bits", Bmp{.bits = 16, .compression = 3, .extra = masks({0x5, 0x2, 0x8})}.bytes(),
         "colour masks that are not runs of bits"},
        {"JPEG inside", Bmp{.compression = 4}.bytes(), "BMP of 24 bits per pixel with compression 4 is not read"},
        {"short of its last row", Bmp{.pixels = Bytes(10, 0)}.bytes(),
         "truncated: the pixel data end inside row 2 of 2 as stored"},
        {"short of its header", Bytes(soundBytes.begin(), soundBytes.begin() + 30),
         "truncated: the file ends inside its header"},
        {"run-length codes cut short", Bmp{.bits = 8, .compression = 1, .pixels = {2, 1, 0}}.bytes(),
         "truncated: the pixel data end before the image's end"},
    });
    const imageiotest::Decoded huge = decode("BMP", Bmp{.width = 100000, .height = 100000}.bytes(), 1 << 20);
    EXPECT_EQ(huge.error, "too large: 100000 x 100000") << "the size is checked before the pixels are sought";
}

TEST(Bmp, TheWriterGivesTheSameBytesToAFileAndToAPipeAndTheyReadBack) {
    const drhalo::Colours palette = imageiotest::distinctColours();
    for (const uint32_t width : {1u, 3u, 4u, 7u}) {
        SCOPED_TRACE("width " + std::to_string(width));
        const uint32_t height = 5;
        const Bytes indices = imageiotest::patternIndices(std::size_t{width} * height, width);
        const imageiotest::Encoded file = imageiotest::encode("BMP", width, height, palette, indices);
        ASSERT_TRUE(file.written) << file.error;
        // Rows padded to 4 bytes, after 54 bytes of headers and 1,024 of palette.
        EXPECT_EQ(file.bytes.size(), 1078 + (width + 3) / 4 * 4 * height);
        const imageiotest::Decoded back = decode("BMP", file.bytes);
        ASSERT_TRUE(back.allRows) << back.error;
        EXPECT_EQ(back.header.kind, PixelKind::Palette);
        EXPECT_EQ(back.header.palette, palette);
        EXPECT_EQ(back.pixels, indices);
#if defined(__linux__)
        // A pipe cannot seek: the rows are gathered and written at the end.
        int ends[2];
        ASSERT_EQ(pipe(ends), 0);
        std::FILE* in = fdopen(ends[0], "rb");
        std::FILE* out = fdopen(ends[1], "wb");
        const auto writer = imageiotest::entry("BMP").makeWriter({});
        ASSERT_TRUE(writer->begin(out, width, height, palette));
        for (uint32_t y = 0; y < height; ++y) {
            ASSERT_TRUE(writer->writeRow(indices.data() + std::size_t{y} * width));
        }
        ASSERT_TRUE(writer->finish());
        std::fclose(out);
        Bytes piped(file.bytes.size() + 1);
        piped.resize(std::fread(piped.data(), 1, piped.size(), in));
        std::fclose(in);
        EXPECT_EQ(piped, file.bytes);
#endif
    }
}

}  // namespace
