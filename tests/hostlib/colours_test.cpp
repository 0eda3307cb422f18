// True-colour pixels to palette indices: the survey's palette in order of
// first appearance and its count past 256, the same result row by row as
// whole, and the mapping's refusal of a colour it was not given; reduction
// that keeps few colours exactly and finds clusters, the nearest-entry
// search against a full one, dithering that mixes where it should and
// leaves flat areas alone, and the VGA palette.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "drhalo/colours.h"
#include "drhalo/colours.hpp"
#include "reduce_internal.hpp"

namespace {

using drhalo::Colour;
using drhalo::PixelLayout;

// `count` pixels cycling through `colours` distinct colours that collide in
// the low bits, so that the table's probing is exercised; alpha 255.
std::vector<uint8_t> cyclingPixels(uint32_t count, uint32_t colours, PixelLayout layout) {
    // For all `colours` values to turn up, `count` must be at least `colours` and `colours` must
    // share no factor with 7, as holds for the sizes used here. A multiple of 7 would yield a
    // seventh of them.
    std::vector<uint8_t> pixels;
    for (uint32_t i = 0; i < count; ++i) {
        // The step of 7 makes the order of first appearance differ from numeric order: with 255
        // colours the first pixels are colours 0, 7, 14, so a palette sorted by value would not
        // pass for one in order of appearance.
        const uint32_t c = (i * 7) % colours;
        // The low six bits of c go to red and the rest to green, so two values of c below 16384
        // never give the same colour: 1 becomes (4, 0, 0x5A) and 65 becomes (4, 1, 0x5A).
        pixels.insert(pixels.end(), {static_cast<uint8_t>(c * 4), static_cast<uint8_t>(c >> 6), 0x5A});
        if (layout == PixelLayout::Rgba) {
            pixels.push_back(255);
        }
    }
    return pixels;
}

TEST(ExactColours, PaletteIsInOrderOfFirstAppearanceAndEachPixelGetsItsEntry) {
    for (const PixelLayout layout : {PixelLayout::Rgb, PixelLayout::Rgba}) {
        // The smallest sizes and the last two that still fit one-byte indices; 37 x 29 gives 1073
        // pixels, enough for each of the 256 colours to appear.
        for (const uint32_t colours : {1u, 2u, 255u, 256u}) {
            SCOPED_TRACE(testing::Message() << "colours " << colours << ", bytes a pixel " << bytesPerPixel(layout));
            const uint32_t width = 37;
            const uint32_t height = 29;
            const std::vector<uint8_t> pixels = cyclingPixels(width * height, colours, layout);
            const drhalo::ExactIndexing result = drhalo::indexExactly(pixels, width, height, layout);
            ASSERT_EQ(result.distinct, colours);
            // An ASSERT leaves the test at once, so the dereference below is reached only when
            // there is an image.
            ASSERT_TRUE(result.image);
            EXPECT_FALSE(result.translucent);
            const drhalo::IndexedImage& image = *result.image;
            ASSERT_EQ(image.paletteSize, colours);
            ASSERT_EQ(image.indices.size(), width * height);
            // First appearance: index k is the k-th new colour met.
            std::vector<bool> met(colours, false);
            // The index the next unseen colour must get. It moves on at a first meeting, so
            // indices have to be handed out as 0, 1, 2 without gaps.
            uint32_t next = 0;
            for (uint32_t i = 0; i < width * height; ++i) {
                const uint8_t* pixel = &pixels[i * bytesPerPixel(layout)];
                const Colour& got = image.palette[image.indices[i]];
                // The palette is read back through the index, so this holds the palette and the
                // indices to each other, whichever entry a colour was given.
                ASSERT_EQ(got, (Colour{pixel[0], pixel[1], pixel[2]})) << "pixel " << i;
                if (!met[image.indices[i]]) {
                    EXPECT_EQ(image.indices[i], next) << "pixel " << i;
                    met[image.indices[i]] = true;
                    ++next;
                }
            }
            // The palette has 256 entries whatever the number of colours; those past paletteSize
            // must hold a default Colour, so that two results can be compared as whole palettes.
            for (uint32_t i = colours; i < 256; ++i) {
                EXPECT_EQ(image.palette[i], Colour{}) << "unused entry " << i;
            }
        }
    }
}

TEST(ExactColours, MoreThan256ColoursAreCountedInFullAndGiveNoImage) {
    // As 7 and 600 share no factor, the first 600 pixels are all different; the table is full
    // after 256 of them and the other 344 must still be counted.
    const std::vector<uint8_t> pixels = cyclingPixels(1000, 600, PixelLayout::Rgb);
    const drhalo::ExactIndexing result = drhalo::indexExactly(pixels, 100, 10, PixelLayout::Rgb);
    EXPECT_EQ(result.distinct, 600u);
    EXPECT_FALSE(result.image);

    // Every one of the 2^24 colours once: the count does not saturate.
    drhalo::ColourSurvey survey;
    // One buffer serves all the rows: each row is overwritten after the survey has taken it, so
    // the survey must keep what it needs by itself.
    std::vector<uint8_t> row(3 * 4096);
    for (uint32_t y = 0; y < 4096; ++y) {
        for (uint32_t x = 0; x < 4096; ++x) {
            // y supplies the upper twelve bits and x the lower twelve, so the two loops run
            // through 0 to 0xFFFFFF with no value met twice.
            const uint32_t rgb = y * 4096 + x;
            row[3 * x] = static_cast<uint8_t>(rgb >> 16);
            row[3 * x + 1] = static_cast<uint8_t>(rgb >> 8);
            row[3 * x + 2] = static_cast<uint8_t>(rgb);
        }
        survey.add(row, PixelLayout::Rgb);
    }
    EXPECT_EQ(survey.distinct(), uint64_t{1} << 24);
    // Past 256 the count and the palette part ways: distinct() goes on rising, while paletteSize()
    // stays at 256 and fits() tells that the palette does not cover the image.
    EXPECT_FALSE(survey.fits());
    EXPECT_EQ(survey.paletteSize(), 256u);
}

TEST(ExactColours, RowByRowGivesWhatTheWholeImageGives) {
    // A seeded mt19937 gives the same sequence on every platform, so a failure can be repeated.
    std::mt19937 random(7);
    const uint32_t width = 61;
    const uint32_t height = 40;
    std::vector<uint8_t> pixels;
    // The near pair differs by one level of blue, and 0x400000 and 0x000040 hold the same byte in
    // different channels, so a table that dropped low bits or mixed up channels would merge
    // colours.
    const std::vector<uint32_t> colours{0x000000, 0xFFFFFF, 0x123456, 0x123457, 0x400000, 0x000040};
    for (uint32_t i = 0; i < width * height; ++i) {
        const uint32_t rgb = colours[random() % colours.size()];
        // Pixel 1000 falls in row 16 of 40 (16 * 61 = 976), so the one alpha below 255 comes after
        // opaque rows and before more of them. The survey has to remember it across its add calls.
        pixels.insert(pixels.end(), {static_cast<uint8_t>(rgb >> 16), static_cast<uint8_t>(rgb >> 8),
                                     static_cast<uint8_t>(rgb), static_cast<uint8_t>(i == 1000 ? 254 : 255)});
    }
    const drhalo::ExactIndexing whole = drhalo::indexExactly(pixels, width, height, PixelLayout::Rgba);
    ASSERT_TRUE(whole.image);
    EXPECT_TRUE(whole.translucent);

    // The streaming form takes two passes over the rows: the survey must have seen all of them
    // before its index is used to map the first.
    drhalo::ColourSurvey survey;
    const std::size_t rowBytes = std::size_t{width} * 4;
    for (uint32_t y = 0; y < height; ++y) {
        survey.add(std::span<const uint8_t>(pixels).subspan(y * rowBytes, rowBytes), PixelLayout::Rgba);
    }
    EXPECT_TRUE(survey.translucent());
    // Checked before any mapping, because a differing count would make the comparison of indices
    // row by row meaningless.
    ASSERT_EQ(survey.distinct(), whole.distinct);
    EXPECT_EQ(survey.palette(), whole.image->palette);
    std::vector<uint8_t> indices(width);
    for (uint32_t y = 0; y < height; ++y) {
        // The mapping goes by colour alone: the pixel with alpha 254 still finds its entry, and
        // translucency is reported separately.
        ASSERT_TRUE(drhalo::mapExactly(survey.index(), std::span<const uint8_t>(pixels).subspan(y * rowBytes, rowBytes),
                                       PixelLayout::Rgba, indices));
        EXPECT_TRUE(std::equal(indices.begin(), indices.end(), whole.image->indices.begin() + y * width)) << "row " << y;
    }
}

TEST(ExactColours, MappingRefusesAColourNotInTheTable) {
    // An index built from a given palette keeps the palette's positions, doubles included: the
    // count is 4 though there are three colours, and (7, 8, 9) stays at 3 rather than moving up to
    // 2.
    const std::vector<Colour> palette{{1, 2, 3}, {4, 5, 6}, {1, 2, 3}, {7, 8, 9}};
    const drhalo::ColourIndex index(palette);
    EXPECT_EQ(index.count(), 4u);
    // 0xEE is no valid index into four entries, so a slot the mapping left unwritten would show up
    // in the comparison.
    std::vector<uint8_t> indices(3, 0xEE);
    // A colour that stands twice maps to its first entry; the one after it keeps its own.
    const std::vector<uint8_t> known{7, 8, 9, 1, 2, 3, 4, 5, 6};
    ASSERT_TRUE(drhalo::mapExactly(index, known, PixelLayout::Rgb, indices));
    EXPECT_EQ(indices, (std::vector<uint8_t>{3, 0, 1}));

    // The first and third pixels are known and the middle one is off by a single level of blue.
    const std::vector<uint8_t> stranger{4, 5, 6, 4, 5, 7, 1, 2, 3};
    indices.assign(3, 0xEE);
    EXPECT_FALSE(drhalo::mapExactly(index, stranger, PixelLayout::Rgb, indices));
    // The refusal comes as a return value after writing has begun: the pixel before the stranger
    // already has its index. A caller must not take the buffer for unchanged when the result is
    // false.
    EXPECT_EQ(indices[0], 1);

    // A full table finds its own colours and adds no 257th.
    drhalo::ColourIndex full;
    for (uint32_t i = 0; i < 256; ++i) {
        // The colours are the greys, so colour i * 0x010101 must get index i, and 255 is the last
        // one handed out.
        ASSERT_EQ(full.add(i * 0x010101u), i);
    }
    EXPECT_FALSE(full.add(0xABCDEF));
    // Adding a colour the table already holds returns its index even when the table is full;
    // 0x808080 is 128 * 0x010101. Fullness may refuse new colours but not known ones.
    EXPECT_EQ(full.add(0x808080), 128);
    // The refused add must leave no trace: the colour is still not to be found afterwards.
    EXPECT_FALSE(full.find(0xABCDEF));
}

TEST(ExactColours, AWholeImageOfTheWrongSizeIsRefused) {
    // 30 bytes match neither size asked for: 5 x 3 in RGB needs 45, and 3 x 3 in RGBA needs 36.
    const std::vector<uint8_t> pixels(3 * 10);
    EXPECT_THROW((void)drhalo::indexExactly(pixels, 5, 3, PixelLayout::Rgb), std::invalid_argument);
    EXPECT_THROW((void)drhalo::indexExactly(pixels, 3, 3, PixelLayout::Rgba), std::invalid_argument);
    // Ten pixels but room for nine indices. The index is empty, so a lookup would have returned
    // false; the exception shows that a wrong size is told apart from an unknown colour.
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
    // The counts lie on both sides of the 256 limit, with 257 the first to give no image. 5000
    // needs the 113 x 47 = 5311 pixels to appear in full.
    for (const Case& c : {Case{3, PixelLayout::Rgb, false}, Case{256, PixelLayout::Rgba, true},
                          Case{257, PixelLayout::Rgb, false}, Case{5000, PixelLayout::Rgba, false}}) {
        SCOPED_TRACE(testing::Message() << c.colours << " colours, bytes a pixel " << bytesPerPixel(c.layout));
        const uint32_t width = 113;
        const uint32_t height = 47;
        std::vector<uint8_t> pixels = cyclingPixels(width * height, c.colours, c.layout);
        if (c.translucent) {
            // Byte 3 is the alpha of the first pixel, which is why a translucent case has to be an
            // RGBA one.
            pixels[3] = 254;
        }
        const drhalo::ExactIndexing want = drhalo::indexExactly(pixels, width, height, c.layout);
        // The deleter frees the C handle on every way out, including the early return of a failing
        // ASSERT.
        std::unique_ptr<drhalo_indexing, decltype(&drhalo_indexing_free)> got(
            drhalo_index_exactly(pixels.data(), width, height, bytesPerPixel(c.layout)), drhalo_indexing_free);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(drhalo_indexing_distinct(got.get()), want.distinct);
        EXPECT_EQ(drhalo_indexing_translucent(got.get()), c.translucent ? 1 : 0);
        // Too many colours is not a failure of the call: there is a handle, with the count and the
        // translucency set, and just the two data pointers are null.
        if (!want.image) {
            EXPECT_EQ(drhalo_indexing_indices(got.get()), nullptr);
            EXPECT_EQ(drhalo_indexing_palette(got.get()), nullptr);
            continue;
        }
        ASSERT_NE(drhalo_indexing_indices(got.get()), nullptr);
        EXPECT_TRUE(std::equal(want.image->indices.begin(), want.image->indices.end(),
                               drhalo_indexing_indices(got.get())));
        const uint8_t* palette = drhalo_indexing_palette(got.get());
        // All 256 entries are compared, not just those in use, so with three colours the C
        // palette's remaining 253 entries must match the C++ ones too.
        for (uint32_t i = 0; i < 256; ++i) {
            const Colour& colour = want.image->palette[i];
            ASSERT_EQ((Colour{palette[3 * i], palette[3 * i + 1], palette[3 * i + 2]}), colour) << "entry " << i;
        }
    }
    const uint8_t pixel[2] = {1, 2};
    // Unlike drhalo_reduce, which returns a handle carrying a status, this call reports an
    // unsupported layout with a null handle.
    EXPECT_EQ(drhalo_index_exactly(pixel, 1, 1, 2), nullptr);
}

// ---- reduction and fixed palettes ---------------------------------------------

namespace {

// Plain ints, so that offsets and differences can be negative. pixelsOf narrows without clamping,
// so a test must keep its levels within 0 to 255.
struct Rgb {
    int r, g, b;
};

std::vector<uint8_t> pixelsOf(const std::vector<Rgb>& colours) {
    std::vector<uint8_t> pixels;
    for (const Rgb& c : colours) {
        pixels.insert(pixels.end(), {static_cast<uint8_t>(c.r), static_cast<uint8_t>(c.g), static_cast<uint8_t>(c.b)});
    }
    return pixels;
}

drhalo::ReduceOptions reducedTo(uint32_t colours) {
    drhalo::ReduceOptions options;
    options.colours = colours;
    return options;
}

drhalo::ReduceOptions fixedTo(std::vector<Colour> palette) {
    drhalo::ReduceOptions options;
    // An empty vector still sets the option: a fixed palette of no colours is something other than
    // no fixed palette, and the planner has to refuse it.
    options.fixedPalette = std::move(palette);
    return options;
}

double levelError(const Colour& got, const Rgb& want) {
    // The straight-line distance in levels: (10, 200, 30) against (13, 196, 30) gives sqrt(9 + 16)
    // = 5. The bytes are promoted to int before subtracting, so a negative difference does not
    // wrap.
    return std::sqrt(double((got.red - want.r) * (got.red - want.r) + (got.green - want.g) * (got.green - want.g) +
                            (got.blue - want.b) * (got.blue - want.b)));
}

}  // namespace

TEST(NearestColour, FindsWhatAFullSearchFindsFromAnyGuess) {
    std::mt19937 random(11);
    // One entry leaves the search nothing to choose between; 256 is the largest palette an index
    // byte can address.
    for (const uint32_t size : {1u, 2u, 16u, 256u}) {
        std::vector<Colour> palette(size);
        for (Colour& c : palette) {
            // Braces evaluate their elements from left to right, so the seed settles which draw
            // becomes which channel.
            c = Colour{static_cast<uint8_t>(random()), static_cast<uint8_t>(random()), static_cast<uint8_t>(random())};
        }
        const drhalo::NearestColour nearest(palette);
        for (int trial = 0; trial < 2000; ++trial) {
            // Wanted colours reach past the levels, as diffused error does.
            const drhalo::Point3 want{static_cast<float>(random() % 300) - 20, static_cast<float>(random() % 300) - 20,
                                      static_cast<float>(random() % 300) - 20};
            float best = 1e30f;
            for (const Colour& c : palette) {
                best = std::min(best, drhalo::distanceSquared(want, drhalo::pointOf(c)));
            }
            // The guess may speed the search up but must not change what it finds, so it is drawn
            // at random from the search's own positions, which run to nearest.size().
            const uint32_t found = nearest.find(want, static_cast<uint32_t>(random() % nearest.size()));
            // Distances are compared and not positions, since two entries may be equally far and
            // either is then a right answer. Both sides come from distanceSquared, so exact
            // equality can be asked for.
            ASSERT_EQ(drhalo::distanceSquared(want, nearest.entry(found)), best) << "palette of " << size;
        }
    }
}

TEST(NearestColour, AColourThatStandsTwiceGetsItsLowerIndex) {
    const drhalo::Colours vga = drhalo::vgaPalette();
    // find answers with a position in the search's own order, and paletteIndex turns that into an
    // index of the palette given. Using the position as a pixel's index would be wrong.
    const drhalo::NearestColour nearest(vga);
    // Black stands at 0, 16 and 248 to 255; white at 15 and 31.
    const uint32_t black = nearest.find(drhalo::Point3{1, 0, 1}, nearest.size() - 1);
    EXPECT_EQ(nearest.paletteIndex(black), 0);
    const uint32_t white = nearest.find(drhalo::Point3{254, 255, 255}, 0);
    EXPECT_EQ(nearest.paletteIndex(white), 15);
}

TEST(Reduction, AnImageWithinTheCountKeepsItsColoursExactly) {
    const std::vector<uint8_t> pixels = cyclingPixels(50 * 20, 40, PixelLayout::Rgb);
    // 40 is the boundary, where the image has just as many colours as it may keep. With 256 there
    // is room to spare, and paletteSize must still be 40.
    for (const uint32_t colours : {40u, 256u}) {
        const drhalo::IndexedImage image = drhalo::reduceImage(pixels, 50, 20, PixelLayout::Rgb, reducedTo(colours));
        const drhalo::ExactIndexing exact = drhalo::indexExactly(pixels, 50, 20, PixelLayout::Rgb);
        ASSERT_TRUE(exact.image);
        EXPECT_EQ(image.paletteSize, 40u);
        // Even the order of the entries must match: an image that needs no reduction takes the
        // order of first appearance, as indexExactly gives it.
        EXPECT_EQ(image.palette, exact.image->palette);
        EXPECT_EQ(image.indices, exact.image->indices);
    }
}

TEST(Reduction, ClustersOfColoursGetAnEntryNearEachCentre) {
    // Four tight clusters of 125 colours each; reduced to 4, each pixel
    // lands within the cluster's spread of its centre.
    const std::vector<Rgb> centres{{30, 40, 50}, {200, 30, 30}, {40, 180, 60}, {220, 220, 200}};
    std::vector<Rgb> colours;
    std::vector<Rgb> wanted;
    for (int y = 0; y < 40; ++y) {
        for (int x = 0; x < 100; ++x) {
            // The image is eight tiles of 25 x 20 pixels. The second row of tiles is shifted by
            // one, so each centre has two tiles and different clusters meet along the edges.
            const Rgb& c = centres[static_cast<std::size_t>((x / 25 + y / 20) % 4)];
            const int i = (x * 7 + y * 13) % 125;
            // i is split into three digits of base 5, each moved to -2 to 2: 0 gives (-2, -2, -2),
            // 62 gives the centre itself and 124 gives (2, 2, 2).
            colours.push_back(Rgb{c.r + i % 5 - 2, c.g + i / 5 % 5 - 2, c.b + i / 25 - 2});
            wanted.push_back(c);
        }
    }
    const std::vector<uint8_t> pixels = pixelsOf(colours);
    for (const bool dither : {false, true}) {
        SCOPED_TRACE(dither ? "dithered" : "not dithered");
        drhalo::ReduceOptions options = reducedTo(4);
        options.dither = dither;
        const drhalo::IndexedImage image = drhalo::reduceImage(pixels, 100, 40, PixelLayout::Rgb, options);
        ASSERT_EQ(image.paletteSize, 4u);
        for (std::size_t i = 0; i < wanted.size(); ++i) {
            // Checked before the lookup, because an index of 4 or more would read an unused
            // palette entry and blur the cause of the failure.
            ASSERT_LT(image.indices[i], 4);
            // The farthest colour of a cluster is sqrt(12), about 3.46 levels, from its centre.
            // The limit of 4 allows for that and no more, so a pixel sent to another cluster's
            // entry fails by far.
            ASSERT_LT(levelError(image.palette[image.indices[i]], wanted[i]), 4.0) << "pixel " << i;
        }
    }
}

TEST(Reduction, DitheringMixesTwoEntriesToTheColourBetweenThem) {
    // A flat area halfway between black and white, mapped to those two.
    const uint32_t width = 64;
    const uint32_t height = 64;
    // For the mix to average 128, about 4096 * 128 / 255 = 2056 of the pixels must be white.
    const std::vector<uint8_t> pixels = pixelsOf(std::vector<Rgb>(width * height, Rgb{128, 128, 128}));
    for (const bool dither : {false, true}) {
        drhalo::ReduceOptions options = fixedTo({{0, 0, 0}, {255, 255, 255}});
        options.dither = dither;
        const drhalo::IndexedImage image = drhalo::reduceImage(pixels, width, height, PixelLayout::Rgb, options);
        double mean = 0;
        for (const uint8_t index : image.indices) {
            mean += image.palette[index].red;
        }
        mean /= image.indices.size();
        if (dither) {
            // A single pixel moves the mean by 255 / 4096, about 0.06, so a tolerance of 4 levels
            // allows some 64 pixels too many or too few, for error lost at the borders.
            EXPECT_NEAR(mean, 128, 4) << "the mix's mean level";
        } else {
            // Without dithering equal pixels must all get the same entry, so the mean is exactly
            // one of the two levels. Which of them it is stays open, as 128 is almost halfway.
            EXPECT_TRUE(mean == 0 || mean == 255) << mean;
        }
    }
}

TEST(Reduction, ErrorDiffusionLeavesAreasOfPaletteColoursAndTheirEdgesClean) {
    // Left half a grey the palette holds; right half a green brighter than
    // any entry, whose error piles up; a ramp below. Dithering must not
    // carry that error over the edge, where it would turn grey pixels into
    // the greenish grey next to them.
    const uint32_t width = 80;
    const uint32_t height = 60;
    std::vector<Rgb> colours;
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            if (y >= 40) {
                // The red reaches 79 * 3 = 237, so it stays within a byte.
                colours.push_back(Rgb{static_cast<int>(x * 3), 100, 100});
            } else {
                colours.push_back(x < width / 2 ? Rgb{85, 85, 85} : Rgb{0, 200, 0});
            }
        }
    }
    // Entry 2 is the trap: it is 35 levels of green from the grey of entry 1, so by plain distance
    // about 18 levels of green carried over would tip a grey pixel into it. The green area leaves
    // 200 - 120 = 80 levels at its first pixel alone.
    const std::vector<Colour> palette{{0, 0, 0}, {85, 85, 85}, {85, 120, 85}, {0, 120, 0}, {255, 255, 255}};
    const drhalo::IndexedImage image =
        drhalo::reduceImage(pixelsOf(colours), width, height, PixelLayout::Rgb, fixedTo(palette));
    for (uint32_t y = 0; y < 40; ++y) {
        // Only the grey half is checked, right up to the last column before the edge; what the
        // green half and the ramp turn into is left open.
        for (uint32_t x = 0; x < width / 2; ++x) {
            ASSERT_EQ(image.indices[y * width + x], 1) << "x " << x << " y " << y;
        }
    }
}

