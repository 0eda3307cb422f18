// The host library as its users meet it: probe, load and save of files on
// disk and of bytes in memory, the palette's three states, the pixel limit
// before anything in proportion to the image is allocated, every failure
// with its sentence, many threads on one module, and the linked filter
// giving what the loaded module gives.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <latch>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "drhalo/host.hpp"
#include "drhalo/records.hpp"
#include "kova_test.h"
#include "toolkit.hpp"

// The largest request of the program's own heap while armed: the library's
// allocations, which the kernel does not see.
namespace {
// Off except for the two refused loads of the pixel limit test, so the other tests pay one relaxed
// read for each request and leave the maximum alone.
std::atomic<bool> gWatchHeap{false};
std::atomic<std::size_t> gLargestRequest{0};
}  // namespace

// Replaces the program's global operator new, and the default new[] comes through here as well. It
// must not allocate by way of new itself, or it would call itself without end, hence malloc and
// plain atomics.
void* operator new(std::size_t bytes) {
    if (gWatchHeap.load(std::memory_order_relaxed)) {
        std::size_t seen = gLargestRequest.load(std::memory_order_relaxed);
        // Raises the maximum without a lock. When another thread gets in first, the failed
        // exchange puts that thread's value into seen, and the loop goes on just while this
        // request is still the larger: with 100 stored, a request of 300 replaces it and one of 80
        // leaves at once.
        while (bytes > seen && !gLargestRequest.compare_exchange_weak(seen, bytes)) {
        }
    }
    // malloc may answer a request of 0 bytes with null, while operator new must give a pointer
    // that is not null, so 0 is asked for as 1.
    if (void* memory = std::malloc(bytes == 0 ? 1 : bytes)) {
        return memory;
    }
    throw std::bad_alloc();
}

// GCC takes the pair for a mismatch once it inlines them; they match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* memory) noexcept {
    std::free(memory);
}

// The sized form has to be replaced together with the plain one: memory from malloc above must
// reach free whichever of the two the compiler picks.
void operator delete(void* memory, std::size_t) noexcept {
    std::free(memory);
}
#pragma GCC diagnostic pop

namespace {

using drhalo::Colours;
using drhalo::ErrorKind;
using drhalo::PaletteStatus;
using halotest::Bytes;
using halotest::CutBuilder;

// Gives one module for the whole run, loaded at the first call. The language guards the
// initialisation of a static local, so threads that arrive together wait for one load. When the
// load fails the exception leaves the static unset: the calling test fails with the reason, and
// the next call tries again.
const drhalo::Module& loaded() {
    static const drhalo::Module module = [] {
        auto result = drhalo::Module::load(halotest::Module::path());
        if (!result) {
            throw std::runtime_error(result.error().describe());
        }
        return result.value();
    }();
    return module;
}

// The colours of a test palette in the form the host library hands out. palBytes with the same
// seed gives the same palette as a PAL file, so a test writes palBytes(7) and expects colours(7)
// back.
Colours colours(uint32_t seed) {
    return drhalo::records::toColours(halotest::testPalette(seed));
}

// A 3 x 2 image: rows 5 5 5 and 1 2 3.
Bytes smallCut() {
    // Each row record is a 2-byte count and its packets. 0x83, 5 is a run of three 5s, 3, 1, 2, 3
    // is three pixels as they stand, and 0 ends a row. The file is 6 + (2 + 3) + (2 + 5) = 18
    // bytes.
    return CutBuilder(3, 2).row({0x83, 5, 0}).row({3, 1, 2, 3, 0}).bytes();
}
// What smallCut decodes to: first row first, one byte for a pixel, with no padding between the
// rows although 3 is not a multiple of 4.
const Bytes kSmallIndices{5, 5, 5, 1, 2, 3};

Bytes palBytes(uint32_t seed) {
    return halotest::palFileBytes(halotest::testPalette(seed));
}

// Sound header, then a PAL file that is not one.
Bytes notPal() {
    Bytes bytes = palBytes(1);
    // One byte is changed and the length is left alone, so a refusal has to come from the content
    // and not from the size.
    bytes[0] = 'X';
    return bytes;
}

// Every test gets a folder of its own, so no image or palette left by one test can be found as the
// companion of another's. Names given to at and write are relative to that folder.
class Host : public halotest::KernelTest {
protected:
    halotest::TempDir dir;
    std::string at(const std::string& name) const { return (dir / name).string(); }
    void write(const std::string& name, const Bytes& bytes) const { halotest::writeFileBytes(dir / name, bytes); }
};

// ---------------------------------------------------------------------------
// The module

TEST_F(Host, TheModuleBesideTheLibraryLoadsWithoutAPath) {
    // Does not use loaded(), which passes a path: the point here is the search that runs when no
    // path is given.
    auto module = drhalo::Module::load();
    ASSERT_TRUE(module) << module.error().describe();
    EXPECT_FALSE(module->isLinked());
    EXPECT_NE(module->path().find("drhalo"), std::string::npos) << module->path();
    EXPECT_NE(module->entries().fltLoad, nullptr);
    EXPECT_TRUE(drhalo::Module::linked().isLinked());
    // The linked filter comes from no file, so its path is empty, and that is a result here and
    // not an error.
    EXPECT_EQ(drhalo::Module::linked().path(), "");
}

TEST_F(Host, AModuleThatCannotBeLoadedSaysWhy) {
    const auto missing = drhalo::Module::load(at("no-such-module.so"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ErrorKind::Module);
    // rfind with position 0 can match at the start alone, so this asks whether the message begins
    // with the sentence. The rest comes from the system and differs between platforms, which is
    // why just the file's name is looked for in it.
    EXPECT_EQ(missing.error().message.rfind("cannot load the CUT filter module: ", 0), 0u) << missing.error().message;
    EXPECT_NE(missing.error().message.find("no-such-module.so"), std::string::npos);
#if !defined(_WIN32)
    // A library that is not the filter: the kernel.
    std::string kernel = halotest::Module::path();
    // The last occurrence is replaced, so a folder further up that has the same name stays as it
    // is. Were the name absent, rfind would give npos and replace would throw, which fails the
    // test instead of loading the filter itself.
    kernel.replace(kernel.rfind("libdrhalo"), std::string("libdrhalo").size(), "libkova");
    const auto other = drhalo::Module::load(kernel);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().describe(), "cannot load the CUT filter module: " + kernel + " lacks the export fltInfo");
#endif
}

// ---------------------------------------------------------------------------
// Probe, on disk and in memory, with the palette's three states

TEST_F(Host, ProbeGivesTheDescriptionAndThePalettesStateOnDiskAndInMemory) {
    // One state of the palette. An empty pal means that no palette is written or passed, and
    // palName is null then, so it may be read only where pal is set or after a check for null.
    struct Case {
        const char* name;
        std::optional<Bytes> pal;
        const char* palName;  // on disk
        PaletteStatus want;
    };
    const Bytes pal = palBytes(3);
    // The short file keeps the first 1000 of its 2048 bytes, so its beginning is sound and its
    // length is what makes it invalid. A bad palette is a state of the image and does not make the
    // probe fail.
    const std::vector<Case> cases = {
        {"found", pal, "image.PAL", PaletteStatus::Found},
        {"found in lower case", pal, "image.pal", PaletteStatus::Found},
        {"not a PAL file", notPal(), "image.PAL", PaletteStatus::Invalid},
        {"a PAL file cut short", Bytes(pal.begin(), pal.begin() + 1000), "image.PAL",
         PaletteStatus::Invalid},
        {"missing", std::nullopt, nullptr, PaletteStatus::Missing},
    };
    const Bytes cut = smallCut();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case: with a shared one, the image.PAL of the first case would
        // still be there for the case where it is missing.
        halotest::TempDir folder;
        halotest::writeFileBytes(folder / "image.cut", cut);
        if (c.pal) {
            halotest::writeFileBytes(folder / c.palName, *c.pal);
        }
        const auto onDisk = drhalo::probe(loaded(), drhalo::Source::file((folder / "image.cut").string()));
        ASSERT_TRUE(onDisk) << onDisk.error().describe();
        // The memory source with one argument stands for an image without a palette. An empty span
        // would be a palette of 0 bytes, which is a different thing.
        const auto inMemory = drhalo::probe(
            loaded(), c.pal ? drhalo::Source::memory(cut, std::span<const uint8_t>(*c.pal)) : drhalo::Source::memory(cut));
        ASSERT_TRUE(inMemory) << inMemory.error().describe();
        for (const drhalo::Info* info : {&onDisk.value(), &inMemory.value()}) {
            EXPECT_EQ(info->width, 3u);
            EXPECT_EQ(info->height, 2u);
            EXPECT_EQ(info->bitsPerPixel, 8u);
            // 8 and not 6: a row of 3 bytes counts as 4 once it is padded to a multiple of four,
            // and there are 2 rows.
            EXPECT_EQ(info->imageSize, 8u);
            EXPECT_EQ(info->compression, "None");
            EXPECT_EQ(info->paletteStatus, c.want);
        }
        // A missing palette still has a name, the one in capitals that the description gives as
        // the place looked for. In memory there is no file to name, whatever the state.
        const std::string wantFile = (folder / (c.palName != nullptr ? c.palName : "image.PAL")).string();
        EXPECT_EQ(onDisk->paletteFile, wantFile);
        EXPECT_EQ(inMemory->paletteFile, "");
    }
}

