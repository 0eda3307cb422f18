// halocut convert --rescue and check --rescue, run as a user runs them: a
// damaged CUT file made here is refused as before without --rescue, and
// with it gives every intact row, the report on standard error (or as JSON
// on standard output), a repaired CUT image and its palette that a plain
// load takes, and exit status 0 when an output was written.

#include <gtest/gtest.h>

#include <cstdint>
#include <cctype>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "drhalo/host.hpp"
#include "drhalo/records.hpp"
#include "tool_run.hpp"
#include "toolkit.hpp"

#ifndef HALOCUT_PATH
#error "halocut_rescue_test needs the halocut target"
#endif

namespace {

namespace fs = std::filesystem;
using halotest::Bytes;

// Runs the tool as a separate process with cwd as its working directory, so the tests can pass
// bare file names and later find the outputs in their own temporary folder.
halotest::ToolRun halocut(const std::vector<std::string>& args, const fs::path& cwd) {
    halotest::RunOptions options;
    options.cwd = cwd;
    // Standard input is at its end from the start, so a run that tried to read it could not hang
    // the test.
    options.input = "/dev/null";
    return halotest::runCommand(halotest::wrappedCommand(HALOCUT_PATH, args), options);
}

const drhalo::Module& module() {
    return halotest::Module::host();
}

// A 64 x 40 image whose rows differ, saved with its palette.
struct Fixture {
    drhalo::Image image;
    drhalo::SavedBytes saved;
    // Indexed by row: the offsets in saved.cut where the row's record starts, at its length field,
    // and where it ends, one past its last byte.
    std::vector<std::pair<uint64_t, uint64_t>> records;
};

// Built on the first call and then shared by the tests in this process. It is const, so a test
// that needs damaged bytes works on a copy.
const Fixture& fixture() {
    static const Fixture made = [] {
        Fixture f;
        f.image.width = 64;
        f.image.height = 40;
        for (uint32_t y = 0; y < 40; ++y) {
            for (uint32_t x = 0; x < 64; ++x) {
                // Row y holds runs of 1 + y % 7 equal pixels, with y added so that rows differ.
                // Row 10 has runs of four: 10 for x = 0 to 3, then 23, up to 205 for x = 60 to 63.
                // Larger sums wrap at 256.
                f.image.indices.push_back(static_cast<uint8_t>((x / (1 + y % 7)) * 13 + y));
            }
        }
        f.image.palette = drhalo::records::toColours(halotest::testPalette(5));
        f.saved = drhalo::saveImageToMemory(module(), f.image).value();
        // Records start after the 6-byte header. Each opens with a 16-bit little-endian length
        // that does not count its own two bytes: a first record with length bytes 0x21 0x00 would
        // run from 6 to 6 + 2 + 33 = 41.
        uint64_t at = 6;
        for (uint32_t y = 0; y < 40; ++y) {
            const uint64_t end = at + 2 + (f.saved.cut[at] | (f.saved.cut[at + 1] << 8));
            f.records.emplace_back(at, end);
            at = end;
        }
        return f;
    }();
    return made;
}

// The fixture with row 10's records' bytes deleted in part: rows 0-9 and
// 11-39 intact, row 10 broken.
Bytes damagedFile() {
    const Fixture& f = fixture();
    Bytes bytes = f.saved.cut;
    const auto [start, end] = f.records[10];
    // Removes three bytes, keeping the length field and the first two data bytes. The length still
    // counts the missing bytes, so following it from row 10 ends three bytes inside row 11's
    // record; the later rows are intact but no longer where the lengths lead.
    bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(start + 4), bytes.begin() + static_cast<std::ptrdiff_t>(start + 7));
    return bytes;
}

// y must be below the image's height. The index is widened before the multiplication; with a width
// of 64, row 10 is the range 640 to 704.
std::vector<uint8_t> rowOf(const drhalo::Image& image, uint32_t y) {
    return {image.indices.begin() + std::size_t{y} * image.width, image.indices.begin() + std::size_t{y + 1} * image.width};
}

// A binary PPM's pixels, as RGB bytes.
Bytes ppmPixels(const fs::path& path) {
    const Bytes bytes = halotest::readFileBytes(path);
    std::size_t at = 0;
    // Steps over the four header fields: magic, width, height and maximum value. It expects a
    // header without comment lines, whose words would be counted as fields.
    for (int fields = 0; fields < 4; ++fields) {
        while (at < bytes.size() && std::isspace(bytes[at])) {
            ++at;
        }
        while (at < bytes.size() && !std::isspace(bytes[at])) {
            ++at;
        }
    }
    // Exactly one whitespace byte ends the header. Skipping more would eat pixels whose value
    // happens to be a whitespace code, such as 10.
    return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(at + 1), bytes.end());
}

TEST(HalocutRescue, WithoutRescueADamagedFileIsRefusedAsBefore) {
    halotest::TempDir dir;
    halotest::writeFileBytes(dir / "broken.cut", damagedFile());
    // Status 1 is for a file that cannot be taken, 2 for a wrong command line: --fill or --json
    // without --rescue, or a fill of 256, one past the largest index a byte holds.
    const struct {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{"convert", "broken.cut", "out.png"}, 1},
        {{"convert", "broken.cut", "out.cut"}, 1},
        {{"check", "broken.cut"}, 1},
        {{"convert", "--fill", "3", "broken.cut", "out.png"}, 2},
        {{"check", "--json", "broken.cut"}, 2},
        {{"convert", "--rescue", "--fill", "256", "broken.cut", "out.png"}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        const auto run = halocut(c.args, dir.path());
        EXPECT_EQ(run.status, c.status) << run.err;
        // The cases share one folder, so this also catches a partial or temporary output left by a
        // failed run.
        EXPECT_EQ(halotest::namesIn(dir.path()), std::set<std::string>{"broken.cut"});
    }
}