TEST(Reduction, ColoursBeforeTheOverflowCountInThePalette) {
    // The first rows hold two colours, many pixels of each; the last rows a
    // ramp of 600. The two early colours outweigh the ramp and must get
    // entries of their own, though their counting began before the image
    // had more colours than the palette holds.
    const uint32_t width = 100;
    std::vector<Rgb> colours;
    for (uint32_t i = 0; i < width * 90; ++i) {
        // 9000 pixels in turns make 4500 of each colour, against a single pixel for each colour of
        // the ramp.
        colours.push_back(i % 2 == 0 ? Rgb{10, 200, 30} : Rgb{240, 20, 200});
    }
    for (uint32_t i = 0; i < width * 10; ++i) {
        colours.push_back(Rgb{static_cast<int>(i % 200), static_cast<int>(i % 200), static_cast<int>((i / 200) * 20)});
    }
    drhalo::PalettePlanner planner(reducedTo(8));
    const std::vector<uint8_t> pixels = pixelsOf(colours);
    // The limit of 8 is passed in row 90, the first of the ramp, when its seventh colour becomes
    // the ninth in all. By then both early colours have their full weight, which the planner must
    // carry into whatever it counts with afterwards.
    for (uint32_t y = 0; y < 100; ++y) {
        planner.add(std::span<const uint8_t>(pixels).subspan(y * width * 3, width * 3), PixelLayout::Rgb);
    }
    const drhalo::ChosenPalette chosen = planner.choose();
    EXPECT_EQ(chosen.kind, drhalo::PaletteKind::Reduced);
    EXPECT_EQ(chosen.distinct, 2u + 1000u);  // the ramp: 200 levels of grey-red-green by 5 blues
    // The limit is an upper bound: the choice may come out smaller, so the search below goes by
    // chosen.size.
    ASSERT_LE(chosen.size, 8u);
    for (const Rgb& early : {Rgb{10, 200, 30}, Rgb{240, 20, 200}}) {
        bool found = false;
        for (uint32_t i = 0; i < chosen.size; ++i) {
            // A distance of 0 asks for the very colour. An entry averaged with even a little of
            // the ramp would miss it.
            found = found || levelError(chosen.colours[i], early) == 0;
        }
        EXPECT_TRUE(found) << early.r << "," << early.g << "," << early.b;
    }
}