TEST_F(Host, PaletteWordsAndSentences) {
    EXPECT_EQ(drhalo::describePalette(PaletteStatus::Found, "a/x.PAL"), "palette a/x.PAL");
    EXPECT_EQ(drhalo::describePalette(PaletteStatus::Invalid, "a/x.PAL"),
              "palette a/x.PAL is not a valid PAL file: grey default used");
    EXPECT_EQ(drhalo::describePalette(PaletteStatus::Missing, "a/x.PAL"),
              "no palette file (a/x.PAL): grey default used");
    // Without a name the sentence drops the brackets altogether, which is the form an image in
    // memory needs.
    EXPECT_EQ(drhalo::describePalette(PaletteStatus::Missing, ""), "no palette: grey default used");
    EXPECT_STREQ(drhalo::statusWord(PaletteStatus::Invalid), "invalid");
}

TEST_F(Host, TheCompanionPaletteIsTheOneReadersFindOrElseNamePal) {
    // present lists the palette files in the order they are written, and that order matters where
    // a folder treats both spellings as one name.
    struct Case {
        const char* name;
        std::vector<const char*> present;
        const char* image;
        const char* want;
    };
    // Just the last extension is replaced, so my.photo.CUT becomes my.photo.PAL, and a name with
    // no extension gets one added. The capital spelling wins when both files are there and is also
    // the answer when neither is.
    const std::vector<Case> cases = {
        {"none there", {}, "photo.cut", "photo.PAL"},
        {"upper case there", {"photo.PAL"}, "photo.cut", "photo.PAL"},
        {"lower case only", {"photo.pal"}, "photo.cut", "photo.pal"},
        {"both: the one read first", {"photo.pal", "photo.PAL"}, "photo.cut", "photo.PAL"},
        {"dots before the extension", {}, "my.photo.CUT", "my.photo.PAL"},
        {"no extension", {}, "photo", "photo.PAL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        halotest::TempDir folder;
        for (const char* present : c.present) {
            halotest::writeFileBytes(folder / present, palBytes(1));
        }
        // A folder that takes both spellings for one name (Windows) keeps
        // the first one written, and that is the one readers find.
        const std::filesystem::directory_iterator listed(folder.path());
        // Counts the entries of the folder: two files written but one entry listed means that the
        // second write went into the first file. Comparing the count keeps the test from having to
        // know which file systems ignore case.
        const bool oneName = c.present.size() == 2 && std::distance(listed, std::filesystem::directory_iterator()) == 1;
        const char* want = oneName ? c.present.front() : c.want;
        EXPECT_EQ(drhalo::companionPalette((folder / c.image).string()), (folder / want).string());
    }
    // The dot in the folder's name must not be taken for the start of an extension, or the result
    // would be dir.PAL.
    EXPECT_EQ(drhalo::companionPalette("dir.d/photo"), "dir.d/photo.PAL");
}

// ---------------------------------------------------------------------------
// Loads

// The end of a file's layout, from its bytes as they arrive: whole at once,
// a byte at a time, or in pieces, with anything after it, and where a load
// of it would stop early.
TEST_F(Host, TheEndOfTheLayoutIsFoundFromTheBytesAsTheyArrive) {
    const Bytes sound = smallCut();
    // end is the offset just behind the last byte that belongs to the layout. It is empty when the
    // bytes run out before that is known, which is not an error: more bytes may follow.
    struct Case {
        const char* name;
        Bytes bytes;
        std::optional<uint64_t> end;
    };
    Bytes tail = sound;
    // 5000 bytes are more than the largest piece of 4096, so even with that piece size the end
    // must be found while bytes are still to come.
    tail.insert(tail.end(), 5000, 0xEE);
    // For the last three the end is where a load would give up, not the end of a sound image. A
    // bad header ends at 6 whatever follows it, and a count of 0 ends the layout behind the count
    // itself: 6 for the header, 2 + 3 for row 0 and 2 for the count, 13 in all.
    const std::vector<Case> cases = {
        {"sound", sound, sound.size()},
        {"gigabytes to follow", tail, sound.size()},
        {"cut short", Bytes(sound.begin(), sound.end() - 1), std::nullopt},
        {"header only", Bytes(sound.begin(), sound.begin() + 6), std::nullopt},
        {"too short for a header", Bytes{3, 0}, std::nullopt},
        {"reserved word set", Bytes{3, 0, 2, 0, 1, 0, 9, 9}, 6},
        {"height 0", Bytes{3, 0, 0, 0, 0, 0}, 6},
        {"row 1 of count 0", CutBuilder(3, 3).row({0x83, 5, 0}).rawRow(0, {}).bytes(), 6 + 2 + 3 + 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        drhalo::LayoutEnd whole;
        EXPECT_EQ(whole.find(c.bytes), c.end);
        // One finder is kept for all the pieces of a case, and every call gets the bytes from the
        // start of the file, not just the new ones. A size of 1 splits each 2-byte field between
        // two calls.
        for (const std::size_t piece : {std::size_t{1}, std::size_t{4}, std::size_t{4096}}) {
            drhalo::LayoutEnd pieces;
            std::optional<uint64_t> found;
            for (std::size_t have = 0; have < c.bytes.size() && !found;) {
                // The last piece may be shorter than the others, so have stops at the size of the
                // file and the loop ends even when no end is found.
                have = std::min(c.bytes.size(), have + piece);
                found = pieces.find(std::span<const uint8_t>(c.bytes.data(), have));
                if (found) {
                    // The end must lie within the bytes seen so far and behind those of the step
                    // before. With pieces of 4 and the long tail, the end at 18 has to be found
                    // when 20 bytes are there: 18 + 4 is more than 20, while at 24 it would come
                    // too late.
                    EXPECT_LE(*found, have);
                    EXPECT_GT(*found + piece, have) << "found only after more bytes than it needed";
                }
            }
            EXPECT_EQ(found, c.end) << "pieces of " << piece;
        }
        // Read as a stream is, as far as needed() says at each step: it
        // reaches the layout's end exactly, with nothing after it read.
        drhalo::LayoutEnd stream;
        std::size_t have = 0;
        std::optional<uint64_t> reached;
        // Starts with no bytes at all, so the finder itself has to say how many it wants first.
        // The loop ends when the layout's end is known or when more is needed than the file has,
        // which is how the files cut short come out with no end.
        while (!(reached = stream.find(std::span<const uint8_t>(c.bytes.data(), have))) &&
               stream.needed() <= c.bytes.size()) {
            // needed() must ask for more than is there already. Without this check a finder that
            // asked for the same amount again would keep the loop running for ever.
            ASSERT_GT(stream.needed(), have);
            have = static_cast<std::size_t>(stream.needed());
        }
        EXPECT_EQ(reached, c.end);
        if (reached) {
            // have is set from needed() alone, so being equal to the end shows that no step asked
            // for a byte beyond it. A reader on a pipe relies on that to leave what follows
            // untouched.
            EXPECT_EQ(have, *reached) << "read past the layout's end";
        }
    }
}

TEST_F(Host, ARowByRowLoadKnowsThePaletteBeforeTheFirstRow) {
    const Bytes cut = smallCut();
    const Bytes pal = palBytes(7);
    write("image.cut", cut);
    write("image.PAL", pal);
    for (const drhalo::Source& source :
         {drhalo::Source::file(at("image.cut")), drhalo::Source::memory(cut, std::span<const uint8_t>(pal))}) {
        SCOPED_TRACE(source.isFile() ? "on disk" : "in memory");
        // Both callbacks write into one list, so the comparison below checks their order and their
        // number as well as their arguments.
        std::vector<std::string> events;
        Bytes pixels;
        const auto rows = drhalo::load(
            loaded(), source, {},
            [&](const drhalo::Info& info, const Colours& palette) {
                // The status and the colours are complete at this call, so a caller can set up its
                // output with the palette before it receives a pixel.
                events.push_back("begin " + std::to_string(info.width) + "x" + std::to_string(info.height) + " " +
                                 drhalo::statusWord(info.paletteStatus));
                EXPECT_EQ(palette, colours(7));
                return true;
            },
            [&](uint32_t index, std::span<const uint8_t> row) {
                events.push_back("row " + std::to_string(index));
                // The span is copied at once: the row belongs to the library, and its bytes are
                // relied on here just for the length of the call.
                pixels.insert(pixels.end(), row.begin(), row.end());
                return true;
            });
        ASSERT_TRUE(rows) << rows.error().describe();
        EXPECT_EQ(rows.value(), 2u);
        EXPECT_EQ(events, (std::vector<std::string>{"begin 3x2 found", "row 0", "row 1"}));
        EXPECT_EQ(pixels, kSmallIndices);
    }
}

// A probed image is probed once and loads what was probed: the file that
// was opened, whatever its name holds by the time of the load, and the
// bytes of a memory source once kept, whatever the caller's buffer holds.
TEST_F(Host, AProbedImageLoadsWhatWasProbed) {
    const Bytes first = smallCut();
    // The same size as the first image but with other pixels, 9s and 8s, so a load that went back
    // to the name or to the caller's buffer would show in the pixels and not as an error.
    const Bytes second = CutBuilder(3, 2).row({0x83, 9, 0}).row({0x83, 8, 0}).bytes();
    write("image.cut", first);
    write("image.PAL", palBytes(7));
    write("other.cut", second);
    Bytes buffer = first;
    for (const bool onDisk : {true, false}) {
        SCOPED_TRACE(onDisk ? "on disk" : "in memory");
        const drhalo::Source source = onDisk ? drhalo::Source::file(at("image.cut")) : drhalo::Source::memory(buffer);
        // Sets the kernel's call counts to zero, so that the opens counted below are those of this
        // source alone.
        kova::test::reset();
        auto probed = drhalo::ProbedImage::open(loaded(), source);
        ASSERT_TRUE(probed) << probed.error().describe();
        EXPECT_EQ(probed->info().width, 3u);
        EXPECT_FALSE(probed->damage());
        // Must come before the source is changed: from here on the probed image has to do without
        // the caller's buffer.
        ASSERT_TRUE(probed->keepBytes());
        const uint32_t opensOfTheProbe = kova::test::callCount(kova::test::Op::Open);
        if (!onDisk) {
            // The new file has 16 bytes and the old one 18, so the assignment can write over the
            // very storage the source was made from.
            buffer = second;
        } else if (!halotest::kWindows) {
            // Windows replaces no file that is open (the kernel holds it).
            std::filesystem::rename(dir / "other.cut", dir / "image.cut");
        }
        // Loads twice, to show that a load does not use up the probed image: the second has to
        // start at the first row again.
        for (int load = 0; load < 2; ++load) {
            Bytes pixels;
            std::string status;
            const auto rows = probed->load(
                [&](const drhalo::Info& info, const Colours&) {
                    status = drhalo::statusWord(info.paletteStatus);
                    return true;
                },
                [&](uint32_t, std::span<const uint8_t> row) {
                    pixels.insert(pixels.end(), row.begin(), row.end());
                    return true;
                });
            ASSERT_TRUE(rows) << rows.error().describe();
            EXPECT_EQ(pixels, kSmallIndices);
            EXPECT_EQ(status, onDisk ? "found" : "missing");
        }
        // The probe opened the image once; each load opens the image and
        // looks for its palette, and no probe runs again.
        EXPECT_EQ(opensOfTheProbe, 1u);
        // One open by the probe and two for each of the two loads make 5. The same count is
        // expected for the source in memory, which has no palette to find but looks for one all
        // the same.
        EXPECT_EQ(kova::test::callCount(kova::test::Op::Open), opensOfTheProbe + 2 * 2u);
    }
}

// A probed image of a file cut short, opened to keep what decodes: the
// probe's refusal is its damage, and the load fails where the rows end,
// after the rows before.
TEST_F(Host, AProbedImageOfADamagedFileKeepsTheProbesRefusal) {
    // Row 2 announces 3 bytes and has 1, and row 3 is not there at all, while the header says 4
    // rows. Rows 0 and 1 are whole.
    const Bytes cut = CutBuilder(2, 4).row({0x82, 1, 0}).row({0x82, 2, 0}).rawRow(3, {0x82}).bytes();
    drhalo::LoadOptions options;
    options.keepPartial = true;
    auto probed = drhalo::ProbedImage::open(loaded(), drhalo::Source::memory(cut), options);
    ASSERT_TRUE(probed) << probed.error().describe();
    ASSERT_TRUE(probed->damage());
    EXPECT_EQ(probed->damage()->kind, ErrorKind::Truncated);
    EXPECT_EQ(probed->info().height, 4u);
    uint32_t rows = 0;
    // The callback counts and never stops the load, since the count is above 0 after the
    // increment. No begin callback is given, which a load accepts.
    const auto loadedRows = probed->load(nullptr, [&](uint32_t, std::span<const uint8_t>) { return ++rows > 0; });
    ASSERT_FALSE(loadedRows);
    // The sentence is the one the probe gave, but the result code is the load's. The row number is
    // set too, because the load got as far as row 2 and delivered the two before it.
    EXPECT_EQ(loadedRows.error().describe(), "truncated: the file ends inside row 2 of 4 (RESULT_BAD_ROW)");
    EXPECT_EQ(loadedRows.error().row, 2u);
    EXPECT_EQ(rows, 2u);

    // Without keepPartial the same bytes are refused at the opening, so no image exists to ask for
    // its damage.
    const auto refused = drhalo::ProbedImage::open(loaded(), drhalo::Source::memory(cut));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().describe(),
              "truncated: the file ends inside row 2 of 4 (RESULT_INVALID_FILE)");
}

TEST_F(Host, LoadImageGivesIndicesAndColoursAndTakesAGivenPalette) {
    const Bytes cut = smallCut();
    write("image.cut", cut);
    // The folder has no palette file, so the grey default is used and the load succeeds without
    // damage: a missing palette is no fault of the image.
    const auto grey = drhalo::loadImage(loaded(), drhalo::Source::file(at("image.cut")));
    ASSERT_TRUE(grey) << grey.error().describe();
    EXPECT_EQ(grey->indices, kSmallIndices);
    EXPECT_EQ(grey->palette, drhalo::greyColours());
    EXPECT_EQ(grey->paletteStatus, PaletteStatus::Missing);
    EXPECT_EQ(grey->rowsLoaded, 2u);
    EXPECT_FALSE(grey->damage);

    drhalo::LoadOptions options;
    // Given is a state of its own, so a caller can tell its own palette from one that was found.
    options.palette = colours(9);
    const auto given = drhalo::loadImage(loaded(), drhalo::Source::memory(cut), options);
    ASSERT_TRUE(given);
    EXPECT_EQ(given->palette, colours(9));
    EXPECT_EQ(given->paletteStatus, PaletteStatus::Given);
}

TEST_F(Host, ADamagedFileGivesTheRowsThatDecodeWhenAskedTo) {
    // Row 2 of 4 is cut short by the end of the file.
    const Bytes whole = CutBuilder(2, 4).row({0x82, 1, 0}).row({0x82, 2, 0}).row({0x82, 3, 0}).row({0x82, 4, 0}).bytes();
    // Each row record takes 5 bytes. Cutting 6 removes row 3 and the last byte of row 2, its end
    // mark. Both pixels of row 2 are still in the file, yet the row counts as incomplete.
    const Bytes truncated(whole.begin(), whole.end() - 6);
    drhalo::LoadOptions partial;
    partial.keepPartial = true;
    const auto refused = drhalo::loadImage(loaded(), drhalo::Source::memory(truncated));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::Truncated);
    const auto image = drhalo::loadImage(loaded(), drhalo::Source::memory(truncated), partial);
    ASSERT_TRUE(image) << image.error().describe();
    EXPECT_EQ(image->rowsLoaded, 2u);
    // The indices keep the full size of 2 x 4, and the rows that did not load are 0. rowsLoaded is
    // what tells such rows from rows that really hold 0.
    EXPECT_EQ(image->indices, (Bytes{1, 1, 2, 2, 0, 0, 0, 0}));
    ASSERT_TRUE(image->damage);
    EXPECT_EQ(image->damage->kind, ErrorKind::Truncated);
    // message is the sentence alone, while describe() adds the result code in brackets.
    EXPECT_EQ(image->damage->message, "truncated: the file ends inside row 2 of 4");
    EXPECT_EQ(image->damage->row, 2u);

    // A row that does not decode, after rows that do.
    const Bytes bad = CutBuilder(2, 3).row({0x82, 1, 0}).row({0x85, 2, 0}).row({0x82, 3, 0}).bytes();
    const auto badRow = drhalo::loadImage(loaded(), drhalo::Source::memory(bad), partial);
    ASSERT_TRUE(badRow);
    EXPECT_EQ(badRow->rowsLoaded, 1u);
    ASSERT_TRUE(badRow->damage);
    EXPECT_EQ(badRow->damage->describe(),
              "row 1 of 3 does not decode: its packets are malformed or give more than the width of 2 pixels "
              "(RESULT_BAD_ROW)");
}

