// True-colour pixels to palette indices: the survey's palette in order of
// first appearance and its count past 256, the same result row by row as
// whole, and the mapping's refusal of a colour it was not given.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

#include "drhalo/colours.h"
#include "drhalo/colours.hpp"

namespace {

using drhalo::Colour;
using drhalo::PixelLayout;

// `count` pixels cycling through `colours` distinct colours that collide in
// the low bits, so that the table's probing is exercised; alpha 255.
std::vector<uint8_t> cyclingPixels(uint32_t count, uint32_t colours, PixelLayout layout) {
    std::vector<uint8_t> pixels;
    for (uint32_t i = 0; i < count; ++i) {
        // The step of 7 must share no factor with `colours`, and `count` must reach it, or fewer
        // distinct colours come out than the tests expect: a step of 7 over 14 colours would meet
        // only 2.
        const uint32_t c = (i * 7) % colours;
        // Red holds the low six bits of c and green the bits above them, so c = 1 gives (4, 0,
        // 0x5A) and c = 64 gives (0, 1, 0x5A). The colours stay distinct while c is below 16384,
        // where green would wrap.
        pixels.insert(pixels.end(), {static_cast<uint8_t>(c * 4), static_cast<uint8_t>(c >> 6), 0x5A});
        if (layout == PixelLayout::Rgba) {
            pixels.push_back(255);
        }
    }
    return pixels;
}

// Checks the order without a table of expected indices: it walks the pixels as the survey would
// and demands that each index not yet met be the next free number. The 37 x 29 image has 1073
// pixels, enough for the largest case of 256 colours.
TEST(ExactColours, PaletteIsInOrderOfFirstAppearanceAndEachPixelGetsItsEntry) {
    for (const PixelLayout layout : {PixelLayout::Rgb, PixelLayout::Rgba}) {
        for (const uint32_t colours : {1u, 2u, 255u, 256u}) {
            SCOPED_TRACE(testing::Message() << "colours " << colours << ", bytes a pixel " << bytesPerPixel(layout));
            const uint32_t width = 37;
            const uint32_t height = 29;
            const std::vector<uint8_t> pixels = cyclingPixels(width * height, colours, layout);
            const drhalo::ExactIndexing result = drhalo::indexExactly(pixels, width, height, layout);
            ASSERT_EQ(result.distinct, colours);
            // ASSERT rather than EXPECT, because the image is dereferenced below and a failure has
            // to leave the test first.
            ASSERT_TRUE(result.image);
            EXPECT_FALSE(result.translucent);
            const drhalo::IndexedImage& image = *result.image;
            ASSERT_EQ(image.paletteSize, colours);
            ASSERT_EQ(image.indices.size(), width * height);
            // First appearance: index k is the k-th new colour met.
            std::vector<bool> met(colours, false);
            uint32_t next = 0;
            for (uint32_t i = 0; i < width * height; ++i) {
                const uint8_t* pixel = &pixels[i * bytesPerPixel(layout)];
                const Colour& got = image.palette[image.indices[i]];
                ASSERT_EQ(got, (Colour{pixel[0], pixel[1], pixel[2]})) << "pixel " << i;
                // With 256 colours, pixel 1 has c = 7 but must get index 1, as the second colour
                // met; an index taken from the colour's value would fail here.
                if (!met[image.indices[i]]) {
                    EXPECT_EQ(image.indices[i], next) << "pixel " << i;
                    met[image.indices[i]] = true;
                    ++next;
                }
            }
            // Entries past the last colour must hold the default colour; with 256 colours there
            // are none and the loop does not run.
            for (uint32_t i = colours; i < 256; ++i) {
                EXPECT_EQ(image.palette[i], Colour{}) << "unused entry " << i;
            }
        }
    }
}

TEST(ExactColours, MoreThan256ColoursAreCountedInFullAndGiveNoImage) {
    const std::vector<uint8_t> pixels = cyclingPixels(1000, 600, PixelLayout::Rgb);
    const drhalo::ExactIndexing result = drhalo::indexExactly(pixels, 100, 10, PixelLayout::Rgb);
    EXPECT_EQ(result.distinct, 600u);
    EXPECT_FALSE(result.image);

    // Every one of the 2^24 colours once: the count does not saturate.
    drhalo::ColourSurvey survey;
    // One row of 4096 RGB pixels, refilled for each call, so the whole 2^24 pixel image is never
    // held in memory.
    std::vector<uint8_t> row(3 * 4096);
    for (uint32_t y = 0; y < 4096; ++y) {
        for (uint32_t x = 0; x < 4096; ++x) {
            // Runs from 0 to 2^24 - 1 without a repeat: y = 1, x = 2 gives 4098, or 0x001002,
            // stored as the bytes 0, 0x10, 2.
            const uint32_t rgb = y * 4096 + x;
            row[3 * x] = static_cast<uint8_t>(rgb >> 16);
            row[3 * x + 1] = static_cast<uint8_t>(rgb >> 8);
            row[3 * x + 2] = static_cast<uint8_t>(rgb);
        }
        survey.add(row, PixelLayout::Rgb);
    }
    EXPECT_EQ(survey.distinct(), uint64_t{1} << 24);
    EXPECT_FALSE(survey.fits());
    // The palette stops at 256 entries while the distinct count goes on, so the two numbers part
    // once the colours no longer fit.
    EXPECT_EQ(survey.paletteSize(), 256u);
}

TEST(ExactColours, RowByRowGivesWhatTheWholeImageGives) {
    // The fixed seed gives the same pixels on every run, so a failure can be repeated.
    std::mt19937 random(7);
    const uint32_t width = 61;
    const uint32_t height = 40;
    std::vector<uint8_t> pixels;
    // Chosen to be easily confused: 0x123456 and 0x123457 differ in one bit, and 0x400000 and
    // 0x000040 are each other with red and blue exchanged.
    const std::vector<uint32_t> colours{0x000000, 0xFFFFFF, 0x123456, 0x123457, 0x400000, 0x000040};
    for (uint32_t i = 0; i < width * height; ++i) {
        const uint32_t rgb = colours[random() % colours.size()];
        // Pixel 1000, in row 16 at column 24, is the only one not opaque. The survey must
        // therefore remember translucency across the rows that follow, and alpha must not make a
        // new colour.
        pixels.insert(pixels.end(), {static_cast<uint8_t>(rgb >> 16), static_cast<uint8_t>(rgb >> 8),
                                     static_cast<uint8_t>(rgb), static_cast<uint8_t>(i == 1000 ? 254 : 255)});
    }
    const drhalo::ExactIndexing whole = drhalo::indexExactly(pixels, width, height, PixelLayout::Rgba);
    ASSERT_TRUE(whole.image);
    EXPECT_TRUE(whole.translucent);

    drhalo::ColourSurvey survey;
    const std::size_t rowBytes = std::size_t{width} * 4;
    for (uint32_t y = 0; y < height; ++y) {
        survey.add(std::span<const uint8_t>(pixels).subspan(y * rowBytes, rowBytes), PixelLayout::Rgba);
    }
    EXPECT_TRUE(survey.translucent());
    ASSERT_EQ(survey.distinct(), whole.distinct);
    EXPECT_EQ(survey.palette(), whole.image->palette);
    std::vector<uint8_t> indices(width);
    // A second pass, begun only after the survey has seen every row, so that the index already
    // holds each colour it is asked for.
    for (uint32_t y = 0; y < height; ++y) {
        ASSERT_TRUE(drhalo::mapExactly(survey.index(), std::span<const uint8_t>(pixels).subspan(y * rowBytes, rowBytes),
                                       PixelLayout::Rgba, indices));
        EXPECT_TRUE(std::equal(indices.begin(), indices.end(), whole.image->indices.begin() + y * width)) << "row " << y;
    }
}

TEST(ExactColours, MappingRefusesAColourNotInTheTable) {
    // Entry 2 repeats entry 0. The count of 4 below includes the repeat, since dropping it would
    // shift (7, 8, 9) from index 3 to 2.
    const std::vector<Colour> palette{{1, 2, 3}, {4, 5, 6}, {1, 2, 3}, {7, 8, 9}};
    const drhalo::ColourIndex index(palette);
    EXPECT_EQ(index.count(), 4u);
    std::vector<uint8_t> indices(3, 0xEE);
    // A colour that stands twice maps to its first entry; the one after it keeps its own.
    const std::vector<uint8_t> known{7, 8, 9, 1, 2, 3, 4, 5, 6};
    ASSERT_TRUE(drhalo::mapExactly(index, known, PixelLayout::Rgb, indices));
    EXPECT_EQ(indices, (std::vector<uint8_t>{3, 0, 1}));

    // The second pixel, (4, 5, 7), misses entry 1 by one in blue. Mapping fails there, but the
    // index already written for the first pixel stays; the later ones are not checked.
    const std::vector<uint8_t> stranger{4, 5, 6, 4, 5, 7, 1, 2, 3};
    indices.assign(3, 0xEE);
    EXPECT_FALSE(drhalo::mapExactly(index, stranger, PixelLayout::Rgb, indices));
    EXPECT_EQ(indices[0], 1);

    // A full table finds its own colours and adds no 257th.
    drhalo::ColourIndex full;
    for (uint32_t i = 0; i < 256; ++i) {
        // The colours are greys, so entry i is the colour with i in all three bytes; 0x808080 is
        // entry 128, which the repeated add below must return although the table is full.
        ASSERT_EQ(full.add(i * 0x010101u), i);
    }
    EXPECT_FALSE(full.add(0xABCDEF));
    EXPECT_EQ(full.add(0x808080), 128);
    EXPECT_FALSE(full.find(0xABCDEF));
}

TEST(ExactColours, AWholeImageOfTheWrongSizeIsRefused) {
    // Thirty bytes, or ten RGB pixels: too few for 5 x 3 in RGB (45 bytes) and for 3 x 3 in RGBA
    // (36).
    const std::vector<uint8_t> pixels(3 * 10);
    EXPECT_THROW((void)drhalo::indexExactly(pixels, 5, 3, PixelLayout::Rgb), std::invalid_argument);
    EXPECT_THROW((void)drhalo::indexExactly(pixels, 3, 3, PixelLayout::Rgba), std::invalid_argument);
    // Nine places for ten pixels. A wrong size throws, unlike an unknown colour, which makes
    // mapExactly return false.
    std::vector<uint8_t> tooFew(9);
    EXPECT_THROW((void)drhalo::mapExactly(drhalo::ColourIndex(), pixels, PixelLayout::Rgb, tooFew),
                 std::invalid_argument);
}

}  // namespace

