// The Netpbm reader: binary grey and colour (P5, P6) at every sample size,
// brought to 8 bits; the header's comments and white space; the other
// kinds, and damaged or short files, refused in words.

#include <gtest/gtest.h>

#include <string>

#include "image_cases.hpp"

namespace {

using imageiotest::Bytes;
using imageiotest::decode;

// Joins a header written as text to raw samples. The samples come as bytes, so zeros and newlines
// among them pass unchanged; without them the file ends with its header.
Bytes file(const std::string& header, const Bytes& samples = {}) {
    Bytes bytes(header.begin(), header.end());
    bytes.insert(bytes.end(), samples.begin(), samples.end());
    return bytes;
}

TEST(Pnm, EachFileGivesItsRowsOrSaysWhy) {
    // A null error means that the whole file must read. Otherwise kind and pixels are fillers that
    // the loop does not look at.
    struct Case {
        const char* name;
        Bytes bytes;
        imageio::PixelKind kind;
        Bytes pixels;       // all rows, when they all read
        const char* error;  // in the open's or a row's sentence, when one fails
    };
    using imageio::PixelKind;
    // The 16-bit case, worked out with 1000 as the largest value: 0x03E8 is 1000 and gives 255,
    // 0x01F4 is 500 and gives 127.5, rounded to 128, and 0x07D0 is 2000, held at 255. In the white
    // space case one newline ends the header and the next is the sample 10. The file short by one
    // byte still has its first row whole, so the error names row 2, counted from 1.
    const Case cases[] = {
        {"grey, a comment in the header", file("P5\n# made by hand\n3 1\n255\n", {0, 128, 255}), PixelKind::Grey,
         {0, 128, 255}, nullptr},
        {"colour, one space between fields", file("P6 2 1 255\n", {1, 2, 3, 4, 5, 6}), PixelKind::Rgb,
         {1, 2, 3, 4, 5, 6}, nullptr},
        // 7 of 15 is 119 of 255, rounded.
        {"4-bit samples scaled", file("P5\n3 1\n15\n", {0, 15, 7}), PixelKind::Grey, {0, 255, 119}, nullptr},
        // Two bytes a sample, most significant first; above the largest is the largest.
        {"16-bit samples scaled", file("P5 4 1 1000\n", {0, 0, 0x03, 0xE8, 0x01, 0xF4, 0x07, 0xD0}),
         PixelKind::Grey, {0, 255, 128, 255}, nullptr},
        {"the first sample byte may be white space", file("P5 1 1 255\n", {'\n'}), PixelKind::Grey, {10}, nullptr},
        {"ASCII grey", file("P2 1 1 255\n0\n"), PixelKind::Grey, {}, "PNM P2 is not read"},
        {"a file that ends in its rows", file("P5 2 2 255\n", {1, 2, 3}), PixelKind::Grey, {},
         "truncated: the file ends inside row 2 of 2"},
        {"a file that ends in its header", file("P6 2"), PixelKind::Rgb, {},
         "truncated: the file ends inside its header"},
        {"no width", file("P5 0 1 255\n"), PixelKind::Grey, {}, "damaged PNM file: a size of 0 x 1"},
        {"a largest value over 16 bits", file("P5 1 1 70000\n", {0, 0}), PixelKind::Grey, {},
         "a largest sample value of 70000"},
        {"a number of eleven digits", file("P5 12345678901 1 255\n"), PixelKind::Grey, {},
         "a header number too long"},
        {"a word in the header", file("P5 2 x 255\n"), PixelKind::Grey, {},
         "damaged PNM file: the header is not three numbers"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const imageiotest::Decoded got = decode("PNM", c.bytes);
        if (c.error != nullptr) {
            // Holds both for a file refused at its header and for one that opens and fails at a
            // row.
            EXPECT_FALSE(got.allRows);
            EXPECT_NE(got.error.find(c.error), std::string::npos) << "have: " << got.error;
            continue;
        }
        ASSERT_TRUE(got.allRows) << got.error;
        EXPECT_EQ(got.header.kind, c.kind);
        EXPECT_EQ(got.pixels, c.pixels);
    }
}

TEST(Pnm, TheSizeIsCheckedBeforeTheRowsAndARewindReadsThemAgain) {
    // The file has no samples at all, so the size must be refused from the header alone; a reader
    // that went for the rows first would report a truncated file instead.
    const imageiotest::Decoded refused = decode("PNM", file("P5 5000 5000 255\n"), 1000);
    EXPECT_FALSE(refused.opened);
    EXPECT_EQ(refused.error, "too large: 5000 x 5000");

    std::string error;
    // The lone # is a comment with no text, which the header must skip on the first pass and again
    // after the rewind.
    const auto bytes = std::make_shared<const Bytes>(file("P5\n#\n2 2\n255\n", {1, 2, 3, 4}));
    const auto reader = imageiotest::entry("PNM").open(
        imageio::ByteSource::memory(bytes), [](uint32_t, uint32_t, std::string&) { return true; }, error);
    ASSERT_NE(reader, nullptr) << error;
    for (int pass = 0; pass < 2; ++pass) {
        Bytes row(2);
        ASSERT_TRUE(reader->readRow(row.data()));
        EXPECT_EQ(row, (Bytes{1, 2})) << "pass " << pass;
        ASSERT_TRUE(reader->readRow(row.data()));
        EXPECT_EQ(row, (Bytes{3, 4})) << "pass " << pass;
        // Reading past the end must fail without spoiling the reader: the rewind that follows has
        // to succeed, and the second pass must give the same rows.
        EXPECT_FALSE(reader->readRow(row.data())) << "a row past the last";
        ASSERT_TRUE(reader->rewind());
    }
}

}  // namespace