TEST_F(Host, ThePixelLimitIsCheckedBeforeAnythingInProportionToTheImage) {
    // A sound 4000 x 1000 image of one colour: 4 million pixels in a small file.
    const auto saved = drhalo::saveToMemory(loaded(), 4000, 1000, colours(1), [](uint32_t, std::span<uint8_t> row) {
        std::fill(row.begin(), row.end(), 7);
        return true;
    });
    ASSERT_TRUE(saved) << saved.error().describe();
    drhalo::LoadOptions options;
    options.maxPixels = 1'000'000;
    kova::test::startLog();
    // The maximum is cleared before the watch is armed, and the watch is on for the two loads and
    // nothing else, so requests made by the test's own checks do not count.
    gLargestRequest = 0;
    gWatchHeap = true;
    const auto image = drhalo::loadImage(loaded(), drhalo::Source::memory(saved->cut), options);
    // The form that goes row by row has the same limit, and it holds even when no callbacks are
    // given.
    const auto rows = drhalo::load(loaded(), drhalo::Source::memory(saved->cut), options, {}, {});
    gWatchHeap = false;
    const auto log = kova::test::takeLog();
    for (const auto* result : {&image.error(), &rows.error()}) {
        EXPECT_EQ(result->kind, ErrorKind::TooLarge);
        EXPECT_EQ(result->describe(), "4000 x 1000 is 4,000,000 pixels, more than the limit of 1,000,000");
    }
    for (const kova::test::Call& call : log) {
        EXPECT_NE(call.op, kova::test::Op::Alloc) << "the kernel allocated " << call.count << " x " << call.size;
    }
    // 4000 bytes is a single row of this image, so the bound rules out one row's buffer as well as
    // the 4,000,000 bytes of the whole.
    EXPECT_LT(gLargestRequest.load(), 4000u) << "the library allocated in proportion to the image";

    // Within the limit the same image loads.
    options.maxPixels = 4'000'000;
    const auto within = drhalo::loadImage(loaded(), drhalo::Source::memory(saved->cut), options);
    ASSERT_TRUE(within) << within.error().describe();
    EXPECT_EQ(within->indices, Bytes(4'000'000, 7));
}

