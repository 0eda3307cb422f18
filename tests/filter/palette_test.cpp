// The companion PAL file: the path beside the image, the reader's header test,
// block walk and kernel calls, what it does with short or faulty files, the
// writer's bytes and calls, and a write read back.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "host_records.h"
#include "kova_test.h"
#include "palette.hpp"
#include "toolkit.hpp"

namespace {

using halotest::Bytes;
using halotest::Palette;
using kova::test::Call;
using kova::test::Fault;
using kova::test::Op;

// The source path expected with both the allocation and the release of the quads in the kernel
// log.
constexpr std::u16string_view kFilterSourcePath = u"src/fileformats/c/cut/common/drhalo";
// An arbitrary value given to the test bitmap, which must come back unchanged as the flags of the
// set-palette call.
constexpr uint32_t kPaletteParameter = 0xC0FFEE01;
// Block 0 holds the 40-byte header, 78 entries of 6 bytes and 4 filler bytes. Blocks 1 and 2 hold
// 85 entries and 2 filler bytes each. The last 8 entries end at 1536 + 48 = 1584.
constexpr uint32_t kPalBytesRead = 1584;     // header, entries and the filler between them
constexpr uint32_t kPalBytesWritten = 2048;  // four whole blocks

// Makes UTF-16 paths printable in failure messages. ASCII passes through, and any other code unit
// becomes a six-character escape, so U+00DC prints as a backslash followed by u00DC. Surrogates
// are escaped one unit at a time.
std::string narrow(std::u16string_view text) {
    std::string out;
    for (const char16_t c : text) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else {
            // Six characters and the terminator take 7 of the 8 bytes.
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned>(c));
            out += escape;
        }
    }
    return out;
}

// Copies the path up to its terminator, so the tests compare strings and not the buffer behind
// them. An empty optional means that no companion path could be formed.
std::optional<std::u16string> companion(const std::u16string& imagePath) {
    const auto path = drhalo::companionPalettePath(imagePath.c_str());
    if (!path) {
        return std::nullopt;
    }
    return std::u16string(path->data());
}

std::u16string repeated(std::size_t count, char16_t c) {
    return std::u16string(count, c);
}

// ---------------------------------------------------------------------------
// The companion path

struct PathCase {
    // A case without a wanted path expects a refusal, which differs from an empty path.
    std::u16string image;
    std::optional<std::u16string> want;
};

TEST(CompanionPalettePath, WindowsPathRules) {
    // Only the last dot after the last separator starts an extension: photo.tar.cut keeps its
    // .tar, and the dot in img.old belongs to a directory. Both slash kinds separate, the later
    // one deciding, and the case of the image's extension has no effect on the upper-case PAL.
    const std::vector<PathCase> cases = {
        {u"C:\\images\\photo.cut", u"C:\\images\\photo.PAL"},
        {u"C:\\images\\photo.CUT", u"C:\\images\\photo.PAL"},
        {u"C:\\images\\photo", u"C:\\images\\photo.PAL"},
        {u"C:\\images\\photo.tar.cut", u"C:\\images\\photo.tar.PAL"},
        {u"C:\\img.old\\photo", u"C:\\img.old\\photo.PAL"},
        {u"C:/images/.cut", u"C:/images/.PAL"},
        {u"C:/images/photo.cut", u"C:/images/photo.PAL"},
        {u"C:photo.cut", u"C:photo.PAL"},
        {u"photo.", u"photo.PAL"},
        {u"photo", u"photo.PAL"},
        {u"photo.pal", u"photo.PAL"},
        {u"C:\\a/b\\c/photo.cut", u"C:\\a/b\\c/photo.PAL"},
        {u"\\\\server\\share\\photo.cut", u"\\\\server\\share\\photo.PAL"},
        {u"CD:photo.cut", u"CD:photo.PAL"},  // a colon elsewhere is no drive
        {u"C:\\dir.d\\.hidden", u"C:\\dir.d\\.PAL"},
        {u"C:\\Bilder\\\u00DCber.cut", u"C:\\Bilder\\\u00DCber.PAL"},
        {u"C:\\\u56FE\\\u7167\u7247.\u5207", u"C:\\\u56FE\\\u7167\u7247.PAL"},
        {halotest::memPath(u"pics/photo.cut"), halotest::memPath(u"pics/photo.PAL")},
        // Each component at its limit and one past it: directory 255 with its
        // separator, base name 255, extension 255 with its dot.
        {repeated(254, u'd') + u"\\.cut", repeated(254, u'd') + u"\\.PAL"},
        {repeated(255, u'd') + u"\\.cut", std::nullopt},
        {repeated(255, u'b') + u".cut", repeated(255, u'b') + u".PAL"},
        {repeated(256, u'b') + u".cut", std::nullopt},
        {u"a." + repeated(254, u'x'), u"a.PAL"},
        {u"a." + repeated(255, u'x'), std::nullopt},  // the extension never enters the result, yet counts
        // The result at 259 characters and one past, every component short.
        {u"C:\\" + repeated(200, u'd') + u"\\" + repeated(51, u'b') + u".cut",
         u"C:\\" + repeated(200, u'd') + u"\\" + repeated(51, u'b') + u".PAL"},
        {u"C:\\" + repeated(200, u'd') + u"\\" + repeated(52, u'b') + u".cut", std::nullopt},
    };
    for (const PathCase& c : cases) {
        // The text is cut to 80 characters because some paths run to hundreds. The full length is
        // printed beside it, since length is what decides those cases.
        SCOPED_TRACE(narrow(c.image).substr(0, 80) + " (" + std::to_string(c.image.size()) + " characters)");
        const auto got = companion(c.image);
        // This must stop the test on a mismatch, because the lines below dereference the result
        // whenever a path is wanted.
        ASSERT_EQ(got.has_value(), c.want.has_value()) << (got ? narrow(*got) : "no path");
        if (c.want) {
            EXPECT_EQ(narrow(*got), narrow(*c.want));
            // 259 characters and a terminator fill a buffer of 260. The longest accepted case adds
            // up as 3 + 200 + 1 + 51 + 4 = 259, and one more base-name character is refused.
            EXPECT_LE(got->size(), 259u);
        }
    }
    // A null image path is refused like one that is too long.
    EXPECT_FALSE(drhalo::companionPalettePath(nullptr).has_value());
}

