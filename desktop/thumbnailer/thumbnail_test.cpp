// halocut thumbnail as the desktop's thumbnailers run it: the size and
// aspect of what it writes, its pixels against halocut's own PNG of the same
// file, and the files it must refuse.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "desktop_test.hpp"

namespace {

namespace fs = std::filesystem;
using desktoptest::Bytes;
using desktoptest::RgbImage;

// Puts the program and its subcommand in front of `args`. No shell splits the words, so an
// argument such as "no such folder/out.png" stays whole, and running in `cwd` lets the tests name
// their files relative to their own folder.
desktoptest::ProgramRun thumbnail(const std::vector<std::string>& args, const fs::path& cwd) {
    std::vector<std::string> argv = {HALOCUT_PATH, "thumbnail"};
    argv.insert(argv.end(), args.begin(), args.end());
    return desktoptest::runProgram(argv, cwd);
}

// Names only, without descending into subfolders. As a set, two listings compare equal whatever
// order the directory iterator gives them in.
std::set<std::string> entries(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// GoogleTest constructs a new fixture for each test, so each has its own folder and an exact
// listing of it holds nothing from another test.
class Thumbnail : public ::testing::Test {
protected:
    halotest::TempDir dir;
};

TEST_F(Thumbnail, FitsTheSizeAndKeepsTheAspect) {
    struct Case {
        uint32_t width, height;
        std::vector<std::string> size;  // the -s option, if any
        uint32_t wantWidth, wantHeight;
    };
    // The longer side becomes the size and the other is scaled by the same factor, rounded to the
    // nearest pixel and at least 1. So 160 x 100 at 64 gives 100 * 64 / 160 = 40, and 2000 x 3 at
    // 128 gives 0.19, raised to 1. The option is spelt in its separate, joined and long forms.
    const Case cases[] = {
        {160, 100, {"-s", "64"}, 64, 40},
        {100, 160, {"-s64"}, 40, 64},
        {160, 100, {}, 128, 80},                    // the default size
        {300, 7, {"--size", "100"}, 100, 2},        // 2.33 rounds down
        {2000, 3, {"-s", "128"}, 128, 1},           // never thinner than a pixel
        {99, 100, {"-s", "50"}, 50, 50},            // 49.5 rounds up
        {128, 128, {"-s", "128"}, 128, 128},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
        desktoptest::writeCutFile(dir / "image.cut", c.width, c.height, 1);
        std::vector<std::string> args = c.size;
        args.insert(args.end(), {"image.cut", "thumb.png"});
        const desktoptest::ProgramRun run = thumbnail(args, dir.path());
        // Must end the test on failure: every case uses the same file names, so thumb.png could
        // still be the one from the case before.
        ASSERT_EQ(run.status, 0) << run.err;
        const RgbImage png = desktoptest::readPng(dir / "thumb.png");
        EXPECT_EQ(png.width, c.wantWidth);
        EXPECT_EQ(png.height, c.wantHeight);
    }
}

TEST_F(Thumbnail, AnImageWithinTheSizeIsHalocutsPngWithItsPaletteOrGrey) {
    desktoptest::writeCutFile(dir / "colours.cut", 30, 20, 4);
    desktoptest::writeCutFile(dir / "grey.cut", 30, 20, 4, false);
    for (const char* name : {"colours", "grey"}) {
        SCOPED_TRACE(name);
        const fs::path cut = dir / (std::string(name) + ".cut");
        // The size equals the image's longer side, so nothing is scaled and the pixels can be
        // compared exactly.
        const desktoptest::ProgramRun run = thumbnail({"-s", "30", cut.string(), (dir / "thumb.png").string()}, dir.path());
        ASSERT_EQ(run.status, 0) << run.err;
        const RgbImage want = desktoptest::halocutPixels(cut, dir / "want.png");
        const RgbImage have = desktoptest::readPng(dir / "thumb.png");
        EXPECT_EQ(have, want) << desktoptest::difference(have, want);
        // Without a palette file it says so, as convert does.
        EXPECT_EQ(run.err.find("no palette file") != std::string::npos, std::string(name) == "grey") << run.err;
    }
}

TEST_F(Thumbnail, EachPixelIsTheMeanOfThoseItStandsFor) {
    // 4 x 2 to 2 x 1: each thumbnail pixel is a 2 x 2 block of the image.
    drhalo::Image image;
    image.width = 4;
    image.height = 2;
    // The left block holds indices 0, 1, 3 and 4, whose mean is 2, the index that fills the right
    // block. Averaging indices instead of colours would therefore make both pixels 7, 8, 9 and
    // fail.
    image.indices = {0, 1, 2, 2,
                     3, 4, 2, 2};
    image.palette[0] = {10, 0, 255};
    image.palette[1] = {20, 0, 255};
    image.palette[2] = {7, 8, 9};
    image.palette[3] = {30, 255, 0};
    image.palette[4] = {41, 255, 0};
    ASSERT_TRUE(drhalo::saveImage(desktoptest::filterModule(), (dir / "blocks.cut").string(), image).ok());
    const desktoptest::ProgramRun run = thumbnail({"-s", "2", "blocks.cut", "thumb.png"}, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    const RgbImage have = desktoptest::readPng(dir / "thumb.png");
    // (10 + 20 + 30 + 41) / 4 = 25.25; (0 + 0 + 255 + 255) / 4 = 127.5 rounds up.
    EXPECT_EQ(have, (RgbImage{2, 1, {25, 128, 128, 7, 8, 9}}));
}

TEST_F(Thumbnail, ReplacesTheScratchFileItIsGiven) {
    desktoptest::writeCutFile(dir / "image.cut", 20, 10, 2);
    halotest::writeFileBytes(dir / "scratch.png", Bytes{});  // as a thumbnailer makes it beforehand
    const desktoptest::ProgramRun run = thumbnail({"image.cut", "scratch.png"}, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    // The scratch file began empty, so a readable PNG shows it was replaced. At 20 pixels wide the
    // image is under the default size of 128 and must not be enlarged.
    EXPECT_EQ(desktoptest::readPng(dir / "scratch.png").width, 20u);
    // The exact listing also fails if a temporary file is left beside the thumbnail.
    EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"image.cut", "image.PAL", "scratch.png"}));
}

TEST_F(Thumbnail, RefusesBrokenInputsAndWrongUsageWithoutWritingAnything) {
    desktoptest::writeCutFile(dir / "sound.cut", 20, 10, 2);
    Bytes truncated = halotest::readFileBytes(dir / "sound.cut");
    truncated.resize(truncated.size() / 2);
    halotest::writeFileBytes(dir / "truncated.cut", truncated);
    halotest::writeFileBytes(dir / "huge.cut", desktoptest::oversizedCut());
    // Taken once all the inputs exist and before the first run; out.png is not among them, so a
    // refused run that creates it is noticed.
    const std::set<std::string> before = entries(dir.path());
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* says;
    };
    // Status 1 is for files that cannot be read or written as asked, 2 for a wrong command line.
    // `says` need only occur somewhere in the error output.
    const Case cases[] = {
        {{"truncated.cut", "out.png"}, 1, "truncated.cut: "},
        {{"huge.cut", "out.png"}, 1, "--max-pixels"},
        {{"missing.cut", "out.png"}, 1, "missing.cut: cannot open"},
        {{"sound.cut", "sound.cut"}, 1, "the thumbnail would replace it"},
        {{"sound.cut", "no such folder/out.png"}, 1, "no such folder"},
        {{"-s", "0", "sound.cut", "out.png"}, 2, "--size"},
        {{"-s", "4097", "sound.cut", "out.png"}, 2, "--size"},
        {{"-s", "big", "sound.cut", "out.png"}, 2, "--size"},
        {{"sound.cut"}, 2, "needs an input and an output"},
        {{"sound.cut", "-"}, 2, "not standard input or output"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front() + " " + c.args.back());
        const desktoptest::ProgramRun run = thumbnail(c.args, dir.path());
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        // Compared after each run, so a stray file is first reported under the case that left it.
        EXPECT_EQ(entries(dir.path()), before);
    }
}

}  // namespace
