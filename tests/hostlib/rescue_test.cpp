// The rescue of damaged CUT files: the damages an archive's files meet
// (cut short, a byte changed, a sector zeroed or overwritten, bytes lost or
// added, a header field changed, two at once), applied at test time to
// images made in code, each case knowing which row records it touched. Every
// untouched row must come back exactly, at its place wherever the report
// says the rows were placed in order or from the end; rows reported as
// partial or filled must be among the touched; a plain load stays as strict.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "cut_damage.hpp"
#include "drhalo/host.h"
#include "drhalo/host.hpp"
#include "toolkit.hpp"

namespace {

using drhalo::RescuedRow;
using drhalo::RowPlacement;
using halotest::Bytes;
using namespace halotest::damage;

const drhalo::Module& module() {
    return halotest::Module::host();
}

// The name is both the key of the picture cache and the first half of a generated test name, so it
// must be unique and hold only letters, digits and underscores.
struct Kind {
    const char* name;
    Look look;
    uint32_t width;
    uint32_t height;
};

// Later tests pick entries by index and rely on their sizes: the truncation test takes entry 0 and
// expects 480 rows in the report's words. Put a new kind at the end so that these indexes stay
// put.
const Kind kKinds[] = {
    {"photo640x480", Look::Photo, 640, 480},
    {"paint640x480", Look::Paint, 640, 480},
    {"paint320x200", Look::Paint, 320, 200},
    {"photo320x200", Look::Photo, 320, 200},
    {"width1", Look::Paint, 1, 400},
    {"width65535", Look::Paint, 65535, 12},
};

// Makes each picture once and hands out the cached one afterwards, looked up by name alone. The
// reference is into a vector, so it holds only until a call with a kind not made yet, when
// emplace_back may move the entries; the tests finish with one picture before asking for the next.
const Picture& picture(const Kind& kind) {
    static std::vector<std::pair<std::string, Picture>> made;
    for (const auto& entry : made) {
        if (entry.first == kind.name) {
            return entry.second;
        }
    }
    // The seed depends on the width alone, so a kind gives the same picture on every run; two
    // kinds of one width share a seed and differ by their look or height.
    made.emplace_back(kind.name, makePicture(module(), kind.look, kind.width, kind.height, 0xC0FFEE + kind.width));
    return made.back().second;
}

// Points into kKinds, which lives as long as the program, so cases can be copied freely by the
// test framework.
struct Case {
    const Kind* kind;
    Damage damage;
};

std::vector<Case> allCases() {
    std::vector<Case> cases;
    // By reference, since the address of the element is stored in the case; the address of a loop
    // copy would dangle.
    for (const Kind& kind : kKinds) {
        // Counts through the enumerators from 0 to TwoDamages, so the enum must stay without gaps
        // and keep TwoDamages last; a damage added after it would not be run.
        for (int d = 0; d <= static_cast<int>(Damage::TwoDamages); ++d) {
            cases.push_back(Case{&kind, static_cast<Damage>(d)});
        }
    }
    return cases;
}

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it has to stay
// in the namespace of Case; otherwise a failure would show the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* out) {
    *out << c.kind->name << " " << damageName(c.damage);
}

class Rescue : public ::testing::TestWithParam<Case> {};

drhalo::LoadOptions rescueOptions(uint8_t fill = 0) {
    drhalo::LoadOptions options;
    options.rescue = true;
    options.fill = fill;
    return options;
}

// Compares the first columns pixels of one image row. A row number at or past the height gives
// false before any pixel is read, which lets the search for shifted rows run off the bottom. The
// expected row must hold at least columns pixels.
bool rowIs(const drhalo::Image& image, uint32_t at, const std::vector<uint8_t>& expected, uint32_t columns) {
    return at < image.height && std::equal(expected.begin(), expected.begin() + columns,
                                           image.indices.begin() + std::size_t{at} * image.width);
}