// Palettes compare byte for byte; a mismatch names the first colour.
testing::AssertionResult samePalette(const Palette& got, const Palette& want) {
    for (uint32_t i = 0; i < 256; ++i) {
        // All four bytes of a quad take part, so a nonzero reserved byte is a mismatch even when
        // the colour agrees. The casts to int below make the bytes print as numbers and not as
        // characters.
        if (std::memcmp(&got[i], &want[i], sizeof(PaletteQuad)) != 0) {
            return testing::AssertionFailure()
                   << "colour " << i << ": have " << int(got[i].blue) << "/" << int(got[i].green) << "/"
                   << int(got[i].red) << "/" << int(got[i].reserved) << ", want " << int(want[i].blue) << "/"
                   << int(want[i].green) << "/" << int(want[i].red) << "/" << int(want[i].reserved);
        }
    }
    return testing::AssertionSuccess();
}

// ---------------------------------------------------------------------------
// Reading

// A bitmap whose palette area and state hold a marker, so that a reader that
// leaves them alone can be told from one that installs anything.
Bytes markedBitmap() {
    Bytes bitmap = halotest::makeBitmap(4, 4, 1, kPaletteParameter);
    for (std::size_t i = 0; i < 256 * 4; ++i) {
        // The pattern runs from 0x77 through every byte value and repeats after 256 bytes.
        // Neighbouring bytes differ, so even a small overwrite shows up when the bitmap is
        // compared with a fresh marked one.
        bitmap[BITMAP_PALETTE + i] = static_cast<uint8_t>(0x77 ^ i);
    }
    const uint32_t marker = 0x5A5A5A5A;
    // The state word is marked as well, so a reader that changes only the state is caught by the
    // same comparison.
    std::memcpy(bitmap.data() + BITMAP_PALETTE_STATE, &marker, 4);
    return bitmap;
}

std::size_t countOf(const std::vector<Call>& log, Op op) {
    return static_cast<std::size_t>(std::count_if(log.begin(), log.end(), [op](const Call& c) { return c.op == op; }));
}

// How many reads or writes of each size the log holds.
std::map<uint64_t, std::size_t> transferSizes(const std::vector<Call>& log, Op op) {
    std::map<uint64_t, std::size_t> counts;
    for (const Call& call : log) {
        if (call.op == op) {
            // A size seen for the first time starts at zero, so sizes that never occur are absent
            // from the map. Comparing whole maps therefore also rejects unexpected sizes.
            ++counts[call.count];
        }
    }
    return counts;
}

// Writes the log as one line for exact comparison. Each call ends with a space, the last one too,
// so expected strings need that trailing space. Only reads and writes show their size.
std::string opsOf(const std::vector<Call>& log) {
    std::string out;
    for (const Call& call : log) {
        out += kova::test::opName(call.op);
        if (call.op == Op::Read || call.op == Op::Write) {
            out += "(" + std::to_string(call.count) + ")";
        }
        out += ' ';
    }
    return out;
}

// The transfer sizes of the block walk in file order, derived from the entry
// offsets: 40 for the header, 1 for each filler byte, 6 for each entry, and,
// for a writer, the filler that completes the last block.
std::vector<uint64_t> walkTransfers(bool completeLastBlock) {
    // Gives 1 + 256 + 8 = 265 transfers for a reader and 464 more, 729 in all, for a writer. Tests
    // that fail the nth transfer use this order: number 2 is entry 0, and numbers 80 to 83 are the
    // filler that closes block 0.
    std::vector<uint64_t> sizes = {40};
    uint32_t position = 40;
    for (uint32_t i = 0; i < 256; ++i) {
        const uint32_t offset = halotest::palEntryOffset(i);
        // An entry's first and last bytes must share a block. Entry 77 spans 502 to 507; another
        // one straight after it would span 508 to 513 and cross, so entry 78 starts at 512.
        EXPECT_EQ(offset / 512, (offset + 5) / 512) << "entry " << i << " crosses a block";
        // Filler is moved one byte at a time, so every skipped byte is a transfer of its own.
        // Between most entries this loop does not run.
        for (; position < offset; ++position) {
            sizes.push_back(1);
        }
        sizes.push_back(6);
        position += 6;
    }
    // Checks the entry offsets against the constant before the tests rely on either.
    EXPECT_EQ(position, kPalBytesRead);
    if (completeLastBlock) {
        // From 1584 to 2048 this adds 464 single bytes. A reader stops after entry 255 and never
        // asks for them.
        for (; position < kPalBytesWritten; ++position) {
            sizes.push_back(1);
        }
    }
    return sizes;
}

// A PAL file whose components carry high bytes, whose filler and tail hold
// noise, and whose entry i holds colours that no other entry holds.
struct PalFixture {
    Bytes file;
    Palette want;  // the quads the reader must install
};

