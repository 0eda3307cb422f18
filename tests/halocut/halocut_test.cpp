// halocut end to end: the built tool run as a user runs it (fork and exec,
// no shell), on CUT, PAL and PNG files made here, its outputs read back with
// libpng and with the filter through the test host.
//
// Under HALOCUT_TEST_WRAPPER (tool_run.hpp) every run of the tool is
// wrapped, e.g. in valgrind.

#include <fcntl.h>
#include <png.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "drhalo/colours.hpp"
#include "toolkit.hpp"
#include "tool_run.hpp"

#ifndef HALOCUT_PATH
#error "halocut_test needs the halocut target"
#endif

namespace {

namespace fs = std::filesystem;
using halotest::Bytes;
using halotest::Palette;

// ---------------------------------------------------------------- running

using halotest::argvOf;
using halotest::lines;
using halotest::slurp;
using halotest::ToolRun;

// The command line of one halocut run with `args`, under the wrapper if any.
std::vector<std::string> toolCommand(const std::vector<std::string>& args) {
    return halotest::wrappedCommand(HALOCUT_PATH, args);
}

// Runs the program `words` in the folder `cwd`, standard input from `input`
// (empty by default).
ToolRun runProgram(std::vector<std::string> words, const fs::path& cwd, const fs::path& input = "/dev/null") {
    // The words arrive by value and are moved on into the run, so a caller that still needs its
    // vector passes a copy. Callers read `status`, `out` and `err` from the result, and those that
    // start other programs take a status of 127 to mean that the program was not found.
    halotest::RunOptions options;
    options.cwd = cwd;
    options.input = input;
    return halotest::runCommand(std::move(words), options);
}

// Runs halocut with `args` in the folder `cwd`.
ToolRun halocut(const std::vector<std::string>& args, const fs::path& cwd = fs::current_path(),
                const fs::path& input = "/dev/null") {
    return runProgram(toolCommand(args), cwd, input);
}

// Lists the direct entries of `folder` by name alone; subfolders appear as one name and are not
// entered. Names starting with a dot are included, so a hidden temporary file shows up too. Being
// a set, the result does not depend on the order in which the directory gives its entries, and
// tests compare it with == against the exact names they expect. A folder that does not exist makes
// the iterator throw.
std::set<std::string> entries(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// ---------------------------------------------------------------- PNG files

struct Rgb {
    uint8_t r = 0, g = 0, b = 0;
    // Lets whole vectors of pixels be compared with == and lets std::find look a colour up in a
    // palette.
    bool operator==(const Rgb&) const = default;
};

// A PNG as libpng stores it: rows packed at `bitDepth`, 16-bit samples big-endian.
struct PngFixture {
    uint32_t width = 0;
    uint32_t height = 0;
    int colorType = PNG_COLOR_TYPE_PALETTE;
    int bitDepth = 8;
    bool interlaced = false;
    // Holds `height` rows, since png_write_image follows that many pointers, and each row must be
    // long enough for `width` samples at this depth and colour type. packSamples makes such rows;
    // at 8 bits a plain row of indices will do.
    std::vector<Bytes> rows;
    // Left empty for grey and RGB images, in which case no PLTE chunk is set.
    std::vector<png_color> palette;
    Bytes transparency;  // tRNS alphas of a palette image
};

// Fills in the header fields only. Rows, palette and transparency stay empty, and the caller must
// add what the colour type needs before writePng.
PngFixture pngFixture(uint32_t width, uint32_t height, int colorType, int bitDepth, bool interlaced = false) {
    PngFixture fixture;
    fixture.width = width;
    fixture.height = height;
    fixture.colorType = colorType;
    fixture.bitDepth = bitDepth;
    fixture.interlaced = interlaced;
    return fixture;
}

// libpng's errors jump back here; everything the jump could skip is plain.
bool writePngFile(std::FILE* file, const PngFixture& fixture, png_bytep* rowPointers) {
    // With null handlers libpng falls back on its own: an error prints a message and jumps to the
    // buffer set below, where it becomes a plain `false`.
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // setjmp returns 0 when first called and non-zero when libpng jumps back, so this branch runs
    // on errors alone. It frees the libpng structures but leaves `file` open: the caller opened it
    // and closes it whatever the result.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, fixture.width, fixture.height, fixture.bitDepth, fixture.colorType,
                 fixture.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    if (!fixture.palette.empty()) {
        png_set_PLTE(png, info, fixture.palette.data(), static_cast<int>(fixture.palette.size()));
    }
    if (!fixture.transparency.empty()) {
        // The last argument is the single transparent colour of grey and RGB images; a palette
        // image has one alpha per palette entry instead, so it is null here. The list may be
        // shorter than the palette, and entries past its end count as opaque.
        png_set_tRNS(png, info, fixture.transparency.data(), static_cast<int>(fixture.transparency.size()), nullptr);
    }
    png_write_info(png, info);
    // Takes the whole image at once, because for an interlaced file libpng goes over the rows
    // several times, once for each Adam7 pass.
    png_write_image(png, rowPointers);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

// Returns void because the ASSERT macros need it. A failure in here ends this function and marks
// the test as failed, but the calling test runs on.
void writePng(const fs::path& path, const PngFixture& fixture) {
    std::vector<png_bytep> rowPointers;
    // libpng wants pointers to non-const bytes while the fixture is const, so the rows are copied.
    // The pointers collected below point into this copy, which must therefore not grow or go away
    // before the write is over.
    std::vector<Bytes> rows = fixture.rows;
    for (Bytes& row : rows) {
        rowPointers.push_back(row.data());
    }
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr) << path;
    const bool written = writePngFile(file, fixture, rowPointers.data());
    // Closed before the result is asserted, since a failing ASSERT returns at once and would leave
    // the file open.
    std::fclose(file);
    ASSERT_TRUE(written) << path;
}

struct PngImage {
    uint32_t width = 0;
    uint32_t height = 0;
    // Starts at -1, which is no PNG colour type (0 is grey), so an image that could not be read
    // cannot pass for one of the expected type.
    int colorType = -1;
    int bitDepth = 0;
    std::vector<png_color> palette;
    Bytes pixels;  // as stored: for an 8-bit palette image, one index per byte
};

// No libpng transformations are asked for, so the bytes come back exactly as the file stores them.
// The vectors being filled belong to the caller's `image`, so a jump out of libpng passes over no
// destructor of theirs.
bool readPngFile(std::FILE* file, PngImage& image) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_init_io(png, file);
    png_read_info(png, info);
    image.width = png_get_image_width(png, info);
    image.height = png_get_image_height(png, info);
    image.colorType = png_get_color_type(png, info);
    image.bitDepth = png_get_bit_depth(png, info);
    png_colorp colours = nullptr;
    int count = 0;
    // The returned pointer leads into memory owned by `info`, hence the copy before the structures
    // are destroyed. An image without a PLTE chunk leaves the palette empty.
    if (png_get_PLTE(png, info, &colours, &count) != 0) {
        image.palette.assign(colours, colours + count);
    }
    // Rows are laid end to end with no padding between them. For an 8-bit palette image the row
    // length equals the width, which is what lets tests compare `pixels` directly with the pixels
    // of a CUT image.
    const std::size_t rowBytes = png_get_rowbytes(png, info);
    image.pixels.resize(rowBytes * image.height);
    for (uint32_t y = 0; y < image.height; ++y) {
        png_read_row(png, image.pixels.data() + rowBytes * y, nullptr);
    }
    // Reads on through the chunks after the image data, so a file that is damaged or ends too soon
    // behind its last row fails as well.
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

// Uses EXPECT, as ASSERT cannot be used in a function that returns a value. When the file cannot
// be opened the result is a default image of size 0 x 0, and the caller's own checks then fail on
// it.
PngImage readPng(const fs::path& path) {
    PngImage image;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    EXPECT_NE(file, nullptr) << path;
    if (file != nullptr) {
        EXPECT_TRUE(readPngFile(file, image)) << path;
        std::fclose(file);
    }
    return image;
}

// Values of `bits` bits each, packed most significant first, as PNG rows are.
Bytes packSamples(const std::vector<uint32_t>& values, int bits) {
    Bytes row;
    // 16-bit samples bypass the accumulator and go out high byte first: 0x1234 becomes 0x12, 0x34.
    if (bits == 16) {
        for (const uint32_t value : values) {
            row.push_back(static_cast<uint8_t>(value >> 8));
            row.push_back(static_cast<uint8_t>(value));
        }
        return row;
    }
    uint32_t accumulator = 0;
    int filled = 0;
    for (const uint32_t value : values) {
        // Each value must be below 2^bits, or its upper bits would run into the sample before it.
        accumulator = (accumulator << bits) | value;
        filled += bits;
        // The test for exactly 8 works because 1, 2, 4 and 8 all divide 8, so a byte fills up
        // without a sample ever lying across two bytes.
        if (filled == 8) {
            row.push_back(static_cast<uint8_t>(accumulator));
            accumulator = 0;
            filled = 0;
        }
    }
    if (filled > 0) {
        // A part-filled last byte is moved up so that its unused low bits are zero. The three
        // 1-bit values 1, 0, 1 leave 101 in the accumulator and are shifted by 5, giving 0xA0.
        row.push_back(static_cast<uint8_t>(accumulator << (8 - filled)));
    }
    return row;
}

// ---------------------------------------------------------------- CUT files

// A CUT image and its palette written by the filter, through the test host.
halotest::Image writeCut(const fs::path& cutPath, uint32_t width, int32_t height, uint32_t seed, int kind = 3) {
    // The same image goes to the file and back to the caller, so tests can compare what the tool
    // makes of the file with known pixels and colours. The tests below label kind 0 as noise, 1 as
    // runs and 3 as paint.
    halotest::Image image = halotest::randomImage(width, height, seed, kind);
    EXPECT_EQ(halotest::saveImage(halotest::u16(cutPath), image).result, RESULT_SUCCESS) << cutPath;
    return image;
}

// The colour of each pixel of a CUT image, as the filter loads it with its palette.
std::vector<Rgb> cutColours(const fs::path& cutPath, uint32_t& width, uint32_t& height) {
    // Reads the file through the filter and not through the tool, so the tool's output is judged
    // by a second reader. The palette state is checked too: without a palette loaded from the
    // companion file the colours below would say nothing about what the tool wrote.
    const halotest::LoadOutcome loaded = halotest::loadImage(halotest::u16(cutPath));
    EXPECT_EQ(loaded.result, RESULT_SUCCESS) << cutPath;
    EXPECT_EQ(halotest::bitmapPaletteState(loaded.bitmap), uint32_t{BITMAP_PALETTE_SET}) << cutPath;
    const Palette palette = halotest::bitmapPalette(loaded.bitmap);
    std::vector<Rgb> colours;
    height = static_cast<uint32_t>(loaded.rows.size());
    // Taken from the first row; an image without rows gives 0, which avoids reading a row that is
    // not there.
    width = loaded.rows.empty() ? 0 : static_cast<uint32_t>(loaded.rows[0].size());
    for (const Bytes& row : loaded.rows) {
        for (const uint8_t index : row) {
            colours.push_back(Rgb{palette[index].red, palette[index].green, palette[index].blue});
        }
    }
    return colours;
}

// Literal packets of up to 127 pixels and the terminator: a row as a plain
// writer stores it, unlike the filter's encoder.
Bytes literalRow(const Bytes& pixels) {
    Bytes packets;
    // 300 pixels become packets of 127, 127 and 46 and then the zero, 304 bytes in all. A count up
    // to 127 keeps the top bit clear, the bit that marks the run packets used further down (0x86
    // for six equal pixels). An empty row is the lone zero.
    for (std::size_t at = 0; at < pixels.size(); at += 127) {
        const std::size_t count = std::min<std::size_t>(127, pixels.size() - at);
        packets.push_back(static_cast<uint8_t>(count));
        packets.insert(packets.end(), pixels.begin() + static_cast<std::ptrdiff_t>(at),
                       pixels.begin() + static_cast<std::ptrdiff_t>(at + count));
    }
    packets.push_back(0);
    return packets;
}

// ---------------------------------------------------------------- JSON

// Just enough JSON to check halocut's output: objects, strings (with the
// escapes it writes), integers. Fails the test on anything malformed.
struct Json;
using JsonObject = std::map<std::string, Json>;
struct Json {
    std::variant<std::string, long long, JsonObject> value;
    // Both accessors are strict: `at` throws on a missing key and `get` throws when the value is
    // of another kind. GoogleTest reports such an exception as a failure of the test, so callers
    // need no checks of their own.
    const Json& operator[](const std::string& key) const { return std::get<JsonObject>(value).at(key); }
    const std::string& str() const { return std::get<std::string>(value); }
    long long num() const { return std::get<long long>(value); }
};

// A recursive descent parser with one position that moves forward and is never set back. A method
// that returns false has given up on the whole text, and what it has stored in `out` by then is
// not to be used. Arrays, fractions, true, false and null are not understood and count as
// malformed.
class JsonParser {
public:
    explicit JsonParser(const std::string& text) : text_(text) {}
    // The comma expression skips trailing white space and then demands the end of the text, so an
    // object followed by anything else is refused.
    bool parse(Json& out) { return value(out) && (skip(), at_ == text_.size()); }

private:
    void skip() {
        while (at_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[at_]))) {
            ++at_;
        }
    }
    // Skips white space before looking, which is why the callers do not. Nothing but that space is
    // consumed when the character is a different one.
    bool eat(char c) {
        skip();
        if (at_ < text_.size() && text_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }
    bool string(std::string& out) {
        if (!eat('"')) {
            return false;
        }
        while (at_ < text_.size() && text_[at_] != '"') {
            char c = text_[at_++];
            // JSON requires control characters to be escaped, so a raw one is an error. The cast
            // matters: where char is signed, the bytes of a UTF-8 name are negative and would
            // otherwise be taken for control characters.
            if (static_cast<unsigned char>(c) < 0x20) {
                return false;
            }
            if (c == '\\') {
                if (at_ >= text_.size()) {
                    return false;
                }
                const char escaped = text_[at_++];
                const std::map<char, char> simple = {{'"', '"'}, {'\\', '\\'}, {'/', '/'}, {'n', '\n'},
                                                     {'r', '\r'}, {'t', '\t'}, {'b', '\b'}, {'f', '\f'}};
                if (escaped == 'u') {
                    if (at_ + 4 > text_.size()) {
                        return false;
                    }
                    c = static_cast<char>(std::stoi(text_.substr(at_, 4), nullptr, 16));
                    at_ += 4;
                } else if (simple.count(escaped) != 0) {
                    c = simple.at(escaped);
                } else {
                    return false;
                }
            }
            out.push_back(c);
        }
        // The loop stops either at the closing quote or at the end of the text; asking for the
        // quote here turns the second case into a failure.
        return eat('"');
    }
    // The first character decides the kind: a quote starts a string, a brace an object, and
    // anything else has to be an integer.
    bool value(Json& out) {
        skip();
        if (at_ >= text_.size()) {
            return false;
        }
        if (text_[at_] == '"') {
            std::string s;
            // Makes the variant hold a string first, so that string() can append to it in place.
            out.value = s;
            return string(std::get<std::string>(out.value));
        }
        if (text_[at_] == '{') {
            ++at_;
            JsonObject object;
            // An empty object skips the member loop. Inside the loop a member must follow each
            // comma, so a trailing comma as in {"a":1,} fails when string() finds no quote.
            if (!eat('}')) {
                do {
                    std::string key;
                    Json member;
                    // A repeated key is refused here, as emplace would quietly keep the first
                    // value and hide the repetition.
                    if (!string(key) || !eat(':') || !value(member) || object.count(key) != 0) {
                        return false;
                    }
                    object.emplace(key, std::move(member));
                } while (eat(','));
                if (!eat('}')) {
                    return false;
                }
            }
            out.value = std::move(object);
            return true;
        }
        const std::size_t start = at_;
        // Stops at the first character that is neither a digit nor a minus. For 1.5 it takes the 1
        // and leaves the point, which the caller then rejects because it expects a comma, a
        // closing brace or the end.
        while (at_ < text_.size() && (std::isdigit(static_cast<unsigned char>(text_[at_])) || text_[at_] == '-')) {
            ++at_;
        }
        if (at_ == start) {
            return false;
        }
        out.value = std::stoll(text_.substr(start, at_ - start));
        return true;
    }
    // A reference, so the text must outlive the parser; the tests parse within the same expression
    // that builds it.
    const std::string& text_;
    // Index of the next character not yet read, never beyond the length of the text.
    std::size_t at_ = 0;
};

// ---------------------------------------------------------------- tests

class Halocut : public halotest::KernelTest {
protected:
    // GoogleTest builds a new fixture object for each test, so each one starts with a folder of
    // its own and tests cannot see each other's files.
    halotest::TempDir dir;
};

// Goes from CUT to PNG and back, checking the PNG with libpng on the way and then comparing the
// new CUT and PAL files with the first ones byte for byte. That demands the same headers and row
// packets, not merely the same picture.
TEST_F(Halocut, CutToPngToCutKeepsPixelsAndPaletteByteForByte) {
    struct Case {
        const char* name;
        uint32_t width;
        int32_t height;
        int kind;
    };
    for (const Case& c : {Case{"noise", 37, 11, 0}, Case{"runs", 300, 4, 1}, Case{"paint", 129, 17, 3},
                          Case{"one pixel", 1, 1, 0}}) {
        SCOPED_TRACE(c.name);
        const fs::path original = dir / "original.cut";
        const halotest::Image image = writeCut(original, c.width, c.height, 7, c.kind);
        ASSERT_EQ(halocut({"convert", original.string(), (dir / "middle.png").string()}).status, 0);

        const PngImage png = readPng(dir / "middle.png");
        EXPECT_EQ(png.colorType, PNG_COLOR_TYPE_PALETTE);
        EXPECT_EQ(png.bitDepth, 8);
        ASSERT_EQ(png.width, c.width);
        ASSERT_EQ(png.height, static_cast<uint32_t>(c.height));
        // Compares indices and not colours, so a tool that reordered the palette would fail here
        // even if the picture looked the same.
        EXPECT_EQ(png.pixels, image.pixels);
        ASSERT_EQ(png.palette.size(), 256u);
        for (int i = 0; i < 256; ++i) {
            EXPECT_EQ(png.palette[i].red, image.palette[i].red) << "colour " << i;
            EXPECT_EQ(png.palette[i].green, image.palette[i].green) << "colour " << i;
            EXPECT_EQ(png.palette[i].blue, image.palette[i].blue) << "colour " << i;
        }

        ASSERT_EQ(halocut({"convert", (dir / "middle.png").string(), (dir / "back.cut").string()}).status, 0);
        EXPECT_EQ(halotest::readFileBytes(dir / "back.cut"), halotest::readFileBytes(original));
        EXPECT_EQ(halotest::readFileBytes(dir / "back.PAL"), halotest::readFileBytes(dir / "original.PAL"));
        // The five files that should exist are removed by name, and whatever is left is a stray.
        // Clearing them also lets the next case use the same names, since convert refuses to
        // overwrite without -f.
        for (const char* name : {"original.cut", "original.PAL", "middle.png", "back.cut", "back.PAL"}) {
            fs::remove(dir / name);
        }
        EXPECT_TRUE(entries(dir.path()).empty()) << "stray files";
    }
}

TEST_F(Halocut, LargePngsReadBackTheSameInEveryReader) {
    // Noise, paint-like rows and long runs in one image of several
    // compressed pieces, each piece compressed its own way.
    const uint32_t width = 1200;
    // Built by hand from three bands of 170 rows, 1200 x 510 pixels in total. The bands bring only
    // their indices; the one palette is borrowed from a 1 x 1 random image.
    halotest::Image image;
    image.width = width;
    image.palette = halotest::randomImage(1, 1, 4, 0).palette;
    for (const int kind : {0, 3, 1}) {
        const halotest::Image band = halotest::randomImage(width, 170, 5 + kind, kind);
        image.pixels.insert(image.pixels.end(), band.pixels.begin(), band.pixels.end());
        // Must grow together with the pixels: the image is consistent only while `pixels` holds
        // width times height entries.
        image.height += band.height;
    }
    ASSERT_EQ(halotest::saveImage(halotest::u16(dir / "big.cut"), image).result, RESULT_SUCCESS);
    std::vector<Rgb> want;
    for (const uint8_t index : image.pixels) {
        want.push_back(Rgb{image.palette[index].red, image.palette[index].green, image.palette[index].blue});
    }
    struct Reader {
        const char* name;
        std::vector<std::string> command;  // then the PNG, then the RGB file
    };
    // Two independent programs besides libpng, which must agree on the decoded colours. The CUT
    // image's own pixels, looked up in its palette, are the reference for both.
    const Reader readers[] = {{"GraphicsMagick", {"gm", "convert"}},
                              {"ImageMagick", {"/usr/bin/convert-im6.q16"}}};
    // The empty entry leaves the level to the tool. The others cover both ends of the range, the
    // named level, and both ways of giving a value: as the next word and after an equals sign.
    const std::vector<std::vector<std::string>> levels = {
        {}, {"--png-level", "0"}, {"--png-level=1"}, {"--png-level", "9"}, {"--png-level", "smallest"}};
    for (const std::vector<std::string>& options : levels) {
        SCOPED_TRACE(options.empty() ? "auto" : options.back());
        std::vector<std::string> args{"convert", "-f", "big.cut", "big.png"};
        // Goes in directly after the word "convert". The -f already in the list is needed because
        // big.png exists from the second level onwards.
        args.insert(args.begin() + 1, options.begin(), options.end());
        ASSERT_EQ(halocut(args, dir.path()).status, 0);
        const PngImage png = readPng(dir / "big.png");
        EXPECT_EQ(png.colorType, PNG_COLOR_TYPE_PALETTE);
        ASSERT_EQ(png.width, width);
        ASSERT_EQ(png.height, static_cast<uint32_t>(image.height));
        // A plain == inside EXPECT_TRUE, since EXPECT_EQ would try to print two vectors of 612,000
        // bytes on a mismatch.
        EXPECT_TRUE(png.pixels == image.pixels) << "libpng";
        ASSERT_EQ(png.palette.size(), 256u);
        for (int i = 0; i < 256; ++i) {
            EXPECT_TRUE(png.palette[i].red == image.palette[i].red && png.palette[i].green == image.palette[i].green &&
                        png.palette[i].blue == image.palette[i].blue)
                << "colour " << i;
        }
        for (const Reader& reader : readers) {
            SCOPED_TRACE(reader.name);
            std::vector<std::string> command = reader.command;
            // Asks for bare samples without a header, three bytes to a pixel, so the file must be
            // exactly 1200 x 510 x 3 = 1,836,000 bytes long and can be cut into colours by
            // position.
            command.insert(command.end(), {"big.png", "-depth", "8", "rgb:big.rgb"});
            const ToolRun run = runProgram(command, dir.path());
            if (run.status == 127) {
                ADD_FAILURE() << reader.name << " is not installed (scripts/test.sh installs it)";
                // Goes on to the next reader, so one missing program fails the test without hiding
                // what the other has to say.
                continue;
            }
            ASSERT_EQ(run.status, 0) << run.err;
            const std::string rgb = slurp(dir / "big.rgb");
            ASSERT_EQ(rgb.size(), want.size() * 3);
            std::vector<Rgb> seen;
            for (std::size_t i = 0; i < rgb.size(); i += 3) {
                seen.push_back(Rgb{static_cast<uint8_t>(rgb[i]), static_cast<uint8_t>(rgb[i + 1]),
                                   static_cast<uint8_t>(rgb[i + 2])});
            }
            EXPECT_TRUE(seen == want);
        }
    }
}

TEST_F(Halocut, CutFromAnotherWriterConvertsToTheSamePixels) {
    // Rows of literal packets only, as a plain writer stores them; and a row
    // that is short of the width keeps the previous row's pixels, as CUT
    // readers show it.
    const Palette palette = halotest::testPalette(3);
    const Bytes row0 = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    const Bytes row1 = {200, 201, 202};
    halotest::writeFileBytes(dir / "plain.cut",
                             halotest::CutBuilder(10, 2).row(literalRow(row0)).row(literalRow(row1)).bytes());
    halotest::writeFileBytes(dir / "plain.PAL", halotest::palFileBytes(palette));
    const ToolRun run = halocut({"convert", "plain.cut", "plain.png"}, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    const PngImage png = readPng(dir / "plain.png");
    // The second row has three pixels of its own; its other seven come from the row above. The
    // result is 200, 201, 202 and then 4 to 10.
    Bytes want = row0;
    want.insert(want.end(), row1.begin(), row1.end());
    want.insert(want.end(), row0.begin() + 3, row0.end());
    EXPECT_EQ(png.pixels, want);
}

TEST_F(Halocut, PngInputsOfEachKindBecomeTheSameColours) {
    // A fixed seed makes the same pictures on each run, so a failure can be repeated.
    std::mt19937 random(11);
    struct Case {
        std::string name;
        PngFixture fixture;
        std::vector<Rgb> want;
        bool transparencyWarning = false;
    };
    std::vector<Case> cases;
    const uint32_t width = 19;  // not a multiple of any packing
    const uint32_t height = 5;

    for (const int bits : {1, 2, 4, 8}) {
        Case c{"palette " + std::to_string(bits) + " bits", pngFixture(width, height, PNG_COLOR_TYPE_PALETTE, bits), {}};
        const uint32_t colours = 1u << bits;
        for (uint32_t i = 0; i < colours; ++i) {
            // The blue sample is the entry's own number, which keeps the entries different however
            // the random red and green turn out. Comparing colours then also tells which index was
            // used.
            c.fixture.palette.push_back(png_color{static_cast<png_byte>(random()), static_cast<png_byte>(random()),
                                               static_cast<png_byte>(i)});
        }
        for (uint32_t y = 0; y < height; ++y) {
            std::vector<uint32_t> indices;
            for (uint32_t x = 0; x < width; ++x) {
                indices.push_back(random() % colours);
                const png_color& colour = c.fixture.palette[indices.back()];
                c.want.push_back(Rgb{colour.red, colour.green, colour.blue});
            }
            c.fixture.rows.push_back(packSamples(indices, bits));
        }
        cases.push_back(c);
    }
    for (const int bits : {1, 2, 4, 8, 16}) {
        Case c{"grey " + std::to_string(bits) + " bits", pngFixture(width, height, PNG_COLOR_TYPE_GRAY, bits), {}};
        const uint32_t largest = bits == 16 ? 65535 : (1u << bits) - 1;
        for (uint32_t y = 0; y < height; ++y) {
            std::vector<uint32_t> levels;
            for (uint32_t x = 0; x < width; ++x) {
                // 16-bit levels that are multiples of 257 reduce to 8 bits exactly.
                const uint32_t level = bits == 16 ? (random() % 256) * 257 : random() % (largest + 1);
                levels.push_back(level);
                // Spreads the level over 0 to 255. The division leaves no remainder, as 255 is a
                // multiple of 1, 3, 15 and 255: level 2 of 2 bits gives 2 * 255 / 3 = 170. A
                // 16-bit level k * 257 gives k. The largest product, 65535 * 255, fits in 32 bits.
                const auto grey = static_cast<uint8_t>(level * 255 / largest);
                c.want.push_back(Rgb{grey, grey, grey});
            }
            c.fixture.rows.push_back(packSamples(levels, bits));
        }
        cases.push_back(c);
    }
    for (const int bits : {8, 16}) {
        for (const bool alpha : {false, true}) {
            for (const bool interlaced : {false, true}) {
                Case c{std::string(alpha ? "RGBA " : "RGB ") + std::to_string(bits) + " bits" +
                           (interlaced ? " interlaced" : ""),
                       pngFixture(width, height, alpha ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_RGB, bits, interlaced),
                       {},
                       alpha};
                // 40 colours, each used; the last pixel of an RGBA image is see-through.
                std::vector<Rgb> colours;
                // The red samples 0, 6, ... 234 differ, so these are 40 distinct colours. That is
                // below 256, so the CUT image can hold them without any reduction and the
                // comparison can be exact.
                for (int i = 0; i < 40; ++i) {
                    colours.push_back(Rgb{static_cast<uint8_t>(i * 6), static_cast<uint8_t>(random()),
                                          static_cast<uint8_t>(random())});
                }
                for (uint32_t y = 0; y < height; ++y) {
                    std::vector<uint32_t> samples;
                    for (uint32_t x = 0; x < width; ++x) {
                        const Rgb& colour = colours[(y * width + x) % colours.size()];
                        c.want.push_back(colour);
                        // Multiplying by 257 repeats the byte, 0xAB becoming 0xABAB, so a 16-bit
                        // sample goes back to its 8-bit value without rounding.
                        const uint32_t scale = bits == 16 ? 257 : 1;
                        samples.insert(samples.end(), {colour.r * scale, colour.g * scale, colour.b * scale});
                        if (alpha) {
                            // Only the alpha of the last pixel is 0. The colour expected for that
                            // pixel stays as it was, so the tool must keep the colour of a
                            // see-through pixel and say in a warning that the transparency is
                            // gone.
                            samples.push_back((y + 1 == height && x + 1 == width ? 0 : 255) * scale);
                        }
                    }
                    c.fixture.rows.push_back(packSamples(samples, bits));
                }
                cases.push_back(c);
            }
        }
    }
    {
        Case c{"palette with a see-through colour in use", pngFixture(width, 1, PNG_COLOR_TYPE_PALETTE, 8), {}, true};
        c.fixture.palette = {png_color{1, 2, 3}, png_color{4, 5, 6}};
        c.fixture.transparency = {255, 0};
        std::vector<uint32_t> indices(width, 0);
        // The see-through entry 1 has to be used by at least one pixel, here the fifth, for the
        // case to show a palette image that really loses something.
        indices[4] = 1;
        c.fixture.rows.push_back(packSamples(indices, 8));
        for (const uint32_t index : indices) {
            c.want.push_back(index == 0 ? Rgb{1, 2, 3} : Rgb{4, 5, 6});
        }
        cases.push_back(c);
    }

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path input = dir / "in.png";
        writePng(input, c.fixture);
        const ToolRun run = halocut({"convert", "in.png", "out.cut"}, dir.path());
        ASSERT_EQ(run.status, 0) << run.err;
        // Compares in both directions: a missing warning fails, and so does one given for an
        // opaque image.
        EXPECT_EQ(run.err.find("transparency lost") != std::string::npos, c.transparencyWarning) << run.err;
        uint32_t gotWidth = 0, gotHeight = 0;
        const std::vector<Rgb> got = cutColours(dir / "out.cut", gotWidth, gotHeight);
        EXPECT_EQ(gotWidth, c.fixture.width);
        EXPECT_EQ(gotHeight, c.fixture.height);
        EXPECT_TRUE(got == c.want);
        // The palette file has one size whatever the input, even for the 1-bit PNG with its two
        // colours.
        EXPECT_EQ(fs::file_size(dir / "out.PAL"), 2048u);
        fs::remove(dir / "out.cut");
        fs::remove(dir / "out.PAL");
        fs::remove(input);
        EXPECT_TRUE(entries(dir.path()).empty()) << "stray files";
    }
}

TEST_F(Halocut, AnImageOfMoreColoursIsReducedToThePaletteAskedFor) {
    // A smooth ramp of 600 colours: reduced, each pixel stays near its own
    // colour; fewer colours asked for give no more; a fixed palette gives
    // only its own colours.
    PngFixture fixture = pngFixture(300, 2, PNG_COLOR_TYPE_RGB, 8);
    std::vector<Rgb> want;
    for (uint32_t y = 0; y < fixture.height; ++y) {
        std::vector<uint32_t> samples;
        for (uint32_t x = 0; x < fixture.width; ++x) {
            // Gives 600 distinct colours. Red grows by less than 1 per pixel, so two neighbours
            // can share it, but green then tells them apart, and blue tells the two rows apart.
            const Rgb colour{static_cast<uint8_t>(x * 255 / 299), static_cast<uint8_t>(x % 2), static_cast<uint8_t>(y)};
            samples.insert(samples.end(), {colour.r, colour.g, colour.b});
            want.push_back(colour);
        }
        fixture.rows.push_back(packSamples(samples, 8));
    }
    writePng(dir / "many.png", fixture);
    // Straight-line distance in RGB. The bytes are promoted to int before the subtraction, so a
    // negative difference does not wrap round.
    const auto distance = [](const Rgb& a, const Rgb& b) {
        return std::sqrt(double((a.r - b.r) * (a.r - b.r) + (a.g - b.g) * (a.g - b.g) + (a.b - b.b) * (a.b - b.b)));
    };
    struct Case {
        std::vector<std::string> options;
        std::size_t mostColours;
        double largestError;  // levels, for the pixel worst off
        std::string note;
    };
    const drhalo::Colours vga = drhalo::vgaPalette();
    // The notes are searched for as substrings. The one for the undithered reduction ends in a
    // newline so that it cannot match the line that goes on with ", dithered". Dithering moves
    // single pixels further from their own colour, hence the limit of 40 against 12 for the same
    // 16 colours.
    const std::vector<Case> cases{
        {{}, 256, 3, "600 colours reduced to 256, dithered"},
        {{"--colors", "16", "--no-dither"}, 16, 12, "600 colours reduced to 16\n"},
        {{"--colors=16"}, 16, 40, "600 colours reduced to 16, dithered"},
        {{"--palette", "vga", "--no-dither"}, 256, 64, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.options));
        std::vector<std::string> words{"convert", "-f", "many.png", "many.cut"};
        words.insert(words.end(), c.options.begin(), c.options.end());
        const ToolRun run = halocut(words, dir.path());
        ASSERT_EQ(run.status, 0) << run.err;
        if (!c.note.empty()) {
            EXPECT_NE(run.err.find(c.note), std::string::npos) << run.err;
        }
        uint32_t width = 0, height = 0;
        const std::vector<Rgb> got = cutColours(dir / "many.cut", width, height);
        ASSERT_EQ(got.size(), want.size());
        // Tuples are used because Rgb has equality but no ordering, and a set needs one.
        std::set<std::tuple<int, int, int>> distinct;
        double worst = 0;
        for (std::size_t i = 0; i < got.size(); ++i) {
            distinct.insert({got[i].r, got[i].g, got[i].b});
            worst = std::max(worst, distance(got[i], want[i]));
        }
        EXPECT_LE(distinct.size(), c.mostColours);
        EXPECT_LE(worst, c.largestError);
        if (c.options.size() > 1 && c.options[1] == "vga") {
            // Undithered: each pixel the VGA colour nearest to it.
            for (std::size_t i = 0; i < got.size(); ++i) {
                double nearest = 1e9;
                for (const drhalo::Colour& v : vga) {
                    nearest = std::min(nearest, distance(want[i], Rgb{v.red, v.green, v.blue}));
                }
                // Compares distances and not colours, because two VGA colours can be equally near
                // and either is then right. Exact equality of doubles holds as both come from the
                // same function on whole numbers. The check after it makes sure that the colour is
                // one of the palette's at all.
                ASSERT_EQ(distance(got[i], want[i]), nearest) << "pixel " << i;
                ASSERT_NE(std::find(vga.begin(), vga.end(), drhalo::Colour{got[i].r, got[i].g, got[i].b}), vga.end());
            }
        }
    }
}

