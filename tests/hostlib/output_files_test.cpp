// The safe write: outputs under temporary names, renamed into place
// together. Nothing at the final names until commit, then exactly the
// outputs; the companion replaced in the spelling it has; a name taken
// refused unless replacing; commits into one folder one at a time; a
// failed rename of the image taking the new palette back and putting the
// old one back; nothing left behind by an output given up or refused; and
// the whole save through the filter and the write of bytes made already.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "drhalo/host.hpp"
#include "drhalo/records.hpp"
#include "system.hpp"
#include "toolkit.hpp"

namespace {

namespace fs = std::filesystem;
using halotest::namesIn;
using halotest::readText;
using halotest::utf8;
using halotest::writeText;
using drhalo::ErrorKind;
using drhalo::OutputFiles;
using drhalo::OutputOptions;
using halotest::Bytes;

OutputOptions keepingExisting() {
    OutputOptions options;
    options.replace = false;
    return options;
}

TEST(OutputFiles, TheCompanionIsReplacedInTheSpellingTheFolderHolds) {
    struct Case {
        const char* image;
        const char* palette;  // on disk; "" for none
        const char* replaced; // the palette the output replaces
    };
    const std::vector<Case> cases = {
        {"photo.cut", "photo.PAL", "photo.PAL"},
        {"photo.cut", "photo.pal", "photo.pal"},
        {"PHOTO.CUT", "PHOTO.pal", "PHOTO.pal"},
        {"photo.cut", "", "photo.PAL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.image) + " beside " + c.palette);
        halotest::TempDir dir;
        if (*c.palette != '\0') {
            writeText(utf8(dir / c.palette), "old palette");
        }
        auto outputs = OutputFiles::create(utf8(dir / c.image), true);
        ASSERT_TRUE(outputs) << outputs.error().describe();
        EXPECT_EQ(outputs->palettePath(), utf8(dir / c.replaced));
    }
}

TEST(OutputFiles, OutputsAppearOnlyOnCommitAndReplaceOnlyWhenAsked) {
    struct Case {
        const char* name;
        bool existing;  // an old image and palette are there
        bool replace;
        bool created;   // the outputs can be made
    };
    const std::vector<Case> cases = {
        {"fresh", false, false, true},
        {"existing, kept", true, false, false},
        {"existing, replaced", true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        halotest::TempDir dir;
        const std::string image = utf8(dir / "out.cut");
        const std::string palette = utf8(dir / "out.PAL");
        if (c.existing) {
            writeText(image, "old image");
            writeText(palette, "old palette");
        }
        OutputOptions options;
        options.replace = c.replace;
        auto outputs = OutputFiles::create(image, true, options);
        if (!c.created) {
            ASSERT_FALSE(outputs);
            EXPECT_EQ(outputs.error().kind, ErrorKind::Exists);
            EXPECT_EQ(outputs.error().file, image);
            EXPECT_EQ(outputs.error().message, "already exists");
            EXPECT_EQ(readText(image), "old image");
            EXPECT_EQ(readText(palette), "old palette");
            continue;
        }
        ASSERT_TRUE(outputs) << outputs.error().describe();
        writeText(outputs->temporaryPath(), "new image");
        writeText(outputs->temporaryPalettePath(), "new palette");
        if (c.existing) {
            EXPECT_EQ(readText(image), "old image");  // not yet
        } else {
            EXPECT_FALSE(drhalo::platform::pathExists(image));
        }
        const auto committed = outputs->commit();
        ASSERT_TRUE(committed) << committed.error().describe();
        EXPECT_EQ(readText(image), "new image");
        EXPECT_EQ(readText(palette), "new palette");
        EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"out.cut", "out.PAL"}));
    }
}

// Outputs made, or the test fails there.
OutputFiles made(const std::string& path, bool withPalette, const OutputOptions& options = {}) {
    auto outputs = OutputFiles::create(path, withPalette, options);
    if (!outputs) {
        ADD_FAILURE() << outputs.error().describe();
        std::abort();
    }
    return std::move(outputs.value());
}