// ---------------------------------------------------------------------------
// Failures, each with its sentence

TEST_F(Host, EveryRefusedFileSaysWhereItGoesWrong) {
    // row is set where the load finds the fault and empty where the probe does. The code in the
    // sentence goes with it: RESULT_BAD_ROW from the load, RESULT_INVALID_FILE from the probe.
    struct Case {
        const char* name;
        Bytes cut;
        ErrorKind kind;
        std::string sentence;  // describe()
        std::optional<uint32_t> row;
    };
    // The width is part of this text, so the cases that use it have to be 2 pixels wide.
    const std::string noDecode = " does not decode: its packets are malformed or give more than the width of 2 pixels";
    // rawRow takes the count apart from the bytes, so a row can promise more than it holds: 3 with
    // two bytes is a file that ends inside the row. 0x83 in a width of 2 is the smallest run that
    // is too long, and 0x80 is a run of no pixels.
    const std::vector<Case> cases = {
        {"too short", {1, 0, 1}, ErrorKind::NotCut,
         "not a CUT file: 3 bytes is too short for the 6-byte header (RESULT_INVALID_FILE)", {}},
        {"reserved word", CutBuilder(2, 1, 0xAB).row({0x82, 1, 0}).bytes(), ErrorKind::NotCut,
         "not a CUT file: the header's reserved word is 0x00AB, not 0 (RESULT_INVALID_FILE)", {}},
        {"no width", CutBuilder(0, 1).row({0x82, 1, 0}).bytes(), ErrorKind::NotCut,
         "not a CUT file: the header gives a width or height of 0 (RESULT_INVALID_FILE)", {}},
        {"ends before a row", CutBuilder(2, 2).row({0x82, 1, 0}).bytes(), ErrorKind::Truncated,
         "truncated: the file ends before row 1 of 2 (RESULT_INVALID_FILE)", {}},
        {"ends inside the first row", CutBuilder(2, 2).rawRow(3, {0x82, 1}).bytes(), ErrorKind::Truncated,
         "truncated: the file ends inside row 0 of 2 (RESULT_INVALID_FILE)", {}},
        // The probe seeks over the rest of a later row: the load finds it short.
        {"ends inside a later row", CutBuilder(2, 2).row({0x82, 1, 0}).rawRow(3, {0x82}).bytes(),
         ErrorKind::Truncated, "truncated: the file ends inside row 1 of 2 (RESULT_BAD_ROW)", 1u},
        {"byte count 0", CutBuilder(2, 2).row({0x82, 1, 0}).rawRow(0, {}).bytes(), ErrorKind::BadRow,
         "row 1 of 2 has a byte count of 0 (RESULT_INVALID_FILE)", {}},
        {"empty first packet", CutBuilder(2, 2).row({0x82, 1, 0}).row({0x80}).bytes(), ErrorKind::BadRow,
         "row 1 of 2 begins with an empty packet, which CUT readers refuse (RESULT_INVALID_FILE)", {}},
        {"first row does not decode", CutBuilder(2, 1).row({0x83, 1, 0}).bytes(), ErrorKind::BadRow,
         "row 0 of 1" + noDecode + " (RESULT_INVALID_FILE)", {}},
        // The probe decodes only the first row: the load finds the second.
        {"a later row does not decode", CutBuilder(2, 3).row({0x82, 1, 0}).row({0x83, 2, 0}).row({0x82, 3, 0}).bytes(),
         ErrorKind::BadRow, "row 1 of 3" + noDecode + " (RESULT_BAD_ROW)", 1u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write("bad.cut", c.cut);
        // Both sources must give the same error word for word, so the sentence cannot depend on a
        // file name or on how the bytes are read.
        for (const drhalo::Source& source : {drhalo::Source::file(at("bad.cut")), drhalo::Source::memory(c.cut)}) {
            const auto result = drhalo::loadImage(loaded(), source);
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().kind, c.kind);
            EXPECT_EQ(result.error().describe(), c.sentence);
            EXPECT_EQ(result.error().row, c.row);
        }
    }
}