TEST(Reduction, OptionsOutsideTheirRangesAreRefused) {
    // The constructor does the checking, before any pixel is added. The count may be 2 to 256, and
    // a fixed palette may have 1 to 256 entries.
    EXPECT_THROW(drhalo::PalettePlanner(reducedTo(1)), std::invalid_argument);
    EXPECT_THROW(drhalo::PalettePlanner(reducedTo(257)), std::invalid_argument);
    EXPECT_THROW(drhalo::PalettePlanner(fixedTo({})), std::invalid_argument);
    EXPECT_THROW(drhalo::PalettePlanner(fixedTo(std::vector<Colour>(257))), std::invalid_argument);
}

namespace {

// A photograph-like image: smooth colour fields with grain, so that rows
// bring new colours all the way down.
std::vector<uint8_t> grainyPixels(uint32_t width, uint32_t height, PixelLayout layout) {
    std::mt19937 random(5);
    std::vector<uint8_t> pixels;
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            const auto level = [&](double wave) {
                // The grain adds -4 to 4, so levels stay within 24 to 232 and the clamp is not
                // reached. Each call draws one number; the alpha draws none, so RGB and RGBA
                // images have the same colours.
                return static_cast<uint8_t>(std::clamp(128 + 100 * wave + static_cast<int>(random() % 9) - 4.0, 0.0, 255.0));
            };
            pixels.push_back(level(std::sin(x / 97.0 + y / 53.0)));
            pixels.push_back(level(std::cos(x / 41.0 - y / 71.0)));
            pixels.push_back(level(std::sin((x + y) / 150.0)));
            if (layout == PixelLayout::Rgba) {
                // One fully transparent pixel, near the top, makes the RGBA image translucent; the
                // RGB one cannot be.
                pixels.push_back(x == 7 && y == 3 ? 0 : 255);
            }
        }
    }
    return pixels;
}