// Two outputs of the same names made at once, as two processes make them:
// the renames of one wait while another holds the folder, so that the pair
// left is one output's, whole; without replacing, the later commit finds the
// outputs there.
TEST(OutputFiles, CommitsIntoOneFolderTakeTurns) {
    for (const bool replace : {false, true}) {
        SCOPED_TRACE(replace ? "replacing" : "keeping");
        halotest::TempDir dir;
        const std::string image = utf8(dir / "out.cut");
        const std::string palette = utf8(dir / "out.PAL");
        OutputOptions options;
        options.replace = replace;
        std::optional<OutputFiles> first(made(image, true, options));
        std::optional<OutputFiles> second(made(image, true, options));
        writeText(first->temporaryPath(), "first image");
        writeText(first->temporaryPalettePath(), "first palette");
        writeText(second->temporaryPath(), "second image");
        writeText(second->temporaryPalettePath(), "second palette");

        std::optional<drhalo::platform::FolderLock> held;
        held.emplace(utf8(dir.path()));
        std::optional<drhalo::Result<void>> secondCommitted;
        std::thread other([&] { secondCommitted.emplace(second->commit()); });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_FALSE(drhalo::platform::pathExists(palette)) << "renamed while another held the folder";
        EXPECT_FALSE(drhalo::platform::pathExists(image)) << "renamed while another held the folder";
        held.reset();
        other.join();
        EXPECT_TRUE(*secondCommitted);
        const auto firstCommitted = first->commit();
        EXPECT_EQ(firstCommitted.ok(), replace);
        if (!replace) {
            EXPECT_EQ(firstCommitted.error().kind, ErrorKind::Exists);
            EXPECT_EQ(firstCommitted.error().file, palette);
        }
        const char* whole = replace ? "first" : "second";
        EXPECT_EQ(readText(image), std::string(whole) + " image");
        EXPECT_EQ(readText(palette), std::string(whole) + " palette");
        first.reset();
        second.reset();
        EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"out.cut", "out.PAL"}));
    }
}

// Outputs given up before their commit remove their temporary files, an
// image alone as a CUT image with its palette.
TEST(OutputFiles, OutputsGivenUpLeaveNothing) {
    for (const bool withPalette : {false, true}) {
        SCOPED_TRACE(withPalette ? "with a palette" : "an image alone");
        halotest::TempDir dir;
        {
            OutputFiles outputs = made(utf8(dir / (withPalette ? "out.cut" : "out.png")), withPalette);
            writeText(outputs.temporaryPath(), "half an image");
            EXPECT_EQ(namesIn(dir.path()).size(), withPalette ? 2u : 1u);
            EXPECT_EQ(outputs.temporaryPalettePath().empty(), !withPalette);
            EXPECT_EQ(fs::path(outputs.temporaryPath()).extension(), withPalette ? ".cut" : ".png");
        }
        EXPECT_TRUE(namesIn(dir.path()).empty());
    }
}

TEST(OutputFiles, OutputsThatCannotBeWrittenAreRefusedBeforeAnything) {
    halotest::TempDir dir;
    fs::create_directory(dir / "folder.cut");
    struct Case {
        const char* name;
        std::string path;
        ErrorKind kind;
        std::string file;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"a folder", utf8(dir / "folder.cut"), ErrorKind::NotRegular, utf8(dir / "folder.cut"), "is a folder"},
        {"no folder", utf8(dir / "missing" / "x.cut"), ErrorKind::OpenFailed, utf8(dir / "missing" / ""),
         "no such folder"},
        {"a palette's extension", utf8(dir / "x.pal"), ErrorKind::Unsupported, utf8(dir / "x.pal"),
         "a CUT image cannot take the extension .PAL, which names its palette file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto outputs = OutputFiles::create(c.path, true);
        ASSERT_FALSE(outputs);
        EXPECT_EQ(outputs.error().kind, c.kind);
        EXPECT_EQ(outputs.error().file, c.file);
        EXPECT_EQ(outputs.error().message, c.message);
    }
    EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"folder.cut"}));
}

