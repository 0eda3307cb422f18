// halocut's face of the host library's safe write, on each system the tool
// is built for (under Wine for Windows): outputs that appear only when
// committed, and each failure as the line halocut prints, naming its file,
// with the way to replace a name that is taken.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "files.hpp"
#include "toolkit.hpp"

namespace {

namespace fs = std::filesystem;
using halotest::readText;
using halotest::utf8;
using halotest::writeText;

TEST(HalocutFiles, AnOutputSetCommitsWithForceAndSaysHowToReplaceWithout) {
    halotest::TempDir dir;
    const std::string image = utf8(dir / "out.cut");
    const std::string palette = utf8(dir / "out.PAL");
    writeText(image, "old image");
    writeText(palette, "old palette");
    std::string error;
    EXPECT_FALSE(halocut::OutputSet::create(image, true, false, error));
    EXPECT_EQ(error, image + ": already exists (use -f to overwrite it)");

    auto set = halocut::OutputSet::create(image, true, true, error);
    ASSERT_TRUE(set) << error;
    EXPECT_EQ(set->finalPath(), image);
    EXPECT_EQ(set->finalPalettePath(), palette);
    writeText(set->tempPath(), "new image");
    writeText(set->tempPalettePath(), "new palette");
    ASSERT_TRUE(set->commit(error, true)) << error;
    EXPECT_EQ(readText(image), "new image");
    EXPECT_EQ(readText(palette), "new palette");
}

TEST(HalocutFiles, FailuresAreLinesThatNameTheirFile) {
    halotest::TempDir dir;
    fs::create_directory(dir / "folder.png");
    struct Case {
        std::string path;
        bool cutWithPalette;
        std::string line;
    };
    const std::vector<Case> cases = {
        {utf8(dir / "folder.png"), false, utf8(dir / "folder.png") + ": is a folder"},
        {utf8(dir / "none" / "x.png"), false, utf8(dir / "none" / "") + ": no such folder"},
        {utf8(dir / "x.PAL"), true,
         utf8(dir / "x.PAL") + ": a CUT image cannot take the extension .PAL, which names its palette file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::string error;
        EXPECT_FALSE(halocut::OutputSet::create(c.path, c.cutWithPalette, true, error));
        EXPECT_EQ(error, c.line);
    }
}

}  // namespace
