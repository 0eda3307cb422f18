// halocut's files as users see them, on each system the tool is built for
// (under Wine for Windows): path parts by the system's separators, the
// companion palette as the folder spells it, renames that never replace
// unasked, the exchange of a replaced palette, outputs that appear only when
// committed, one commit into a folder at a time, and UTF-8 names reaching
// the disk intact.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "files.hpp"
#include "platform.hpp"
#include "toolkit.hpp"

namespace {

namespace fs = std::filesystem;
using halocut::platform::lastError;

#if defined(_WIN32)
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

// The folder's path in UTF-8, as halocut takes it from the command line.
std::string utf8(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

fs::path fromUtf8(const std::string& text) {
    return fs::path(std::u8string(text.begin(), text.end()));
}

void writeText(const std::string& path, const std::string& text) {
    std::ofstream out(fromUtf8(path), std::ios::binary);
    out << text;
    ASSERT_TRUE(out.good()) << path;
}

std::string readText(const std::string& path) {
    std::ifstream in(fromUtf8(path), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The names in a folder, in UTF-8, as the system lists them.
std::set<std::string> namesIn(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.insert(utf8(entry.path().filename()));
    }
    return names;
}

TEST(HalocutFiles, PathPartsFollowTheSystemsSeparators) {
    struct Case {
        const char* path;
        const char* folder;         // directoryOf on this system
        const char* base;           // baseNameOf on this system
    };
    // '\' and a drive are Windows' own; on POSIX systems they are characters
    // of a name.
    const std::vector<Case> cases = {
        {"x.cut", "", "x"},
        {"dir/x.cut", "dir/", "x"},
        {"a.b/photo", "a.b/", "photo"},
        {"dir/.hidden", "dir/", ".hidden"},
        {"two.dots.cut", "", "two.dots"},
        {"C:\\images\\x.cut", kWindows ? "C:\\images\\" : "", kWindows ? "x" : "C:\\images\\x"},
        {"C:x.cut", kWindows ? "C:" : "", kWindows ? "x" : "C:x"},
        {"dir\\sub/x.cut", "dir\\sub/", "x"},
        {"dir/sub\\x.cut", kWindows ? "dir/sub\\" : "dir/", kWindows ? "x" : "sub\\x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(halocut::directoryOf(c.path), c.folder);
        EXPECT_EQ(halocut::baseNameOf(c.path), c.base);
    }
}

TEST(HalocutFiles, TheCompanionIsNamedAsTheFolderHoldsIt) {
    struct Case {
        const char* image;
        const char* palette;  // on disk; "" for none
        const char* found;    // the name findCompanion gives
        bool exists;
    };
    const std::vector<Case> cases = {
        {"photo.cut", "photo.PAL", "photo.PAL", true},
        {"photo.cut", "photo.pal", "photo.pal", true},
        {"PHOTO.CUT", "PHOTO.pal", "PHOTO.pal", true},
        {"photo.cut", "", "photo.PAL", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.image) + " beside " + c.palette);
        halotest::TempDir dir;
        writeText(utf8(dir / c.image), "image");
        if (*c.palette != '\0') {
            writeText(utf8(dir / c.palette), "palette");
        }
        const halocut::CompanionFile companion = halocut::findCompanion(utf8(dir / c.image));
        EXPECT_EQ(companion.exists, c.exists);
        EXPECT_EQ(companion.path, utf8(dir / c.found));
    }
}

TEST(HalocutFiles, ExclusiveCreationAndRenamesNeverReplaceUnasked) {
    halotest::TempDir dir;
    const std::string a = utf8(dir / "a.txt");
    const std::string b = utf8(dir / "b.txt");
    const std::string c = utf8(dir / "c.txt");

    ASSERT_TRUE(halocut::platform::createExclusive(a));
    EXPECT_EQ(readText(a), "");
    EXPECT_FALSE(halocut::platform::createExclusive(a));
    EXPECT_TRUE(halocut::platform::isAlreadyExists(lastError())) << halocut::platform::errorText(lastError());

    writeText(a, "first");
    writeText(b, "second");
    EXPECT_FALSE(halocut::platform::renameNoReplace(a, b));
    EXPECT_TRUE(halocut::platform::isAlreadyExists(lastError())) << halocut::platform::errorText(lastError());
    EXPECT_EQ(readText(a), "first");
    EXPECT_EQ(readText(b), "second");

    ASSERT_TRUE(halocut::platform::renameNoReplace(a, c));
    EXPECT_FALSE(halocut::platform::pathExists(a));
    EXPECT_EQ(readText(c), "first");

    ASSERT_TRUE(halocut::platform::renameReplace(c, b));
    EXPECT_FALSE(halocut::platform::pathExists(c));
    EXPECT_EQ(readText(b), "first");
    EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"b.txt"}));
}

TEST(HalocutFiles, ExchangeSwapsTwoFilesAndLeavesNothingElse) {
    halotest::TempDir dir;
    const std::string a = utf8(dir / "a.PAL");
    const std::string b = utf8(dir / "b.PAL");
    writeText(a, "new palette");
    writeText(b, "old palette");
    if (!halocut::platform::exchange(a, b)) {
        ASSERT_TRUE(halocut::platform::isUnsupported(lastError())) << halocut::platform::errorText(lastError());
        GTEST_SKIP() << "this file system cannot exchange two names";
    }
    EXPECT_EQ(readText(a), "old palette");
    EXPECT_EQ(readText(b), "new palette");
    EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"a.PAL", "b.PAL"}));

    // A missing partner: refused, and the file that is there stays.
    ASSERT_TRUE(halocut::platform::removeFile(a));
    EXPECT_FALSE(halocut::platform::exchange(a, b));
    EXPECT_EQ(readText(b), "new palette");
    EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"b.PAL"}));
}