// The same seed gives the same file, so a failure can be repeated. The default 100 extra bytes put
// data after the fourth block, which the reader must ignore.
PalFixture noisyPalFile(uint32_t seed, std::size_t extraBytes = 100) {
    std::mt19937 random(seed);
    PalFixture fixture;
    fixture.file.resize(kPalBytesWritten + extraBytes);
    for (auto& b : fixture.file) {
        b = static_cast<uint8_t>(random() | 1);  // never 0, so that filler is seen if taken for colour
    }
    // Bytes 0, 1, 6 and 7 carry the values the reader tests. The four between them are
    // deliberately unlike what the writer produces, and the rest of the header stays noise.
    const uint8_t header[8] = {0x41, 0x48, 0x12, 0x34, 0x56, 0x78, 0x0A, 0x00};
    std::memcpy(fixture.file.data(), header, sizeof header);
    for (uint32_t i = 0; i < 256; ++i) {
        const auto red = static_cast<uint8_t>(i);
        const auto green = static_cast<uint8_t>(255 - i);
        // The product wraps at 256, which still gives each entry its own blue because 7 is odd.
        // Entry 40 has red 40, green 215 and blue 283 - 256 = 27.
        const auto blue = static_cast<uint8_t>(i * 7 + 3);
        uint8_t* entry = fixture.file.data() + halotest::palEntryOffset(i);
        // Each component takes two bytes, low byte first, in the order red, green, blue. The high
        // bytes are junk that must be dropped.
        const uint8_t bytes[6] = {red, static_cast<uint8_t>(random()), green, 0x01, blue, 0xFF};
        std::memcpy(entry, bytes, 6);
        // The quad reverses the file's order to blue, green, red and has a zero fourth byte.
        fixture.want[i] = PaletteQuad{blue, green, red, 0};
    }
    return fixture;
}

class PaletteReader : public halotest::KernelTest {
protected:
    const std::u16string image = halotest::memPath(u"pics/photo.cut");
    const std::u16string palPath = halotest::memPath(u"pics/photo.PAL");

    // Loads the companion of `imagePath` into a marked bitmap, logging the
    // kernel calls.
    std::vector<Call> load(Bytes& bitmap, const std::u16string& imagePath) {
        bitmap = markedBitmap();
        // Logging starts once the bitmap is ready and ends straight after the load, so the
        // returned log covers this one call.
        kova::test::startLog();
        drhalo::loadCompanionPalette(bitmap.data(), imagePath.c_str());
        return kova::test::takeLog();
    }
    std::vector<Call> load(Bytes& bitmap) { return load(bitmap, image); }
};

TEST_F(PaletteReader, KernelCallsInOrder) {
    const PalFixture fixture = noisyPalFile(1);
    halotest::putMemoryFile(palPath, fixture.file);
    Bytes bitmap;
    const std::vector<Call> log = load(bitmap);
    SCOPED_TRACE(opsOf(log));

    // One read for the header, one per entry, one per filler byte between
    // the entries: 4 bytes closing block 0, 2 each closing blocks 1 and 2.
    EXPECT_EQ(transferSizes(log, Op::Read), (std::map<uint64_t, std::size_t>{{40, 1}, {6, 256}, {1, 8}}));
    const std::vector<uint64_t> reads = walkTransfers(false);
    // 1 open, 265 reads and 4 closing calls make 270. The exact size is asserted before any
    // indexing, and it leaves no room for further calls.
    ASSERT_EQ(log.size(), 1 + reads.size() + 4);
    const Call& open = log[0];
    EXPECT_EQ(open.op, Op::Open);
    EXPECT_EQ(narrow(open.path), narrow(palPath));
    EXPECT_EQ(open.flags, 0u);
    EXPECT_EQ(open.permissions, 0x100u);
    // An ordinary open gives a positive handle here. Handle 0 has a test of its own.
    ASSERT_GT(open.result, 0);
    for (std::size_t k = 0; k < reads.size(); ++k) {
        const Call& read = log[1 + k];
        ASSERT_EQ(read.op, Op::Read) << "call " << 1 + k;
        EXPECT_EQ(read.handle, open.result);
        // Comparing each size in turn pins the order of entries and filler, which the totals above
        // cannot show.
        ASSERT_EQ(read.count, reads[k]) << "read " << k;
        EXPECT_EQ(read.result, static_cast<int64_t>(reads[k]));
    }
    // Closed before the quads are allocated; the quads go to the bitmap and
    // are released right after.
    const Call& close = log[1 + reads.size()];
    // The order matters: with the file closed first, a failing allocation has no handle left to
    // clean up.
    const Call& alloc = log[2 + reads.size()];
    const Call& set = log[3 + reads.size()];
    const Call& release = log[4 + reads.size()];
    EXPECT_EQ(close.op, Op::Close);
    EXPECT_EQ(close.handle, open.result);
    EXPECT_EQ(alloc.op, Op::Alloc);
    // 4 and 256 multiply to 1024 bytes, one four-byte quad for each of the 256 colours.
    EXPECT_EQ(alloc.count, 4u);
    EXPECT_EQ(alloc.size, 256u);
    // The line has to be present but is not pinned, so edits to the reader's source do not break
    // this test.
    EXPECT_GT(alloc.line, 0);
    EXPECT_EQ(narrow(alloc.path), narrow(kFilterSourcePath));
    EXPECT_EQ(set.op, Op::SetPalette);
    EXPECT_EQ(set.pointer, bitmap.data());
    EXPECT_EQ(set.flags, kPaletteParameter);
    EXPECT_EQ(release.op, Op::Free);
    // The block released is the very one allocated, and this comes after the bitmap has been given
    // its palette.
    EXPECT_EQ(release.pointer, alloc.pointer);
    EXPECT_GT(release.line, 0);
    EXPECT_EQ(narrow(release.path), narrow(kFilterSourcePath));
    // The filler is passed by reading it, never by seeking over it.
    EXPECT_EQ(countOf(log, Op::Seek), 0u);
}

