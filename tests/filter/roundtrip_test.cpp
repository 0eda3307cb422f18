// Save then load through the module: every image that fltSave writes passes
// fltInfo and comes back from fltLoad with the same pixels and palette.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "toolkit.hpp"

namespace halotest {
namespace {

// Content kinds beyond randomImage's four.
constexpr int kAlternating = 10;  // no two neighbours equal: the encoder's worst case
constexpr int kConstant = 11;     // one value throughout: runs of 126 and a remainder
constexpr int kTriples = 12;      // pairs and triples, which end literals

const char* kindName(int kind) {
    switch (kind) {
        case 0:
            return "noise";
        case 1:
            return "runs";
        case 2:
            return "gradient";
        case 3:
            return "paint";
        case kAlternating:
            return "alternating";
        case kConstant:
            return "constant";
        default:
            return "triples";
    }
}

Image makeImage(uint32_t width, int32_t height, uint32_t seed, int kind) {
    if (kind < kAlternating) {
        return randomImage(width, height, seed, kind);
    }
    Image image = randomImage(width, height, seed, 0);
    for (int32_t y = 0; y < height; ++y) {
        uint8_t* row = image.pixels.data() + static_cast<std::size_t>(y) * width;
        for (uint32_t x = 0; x < width; ++x) {
            switch (kind) {
                case kAlternating:
                    row[x] = static_cast<uint8_t>((x + static_cast<uint32_t>(y)) % 2 == 0 ? seed : seed + 1);
                    break;
                case kConstant:
                    row[x] = static_cast<uint8_t>(seed + static_cast<uint32_t>(y));
                    break;
                default:
                    // 1, 2 or 3 equal pixels, then another value.
                    row[x] = static_cast<uint8_t>((x / (1 + (x / 7) % 3)) * 37 + static_cast<uint32_t>(y));
                    break;
            }
        }
    }
    return image;
}

Bytes paletteBytes(const Palette& palette) {
    Bytes bytes(sizeof palette);
    std::memcpy(bytes.data(), palette.data(), sizeof palette);
    return bytes;
}

// The longest record of a row of n pixels: n + ceil((n - 1) / 126) + 1.
uint64_t worstCaseRecord(uint64_t n) {
    return n == 1 ? 3 : n + (n - 1 + 125) / 126 + 1;
}

// The byte counts of the row records of a CUT file.
std::vector<uint32_t> recordLengths(const Bytes& file) {
    std::vector<uint32_t> lengths;
    const uint32_t height = file[2] | (file[3] << 8);
    std::size_t offset = 6;
    for (uint32_t row = 0; row < height && offset + 2 <= file.size(); ++row) {
        lengths.push_back(file[offset] | (file[offset + 1] << 8));
        offset += 2 + lengths.back();
    }
    return lengths;
}

struct SizeTally {
    uint64_t rows = 0;
    uint64_t pixels = 0;
    uint64_t encoded = 0;
    uint64_t bound = 0;
    double worstRatio = 0;
};

// The encoder's output against W(n), for the record; no figure is fixed.
void printTallies(const std::map<std::string, SizeTally>& tallies) {
    std::printf("%-24s %8s %12s %12s %12s %7s %9s\n", "set", "rows", "pixels", "encoded", "W(n) sum", "enc/W",
                "max L/W");
    for (const auto& [name, tally] : tallies) {
        std::printf("%-24s %8llu %12llu %12llu %12llu %7.3f %9.3f\n", name.c_str(),
                    static_cast<unsigned long long>(tally.rows), static_cast<unsigned long long>(tally.pixels),
                    static_cast<unsigned long long>(tally.encoded), static_cast<unsigned long long>(tally.bound),
                    double(tally.encoded) / double(tally.bound), tally.worstRatio);
    }
}

class RoundTrip : public KernelTest {
protected:
    // Saves `image`, checks the file against the bound and fltInfo, loads it
    // back and compares. Adds the rows' sizes to `tally`.
    void roundTrip(const Image& image, SizeTally* tally = nullptr) {
        const std::u16string path = halotest::memPath(u"roundtrip.cut");
        halotest::clearMemoryFiles();
        const SaveOutcome saved = saveImage(path, image);
        ASSERT_EQ(saved.result, RESULT_SUCCESS);
        const auto file = halotest::memoryFile(path);
        ASSERT_TRUE(file.has_value());

        const std::vector<uint32_t> lengths = recordLengths(*file);
        ASSERT_EQ(lengths.size(), static_cast<std::size_t>(image.height));
        std::size_t total = 6;
        for (std::size_t row = 0; row < lengths.size(); ++row) {
            total += 2 + lengths[row];
            ASSERT_LE(lengths[row], worstCaseRecord(image.width)) << "row " << row;
            if (tally != nullptr) {
                ++tally->rows;
                tally->pixels += image.width;
                tally->encoded += lengths[row];
                tally->bound += worstCaseRecord(image.width);
                // A single pixel always takes its bound of 3 bytes.
                if (image.width > 1) {
                    tally->worstRatio =
                        std::max(tally->worstRatio, double(lengths[row]) / double(worstCaseRecord(image.width)));
                }
            }
        }
        EXPECT_EQ(total, file->size());

        Bytes info;
        const FileHandle handle = kernelOpen(path.c_str(), KOVA_OPEN_READ_ONLY, KOVA_PERMIT_READ);
        ASSERT_NE(handle, KOVA_NO_FILE);
        EXPECT_EQ(probe(handle, info), RESULT_SUCCESS);
        kernelClose(handle);
        uint32_t width = 0;
        uint32_t height = 0;
        uint32_t bitsPerPixel = 0;
        std::memcpy(&width, info.data() + FILE_INFO_WIDTH, 4);
        std::memcpy(&height, info.data() + FILE_INFO_HEIGHT, 4);
        std::memcpy(&bitsPerPixel, info.data() + FILE_INFO_BITS_PER_PIXEL, 4);
        EXPECT_EQ(width, image.width);
        EXPECT_EQ(height, static_cast<uint32_t>(image.height));
        EXPECT_EQ(bitsPerPixel, 8u);

        const LoadOutcome loaded = loadImage(path);
        ASSERT_EQ(loaded.result, RESULT_SUCCESS);
        ASSERT_EQ(loaded.rows.size(), static_cast<std::size_t>(image.height));
        // Compared whole, so that a mismatch prints one line, not megabytes.
        EXPECT_TRUE(joinRows(loaded.rows) == image.pixels) << "pixels differ";
        EXPECT_EQ(bitmapPaletteState(loaded.bitmap), uint32_t{BITMAP_PALETTE_SET});
        Palette want = image.palette;
        for (auto& quad : want) {
            quad.reserved = 0;  // the PAL file has no fourth byte
        }
        EXPECT_EQ(paletteBytes(bitmapPalette(loaded.bitmap)), paletteBytes(want));
    }
};

TEST_F(RoundTrip, EveryWidthFromOneTo300OfEveryKind) {
    std::map<std::string, SizeTally> tallies;
    for (const int kind : {0, 1, 2, 3, kAlternating, kConstant, kTriples}) {
        for (uint32_t width = 1; width <= 300; ++width) {
            SCOPED_TRACE(std::string(kindName(kind)) + " width " + std::to_string(width));
            Image image = makeImage(width, 3, width * 31 + static_cast<uint32_t>(kind), kind);
            // The host's fourth palette byte must not matter.
            for (auto& quad : image.palette) {
                quad.reserved = static_cast<uint8_t>(width);
            }
            ASSERT_NO_FATAL_FAILURE(roundTrip(image, &tallies[kindName(kind)]));
        }
    }
    printTallies(tallies);
    // Rows with no two neighbours equal reach the bound.
    EXPECT_EQ(tallies["alternating"].encoded, tallies["alternating"].bound);
}

TEST_F(RoundTrip, WidthsAroundThePacketLimits) {
    for (const uint32_t width : {125u, 126u, 127u, 128u, 129u, 251u, 252u, 253u, 254u, 255u, 378u, 379u, 380u}) {
        for (const int kind : {0, 3, kAlternating, kConstant, kTriples}) {
            SCOPED_TRACE(std::string(kindName(kind)) + " width " + std::to_string(width));
            ASSERT_NO_FATAL_FAILURE(roundTrip(makeImage(width, 4, width + static_cast<uint32_t>(kind), kind)));
        }
    }
}

TEST_F(RoundTrip, TallAndLargeImages) {
    struct Case {
        uint32_t width;
        int32_t height;
        int kind;
    };
    const Case cases[] = {
        {1, 3000, 0},      {2, 2000, 3},        {640, 480, 3},         {1024, 64, 2},
        {4096, 16, 1},     {21845, 3, 0},       {21846, 2, kTriples},  {65017, 2, 0},
        {65017, 2, kAlternating}, {65535, 3, 1}, {65535, 2, 3},        {65535, 2, kConstant},
        {300, 65535, kConstant},
    };
    std::map<std::string, SizeTally> tallies;
    for (const Case& c : cases) {
        const std::string name =
            std::string(kindName(c.kind)) + " " + std::to_string(c.width) + " x " + std::to_string(c.height);
        SCOPED_TRACE(name);
        ASSERT_NO_FATAL_FAILURE(roundTrip(makeImage(c.width, c.height, c.width ^ 0x5A5Au, c.kind), &tallies[name]));
    }
    printTallies(tallies);
}

// The same through files on disk, the companion beside the image.
TEST_F(RoundTrip, ThroughFilesOnDisk) {
    TempDir dir;
    for (const int kind : {0, 1, 2, 3}) {
        SCOPED_TRACE(kindName(kind));
        const Image image = makeImage(97 + static_cast<uint32_t>(kind) * 50, 40, 7 + static_cast<uint32_t>(kind), kind);
        const auto path = dir / (std::string(kindName(kind)) + ".cut");
        ASSERT_EQ(saveImage(u16(path), image).result, RESULT_SUCCESS);
        auto palette = path;
        palette.replace_extension(".PAL");
        EXPECT_EQ(readFileBytes(palette), palFileBytes(image.palette));
        const LoadOutcome loaded = loadImage(u16(path));
        ASSERT_EQ(loaded.result, RESULT_SUCCESS);
        EXPECT_TRUE(joinRows(loaded.rows) == image.pixels);
        EXPECT_EQ(paletteBytes(bitmapPalette(loaded.bitmap)), paletteBytes(image.palette));
    }
}

// The saver opens without truncating: saved over a longer file, the old
// bytes stay after the new last row, and the file still loads as the new
// image.
TEST_F(RoundTrip, SavedOverALongerFile) {
    TempDir dir;
    const auto path = dir / "reused.cut";
    const Image large = makeImage(500, 40, 1, 0);
    const Image small = makeImage(30, 4, 2, 3);
    ASSERT_EQ(saveImage(u16(path), large).result, RESULT_SUCCESS);
    const std::size_t largeBytes = readFileBytes(path).size();
    ASSERT_EQ(saveImage(u16(path), small).result, RESULT_SUCCESS);
    EXPECT_EQ(readFileBytes(path).size(), largeBytes);
    const LoadOutcome loaded = loadImage(u16(path));
    ASSERT_EQ(loaded.result, RESULT_SUCCESS);
    EXPECT_TRUE(joinRows(loaded.rows) == small.pixels);
    EXPECT_EQ(paletteBytes(bitmapPalette(loaded.bitmap)), paletteBytes(small.palette));
}

}  // namespace
}  // namespace halotest