TEST(HalocutFiles, InputFileReadsAtOffsetsAndKnowsFolders) {
    halotest::TempDir dir;
    const std::string path = utf8(dir / "bytes.cut");
    writeText(path, "0123456789");
    halocut::platform::InputFile file;
    ASSERT_TRUE(file.open(path));
    EXPECT_FALSE(file.isFolder());
    EXPECT_EQ(file.size(), 10u);
    uint8_t bytes[4] = {};
    ASSERT_TRUE(file.readAt(6, bytes, 4));
    EXPECT_EQ(std::string(bytes, bytes + 4), "6789");
    EXPECT_FALSE(file.readAt(8, bytes, 4));  // two bytes short

    halocut::platform::InputFile folder;
    ASSERT_TRUE(folder.open(utf8(dir.path())));
    EXPECT_TRUE(folder.isFolder());

    halocut::platform::InputFile missing;
    EXPECT_FALSE(missing.open(utf8(dir / "missing.cut")));
    EXPECT_FALSE(halocut::platform::errorText(lastError()).empty());
}

TEST(HalocutFiles, NonAsciiNamesReachTheDiskAsWritten) {
    halotest::TempDir dir;
    const std::string name = "名前 é ß.ppm";
    const std::string path = utf8(dir.path()) + "/" + name;
    std::FILE* stream = halocut::platform::openForWriting(path);
    ASSERT_NE(stream, nullptr) << halocut::platform::errorText(lastError());
    std::fputs("P6\n", stream);
    ASSERT_EQ(std::fclose(stream), 0);
    EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{name}));
    EXPECT_TRUE(halocut::platform::pathExists(path));
    EXPECT_EQ(readText(path), "P6\n");
}

// An output set: nothing at the final names until commit, then exactly the
// outputs, with an existing palette replaced only by -f.
TEST(HalocutFiles, OutputsAppearOnlyOnCommitAndReplaceOnlyWithForce) {
    struct Case {
        const char* name;
        bool existing;   // an old image and palette are there
        bool overwrite;  // -f
        bool created;    // the set can be made
    };
    const std::vector<Case> cases = {
        {"fresh", false, false, true},
        {"existing without -f", true, false, false},
        {"existing with -f", true, true, true},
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
        std::string error;
        auto set = halocut::OutputSet::create(image, true, c.overwrite, error);
        if (!c.created) {
            ASSERT_FALSE(set.has_value());
            EXPECT_NE(error.find("already exists"), std::string::npos) << error;
            EXPECT_EQ(readText(image), "old image");
            EXPECT_EQ(readText(palette), "old palette");
            continue;
        }
        ASSERT_TRUE(set.has_value()) << error;
        writeText(set->tempPath(), "new image");
        writeText(set->tempPalettePath(), "new palette");
        if (c.existing) {
            EXPECT_EQ(readText(image), "old image");  // not yet
        } else {
            EXPECT_FALSE(halocut::platform::pathExists(image));
        }
        ASSERT_TRUE(set->commit(error)) << error;
        EXPECT_EQ(readText(image), "new image");
        EXPECT_EQ(readText(palette), "new palette");
        EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"out.cut", "out.PAL"}));
    }
}

// Two sets of the same outputs made at once, as two runs make them: the
// renames of one wait while another holds the folder, so that the pair left
// is one set's, whole; without -f the later commit finds the outputs there.
TEST(HalocutFiles, CommitsIntoOneFolderTakeTurns) {
    for (const bool overwrite : {false, true}) {
        SCOPED_TRACE(overwrite ? "with -f" : "without -f");
        halotest::TempDir dir;
        const std::string image = utf8(dir / "out.cut");
        const std::string palette = utf8(dir / "out.PAL");
        std::string error;
        auto first = halocut::OutputSet::create(image, true, overwrite, error);
        auto second = halocut::OutputSet::create(image, true, overwrite, error);
        ASSERT_TRUE(first && second) << error;
        writeText(first->tempPath(), "first image");
        writeText(first->tempPalettePath(), "first palette");
        writeText(second->tempPath(), "second image");
        writeText(second->tempPalettePath(), "second palette");

        std::optional<halocut::platform::FolderLock> held;
        held.emplace(utf8(dir.path()));
        bool secondCommitted = false;
        std::string secondError;
        std::thread other([&] { secondCommitted = second->commit(secondError); });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_FALSE(halocut::platform::pathExists(palette)) << "renamed while another held the folder";
        EXPECT_FALSE(halocut::platform::pathExists(image)) << "renamed while another held the folder";
        held.reset();
        other.join();
        EXPECT_TRUE(secondCommitted) << secondError;
        EXPECT_EQ(first->commit(error), overwrite) << error;
        if (!overwrite) {
            EXPECT_NE(error.find("out.PAL: already exists"), std::string::npos) << error;
        }
        const char* whole = overwrite ? "first" : "second";
        EXPECT_EQ(readText(image), std::string(whole) + " image");
        EXPECT_EQ(readText(palette), std::string(whole) + " palette");
        first.reset();
        second.reset();
        EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"out.cut", "out.PAL"}));
    }
}

// A set given up before its commit removes its temporary files.
TEST(HalocutFiles, AnOutputSetGivenUpLeavesNothing) {
    halotest::TempDir dir;
    {
        std::string error;
        auto set = halocut::OutputSet::create(utf8(dir / "out.cut"), true, false, error);
        ASSERT_TRUE(set.has_value()) << error;
        writeText(set->tempPath(), "half an image");
        EXPECT_EQ(namesIn(dir.path()).size(), 2u);  // the image's and the palette's temporary files
    }
    EXPECT_TRUE(namesIn(dir.path()).empty());
}

}  // namespace