// The C interface gives what indexExactly gives: the palette as 768 bytes,
// the same indices, the full count past 256, and nothing for a layout that
// is neither RGB nor RGBA.
TEST(ExactColoursC, MatchesTheWholeImageForm) {
    struct Case {
        uint32_t colours;
        PixelLayout layout;
        bool translucent;
    };
    // 256 and 257 stand on either side of the palette's limit. The image of 113 x 47 has 5311
    // pixels, so even 5000 colours all appear.
    for (const Case& c : {Case{3, PixelLayout::Rgb, false}, Case{256, PixelLayout::Rgba, true},
                          Case{257, PixelLayout::Rgb, false}, Case{5000, PixelLayout::Rgba, false}}) {
        SCOPED_TRACE(testing::Message() << c.colours << " colours, bytes a pixel " << bytesPerPixel(c.layout));
        const uint32_t width = 113;
        const uint32_t height = 47;
        std::vector<uint8_t> pixels = cyclingPixels(width * height, c.colours, c.layout);
        if (c.translucent) {
            // Byte 3 is the first pixel's alpha only in RGBA; in RGB it would be the second
            // pixel's red, so a translucent case needs the RGBA layout.
            pixels[3] = 254;
        }
        const drhalo::ExactIndexing want = drhalo::indexExactly(pixels, width, height, c.layout);
        // The deleter frees the result on each way out of the loop body, including the `continue`
        // and a failed ASSERT.
        std::unique_ptr<drhalo_indexing, decltype(&drhalo_indexing_free)> got(
            drhalo_index_exactly(pixels.data(), width, height, bytesPerPixel(c.layout)), drhalo_indexing_free);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(drhalo_indexing_distinct(got.get()), want.distinct);
        EXPECT_EQ(drhalo_indexing_translucent(got.get()), c.translucent ? 1 : 0);
        // Past 256 colours the result itself is still not null and reports its count; only its
        // indices and palette are null.
        if (!want.image) {
            EXPECT_EQ(drhalo_indexing_indices(got.get()), nullptr);
            EXPECT_EQ(drhalo_indexing_palette(got.get()), nullptr);
            continue;
        }
        ASSERT_NE(drhalo_indexing_indices(got.get()), nullptr);
        EXPECT_TRUE(std::equal(want.image->indices.begin(), want.image->indices.end(),
                               drhalo_indexing_indices(got.get())));
        const uint8_t* palette = drhalo_indexing_palette(got.get());
        for (uint32_t i = 0; i < 256; ++i) {
            const Colour& colour = want.image->palette[i];
            // Entry i takes bytes 3i to 3i + 2, so entry 255 ends at byte 767. Unused entries are
            // compared too.
            ASSERT_EQ((Colour{palette[3 * i], palette[3 * i + 1], palette[3 * i + 2]}), colour) << "entry " << i;
        }
    }
    // The two bytes match the 1 x 1 size at two bytes a pixel, which leaves the layout as the
    // reason for the null.
    const uint8_t pixel[2] = {1, 2};
    EXPECT_EQ(drhalo_index_exactly(pixel, 1, 1, 2), nullptr);
}