// ---- other image formats to CUT, and CUT to GIF and BMP --------------------------

// A picture of `count` colours (at most 256), each used, as indices into its
// palette and as the colours of its pixels.
struct Picture {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<Rgb> palette;
    Bytes indices;
    std::vector<Rgb> pixels;
};

// Without `colourOf` the colours are random but have their number as blue, which keeps them apart.
// `count` may not exceed 256, as an index is one byte, and the image needs at least `count` pixels
// for each colour to be used.
Picture picture(uint32_t width, uint32_t height, uint32_t count, uint32_t seed,
                const std::function<Rgb(uint32_t)>& colourOf = nullptr) {
    std::mt19937 random(seed);
    Picture p{width, height, {}, {}, {}};
    for (uint32_t i = 0; i < count; ++i) {
        p.palette.push_back(colourOf ? colourOf(i)
                                     : Rgb{static_cast<uint8_t>(random()), static_cast<uint8_t>(random()),
                                           static_cast<uint8_t>(i)});
    }
    for (uint32_t i = 0; i < width * height; ++i) {
        // The first `count` pixels run through the indices once, in order, and the rest are drawn
        // at random. A picture of 40 colours thus begins with 0, 1, ... 39, so a reader that
        // numbers colours as it meets them gets the same order.
        const auto index = static_cast<uint8_t>(i < count ? i : random() % count);
        p.indices.push_back(index);
        p.pixels.push_back(p.palette[index]);
    }
    return p;
}

