// Files that fltSave writes, read by the common CUT readers: GraphicsMagick
// and ImageMagick, run as a user runs them, must see exactly the pixels and
// colours that were saved, finding the companion palette on their own.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "toolkit.hpp"

extern char** environ;

namespace halotest {
namespace {

struct Reader {
    const char* name;
    const char* program;  // a bare name is looked up on PATH
    // The arguments before and after the input: program PRE cut:IN POST rgb:OUT.
    std::vector<std::string> before;
    std::vector<std::string> after;
    uint32_t maxWidth;  // wider images are not offered to it
};

const Reader kReaders[] = {
    {"GraphicsMagick", "gm", {"convert"}, {"-depth", "8"}, 65535},
    // The plain name may be another program entirely on some systems. Its
    // packaged resource policy refuses images wider than 16K pixels.
    {"ImageMagick", "/usr/bin/convert-im6.q16", {}, {"-depth", "8"}, 16384},
};

std::optional<std::filesystem::path> findProgram(const std::string& program) {
    if (program.find('/') != std::string::npos) {
        return access(program.c_str(), X_OK) == 0 ? std::optional<std::filesystem::path>(program) : std::nullopt;
    }
    const char* path = std::getenv("PATH");
    std::string rest = path != nullptr ? path : "/usr/bin:/bin";
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        const std::string dir = rest.substr(0, colon);
        rest = colon == std::string::npos ? "" : rest.substr(colon + 1);
        const auto candidate = std::filesystem::path(dir.empty() ? "." : dir) / program;
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return std::nullopt;
}

// Runs `argv` without a shell, its output and errors to `log`. Gives the
// exit status, or -1 when it could not run or did not exit normally.
int runProgram(const std::vector<std::string>& argv, const std::filesystem::path& log) {
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return -1;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string readText(const std::filesystem::path& path) {
    const Bytes bytes = readFileBytes(path);
    return std::string(bytes.begin(), bytes.end());
}

// What a reader should show: each pixel's colour as red, green, blue.
Bytes expectedRgb(const Image& image) {
    Bytes rgb;
    rgb.reserve(image.pixels.size() * 3);
    for (const uint8_t index : image.pixels) {
        rgb.push_back(image.palette[index].red);
        rgb.push_back(image.palette[index].green);
        rgb.push_back(image.palette[index].blue);
    }
    return rgb;
}

// The first place where two pixel buffers of 3 bytes a pixel differ.
std::string firstDifference(const Bytes& have, const Bytes& want, uint32_t width) {
    if (have.size() != want.size()) {
        return "have " + std::to_string(have.size()) + " bytes, want " + std::to_string(want.size());
    }
    for (std::size_t i = 0; i < have.size(); ++i) {
        if (have[i] != want[i]) {
            const std::size_t pixel = i / 3;
            return "pixel (" + std::to_string(pixel % width) + ", " + std::to_string(pixel / width) + ") channel " +
                   std::to_string(i % 3) + ": have " + std::to_string(have[i]) + ", want " + std::to_string(want[i]);
        }
    }
    return "";
}

Image imageOfRows(const std::vector<Bytes>& rows, uint32_t seed) {
    Image image;
    image.width = static_cast<uint32_t>(rows.front().size());
    image.height = static_cast<int32_t>(rows.size());
    image.palette = testPalette(seed);
    for (const Bytes& row : rows) {
        image.pixels.insert(image.pixels.end(), row.begin(), row.end());
    }
    return image;
}

// A row of `width` pixels that ends in the given way, the rest varied.
enum class Ending {
    Literal,     // a literal takes in the last pixel
    RunThenOne,  // a run ends on the last-but-one pixel; a run of one follows
    Run,         // a run reaches the last pixel
};

Bytes rowEnding(uint32_t width, Ending ending, uint32_t seed) {
    Bytes row(width);
    for (uint32_t x = 0; x < width; ++x) {
        // Varied, with pairs and triples: literals and runs alike.
        row[x] = static_cast<uint8_t>(((x + seed) / (1 + (x + seed) % 3)) * 29 + seed);
    }
    const uint8_t u = static_cast<uint8_t>(seed * 7 + 1);
    const uint8_t v = static_cast<uint8_t>(u + 1);
    const uint8_t w = static_cast<uint8_t>(u + 2);
    const auto tail = [&](const Bytes& pixels) {
        const std::size_t count = std::min<std::size_t>(pixels.size(), width);
        std::copy(pixels.end() - static_cast<std::ptrdiff_t>(count), pixels.end(), row.end() - static_cast<std::ptrdiff_t>(count));
    };
    switch (ending) {
        case Ending::Literal:
            // Three equal pixels end whatever came before; three different
            // ones then start a literal that reaches the last pixel.
            tail({u, u, u, w, v, w});
            break;
        case Ending::RunThenOne:
            // A run of u ends where the run of two v begins.
            tail(width == 4 ? Bytes{v, v, v, w} : Bytes{u, u, u, v, v, w});
            break;
        case Ending::Run:
            tail({u, v, v, v});
            break;
    }
    return row;
}

// The control byte of each row record's last packet; fails the test on a
// zero-count packet before the terminator, which the readers take for the
// end of the row.
std::vector<uint8_t> lastPackets(const Bytes& file) {
    std::vector<uint8_t> controls;
    const uint32_t height = file[2] | (file[3] << 8);
    std::size_t offset = 6;
    for (uint32_t row = 0; row < height; ++row) {
        const std::size_t length = file[offset] | (file[offset + 1] << 8);
        const uint8_t* packets = file.data() + offset + 2;
        uint8_t last = 0;
        for (std::size_t i = 0; i + 1 < length;) {
            last = packets[i];
            EXPECT_NE(last & 0x7F, 0) << "row " << row << ": an empty packet at byte " << i;
            i += (last & 0x80) ? 2 : 1 + last;
        }
        controls.push_back(last);
        offset += 2 + length;
    }
    return controls;
}

struct Case {
    std::string name;
    Image image;
    std::optional<Ending> ending;  // how every row's record ends
};

std::vector<Case> interopCases() {
    std::vector<Case> cases;
    for (const auto& [kind, name] : std::vector<std::pair<int, std::string>>{
             {0, "noise"}, {1, "runs"}, {2, "gradient"}, {3, "paint"}}) {
        for (const auto& [width, height] : std::vector<std::pair<uint32_t, int32_t>>{
                 {1, 1}, {2, 3}, {127, 5}, {300, 20}, {640, 48}}) {
            cases.push_back({name + " " + std::to_string(width) + "x" + std::to_string(height),
                             randomImage(width, height, width * 13 + static_cast<uint32_t>(kind), kind),
                             std::nullopt});
        }
    }
    // Larger ones, one past the width at which a row's worst case exceeds
    // 16 bits of buffer.
    cases.push_back({"paint 2048x256", randomImage(2048, 256, 41, 3), std::nullopt});
    cases.push_back({"noise 16000x3", randomImage(16000, 3, 42, 0), std::nullopt});
    cases.push_back({"runs 65535x2", randomImage(65535, 2, 43, 1), std::nullopt});
    // Every row, the first included, ending each of the three ways.
    const std::pair<Ending, std::string> endings[] = {
        {Ending::Literal, "literal"}, {Ending::RunThenOne, "run then one"}, {Ending::Run, "run"}};
    for (const auto& [ending, name] : endings) {
        for (const uint32_t width : {3u, 4u, 126u, 127u, 128u, 253u, 400u}) {
            std::vector<Bytes> rows;
            for (uint32_t y = 0; y < 6; ++y) {
                rows.push_back(rowEnding(width, ending, y + width));
            }
            cases.push_back({"rows ending in a " + name + ", width " + std::to_string(width),
                             imageOfRows(rows, width), ending});
        }
    }
    // The three endings in turn, row after row.
    std::vector<Bytes> mixed;
    for (uint32_t y = 0; y < 30; ++y) {
        mixed.push_back(rowEnding(200, static_cast<Ending>(y % 3), y));
    }
    cases.push_back({"endings mixed", imageOfRows(mixed, 99), std::nullopt});
    // Rows of one value, split into runs of 126 and a remainder.
    for (const uint32_t width : {2u, 126u, 127u, 128u, 252u, 253u, 1000u}) {
        std::vector<Bytes> rows;
        for (uint32_t y = 0; y < 4; ++y) {
            rows.emplace_back(width, static_cast<uint8_t>(y * 50 + 3));
        }
        cases.push_back({"one value, width " + std::to_string(width), imageOfRows(rows, width + 1), std::nullopt});
    }
    return cases;
}

// What a reader made of a CUT file.
struct Decoded {
    int status = -1;
    std::string messages;
    Bytes rgb;
};

Decoded decodeWith(const Reader& reader, const std::filesystem::path& program, const std::filesystem::path& input,
                   const std::filesystem::path& scratch) {
    const auto out = scratch / "out.rgb";
    const auto log = scratch / "reader.log";
    std::filesystem::remove(out);
    std::vector<std::string> argv = {program.string()};
    argv.insert(argv.end(), reader.before.begin(), reader.before.end());
    argv.push_back("cut:" + input.string());
    argv.insert(argv.end(), reader.after.begin(), reader.after.end());
    argv.push_back("rgb:" + out.string());
    Decoded decoded;
    decoded.status = runProgram(argv, log);
    decoded.messages = readText(log);
    decoded.rgb = readFileBytes(out);
    return decoded;
}

bool inCi() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && *ci != '\0' && std::string(ci) != "false" && std::string(ci) != "0";
}

class Interop : public KernelTest {
protected:
    // The readers on this machine. A missing one is skipped on a developer's
    // machine and a failure in CI, which installs both.
    void SetUp() override {
        KernelTest::SetUp();
        std::string missing;
        for (const Reader& reader : kReaders) {
            if (auto program = findProgram(reader.program)) {
                readers_.emplace_back(&reader, *program);
            } else {
                missing += std::string(missing.empty() ? "" : ", ") + reader.name + " (" + reader.program + ")";
            }
        }
        if (!missing.empty() && inCi()) {
            FAIL() << "missing in CI: " << missing;
        }
        if (readers_.empty()) {
            GTEST_SKIP() << "no CUT reader installed: " << missing;
        }
        if (!missing.empty()) {
            std::fprintf(stderr, "not installed, so not tested against: %s\n", missing.c_str());
        }
    }

