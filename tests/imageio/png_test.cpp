// PNG: the reader's every colour type and bit depth, tRNS as alpha,
// interlaced images, through libpng's transforms to the five pixel kinds;
// damaged and short files refused in words; the palette writer, whose files
// read back as the same indices and colours and are the same bytes whatever
// the number of threads; and the whole-image RGB writer. The files read
// here are made by libpng's own writer.

#include <png.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <csetjmp>
#include <optional>
#include <string>

#include "image_cases.hpp"

namespace {

using imageio::PixelKind;
using imageiotest::Bytes;
using imageiotest::decode;

// libpng hands its output over in pieces of its own choosing. The io pointer is the Bytes that
// pngFile() registered, and appending in call order makes the pieces a whole file.
void appendTo(png_structp png, png_bytep data, std::size_t length) {
    auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}

// What pngFile() is to write. The defaults describe a 2 x 2 image of 8-bit RGB, so a case names
// just what differs. Designated initialisers must follow the order of these fields, so moving a
// field breaks the cases below.
struct PngFile {
    uint32_t width = 2;
    uint32_t height = 2;
    int depth = 8;
    int colourType = PNG_COLOR_TYPE_RGB;
    bool interlaced = false;
    std::vector<png_color> palette;
    Bytes alpha;                           // tRNS of a palette image
    std::optional<png_color_16> colourKey;  // tRNS of a grey or colour image
    Bytes rows;                            // height rows as stored (packed, 16 bits most significant first)
};

// Makes a PNG in memory with libpng's own writer, for decode() to read back. The caller must fill
// made.rows with height times the row's byte count, since the row pointers below are computed
// without a look at the vector's size.
Bytes pngFile(const PngFile& made) {
    Bytes out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // An error in any libpng call below jumps back here with a non-zero value. The test is then
    // marked as failed, and the empty result gives the caller no half-written file to decode.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        ADD_FAILURE() << "libpng refused the fixture";
        return {};
    }
    png_set_write_fn(png, &out, appendTo, nullptr);
    png_set_IHDR(png, info, made.width, made.height, made.depth, made.colourType,
                 made.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    if (!made.palette.empty()) {
        png_set_PLTE(png, info, made.palette.data(), static_cast<int>(made.palette.size()));
    }
    // tRNS has two forms. A palette image lists one alpha per entry, from entry 0, and may stop
    // before the palette does; the grey and RGB form below names one sample value that becomes
    // transparent.
    if (!made.alpha.empty()) {
        png_set_tRNS(png, info, made.alpha.data(), static_cast<int>(made.alpha.size()), nullptr);
    }
    if (made.colourKey) {
        png_color_16 key = *made.colourKey;
        png_set_tRNS(png, info, nullptr, 0, &key);
    }
    // The header, PLTE and tRNS go out here, so all of them must be set before this call; PNG
    // wants them ahead of the pixels.
    png_write_info(png, info);
    // Bytes in a packed row, rounded up to whole bytes: 3 pixels of 2 bits are 6 bits, so 1 byte,
    // and 1 pixel of 16-bit RGBA is 8 bytes.
    const std::size_t rowBytes = png_get_rowbytes(png, info);
    std::vector<png_bytep> rows(made.height);
    for (uint32_t y = 0; y < made.height; ++y) {
        // libpng's row array holds pointers to non-const bytes, though the writer leaves the rows
        // as they are; hence the cast.
        rows[y] = const_cast<png_bytep>(made.rows.data() + y * rowBytes);
    }
    // For an interlaced file this call goes through the same full rows once per Adam7 pass, so the
    // caller need not split the pixels itself.
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

// Three entries leave most 8-bit indices without a colour, so the rows of the palette cases keep
// to 0, 1 and 2.
const std::vector<png_color> kThree = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}};