TEST_F(PaletteReader, EntriesAtTheirBlockOffsetsLowBytesOnly) {
    // Filler and the bytes from 1,584 on are noise, the high byte of every
    // component is not 0, and the largest-value fields say 63: none of that
    // changes a colour.
    for (const uint32_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        PalFixture fixture = noisyPalFile(seed);
        for (const uint32_t offset : {14u, 16u, 18u}) {
            // The value 63 is stored low byte first. A reader that scaled components by it would
            // turn 63 into 255, while the expected quads keep 63 as it is.
            fixture.file[offset] = 63;
            fixture.file[offset + 1] = 0;
        }
        halotest::putMemoryFile(palPath, fixture.file);
        Bytes bitmap;
        load(bitmap);
        // The state tells an installed palette from the default one, which the colours alone do
        // not say.
        EXPECT_EQ(halotest::bitmapPaletteState(bitmap), static_cast<uint32_t>(BITMAP_PALETTE_SET));
        const Palette got = halotest::bitmapPalette(bitmap);
        for (uint32_t i = 0; i < 256; ++i) {
            ASSERT_EQ(got[i].blue, fixture.want[i].blue) << "entry " << i;
            ASSERT_EQ(got[i].green, fixture.want[i].green) << "entry " << i;
            ASSERT_EQ(got[i].red, fixture.want[i].red) << "entry " << i;
            ASSERT_EQ(got[i].reserved, 0) << "entry " << i;
        }
    }
}

TEST_F(PaletteReader, HeaderTestLooksAtBytes0167Only) {
    for (uint32_t offset = 0; offset < 40; ++offset) {
        // One flip changes the lowest bit and the other changes all eight, so a test that looks at
        // only part of a byte is noticed too. With 40 offsets this makes 80 files.
        for (const uint8_t flip : {uint8_t{0x01}, uint8_t{0xFF}}) {
            SCOPED_TRACE("header byte " + std::to_string(offset) + " ^ " + std::to_string(flip));
            PalFixture fixture = noisyPalFile(offset);
            fixture.file[offset] ^= flip;
            halotest::putMemoryFile(palPath, fixture.file);
            Bytes bitmap;
            const std::vector<Call> log = load(bitmap);
            const bool tested = offset == 0 || offset == 1 || offset == 6 || offset == 7;
            // These three hold whether or not the header is accepted. A refused file is still
            // closed, and it does not bring in the default palette, which is kept for a missing
            // file.
            EXPECT_EQ(countOf(log, Op::Open), 1u);
            EXPECT_EQ(countOf(log, Op::Close), 1u);
            EXPECT_EQ(countOf(log, Op::DefaultPalette), 0u);
            if (tested) {
                // Refused after the header: nothing more is read or installed.
                EXPECT_EQ(opsOf(log), "kernelOpen kernelRead(40) kernelClose ");
                // The bitmap must match in every byte, palette and state included.
                EXPECT_EQ(bitmap, markedBitmap());
            } else {
                EXPECT_EQ(countOf(log, Op::SetPalette), 1u);
                EXPECT_TRUE(samePalette(halotest::bitmapPalette(bitmap), fixture.want));
            }
        }
    }
}

TEST_F(PaletteReader, EveryTruncationIsAcceptedInFullOrRefused) {
    // Without extra bytes the file is 2048 long, which is enough for every prefix taken below.
    const PalFixture fixture = noisyPalFile(9, 0);
    // Lengths 0 to 1586 cover the empty file, every cut inside the header, an entry or the filler,
    // and both sides of the limit. At 1583 only the last byte of entry 255 is missing and the file
    // is refused; at 1584 it is accepted although the fourth block is incomplete.
    for (std::size_t length = 0; length <= kPalBytesRead + 2; ++length) {
        SCOPED_TRACE("PAL file of " + std::to_string(length) + " bytes");
        halotest::putMemoryFile(palPath, Bytes(fixture.file.begin(), fixture.file.begin() + length));
        Bytes bitmap;
        const std::vector<Call> log = load(bitmap);
        ASSERT_EQ(countOf(log, Op::Open), 1u);
        ASSERT_EQ(countOf(log, Op::Close), 1u);
        ASSERT_EQ(countOf(log, Op::DefaultPalette), 0u);
        if (length >= kPalBytesRead) {
            ASSERT_EQ(countOf(log, Op::SetPalette), 1u);
            ASSERT_TRUE(samePalette(halotest::bitmapPalette(bitmap), fixture.want));
        } else {
            // No colours are made up for entries the file does not hold.
            ASSERT_EQ(countOf(log, Op::SetPalette), 0u);
            // The quads are allocated only after all entries have been read, so a refused file
            // never gets that far.
            ASSERT_EQ(countOf(log, Op::Alloc), 0u);
            ASSERT_EQ(bitmap, markedBitmap());
        }
        // Checked for each length, so a leak is reported with the length that caused it.
        ASSERT_TRUE(kova::test::liveBlocks().empty());
        ASSERT_EQ(kova::test::openHandleCount(), 0u);
    }
}

TEST_F(PaletteReader, ShortOrFailingReadAnywhereRefusesTheFile) {
    const PalFixture fixture = noisyPalFile(4);
    halotest::putMemoryFile(palPath, fixture.file);
    // 265 reads with two kinds of fault give 530 runs. The walk supplies the count, so filler
    // reads are covered as well as entries.
    const auto reads = static_cast<uint32_t>(walkTransfers(false).size());
    for (const Fault fault : {Fault::Short, Fault::Fail}) {
        for (uint32_t nth = 1; nth <= reads; ++nth) {
            SCOPED_TRACE("read " + std::to_string(nth) + (fault == Fault::Short ? " short" : " failing"));
            // Must come before the new fault is injected, so that each run has just its own. The
            // file stored before the loop stays available, as the single close in each run shows.
            kova::test::reset();
            kova::test::injectFault(Op::Read, nth, fault);
            Bytes bitmap;
            const std::vector<Call> log = load(bitmap);
            ASSERT_EQ(countOf(log, Op::Close), 1u);
            ASSERT_EQ(countOf(log, Op::SetPalette), 0u);
            ASSERT_EQ(countOf(log, Op::DefaultPalette), 0u);
            ASSERT_EQ(countOf(log, Op::Alloc), 0u);
            // Even a fault in the last read leaves the bitmap untouched, so the colours already
            // read are not installed in part.
            ASSERT_EQ(bitmap, markedBitmap());
        }
    }
}