// Loads each damaged file twice, plainly and with the rescue, then checks in turn the counts, the
// header values, every untouched row, and that no row is reported damaged without cause. How
// strictly a row's place is checked depends on the placement the report claims.
TEST_P(Rescue, EveryUntouchedRowComesBackExactly) {
    const Case& c = GetParam();
    const Picture& original = picture(*c.kind);
    // One record for each row, so that the record numbers in the touched set can be used as row
    // numbers below.
    ASSERT_EQ(original.records.size(), original.height);
    constexpr uint64_t kSeeds = 6;
    for (uint64_t seed = 1; seed <= kSeeds; ++seed) {
        const Damaged damaged = applyDamage(original, c.damage, seed);
        SCOPED_TRACE(damaged.what);
        const auto source = drhalo::Source::memory(damaged.bytes);
        const auto plain = drhalo::loadImage(module(), source);
        const auto rescued = drhalo::loadImage(module(), source, rescueOptions(0xEE));
        ASSERT_TRUE(rescued.ok()) << rescued.error().describe();
        const drhalo::Image& image = rescued.value();
        ASSERT_TRUE(image.rescue.has_value());
        const drhalo::RescueReport& report = *image.rescue;
        SCOPED_TRACE(drhalo::describeRescue(report) + " " + drhalo::rescueJson(report));
        ASSERT_EQ(report.width, image.width);
        ASSERT_EQ(report.height, image.height);
        ASSERT_EQ(image.indices.size(), std::size_t{image.width} * image.height);
        ASSERT_EQ(report.rows.size(), image.height);
        // Each row is exactly one of the three, so the counts must add up to the height.
        EXPECT_EQ(report.rowsExact + report.rowsPartial + report.rowsFilled, image.height);

        if (plain.ok()) {
            // A file that a plain load takes is no damaged file: the same image.
            EXPECT_EQ(image.indices, plain->indices);
            EXPECT_EQ(report.rowsExact, image.height);
            EXPECT_TRUE(report.skipped.empty());
        } else {
            // Damage must show up as one of these three kinds in a plain load; anything else, such
            // as TooLarge, fails the test.
            const drhalo::ErrorKind kind = plain.error().kind;
            EXPECT_TRUE(kind == drhalo::ErrorKind::Truncated || kind == drhalo::ErrorKind::BadRow ||
                        kind == drhalo::ErrorKind::NotCut)
                << plain.error().describe();
        }

        // What the header should come back as.
        const uint32_t columns = std::min(original.width, image.width);
        if (c.damage == Damage::WidthLarger) {
            EXPECT_EQ(image.width, damaged.headerWidth);  // short rows are the format's own
        } else {
            EXPECT_EQ(image.width, original.width);
        }
        // The number of original rows that can be in the image. With 480 rows and a header saying
        // 300 it becomes 300; with a header saying 500 it stays 480, and rows 480 to 499 are
        // checked at the end as filled.
        uint32_t rows = original.height;
        if (c.damage == Damage::HeightLarger || c.damage == Damage::HeightSmaller) {
            EXPECT_EQ(image.height, damaged.headerHeight);
            rows = std::min(rows, damaged.headerHeight);
        } else {
            EXPECT_EQ(image.height, original.height);
        }
        // These hold the header's old value and are set only when the rescue replaced it. A width
        // that is too large is therefore not reported: it is kept, and the rows count as short.
        EXPECT_EQ(report.headerWidth.has_value(), c.damage == Damage::WidthSmaller || c.damage == Damage::WidthZero);
        EXPECT_EQ(report.headerHeight.has_value(), c.damage == Damage::HeightZero);
        EXPECT_EQ(report.headerReserved.has_value(), c.damage == Damage::Reserved);

        // With nothing touched, first becomes rows and last becomes 0, so every row falls before
        // the first touched one and must be exact at its own place.
        const uint32_t firstTouched = damaged.touched.empty() ? rows : *damaged.touched.begin();
        const uint32_t lastTouched = damaged.touched.empty() ? 0 : *damaged.touched.rbegin();
        const bool inPlace = report.placement != RowPlacement::BySize;
        // Where the damaged bytes still pass wholeRecords, the rows after the first touched one
        // are not checked, and neither is the rule that only touched rows may be reported. Other
        // damages never get this allowance.
        const bool traceless = c.damage == Damage::Deleted || c.damage == Damage::TwoDamages
                                   ? wholeRecords(damaged.bytes, original.width)
                                   : false;
        for (uint32_t r = 0; r < rows; ++r) {
            if (damaged.touched.count(r) != 0 || (traceless && r > firstTouched)) {
                continue;
            }
            const std::vector<uint8_t> expected = original.row(r);
            // Untouched rows with damage on both sides. If rows 10 and 40 were touched, these are
            // rows 11 to 39: placement from the end settles the rows after 40, but not these.
            const bool between = r > firstTouched && r < lastTouched;
            // A row's place is certain before the first damage, after the last one unless rows
            // were placed by size, and everywhere when the rows were placed in order. Only then
            // are the position and the Exact mark both required.
            if (r < firstTouched || (inPlace && !between) || report.placement == RowPlacement::InOrder) {
                EXPECT_TRUE(rowIs(image, r, expected, columns)) << "row " << r << " not exact at its place";
                EXPECT_EQ(report.rows[r], RescuedRow::Exact) << "row " << r;
            } else {
                // Placed by the gap's size: exact, near its place.
                bool found = false;
                // Row 100, for example, is looked for from row 36 to row 164. Only the pixels
                // count here; the mark in the report is not checked, since the row may sit under
                // another number.
                for (int64_t shift = -64; shift <= 64 && !found; ++shift) {
                    const int64_t at = int64_t{r} + shift;
                    // The sum is signed and tested first, because a negative row cast to unsigned
                    // would become a huge one.
                    found = at >= 0 && rowIs(image, static_cast<uint32_t>(at), expected, columns);
                }
                EXPECT_TRUE(found) << "row " << r << " not recovered";
            }
        }
        // The reverse check: a row not marked exact must have been touched. It is left out where
        // rows may have been shifted, as a row number in the report then need not be the same row
        // in the original.
        if (!traceless && (report.placement == RowPlacement::InOrder ||
                           (report.placement == RowPlacement::FromEnd && c.damage != Damage::TwoDamages))) {
            for (uint32_t r = 0; r < rows; ++r) {
                if (report.rows[r] != RescuedRow::Exact) {
                    EXPECT_EQ(damaged.touched.count(r), 1u) << "row " << r << " reported but not touched";
                }
            }
        }
        for (uint32_t r = rows; r < image.height; ++r) {
            EXPECT_EQ(report.rows[r], RescuedRow::Filled) << "row " << r << " past the records";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Damages, Rescue, ::testing::ValuesIn(allCases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names and wants each one unique, which the pair of kind and damage
                             // gives.
                             return std::string(info.param.kind->name) + "_" + damageName(info.param.damage);
                         });

// ---- the rest of the rescue's promises ---------------------------------------

TEST(RescueSound, GivesThePlainLoadsImageWithEveryRowExact) {
    for (const Kind& kind : kKinds) {
        SCOPED_TRACE(kind.name);
        const Picture& original = picture(kind);
        const Bytes pal = halotest::palFileBytes(halotest::testPalette(3));
        const auto source = drhalo::Source::memory(original.cut, pal);
        const auto plain = drhalo::loadImage(module(), source);
        // A sound file leaves nothing to fill, so the fill value 9 must have no effect on the
        // pixels compared below.
        const auto rescued = drhalo::loadImage(module(), source, rescueOptions(9));
        ASSERT_TRUE(plain.ok());
        ASSERT_TRUE(rescued.ok());
        EXPECT_EQ(rescued->indices, plain->indices);
        EXPECT_EQ(rescued->palette, plain->palette);
        EXPECT_EQ(rescued->paletteStatus, drhalo::PaletteStatus::Found);
        const drhalo::RescueReport& report = *rescued->rescue;
        EXPECT_EQ(report.rowsExact, original.height);
        EXPECT_EQ(report.placement, RowPlacement::InOrder);
        EXPECT_TRUE(report.skipped.empty());
        EXPECT_FALSE(report.headerWidth || report.headerHeight || report.headerReserved);
        // A load without the rescue carries no report at all, which tells it apart from a rescue
        // that found nothing wrong.
        EXPECT_FALSE(plain->rescue.has_value());
    }
}

TEST(RescueSound, ShortRowsKeepThePreviousRowsPixelsAsAPlainLoad) {
    // Row 1 gives 2 of 4 pixels; bytes after the records are ignored.
    const Bytes cut = halotest::CutBuilder(4, 3)
                          .row({0x84, 0x07, 0x00})
                          .row({0x82, 0x03, 0x00})
                          .row({0x04, 1, 2, 3, 4, 0x00})
                          .append({0xFF, 0xFF})
                          .bytes();
    const auto plain = drhalo::loadImage(module(), drhalo::Source::memory(cut));
    // Row 0 decodes to 7 7 7 7, so row 1 must be 3 3 7 7. A rescue that took the short row for a
    // damaged one would put the fill there and give 3 3 5 5.
    const auto rescued = drhalo::loadImage(module(), drhalo::Source::memory(cut), rescueOptions(5));
    ASSERT_TRUE(plain.ok());
    ASSERT_TRUE(rescued.ok());
    EXPECT_EQ(rescued->indices, plain->indices);
    EXPECT_EQ(rescued->rescue->rowsExact, 3u);
    // The two bytes after the last record do not count as skipped either.
    EXPECT_TRUE(rescued->rescue->skipped.empty());
}

// For bytes that offer too little to rescue, the caller must get the very error of the plain load,
// kind and message, and no image made of fill.
TEST(RescueRefuses, FilesWithNoCutStructureAsAPlainLoadDoes) {
    Bytes jpeg;
    {
        std::ifstream in(std::string(HALO_SOURCE_DIR) + "/fuzz/corpus/image_jpeg/colour.jpg", std::ios::binary);
        jpeg.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // A file that cannot be opened reads as no bytes, which might well be refused too; this stops
    // the JPEG case from passing without a JPEG.
    ASSERT_GT(jpeg.size(), 100u);
    // A fixed seed keeps the noise the same on every run, so the case cannot fail by chance.
    Random random(42);
    Bytes noise(20000);
    for (uint8_t& byte : noise) {
        byte = static_cast<uint8_t>(random.next());
    }
    // Three good records of a 480-row image, then nothing that decodes.
    Bytes three = halotest::CutBuilder(2, 480).row({0x82, 1, 0}).row({0x82, 2, 0}).row({0x82, 3, 0}).bytes();
    three.resize(three.size() + 600, 0);
    const struct {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"JPEG bytes", jpeg},
        {"noise", noise},
        {"1 MB of 0x80", Bytes(1 << 20, 0x80)},
        {"zeros", Bytes(4096, 0)},
        {"a header alone", {4, 0, 4, 0, 0, 0}},
        {"fewer bytes than a header", {4, 0, 4}},
        {"three records of 480", three},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto source = drhalo::Source::memory(c.bytes, std::nullopt, "x.cut");
        const auto plain = drhalo::loadImage(module(), source);
        const auto rescued = drhalo::loadImage(module(), source, rescueOptions());
        ASSERT_FALSE(plain.ok());
        ASSERT_FALSE(rescued.ok());
        EXPECT_EQ(rescued.error().kind, plain.error().kind);
        EXPECT_EQ(rescued.error().message, plain.error().message);
    }
}

TEST(RescueRows, ATruncatedFileKeepsEveryCompleteRowAndThePartOfTheLast) {
    const Picture& original = picture(kKinds[0]);
    // Inside row 75, past its first packet.
    const auto [start, end] = original.records[75];
    // Halfway through the record: one from byte 1000 to 1200 would be cut at 1100, leaving row 75
    // a beginning but no end.
    const uint64_t cut = start + (end - start) / 2;
    const Bytes bytes(original.cut.begin(), original.cut.begin() + static_cast<std::ptrdiff_t>(cut));
    const auto rescued = drhalo::loadImage(module(), drhalo::Source::memory(bytes), rescueOptions(200));
    ASSERT_TRUE(rescued.ok());
    const drhalo::RescueReport& report = *rescued->rescue;
    EXPECT_EQ(report.rowsExact, 75u);
    EXPECT_EQ(report.rowsPartial, 1u);
    // Rows 0 to 74 are exact and row 75 partial, so 480 - 76 = 404 rows are left to fill.
    EXPECT_EQ(report.rowsFilled, original.height - 76);
    EXPECT_EQ(report.rows[75], RescuedRow::Partial);
    for (uint32_t r = 0; r < 75; ++r) {
        ASSERT_TRUE(rowIs(rescued.value(), r, original.row(r), original.width)) << r;
    }
    // The partial row: its first pixels, then the fill.
    const uint8_t* row75 = rescued->indices.data() + 75 * original.width;
    const std::vector<uint8_t> expected = original.row(75);
    uint32_t same = 0;
    // Measures the part that survived. If the original happens to hold 200 just past the break,
    // the count runs on into the fill, but what follows is still all 200 and the check below
    // holds.
    while (same < original.width && row75[same] == expected[same]) {
        ++same;
    }
    EXPECT_GT(same, 0u);
    EXPECT_TRUE(std::all_of(row75 + same, row75 + original.width, [](uint8_t p) { return p == 200; }));
    EXPECT_TRUE(std::all_of(rescued->indices.begin() + 76 * original.width, rescued->indices.end(),
                            [](uint8_t p) { return p == 200; }));
    const std::string words = drhalo::describeRescue(report);
    // A search from position 0 that must match there, so this tests only how the sentence begins;
    // what the report says after it is left open.
    EXPECT_EQ(words.rfind("rescued 75 of 480 rows exactly, 1 in part (row 75), 404 filled (rows 76\u2013479)", 0), 0u)
        << words;
}

TEST(RescueRows, AZeroedSectorIsSteppedOverAndTheRowsAfterPlacedFromTheEnd) {
    const Picture& original = picture(kKinds[1]);
    Bytes bytes = original.cut;
    // The first multiple of 512 more than 20 bytes into record 100. For a record at byte 10000,
    // 10020 / 512 is 19, so the sector starts at 19 * 512 + 512 = 10240.
    const uint64_t at = (original.records[100].first + 20) / 512 * 512 + 512;
    std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin() + static_cast<std::ptrdiff_t>(at + 512), 0);
    const auto rescued = drhalo::loadImage(module(), drhalo::Source::memory(bytes), rescueOptions());
    ASSERT_TRUE(rescued.ok());
    const drhalo::RescueReport& report = *rescued->rescue;
    std::set<uint32_t> touched;
    touch(original, at, at + 512, touched);
    EXPECT_EQ(report.placement, RowPlacement::FromEnd);
    // At least, not exactly: a touched row may still come back whole.
    EXPECT_GE(report.rowsExact, original.height - touched.size());
    ASSERT_EQ(report.skipped.size(), 1u);
    // Ranges include both ends, so at + 511 is the last zeroed byte. The range must reach it and
    // may not start later than the byte after it; where it starts within or before the sector is
    // left open.
    EXPECT_LE(report.skipped[0].first, at + 512);
    EXPECT_GE(report.skipped[0].last, at + 511);
    // Rows after the gap are checked at their original numbers too, which is what placing them
    // from the end has to achieve.
    for (uint32_t r = 0; r < original.height; ++r) {
        if (touched.count(r) == 0) {
            EXPECT_TRUE(rowIs(rescued.value(), r, original.row(r), original.width)) << r;
        }
    }
    EXPECT_NE(drhalo::describeRescue(report).find("placed from the end"), std::string::npos);
}

TEST(RescueRows, ThePixelLimitIsCheckedAgainstTheRescuedSize) {
    const Picture& original = picture(kKinds[2]);
    Bytes bytes = original.cut;
    putLe16(bytes, 2, 0);  // the height: found from the records
    drhalo::LoadOptions options = rescueOptions();
    // One pixel short of the real size: 320 * 200 - 1 = 63999. The header now says 320 by 0, so a
    // check made on the header's size would let this pass; the rescued size must be refused, and
    // accepted once the limit is 64000.
    options.maxPixels = uint64_t{original.width} * original.height - 1;
    const auto refused = drhalo::loadImage(module(), drhalo::Source::memory(bytes), options);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, drhalo::ErrorKind::TooLarge);
    options.maxPixels += 1;
    EXPECT_TRUE(drhalo::loadImage(module(), drhalo::Source::memory(bytes), options).ok());
}

