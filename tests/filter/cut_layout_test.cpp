// The CUT layout as bytes: the header's verdicts, the sizes a CUT image
// holds, the image size the probe reports, and the walk over the row
// records: a kind per record over whole files and over prefixes, the decoded
// row where asked, the counts alone for a caller that needs only where the
// records end, and a walk resumed from what a caller kept.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cut_layout.hpp"
#include "toolkit.hpp"

namespace {

using drhalo::CutHeader;
using drhalo::CutHeaderVerdict;
using drhalo::CutRecord;
using drhalo::CutRecordKind;
using drhalo::CutSizeVerdict;
using drhalo::CutWalk;
using halotest::Bytes;
using halotest::CutBuilder;

TEST(CutLayout, HeaderVerdictsInTheOrderReadersTestThem) {
    struct Case {
        const char* name;
        CutHeader header;
        CutHeaderVerdict want;
    };
    // The last case breaks both rules at once, so it fixes the order: a reserved value is reported
    // ahead of missing pixels, even for a 0 x 0 header.
    const std::vector<Case> cases = {
        {"sound", {3, 2, 0}, CutHeaderVerdict::Sound},
        {"width 0", {0, 2, 0}, CutHeaderVerdict::NoPixels},
        {"height 0", {3, 0, 0}, CutHeaderVerdict::NoPixels},
        {"reserved set", {3, 2, 1}, CutHeaderVerdict::ReservedSet},
        {"reserved set and no pixels: reserved first", {0, 0, 0x8000}, CutHeaderVerdict::ReservedSet},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(drhalo::judgeCutHeader(c.header), c.want);
        EXPECT_EQ(drhalo::cutHeaderAccepted(c.header), c.want == CutHeaderVerdict::Sound);
    }
    // Three different values whose high and low bytes also differ, so a mixed-up field or swapped
    // bytes would show. 0xABCD has its top bit set, which would also show a height read as signed.
    const Bytes bytes = CutBuilder(0x1234, 0xABCD, 0x0102).bytes();
    const CutHeader parsed = drhalo::parseCutHeader(bytes.data());
    EXPECT_EQ(parsed.width, 0x1234);
    EXPECT_EQ(parsed.height, 0xABCD);
    EXPECT_EQ(parsed.reserved, 0x0102);
}

TEST(CutLayout, SizesACutImageHolds) {
    // Sizes are 64 bits wide here so that a case can lie far beyond the header's 16-bit fields.
    // Cut to 32 bits, 1 << 40 would become 0 and be judged as having no pixels.
    struct Case {
        uint64_t width;
        uint64_t height;
        CutSizeVerdict want;
    };
    // 65535 is the largest side that fits. 0 x 70000 breaks both rules and must come out as too
    // large, so that test goes ahead of the one for no pixels.
    const std::vector<Case> cases = {
        {1, 1, CutSizeVerdict::Fits},          {65535, 65535, CutSizeVerdict::Fits},
        {65536, 1, CutSizeVerdict::TooLarge},  {1, 65536, CutSizeVerdict::TooLarge},
        {0, 70000, CutSizeVerdict::TooLarge},  {0, 5, CutSizeVerdict::NoPixels},
        {5, 0, CutSizeVerdict::NoPixels},      {uint64_t{1} << 40, 1, CutSizeVerdict::TooLarge},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
        EXPECT_EQ(drhalo::judgeCutSize(c.width, c.height), c.want);
    }
}

TEST(CutLayout, ImageSizeIsRowsInWholeWordsTimesHeight) {
    EXPECT_EQ(drhalo::cutImageSize(1, 1), 4u);
    // A row of 5 bytes is padded to 8, and 8 * 3 = 24.
    EXPECT_EQ(drhalo::cutImageSize(5, 3), 24u);
    EXPECT_EQ(drhalo::cutImageSize(640, 1), 640u);
    EXPECT_EQ(drhalo::cutImageSize(641, 1), 644u);
    // Rows of 65535 are padded to 65536, and 65536 * 65535 still lies 65536 below 2^32, so the
    // largest CUT image has a size that fits 32 bits.
    EXPECT_EQ(drhalo::cutImageSize(65535, 65535), 4294901760u);
}

// Every record of `file` walked from the header on, the file's whole bytes
// given at each step, decoded into a row of the width when `decode`.
std::vector<CutRecord> walkWhole(const Bytes& file, bool decode, std::vector<Bytes>* rows = nullptr) {
    // The parser gets a pointer without a length, so the file must hold at least the 6 header
    // bytes.
    const CutHeader header = drhalo::parseCutHeader(file.data());
    CutWalk walk(header);
    std::vector<CutRecord> records;
    // One buffer serves every record and is not refilled between them, so pixels that a record
    // leaves unwritten still show the row before it, or 0xEE at the start.
    Bytes row(header.width, 0xEE);
    while (!walk.finished()) {
        // A count can carry the offset past the end of the file, where subspan would be undefined;
        // the walk then gets an empty span.
        const std::span<const uint8_t> rest =
            walk.offset() <= file.size() ? std::span<const uint8_t>(file).subspan(walk.offset())
                                         : std::span<const uint8_t>();
        // The true says that these bytes reach the end of the file, so an incomplete record comes
        // back as truncated instead of as nothing. An empty row span asks for no decoding.
        const std::optional<CutRecord> record = walk.step(rest, true, decode ? std::span<uint8_t>(row) : std::span<uint8_t>());
        if (!record) {
            ADD_FAILURE() << "no record at row " << walk.row() << " though the bytes reach the file's end";
            // Without a record the walk does not advance, so going on would loop forever.
            break;
        }
        records.push_back(*record);
        if (rows != nullptr) {
            // A copy is kept for bad records too, so that rows and records share their indexes.
            rows->push_back(row);
        }
    }
    return records;
}

std::string kinds(const std::vector<CutRecord>& records) {
    std::string text;
    for (const CutRecord& record : records) {
        // Indexed by the enumerator's value with no bounds check: the names must follow the order
        // of CutRecordKind, and a new kind needs a name here.
        static const char* const kNames[] = {"sound", "bad count", "truncated", "bad packets"};
        text += (text.empty() ? "" : ", ") + std::string(kNames[static_cast<int>(record.kind)]);
    }
    return text;
}

TEST(CutLayout, TheWalkGivesAKindPerRecord) {
    struct Case {
        const char* name;
        Bytes file;
        bool decode;
        const char* want;
    };
    // rawRow states a count of its own, which may disagree with the packets given: rawRow(5,
    // {0x03, 1}) promises 5 bytes and holds 2. Packets are judged only when decoded, so a run of 3
    // in a width of 2 is bad in one case and sound in another. The record after bad packets is
    // still found, because the count alone says where it starts.
    const std::vector<Case> cases = {
        {"sound rows", CutBuilder(3, 2).row({0x83, 0x05, 0x00}).row({0x03, 1, 2, 3, 0x00}).bytes(), true,
         "sound, sound"},
        {"a count of 0 is its 2 bytes, and the walk goes on",
         CutBuilder(3, 3).row({0x83, 0x05, 0x00}).rawRow(0, {}).row({0x83, 0x06, 0x00}).bytes(), false,
         "sound, bad count, sound"},
        {"the file ends inside a count", CutBuilder(3, 2).row({0x83, 0x05, 0x00}).append({0x03}).bytes(), false,
         "sound, truncated"},
        {"the file ends before a count", CutBuilder(3, 2).row({0x83, 0x05, 0x00}).bytes(), false,
         "sound, truncated"},
        {"the file ends inside the packets", CutBuilder(3, 2).row({0x83, 0x05, 0x00}).rawRow(5, {0x03, 1}).bytes(),
         false, "sound, truncated"},
        {"packets over the width, decoded", CutBuilder(2, 2).row({0x83, 0x05, 0x00}).row({0x82, 0x01, 0x00}).bytes(),
         true, "bad packets, sound"},
        {"packets over the width, not decoded", CutBuilder(2, 1).row({0x83, 0x05, 0x00}).bytes(), false, "sound"},
        {"no terminator, decoded", CutBuilder(3, 1).row({0x83, 0x05}).bytes(), true, "bad packets"},
        {"bytes after the last record are no record",
         CutBuilder(1, 1).row({0x81, 0x05, 0x00}).append({0xFF, 0xFF, 0xFF}).bytes(), true, "sound"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(kinds(walkWhole(c.file, c.decode)), c.want);
    }
}

TEST(CutLayout, ARecordSaysWhereItIsAndWhatOfItIsThere) {
    const Bytes file = CutBuilder(4, 3)
                           .row({0x84, 0x07, 0x00})
                           .row({0x00, 0x84, 0x08, 0x00})  // an empty literal first
                           .rawRow(9, {0x82, 0x01})
                           .bytes();
    std::vector<Bytes> rows;
    const std::vector<CutRecord> records = walkWhole(file, true, &rows);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].offset, 6u);
    EXPECT_EQ(records[0].byteCount, 3u);
    // The count's own 2 bytes are included: 2 + 3 = 5, which puts the next record at 6 + 5 = 11.
    EXPECT_EQ(records[0].present, 5u);
    EXPECT_FALSE(records[0].opensEmpty);
    EXPECT_EQ(rows[0], (Bytes{7, 7, 7, 7}));