TEST_F(PaletteReader, NoCompanionFileGivesTheDefaultPalette) {
    Bytes bitmap;
    const std::vector<Call> log = load(bitmap);
    // There is no close, since the open gave no handle. A missing file leads to the default
    // palette, whereas a file that is present but faulty leaves the bitmap alone.
    EXPECT_EQ(opsOf(log), "kernelOpen kernelDefaultPalette ");
    EXPECT_EQ(log[0].result, KOVA_NO_FILE);
    EXPECT_EQ(log[1].pointer, bitmap.data());
    EXPECT_EQ(halotest::bitmapPaletteState(bitmap), static_cast<uint32_t>(BITMAP_PALETTE_DEFAULT));
    EXPECT_TRUE(samePalette(halotest::bitmapPalette(bitmap), halotest::greyPalette()));
}

TEST_F(PaletteReader, NoCompanionPathGivesTheDefaultPaletteWithoutOpening) {
    // A file exists under the path that shortened components would give; it
    // must not be opened.
    halotest::putMemoryFile(halotest::memPath(u"a.PAL"), halotest::palFileBytes(halotest::testPalette()));
    // The first path has an extension of 256 with its dot and the second a base name of 256, each
    // one past its limit. The third has a short base name and extension, but its length is 255
    // even before the prefix from memPath, so it tests the limit on the whole path.
    for (const std::u16string& imagePath :
         {halotest::memPath(u"a.") + repeated(255, u'x'), halotest::memPath(u"") + repeated(256, u'b') + u".cut",
          halotest::memPath(u"") + repeated(200, u'd') + u"/" + repeated(50, u'b') + u".cut"}) {
        SCOPED_TRACE(std::to_string(imagePath.size()) + " characters");
        Bytes bitmap;
        const std::vector<Call> log = load(bitmap, imagePath);
        // The log holds nothing else, so no open was even tried.
        EXPECT_EQ(opsOf(log), "kernelDefaultPalette ");
        EXPECT_TRUE(samePalette(halotest::bitmapPalette(bitmap), halotest::greyPalette()));
    }
}

TEST_F(PaletteReader, FailedAllocationAfterTheFileIsClosed) {
    halotest::putMemoryFile(palPath, noisyPalFile(5).file);
    // The first allocation in the load is the one for the quads.
    kova::test::injectFault(Op::Alloc, 1, Fault::Fail);
    Bytes bitmap;
    const std::vector<Call> log = load(bitmap);
    EXPECT_EQ(countOf(log, Op::Close), 1u);
    ASSERT_GE(log.size(), 2u);
    // The last two calls are the close and the failed allocation. Nothing follows them: no palette
    // is set, no default is requested and no block is released.
    EXPECT_EQ(log[log.size() - 2].op, Op::Close);
    EXPECT_EQ(log.back().op, Op::Alloc);
    EXPECT_EQ(bitmap, markedBitmap());
}

TEST_F(PaletteReader, ImageNamedPalFailsTheHeaderTest) {
    // The companion of photo.PAL is the image itself, which holds a CUT file.
    const std::u16string selfPath = halotest::memPath(u"pics/photo.PAL");
    halotest::putMemoryFile(selfPath, halotest::CutBuilder(2, 1).row({0x82, 0x05, 0x00}).bytes());
    Bytes bitmap;
    const std::vector<Call> log = load(bitmap, selfPath);
    // Replacing .PAL with .PAL gives the same path, so the reader opens the image itself. It gives
    // up after one read, and the image's bytes never become colours.
    EXPECT_EQ(opsOf(log), "kernelOpen kernelRead(40) kernelClose ");
    EXPECT_EQ(narrow(log[0].path), narrow(selfPath));
    EXPECT_EQ(bitmap, markedBitmap());
}

TEST_F(PaletteReader, KernelExceptionsPassWithNothingHeld) {
    // Only the loader guards against exceptions; here every one passes, and
    // the file and the quads are released on the way out.
    halotest::putMemoryFile(palPath, noisyPalFile(6).file);
    const auto reads = static_cast<uint32_t>(walkTransfers(false).size());
    struct Case {
        // The call to hit, counted from 1 separately for each operation.
        Op op;
        uint32_t nth;
    };
    // For Close and Free the exception comes from the releasing call itself, and the checks below
    // still want no open handle and no live block.
    std::vector<Case> cases = {{Op::Open, 1}, {Op::Close, 1}, {Op::Alloc, 1}, {Op::SetPalette, 1}, {Op::Free, 1}};
    // Read 1 is the header, 2 is entry 0, 79 is entry 77 at the end of block 0, 128 is entry 122
    // in block 1, and the last is entry 255.
    for (const uint32_t nth : {1u, 2u, 79u, 128u, reads}) {
        cases.push_back({Op::Read, nth});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(kova::test::opName(c.op)) + " call " + std::to_string(c.nth));
        kova::test::reset();
        kova::test::injectFault(c.op, c.nth, Fault::Throw);
        Bytes bitmap = markedBitmap();
        // The reader is called directly because the exception would skip the end of the load
        // helper.
        EXPECT_THROW(drhalo::loadCompanionPalette(bitmap.data(), image.c_str()), kova::test::InjectedFault);
        EXPECT_TRUE(kova::test::liveBlocks().empty());
        EXPECT_EQ(kova::test::openHandleCount(), 0u);
    }
}