// Writes over bytes that must already be there and does not make the vector longer. The lowest
// byte comes first: 0xF800 in four bytes is 00 F8 00 00.
void putLe(Bytes& bytes, std::size_t at, uint32_t value, int count) {
    for (int i = 0; i < count; ++i) {
        bytes[at + static_cast<std::size_t>(i)] = static_cast<uint8_t>(value >> (8 * i));
    }
}

enum class BmpKind { Palette, Rgb24, Rgb32, Rgb565, Rgba32, Rle8 };

// A BMP file of `p`: the file header, an info header (40 bytes; 124 for
// Rgba32; masks after it for Rgb565), the palette for palette kinds
// (`bits` 1, 4 or 8), the rows padded to 4 bytes, bottom row first unless
// `topDown`. Rle8 rows are runs of equal indices, with one row in absolute
// mode and a delta code over index-0 pixels.
Bytes bmpFile(const Picture& p, BmpKind kind, uint32_t bits, bool topDown = false) {
    const uint32_t infoBytes = kind == BmpKind::Rgba32 ? 124 : 40;
    const bool palette = kind == BmpKind::Palette || kind == BmpKind::Rle8;
    const uint32_t masks = kind == BmpKind::Rgb565 ? 12 : 0;
    const uint32_t paletteBytes = palette ? 4 * static_cast<uint32_t>(p.palette.size()) : 0;
    // Where the pixel rows begin, and so the length of everything before them. An 8-bit file of
    // 200 colours has 14 + 40 + 800 = 854 bytes here; a 5-6-5 file has 14 + 40 + 12 = 66.
    const uint32_t offset = 14 + infoBytes + masks + paletteBytes;
    Bytes head(offset, 0);
    head[0] = 'B';
    head[1] = 'M';
    putLe(head, 10, offset, 4);
    putLe(head, 14, infoBytes, 4);
    putLe(head, 18, p.width, 4);
    // A negative height is how a BMP says that its top row comes first; 23 rows are then stored as
    // -23 in two's complement.
    putLe(head, 22, topDown ? static_cast<uint32_t>(-static_cast<int32_t>(p.height)) : p.height, 4);
    putLe(head, 26, 1, 2);
    putLe(head, 28, bits, 2);
    // The compression field: 1 for 8-bit run-length, 3 for colour masks, 0 for plain rows.
    putLe(head, 30, kind == BmpKind::Rle8 ? 1 : (kind == BmpKind::Rgb565 || kind == BmpKind::Rgba32 ? 3 : 0), 4);
    putLe(head, 46, palette ? static_cast<uint32_t>(p.palette.size()) : 0, 4);
    // The masks follow the 40-byte info header, at 14 + 40 = 54, in the 12 bytes that `masks` set
    // aside.
    if (kind == BmpKind::Rgb565) {
        putLe(head, 54, 0xF800, 4);
        putLe(head, 58, 0x07E0, 4);
        putLe(head, 62, 0x001F, 4);
    }
    // The same offsets as above, but here they lie inside the 124-byte header, so no extra space
    // is reserved. A fourth mask names the alpha bits.
    if (kind == BmpKind::Rgba32) {
        putLe(head, 54, 0x00FF0000, 4);
        putLe(head, 58, 0x0000FF00, 4);
        putLe(head, 62, 0x000000FF, 4);
        putLe(head, 66, 0xFF000000, 4);
    }
    // Entries are four bytes in the order blue, green, red, and the fourth stays 0 from when
    // `head` was made.
    for (std::size_t i = 0; palette && i < p.palette.size(); ++i) {
        const std::size_t at = 14 + infoBytes + 4 * i;
        head[at] = p.palette[i].b;
        head[at + 1] = p.palette[i].g;
        head[at + 2] = p.palette[i].r;
    }
    Bytes data;
    // `k` counts rows in file order and `y` rows of the picture. In a bottom-up file of 23 rows,
    // the first one written, k = 0, is y = 22.
    for (uint32_t k = 0; k < p.height; ++k) {
        const uint32_t y = topDown ? k : p.height - 1 - k;
        const std::size_t first = std::size_t{y} * p.width;
        if (kind == BmpKind::Rle8) {
            if (k == 1) {
                // Absolute mode, padded to an even count.
                data.insert(data.end(), {0, static_cast<uint8_t>(p.width)});
                data.insert(data.end(), p.indices.begin() + static_cast<std::ptrdiff_t>(first),
                            p.indices.begin() + static_cast<std::ptrdiff_t>(first + p.width));
                // The data of an absolute stretch must end on an even count of bytes; a width of
                // 37 needs one more byte, a width of 36 none. The stretch length is a single byte,
                // so this row also limits the width to 255.
                if (p.width % 2 != 0) {
                    data.push_back(0);
                }
            } else {
                for (uint32_t x = 0; x < p.width;) {
                    uint32_t run = 1;
                    // A run stays inside its row and stops at 255, the most its one-byte count can
                    // say. It starts at 1, so `x` moves on each time and the loop ends even where
                    // no two neighbours are equal.
                    while (x + run < p.width && run < 255 && p.indices[first + x + run] == p.indices[first + x]) {
                        ++run;
                    }
                    data.insert(data.end(), {static_cast<uint8_t>(run), p.indices[first + x]});
                    x += run;
                }
            }
            // The pair 0, 0 marks the end of a row. `continue` then skips the code for unpacked
            // rows, as run-length rows are not padded to 4 bytes.
            data.insert(data.end(), {0, 0});
            continue;
        }
        // Rounds the row up to whole 32-bit words. 37 pixels take 8 bytes at 1 bit, 20 at 4 bits
        // and 112 at 24 bits, where 111 hold samples and one is padding.
        Bytes row((std::size_t{p.width} * bits + 31) / 32 * 4, 0);
        for (uint32_t x = 0; x < p.width; ++x) {
            const Rgb& c = p.pixels[first + x];
            switch (kind) {
                case BmpKind::Palette:
                    // Sets the first pixel in the highest bits of its byte. At 4 bits, pixel 0 is
                    // shifted by 4 and pixel 1 by 0, both in byte 0. The |= relies on the row
                    // having been filled with zeros.
                    row[x * bits / 8] |= static_cast<uint8_t>(p.indices[first + x] << (8 - bits - x * bits % 8));
                    break;
                case BmpKind::Rgb24:
                    row[3 * x] = c.b;
                    row[3 * x + 1] = c.g;
                    row[3 * x + 2] = c.r;
                    break;
                case BmpKind::Rgb565:
                    // Adding 127 before the division rounds to the nearest level. Colours that
                    // were made from 5- and 6-bit levels therefore get back the very levels they
                    // came from: level 16 is 132 as a byte, and (132 * 31 + 127) / 255 is 16
                    // again.
                    putLe(row, 2 * x, ((c.r * 31 + 127) / 255) << 11 | ((c.g * 63 + 127) / 255) << 5 | ((c.b * 31 + 127) / 255), 2);
                    break;
                // Both kinds store blue, green, red and one more byte. In the Rgb32 file no mask
                // declares that byte to be alpha, so its value must not bring on a transparency
                // warning.
                case BmpKind::Rgb32:
                case BmpKind::Rgba32:
                    // The last pixel of an Rgba32 file is half see-through.
                    putLe(row, 4 * x,
                          uint32_t{c.r} << 16 | uint32_t{c.g} << 8 | c.b |
                              uint32_t{kind == BmpKind::Rgba32 && first + x + 1 == p.pixels.size() ? 128u : 255u} << 24,
                          4);
                    break;
                // Never reached, because those rows were finished above; it is listed so that the
                // switch names each kind.
                case BmpKind::Rle8:
                    break;
            }
        }
        data.insert(data.end(), row.begin(), row.end());
    }
    if (kind == BmpKind::Rle8) {
        // The pair 0, 1 ends the whole run-length image.
        data.insert(data.end(), {0, 1});
    }
    head.insert(head.end(), data.begin(), data.end());
    // The file size can be filled in only now that the rows have been appended.
    putLe(head, 2, static_cast<uint32_t>(head.size()), 4);
    return head;
}