TEST_F(Host, FilesThatCannotBeOpenedAndCallersThatStop) {
    const auto missing = drhalo::probe(loaded(), drhalo::Source::file(at("none.cut")));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ErrorKind::OpenFailed);
#if !defined(_WIN32)
    EXPECT_EQ(missing.error().describe(), "cannot open the file: No such file or directory");
#endif
    // A folder can exist and still be no image, so it has a kind and a sentence of its own instead
    // of a failed open.
    const auto folder = drhalo::loadImage(loaded(), drhalo::Source::file(dir.path().string()));
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().kind, ErrorKind::NotRegular);
    EXPECT_EQ(folder.error().describe(), "is a folder, not an image file");

    const Bytes cut = smallCut();
    const auto stoppedAtBegin = drhalo::load(
        loaded(), drhalo::Source::memory(cut), {}, [](const drhalo::Info&, const Colours&) { return false; }, {});
    ASSERT_FALSE(stoppedAtBegin);
    EXPECT_EQ(stoppedAtBegin.error().kind, ErrorKind::Stopped);
    EXPECT_EQ(stoppedAtBegin.error().describe(), "stopped by the caller");
    // Row 0 means that the caller stopped before any row was delivered.
    EXPECT_EQ(stoppedAtBegin.error().row, 0u);
    // An exception from a callback does not pass through the load to the caller. It comes back as
    // an error that carries its text, with the row that was being delivered: row 0 went through
    // and row 1 threw.
    const auto thrown = drhalo::load(loaded(), drhalo::Source::memory(cut), {}, {},
                                     [](uint32_t index, std::span<const uint8_t>) -> bool {
                                         if (index == 1) {
                                             throw std::runtime_error("the disk is full");
                                         }
                                         return true;
                                     });
    ASSERT_FALSE(thrown);
    EXPECT_EQ(thrown.error().describe(), "stopped: a callback failed: the disk is full");
    EXPECT_EQ(thrown.error().row, 1u);

    // Allocations of the filter's that fail: inside the probe, which
    // refuses the file then, and the load's row buffer, the probe's two
    // blocks being the first.
    kova::test::reset();
    kova::test::injectFault(kova::test::Op::Alloc, 1, kova::test::Fault::Fail);
    const auto inProbe = drhalo::loadImage(loaded(), drhalo::Source::memory(cut));
    ASSERT_FALSE(inProbe);
    EXPECT_EQ(inProbe.error().code, RESULT_INVALID_FILE);
    // Clears the fault and starts the count again, so that 3 means the third allocation of the
    // next load and not of the whole test.
    kova::test::reset();
    kova::test::injectFault(kova::test::Op::Alloc, 3, kova::test::Fault::Fail);
    const auto rowBuffer = drhalo::loadImage(loaded(), drhalo::Source::memory(cut));
    ASSERT_FALSE(rowBuffer);
    EXPECT_EQ(rowBuffer.error().kind, ErrorKind::NoMemory);
    EXPECT_EQ(rowBuffer.error().describe(), "out of memory (RESULT_NO_MEMORY)");
}