TEST(HalocutRescue, ConvertWritesEveryIntactRowAndSaysWhatCameBack) {
    halotest::TempDir dir;
    halotest::writeFileBytes(dir / "broken.cut", damagedFile());
    // The palette lies beside the damaged image under its base name; the palette checks on both
    // outputs below depend on it.
    halotest::writeFileBytes(dir / "broken.PAL", fixture().saved.pal);
    const auto run = halocut({"convert", "--rescue", "--fill", "77", "broken.cut", "fixed.cut"}, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "");
    // rfind with position 0 is a prefix test, leaving the rest of the report free.
    EXPECT_EQ(run.err.rfind("halocut: broken.cut: rescued 39 of 40 rows exactly, 1 in part (row 10)", 0), 0u)
        << run.err;
    // The repaired pair is a sound CUT image that a plain load takes.
    const auto loaded = drhalo::loadImage(module(), drhalo::Source::file(halotest::utf8(dir / "fixed.cut")));
    ASSERT_TRUE(loaded.ok()) << loaded.error().describe();
    EXPECT_EQ(loaded->paletteStatus, drhalo::PaletteStatus::Found);
    EXPECT_EQ(loaded->palette, fixture().image.palette);
    for (uint32_t y = 0; y < 40; ++y) {
        if (y != 10) {
            EXPECT_EQ(rowOf(loaded.value(), y), rowOf(fixture().image, y)) << y;
        }
    }
    const std::vector<uint8_t> partial = rowOf(loaded.value(), 10);
    // Row 10 originally ends in 205 and holds no 77 anywhere, so this value shows the fill at
    // work.
    EXPECT_EQ(partial.back(), 77);

    // To PPM, in the palette's colours, the same rows.
    const auto ppm = halocut({"convert", "--rescue", "broken.cut", "fixed.ppm"}, dir.path());
    ASSERT_EQ(ppm.status, 0) << ppm.err;
    const Bytes rgb = ppmPixels(dir / "fixed.ppm");
    ASSERT_EQ(rgb.size(), 64u * 40 * 3);
    // The last row lies well past the damage, so a row lost or shifted on the way would show here.
    // Its first pixel is at byte 39 * 64 * 3 = 7488.
    for (uint32_t x = 0; x < 64; ++x) {
        const drhalo::Colour colour = fixture().image.palette[fixture().image.indices[39 * 64 + x]];
        EXPECT_EQ(rgb[(39 * 64 + x) * 3], colour.red);
        EXPECT_EQ(rgb[(39 * 64 + x) * 3 + 2], colour.blue);
    }
    // An existing output is kept without -f, as without --rescue.
    const auto again = halocut({"convert", "--rescue", "broken.cut", "fixed.cut"}, dir.path());
    EXPECT_EQ(again.status, 1);
}

TEST(HalocutRescue, JsonAndCheckGiveTheReportsFields) {
    halotest::TempDir dir;
    halotest::writeFileBytes(dir / "broken.cut", damagedFile());
    halotest::writeFileBytes(dir / "sound.cut", fixture().saved.cut);
    // A uniform block with no valid CUT structure, which even a rescue must turn down.
    halotest::writeFileBytes(dir / "photo.cut", Bytes(3000, 0x5A));
    const auto check = halocut({"check", "--rescue", "broken.cut", "sound.cut"}, dir.path());
    EXPECT_EQ(check.status, 0) << check.err;
    const std::vector<std::string> said = halotest::lines(check.out);
    ASSERT_EQ(said.size(), 2u) << check.out;
    EXPECT_EQ(said[0].rfind("broken.cut: rescued 39 of 40 rows exactly, 1 in part (row 10)", 0), 0u) << said[0];
    EXPECT_EQ(said[1], "sound.cut: rescued 40 of 40 rows exactly");
    // The same three files as before: check reports without writing anything.
    EXPECT_EQ(halotest::namesIn(dir.path()), (std::set<std::string>{"broken.cut", "photo.cut", "sound.cut"}));

    const auto json = halocut({"check", "--rescue", "--json", "broken.cut", "photo.cut"}, dir.path());
    // One file that cannot be rescued sets the status for the whole run, yet the other still gets
    // its object, in argument order.
    EXPECT_EQ(json.status, 1);
    const std::vector<std::string> objects = halotest::lines(json.out);
    ASSERT_EQ(objects.size(), 2u) << json.out;
    EXPECT_EQ(objects[0].rfind(R"({"file":"broken.cut","width":64,"height":40,"rows_exact":39,"rows_partial":1,)", 0),
              0u)
        << objects[0];
    // Rows are given as ranges with both ends included, so row 10 alone is [10,10].
    EXPECT_NE(objects[0].find(R"("partial_rows":[[10,10]])"), std::string::npos) << objects[0];
    EXPECT_EQ(objects[1].rfind(R"({"file":"photo.cut","error":"not a CUT file)", 0), 0u) << objects[1];

    // With -o and --to no output name is given; the tool forms broken.ppm from the input's name.
    const auto converted = halocut({"convert", "--rescue", "--json", "-o", ".", "--to", "ppm", "broken.cut"}, dir.path());
    EXPECT_EQ(converted.status, 0) << converted.err;
    EXPECT_EQ(halotest::lines(converted.out).size(), 1u);
    EXPECT_EQ(converted.out.rfind(R"({"file":"broken.cut",)", 0), 0u) << converted.out;
    EXPECT_TRUE(fs::exists(dir / "broken.ppm"));
}

}  // namespace