// A binary PNM: P6 of `p`'s colours, or P5 of its red; samples scaled to `largest`.
Bytes pnmFile(const Picture& p, bool grey, uint32_t largest) {
    // The header carries a comment line between the magic and the size, so a reader has to skip
    // comments there.
    const std::string header = std::string(grey ? "P5" : "P6") + "\n# made by the test\n" + std::to_string(p.width) +
                               " " + std::to_string(p.height) + "\n" + std::to_string(largest) + "\n";
    Bytes bytes(header.begin(), header.end());
    for (const Rgb& c : p.pixels) {
        for (const uint8_t level : grey ? std::vector<uint8_t>{c.r} : std::vector<uint8_t>{c.r, c.g, c.b}) {
            // Rounds to the nearest sample. With a largest value of 15, level 17 becomes (255 +
            // 127) / 255 = 1 and 255 becomes 15. With 65535 the result is exactly level * 257.
            const uint32_t sample = (level * largest + 127) / 255;
            // A largest value above 255 means two bytes to a sample, the high one first.
            if (largest > 255) {
                bytes.push_back(static_cast<uint8_t>(sample >> 8));
            }
            bytes.push_back(static_cast<uint8_t>(sample));
        }
    }
    return bytes;
}

// The pixels of a binary PPM of 8 bits a sample, as GraphicsMagick or halocut writes it.
std::vector<Rgb> ppmColours(const Bytes& ppm, uint32_t& width, uint32_t& height) {
    std::istringstream in(std::string(ppm.begin(), ppm.end()));
    std::string magic;
    uint32_t largest = 0;
    // Reads one number of the header after skipping white space and any lines that start with '#'.
    // Returns false when no number follows.
    const auto field = [&in](uint32_t& value) {
        while (in >> std::ws && in.peek() == '#') {
            in.ignore(1 << 20, '\n');
        }
        return static_cast<bool>(in >> value);
    };
    std::vector<Rgb> colours;
    if (!(in >> magic) || magic != "P6" || !field(width) || !field(height) || !field(largest) || largest != 255) {
        ADD_FAILURE() << "not an 8-bit binary PPM";
        return colours;
    }
    // Exactly one white-space byte separates the header from the samples. Skipping more would eat
    // into the pixels, whose bytes can have the values of spaces or newlines.
    in.get();
    for (uint32_t i = 0; i < width * height; ++i) {
        // Zeroed each time, so that a file that is too short yields black pixels and not leftover
        // memory; the stream's state reports the shortage after the loop.
        char rgb[3] = {};
        in.read(rgb, 3);
        colours.push_back(Rgb{static_cast<uint8_t>(rgb[0]), static_cast<uint8_t>(rgb[1]), static_cast<uint8_t>(rgb[2])});
    }
    EXPECT_TRUE(in) << "short PPM";
    return colours;
}

// GraphicsMagick, as a black box, converting `from` to `to` with `options` before the output.
void gmConvert(const fs::path& from, const fs::path& to, const std::vector<std::string>& options = {}) {
    // Runs in the folder of the input, so `from` must have a folder part, as it has in the calls
    // here. Being a void function with an ASSERT, it marks the test as failed but does not stop
    // the caller.
    std::vector<std::string> words{"gm", "convert", from.string()};
    words.insert(words.end(), options.begin(), options.end());
    words.push_back(to.string());
    const ToolRun run = runProgram(words, from.parent_path());
    ASSERT_EQ(run.status, 0) << run.err;
}

void writeBytes(const fs::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Each kind of input, made in code or by GraphicsMagick from a PPM made in code.
struct InputCase {
    std::string name;
    // A name relative to the folder given to inputCases; the tool is run from that folder, so the
    // name appears in its messages as it stands here.
    std::string file;
    std::vector<Rgb> want;        // the CUT image's pixels
    std::vector<Rgb> palette;     // the CUT palette's first entries, in order; empty: not checked
    double meanError = 0;         // levels per sample allowed (lossy inputs); 0: exact
    bool transparencyWarning = false;
};

// Writes one file per case into `dir` and returns what the tool should make of each. The files
// have to stay until the caller has gone through the list, and further ones remain beside them,
// such as the decoded PPM files of the JPEG cases.
std::vector<InputCase> inputCases(const fs::path& dir) {
    std::vector<InputCase> cases;
    const Picture colours = picture(37, 23, 40, 1);
    for (const uint32_t bits : {1u, 4u, 8u}) {
        // The number of colours suits the depth: 2 for 1 bit, 16 for 4 bits, 200 for 8 bits. These
        // cases also give the palette, so the tool has to keep the order of the file's entries and
        // not only the look of the picture.
        const Picture p = picture(37, 23, bits == 1 ? 2 : (bits == 4 ? 16 : 200), bits);
        for (const bool topDown : {false, true}) {
            const std::string file = "pal" + std::to_string(bits) + (topDown ? "top" : "") + ".bmp";
            writeBytes(dir / file, bmpFile(p, BmpKind::Palette, bits, topDown));
            cases.push_back({"BMP " + std::to_string(bits) + "-bit" + (topDown ? ", top row first" : ""), file,
                             p.pixels, p.palette});
        }
    }
    // Neighbouring pixels are random picks from 100 colours and seldom equal, so the packed rows
    // are mostly runs of one.
    const Picture rle = picture(37, 23, 100, 9);
    writeBytes(dir / "rle8.bmp", bmpFile(rle, BmpKind::Rle8, 8));
    cases.push_back({"BMP 8-bit run-length", "rle8.bmp", rle.pixels, rle.palette});
    writeBytes(dir / "rgb24.bmp", bmpFile(colours, BmpKind::Rgb24, 24));
    cases.push_back({"BMP 24-bit", "rgb24.bmp", colours.pixels, {}});
    writeBytes(dir / "rgb32.bmp", bmpFile(colours, BmpKind::Rgb32, 32, true));
    cases.push_back({"BMP 32-bit, top row first", "rgb32.bmp", colours.pixels, {}});
    writeBytes(dir / "rgba32.bmp", bmpFile(colours, BmpKind::Rgba32, 32));
    cases.push_back({"BMP 32-bit with alpha", "rgba32.bmp", colours.pixels, {}, 0, true});
    // 5-6-5 levels brought to 8 bits, so that the file holds them exactly.
    const Picture grid = picture(37, 23, 60, 4, [](uint32_t i) {
        // Computes bytes from 5-, 6- and 5-bit levels, rounded to the nearest. The green level i *
        // 7 % 64 differs for each i below 64, so the 60 colours are distinct.
        return Rgb{static_cast<uint8_t>((i % 32 * 255 + 15) / 31), static_cast<uint8_t>((i * 7 % 64 * 255 + 31) / 63),
                   static_cast<uint8_t>((i * 3 % 32 * 255 + 15) / 31)};
    });
    writeBytes(dir / "rgb565.bmp", bmpFile(grid, BmpKind::Rgb565, 16));
    cases.push_back({"BMP 16-bit 5-6-5", "rgb565.bmp", grid.pixels, {}});

    writeBytes(dir / "rgb.ppm", pnmFile(colours, false, 255));
    cases.push_back({"PNM P6", "rgb.ppm", colours.pixels, {}});
    writeBytes(dir / "rgb16.ppm", pnmFile(colours, false, 65535));
    cases.push_back({"PNM P6, 16 bits", "rgb16.ppm", colours.pixels, {}});
    const Picture greys = picture(37, 23, 16, 5, [](uint32_t i) {
        const auto level = static_cast<uint8_t>(i * 17);  // 0 to 255 in 16 steps, exact in 4 bits
        return Rgb{level, level, level};
    });
    // Stores the greys as samples from 0 to 15; the reader must stretch them by 17 to get back the
    // levels wanted.
    writeBytes(dir / "grey4.pgm", pnmFile(greys, true, 15));
    cases.push_back({"PNM P5, largest 15", "grey4.pgm", greys.pixels, {}});
    writeBytes(dir / "grey.pgm", pnmFile(greys, true, 255));
    cases.push_back({"PNM P5", "grey.pgm", greys.pixels, {}});

    // GIF and JPEG by GraphicsMagick from the P6 above.
    gmConvert(dir / "rgb.ppm", dir / "plain.gif");
    cases.push_back({"GIF", "plain.gif", colours.pixels, {}});
    gmConvert(dir / "rgb.ppm", dir / "interlaced.gif", {"-interlace", "Line"});
    cases.push_back({"GIF interlaced", "interlaced.gif", colours.pixels, {}});
    for (const auto& [name, options] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"colour", {"-quality", "95"}}, {"grey", {"-colorspace", "Gray"}}, {"cmyk", {"-colorspace", "CMYK"}}}) {
        const std::string file = name + ".jpg";
        gmConvert(dir / "rgb.ppm", dir / file, options);
        // JPEG changes the colours, so the picture it was made from cannot be the reference.
        // GraphicsMagick's own decoding is, and the mean error allowed, 4 levels a sample, covers
        // the differences between two decoders and the reduction to 256 colours. The grey and CMYK
        // files are brought to RGB for the comparison.
        gmConvert(dir / file, dir / (name + "-decoded.ppm"), {"-colorspace", "RGB", "-depth", "8"});
        uint32_t w = 0, h = 0;
        cases.push_back({"JPEG " + name, file, ppmColours(halotest::readFileBytes(dir / (name + "-decoded.ppm")), w, h),
                         {}, 4.0});
    }
    return cases;
}

TEST_F(Halocut, EveryInputKindBecomesItsColoursInCut) {
    for (const InputCase& c : inputCases(dir.path())) {
        // Each file is converted by name and again from standard input. In the second run there is
        // no file name, so the tool has to tell the format from the data.
        for (const bool fromStdin : {false, true}) {
            SCOPED_TRACE(c.name + (fromStdin ? " on standard input" : ""));
            const ToolRun run = fromStdin ? halocut({"convert", "-", "out.cut"}, dir.path(), dir / c.file)
                                          : halocut({"convert", c.file, "out.cut"}, dir.path());
            ASSERT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(run.err.find("transparency lost") != std::string::npos, c.transparencyWarning) << run.err;
            uint32_t width = 0, height = 0;
            const std::vector<Rgb> got = cutColours(dir / "out.cut", width, height);
            ASSERT_EQ(got.size(), c.want.size());
            EXPECT_EQ(width, 37u);
            // A mean error of 0 stands for an exact match, pixel by pixel. Otherwise the absolute
            // differences are averaged over the three samples of each pixel.
            if (c.meanError == 0) {
                EXPECT_TRUE(got == c.want);
            } else {
                double sum = 0;
                for (std::size_t i = 0; i < got.size(); ++i) {
                    sum += std::abs(got[i].r - c.want[i].r) + std::abs(got[i].g - c.want[i].g) +
                           std::abs(got[i].b - c.want[i].b);
                }
                EXPECT_LE(sum / (3.0 * got.size()), c.meanError);
            }
            if (!c.palette.empty()) {
                const Palette palette = halotest::bitmapPalette(halotest::loadImage(halotest::u16(dir / "out.cut")).bitmap);
                for (std::size_t i = 0; i < c.palette.size(); ++i) {
                    ASSERT_EQ((Rgb{palette[i].red, palette[i].green, palette[i].blue}), c.palette[i]) << "entry " << i;
                }
            }
            // Both files must go before the next run, because convert is called without -f and
            // would refuse to replace them.
            fs::remove(dir / "out.cut");
            fs::remove(dir / "out.PAL");
        }
    }
}