    EXPECT_EQ(records[1].row, 1u);
    EXPECT_EQ(records[1].offset, 11u);
    EXPECT_TRUE(records[1].opensEmpty);  // which the probe refuses, and the decoder takes
    EXPECT_EQ(records[1].kind, CutRecordKind::Sound);
    EXPECT_EQ(rows[1], (Bytes{8, 8, 8, 8}));

    EXPECT_EQ(records[2].kind, CutRecordKind::Truncated);
    EXPECT_EQ(records[2].byteCount, 9u);
    // 2 bytes of count and the 2 packet bytes that are there, out of the 9 promised.
    EXPECT_EQ(records[2].present, 4u);
    EXPECT_EQ(records[2].packets.size(), 2u);
    EXPECT_EQ(records[2].packets[0], 0x82);
}

// A prefix that does not hold a record gives nothing, and the walk stays
// where it was: a caller fed piece by piece gets every record once, as from
// the whole file, asking wanted() how far to read.
TEST(CutLayout, APrefixGivesRecordsAsTheirBytesArrive) {
    const Bytes file = CutBuilder(3, 3)
                           .row({0x83, 0x05, 0x00})
                           .row({0x03, 1, 2, 3, 0x00})
                           .row({0x81, 0x09, 0x02, 0x04, 0x05, 0x00})
                           .bytes();
    const std::vector<CutRecord> whole = walkWhole(file, true);
    CutWalk walk(drhalo::parseCutHeader(file.data()));
    std::vector<CutRecord> fed;
    std::size_t have = drhalo::kCutHeaderBytes;
    std::size_t reads = 0;
    Bytes row(3);
    while (!walk.finished()) {
        // With false, an incomplete record gives nothing instead of a truncated one. The
        // subtraction cannot wrap, since a record is given once its bytes are there, which keeps
        // the offset at or below have.
        const std::optional<CutRecord> record =
            walk.step(std::span<const uint8_t>(file).subspan(walk.offset(), have - walk.offset()), false, row);
        if (record) {
            fed.push_back(*record);
            // The bytes at hand may already hold the next record, so step is tried again before
            // more are read.
            continue;
        }
        const std::size_t wanted = walk.offset() + walk.wanted();
        // Each read must add bytes, or this loop would not end.
        ASSERT_GT(wanted, have) << "wanted() asks for no more bytes than the step had";
        ASSERT_LE(wanted, file.size()) << "wanted() reaches past the last record";
        have = wanted;
        ++reads;
    }
    EXPECT_EQ(kinds(fed), kinds(whole));
    ASSERT_EQ(fed.size(), whole.size());
    for (std::size_t i = 0; i < fed.size(); ++i) {
        EXPECT_EQ(fed[i].offset, whole[i].offset);
    }
    // The count, then the record with the next count: two reads for the
    // first record, one for each after it.
    EXPECT_EQ(reads, 4u);
}