TEST(RescueRows, RowByRowAndProbedGiveTheRescuedImage) {
    const Picture& original = picture(kKinds[3]);
    const Damaged damaged = applyDamage(original, Damage::SectorRandom, 3);
    const auto source = drhalo::Source::memory(damaged.bytes);
    const auto whole = drhalo::loadImage(module(), source, rescueOptions(4));
    ASSERT_TRUE(whole.ok());
    // Runs one way of loading with a pair of callbacks and returns the rows joined together, so
    // that the direct load and the probed one go through the same checks against the whole image.
    const auto collect = [&](auto&& run) {
        std::vector<uint8_t> rows;
        drhalo::Info seen;
        const auto result = run(
            [&](const drhalo::Info& info, const drhalo::Colours&) {
                seen = info;
                return true;
            },
            [&](uint32_t index, std::span<const uint8_t> row) {
                // Holds only if the rows arrive from 0 upwards with none missing or repeated: row
                // 2 must come when exactly two rows have been gathered.
                EXPECT_EQ(index * original.width, rows.size());
                rows.insert(rows.end(), row.begin(), row.end());
                return true;
            });
        EXPECT_TRUE(result.ok());
        EXPECT_EQ(seen.width, whole->width);
        EXPECT_EQ(seen.height, whole->height);
        return rows;
    };
    EXPECT_EQ(collect([&](auto begin, auto row) { return drhalo::load(module(), source, rescueOptions(4), begin, row); }),
              whole->indices);
    // The rescue options are given on opening and not again on loading, so the probe has to carry
    // them, fill included, and already know the rescued height.
    auto probed = drhalo::ProbedImage::open(module(), source, rescueOptions(4));
    ASSERT_TRUE(probed.ok());
    EXPECT_EQ(probed->info().height, whole->height);
    EXPECT_EQ(collect([&](auto begin, auto row) { return probed->load(begin, row); }), whole->indices);
    // A callback that stops the rows stops the load, as without the rescue.
    const auto stopped = drhalo::load(module(), source, rescueOptions(), nullptr,
                                      [](uint32_t index, std::span<const uint8_t>) { return index < 3; });
    // Rows 0 to 2 are accepted and row 3 is refused, which must surface as Stopped and not as
    // damage to be rescued.
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(stopped.error().kind, drhalo::ErrorKind::Stopped);
}