TEST_F(Halocut, TruncatedAndDamagedInputsFailInOneLineAndLeaveNothing) {
    const std::vector<InputCase> cases = inputCases(dir.path());
    // Outputs go to a folder of their own, since the main one is full of input files; there,
    // anything at all left behind is a failure.
    fs::create_directory(dir / "out");
    // Expects status 1 and a single line that names the input, a colon and the cause. It uses
    // EXPECT throughout, so one bad message does not hide the rest.
    const auto expectFailure = [&](const std::string& file, const std::string& wantInMessage) {
        const ToolRun run = halocut({"convert", file, "out/x.cut"}, dir.path());
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_EQ(lines(run.err).size(), 1u) << run.err;
        EXPECT_NE(run.err.find(file + ": "), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(wantInMessage), std::string::npos) << "want '" << wantInMessage << "' in " << run.err;
        EXPECT_TRUE(entries(dir / "out").empty());
    };
    // Every prefix that ends inside the first image's data or header.
    for (const InputCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes whole = halotest::readFileBytes(dir / c.file);
        // Two fixed lengths near the start and three fractions of the file, so that the cut falls
        // in the signature, the headers and the pixel data of formats that differ much in size.
        for (const std::size_t length : {std::size_t{3}, std::size_t{20}, whole.size() / 3, whole.size() * 2 / 3,
                                         whole.size() * 9 / 10}) {
            SCOPED_TRACE(length);
            writeBytes(dir / "cut-short", Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length)));
            // Three bytes can be too few to show what kind of file it was, so there the wanted
            // text is empty, which find() matches in any message. From 8 bytes on, the tool must
            // say that the file is truncated.
            expectFailure("cut-short", length < 8 ? "" : "truncated");
        }
    }
    // Headers that say what no image can be, and kinds that are not read.
    Bytes bmp = halotest::readFileBytes(dir / "pal8.bmp");
    Bytes badInfo = bmp;
    // Each damaged file is a copy of one good BMP with a single header field changed: the info
    // header's size here, then the width, the compression and the offset of the rows. The message
    // can therefore be traced to that one field.
    putLe(badInfo, 14, 41, 4);
    Bytes zeroWidth = bmp;
    putLe(zeroWidth, 18, 0, 4);
    Bytes rle4Of8 = bmp;
    putLe(rle4Of8, 30, 2, 4);
    Bytes overlap = bmp;
    // Rows said to start at byte 20 would lie within the 54 bytes of headers.
    putLe(overlap, 10, 20, 4);
    const std::string ascii = "P3\n1 1\n255\n0 0 0\n";
    const std::string noSize = "P6\n0 5\n255\n";
    const std::string deep = "P6\n1 1\n70000\n";
    const std::string words = "P6\n1 one\n255\n";
    const std::vector<std::pair<Bytes, std::string>> damaged{
        {badInfo, "damaged BMP file: an info header of 41 bytes"},
        {zeroWidth, "damaged BMP file"},
        {rle4Of8, "damaged BMP file: run-length compression of 8-bit rows"},
        {overlap, "inside its headers"},
        {Bytes(ascii.begin(), ascii.end()), "PNM P3 is not read"},
        {Bytes(noSize.begin(), noSize.end()), "damaged PNM file: a size of 0 x 5"},
        {Bytes(deep.begin(), deep.end()), "largest sample value of 70000"},
        {Bytes(words.begin(), words.end()), "damaged PNM file"},
    };
    for (const auto& [bytes, message] : damaged) {
        writeBytes(dir / "damaged", bytes);
        expectFailure("damaged", message);
    }
    // Not an image at all, to CUT: the formats read are named.
    writeBytes(dir / "notes.txt", Bytes{'h', 'e', 'l', 'l', 'o', '\n'});
    expectFailure("notes.txt", "it reads CUT, PNG, JPEG, GIF, BMP and PNM");
}

TEST_F(Halocut, GifAndBmpOutputsReadBackInGraphicsMagickAsThePpmAndRoundTrip) {
    // A single pixel, an ordinary size, and a width of 301, which does not fit in one byte and
    // needs three bytes of padding in an 8-bit BMP row. The width also serves as the seed.
    for (const auto& [width, height] : std::vector<std::pair<uint32_t, int32_t>>{{1, 1}, {37, 23}, {301, 7}}) {
        SCOPED_TRACE(testing::Message() << width << " x " << height);
        writeCut(dir / "in.cut", width, height, width);
        ASSERT_EQ(halocut({"convert", "-f", "in.cut", "in.ppm"}, dir.path()).status, 0);
        uint32_t w = 0, h = 0;
        // The tool's own PPM is the reference for the colours. Whether PPM output is right in
        // itself is for the tests of that format further down.
        const std::vector<Rgb> want = ppmColours(halotest::readFileBytes(dir / "in.ppm"), w, h);
        uint32_t cutWidth = 0, cutHeight = 0;
        const std::vector<Rgb> cutWant = cutColours(dir / "in.cut", cutWidth, cutHeight);
        const halotest::LoadOutcome original = halotest::loadImage(halotest::u16(dir / "in.cut"));
        for (const std::string format : {"gif", "bmp"}) {
            SCOPED_TRACE(format);
            const std::string out = "out." + format;
            // -f is needed from the second size onwards, when the outputs of the one before are
            // still there.
            const ToolRun run = halocut({"convert", "-f", "in.cut", out}, dir.path());
            ASSERT_EQ(run.status, 0) << run.err;
            gmConvert(dir / out, dir / "back.ppm", {"-depth", "8"});
            EXPECT_TRUE(ppmColours(halotest::readFileBytes(dir / "back.ppm"), w, h) == want);
            // The same bytes on standard output, through a pipe that cannot seek.
            const ToolRun piped = halocut({"convert", "in.cut", "-", "--to", format}, dir.path());
            ASSERT_EQ(piped.status, 0) << piped.err;
            const Bytes written = halotest::readFileBytes(dir / out);
            // A writer that went back to fill in sizes after the data could not do so on a pipe,
            // so equal bytes show that both ways lead to the same file.
            EXPECT_TRUE(Bytes(piped.out.begin(), piped.out.end()) == written);
            // And back to CUT: the same indices and palette.
            ASSERT_EQ(halocut({"convert", "-f", out, "again.cut"}, dir.path()).status, 0);
            const halotest::LoadOutcome again = halotest::loadImage(halotest::u16(dir / "again.cut"));
            EXPECT_TRUE(again.rows == original.rows);
            const Palette got = halotest::bitmapPalette(again.bitmap);
            const Palette had = halotest::bitmapPalette(original.bitmap);
            // Compares the two palette tables as raw memory, so entries that no pixel uses count
            // too.
            EXPECT_EQ(std::memcmp(got.data(), had.data(), sizeof got), 0) << "palettes differ";
        }
    }
}

TEST_F(Halocut, AFixedPaletteComesFromAPalFileAPalettePngOrAGif) {
    // Every source of the same 7 colours gives the same CUT, mapped to them.
    const Picture p = picture(30, 10, 7, 3);
    PngFixture fixture = pngFixture(p.width, p.height, PNG_COLOR_TYPE_PALETTE, 8);
    for (const Rgb& c : p.palette) {
        fixture.palette.push_back(png_color{c.r, c.g, c.b});
    }
    for (uint32_t y = 0; y < p.height; ++y) {
        // At 8 bits an index is a byte, so slices of the index vector are already valid PNG rows.
        fixture.rows.push_back(Bytes(p.indices.begin() + y * p.width, p.indices.begin() + (y + 1) * p.width));
    }
    writePng(dir / "palette.png", fixture);
    ASSERT_EQ(halocut({"convert", "palette.png", "seven.cut"}, dir.path()).status, 0);  // writes seven.PAL
    gmConvert(dir / "palette.png", dir / "palette.gif");
    // A photograph-like ramp to map.
    PngFixture ramp = pngFixture(64, 8, PNG_COLOR_TYPE_RGB, 8);
    for (uint32_t y = 0; y < 8; ++y) {
        std::vector<uint32_t> samples;
        for (uint32_t x = 0; x < 64; ++x) {
            // The largest values are 252, 255 and 210, so the samples fit in 8 bits without
            // wrapping.
            samples.insert(samples.end(), {x * 4, 255 - x * 4, y * 30});
        }
        ramp.rows.push_back(packSamples(samples, 8));
    }
    writePng(dir / "ramp.png", ramp);
    std::optional<Bytes> first;
    // The PAL file comes first and its result is kept as the reference; the PNG and the GIF have
    // to lead to the same bytes.
    for (const std::string source : {"seven.PAL", "palette.png", "palette.gif"}) {
        SCOPED_TRACE(source);
        const ToolRun run = halocut({"convert", "-f", "ramp.png", "ramp.cut", "--palette", source}, dir.path());
        ASSERT_EQ(run.status, 0) << run.err;
        uint32_t width = 0, height = 0;
        for (const Rgb& got : cutColours(dir / "ramp.cut", width, height)) {
            // Only the seven colours may appear. That matters for the PAL file above all, whose
            // size does not depend on how many colours are in use.
            ASSERT_NE(std::find(p.palette.begin(), p.palette.end(), got), p.palette.end());
        }
        const Bytes cut = halotest::readFileBytes(dir / "ramp.cut");
        if (first) {
            EXPECT_TRUE(cut == *first) << "differs from the PAL file's";
        } else {
            first = cut;
        }
    }
    // What is not a palette says so, and nothing is converted.
    writeBytes(dir / "junk.pal", Bytes(100, 'x'));
    // A file of the wrong content, a PNG of the wrong colour type and a file that is not there. In
    // all three the output must not come into being, which shows that the palette is settled
    // before anything is written.
    for (const auto& [source, message] : std::vector<std::pair<std::string, std::string>>{
             {"junk.pal", "junk.pal: not a PAL file, a palette PNG or a GIF"},
             {"ramp.png", "ramp.png: a PNG given as a palette must be a palette image"},
             {"missing.pal", "missing.pal: "}}) {
        const ToolRun run = halocut({"convert", "ramp.png", "other.cut", "--palette", source}, dir.path());
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(lines(run.err).size(), 1u) << run.err;
        EXPECT_NE(run.err.find(message), std::string::npos) << run.err;
        EXPECT_FALSE(fs::exists(dir / "other.cut"));
    }
}

TEST_F(Halocut, OutputsAreSyncedWhenTheyReplaceAFileOrWhenAsked) {
    // The system calls that reach the disk, as strace sees them.
    writeCut(dir / "in.cut", 40, 30, 2);
    halotest::writeFileBytes(dir / "old.png", Bytes{'o', 'l', 'd'});
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int fsyncs;  // each file, then the folder
    };
    // The cases build on one another and must stay in this order: the first makes new.png, which
    // the fifth turns into back.cut and back.PAL, and the sixth replaces those two. Three syncs
    // there are the two files and their folder.
    const Case cases[] = {
        {"a new PNG", {"convert", "in.cut", "new.png"}, 0},
        {"-f with nothing to replace", {"convert", "-f", "in.cut", "other.png"}, 0},
        {"a PNG over an old file", {"convert", "-f", "in.cut", "old.png"}, 2},
        {"--sync", {"convert", "--sync", "in.cut", "synced.ppm"}, 2},
        {"a new CUT and its palette", {"convert", "new.png", "back.cut"}, 0},
        {"a CUT and its palette over old ones", {"convert", "-f", "new.png", "back.cut"}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // LeakSanitizer cannot work under ptrace: a sanitized build runs without it here.
        std::vector<std::string> command{"strace", "-f", "-qq", "-e", "trace=fsync,fdatasync,sync,syncfs",
                                         "-E", "ASAN_OPTIONS=detect_leaks=0", "-o", (dir / "trace.txt").string(),
                                         HALOCUT_PATH};
        // The tool is named directly and not through toolCommand, so a wrapper set for the other
        // runs does not apply under strace.
        command.insert(command.end(), c.args.begin(), c.args.end());
        const ToolRun run = runProgram(command, dir.path());
        if (run.status == 127) {
            FAIL() << "strace is not installed (scripts/test.sh installs it)";
        }
        ASSERT_EQ(run.status, 0) << run.err;
        std::istringstream trace(slurp(dir / "trace.txt"));
        int fsyncs = 0;
        for (std::string line; std::getline(trace, line);) {
            // Matches the call's name with its opening bracket. When another thread interrupts a
            // call, strace prints a second line that says "resumed" without that bracket, so the
            // call is still counted once.
            fsyncs += line.find("sync(") != std::string::npos ? 1 : 0;
        }
        EXPECT_EQ(fsyncs, c.fsyncs) << slurp(dir / "trace.txt");
    }
}

