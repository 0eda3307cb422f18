// GIF: the reader's first frame on its screen (placed, or alone when it
// reaches past it), interlaced or not, its own colour table or the file's,
// its transparent index; damaged and short files refused in words; and the
// writer, whose files read back as the same indices and colours. The files
// are made here by giflib's own writer.

#include <gif_lib.h>

#include <gtest/gtest.h>

#include <string>

#include "image_cases.hpp"

namespace {

using imageiotest::Bytes;
using imageiotest::decode;

int appendTo(GifFileType* gif, const GifByteType* bytes, int count) {
    auto* out = static_cast<Bytes*>(gif->UserData);
    out->insert(out->end(), bytes, bytes + count);
    return count;
}

struct Frame {
    int left = 0;
    int top = 0;
    int width = 2;
    int height = 2;
    bool interlaced = false;
    std::vector<drhalo::Colour> colours;  // its own table; empty: the file's
    Bytes indices;                        // height rows of width, top first
    int transparent = -1;
};

// A GIF89a of one frame on a screen of `width` x `height` in the background
// colour `background`, with `colours` as the file's table (none if empty).
Bytes gifFile(int width, int height, const std::vector<drhalo::Colour>& colours, int background, const Frame& frame) {
    Bytes out;
    int error = 0;
    GifFileType* gif = EGifOpen(&out, appendTo, &error);
    EXPECT_NE(gif, nullptr);
    const auto map = [](const std::vector<drhalo::Colour>& list) -> ColorMapObject* {
        if (list.empty()) {
            return nullptr;
        }
        std::vector<GifColorType> entries(list.size());
        for (std::size_t i = 0; i < list.size(); ++i) {
            entries[i] = GifColorType{list[i].red, list[i].green, list[i].blue};
        }
        return GifMakeMapObject(static_cast<int>(list.size()), entries.data());
    };
    ColorMapObject* screenMap = map(colours);
    ColorMapObject* frameMap = map(frame.colours);
    EGifSetGifVersion(gif, true);
    EXPECT_NE(EGifPutScreenDesc(gif, width, height, 8, background, screenMap), GIF_ERROR);
    if (frame.transparent >= 0) {
        // Graphic control: flags (bit 0: a transparent index), delay, the index.
        const GifByteType control[4] = {1, 0, 0, static_cast<GifByteType>(frame.transparent)};
        EXPECT_NE(EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, control), GIF_ERROR);
    }
    EXPECT_NE(EGifPutImageDesc(gif, frame.left, frame.top, frame.width, frame.height, frame.interlaced, frameMap),
              GIF_ERROR);
    // An interlaced frame's rows go in its four passes' order.
    std::vector<int> order;
    if (frame.interlaced) {
        for (const auto& [start, step] : {std::pair{0, 8}, {4, 8}, {2, 4}, {1, 2}}) {
            for (int y = start; y < frame.height; y += step) {
                order.push_back(y);
            }
        }
    } else {
        for (int y = 0; y < frame.height; ++y) {
            order.push_back(y);
        }
    }
    for (const int y : order) {
        Bytes line(frame.indices.begin() + y * frame.width, frame.indices.begin() + (y + 1) * frame.width);
        EXPECT_NE(EGifPutLine(gif, line.data(), frame.width), GIF_ERROR);
    }
    EXPECT_NE(EGifCloseFile(gif, &error), GIF_ERROR);
    GifFreeMapObject(screenMap);
    GifFreeMapObject(frameMap);
    return out;
}

const std::vector<drhalo::Colour> kFour = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};