TEST(RescueC, FlagsFillAndReportThroughTheCInterface) {
    const Picture& original = picture(kKinds[2]);
    const Damaged damaged = applyDamage(original, Damage::Cut, 2);
    drhalo_module* handle = drhalo_module_load(halotest::Module::path(), nullptr);
    ASSERT_NE(handle, nullptr);
    // No flags, so no rescue. The failed load still gives a result that can be asked: no row
    // marks, and an empty report rather than a null one.
    drhalo_result* plain =
        drhalo_load_memory(handle, damaged.bytes.data(), damaged.bytes.size(), nullptr, 0, 0, nullptr, 0);
    EXPECT_NE(drhalo_result_status(plain), DRHALO_OK);
    EXPECT_EQ(drhalo_result_rescued(plain), 0);
    EXPECT_EQ(drhalo_result_rescue_rows(plain), nullptr);
    EXPECT_STREQ(drhalo_result_rescue_report(plain), "");
    drhalo_result* result = drhalo_load_memory(handle, damaged.bytes.data(), damaged.bytes.size(), nullptr, 0, 0,
                                               nullptr, DRHALO_RESCUE | DRHALO_RESCUE_FILL(0x33));
    ASSERT_EQ(drhalo_result_status(result), DRHALO_OK);
    EXPECT_EQ(drhalo_result_rescued(result), 1);
    // The same bytes and fill through the C++ interface serve as the reference for every value of
    // the C result.
    const auto report = drhalo::loadImage(module(), drhalo::Source::memory(damaged.bytes), rescueOptions(0x33));
    ASSERT_TRUE(report.ok());
    EXPECT_EQ(drhalo_result_rescue_rows_exact(result), report->rescue->rowsExact);
    EXPECT_EQ(drhalo_result_rescue_rows_partial(result), report->rescue->rowsPartial);
    EXPECT_EQ(drhalo_result_rescue_rows_filled(result), report->rescue->rowsFilled);
    // Makes sure that the cut really cost whole rows; without any, the check of the last pixel
    // against the fill would say nothing.
    EXPECT_GT(report->rescue->rowsFilled, 0u);
    const uint8_t* rows = drhalo_result_rescue_rows(result);
    ASSERT_NE(rows, nullptr);
    for (uint32_t r = 0; r < original.height; ++r) {
        // The C interface gives the marks as plain bytes, which must equal the numbers of the
        // RescuedRow enumerators.
        EXPECT_EQ(rows[r], static_cast<uint8_t>(report->rescue->rows[r]));
    }
    EXPECT_EQ(drhalo_result_rescue_report(result), drhalo::describeRescue(*report->rescue));
    EXPECT_EQ(drhalo_result_rescue_json(result), drhalo::rescueJson(*report->rescue));
    EXPECT_EQ(std::vector<uint8_t>(drhalo_result_indices(result),
                                   drhalo_result_indices(result) + report->indices.size()),
              report->indices);
    EXPECT_EQ(drhalo_result_indices(result)[std::size_t{original.width} * original.height - 1], 0x33);
    // The rows, texts and pixels above are read through this result, so it is freed only after the
    // last comparison, and the module after both results.
    drhalo_result_free(result);
    drhalo_result_free(plain);
    drhalo_module_free(handle);
}