TEST_F(Halocut, EachFailureIsOneLineWithItsCauseAndLeavesNoStrayFile) {
    writeCut(dir / "good.cut", 20, 6, 5);
    const Bytes good = halotest::readFileBytes(dir / "good.cut");
    halotest::writeFileBytes(dir / "text.cut", Bytes{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '\n'});
    // Five bytes are missing at the end, which damages the last row alone. Rows are counted from 0
    // in the messages, hence "row 5 of 6" below.
    halotest::writeFileBytes(dir / "short.cut", Bytes(good.begin(), good.begin() + static_cast<long>(good.size()) - 5));
    // Gives the short file a palette of its own, as a note about a missing palette would add a
    // second line to the single one expected.
    fs::copy_file(dir / "good.PAL", dir / "short.PAL");
    fs::create_directory(dir / "locked");
    fs::permissions(dir / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    // root writes anywhere; /sys is a folder that even root cannot write to.
    const std::string locked = ::access((dir / "locked").c_str(), W_OK) == 0 ? "/sys" : (dir / "locked").string();
    halotest::writeFileBytes(dir / "taken.png", Bytes{'m', 'i', 'n', 'e'});
    // 65,018 pixels with no two neighbours equal: the row's record would
    // pass 65,535 bytes.
    PngFixture wide = pngFixture(65018, 1, PNG_COLOR_TYPE_PALETTE, 1);
    wide.palette = {png_color{0, 0, 0}, png_color{255, 255, 255}};
    wide.rows.push_back(packSamples(std::vector<uint32_t>(65018, 0), 1));
    // Sets the odd pixels and leaves the even ones at 0. The first pixel is the highest bit of its
    // byte, so each full byte ends up as 0x55.
    for (std::size_t x = 1; x < 65018; x += 2) {
        wide.rows[0][x / 8] = static_cast<uint8_t>(wide.rows[0][x / 8] | (0x80 >> (x % 8)));
    }
    writePng(dir / "wide.png", wide);

    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::vector<std::string> wantInMessage;
    };
    const std::vector<Case> cases = {
        {"missing file", {"convert", "absent.cut", "x.png"}, {"absent.cut", "No such file"}},
        {"not a CUT file", {"convert", "text.cut", "x.png"}, {"text.cut", "not a CUT file", "RESULT_INVALID_FILE"}},
        {"truncated file", {"convert", "short.cut", "x.png"}, {"short.cut", "truncated", "row 5 of 6"}},
        {"unwritable folder", {"convert", "good.cut", locked + "/x.png"}, {locked, "cannot create"}},
        {"existing output", {"convert", "good.cut", "taken.png"}, {"taken.png", "already exists", "-f"}},
        {"missing folder", {"convert", "good.cut", "nowhere/x.png"}, {"nowhere", "no such folder"}},
        {"missing folder for a batch", {"convert", "good.cut", "short.cut", "-o", "nowhere"}, {"nowhere", "no such folder"}},
        {"a row too long for its record", {"convert", "wide.png", "wide.cut"}, {"wide.cut", "RESULT_ENCODE_FAILED"}},
        // With -f too, a failed conversion leaves the existing output as it was.
        {"failed input over an output with -f", {"convert", "-f", "short.cut", "taken.png"}, {"short.cut", "truncated"}},
        {"failed save over a CUT and PAL with -f", {"convert", "-f", "wide.png", "good.cut"}, {"RESULT_ENCODE_FAILED"}},
        {"info on a missing file", {"info", "absent.cut"}, {"absent.cut", "No such file"}},
        {"check of a truncated file", {"check", "short.cut"}, {"short.cut", "truncated"}},
    };
    // The listing before any run. Each failed command must leave exactly these names, so neither
    // an output nor a temporary file may remain.
    const std::set<std::string> before = entries(dir.path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ToolRun run = halocut(c.args, dir.path());
        EXPECT_EQ(run.status, 1);
        EXPECT_TRUE(run.out.empty()) << run.out;
        ASSERT_EQ(lines(run.err).size(), 1u) << run.err;
        // rfind with position 0 matches at the very start only, so this demands the prefix and not
        // merely its presence.
        EXPECT_EQ(run.err.rfind("halocut: ", 0), 0u) << run.err;
        for (const std::string& part : c.wantInMessage) {
            EXPECT_NE(run.err.find(part), std::string::npos) << "want '" << part << "' in: " << run.err;
        }
        EXPECT_EQ(entries(dir.path()), before);
        EXPECT_TRUE(entries(dir / "locked").empty());
    }
    // The names alone would not show that a file had been emptied or half replaced, so the
    // contents are compared as well, including those of the palette next to the CUT file.
    EXPECT_EQ(halotest::readFileBytes(dir / "taken.png"), (Bytes{'m', 'i', 'n', 'e'})) << "output destroyed";
    EXPECT_EQ(halotest::readFileBytes(dir / "good.cut"), good) << "output destroyed";
    EXPECT_EQ(halotest::readFileBytes(dir / "good.PAL"), halotest::readFileBytes(dir / "short.PAL"));
    fs::permissions(dir / "locked", fs::perms::owner_all);
}

TEST_F(Halocut, ForceReplacesTheOutputAndItsPalette) {
    writeCut(dir / "a.cut", 8, 3, 1);
    writeCut(dir / "b.cut", 8, 3, 2);
    ASSERT_EQ(halocut({"convert", "a.cut", "a.png"}, dir.path()).status, 0);
    // The output b.cut is there already, so the run without -f must stop and name it. The run with
    // -f then has to replace the palette too; if it did not, b.cut would be shown in the colours
    // of the old b.PAL.
    const ToolRun refused = halocut({"convert", "a.png", "b.cut"}, dir.path());
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("b.cut: already exists"), std::string::npos) << refused.err;
    ASSERT_EQ(halocut({"convert", "-f", "a.png", "b.cut"}, dir.path()).status, 0);
    EXPECT_EQ(halotest::readFileBytes(dir / "b.cut"), halotest::readFileBytes(dir / "a.cut"));
    EXPECT_EQ(halotest::readFileBytes(dir / "b.PAL"), halotest::readFileBytes(dir / "a.PAL"));
    EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"a.cut", "a.PAL", "a.png", "b.cut", "b.PAL"}));
}

TEST_F(Halocut, ABatchWithOneBadFileConvertsTheOthers) {
    std::vector<halotest::Image> images;
    for (const char* name : {"one", "two", "four", "five"}) {
        // The number of images so far is the seed, giving 0 to 3, so each file has its own picture
        // and a mix-up between parallel jobs would show in the comparison at the end.
        images.push_back(writeCut(dir / (std::string(name) + ".cut"), 12, 4, static_cast<uint32_t>(images.size())));
    }
    halotest::writeFileBytes(dir / "three.cut", Bytes{1, 0, 1, 0, 7, 7});
    fs::create_directory(dir / "out");
    const ToolRun run = halocut(
        {"convert", "--jobs", "3", "one.cut", "two.cut", "three.cut", "four.cut", "five.cut", "-o", "out"},
        dir.path());
    EXPECT_EQ(run.status, 1);
    ASSERT_EQ(lines(run.err).size(), 1u) << run.err;
    EXPECT_NE(run.err.find("three.cut"), std::string::npos) << run.err;
    EXPECT_EQ(entries(dir / "out"), (std::set<std::string>{"one.png", "two.png", "four.png", "five.png"}));
    int i = 0;
    for (const char* name : {"one", "two", "four", "five"}) {
        // The index advances with the names, which are in the same order as when the images were
        // made; "three" is left out of both lists.
        EXPECT_EQ(readPng(dir / "out" / (std::string(name) + ".png")).pixels, images[i++].pixels) << name;
    }
}

TEST_F(Halocut, ProgressBarOnlyOnATerminalAndNotWithQuiet) {
    for (const char* name : {"a", "b", "c"}) {
        writeCut(dir / (std::string(name) + ".cut"), 4, 2, 1);
    }
    // Standard error a terminal: the pseudo-terminal's other end reads it.
    const auto onTerminal = [&](const std::vector<std::string>& args) {
        int master = -1, slave = -1;
        EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        // Prepared before the fork, and kept in a variable because `argv` holds pointers into
        // these strings. After the fork the child has only to make a few system calls before it
        // becomes the tool.
        std::vector<std::string> words = toolCommand(args);
        std::vector<char*> argv = argvOf(words);
        const pid_t child = fork();
        if (child == 0) {
            ::close(master);
            if (::chdir(dir.path().c_str()) != 0) {
                // _exit and not exit: the child is a copy of the test process and must not run its
                // exit handlers or flush its buffers a second time.
                _exit(127);
            }
            ::dup2(slave, 2);
            ::execvp(argv[0], argv.data());
            _exit(127);
        }
        ::close(slave);
        std::string seen;
        char buffer[4096];
        // Ends when read returns 0 or an error; on Linux a terminal's master side reports an error
        // once no process holds the other end. For that the parent must have closed its own copy
        // above. Reading comes before waitpid, so the tool cannot get stuck on a full terminal
        // buffer while the test waits for it.
        for (ssize_t got; (got = ::read(master, buffer, sizeof buffer)) > 0;) {
            seen.append(buffer, static_cast<std::size_t>(got));
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        ::close(master);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << seen;
        return seen;
    };
    // Looks for the finished bar with its closing bracket and count. With -q there must be no
    // count at all, and with standard error on no terminal nothing may be written there, while the
    // three results still go to standard output.
    EXPECT_NE(onTerminal({"check", "a.cut", "b.cut", "c.cut"}).find("] 3/3"), std::string::npos);
    EXPECT_EQ(onTerminal({"check", "-q", "a.cut", "b.cut", "c.cut"}).find("/3"), std::string::npos);
    const ToolRun piped = halocut({"check", "a.cut", "b.cut", "c.cut"}, dir.path());
    EXPECT_TRUE(piped.err.empty()) << piped.err;
    EXPECT_EQ(lines(piped.out).size(), 3u);
}

TEST_F(Halocut, InfoJsonParsesAndDescribesTheImageAndItsPalette) {
    writeCut(dir / "with palette.cut", 641, 3, 1);
    writeCut(dir / "no palette.cut", 5, 3, 2);
    fs::remove(dir / "no palette.PAL");
    // A quote in the file name has to be escaped in the JSON; without that the parser below would
    // fail or read a different name.
    halotest::writeFileBytes(dir / "\"quoted\".cut", halotest::readFileBytes(dir / "no palette.cut"));
    halotest::writeFileBytes(dir / "\"quoted\".PAL", Bytes(100, 0x41));  // not a palette file
    const ToolRun run = halocut({"info", "--json", "with palette.cut", "no palette.cut", "\"quoted\".cut", "absent.cut"},
                            dir.path());
    // One file cannot be read, so the status is 1, yet that file still gets an object on standard
    // output and the others are described in full.
    EXPECT_EQ(run.status, 1);
    const std::vector<std::string> objects = lines(run.out);
    ASSERT_EQ(objects.size(), 4u) << run.out;
    struct Want {
        std::string file;
        long long width, height, imageSize;
        std::string palette, status;
    };
    // The image size counts rows rounded up to a multiple of 4 bytes: 641 becomes 644 and, times 3
    // rows, 1932; 5 becomes 8 and gives 24.
    const std::vector<Want> wants = {{"with palette.cut", 641, 3, 644 * 3, "with palette.PAL", "found"},
                                     {"no palette.cut", 5, 3, 24, "no palette.PAL", "missing"},
                                     {"\"quoted\".cut", 5, 3, 24, "\"quoted\".PAL", "invalid"}};
    for (std::size_t i = 0; i < wants.size(); ++i) {
        SCOPED_TRACE(objects[i]);
        Json json;
        ASSERT_TRUE(JsonParser(objects[i]).parse(json));
        EXPECT_EQ(json["file"].str(), wants[i].file);
        EXPECT_EQ(json["width"].num(), wants[i].width);
        EXPECT_EQ(json["height"].num(), wants[i].height);
        EXPECT_EQ(json["bitsPerPixel"].num(), 8);
        EXPECT_EQ(json["imageSize"].num(), wants[i].imageSize);
        EXPECT_EQ(json["compression"].str(), "None");
        EXPECT_EQ(json["palette"]["file"].str(), wants[i].palette);
        EXPECT_EQ(json["palette"]["status"].str(), wants[i].status);
    }
    Json failed;
    ASSERT_TRUE(JsonParser(objects[3]).parse(failed)) << objects[3];
    EXPECT_EQ(failed["file"].str(), "absent.cut");
    EXPECT_NE(failed["error"].str().find("No such file"), std::string::npos);
}

TEST_F(Halocut, CompanionPaletteIsFoundAsReadersFindIt) {
    // ".PAL" first, then ".pal"; a missing one gives grey, said once.
    const Palette upper = halotest::testPalette(21);
    const Palette lower = halotest::testPalette(22);
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, const Palette*>> palettes;  // extension, colours
        const Palette* want;                                            // null: grey
    };
    // The case without a palette file points at this table, and comparing addresses later tells
    // whether the note about grey is expected.
    const Palette grey = halotest::greyPalette();
    const std::vector<Case> cases = {
        {"upper case", {{".PAL", &upper}}, &upper},
        {"lower case", {{".pal", &lower}}, &lower},
        {"both: upper case first", {{".PAL", &upper}, {".pal", &lower}}, &upper},
        {"none", {}, &grey},
    };
    // A plain name, one with a space and characters outside ASCII, and a long one inside a long
    // folder name. In the last the slash makes a subfolder, which is why create_directories is
    // called for the image's parent.
    for (const std::string& base : {std::string("plain"), std::string("with space é ü 雪"),
                                    std::string(200, 'n') + "/" + std::string(120, 'm')}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name + " / " + base.substr(0, 20));
            // A new folder for each case, so that a palette file from the case before cannot be
            // picked up.
            halotest::TempDir here;
            const fs::path image = here / (base + ".cut");
            fs::create_directories(image.parent_path());
            // Indices from both ends of the palette, so a table that is cut short or shifted would
            // show.
            const Bytes pixels = {0, 1, 2, 3, 250, 251, 252, 253, 254, 255};
            halotest::writeFileBytes(image, halotest::CutBuilder(10, 1).row(literalRow(pixels)).bytes());
            for (const auto& [extension, palette] : c.palettes) {
                halotest::writeFileBytes(here / (base + extension), halotest::palFileBytes(*palette));
            }
            const ToolRun run = halocut({"convert", image.string(), (here / "out.ppm").string()});
            ASSERT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(run.err.find("grey") != std::string::npos, c.want == &grey) << run.err;
            EXPECT_LE(lines(run.err).size(), 1u) << run.err;
            const std::string ppm = slurp(here / "out.ppm");
            const std::string header = "P6\n10 1\n255\n";
            // Ten pixels of three bytes follow the header, and the size must match exactly before
            // single bytes are looked at.
            ASSERT_EQ(ppm.size(), header.size() + 30);
            EXPECT_EQ(ppm.substr(0, header.size()), header);
            for (std::size_t i = 0; i < pixels.size(); ++i) {
                const PaletteQuad& colour = (*c.want)[pixels[i]];
                EXPECT_EQ(static_cast<uint8_t>(ppm[header.size() + 3 * i]), colour.red) << i;
                EXPECT_EQ(static_cast<uint8_t>(ppm[header.size() + 3 * i + 1]), colour.green) << i;
                EXPECT_EQ(static_cast<uint8_t>(ppm[header.size() + 3 * i + 2]), colour.blue) << i;
            }
        }
    }
}