TEST(CutLayout, SkipTakesEachRecordByItsCountAlone) {
    const Bytes file = CutBuilder(3, 3).row({0x83, 0x05, 0x00}).rawRow(0, {}).rawRow(300, {0x01}).bytes();
    CutWalk walk(drhalo::parseCutHeader(file.data()));
    // A refused skip leaves the walk in place, so the next call starts at offset 6 again.
    EXPECT_FALSE(walk.skip(std::span<const uint8_t>(file).subspan(6, 1)));  // half a count
    const auto first = walk.skip(std::span<const uint8_t>(file).subspan(6, 2));
    ASSERT_TRUE(first);
    // Two bytes were enough: sound here speaks for the count, not for packets that skip was not
    // given.
    EXPECT_EQ(first->kind, CutRecordKind::Sound);
    EXPECT_EQ(walk.offset(), 11u);
    const auto second = walk.skip(std::span<const uint8_t>(file).subspan(11));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->kind, CutRecordKind::BadCount);
    EXPECT_EQ(walk.offset(), 13u);
    const auto third = walk.skip(std::span<const uint8_t>(file).subspan(13));
    ASSERT_TRUE(third);
    EXPECT_EQ(third->byteCount, 300u);
    EXPECT_EQ(walk.offset(), 13u + 302u);  // past packets that are not there
    EXPECT_TRUE(walk.finished());
    // The span is not empty, so the refusal comes from all three rows being taken.
    EXPECT_FALSE(walk.skip(std::span<const uint8_t>(file)));
}

TEST(CutLayout, AResumedWalkGoesOnFromWhereTheOtherStood) {
    const Bytes file = CutBuilder(2, 3).row({0x82, 0x01, 0x00}).row({0x82, 0x02, 0x00}).row({0x82, 0x03, 0x00}).bytes();
    const CutHeader header = drhalo::parseCutHeader(file.data());
    CutWalk first(header);
    ASSERT_TRUE(first.step(std::span<const uint8_t>(file).subspan(6), true));
    CutWalk resumed(header);
    // Row and offset go together: the offset finds the next record, while the row decides when the
    // height is reached.
    resumed.resume(first.row(), first.offset());
    const auto record = resumed.step(std::span<const uint8_t>(file).subspan(resumed.offset()), true);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->row, 1u);
    EXPECT_EQ(record->offset, 11u);
    EXPECT_FALSE(resumed.finished());
}

}  // namespace