// What a streaming host gets: the planner fed a row at a time, then the
// mapper, as halocut's conversion to CUT does it.
drhalo::Reduction rowByRow(const std::vector<uint8_t>& pixels, uint32_t width, uint32_t height, PixelLayout layout,
                           const drhalo::ReduceOptions& options) {
    const std::size_t rowBytes = std::size_t{width} * bytesPerPixel(layout);
    // First pass: the palette depends on the whole image, so choose may come only after the last
    // row has been added.
    drhalo::PalettePlanner planner(options);
    for (uint32_t y = 0; y < height; ++y) {
        planner.add(std::span<const uint8_t>(pixels).subspan(y * rowBytes, rowBytes), layout);
    }
    const drhalo::ChosenPalette chosen = planner.choose();
    // One mapper serves the whole image and takes the rows from the top down, so that whatever
    // dithering hands from one row to the next is kept. A new mapper for each row would lose it.
    drhalo::RowMapper mapper(chosen, width, options.dither);
    drhalo::Reduction out;
    out.kind = chosen.kind;
    out.distinct = chosen.distinct;
    out.translucent = chosen.translucent;
    out.image.palette = chosen.colours;
    out.image.paletteSize = chosen.size;
    out.image.indices.resize(std::size_t{width} * height);
    for (uint32_t y = 0; y < height; ++y) {
        mapper.mapRow(std::span<const uint8_t>(pixels).subspan(y * rowBytes, rowBytes), layout,
                      std::span<uint8_t>(out.image.indices).subspan(std::size_t{y} * width, width));
    }
    return out;
}