TEST_F(Host, EveryRefusedSaveSaysWhy) {
    const auto fill = [](uint32_t, std::span<uint8_t> row) {
        std::fill(row.begin(), row.end(), 1);
        return true;
    };
    // arrange sets up a fault just before the save and may be empty. file is filled in when the
    // fault lies in another file than the image, so a message can name the right one.
    struct Case {
        const char* name;
        std::string path;
        uint32_t width;
        uint32_t height;
        std::function<void()> arrange;
        ErrorKind kind;
        std::string sentence;
        std::string file;
    };
    const std::string palette = at("out.PAL");
    // The faults count calls within one save: the image is the first file opened and the palette
    // the second, so failing open number 2 leaves the image alone and hits the palette.
    const std::vector<Case> cases = {
        {"too wide", at("out.cut"), 70000, 1, {}, ErrorKind::TooLarge,
         "70000 x 1 is too large for a CUT image (at most 65535 x 65535)", ""},
        {"no rows", at("out.cut"), 5, 0, {}, ErrorKind::Unsupported,
         "5 x 0 holds no pixels, and a CUT image holds at least one", ""},
        {"named like its palette", at("out.pal"), 2, 2, {}, ErrorKind::Unsupported,
         "a CUT image cannot take the extension .PAL, which names its palette file", ""},
        {"no such folder", at("none/out.cut"), 2, 2, {}, ErrorKind::OpenFailed,
         "cannot create the file (RESULT_OPEN_FAILED)", ""},
        {"a short write", at("out.cut"), 2, 2,
         [] { kova::test::injectFault(kova::test::Op::Write, 2, kova::test::Fault::Short); }, ErrorKind::WriteFailed,
         "the file could not be written in full (is the disk full?) (RESULT_INVALID_FILE)", ""},
        {"the palette file cannot be created", at("out.cut"), 2, 2,
         [] { kova::test::injectFault(kova::test::Op::Open, 2, kova::test::Fault::Fail); }, ErrorKind::WriteFailed,
         "the palette file could not be written in full", palette},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, a fault or a count left by one case would move the numbers of the next.
        kova::test::reset();
        // Calling an empty std::function throws, so the cases that need no fault are passed over
        // here.
        if (c.arrange) {
            c.arrange();
        }
        const auto saved = drhalo::save(loaded(), c.path, c.width, c.height, colours(2), fill);
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().kind, c.kind);
        EXPECT_EQ(saved.error().describe(), c.sentence);
        EXPECT_EQ(saved.error().file, c.file);
    }
    // Takes away the fault of the last case before the saves to memory below.
    kova::test::reset();
    // A row that the encoder cannot fit: no two neighbours equal.
    const auto noRuns = drhalo::saveToMemory(loaded(), 65018, 1, colours(2), [](uint32_t, std::span<uint8_t> row) {
        for (std::size_t x = 0; x < row.size(); ++x) {
            row[x] = static_cast<uint8_t>(x % 2);
        }
        return true;
    });
    ASSERT_FALSE(noRuns);
    EXPECT_EQ(noRuns.error().describe(),
              "a row does not fit the 65,535 bytes of a CUT row record (a row this wide must have some runs of "
              "equal pixels) (RESULT_ENCODE_FAILED)");
    // Row 0 is filled and row 1 is refused, so the error names row 1, the row that was asked for
    // and not the last one written.
    const auto stopped = drhalo::saveToMemory(loaded(), 2, 3, colours(2),
                                              [](uint32_t index, std::span<uint8_t>) { return index < 1; });
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind, ErrorKind::Stopped);
    EXPECT_EQ(stopped.error().describe(), "stopped by the caller");
    EXPECT_EQ(stopped.error().row, 1u);
    drhalo::Image wrong;
    wrong.width = 3;
    wrong.height = 3;
    // 5 indices where 3 x 3 needs 9: the size is compared before a row is taken from the list, so
    // no row reads beyond its end.
    wrong.indices.assign(5, 0);
    EXPECT_EQ(drhalo::saveImageToMemory(loaded(), wrong).error().describe(), "the image holds 5 indices, not 3 x 3");
}