// ---- the report in words and as JSON -------------------------------------------

drhalo::RescueReport reportOf(const std::vector<RescuedRow>& rows) {
    drhalo::RescueReport report;
    report.width = 10;
    report.height = static_cast<uint32_t>(rows.size());
    report.rows = rows;
    // Counts from the marks, each comparison adding 0 or 1, so the counts cannot disagree with the
    // rows. The skipped ranges, placement and header values keep their defaults for the caller to
    // set.
    for (const RescuedRow row : rows) {
        report.rowsExact += row == RescuedRow::Exact;
        report.rowsPartial += row == RescuedRow::Partial;
        report.rowsFilled += row == RescuedRow::Filled;
    }
    return report;
}

TEST(RescueReport, SaysWhatCameBackInWordsAndJson) {
    constexpr RescuedRow E = RescuedRow::Exact;
    constexpr RescuedRow P = RescuedRow::Partial;
    constexpr RescuedRow F = RescuedRow::Filled;
    struct Case {
        const char* name;
        std::vector<RescuedRow> rows;
        std::vector<drhalo::ByteRange> skipped;
        RowPlacement placement;
        // The values the header held before they were replaced. Empty braces mean not replaced,
        // while 0 is a replaced value of zero and must be reported.
        std::optional<uint16_t> width, height, reserved;
        const char* words;
        const char* json;
    };
    // Neighbouring rows of one kind form a run: E P F F E gives the filled run 2 to 3, while F E P
    // E P F gives partial rows 2 and 4 apart. JSON writes each run as a pair, even a single row as
    // [1,1]; the words shorten that to one number, and only they put commas in the byte offsets.
    const Case cases[] = {
        {"sound", {E, E, E}, {}, RowPlacement::InOrder, {}, {}, {}, "rescued 3 of 3 rows exactly",
         R"({"width":10,"height":3,"rows_exact":3,"rows_partial":0,"rows_filled":0,"partial_rows":[],)"
         R"("filled_rows":[],"skipped":[],"placement":"in order","replaced":{}})"},
        {"one row", {E}, {}, RowPlacement::InOrder, {}, {}, {}, "rescued 1 of 1 row exactly",
         R"({"width":10,"height":1,"rows_exact":1,"rows_partial":0,"rows_filled":0,"partial_rows":[],)"
         R"("filled_rows":[],"skipped":[],"placement":"in order","replaced":{}})"},
        {"part and fill", {E, P, F, F, E}, {{3012, 3523}}, RowPlacement::FromEnd, {}, {}, {},
         "rescued 2 of 5 rows exactly, 1 in part (row 1), 2 filled (rows 2\u20133); bytes 3,012\u20133,523 "
         "skipped; the rows after a gap placed from the end of the file",
         R"({"width":10,"height":5,"rows_exact":2,"rows_partial":1,"rows_filled":2,"partial_rows":[[1,1]],)"
         R"("filled_rows":[[2,3]],"skipped":[[3012,3523]],"placement":"from the end","replaced":{}})"},
        {"scattered, header replaced", {F, E, P, E, P, F}, {{6, 6}, {100, 120}}, RowPlacement::BySize, 0, 0, 7,
         "rescued 2 of 6 rows exactly, 2 in part (rows 2, 4), 2 filled (rows 0, 5); bytes 6, 100\u2013120 "
         "skipped; the header's width 0 replaced by 10, height 0 replaced by 6, reserved word 7 replaced by 0; "
         "the rows after a gap placed by its size",
         R"({"width":10,"height":6,"rows_exact":2,"rows_partial":2,"rows_filled":2,"partial_rows":[[2,2],[4,4]],)"
         R"("filled_rows":[[0,0],[5,5]],"skipped":[[6,6],[100,120]],"placement":"by size",)"
         R"("replaced":{"width":0,"height":0,"reserved":7}})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        drhalo::RescueReport report = reportOf(c.rows);
        report.skipped = c.skipped;
        report.placement = c.placement;
        report.headerWidth = c.width;
        report.headerHeight = c.height;
        report.headerReserved = c.reserved;
        EXPECT_EQ(drhalo::describeRescue(report), c.words);
        EXPECT_EQ(drhalo::rescueJson(report), c.json);
    }
}

TEST(RescueReport, ListsTheFirstRunsOfALongListAndCountsTheRest) {
    std::vector<RescuedRow> rows;
    // Every odd row from 1 to 23 is filled, making 12 separate runs. The words name the first
    // eight, up to row 15, and count the other four.
    for (int k = 0; k < 12; ++k) {
        rows.insert(rows.end(), {RescuedRow::Exact, RescuedRow::Filled});
    }
    const std::string words = drhalo::describeRescue(reportOf(rows));
    EXPECT_EQ(words, "rescued 12 of 24 rows exactly, 12 filled (rows 1, 3, 5, 7, 9, 11, 13, 15 and 4 more)");
}

}  // namespace