TEST(Png, EachKindGivesItsRowsAsTheReaderDeliversThem) {
    Bytes tall;  // 3 x 9 palette indices: every pass of the interlacing has rows
    for (int i = 0; i < 27; ++i) {
        // The remainder keeps each index inside kThree; at 3 pixels a row, every row is 0 1 2.
        tall.push_back(static_cast<uint8_t>(i % 3));
    }
    // One fixture and what decode() must make of it. The pixels are written out as one byte a
    // sample, whatever the depth in the file.
    struct Case {
        const char* name;
        PngFile file;
        PixelKind kind;
        Bytes pixels;
    };
    // Packed and 16-bit rows, worked out: 0xA0 starts with the bits 1 0 1, which as 1-bit grey are
    // 255, 0, 255. The 16-bit samples 0x8000 and 0x4000 come to 128 and 64. In png_color_16 the
    // fields run index, red, green, blue, grey, so the key {0, 0, 0, 0, 7} is grey 7: that pixel
    // gets alpha 0 and its neighbour 8 gets 255.
    const Case cases[] = {
        {"palette, 8 bits", {.colourType = PNG_COLOR_TYPE_PALETTE, .palette = kThree, .rows = {0, 1, 2, 2}},
         PixelKind::Palette, {0, 1, 2, 2}},
        // Four pixels to a byte, from the top bits: 0 1 2, then 2 1 0.
        {"palette, 2 bits", {.width = 3, .depth = 2, .colourType = PNG_COLOR_TYPE_PALETTE, .palette = kThree,
                             .rows = {0x18, 0x90}},
         PixelKind::Palette, {0, 1, 2, 2, 1, 0}},
        {"palette, interlaced", {.width = 3, .height = 9, .colourType = PNG_COLOR_TYPE_PALETTE, .interlaced = true,
                                 .palette = kThree, .rows = tall},
         PixelKind::Palette, tall},
        {"grey, 1 bit", {.width = 3, .height = 1, .depth = 1, .colourType = PNG_COLOR_TYPE_GRAY, .rows = {0xA0}},
         PixelKind::Grey, {255, 0, 255}},
        {"grey, 16 bits", {.width = 3, .height = 1, .depth = 16, .colourType = PNG_COLOR_TYPE_GRAY,
                           .rows = {0, 0, 0x80, 0x00, 0xFF, 0xFF}},
         PixelKind::Grey, {0, 128, 255}},
        {"grey with a colour key", {.width = 2, .height = 1, .colourType = PNG_COLOR_TYPE_GRAY,
                                    .colourKey = png_color_16{0, 0, 0, 0, 7}, .rows = {7, 8}},
         PixelKind::GreyAlpha, {7, 0, 8, 255}},
        {"grey and alpha", {.width = 1, .height = 1, .colourType = PNG_COLOR_TYPE_GRAY_ALPHA, .rows = {9, 100}},
         PixelKind::GreyAlpha, {9, 100}},
        {"colour", {.width = 1, .height = 2, .rows = {1, 2, 3, 4, 5, 6}}, PixelKind::Rgb, {1, 2, 3, 4, 5, 6}},
        {"colour with a colour key", {.width = 2, .height = 1, .colourKey = png_color_16{0, 1, 2, 3, 0},
                                      .rows = {1, 2, 3, 1, 2, 4}},
         PixelKind::RgbAlpha, {1, 2, 3, 0, 1, 2, 4, 255}},
        {"colour and alpha, 16 bits", {.width = 1, .height = 1, .depth = 16, .colourType = PNG_COLOR_TYPE_RGB_ALPHA,
                                       .rows = {0xFF, 0xFF, 0, 0, 0x80, 0x00, 0x40, 0x00}},
         PixelKind::RgbAlpha, {255, 0, 128, 64}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const imageiotest::Decoded got = decode("PNG", pngFile(c.file));
        ASSERT_TRUE(got.allRows) << got.error;
        EXPECT_EQ(got.header.kind, c.kind);
        EXPECT_EQ(got.header.width, c.file.width);
        EXPECT_EQ(got.pixels, c.pixels);
        if (c.kind == PixelKind::Palette) {
            EXPECT_EQ(got.header.paletteSize, 3u);
            // Entry 2 is pure blue, so a reader that swapped red and blue would fail here.
            EXPECT_EQ(got.header.palette[2], (drhalo::Colour{0, 0, 255}));
        }
    }
    // Two alphas for three colours. They are expected in the header's paletteAlpha, beside the
    // colours, while the pixels of a palette image stay plain indices.
    const imageiotest::Decoded seeThrough =
        decode("PNG", pngFile({.colourType = PNG_COLOR_TYPE_PALETTE, .palette = kThree, .alpha = {0, 128},
                               .rows = {0, 1, 2, 2}}));
    ASSERT_TRUE(seeThrough.opened) << seeThrough.error;
    EXPECT_EQ(seeThrough.header.paletteAlpha[0], 0);
    EXPECT_EQ(seeThrough.header.paletteAlpha[1], 128);
    EXPECT_EQ(seeThrough.header.paletteAlpha[2], 255) << "an entry past tRNS's is opaque";
}

TEST(Png, DamagedAndShortFilesAreRefusedInWords) {
    const Bytes sound = pngFile({.width = 64, .height = 64, .rows = imageiotest::patternIndices(64 * 64 * 3)});
    Bytes badCrc = sound;
    // Byte 29 is the first of the stored CRC. Flipping one bit there makes it disagree with the
    // header's data, which itself stays intact.
    badCrc[8 + 8 + 13] ^= 1;  // the IHDR's CRC, after the signature, the chunk's head and its 13 bytes
    // The error is a part of the sentence, not all of it, so a case can stop before a detail such
    // as the row's number.
    struct Case {
        const char* name;
        Bytes bytes;
        bool opens;  // the header reads, a row fails
        const char* error;
    };
    // The first case has all but the last byte of the signature right. Twenty bytes are the
    // signature, the IHDR's length and type, and 4 of its 13 data bytes. A file cut at half its
    // size keeps its header, so it opens and fails later, at a row.
    const Case cases[] = {
        {"not PNG", {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, 0}, false, "not a PNG file"},
        {"a damaged header", badCrc, false, "damaged PNG file: IHDR: CRC error"},
        {"cut inside its header", Bytes(sound.begin(), sound.begin() + 20), false,
         "damaged PNG file: the file ends early"},
        {"cut inside its pixels", Bytes(sound.begin(), sound.begin() + static_cast<std::ptrdiff_t>(sound.size() / 2)),
         true, "damaged PNG file (row "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const imageiotest::Decoded got = decode("PNG", c.bytes);
        EXPECT_EQ(got.opened, c.opens);
        EXPECT_FALSE(got.allRows);
        EXPECT_NE(got.error.find(c.error), std::string::npos) << "have: " << got.error;
    }
    // The same sound file under a limit one below its 64 * 64 = 4096 pixels, which shows that the
    // size alone causes the refusal.
    EXPECT_EQ(decode("PNG", sound, 4095).error, "too large: 64 x 64");
}

// Reads the image twice through one reader. Interlacing matters here because a row's pixels are
// then scattered over several passes of the stream, so going back means more than returning to the
// first row.
TEST(Png, AReaderRewoundReadsTheSameRowsAgain) {
    for (const bool interlaced : {false, true}) {
        SCOPED_TRACE(interlaced ? "interlaced" : "rows in order");
        const Bytes rows = imageiotest::patternIndices(9 * 5 * 3);
        const auto bytes = std::make_shared<const Bytes>(
            pngFile({.width = 9, .height = 5, .interlaced = interlaced, .rows = rows}));
        std::string error;
        // The callback is asked about the size and accepts any, so no limit plays a part.
        const auto reader = imageiotest::entry("PNG").open(
            imageio::ByteSource::memory(bytes), [](uint32_t, uint32_t, std::string&) { return true; }, error);
        ASSERT_NE(reader, nullptr) << error;
        for (int pass = 0; pass < 2; ++pass) {
            Bytes got(rows.size());
            for (uint32_t y = 0; y < 5; ++y) {
                // 27 is the length of a row: 9 pixels of 3 bytes.
                ASSERT_TRUE(reader->readRow(got.data() + y * 27)) << reader->error();
            }
            EXPECT_EQ(got, rows) << "pass " << pass;
            ASSERT_TRUE(reader->rewind()) << reader->error();
        }
    }
}

TEST(Png, WrittenFilesReadBackAsTheSameIndicesAndColours) {
    const drhalo::Colours palette = imageiotest::distinctColours();
    for (const int level : {imageio::CompressionLevel::kAutomatic, 0, 6, imageio::CompressionLevel::kSmallest}) {
        // The first element is spelled std::pair so that the list has a type the bare braces after
        // it can convert to. The sizes go from a single pixel to 70,000 indices, more than the
        // 65,535 bytes that one stored deflate block can hold.
        for (const auto& [width, height] : {std::pair{1u, 1u}, {3u, 2u}, {1000u, 70u}}) {
            SCOPED_TRACE("level " + std::to_string(level) + ", " + std::to_string(width) + " x " +
                         std::to_string(height));
            const Bytes indices = imageiotest::patternIndices(std::size_t{width} * height, width);
            const imageiotest::Encoded out =
                imageiotest::encode("PNG", width, height, palette, indices, {.level = {level}, .threads = 4});
            ASSERT_TRUE(out.written) << out.error;
            const imageiotest::Decoded back = decode("PNG", out.bytes);
            ASSERT_TRUE(back.allRows) << back.error;
            EXPECT_EQ(back.header.kind, PixelKind::Palette);
            // All 256 entries are expected even from the 1 x 1 image, which uses a single index.
            EXPECT_EQ(back.header.paletteSize, 256u);
            EXPECT_EQ(back.header.palette, palette);
            EXPECT_EQ(back.pixels, indices);
        }
    }
}

TEST(Png, TheBytesAreTheSameOnOneTwoOrEightThreads) {
    // Noise above flat colour, so that the automatic level chooses a way
    // for each piece, and a dithered gradient, as a photograph reduced to a
    // palette, for which it chooses level 6 (a small image's rows are then
    // one libdeflate stream); sizes below, at and above the cut into pieces
    // of the largest size, and a width that no piece's size divides.
    const drhalo::Colours palette = imageiotest::distinctColours();
    for (const auto& [width, height] : {std::pair{640u, 480u}, {1419u, 1001u}, {2048u, 1100u}, {4099u, 700u}}) {
        for (const bool dithered : {false, true}) {
            Bytes indices = imageiotest::patternIndices(std::size_t{width} * height, width);
            for (std::size_t i = 0; i < indices.size(); ++i) {
                if (dithered) {
                    // Column / 8 plus row / 4 plus a pattern of 0 to 2: at column 80 of row 40
                    // that is 10 + 10 and so 20 to 22. In wide images the sum passes 255 and the
                    // cast wraps it round to 0.
                    indices[i] = static_cast<uint8_t>(i % width / 8 + i / width / 4 + indices[i] % 3);
                } else if (i >= indices.size() / 2) {
                    // The lower half becomes runs of 5000 equal indices, going 0, 1, 2, 3 and
                    // round again. At 640 x 480 it starts at 153,600, where 30 % 4 gives index 2.
                    // The upper half keeps its pattern.
                    indices[i] = static_cast<uint8_t>(i / 5000 % 4);
                }
            }
            for (const int level : {imageio::CompressionLevel::kAutomatic, 6}) {
                SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height) + (dithered ? ", dithered" : "") +
                             ", level " + std::to_string(level));
                // One thread's output is the reference that the runs on 2 and 8 threads must match
                // byte for byte.
                const imageiotest::Encoded one =
                    imageiotest::encode("PNG", width, height, palette, indices, {.level = {level}, .threads = 1});
                ASSERT_TRUE(one.written) << one.error;
                for (const unsigned threads : {2u, 8u}) {
                    const imageiotest::Encoded more = imageiotest::encode("PNG", width, height, palette, indices,
                                                                          {.level = {level}, .threads = threads});
                    ASSERT_TRUE(more.written) << more.error;
                    EXPECT_TRUE(more.bytes == one.bytes) << threads << " threads: " << more.bytes.size() << " bytes, "
                                                         << "1 thread: " << one.bytes.size();
                }
            }
        }
    }
}

TEST(Png, AWholeRgbImageIsWrittenAsItsPixels) {
    const imageio::Format& png = imageiotest::entry("PNG");
    // A format's writeRgb can be null, so it is checked before the call through it.
    ASSERT_NE(png.writeRgb, nullptr);
    const Bytes rgb = imageiotest::patternIndices(5 * 3 * 3);
    imageiotest::TemporaryFile file;
    std::string error;
    ASSERT_TRUE(png.writeRgb(file.get(), 5, 3, rgb, error)) << error;
    const imageiotest::Decoded back = decode("PNG", file.bytes());
    ASSERT_TRUE(back.allRows) << back.error;
    EXPECT_EQ(back.header.kind, PixelKind::Rgb);
    EXPECT_EQ(back.pixels, rgb);
    // A 5 x 4 image needs 60 bytes and rgb has 45, so the call must refuse. It comes after the
    // file has been read back, where it cannot disturb the checks above.
    EXPECT_FALSE(png.writeRgb(file.get(), 5, 4, rgb, error)) << "pixels that do not fill the image";
}

}  // namespace