struct ReduceCase {
    // More than a label: pixelsOfCase picks the image by how the name begins, so renaming a case
    // can change what it tests.
    const char* name;
    uint32_t width;
    uint32_t height;
    uint32_t colours;
    bool dither;
    // Takes the VGA palette as the fixed one.
    bool vga;
};

// The first is the one past the exact count; the rest are small, and the
// C interface's test takes those.
const ReduceCase kReduceCases[] = {
    {"past the exact count, 16 dithered", 600, 450, 16, true, false},
    {"16 not dithered", 150, 500, 16, false, false},
    {"narrow and tall, 64 dithered", 37, 1800, 64, true, false},
    {"few colours kept exactly", 120, 600, 256, true, false},
    {"the VGA palette, dithered", 120, 600, 256, true, true},
    {"the VGA palette, not dithered", 120, 600, 256, false, true},
};

drhalo::ReduceOptions optionsOf(const ReduceCase& c) {
    drhalo::ReduceOptions options = reducedTo(c.colours);
    options.dither = c.dither;
    if (c.vga) {
        const drhalo::Colours vga = drhalo::vgaPalette();
        // The fixed palette is set on top of the count, which stays in the options.
        options.fixedPalette = std::vector<Colour>(vga.begin(), vga.end());
    }
    return options;
}