TEST_F(PaletteReader, HandleZeroIsAFileLikeAnyOther) {
    // Only -1 means that the open failed; a kernel may hand out 0.
    const PalFixture fixture = noisyPalFile(7);
    halotest::putMemoryFile(palPath, fixture.file);
    // The open succeeds but hands out 0, so code that takes zero for "no file" would fail here.
    kova::test::injectFault(Op::Open, 1, Fault::ZeroHandle);
    Bytes bitmap;
    const std::vector<Call> log = load(bitmap);
    EXPECT_EQ(log.front().result, 0);
    EXPECT_EQ(countOf(log, Op::Close), 1u);
    // Asking for the default palette would mean that the handle had been read as a failed open.
    EXPECT_EQ(countOf(log, Op::DefaultPalette), 0u);
    EXPECT_TRUE(samePalette(halotest::bitmapPalette(bitmap), fixture.want));
    // Every way out closes it, an exception's too.
    for (const uint32_t nth : {1u, 100u}) {
        SCOPED_TRACE("read " + std::to_string(nth) + " throws");
        kova::test::reset();
        // The zero handle has to be requested again after the reset. It and the throwing read are
        // faults of different operations and apply to the same load.
        kova::test::injectFault(Op::Open, 1, Fault::ZeroHandle);
        kova::test::injectFault(Op::Read, nth, Fault::Throw);
        bitmap = markedBitmap();
        EXPECT_THROW(drhalo::loadCompanionPalette(bitmap.data(), image.c_str()), kova::test::InjectedFault);
        EXPECT_EQ(kova::test::openHandleCount(), 0u);
        kernelClose(0);  // whatever the reader left, so that the next open under 0 can succeed
    }
}

// ---------------------------------------------------------------------------
// Writing

// A host palette block: 8 bytes of the host's, then the quads, whose fourth
// bytes carry `junk` too; neither may reach the file.
Bytes paletteBlock(const Palette& palette, uint8_t junk) {
    // Filling the whole block first also puts junk into the host's leading bytes, which the loop
    // below does not touch.
    Bytes block(PALETTE_BLOCK_SIZE, junk);
    for (uint32_t i = 0; i < 256; ++i) {
        uint8_t* quad = block.data() + PALETTE_BLOCK_QUADS + 4 * i;
        quad[0] = palette[i].blue;
        quad[1] = palette[i].green;
        quad[2] = palette[i].red;
        // The fourth byte varies by entry and wraps: with junk 0xB8, which is 184, entry 72 gets
        // 256 and so 0. Mistaking it for a colour would show up as a changing value.
        quad[3] = static_cast<uint8_t>(junk + i);
    }
    return block;
}

// The file the writer must produce, field by field.
Bytes expectedPalFile(const Palette& palette) {
    // Starting from zeros settles every byte not set below: the second half of the header, the
    // high byte of each component, the filler and the tail.
    Bytes file(kPalBytesWritten, 0);
    const uint8_t header[20] = {0x41, 0x48,        // "AH"
                                0xE3, 0x00,        // 0x00E3
                                0x00, 0x00,        //
                                0x0A, 0x00,        // palette, subtype 0
                                0x00, 0x00, 0x00, 0x00,
                                0xFF, 0x00,        // largest colour index
                                0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00};  // largest red, green, blue
    std::memcpy(file.data(), header, sizeof header);
    for (uint32_t i = 0; i < 256; ++i) {
        uint8_t* entry = file.data() + halotest::palEntryOffset(i);
        // Offsets 0, 2 and 4 are the low bytes of red, green and blue, the reverse of the order in
        // the host's quads.
        entry[0] = palette[i].red;
        entry[2] = palette[i].green;
        entry[4] = palette[i].blue;
    }
    return file;
}

class PaletteWriter : public halotest::KernelTest {
protected:
    const std::u16string image = halotest::memPath(u"pics/photo.cut");
    const std::u16string palPath = halotest::memPath(u"pics/photo.PAL");
    ResultCode result = 0;

    // Returns the log and leaves the result code in the member, so a test can check both after one
    // call.
    std::vector<Call> save(const std::u16string& imagePath, const void* block) {
        kova::test::startLog();
        result = drhalo::saveCompanionPalette(imagePath.c_str(), block);
        return kova::test::takeLog();
    }
};

TEST_F(PaletteWriter, BytesAndKernelCalls) {
    const Palette palette = halotest::testPalette(3);
    const Bytes block = paletteBlock(palette, 0xB8);
    const std::vector<Call> log = save(image, block.data());
    EXPECT_EQ(result, RESULT_SUCCESS);

    const auto file = halotest::memoryFile(palPath);
    ASSERT_TRUE(file.has_value());
    // The expected file is built independently of the writer, so the comparison covers filler and
    // zero bytes as well as colours.
    EXPECT_EQ(*file, expectedPalFile(palette));

    // The filler now also completes the last block: 8 + 464 single bytes.
    EXPECT_EQ(transferSizes(log, Op::Write), (std::map<uint64_t, std::size_t>{{40, 1}, {6, 256}, {1, 472}}));
    const std::vector<uint64_t> writes = walkTransfers(true);
    // 1 open, 729 writes and 1 close make 731 calls. The writer allocates nothing and never seeks.
    ASSERT_EQ(log.size(), 1 + writes.size() + 1) << opsOf(log);
    const Call& open = log.front();
    EXPECT_EQ(open.op, Op::Open);
    EXPECT_EQ(narrow(open.path), narrow(palPath));
    EXPECT_EQ(open.flags, 0x102u);
    EXPECT_EQ(open.permissions, 0x80u);
    uint64_t total = 0;
    for (std::size_t k = 0; k < writes.size(); ++k) {
        const Call& write = log[1 + k];
        ASSERT_EQ(write.op, Op::Write) << "call " << 1 + k;
        EXPECT_EQ(write.handle, open.result);
        ASSERT_EQ(write.count, writes[k]) << "write " << k;
        total += write.count;
    }
    // 40 + 256 * 6 + 472 = 2048, so the file ends on a block boundary.
    EXPECT_EQ(total, kPalBytesWritten);
    EXPECT_EQ(log.back().op, Op::Close);
    EXPECT_EQ(log.back().handle, open.result);
}