// ---------------------------------------------------------------------------
// Saves

TEST_F(Host, SavesOnDiskAndInMemoryGiveTheSameBytesAndLoadBack) {
    drhalo::Image image;
    // 37 is neither a multiple of 4 nor of 3. Padding left in a row would shift the pixels, and
    // the runs of three equal values made below are cut at different places by the row ends.
    image.width = 37;
    image.height = 5;
    image.palette = colours(4);
    for (uint32_t i = 0; i < image.width * image.height; ++i) {
        image.indices.push_back(static_cast<uint8_t>((i / 3) % 11));
    }
    const auto onDisk = drhalo::saveImage(loaded(), at("saved.cut"), image);
    ASSERT_TRUE(onDisk) << onDisk.error().describe();
    const auto inMemory = drhalo::saveImageToMemory(loaded(), image);
    ASSERT_TRUE(inMemory) << inMemory.error().describe();
    EXPECT_EQ(inMemory->cut, halotest::readFileBytes(dir / "saved.cut"));
    EXPECT_EQ(inMemory->pal, halotest::readFileBytes(dir / "saved.PAL"));
    EXPECT_EQ(inMemory->pal.size(), 2048u);
    // Compared with the bytes the test toolkit makes from the same colours, so the layout is
    // checked against a second source and not just against the library's own reader.
    EXPECT_EQ(inMemory->pal, halotest::palFileBytes(drhalo::records::toQuads(image.palette)));

    // The test so far shows that both ways of saving agree. This load shows that what they agree
    // on is right.
    const auto back = drhalo::loadImage(loaded(), drhalo::Source::memory(inMemory->cut, std::span<const uint8_t>(inMemory->pal)));
    ASSERT_TRUE(back) << back.error().describe();
    EXPECT_EQ(back->indices, image.indices);
    EXPECT_EQ(back->palette, image.palette);
    EXPECT_EQ(back->paletteStatus, PaletteStatus::Found);
}

// ---------------------------------------------------------------------------
// Threads, and the linked filter

TEST_F(Host, EightThreadsShareOneModule) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 20;
    // Holds each thread until all eight have started, so that their first calls overlap instead of
    // running one after another.
    std::latch start(kThreads);
    // One string for each thread, written by that thread alone and read after the join, so no lock
    // is needed.
    std::vector<std::string> failures(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int round = 0; round < kRounds && failures[t].empty(); ++round) {
                drhalo::Image image;
                image.width = 10 + static_cast<uint32_t>(t);
                image.height = 3 + static_cast<uint32_t>(round % 5);
                // t * 100 + round differs for every pair, as round stays below 20. An image or a
                // palette mixed up between threads or rounds therefore shows in the comparison.
                image.palette = colours(static_cast<uint32_t>(t * 100 + round));
                for (uint32_t i = 0; i < image.width * image.height; ++i) {
                    image.indices.push_back(static_cast<uint8_t>(i * (t + 1) + round));
                }
                // One file name for each thread, used again in every even round. The threads share
                // the module and the folder but no file.
                const std::string path = at("t" + std::to_string(t) + ".cut");
                const bool onDisk = round % 2 == 0;
                // Declared outside the branches because the memory source made below views them
                // and is used until the end of the round.
                Bytes cut;
                Bytes pal;
                if (onDisk) {
                    if (const auto saved = drhalo::saveImage(loaded(), path, image); !saved) {
                        failures[t] = saved.error().describe();
                        // The loop's condition sees the failure just stored, so this ends the
                        // thread's work and keeps its first message.
                        continue;
                    }
                } else {
                    auto saved = drhalo::saveImageToMemory(loaded(), image);
                    if (!saved) {
                        failures[t] = saved.error().describe();
                        continue;
                    }
                    cut = std::move(saved->cut);
                    pal = std::move(saved->pal);
                }
                const drhalo::Source source =
                    onDisk ? drhalo::Source::file(path) : drhalo::Source::memory(cut, std::span<const uint8_t>(pal));
                const auto info = drhalo::probe(loaded(), source);
                const auto back = drhalo::loadImage(loaded(), source);
                if (!info || !back || info->width != image.width || info->height != image.height ||
                    back->indices != image.indices || back->palette != image.palette ||
                    back->paletteStatus != PaletteStatus::Found) {
                    failures[t] = "round " + std::to_string(round) + ": another image came back";
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(failures[t], "") << "thread " << t;
    }
}