// Every pixel a colour of its own, more of them than the planner counts
// exactly (262,144): red and green from the column and row, blue from which
// 256 x 256 block they are in, with a little grain.
std::vector<uint8_t> distinctPixels(uint32_t width, uint32_t height, PixelLayout layout) {
    std::vector<uint8_t> pixels;
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            pixels.insert(pixels.end(), {static_cast<uint8_t>(x), static_cast<uint8_t>(y),
                                         static_cast<uint8_t>(((x >> 8) + 4 * (y >> 8)) * 16 + (x * 7 + y * 3) % 16)});
            if (layout == PixelLayout::Rgba) {
                pixels.push_back(x == 7 && y == 3 ? 0 : 255);
            }
        }
    }
    return pixels;
}

std::vector<uint8_t> pixelsOfCase(const ReduceCase& c, PixelLayout layout) {
    // "few" gets 200 colours, within its limit of 256; "past" gets an image with no colour
    // repeated; other names get the grainy one.
    if (std::string_view(c.name).starts_with("few")) {
        return cyclingPixels(c.width * c.height, 200, layout);
    }
    if (std::string_view(c.name).starts_with("past")) {
        return distinctPixels(c.width, c.height, layout);
    }
    return grainyPixels(c.width, c.height, layout);
}

}  // namespace