TEST_F(Halocut, NamesWithSpacesAndNonAsciiConvertBothWays) {
    const std::string name = "été 2024 – ☃ photo";
    fs::create_directory(dir / "dossier élève");
    const halotest::Image image = writeCut(dir / "dossier élève" / (name + ".cut"), 9, 4, 9);
    const ToolRun toPng = halocut({"convert", "dossier élève/" + name + ".cut", "dossier élève/" + name + ".png"},
                              dir.path());
    ASSERT_EQ(toPng.status, 0) << toPng.err;
    // The output ends in an upper-case ".CUT", so the tool has to recognise the extension in
    // either case and still name the palette file after the stem, with ".PAL".
    const ToolRun toCut = halocut({"convert", "dossier élève/" + name + ".png", "copie " + name + ".CUT"}, dir.path());
    ASSERT_EQ(toCut.status, 0) << toCut.err;
    EXPECT_EQ(halotest::readFileBytes(dir / ("copie " + name + ".CUT")),
              halotest::readFileBytes(dir / "dossier élève" / (name + ".cut")));
    EXPECT_EQ(halotest::readFileBytes(dir / ("copie " + name + ".PAL")), halotest::palFileBytes(image.palette));
}

TEST_F(Halocut, NamesThatAreNotUtf8StillConvertBothWays) {
    // Such names have no UTF-16 form for the kernel: the tool reaches them
    // another way, and the companion palette is still found.
    const std::string input = "latin1 \xE9t\xE9.cut";
    const std::string folder = "sortie \xFF";
    const halotest::Image image = writeCut(dir / "plain.cut", 10, 3, 13);
    // The image is first written under a plain name and then renamed, because writeCut passes the
    // path on as UTF-16, which this name does not have. The palette gets the same stem, or it
    // would no longer belong to the image.
    fs::rename(dir / "plain.cut", dir / input);
    fs::rename(dir / "plain.PAL", dir / "latin1 \xE9t\xE9.PAL");
    fs::create_directory(dir / folder);
    const ToolRun toPng = halocut({"convert", input, folder + "/x.png"}, dir.path());
    ASSERT_EQ(toPng.status, 0) << toPng.err;
    EXPECT_TRUE(toPng.err.empty()) << toPng.err;  // no grey: the palette was found
    const ToolRun toCut = halocut({"convert", folder + "/x.png", folder + "/y.cut"}, dir.path());
    ASSERT_EQ(toCut.status, 0) << toCut.err;
    EXPECT_EQ(halotest::readFileBytes(dir / folder / "y.cut"), halotest::readFileBytes(dir / input));
    EXPECT_EQ(halotest::readFileBytes(dir / folder / "y.PAL"), halotest::palFileBytes(image.palette));
    EXPECT_EQ(entries(dir / folder), (std::set<std::string>{"x.png", "y.cut", "y.PAL"}));
}

// A palette PNG of `width` x `height` pixels of colour 0 that costs its
// writer next to nothing however large: the rows are compressed once, 64 at
// a time after a full flush, which makes the compressed stretch stand alone,
// and that stretch is repeated. The stream is left without its end: a reader
// stops with an error after the last row.
void writeLongPng(const fs::path& path, uint32_t width, uint32_t height) {
    // PNG stores its numbers with the highest byte first.
    const auto bigEndian = [](Bytes& out, uint32_t value) {
        for (const int shift : {24, 16, 8, 0}) {
            out.push_back(static_cast<uint8_t>(value >> shift));
        }
    };
    Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    // Appends one chunk: the length of the data, the four letters of the type, the data, and a
    // checksum. The checksum covers type and data but not the length, which is why the two are
    // joined in `body` first.
    const auto chunk = [&](const char* type, const Bytes& data) {
        bigEndian(png, static_cast<uint32_t>(data.size()));
        Bytes body(type, type + 4);
        body.insert(body.end(), data.begin(), data.end());
        png.insert(png.end(), body.begin(), body.end());
        bigEndian(png, static_cast<uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))));
    };
    Bytes header;
    bigEndian(header, width);
    bigEndian(header, height);
    header.insert(header.end(), {8, PNG_COLOR_TYPE_PALETTE, 0, 0, 0});
    chunk("IHDR", header);
    chunk("PLTE", Bytes(256 * 3, 0x40));
    constexpr uint32_t kRowsAtOnce = 64;
    // For a width of 16,384 this is 64 rows of 16,385 bytes, about a megabyte, and it is the
    // largest amount of pixel data that is ever held or compressed at once.
    Bytes rows(std::size_t{width + 1} * kRowsAtOnce, 0);  // filter byte 0, then the row
    z_stream stream{};
    ASSERT_EQ(deflateInit(&stream, 1), Z_OK);
    const auto compress = [&] {
        Bytes out(rows.size() + 1024);
        stream.next_in = rows.data();
        stream.avail_in = static_cast<uInt>(rows.size());
        stream.next_out = out.data();
        stream.avail_out = static_cast<uInt>(out.size());
        EXPECT_EQ(deflate(&stream, Z_FULL_FLUSH), Z_OK);
        out.resize(out.size() - stream.avail_out);
        return out;
    };
    // The order matters: the first result begins with the zlib header, which may occur once in the
    // stream, while the second has none and can be repeated as often as needed.
    const Bytes first = compress();  // with the stream's header
    const Bytes again = compress();
    deflateEnd(&stream);
    Bytes data = first;
    // One stretch is already in `data`, so counting starts at 64. A height of 65,535 takes 1,023
    // more, 1,024 in all or 65,536 rows: the count is rounded up, so the image never lacks rows.
    for (uint32_t done = kRowsAtOnce; done < height; done += kRowsAtOnce) {
        data.insert(data.end(), again.begin(), again.end());
    }
    chunk("IDAT", data);
    halotest::writeFileBytes(path, png);
}

TEST_F(Halocut, ASignalMidwayLeavesNoTemporaryFile) {
#if defined(__SANITIZE_ADDRESS__)
    // halocut's handler leaves the process no free descriptor while it
    // removes its temporaries, and the sanitizers' checks in the threads still
    // saving need one (a pipe, to test whether memory can be read): they then
    // report a fault of their own and end the process before the handler.
    // Valgrind's run of this test covers the handler under a memory checker.
    GTEST_SKIP() << "not with the sanitizers, which need free descriptors themselves";
#endif
    // The PNG is long enough to be caught with its temporary CUT and PAL
    // files in place: seconds of rows, in a file of a few megabytes.
    const fs::path input = dir / "long.png";
    // About 1.07 billion pixels, more than the tool accepts by default, which is why the command
    // below sets --max-pixels to 0.
    writeLongPng(input, 16384, 65535);
    fs::create_directory(dir / "out");

    std::vector<std::string> words =
        toolCommand({"convert", "--max-pixels", "0", input.string(), (dir / "out" / "x.cut").string()});
    std::vector<char*> argv = argvOf(words);
    // Built before the fork, so that the child has no memory to allocate between fork and exec.
    const std::string errPath = (dir / "stderr").string();
    const pid_t child = fork();
    if (child == 0) {
        // The child's messages go to a file, as there is no ToolRun to collect them; the file is
        // shown if the signal check fails.
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(err, 2);
        ::execvp(argv[0], argv.data());
        _exit(127);
    }
    ASSERT_GT(child, 0);
    bool started = false;
    // Looks at the folder every 10 ms, up to 6,000 times, so for at least a minute before giving
    // up. The long limit allows for slow runs under a wrapper.
    for (int wait = 0; wait < 6000 && !started; ++wait) {
        started = entries(dir / "out").size() == 2;  // the CUT and its PAL, under temporary names
        if (!started) {
            ::usleep(10000);
        }
    }
    // EXPECT and not ASSERT: even when the files never appeared, the child must still be stopped
    // and waited for below.
    EXPECT_TRUE(started);
    ::kill(child, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The tool has to end by the signal itself and not by an ordinary exit, so that whoever
    // started it can see that it was interrupted. Its temporaries must be gone all the same.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status << ": " << slurp(errPath);
    EXPECT_TRUE(entries(dir / "out").empty());
}

// ---------------------------------------------------------------- manual page

// The name parts of a help's list under `heading` ("Commands:", "Options:"):
// "convert IN... -o DIR", "-j, --jobs N".
std::vector<std::string> helpList(const std::string& help, const std::string& heading) {
    std::vector<std::string> names;
    bool inList = false;
    for (const std::string& line : lines(help)) {
        if (!inList) {
            // The heading has to be the whole line. The list starts on the line after it and ends
            // at the first empty one.
            inList = line == heading;
            continue;
        }
        if (line.empty()) {
            break;
        }
        // Names are indented by exactly two spaces; deeper lines carry on a description and are
        // passed over.
        if (line.rfind("  ", 0) == 0 && line[2] != ' ') {
            // The name ends where two spaces come together: "  -j, --jobs N  text" gives "-j,
            // --jobs N". Without such a gap the length is huge and substr takes the rest of the
            // line.
            names.push_back(line.substr(2, line.find("  ", 2) - 2));
        }
    }
    return names;
}

// The long options among words: "--jobs" of "-j, --jobs N".
std::set<std::string> longOptions(const std::string& text) {
    std::set<std::string> found;
    std::istringstream words(text);
    for (std::string word; words >> word;) {
        const std::size_t start = word.find("--");
        // A bare "--" is no option name and is left out.
        if (start != std::string::npos && start + 2 < word.size()) {
            // Cuts the word at the first character that cannot be part of a name, so "--jobs,"
            // gives "--jobs" and "--max-pixels=N" gives "--max-pixels", while the inner dash
            // stays.
            const std::size_t end = word.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-", start + 2);
            found.insert(word.substr(start, end == std::string::npos ? std::string::npos : end - start));
        }
    }
    return found;
}

// A line of the manual's source without its markup: bold, underline, line
// breaks and escapes.
std::string plainText(const std::string& line) {
    std::string text;
    for (std::size_t i = 0; i < line.size(); ++i) {
        // A backslash makes the next character literal, so that one is copied even if it is a star
        // or an underscore. "*-j*, *--jobs* _N_" comes out as "-j, --jobs N", the form in which
        // the help prints it.
        if (line[i] == '\\' && i + 1 < line.size()) {
            text += line[++i];
        } else if (line[i] != '*' && line[i] != '_') {
            text += line[i];
        }
    }
    if (text.size() >= 2 && text.compare(text.size() - 2, 2, "++") == 0) {
        text.resize(text.size() - 2);
    }
    return text;
}

struct ManualLists {
    std::set<std::string> forms;                            // "convert IN... -o DIR"
    std::map<std::string, std::set<std::string>> options;  // a command's "Options:" line
    std::set<std::string> entries;                          // "-j, --jobs N" under OPTIONS
};

ManualLists readManual(const fs::path& path) {
    // Goes through the page once, keeping three things from line to line: the section, the command
    // last seen, and whether an "Options:" list is still going on.
    ManualLists manual;
    std::string section;
    std::string command;
    bool inOptionsLine = false;
    for (const std::string& line : lines(slurp(path))) {
        if (line.rfind("# ", 0) == 0) {
            section = line.substr(2);
            continue;
        }
        const std::string text = plainText(line);
        if (section == "COMMANDS") {
            // In COMMANDS a line without a leading tab is a form of a command, and its first word
            // names the command. Several forms of one command add to the same set of options.
            if (!line.empty() && line[0] != '\t') {
                manual.forms.insert(text);
                command = text.substr(0, text.find(' '));
            } else if (inOptionsLine || text.rfind("\tOptions:", 0) == 0) {
                for (const std::string& option : longOptions(text)) {
                    manual.options[command].insert(option);
                }
                // The list of options may cover several lines and ends with the line whose last
                // character is a full stop, so the page must close it with one.
                inOptionsLine = text.back() != '.';
            }
        } else if (section == "OPTIONS" && line.rfind("*-", 0) == 0) {
            manual.entries.insert(text);
        }
    }
    return manual;
}

TEST_F(Halocut, ManualPageListsWhatTheHelpLists) {
    const fs::path source = fs::path(HALO_SOURCE_DIR) / "docs/halocut.1.scd";
    const ManualLists manual = readManual(source);
    const std::string mainHelp = halocut({"--help"}, dir.path()).out;
    std::set<std::string> forms;
    std::map<std::string, std::set<std::string>> options;
    // Hides the entries() function inside this test, which has no need to list a folder.
    std::set<std::string> entries;
    // The options of the main help are gathered together with those of the single commands, since
    // the page has one OPTIONS section for them all.
    for (const std::string& entry : helpList(mainHelp, "Options:")) {
        entries.insert(entry);
    }
    for (const std::string& form : helpList(mainHelp, "Commands:")) {
        forms.insert(form);
        const std::string command = form.substr(0, form.find(' '));
        for (const std::string& entry : helpList(halocut({"help", command}, dir.path()).out, "Options:")) {
            entries.insert(entry);
            for (const std::string& option : longOptions(entry)) {
                options[command].insert(option);
            }
        }
    }
    // Without these two checks a change in the layout of the help or the page could leave the
    // lists empty, and comparing nothing with nothing would pass.
    ASSERT_GE(forms.size(), 4u) << mainHelp;
    ASSERT_FALSE(manual.entries.empty()) << "no options read from " << source;

    // Says what to add where, and what is no longer there.
    std::string differences;
    const auto compare = [&](const std::set<std::string>& help, const std::set<std::string>& page,
                             const std::string& where) {
        for (const std::string& name : help) {
            if (page.count(name) == 0) {
                differences += "'" + name + "' is in halocut's help but not in " + where + "\n";
            }
        }
        for (const std::string& name : page) {
            if (help.count(name) == 0) {
                differences += "'" + name + "' is in " + where + " but not in halocut's help\n";
            }
        }
    };
    compare(forms, manual.forms, "the manual's COMMANDS");
    compare(entries, manual.entries, "the manual's OPTIONS");
    for (const auto& [command, names] : options) {
        const auto page = manual.options.find(command);
        // A command with no Options line in the page is compared with an empty set, so its options
        // are all reported as missing.
        compare(names, page == manual.options.end() ? std::set<std::string>{} : page->second,
                "the Options line of " + command + " in the manual's COMMANDS");
    }
    EXPECT_EQ(differences, "") << "docs/halocut.1.scd lists the commands and options of halocut's help";
}

TEST_F(Halocut, PpmGoesToStandardOutputOrAFileWholeAtEverySize) {
    // The rows are written in buffers of at least 256 KiB on a thread of
    // their own: images within one buffer, over several, and of an odd width
    // whose rows straddle the buffers' ends.
    struct Case {
        uint32_t width;
        int32_t height;
    };
    // The samples take 63, 900,000 and 1,199,799 bytes, against 262,144 in a buffer of 256 KiB. A
    // row of the last image is 999 bytes, which does not divide the buffer evenly.
    for (const Case c : {Case{7, 3}, Case{1000, 300}, Case{333, 1201}}) {
        for (const bool toFile : {false, true}) {
            SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height) + (toFile ? " to a file" : ""));
            halotest::TempDir here;
            const halotest::Image image = writeCut(here / "pipe.cut", c.width, c.height, c.width);
            const ToolRun run = halocut({"convert", "pipe.cut", toFile ? "out.ppm" : "-"}, here.path());
            ASSERT_EQ(run.status, 0) << run.err;
            std::string want = "P6\n" + std::to_string(c.width) + " " + std::to_string(c.height) + "\n255\n";
            // Built from the image in memory, one palette lookup for each pixel, so nothing but
            // the tool itself takes part in making the output under test.
            for (const uint8_t index : image.pixels) {
                want += static_cast<char>(image.palette[index].red);
                want += static_cast<char>(image.palette[index].green);
                want += static_cast<char>(image.palette[index].blue);
            }
            const std::string got = toFile ? slurp(here / "out.ppm") : run.out;
            ASSERT_EQ(got.size(), want.size());
            EXPECT_TRUE(got == want);
            std::set<std::string> files = {"pipe.cut", "pipe.PAL"};
            if (toFile) {
                files.insert("out.ppm");
            }
            EXPECT_EQ(entries(here.path()), files);
        }
    }
}

