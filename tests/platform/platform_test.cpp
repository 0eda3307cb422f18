// The hosts' system layer as the host library and halocut use it, on each
// system it is built for (under Wine for Windows): path parts by the
// system's separators, exclusive creation and renames that never replace
// unasked, the exchange of two names, files read at offsets, UTF-8 names
// reaching the disk intact, and temporary files removed unless kept.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "system.hpp"
#include "toolkit.hpp"

namespace {

namespace fs = std::filesystem;
using halotest::fromUtf8;
using halotest::namesIn;
using halotest::readText;
using halotest::utf8;
using halotest::writeText;
namespace platform = drhalo::platform;
using halotest::kWindows;
using platform::lastError;


TEST(Platform, PathPartsFollowTheSystemsSeparators) {
    struct Case {
        const char* path;
        const char* folder;     // directoryOf on this system
        const char* base;       // baseNameOf
        const char* extension;  // extensionOf
    };
    // '\' and a drive are Windows' own; on POSIX systems they are characters
    // of a name.
    const std::vector<Case> cases = {
        {"x.cut", "", "x", "cut"},
        {"dir/X.PNG", "dir/", "X", "png"},
        {"a.b/photo", "a.b/", "photo", ""},
        {"dir/.hidden", "dir/", ".hidden", "hidden"},
        {"two.dots.cut", "", "two.dots", "cut"},
        {"C:\\images\\x.cut", kWindows ? "C:\\images\\" : "", kWindows ? "x" : "C:\\images\\x", "cut"},
        {"C:x.cut", kWindows ? "C:" : "", kWindows ? "x" : "C:x", "cut"},
        {"dir\\sub/x.cut", "dir\\sub/", "x", "cut"},
        {"dir/sub\\x.cut", kWindows ? "dir/sub\\" : "dir/", kWindows ? "x" : "sub\\x", "cut"},
        {"a.png\\b", kWindows ? "a.png\\" : "", kWindows ? "b" : "a", kWindows ? "" : "png\\b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(platform::directoryOf(c.path), c.folder);
        EXPECT_EQ(platform::baseNameOf(c.path), c.base);
        EXPECT_EQ(platform::extensionOf(c.path), c.extension);
    }
    EXPECT_EQ(platform::joinPath("", "x"), "x");
    EXPECT_EQ(platform::joinPath("dir/", "x"), "dir/x");
    EXPECT_EQ(platform::joinPath("dir", "x"), "dir/x");
}

TEST(Platform, ExclusiveCreationAndRenamesNeverReplaceUnasked) {
    halotest::TempDir dir;
    const std::string a = utf8(dir / "a.txt");
    const std::string b = utf8(dir / "b.txt");
    const std::string c = utf8(dir / "c.txt");

    ASSERT_TRUE(platform::createExclusive(a));
    EXPECT_EQ(readText(a), "");
    EXPECT_FALSE(platform::createExclusive(a));
    EXPECT_TRUE(platform::isAlreadyExists(lastError())) << platform::errorText(lastError());

    writeText(a, "first");
    writeText(b, "second");
    EXPECT_FALSE(platform::renameNoReplace(a, b));
    EXPECT_TRUE(platform::isAlreadyExists(lastError())) << platform::errorText(lastError());
    EXPECT_EQ(readText(a), "first");
    EXPECT_EQ(readText(b), "second");

    ASSERT_TRUE(platform::renameNoReplace(a, c));
    EXPECT_FALSE(platform::pathExists(a));
    EXPECT_EQ(readText(c), "first");

    ASSERT_TRUE(platform::renameReplace(c, b));
    EXPECT_FALSE(platform::pathExists(c));
    EXPECT_EQ(readText(b), "first");
    EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"b.txt"}));
}

TEST(Platform, ExchangeSwapsTwoFilesAndLeavesNothingElse) {
    halotest::TempDir dir;
    const std::string a = utf8(dir / "a.PAL");
    const std::string b = utf8(dir / "b.PAL");
    writeText(a, "new palette");
    writeText(b, "old palette");
    if (!platform::exchange(a, b)) {
        ASSERT_TRUE(platform::isUnsupported(lastError())) << platform::errorText(lastError());
        GTEST_SKIP() << "this file system cannot exchange two names";
    }
    EXPECT_EQ(readText(a), "old palette");
    EXPECT_EQ(readText(b), "new palette");
    EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"a.PAL", "b.PAL"}));

    // A missing partner: refused, and the file that is there stays.
    ASSERT_TRUE(platform::removeFile(a));
    EXPECT_FALSE(platform::exchange(a, b));
    EXPECT_EQ(readText(b), "new palette");
    EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"b.PAL"}));
}

