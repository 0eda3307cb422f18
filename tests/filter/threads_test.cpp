// The filter keeps no state and the kernel is shared: probes, loads and saves
// of different files on many threads at once must each get their own right
// result, with nothing left behind. Run under ThreadSanitizer too.

#include <gtest/gtest.h>

#include <cstring>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "toolkit.hpp"

namespace {

using halotest::Bytes;

constexpr int kThreads = 8;
constexpr int kRounds = 30;

// The FileInfo dimensions of the file at `path`, probed as a host would:
// opened, probed, closed.
ResultCode probePath(const std::u16string& path, uint32_t& width, uint32_t& height) {
    const FileHandle handle = kernelOpen(path.c_str(), KOVA_OPEN_READ_ONLY, KOVA_PERMIT_READ);
    if (handle == KOVA_NO_FILE) {
        return RESULT_OPEN_FAILED;
    }
    Bytes info;
    const ResultCode result = halotest::probe(handle, info);
    kernelClose(handle);
    std::memcpy(&width, info.data() + FILE_INFO_WIDTH, 4);
    std::memcpy(&height, info.data() + FILE_INFO_HEIGHT, 4);
    return result;
}

bool samePalette(const halotest::Palette& a, const halotest::Palette& b) {
    return std::memcmp(a.data(), b.data(), sizeof a) == 0;
}

class Threads : public halotest::KernelTest {};

// Each thread saves images of its own (on disk and in memory, in turn),
// loads each back and probes it, and meanwhile loads and probes a file that
// every thread shares. A mix-up of rows, palettes or dimensions between calls
// shows as a wrong result on some thread.
TEST_F(Threads, ProbesLoadsAndSavesOfDifferentFilesAtOnce) {
    halotest::TempDir dir;
    const halotest::Image shared = halotest::randomImage(123, 17, 999, 3);
    const std::u16string sharedPath = halotest::memPath(u"threads/shared.cut");
    ASSERT_EQ(halotest::saveImage(sharedPath, shared).result, RESULT_SUCCESS);

    std::latch start(kThreads);
    std::vector<std::vector<std::string>> failures(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::vector<std::string>& failed = failures[t];
            const auto expect = [&](bool holds, int round, const std::string& what) {
                if (!holds) {
                    failed.push_back("round " + std::to_string(round) + ": " + what);
                }
            };
            start.arrive_and_wait();
            for (int round = 0; round < kRounds; ++round) {
                const auto seed = static_cast<uint32_t>(t * 1000 + round);
                const halotest::Image image = halotest::randomImage(
                    static_cast<uint32_t>(5 + 37 * t + round), 3 + t + round % 4, seed, (t + round) % 4);
                const std::string name = "t" + std::to_string(t) + "r" + std::to_string(round);
                const std::u16string path = round % 2 == 0 ? halotest::u16(dir / (name + ".cut"))
                                                           : halotest::memPath(u"threads/") + halotest::u16(name) + u".cut";

                const halotest::SaveOutcome saved = halotest::saveImage(path, image);
                expect(saved.result == RESULT_SUCCESS, round, "save gave " + std::to_string(saved.result));

                const halotest::LoadOutcome loaded = halotest::loadImage(path);
                expect(loaded.result == RESULT_SUCCESS, round, "load gave " + std::to_string(loaded.result));
                expect(halotest::joinRows(loaded.rows) == image.pixels, round, "the loaded pixels are not the saved ones");
                expect(samePalette(halotest::bitmapPalette(loaded.bitmap), image.palette), round,
                       "the loaded palette is not the saved one");

                uint32_t width = 0;
                uint32_t height = 0;
                const ResultCode probed = probePath(path, width, height);
                expect(probed == RESULT_SUCCESS && width == image.width &&
                           height == static_cast<uint32_t>(image.height),
                       round, "the probe gave " + std::to_string(probed) + ", " + std::to_string(width) + " x " +
                                  std::to_string(height));

                const halotest::LoadOutcome again = halotest::loadImage(sharedPath);
                expect(again.result == RESULT_SUCCESS && halotest::joinRows(again.rows) == shared.pixels &&
                           samePalette(halotest::bitmapPalette(again.bitmap), shared.palette),
                       round, "the shared file loaded differently");
                const ResultCode sharedProbe = probePath(sharedPath, width, height);
                expect(sharedProbe == RESULT_SUCCESS && width == shared.width &&
                           height == static_cast<uint32_t>(shared.height),
                       round, "the shared file probed differently");
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(failures[t], std::vector<std::string>{}) << "thread " << t;
    }
}

}  // namespace