TEST_F(Halocut, AFailedWriteOfAPpmIsReported) {
    // A full device: the failure may show at any buffer, or only at the end.
    for (const int32_t height : {3, 400}) {
        SCOPED_TRACE(height);
        const std::string name = "full" + std::to_string(height) + ".cut";
        writeCut(dir / name, 1000, height, 5);
        // The shell is there for the redirection alone. The word after the script becomes $0 and
        // the rest become "$@", and exec puts the tool in the shell's place, so the status is the
        // tool's own.
        std::vector<std::string> words = {"/bin/sh", "-c", "exec \"$@\" >/dev/full", "sh"};
        for (std::string& word : toolCommand({"convert", name, "-"})) {
            words.push_back(std::move(word));
        }
        const ToolRun run = runProgram(words, dir.path());
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_NE(run.err.find("cannot write: "), std::string::npos) << run.err;
        EXPECT_EQ(lines(run.err).size(), 1u) << run.err;
    }
}

TEST_F(Halocut, PixelLimitStopsATinyFileThatClaimsAHugeImage) {
    // 65,535 x 5,000 in 25 KB: every row a single pixel, the rest kept from
    // the row before.
    halotest::CutBuilder huge(65535, 5000);
    for (int row = 0; row < 5000; ++row) {
        // A run packet for one pixel of index 7 and then the end of the row; the other 65,534
        // pixels have no data of their own.
        huge.row(Bytes{0x81, 0x07, 0x00});
    }
    halotest::writeFileBytes(dir / "huge.cut", huge.bytes());
    const ToolRun refused = halocut({"convert", "huge.cut", "huge.ppm"}, dir.path());
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("327,675,000 pixels"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("--max-pixels"), std::string::npos) << refused.err;
    // Being refused must come before any output is created, so the input is the only file there.
    EXPECT_EQ(entries(dir.path()), std::set<std::string>{"huge.cut"});

    const ToolRun lowered = halocut({"convert", "--max-pixels", "5", "huge.cut", "x.png"}, dir.path());
    EXPECT_EQ(lowered.status, 1);
    // The space after the 5 keeps a limit such as 50 from matching.
    EXPECT_NE(lowered.err.find("limit of 5 "), std::string::npos) << lowered.err;
}

TEST_F(Halocut, CheckNamesTheFirstBadRow) {
    writeCut(dir / "sound.cut", 6, 3, 1);
    // Row 2 of 4 gives 7 pixels in a 6-pixel row.
    halotest::writeFileBytes(dir / "bad row.cut", halotest::CutBuilder(6, 4)
                                                       .row({0x86, 1, 0})
                                                       .row({0x86, 2, 0})
                                                       .row({0x87, 3, 0})
                                                       .row({0x86, 4, 0})
                                                       .bytes());
    const ToolRun run = halocut({"check", "sound.cut", "bad row.cut"}, dir.path());
    EXPECT_EQ(run.status, 1);
    // The whole text of standard output is compared: the sound file is reported there, and the
    // damaged one must not appear in it at all.
    EXPECT_EQ(run.out, "sound.cut: ok, 6 x 3, palette sound.PAL\n");
    ASSERT_EQ(lines(run.err).size(), 1u) << run.err;
    EXPECT_NE(run.err.find("bad row.cut: row 2 of 4"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("RESULT_BAD_ROW"), std::string::npos) << run.err;
    EXPECT_EQ(halocut({"check", "sound.cut"}, dir.path()).status, 0);
}

TEST_F(Halocut, UsageErrorsExitWithTwoAndHelpWithZero) {
    struct Case {
        std::vector<std::string> args;
        std::string wantInMessage;
    };
    // None of the files named here exist. A status of 2 and not 1 thus shows that the command line
    // is judged before any file is opened.
    const std::vector<Case> wrong = {
        {{}, "Usage: halocut"},
        {{"frobnicate"}, "unknown command 'frobnicate'\n"},
        {{"convert", "only-one.cut"}, "convert needs an input and an output"},
        {{"convert", "a.cut", "b.png", "c.png"}, "use -o DIR"},
        {{"convert", "--jobs", "0", "a.cut", "b.png"}, "--jobs needs a number of at least 1, not '0'"},
        {{"convert", "-j0", "a.cut", "b.png"}, "--jobs needs a number of at least 1, not '0'"},
        {{"convert", "--to", "tiff", "a.cut", "b.tif"}, "--to takes png, ppm, gif, bmp or cut, not 'tiff'"},
        {{"convert", "--png-level", "10", "a.cut", "b.png"}, "--png-level takes auto, 0 to 9 or smallest, not '10'"},
        {{"convert", "--sync=yes", "a.cut", "b.png"}, "option --sync takes no value"},
        {{"convert", "a.cut", "b.png", "-j"}, "option -j needs a value"},
        {{"convert", "a.cut", "b.png", "--jobs"}, "option --jobs needs a value"},
        {{"convert", "--force=yes", "a.cut", "b.png"}, "option --force takes no value"},
        {{"convert", "-fx", "a.cut", "b.png"}, "unknown option '-x'"},
        {{"convert", "-o", "", "a.cut"}, "-o needs a folder"},
        {{"info"}, "info needs at least one file"},
        {{"info", "--bogus", "a.cut"}, "unknown option '--bogus'\n"},
        // Another command's option is not this one's.
        {{"check", "--json", "a.cut"}, "unknown option '--json'"},
        {{"help", "frobnicate"}, "no command 'frobnicate'\n"},
        {{"help", "info", "check"}, "help takes one command"},
        // A slip of typing gets the nearest name.
        {{"conver", "a.cut", "b.png"}, "unknown command 'conver'; did you mean 'convert'?"},
        {{"chekc", "a.cut"}, "did you mean 'check'?"},
        {{"help", "inf"}, "no command 'inf'; did you mean 'info'?"},
        {{"convert", "--forse", "a.cut", "b.png"}, "unknown option '--forse'; did you mean '--force'?"},
        {{"convert", "--max-pixel=5", "a.cut", "b.png"}, "did you mean '--max-pixels'?"},
        {{"info", "--jsno", "a.cut"}, "did you mean '--json'?"},
    };
    for (const Case& c : wrong) {
        std::string name;
        for (const std::string& arg : c.args) {
            name += arg + " ";
        }
        SCOPED_TRACE(name);
        const ToolRun run = halocut(c.args, dir.path());
        EXPECT_EQ(run.status, 2);
        EXPECT_TRUE(run.out.empty()) << run.out;
        EXPECT_NE(run.err.find(c.wantInMessage), std::string::npos) << "want '" << c.wantInMessage << "' in: " << run.err;
        // With no arguments at all the tool prints its usage, which has neither the prefix nor the
        // pointer to further help that the other messages carry.
        if (!c.args.empty()) {
            EXPECT_EQ(run.err.rfind("halocut: ", 0), 0u) << run.err;
            EXPECT_NE(run.err.find("' for more information.\n"), std::string::npos) << run.err;
        }
    }
    for (const std::string command : {"info", "convert", "check", "help"}) {
        SCOPED_TRACE(command);
        const ToolRun run = halocut({command, "--help"}, dir.path());
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out.rfind("Usage: halocut " + command, 0), 0u) << run.out;
        EXPECT_NE(run.out.find("\nOptions:\n"), std::string::npos) << run.out;
        const ToolRun viaHelp = halocut({"help", command}, dir.path());
        EXPECT_EQ(viaHelp.status, 0);
        // The help of a command has three spellings, and all of them must print the same text.
        EXPECT_EQ(viaHelp.out, run.out);
        EXPECT_EQ(halocut({command, "-h"}, dir.path()).out, run.out);
    }
    const ToolRun mainHelp = halocut({"--help"}, dir.path());
    EXPECT_EQ(mainHelp.status, 0);
    EXPECT_EQ(mainHelp.out.rfind("Usage: halocut COMMAND", 0), 0u) << mainHelp.out;
    EXPECT_EQ(halocut({"help"}, dir.path()).out, mainHelp.out);
    for (const std::string spelling : {"--version", "-V"}) {
        const ToolRun version = halocut({spelling}, dir.path());
        EXPECT_EQ(version.status, 0);
        EXPECT_EQ(version.out, "halocut " HALO_VERSION "\n");
    }
    EXPECT_TRUE(entries(dir.path()).empty());
}

TEST_F(Halocut, OptionsFollowTheCommonConventions) {
    // Every spelling of "overwrite, quietly, two at a time, into out/": the
    // CUT files have no palette, so each conversion has a note for -q to
    // silence, and their outputs are there already, for -f to replace.
    writeCut(dir / "a.cut", 6, 2, 1);
    writeCut(dir / "b.cut", 6, 2, 2);
    // The palette files are removed on purpose; with them there would be no note, and nothing
    // would show whether -q had worked.
    fs::remove(dir / "a.PAL");
    fs::remove(dir / "b.PAL");
    fs::create_directory(dir / "out");
    // The last line differs from the others: it has no job count, gives the format in capitals,
    // and names the folder as the last argument instead of using -o.
    const std::vector<std::vector<std::string>> spellings = {
        {"-f", "-q", "-j", "2", "-o", "out", "a.cut", "b.cut"},
        {"-fq", "-j2", "-oout", "a.cut", "b.cut"},
        {"a.cut", "-qfj2", "b.cut", "-o", "out"},
        {"--force", "--quiet", "--jobs=2", "--output-dir=out", "a.cut", "b.cut"},
        {"--quiet", "--jobs", "2", "a.cut", "--force", "b.cut", "--output-dir", "out"},
        {"-qf", "--to=PNG", "a.cut", "b.cut", "out"},
    };
    for (const auto& spelling : spellings) {
        std::string name;
        for (const std::string& arg : spelling) {
            name += arg + " ";
        }
        SCOPED_TRACE(name);
        for (const char* output : {"out/a.png", "out/b.png"}) {
            // Both outputs are put back to three bytes that are no PNG before each spelling.
            // Reading a width of 6 afterwards shows that this run replaced them and not an earlier
            // one.
            halotest::writeFileBytes(dir / output, Bytes{'o', 'l', 'd'});
        }
        std::vector<std::string> args = {"convert"};
        args.insert(args.end(), spelling.begin(), spelling.end());
        const ToolRun run = halocut(args, dir.path());
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(readPng(dir / "out/a.png").width, 6u);
        EXPECT_EQ(readPng(dir / "out/b.png").width, 6u);
    }
    // Without -q the note is there: the spellings above were heard.
    fs::remove(dir / "out/a.png");
    EXPECT_NE(halocut({"convert", "a.cut", "out/a.png"}, dir.path()).err.find("note: no palette file"),
              std::string::npos);

    // After "--", what starts with a dash is a file.
    writeCut(dir / "-f.cut", 5, 2, 3);
    // Both names look like options that convert really has, -f and -j, so without the "--" they
    // would be taken for those.
    const ToolRun dashed = halocut({"convert", "-q", "--", "-f.cut", "-j.png"}, dir.path());
    EXPECT_EQ(dashed.status, 0) << dashed.err;
    EXPECT_EQ(readPng(dir / "-j.png").width, 5u);
}

}  // namespace