TEST(Gif, TheFirstFrameOnItsScreenWithItsColours) {
    const std::vector<drhalo::Colour> own = {{9, 9, 9}, {8, 8, 8}};
    Bytes tall(2 * 9);
    for (std::size_t i = 0; i < tall.size(); ++i) {
        tall[i] = static_cast<uint8_t>(i / 2 % 4);
    }
    struct Case {
        const char* name;
        Bytes file;
        uint32_t width;
        uint32_t height;
        Bytes pixels;
        std::vector<drhalo::Colour> colours;  // the palette's first entries
        int transparent;
    };
    const Case cases[] = {
        {"a frame that fills the screen", gifFile(2, 2, kFour, 0, {.indices = {0, 1, 2, 3}}), 2, 2, {0, 1, 2, 3},
         kFour, -1},
        {"a frame placed on a larger screen, the rest in the background",
         gifFile(4, 3, kFour, 2, {.left = 1, .top = 1, .indices = {0, 1, 3, 3}}), 4, 3,
         {2, 2, 2, 2, 2, 0, 1, 2, 2, 3, 3, 2}, kFour, -1},
        {"a frame that reaches past the screen, alone",
         gifFile(2, 2, kFour, 0, {.left = 1, .indices = {1, 1, 1, 1}}), 2, 2, {1, 1, 1, 1}, kFour, -1},
        {"an interlaced frame, its rows in order",
         gifFile(2, 9, kFour, 0, {.height = 9, .interlaced = true, .indices = tall}), 2, 9, tall, kFour, -1},
        {"the frame's own colours before the file's",
         gifFile(2, 1, kFour, 0, {.height = 1, .colours = own, .indices = {1, 0}}), 2, 1, {1, 0}, own, -1},
        {"a transparent index", gifFile(2, 1, kFour, 0, {.height = 1, .indices = {0, 3}, .transparent = 3}), 2, 1,
         {0, 3}, kFour, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const imageiotest::Decoded got = decode("GIF", c.file);
        ASSERT_TRUE(got.allRows) << got.error;
        EXPECT_EQ(got.header.kind, imageio::PixelKind::Palette);
        EXPECT_EQ(got.header.width, c.width);
        EXPECT_EQ(got.header.height, c.height);
        EXPECT_EQ(got.pixels, c.pixels);
        EXPECT_EQ(got.header.paletteSize, c.colours.size());
        for (std::size_t i = 0; i < c.colours.size(); ++i) {
            EXPECT_EQ(got.header.palette[i], c.colours[i]) << "entry " << i;
        }
        for (int i = 0; i < 256; ++i) {
            EXPECT_EQ(got.header.paletteAlpha[i], i == c.transparent ? 0 : 255) << "entry " << i;
        }
    }
}

TEST(Gif, DamagedAndShortFilesAreRefusedInWords) {
    const Bytes sound = gifFile(4, 4, kFour, 0, {.width = 4, .height = 4, .indices = Bytes(16, 1)});
    const std::string header = "GIF89a";
    // The screen's descriptor (2 x 2, no colour table) and the trailer (0x3B).
    Bytes noImage(header.begin(), header.end());
    noImage.insert(noImage.end(), {2, 0, 2, 0, 0, 0, 0, 0x3B});
    // The same screen, then an image descriptor (0x2C: left, top, width,
    // height, no colour table of its own) and one pixel's LZW data.
    Bytes noColours(header.begin(), header.end());
    noColours.insert(noColours.end(),
                     {2, 0, 2, 0, 0, 0, 0, 0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0, 2, 2, 0x44, 0x01, 0, 0x3B});
    imageiotest::expectRefusals("GIF", {
        {"not GIF", {'G', 'I', 'X', '8', '9', 'a', 0, 0, 0, 0, 0, 0, 0}, "not a GIF file"},
        {"no image", noImage, "damaged GIF file: it holds no image"},
        {"no colour table", noColours, "damaged GIF file: its first image has no colour table"},
        {"cut inside its pixels", Bytes(sound.begin(), sound.end() - 6),
         "truncated: the file ends inside its first image"},
        {"cut inside its header", Bytes(sound.begin(), sound.begin() + 9), "truncated"},
    });
    EXPECT_EQ(decode("GIF", sound, 15).error, "too large: 4 x 4");
}

TEST(Gif, WrittenFilesReadBackAsTheSameIndicesAndColours) {
    const drhalo::Colours palette = imageiotest::distinctColours();
    for (const auto& [width, height] : {std::pair{1u, 1u}, {300u, 7u}, {16u, 16u}}) {
        SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height));
        const Bytes indices = imageiotest::patternIndices(std::size_t{width} * height, width);
        const imageiotest::Encoded out = imageiotest::encode("GIF", width, height, palette, indices);
        ASSERT_TRUE(out.written) << out.error;
        ASSERT_GE(out.bytes.size(), 6u);
        EXPECT_EQ(std::string(out.bytes.begin(), out.bytes.begin() + 6), "GIF87a");
        const imageiotest::Decoded back = decode("GIF", out.bytes);
        ASSERT_TRUE(back.allRows) << back.error;
        EXPECT_EQ(back.header.palette, palette);
        EXPECT_EQ(back.pixels, indices);
    }
    const imageiotest::Encoded wide = imageiotest::encode("GIF", 65536, 1, palette, Bytes(65536, 0));
    EXPECT_FALSE(wide.written);
    EXPECT_EQ(wide.error, "too large for a GIF file (at most 65535 x 65535)");
}

}  // namespace