// The whole-image form cuts the rows into bands for its progress; its
// result is a streaming host's, row for row, whatever the palette's kind.
TEST(Reduction, InBandsGivesWhatARowAtATimeGives) {
    for (const ReduceCase& c : kReduceCases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> pixels = pixelsOfCase(c, PixelLayout::Rgba);
        const drhalo::Reduction want = rowByRow(pixels, c.width, c.height, PixelLayout::Rgba, optionsOf(c));
        uint64_t calls = 0;
        // The callback always answers true, so the reduction runs to its end while the calls are
        // counted.
        const std::optional<drhalo::Reduction> got = drhalo::reduceImage(
            pixels, c.width, c.height, PixelLayout::Rgba, optionsOf(c), [&](uint64_t, uint64_t) { return ++calls > 0; });
        ASSERT_TRUE(got);
        // Each case is more than one band high, so there are at least two calls in each pass;
        // fewer would mean that the image was not cut up and the test showed nothing.
        EXPECT_GT(calls, 2u);
        // Comparing addresses tells the cases apart, which works because the loop takes them by
        // reference.
        if (&c == &kReduceCases[0]) {
            // 600 x 450 is 270,000, all different. Going past the exact count may change how
            // colours are weighed, but not how many are reported.
            EXPECT_EQ(got->distinct, uint64_t{c.width} * c.height);
        }
        EXPECT_EQ(got->kind, want.kind);
        EXPECT_EQ(got->distinct, want.distinct);
        EXPECT_EQ(got->translucent, want.translucent);
        EXPECT_EQ(got->image.paletteSize, want.image.paletteSize);
        EXPECT_EQ(got->image.palette, want.image.palette);
        EXPECT_TRUE(got->image.indices == want.image.indices);
        if (&c == &kReduceCases[1]) {
            // And so does the form without a progress.
            EXPECT_TRUE(drhalo::reduceImage(pixels, c.width, c.height, PixelLayout::Rgba, optionsOf(c)).indices ==
                        want.image.indices);
        }
    }
}

// Progress comes after bands of about kProgressBandPixels, rising to twice
// the height; a false stops the reduction in either pass.
TEST(Reduction, ProgressCountsBothPassesAndStopsWhenTold) {
    const uint32_t width = 200;
    const uint32_t height = 700;
    const std::vector<uint8_t> pixels = grainyPixels(width, height, PixelLayout::Rgb);
    std::vector<uint64_t> seen;
    const auto told = drhalo::reduceImage(pixels, width, height, PixelLayout::Rgb, reducedTo(32),
                                          [&](uint64_t done, uint64_t total) {
                                              EXPECT_EQ(total, 2u * height);
                                              seen.push_back(done);
                                              return true;
                                          });
    ASSERT_TRUE(told);
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_EQ(seen.back(), 2u * height);
    EXPECT_NE(std::find(seen.begin(), seen.end(), uint64_t{height}), seen.end()) << "once the palette is chosen";
    // The band is worked out in whole rows, rounded down, so the expected numbers follow the
    // constant if it changes.
    const uint64_t band = drhalo::kProgressBandPixels / width;  // 327 rows
    EXPECT_EQ(seen.front(), band);
    // Each pass: after every band but its last; then the choice, and the end.
    EXPECT_EQ(seen.size(), 2 * ((height + band - 1) / band));

    // The three stops are the first band of the survey, the moment the palette is chosen, and the
    // first band of the mapping: 327, 700 and 1027.
    for (const uint64_t stopAt : {uint64_t{band}, uint64_t{height}, uint64_t{height} + band}) {
        uint64_t last = 0;
        const auto stopped = drhalo::reduceImage(pixels, width, height, PixelLayout::Rgb, reducedTo(32),
                                                 [&](uint64_t done, uint64_t) {
                                                     last = done;
                                                     return done < stopAt;
                                                 });
        EXPECT_FALSE(stopped) << "stopped at " << stopAt;
        // The callback must not be called again after it has said no, or `last` would have moved
        // past the stop.
        EXPECT_EQ(last, stopAt);
    }
}

// The C interface gives what reduceImage gives, its palette as 768 bytes;
// says which kind of palette it is and how many colours the image had; tells
// the progress its context; and refuses options out of range in words of
// its own rather than a crash.
TEST(ReductionC, MatchesTheWholeImageForm) {
    using Handle = std::unique_ptr<drhalo_reduction, decltype(&drhalo_reduction_free)>;
    for (const ReduceCase& c : std::span(kReduceCases).subspan(1)) {
        for (const PixelLayout layout : {PixelLayout::Rgb, PixelLayout::Rgba}) {
            SCOPED_TRACE(testing::Message() << c.name << ", bytes a pixel " << bytesPerPixel(layout));
            const std::vector<uint8_t> pixels = pixelsOfCase(c, layout);
            const drhalo::ReduceOptions options = optionsOf(c);
            // The empty progress picks the form that returns a whole Reduction, with kind and
            // count, rather than the image alone. With nobody to stop it, the optional can be
            // dereferenced directly.
            const drhalo::Reduction want = *drhalo::reduceImage(pixels, c.width, c.height, layout, options, {});
            // Three bytes a colour, as the C call takes them. When it stays empty, a null pointer
            // with a count of 0 asks for a reduced palette.
            std::vector<uint8_t> fixed;
            if (options.fixedPalette) {
                for (const Colour& colour : *options.fixedPalette) {
                    fixed.insert(fixed.end(), {colour.red, colour.green, colour.blue});
                }
            }
            uint32_t lastDone = 0;
            // A lambda without captures converts to the C function pointer, so the count can reach
            // the test only through the context. Returning 1 lets the work go on.
            const drhalo_reduce_progress progress = [](void* context, uint32_t done, uint32_t) -> int32_t {
                *static_cast<uint32_t*>(context) = done;
                return 1;
            };
            const Handle got(drhalo_reduce(pixels.data(), c.width, c.height, bytesPerPixel(layout), c.colours,
                                           c.dither ? 1 : 0, fixed.empty() ? nullptr : fixed.data(),
                                           static_cast<uint32_t>(fixed.size() / 3), progress, &lastDone),
                             drhalo_reduction_free);
            ASSERT_NE(got, nullptr);
            ASSERT_EQ(drhalo_reduction_status(got.get()), DRHALO_REDUCED);
            EXPECT_EQ(lastDone, 2 * c.height);
            // The table is indexed by the C++ enum's value, so it counts on PaletteKind standing
            // in the order exact, reduced, fixed from 0.
            const int32_t kinds[] = {DRHALO_PALETTE_EXACT, DRHALO_PALETTE_REDUCED, DRHALO_PALETTE_FIXED};
            EXPECT_EQ(drhalo_reduction_kind(got.get()), kinds[static_cast<int>(want.kind)]);
            EXPECT_EQ(drhalo_reduction_distinct(got.get()), want.distinct);
            EXPECT_EQ(drhalo_reduction_palette_size(got.get()), want.image.paletteSize);
            EXPECT_EQ(drhalo_reduction_translucent(got.get()), want.translucent ? 1 : 0);
            EXPECT_TRUE(std::equal(want.image.indices.begin(), want.image.indices.end(),
                                   drhalo_reduction_indices(got.get())));
            const uint8_t* palette = drhalo_reduction_palette(got.get());
            for (uint32_t i = 0; i < 256; ++i) {
                ASSERT_EQ((Colour{palette[3 * i], palette[3 * i + 1], palette[3 * i + 2]}), want.image.palette[i])
                    << "entry " << i;
            }
        }
    }
}