TEST_F(Host, TheLinkedAndTheLoadedModuleGiveTheSameResults) {
    // Covers a run, pixels as they stand and both in one row: 0x82, 5 gives 5 5, and 2, 6, 7 gives
    // 6 7, together the width of 4.
    const Bytes cut = CutBuilder(4, 3).row({0x84, 9, 0}).row({4, 1, 2, 3, 4, 0}).row({0x82, 5, 2, 6, 7, 0}).bytes();
    struct File {
        const char* name;
        Bytes cut;
        std::optional<Bytes> pal;
    };
    // Sound files and refused ones side by side, since the two modules must agree on errors as
    // well as on images. The truncated one loses the last 2 bytes, so its last row is incomplete.
    const std::vector<File> files = {
        {"with a palette", cut, palBytes(5)},
        {"with an unsound palette", cut, notPal()},
        {"without a palette", cut, std::nullopt},
        {"truncated", Bytes(cut.begin(), cut.end() - 2), palBytes(5)},
        {"a bad row", CutBuilder(2, 2).row({0x82, 1, 0}).row({0x84, 1, 0}).bytes(), std::nullopt},
        {"not a CUT file", Bytes{'G', 'I', 'F', '8', '9', 'a', 0, 0}, std::nullopt},
    };
    const drhalo::Module linked = drhalo::Module::linked();
    for (const File& file : files) {
        SCOPED_TRACE(file.name);
        halotest::TempDir folder;
        halotest::writeFileBytes(folder / "image.cut", file.cut);
        if (file.pal) {
            halotest::writeFileBytes(folder / "image.PAL", *file.pal);
        }
        const drhalo::Source sources[] = {
            drhalo::Source::file((folder / "image.cut").string()),
            file.pal ? drhalo::Source::memory(file.cut, std::span<const uint8_t>(*file.pal))
                     : drhalo::Source::memory(file.cut)};
        for (const drhalo::Source& source : sources) {
            const auto a = drhalo::loadImage(loaded(), source);
            const auto b = drhalo::loadImage(linked, source);
            // Has to stop the test when it fails: the branches below ask a alone and then read the
            // value or the error of both.
            ASSERT_EQ(a.ok(), b.ok());
            if (a.ok()) {
                EXPECT_EQ(a->indices, b->indices);
                EXPECT_EQ(a->palette, b->palette);
                EXPECT_EQ(a->paletteStatus, b->paletteStatus);
                const auto infoA = drhalo::probe(loaded(), source);
                const auto infoB = drhalo::probe(linked, source);
                ASSERT_TRUE(infoA && infoB);
                EXPECT_EQ(infoA->imageSize, infoB->imageSize);
                EXPECT_EQ(infoA->paletteStatus, infoB->paletteStatus);
            } else {
                EXPECT_EQ(a.error().describe(), b.error().describe());
                EXPECT_EQ(a.error().kind, b.error().kind);
            }
        }
    }
    // One callback for both saves, so a difference in the files can come only from the modules.
    const auto rows = [](uint32_t i, std::span<uint8_t> row) {
        std::fill(row.begin(), row.end(), static_cast<uint8_t>(i));
        return true;
    };
    const auto savedA = drhalo::saveToMemory(loaded(), 4, 3, colours(6), rows);
    const auto savedB = drhalo::saveToMemory(linked, 4, 3, colours(6), rows);
    ASSERT_TRUE(savedA && savedB);
    EXPECT_EQ(savedA->cut, savedB->cut);
    EXPECT_EQ(savedA->pal, savedB->pal);
}

TEST_F(Host, APalFilesColoursAreReadAsTheFilterReadsACompanion) {
    // The smallest image there is, saved for the sake of its palette: this gives PAL bytes as the
    // filter itself writes them.
    const auto saved = drhalo::saveToMemory(loaded(), 1, 1, colours(4), [](uint32_t, std::span<uint8_t> row) {
        row[0] = 0;
        return true;
    });
    ASSERT_TRUE(saved) << saved.error().describe();
    const auto found = drhalo::readPalColours(loaded(), saved->pal);
    ASSERT_TRUE(found) << found.error().describe();
    EXPECT_EQ(found->status, PaletteStatus::Found);
    EXPECT_EQ(found->colours, colours(4));

    Bytes damaged = saved->pal;
    // Exclusive or with 0xFF turns every bit of the byte, so it differs from the old one whatever
    // that was.
    damaged[0] ^= 0xFF;
    // No bytes at all, bytes of another kind, and a file of the right length with one wrong byte.
    // The loop's variable hides the function notPal within the loop.
    for (const Bytes& notPal : {Bytes{}, Bytes(100, 'x'), damaged}) {
        const auto refused = drhalo::readPalColours(loaded(), notPal);
        // Bytes that are no PAL file are an answer and not a failure: the call succeeds, says
        // Invalid and gives the grey colours, as a load does beside an unsound companion. Empty
        // bytes count as Invalid too, not as Missing.
        ASSERT_TRUE(refused) << refused.error().describe();
        EXPECT_EQ(refused->status, PaletteStatus::Invalid);
        EXPECT_EQ(refused->colours, drhalo::greyColours());
    }
}

}  // namespace
