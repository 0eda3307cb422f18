// The PPM writer: the P6 header, then each index as its colour, for every
// width (pixels go out two at a time), read back by the table's Netpbm
// reader; a write that fails says why.

#include <gtest/gtest.h>

#include <string>

#include "image_cases.hpp"

namespace {

using imageiotest::Bytes;

TEST(Ppm, TheHeaderThenEachIndexAsItsColour) {
    drhalo::Colours palette{};
    palette[1] = drhalo::Colour{10, 20, 30};
    palette[255] = drhalo::Colour{255, 254, 253};
    const imageiotest::Encoded out = imageiotest::encode("PPM", 3, 2, palette, {1, 0, 255, 255, 1, 1});
    ASSERT_TRUE(out.written) << out.error;
    const std::string header = "P6\n3 2\n255\n";
    Bytes want(header.begin(), header.end());
    want.insert(want.end(), {10, 20, 30, 0, 0, 0, 255, 254, 253, 255, 254, 253, 10, 20, 30, 10, 20, 30});
    EXPECT_EQ(out.bytes, want);
}

TEST(Ppm, EveryWidthReadsBackAsTheColoursOfItsIndices) {
    const drhalo::Colours palette = imageiotest::distinctColours();
    for (const uint32_t width : {1u, 2u, 3u, 4u, 5u, 255u, 256u, 257u}) {
        SCOPED_TRACE("width " + std::to_string(width));
        const uint32_t height = 3;
        const Bytes indices = imageiotest::patternIndices(std::size_t{width} * height, width);
        const imageiotest::Encoded out = imageiotest::encode("PPM", width, height, palette, indices);
        ASSERT_TRUE(out.written) << out.error;
        const imageiotest::Decoded back = imageiotest::decode("PNM", out.bytes);
        ASSERT_TRUE(back.allRows) << back.error;
        EXPECT_EQ(back.header.width, width);
        EXPECT_EQ(back.header.kind, imageio::PixelKind::Rgb);
        EXPECT_EQ(back.pixels, imageiotest::coloursOf(palette, indices));
    }
}

#if defined(__linux__)
TEST(Ppm, AFailedWriteSaysWhy) {
    std::FILE* full = std::fopen("/dev/full", "wb");
    ASSERT_NE(full, nullptr);
    std::setvbuf(full, nullptr, _IONBF, 0);  // each write reaches the device
    const auto writer = imageiotest::entry("PPM").makeWriter({});
    EXPECT_FALSE(writer->begin(full, 2, 2, drhalo::Colours{}));
    EXPECT_EQ(writer->error(), "cannot write: No space left on device");
    std::fclose(full);
}
#endif

}  // namespace