TEST(ReductionC, RefusesWhatItCannotDoAndStopsWhenTold) {
    using Handle = std::unique_ptr<drhalo_reduction, decltype(&drhalo_reduction_free)>;
    const std::vector<uint8_t> pixels = grainyPixels(200, 100, PixelLayout::Rgb);
    const uint8_t black[3] = {0, 0, 0};
    struct Case {
        const char* name;
        uint32_t bytesPerPixel;
        uint32_t colours;
        const uint8_t* fixed;
        uint32_t fixedColours;
        int32_t status;
    };
    // A fixed palette is recognised by its pointer: null with 0 colours means none is wanted, but
    // a pointer with 0 is refused. `black` is three bytes long, so the count of 257 must be
    // refused before the palette is read. The last case passes with a colour count of 1, since
    // that limit does not apply when the palette is given.
    const Case cases[] = {
        {"two bytes a pixel", 2, 256, nullptr, 0, DRHALO_REDUCE_INVALID},
        {"one colour", 3, 1, nullptr, 0, DRHALO_REDUCE_INVALID},
        {"257 colours", 3, 257, nullptr, 0, DRHALO_REDUCE_INVALID},
        {"a fixed palette of none", 3, 256, black, 0, DRHALO_REDUCE_INVALID},
        {"a fixed palette of 257", 3, 256, black, 257, DRHALO_REDUCE_INVALID},
        {"a fixed palette of one colour", 3, 1, black, 1, DRHALO_REDUCED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Handle got(drhalo_reduce(pixels.data(), 200, 100, c.bytesPerPixel, c.colours, 1, c.fixed, c.fixedColours,
                                       nullptr, nullptr),
                         drhalo_reduction_free);
        // A refusal still returns a handle, because the status is read from it; it has to be freed
        // like a successful one.
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(drhalo_reduction_status(got.get()), c.status);
        if (c.status != DRHALO_REDUCED) {
            EXPECT_EQ(drhalo_reduction_indices(got.get()), nullptr);
            EXPECT_EQ(drhalo_reduction_palette(got.get()), nullptr);
            EXPECT_EQ(drhalo_reduction_palette_size(got.get()), 0u);
        }
    }
    // Stopped at the first band: no image.
    const Handle stopped(drhalo_reduce(pixels.data(), 200, 100, 3, 16, 1, nullptr, 0,
                                       [](void*, uint32_t, uint32_t) -> int32_t { return 0; }, nullptr),
                         drhalo_reduction_free);
    // A stop is told from a refusal by its status. Answering 0 to the first call ends the work,
    // and again there is a handle to free but no indices.
    ASSERT_NE(stopped, nullptr);
    EXPECT_EQ(drhalo_reduction_status(stopped.get()), DRHALO_REDUCE_STOPPED);
    EXPECT_EQ(drhalo_reduction_indices(stopped.get()), nullptr);
}

TEST(VgaPalette, HoldsTheModeColoursAtTheirRegisters) {
    const drhalo::Colours vga = drhalo::vgaPalette();
    // The levels match six-bit values stretched to 0 to 255 and rounded: 42 * 255 / 63 is 170, and
    // 16 gives 64.8, so 65. Merely shifting left by two bits would give 168 and 64, and 252 for
    // white.
    const std::vector<std::pair<int, Colour>> registers{
        {0, {0, 0, 0}},         {1, {0, 0, 170}},       {6, {170, 85, 0}},      {7, {170, 170, 170}},
        {8, {85, 85, 85}},      {15, {255, 255, 255}},  {16, {0, 0, 0}},        {23, {97, 97, 97}},
        {31, {255, 255, 255}},  {32, {0, 0, 255}},      {40, {255, 0, 0}},      {44, {255, 255, 0}},
        {48, {0, 255, 0}},      {52, {0, 255, 255}},    {56, {125, 125, 255}},  {104, {0, 0, 113}},
        {176, {0, 0, 65}},      {247, {45, 49, 65}},    {248, {0, 0, 0}},       {255, {0, 0, 0}}};
    for (const auto& [index, colour] : registers) {
        // The casts to int make the message show numbers; a uint8_t would be printed as a
        // character.
        EXPECT_EQ(vga[index], colour) << "register " << index << ": have " << int(vga[index].red) << ","
                                      << int(vga[index].green) << "," << int(vga[index].blue);
    }
    // The C interface's copy, as 768 bytes.
    const uint8_t* bytes = drhalo_vga_palette();
    for (uint32_t i = 0; i < 256; ++i) {
        ASSERT_EQ((Colour{bytes[3 * i], bytes[3 * i + 1], bytes[3 * i + 2]}), vga[i]) << "entry " << i;
    }
}