TEST_F(PaletteWriter, HostBytesAndFourthQuadBytesNeverReachTheFile) {
    const Palette palette = halotest::testPalette(8);
    std::optional<Bytes> first;
    // With junk 0 the fourth quad bytes still run from 0 to 255. Between rounds both the host's
    // bytes and the fourth bytes change while the colours stay the same.
    for (const uint8_t junk : {uint8_t{0x00}, uint8_t{0x5C}, uint8_t{0xFF}}) {
        SCOPED_TRACE("junk " + std::to_string(junk));
        // Removing the earlier file ensures that the one examined below comes from this round.
        halotest::clearMemoryFiles();
        const Bytes block = paletteBlock(palette, junk);
        save(image, block.data());
        ASSERT_EQ(result, RESULT_SUCCESS);
        const auto file = halotest::memoryFile(palPath);
        ASSERT_TRUE(file.has_value());
        if (!first) {
            // The first round supplies the reference for the later ones.
            first = *file;
        }
        EXPECT_EQ(*file, *first);
    }
}

TEST_F(PaletteWriter, OpenFailureWritesNothing) {
    kova::test::injectFault(Op::Open, 1, Fault::Fail);
    const Bytes block = paletteBlock(halotest::testPalette(), 0);
    const std::vector<Call> log = save(image, block.data());
    EXPECT_EQ(result, RESULT_OPEN_FAILED);
    // No write and no close may follow an open that gave no handle.
    EXPECT_EQ(opsOf(log), "kernelOpen ");
    EXPECT_FALSE(halotest::memoryFile(palPath).has_value());
}

TEST_F(PaletteWriter, FailedWritesDoNotChangeTheResult) {
    const Bytes block = paletteBlock(halotest::testPalette(), 0);
    const auto writes = walkTransfers(true).size();
    for (const Fault fault : {Fault::Fail, Fault::Short}) {
        // These are the header, entry 0, entry 94 and the very last filler byte, number 729.
        for (const uint32_t nth : {1u, 2u, 100u, static_cast<uint32_t>(writes)}) {
            SCOPED_TRACE("write " + std::to_string(nth) + (fault == Fault::Short ? " short" : " failing"));
            kova::test::reset();
            halotest::clearMemoryFiles();
            kova::test::injectFault(Op::Write, nth, fault);
            const std::vector<Call> log = save(image, block.data());
            // After a successful open the result no longer depends on the writes. A caller cannot
            // take success as proof that every byte was stored.
            EXPECT_EQ(result, RESULT_SUCCESS);
            // The writer carries on through all 729 writes after the faulty one and then closes
            // the file.
            EXPECT_EQ(countOf(log, Op::Write), writes);
            EXPECT_EQ(countOf(log, Op::Close), 1u);
        }
    }
}

TEST_F(PaletteWriter, NoPaletteBlockCreatesNothing) {
    const std::vector<Call> log = save(image, nullptr);
    EXPECT_EQ(result, RESULT_OPEN_FAILED);
    // The null block is noticed before the open, so no empty companion is left behind.
    EXPECT_TRUE(log.empty()) << opsOf(log);
    EXPECT_FALSE(halotest::memoryFile(palPath).has_value());
}

TEST_F(PaletteWriter, NoCompanionPathOpensNothing) {
    const Bytes block = paletteBlock(halotest::testPalette(), 0);
    // The same three limits as for the reader: extension, base name and whole path.
    for (const std::u16string& imagePath :
         {halotest::memPath(u"a.") + repeated(255, u'x'), halotest::memPath(u"") + repeated(256, u'b') + u".cut",
          halotest::memPath(u"") + repeated(200, u'd') + u"/" + repeated(50, u'b') + u".cut"}) {
        SCOPED_TRACE(std::to_string(imagePath.size()) + " characters");
        const std::vector<Call> log = save(imagePath, block.data());
        // The writer reports the lack of a companion path with the same code as a failed open.
        EXPECT_EQ(result, RESULT_OPEN_FAILED);
        EXPECT_TRUE(log.empty()) << opsOf(log);
    }
    // A path with its extension cut to fit would have led to this name.
    EXPECT_FALSE(halotest::memoryFile(halotest::memPath(u"a.PAL")).has_value());
}

TEST_F(PaletteWriter, ImageWithPalExtensionIsNeverOverwritten) {
    // On a case-insensitive file system, and with the trailing dots and
    // spaces that Windows drops, each of these names the companion itself.
    const Bytes block = paletteBlock(halotest::testPalette(), 0);
    // Stands for the user's image, which must survive the attempt to save.
    const Bytes cut = halotest::CutBuilder(2, 1).row({0x82, 0x05, 0x00}).bytes();
    for (const std::u16string& imagePath : {halotest::memPath(u"pics/photo.PAL"), halotest::memPath(u"pics/photo.pal"), halotest::memPath(u"pics/photo.Pal"),
                                            halotest::memPath(u"pics/photo.pAl"), halotest::memPath(u"pics/photo.pal ")}) {
        SCOPED_TRACE(narrow(imagePath));
        halotest::clearMemoryFiles();
        halotest::putMemoryFile(imagePath, cut);
        const std::vector<Call> log = save(imagePath, block.data());
        EXPECT_EQ(result, RESULT_OPEN_FAILED);
        // The refusal rests on the name alone and comes before any kernel call. The reader may
        // open such a file and reject its header, but here the image must not be opened for
        // writing at all.
        EXPECT_TRUE(log.empty()) << opsOf(log);
        EXPECT_EQ(halotest::memoryFile(imagePath), cut);
    }
    // Names that only resemble it get their companion as usual.
    for (const auto& [imagePath, companionPath] :
         std::vector<std::pair<std::u16string, std::u16string>>{{halotest::memPath(u"p.PALX"), halotest::memPath(u"p.PAL")},
                                                                {halotest::memPath(u"p.PA"), halotest::memPath(u"p.PAL")},
                                                                {halotest::memPath(u"p.PAL.cut"), halotest::memPath(u"p.PAL.PAL")},
                                                                {halotest::memPath(u"PAL"), halotest::memPath(u"PAL.PAL")}}) {
        SCOPED_TRACE(narrow(imagePath));
        // One name is longer than the extension, one is shorter, one has PAL in the middle, and
        // one has no dot, so that PAL is its base name. All four must be saved normally.
        save(imagePath, block.data());
        EXPECT_EQ(result, RESULT_SUCCESS);
        EXPECT_TRUE(halotest::memoryFile(companionPath).has_value());
    }
}

