// The PPM writer: the P6 header, then each index as its colour, for every
// width (pixels go out two at a time), read back by the table's Netpbm
// reader; the same bytes on the caller's thread and with the stages
// overlapped, in blocks of 1 MiB on 1 MiB boundaries of the stream (rows
// and pixels cut by a block's end); a write that fails says why, and a
// writer left before its end stops.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>

#if defined(__linux__)
#include <unistd.h>
#endif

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

TEST(Ppm, OverlappedStagesGiveTheSameBytesInWholeBlocks) {
    const drhalo::Colours palette = imageiotest::distinctColours();
    struct Case {
        uint32_t width;
        uint32_t height;
    };
    // Blocks cut rows and pixels: 1 MiB is no multiple of 3, a row of 65535
    // pixels is a fifth of a block, one of 1000 a tiny part, a batch of
    // rows many of them; a single row; an image smaller than a block.
    for (const Case c : {Case{1000, 1200}, Case{65535, 18}, Case{349'525, 3}, Case{7, 1}, Case{1, 1}}) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
        const Bytes indices = imageiotest::patternIndices(std::size_t{c.width} * c.height, c.width);
        const imageiotest::Encoded one = imageiotest::encode("PPM", c.width, c.height, palette, indices);
        ASSERT_TRUE(one.written) << one.error;
        const std::string header =
            "P6\n" + std::to_string(c.width) + " " + std::to_string(c.height) + "\n255\n";
        ASSERT_EQ(one.bytes.size(), header.size() + 3 * indices.size());
        EXPECT_TRUE(std::equal(header.begin(), header.end(), one.bytes.begin()));
        const Bytes colours = imageiotest::coloursOf(palette, indices);
        EXPECT_TRUE(std::equal(colours.begin(), colours.end(), one.bytes.begin() + header.size()));
        for (const unsigned threads : {2u, 8u}) {
            const imageiotest::Encoded more =
                imageiotest::encode("PPM", c.width, c.height, palette, indices, {.threads = threads});
            ASSERT_TRUE(more.written) << more.error;
            EXPECT_TRUE(more.bytes == one.bytes) << threads << " threads";
        }
    }
}

#if defined(__linux__)
TEST(Ppm, AFailedWriteSaysWhy) {
    // A small image fails at the end, a large one at its first block; on
    // the caller's thread or on the writing thread.
    for (const uint32_t height : {2u, 2000u}) {
        for (const unsigned threads : {1u, 4u}) {
            SCOPED_TRACE(std::to_string(height) + " rows, " + std::to_string(threads) + " threads");
            std::FILE* full = std::fopen("/dev/full", "wb");
            ASSERT_NE(full, nullptr);
            std::setvbuf(full, nullptr, _IONBF, 0);  // each write reaches the device
            const auto writer = imageiotest::entry("PPM").makeWriter({.threads = threads});
            const Bytes row(1000, 7);
            bool good = writer->begin(full, 1000, height, drhalo::Colours{});
            for (uint32_t y = 0; good && y < height; ++y) {
                good = writer->writeRow(row.data());
            }
            EXPECT_FALSE(good && writer->finish());
            EXPECT_EQ(writer->error(), "cannot write: No space left on device");
            std::fclose(full);
        }
    }
}

TEST(Ppm, APipeGetsTheSameBytesAsAFile) {
    // A pipe cannot seek, and takes each block in small writes: the bytes
    // are those written to a file, up to the last short block.
    const drhalo::Colours palette = imageiotest::distinctColours();
    const uint32_t width = 1001;
    const uint32_t height = 1500;  // 4.5 MB: four whole blocks and a part
    const Bytes indices = imageiotest::patternIndices(std::size_t{width} * height, width);
    const imageiotest::Encoded file = imageiotest::encode("PPM", width, height, palette, indices);
    ASSERT_TRUE(file.written) << file.error;
    for (const unsigned threads : {1u, 4u}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        int ends[2];
        ASSERT_EQ(::pipe(ends), 0);
        Bytes read;
        std::thread reader([&] {
            uint8_t buffer[65536];
            for (ssize_t got; (got = ::read(ends[0], buffer, sizeof buffer)) > 0;) {
                read.insert(read.end(), buffer, buffer + got);
            }
            ::close(ends[0]);
        });
        std::FILE* pipe = ::fdopen(ends[1], "wb");
        ASSERT_NE(pipe, nullptr);
        std::setvbuf(pipe, nullptr, _IONBF, 0);
        const auto writer = imageiotest::entry("PPM").makeWriter({.threads = threads});
        bool good = writer->begin(pipe, width, height, palette);
        for (uint32_t y = 0; good && y < height; ++y) {
            good = writer->writeRow(indices.data() + std::size_t{y} * width);
        }
        EXPECT_TRUE(good && writer->finish()) << writer->error();
        std::fclose(pipe);
        reader.join();
        EXPECT_TRUE(read == file.bytes) << read.size() << " bytes against " << file.bytes.size();
    }
}
#endif

TEST(Ppm, AWriterLeftBeforeItsEndStops) {
    // The load failed half-way: the writer is dropped with rows in flight,
    // and its threads end (the sanitizers and the test's end tell).
    const imageiotest::TemporaryFile file;
    ASSERT_NE(file.get(), nullptr);
    const Bytes row(4096, 3);
    for (const int rows : {0, 1, 700}) {
        const auto writer = imageiotest::entry("PPM").makeWriter({.threads = 4});
        ASSERT_TRUE(writer->begin(file.get(), 4096, 1000, imageiotest::distinctColours()));
        for (int y = 0; y < rows; ++y) {
            ASSERT_TRUE(writer->writeRow(row.data()));
        }
    }
}

}  // namespace
