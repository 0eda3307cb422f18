// JPEG: grey and colour files decoded whole, progressive ones too, CMYK
// brought to RGB with and without Adobe's inverted samples; damaged and
// short files refused in words. The files are made here by libjpeg itself,
// at quality 100, so that flat colours come back within a level or two.

#include <cstdio>

#include <jpeglib.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "image_cases.hpp"

namespace {

using imageiotest::Bytes;
using imageiotest::decode;

struct JpegFile {
    int width = 16;
    int height = 8;
    J_COLOR_SPACE space = JCS_RGB;
    int components = 3;
    bool progressive = false;
    bool adobeMarker = true;  // libjpeg's default for CMYK
    Bytes samples;            // height rows of width * components
};

Bytes jpegFile(const JpegFile& made) {
    jpeg_compress_struct info{};
    jpeg_error_mgr errors{};
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = static_cast<JDIMENSION>(made.width);
    info.image_height = static_cast<JDIMENSION>(made.height);
    info.input_components = made.components;
    info.in_color_space = made.space;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 100, TRUE);
    info.write_Adobe_marker = made.adobeMarker ? TRUE : FALSE;
    if (made.progressive) {
        jpeg_simple_progression(&info);
    }
    jpeg_start_compress(&info, TRUE);
    const std::size_t rowBytes = static_cast<std::size_t>(made.width) * static_cast<std::size_t>(made.components);
    while (info.next_scanline < info.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(made.samples.data() + info.next_scanline * rowBytes);
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    Bytes out(buffer, buffer + size);
    std::free(buffer);
    return out;
}

// `width` x `height` pixels, the left half `left` and the right `right`.
Bytes halves(int width, int height, const Bytes& left, const Bytes& right) {
    Bytes samples;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const Bytes& pixel = x < width / 2 ? left : right;
            samples.insert(samples.end(), pixel.begin(), pixel.end());
        }
    }
    return samples;
}

TEST(Jpeg, EachKindDecodesToItsColours) {
    const Bytes red = {250, 10, 10};
    const Bytes blue = {10, 10, 250};
    struct Case {
        const char* name;
        JpegFile file;
        imageio::PixelKind kind;
        Bytes left;  // the pixel wanted in the left half, and in the right
        Bytes right;
    };
    const Case cases[] = {
        {"grey", {.space = JCS_GRAYSCALE, .components = 1, .samples = halves(16, 8, {40}, {200})},
         imageio::PixelKind::Grey, {40}, {200}},
        {"colour", {.samples = halves(16, 8, red, blue)}, imageio::PixelKind::Rgb, red, blue},
        {"progressive colour", {.progressive = true, .samples = halves(16, 8, red, blue)}, imageio::PixelKind::Rgb,
         red, blue},
        // Adobe's samples are inverted: 255 is no ink. Cyan ink alone, then
        // magenta at half black.
        {"CMYK, Adobe's", {.space = JCS_CMYK, .components = 4, .samples = halves(16, 8, {0, 255, 255, 255},
                                                                              {255, 0, 255, 128})},
         imageio::PixelKind::Rgb, {0, 255, 255}, {128, 0, 128}},
        {"CMYK, as inked", {.space = JCS_CMYK, .components = 4, .adobeMarker = false,
                            .samples = halves(16, 8, {255, 0, 0, 0}, {0, 255, 0, 127})},
         imageio::PixelKind::Rgb, {0, 255, 255}, {128, 0, 128}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const imageiotest::Decoded got = decode("JPEG", jpegFile(c.file));
        ASSERT_TRUE(got.allRows) << got.error;
        ASSERT_EQ(got.header.kind, c.kind);
        ASSERT_EQ(got.header.width, 16u);
        ASSERT_EQ(got.header.height, 8u);
        const std::size_t channels = imageio::channelsOf(c.kind);
        for (const auto& [x, want] : {std::pair{std::size_t{2}, c.left}, {std::size_t{13}, c.right}}) {
            for (std::size_t k = 0; k < channels; ++k) {
                const int have = got.pixels[(3 * 16 + x) * channels + k];
                EXPECT_NEAR(have, want[k], 3) << "column " << x << ", channel " << k;
            }
        }
    }
}

TEST(Jpeg, DamagedAndShortFilesAreRefusedInWords) {
    const Bytes sound = jpegFile({.samples = halves(16, 8, {1, 2, 3}, {4, 5, 6})});
    imageiotest::expectRefusals("JPEG", {
        {"cut inside its pixels", Bytes(sound.begin(), sound.end() - 40),
         "truncated: the file ends before its last row"},
        {"cut inside its header", Bytes(sound.begin(), sound.begin() + 30),
         "truncated: the file ends before its last row"},
        // A frame header (0xFFC0: its length, 8 bits, height 0, width 16, one
        // component) of no rows.
        {"a frame of no rows", {0xFF, 0xD8, 0xFF, 0xC0, 0, 11, 8, 0, 0, 0, 16, 1, 1, 0x11, 0, 0xFF, 0xD9},
         "damaged JPEG file: "},
    });
    EXPECT_EQ(decode("JPEG", sound, 100).error, "too large: 16 x 8");
}

}  // namespace