TEST_F(PaletteWriter, HandleZeroIsAFileLikeAnyOther) {
    const Palette palette = halotest::testPalette(12);
    const Bytes block = paletteBlock(palette, 0x11);
    kova::test::injectFault(Op::Open, 1, Fault::ZeroHandle);
    const std::vector<Call> log = save(image, block.data());
    EXPECT_EQ(result, RESULT_SUCCESS);
    EXPECT_EQ(log.front().result, 0);
    EXPECT_EQ(countOf(log, Op::Close), 1u);
    // With handle 0 the complete file must be written, not just opened and closed.
    EXPECT_EQ(halotest::memoryFile(palPath), expectedPalFile(palette));
    // Write 1 is the header. Write 300 lies in the filler after entry 255, which is write 265, so
    // the exception comes when all colours are already out.
    for (const uint32_t nth : {1u, 300u}) {
        SCOPED_TRACE("write " + std::to_string(nth) + " throws");
        kova::test::reset();
        kova::test::injectFault(Op::Open, 1, Fault::ZeroHandle);
        kova::test::injectFault(Op::Write, nth, Fault::Throw);
        EXPECT_THROW(drhalo::saveCompanionPalette(image.c_str(), block.data()), kova::test::InjectedFault);
        EXPECT_EQ(kova::test::openHandleCount(), 0u);
        // Frees handle 0 should the writer have left it open, so one failing round does not spoil
        // the next.
        kernelClose(0);
    }
}

TEST_F(PaletteWriter, KernelExceptionsPassWithTheFileClosed) {
    const Bytes block = paletteBlock(halotest::testPalette(), 0);
    struct Case {
        Op op;
        uint32_t nth;
    };
    // Only the handle is checked afterwards, since the writer allocates no block. In the Close
    // case the throwing call is the one that must also leave the file closed.
    for (const Case& c : {Case{Op::Open, 1}, Case{Op::Write, 1}, Case{Op::Write, 300}, Case{Op::Close, 1}}) {
        SCOPED_TRACE(std::string(kova::test::opName(c.op)) + " call " + std::to_string(c.nth));
        kova::test::reset();
        kova::test::injectFault(c.op, c.nth, Fault::Throw);
        EXPECT_THROW(drhalo::saveCompanionPalette(image.c_str(), block.data()), kova::test::InjectedFault);
        EXPECT_EQ(kova::test::openHandleCount(), 0u);
    }
}

// ---------------------------------------------------------------------------
// Write, then read back

class PaletteRoundTrip : public halotest::KernelTest {};

TEST_F(PaletteRoundTrip, GivesBackTheBlocksQuadsWithZeroFourthBytes) {
    halotest::TempDir dir;
    // One image is kept in memory and two lie on disk, one of them with a non-ASCII name and an
    // upper-case extension.
    const std::vector<std::u16string> images = {halotest::memPath(u"pics/photo.cut"), halotest::u16(dir / "photo.cut"),
                                                halotest::u16(dir / "\u00FCber.CUT")};
    uint32_t seed = 20;
    for (const std::u16string& imagePath : images) {
        SCOPED_TRACE(narrow(imagePath));
        // The seed is raised first, so the three images use 21, 22 and 23. Different palettes keep
        // one image's file from passing for another's.
        const Palette palette = halotest::testPalette(++seed);
        const Bytes block = paletteBlock(palette, 0xA7);
        ASSERT_EQ(drhalo::saveCompanionPalette(imagePath.c_str(), block.data()), RESULT_SUCCESS);
        Bytes bitmap = markedBitmap();
        // Starting the log after the save keeps the writer's calls out of it.
        kova::test::startLog();
        drhalo::loadCompanionPalette(bitmap.data(), imagePath.c_str());
        const std::vector<Call> log = kova::test::takeLog();
        // Shows that the reader found the file just written. Had it looked under another name, the
        // default palette would have been installed.
        EXPECT_EQ(countOf(log, Op::SetPalette), 1u);
        EXPECT_EQ(halotest::bitmapPaletteState(bitmap), static_cast<uint32_t>(BITMAP_PALETTE_SET));
        const Palette got = halotest::bitmapPalette(bitmap);
        for (uint32_t i = 0; i < 256; ++i) {
            ASSERT_EQ(got[i].blue, palette[i].blue) << "colour " << i;
            ASSERT_EQ(got[i].green, palette[i].green) << "colour " << i;
            ASSERT_EQ(got[i].red, palette[i].red) << "colour " << i;
            // The fourth byte went in as 0xA7 plus the index and is not stored, so it comes back
            // as 0.
            ASSERT_EQ(got[i].reserved, 0) << "colour " << i;
        }
    }
    // On disk the file is exactly four blocks.
    EXPECT_EQ(halotest::readFileBytes(dir / "photo.PAL"), expectedPalFile(halotest::testPalette(22)));
}

}  // namespace