    std::vector<std::pair<const Reader*, std::filesystem::path>> readers_;
};

TEST_F(Interop, CommonReadersSeeTheSavedPixelsAndColours) {
    TempDir dir;
    int index = 0;
    for (const Case& c : interopCases()) {
        SCOPED_TRACE(c.name);
        const auto image = dir / ("image" + std::to_string(index++) + ".cut");
        ASSERT_EQ(saveImage(u16(image), c.image).result, RESULT_SUCCESS);
        const std::vector<uint8_t> controls = lastPackets(readFileBytes(image));
        if (c.ending) {
            for (std::size_t row = 0; row < controls.size(); ++row) {
                const uint8_t control = controls[row];
                const bool endsAsMeant = *c.ending == Ending::Literal      ? control < 0x80
                                         : *c.ending == Ending::RunThenOne ? control == 0x81
                                                                           : control >= 0x82;
                EXPECT_TRUE(endsAsMeant) << "row " << row << " ends with control byte " << int(control);
            }
        }
        const Bytes want = expectedRgb(c.image);
        for (const auto& [reader, program] : readers_) {
            if (c.image.width > reader->maxWidth) {
                continue;
            }
            SCOPED_TRACE(reader->name);
            const Decoded decoded = decodeWith(*reader, program, image, dir.path());
            ASSERT_EQ(decoded.status, 0) << decoded.messages;
            EXPECT_EQ(firstDifference(decoded.rgb, want, c.image.width), "");
        }
    }
}

// The readers look for the companion themselves, beside the image under its
// base name with ".PAL"; without it they show the grey ramp, so matching
// colours prove that they read the file the saver wrote.
TEST_F(Interop, ReadersFindTheCompanionBesideTheImage) {
    TempDir dir;
    std::filesystem::create_directory(dir / "set.old");
    const Image image = randomImage(64, 8, 5, 3);
    Image grey = image;
    grey.palette = greyPalette();
    for (const std::string name : {"photo.cut", "photo.CUT", "photo.tar.cut", "with space.cut", "set.old/photo"}) {
        SCOPED_TRACE(name);
        const auto path = dir / name;
        ASSERT_EQ(saveImage(u16(path), image).result, RESULT_SUCCESS);
        auto palette = path;
        palette.replace_extension(".PAL");
        ASSERT_TRUE(std::filesystem::is_regular_file(palette));
        for (const auto& [reader, program] : readers_) {
            SCOPED_TRACE(reader->name);
            const Decoded decoded = decodeWith(*reader, program, path, dir.path());
            ASSERT_EQ(decoded.status, 0) << decoded.messages;
            EXPECT_EQ(firstDifference(decoded.rgb, expectedRgb(image), image.width), "");
        }
        std::filesystem::remove(palette);
        for (const auto& [reader, program] : readers_) {
            SCOPED_TRACE(std::string(reader->name) + " without the companion");
            const Decoded decoded = decodeWith(*reader, program, path, dir.path());
            ASSERT_EQ(decoded.status, 0) << decoded.messages;
            EXPECT_EQ(firstDifference(decoded.rgb, expectedRgb(grey), image.width), "");
        }
    }
}

// Saved over a longer file, which keeps its old bytes after the new last
// row: the readers stop at the last row.
TEST_F(Interop, ReadersIgnoreWhatALongerOldFileLeftBehind) {
    TempDir dir;
    const auto path = dir / "reused.cut";
    ASSERT_EQ(saveImage(u16(path), randomImage(500, 40, 1, 0)).result, RESULT_SUCCESS);
    const Image small = randomImage(30, 4, 2, 3);
    ASSERT_EQ(saveImage(u16(path), small).result, RESULT_SUCCESS);
    for (const auto& [reader, program] : readers_) {
        SCOPED_TRACE(reader->name);
        const Decoded decoded = decodeWith(*reader, program, path, dir.path());
        ASSERT_EQ(decoded.status, 0) << decoded.messages;
        EXPECT_EQ(firstDifference(decoded.rgb, expectedRgb(small), small.width), "");
    }
}

}  // namespace
}  // namespace halotest