// The image's name taken by a folder that appears after the outputs were
// made: its rename fails after the palette's, and the palette that was there
// is put back (or the new one removed), with nothing else left.
TEST(OutputFiles, AFailedImageRenameTakesThePaletteBack) {
    for (const bool oldPalette : {false, true}) {
        SCOPED_TRACE(oldPalette ? "an old palette there" : "no palette there");
        halotest::TempDir dir;
        const std::string image = utf8(dir / "blocked.cut");
        const std::string palette = utf8(dir / "blocked.PAL");
        if (oldPalette) {
            writeText(palette, "old palette");
        }
        std::optional<OutputFiles> outputs(made(image, true));
        writeText(outputs->temporaryPath(), "new image");
        writeText(outputs->temporaryPalettePath(), "new palette");
        fs::create_directory(dir / "blocked.cut");
        writeText(utf8(dir / "blocked.cut" / "keep"), "");
        const auto committed = outputs->commit();
        ASSERT_FALSE(committed);
        EXPECT_EQ(committed.error().kind, ErrorKind::WriteFailed);
        EXPECT_EQ(committed.error().file, image);
        outputs.reset();
        fs::remove_all(dir / "blocked.cut");
        if (oldPalette) {
            EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"blocked.PAL"}));
            EXPECT_EQ(readText(palette), "old palette");
        } else {
            EXPECT_TRUE(namesIn(dir.path()).empty());
        }
    }
}

drhalo::Image smallImage(uint8_t first) {
    drhalo::Image image;
    image.width = 3;
    image.height = 2;
    image.indices = {first, 2, 3, 4, 5, 6};
    image.palette = drhalo::records::toColours(halotest::testPalette(first));
    return image;
}

TEST(OutputFiles, SaveInPlaceWritesTheImageAndItsPaletteTogether) {
    halotest::TempDir dir;
    const std::string image = utf8(dir / "saved.cut");
    const drhalo::Module& module = halotest::Module::host();
    ASSERT_TRUE(drhalo::saveImageInPlace(module, image, smallImage(1)));
    const auto first = drhalo::loadImage(module, drhalo::Source::file(image));
    ASSERT_TRUE(first) << first.error().describe();
    EXPECT_EQ(first->indices, smallImage(1).indices);
    EXPECT_EQ(first->palette, smallImage(1).palette);
    EXPECT_EQ(first->paletteStatus, drhalo::PaletteStatus::Found);

    // Replaced whole; refused, as it stands, when asked to keep it.
    ASSERT_TRUE(drhalo::saveImageInPlace(module, image, smallImage(7)));
    const auto second = drhalo::saveImageInPlace(module, image, smallImage(9), keepingExisting());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, ErrorKind::Exists);
    const auto kept = drhalo::loadImage(module, drhalo::Source::file(image));
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->indices, smallImage(7).indices);
    EXPECT_EQ(kept->palette, smallImage(7).palette);

    // A save that fails (a row refused) leaves what was there.
    const auto stopped = drhalo::saveInPlace(module, image, 3, 2, smallImage(8).palette,
                                             [](uint32_t rowIndex, std::span<uint8_t>) { return rowIndex == 0; });
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind, ErrorKind::Stopped);
    EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"saved.cut", "saved.PAL"}));
    EXPECT_EQ(drhalo::loadImage(module, drhalo::Source::file(image))->indices, smallImage(7).indices);
}

TEST(OutputFiles, WriteInPlaceTakesBytesMadeAlready) {
    halotest::TempDir dir;
    const std::string image = utf8(dir / "bytes.cut");
    const Bytes cut = {1, 2, 3};
    const Bytes pal = {4, 5};
    ASSERT_TRUE(drhalo::writeInPlace(image, cut, pal));
    EXPECT_EQ(readText(image), "\x01\x02\x03");
    EXPECT_EQ(readText(utf8(dir / "bytes.PAL")), "\x04\x05");

    // The palette alone, beside an image that another program writes: the
    // companion there, in its spelling.
    fs::remove(dir / "bytes.PAL");
    writeText(utf8(dir / "bytes.pal"), "old");
    const Bytes newPal = {6};
    ASSERT_TRUE(drhalo::writeInPlace(image, std::nullopt, newPal));
    EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"bytes.cut", "bytes.pal"}));
    EXPECT_EQ(readText(utf8(dir / "bytes.pal")), "\x06");
}

}  // namespace