TEST(Platform, InputFileReadsAtOffsetsAndKnowsFolders) {
    halotest::TempDir dir;
    const std::string path = utf8(dir / "bytes.cut");
    writeText(path, "0123456789");
    platform::InputFile file;
    ASSERT_TRUE(file.open(path));
    EXPECT_FALSE(file.isFolder());
    EXPECT_EQ(file.size(), 10u);
    uint8_t bytes[4] = {};
    ASSERT_TRUE(file.readAt(6, bytes, 4));
    EXPECT_EQ(std::string(bytes, bytes + 4), "6789");
    EXPECT_FALSE(file.readAt(8, bytes, 4));  // two bytes short

    platform::InputFile folder;
    ASSERT_TRUE(folder.open(utf8(dir.path())));
    EXPECT_TRUE(folder.isFolder());

    platform::InputFile missing;
    EXPECT_FALSE(missing.open(utf8(dir / "missing.cut")));
    EXPECT_FALSE(platform::errorText(lastError()).empty());
}

TEST(Platform, NonAsciiNamesReachTheDiskAsWritten) {
    halotest::TempDir dir;
    const std::string name = "名前 é ß.ppm";
    const std::string path = utf8(dir.path()) + "/" + name;
    std::FILE* stream = platform::openForWriting(path);
    ASSERT_NE(stream, nullptr) << platform::errorText(lastError());
    std::fputs("P6\n", stream);
    ASSERT_EQ(std::fclose(stream), 0);
    EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{name}));
    EXPECT_TRUE(platform::pathExists(path));
    EXPECT_EQ(readText(path), "P6\n");
}

// Opened to write from the start whatever is there: a longer file is cut to
// what is written, an empty one (a temporary made by createExclusive) and a
// missing one are written alike.
TEST(Platform, WritingStartsTheFileAfresh) {
    halotest::TempDir dir;
    enum class Before { Longer, Empty, Missing };
    for (const Before before : {Before::Longer, Before::Empty, Before::Missing}) {
        const std::string path = utf8(dir / ("out" + std::to_string(static_cast<int>(before)) + ".ppm"));
        SCOPED_TRACE(path);
        if (before == Before::Longer) {
            writeText(path, "a much longer text");
        } else if (before == Before::Empty) {
            ASSERT_TRUE(platform::createExclusive(path));
        }
        std::FILE* stream = platform::openForWriting(path);
        ASSERT_NE(stream, nullptr) << platform::errorText(lastError());
        std::fputs("P6\n", stream);
        ASSERT_EQ(std::fclose(stream), 0);
        EXPECT_EQ(readText(path), "P6\n");
    }
    EXPECT_EQ(platform::openForWriting(utf8(dir / "no folder" / "x.ppm")), nullptr);
}

// A temporary file goes with its owner unless it was kept, and a signal's
// cleanup removes the files still registered, then their folders.
TEST(Platform, TemporariesAreRemovedUnlessKept) {
    halotest::TempDir dir;
    const std::string gone = utf8(dir / "gone.tmp");
    const std::string kept = utf8(dir / "kept.tmp");
    {
        platform::TempPath first(gone, false);
        platform::TempPath second(kept, false);
        writeText(gone, "x");
        writeText(kept, "y");
        second.release();
    }
    EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"kept.tmp"}));

    const std::string folder = utf8(dir / "folder");
    fs::create_directory(fromUtf8(folder));
    const std::string inside = folder + "/inside.tmp";
    writeText(inside, "z");
    const int folderSlot = platform::registerTemporary(folder, true);
    const int fileSlot = platform::registerTemporary(inside, false);
    ASSERT_GE(folderSlot, 0);
    ASSERT_GE(fileSlot, 0);
    platform::removeRegisteredTemporaries();
    platform::unregisterTemporary(fileSlot);
    platform::unregisterTemporary(folderSlot);
    EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"kept.tmp"}));
}

}  // namespace
