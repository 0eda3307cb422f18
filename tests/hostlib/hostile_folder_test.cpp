// What a folder can hold, and what other programs do beside a host: FIFOs,
// a socket and devices named as images and as palettes, links that loop, a
// folder named as a palette, empty files, a palette of 4 GiB, an image with
// gigabytes after its last row, an image cut short while it loads; then a
// low limit on open files, and two runs that write one output at once.
// Against the filter through the kernel, the host library that every host
// is built on (files, and bytes in memory), and halocut. Nothing may
// wait, crash, read what it need not or leave a stray file, and every run
// is bounded in time.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "drhalo/host.hpp"
#include "host_records.h"
#include "kova.h"
#include "kova_test.h"
#include "toolkit.hpp"
#include "tool_run.hpp"

namespace {

namespace fs = std::filesystem;
using halotest::Bytes;
using halotest::lines;

constexpr std::chrono::seconds kBound{10};
constexpr uint64_t kFourGiB = uint64_t{4} << 30;
// The most the kernel reads ahead of what the filter asks for.
constexpr uint64_t kReadAhead = 512 * 1024;

// A socket file, as a program that listened there leaves it behind.
void makeSocket(const fs::path& path) {
    const int server = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(server, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.string().size(), sizeof address.sun_path);
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(server, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(server);
}

// A file of `size` bytes that begins with `bytes` and holds no disk space
// beyond them; false where the file system cannot.
bool makeSparse(const fs::path& path, const Bytes& bytes, uint64_t size) {
    halotest::writeFileBytes(path, bytes);
    std::error_code error;
    fs::resize_file(path, size, error);
    return !error;
}

bool sameColours(const halotest::Palette& a, const halotest::Palette& b) {
    return std::equal(a.begin(), a.end(), b.begin(), [](const PaletteQuad& x, const PaletteQuad& y) {
        return x.red == y.red && x.green == y.green && x.blue == y.blue;
    });
}

// What the filter makes of an entry's palette, where its image is read.
enum class PaletteSeen {
    Installed,  // the PAL file's colours
    Grey,       // no companion the kernel would open: the grey default
    LeftAlone,  // opened, but not a PAL file
};

// One image of the hostile folder, with what the filter and halocut make of it.
struct Entry {
    std::string image;
    bool imageSound = false;  // a sound CUT image (its palette may be anything)
    PaletteSeen palette = PaletteSeen::Grey;
    bool paletteSound = true;  // where the image is sound: halocut's check passes
    bool bigger = false;       // made with gigabytes after its last row
};

class HostileFolder : public halotest::KernelTest {
protected:
    void SetUp() override {
        halotest::KernelTest::SetUp();
        const halotest::Image image = halotest::randomImage(40, 12, 3, 3);
        ASSERT_EQ(halotest::saveImage(halotest::u16(dir / "sound.cut"), image).result, RESULT_SUCCESS);
        sound_ = image;
        soundCut_ = halotest::readFileBytes(dir / "sound.cut");
        soundPal_ = halotest::readFileBytes(dir / "sound.PAL");
        const auto soundImage = [&](const std::string& name) { halotest::writeFileBytes(dir / name, soundCut_); };

        entries_.push_back({"sound.cut", true, PaletteSeen::Installed});
        // Images that are not regular files, or not there.
        ASSERT_EQ(::mkfifo((dir / "fifo.cut").c_str(), 0600), 0);
        fifos_.push_back(dir / "fifo.cut");
        entries_.push_back({"fifo.cut"});
        makeSocket(dir / "socket.cut");
        entries_.push_back({"socket.cut"});
        for (const char* device : {"zero", "null", "urandom"}) {
            fs::create_symlink(std::string("/dev/") + device, dir / (std::string(device) + ".cut"));
            entries_.push_back({std::string(device) + ".cut"});
        }
        fs::create_symlink(dir / "loop.lnk", dir / "loop.cut");
        fs::create_symlink(dir / "loop.cut", dir / "loop.lnk");
        entries_.push_back({"loop.cut"});
        fs::create_directory(dir / "folder.cut");
        entries_.push_back({"folder.cut"});
        halotest::writeFileBytes(dir / "empty.cut", {});
        entries_.push_back({"empty.cut"});

        // Sound images whose palettes are anything but.
        soundImage("fifo-pal.cut");
        ASSERT_EQ(::mkfifo((dir / "fifo-pal.PAL").c_str(), 0600), 0);
        fifos_.push_back(dir / "fifo-pal.PAL");
        entries_.push_back({"fifo-pal.cut", true, PaletteSeen::Grey, false});
        soundImage("socket-pal.cut");
        makeSocket(dir / "socket-pal.PAL");
        entries_.push_back({"socket-pal.cut", true, PaletteSeen::Grey, false});
        for (const char* device : {"zero", "null", "urandom"}) {
            soundImage(std::string(device) + "-pal.cut");
            fs::create_symlink(std::string("/dev/") + device, dir / (std::string(device) + "-pal.PAL"));
            entries_.push_back({std::string(device) + "-pal.cut", true, PaletteSeen::Grey, false});
        }
        soundImage("loop-pal.cut");
        fs::create_symlink(dir / "loop-pal.lnk", dir / "loop-pal.PAL");
        fs::create_symlink(dir / "loop-pal.PAL", dir / "loop-pal.lnk");
        // A loop of links names nothing: no palette, as for a dangling link.
        entries_.push_back({"loop-pal.cut", true, PaletteSeen::Grey, true});
        soundImage("folder-pal.cut");
        fs::create_directory(dir / "folder-pal.PAL");
        entries_.push_back({"folder-pal.cut", true, PaletteSeen::Grey, false});
        soundImage("empty-pal.cut");
        halotest::writeFileBytes(dir / "empty-pal.PAL", {});
        entries_.push_back({"empty-pal.cut", true, PaletteSeen::LeftAlone, false});

        // Files of any size are read only as far as their layout needs.
        soundImage("huge-pal.cut");
        sparse_ = makeSparse(dir / "huge-pal.PAL", soundPal_, kFourGiB);
        if (sparse_) {
            entries_.push_back({"huge-pal.cut", true, PaletteSeen::Installed});
            ASSERT_TRUE(makeSparse(dir / "long-tail.cut", soundCut_, kFourGiB));
            halotest::writeFileBytes(dir / "long-tail.PAL", soundPal_);
            entries_.push_back({"long-tail.cut", true, PaletteSeen::Installed, true, true});
        }
        before_ = namesIn(dir.path());
    }

    static std::set<std::string> namesIn(const fs::path& folder) {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) {
            names.insert(entry.path().filename().string());
        }
        return names;
    }

    std::vector<std::string> images() const {
        std::vector<std::string> names;
        for (const Entry& entry : entries_) {
            names.push_back(entry.image);
        }
        return names;
    }

    halotest::TempDir dir;
    std::vector<Entry> entries_;
    std::vector<fs::path> fifos_;
    halotest::Image sound_;
    Bytes soundCut_;
    Bytes soundPal_;
    bool sparse_ = false;
    std::set<std::string> before_;
};

// The filter, through the kernel, as every host reaches it: an image that
// is not a regular file does not open, a palette that is not one is the
// grey default, and nothing reads further than its layout needs.
TEST_F(HostileFolder, TheFilterOpensOnlyRegularFilesAndReadsOnlyWhatItNeeds) {
    halotest::FifoGuard guard(fifos_, kBound);
    for (const Entry& entry : entries_) {
        SCOPED_TRACE(entry.image);
        const std::u16string path = halotest::u16(dir / entry.image);
        const FileHandle handle = kernelOpen(path.c_str(), KOVA_OPEN_READ_ONLY, KOVA_PERMIT_READ);
        std::error_code loop;
        const bool regular = fs::is_regular_file(dir / entry.image, loop);
        EXPECT_EQ(handle != KOVA_NO_FILE, regular);
        if (handle != KOVA_NO_FILE) {
            Bytes info;
            EXPECT_EQ(halotest::probe(handle, info), entry.imageSound ? RESULT_SUCCESS : RESULT_INVALID_FILE);
            kernelClose(handle);
        }
        kova::test::reset();
        const halotest::LoadOutcome loaded = halotest::loadImage(path);
        if (!entry.imageSound) {
            EXPECT_EQ(loaded.result, regular ? RESULT_INVALID_FILE : RESULT_OPEN_FAILED);
            EXPECT_TRUE(loaded.rows.empty());
            continue;
        }
        ASSERT_EQ(loaded.result, RESULT_SUCCESS);
        EXPECT_EQ(halotest::joinRows(loaded.rows), sound_.pixels);
        const uint32_t state = halotest::bitmapPaletteState(loaded.bitmap);
        switch (entry.palette) {
            case PaletteSeen::Installed:
                EXPECT_EQ(state, uint32_t{BITMAP_PALETTE_SET});
                EXPECT_TRUE(sameColours(halotest::bitmapPalette(loaded.bitmap), sound_.palette));
                break;
            case PaletteSeen::Grey:
                EXPECT_EQ(state, uint32_t{BITMAP_PALETTE_DEFAULT});
                break;
            case PaletteSeen::LeftAlone:
                EXPECT_EQ(state, uint32_t{BITMAP_PALETTE_NONE});
                break;
        }
        // The image's rows with at most the first read window beyond them
        // (256 bytes), and of the palette the windows of 256, 512 and 1,024
        // bytes that hold its 1,584: never the gigabytes after either.
        EXPECT_LE(kova::test::ioCounters().bytesRead, soundCut_.size() + 256 + 1792);
    }
    EXPECT_FALSE(guard.stop()) << "something waited on a FIFO";
    EXPECT_EQ(namesIn(dir.path()), before_);
}

// Another thread cuts the image short, extends it or rewrites it while the
// filter loads it: the load ends with an error or completes, and every row
// it delivered before the change is the file's own.
TEST_F(HostileFolder, AnImageThatChangesWhileItLoads) {
    // Rows of noise, far more than one read window, so that the change
    // meets rows not yet read.
    const halotest::Image image = halotest::randomImage(1500, 1600, 9, 0);
    const fs::path path = dir / "changing.cut";
    ASSERT_EQ(halotest::saveImage(halotest::u16(path), image).result, RESULT_SUCCESS);
    const Bytes original = halotest::readFileBytes(path);
    ASSERT_GT(original.size(), 4 * kReadAhead);
    const halotest::Image other = halotest::randomImage(1500, 1600, 10, 0);
    ASSERT_EQ(halotest::saveImage(halotest::u16(dir / "other.cut"), other).result, RESULT_SUCCESS);
    const Bytes otherBytes = halotest::readFileBytes(dir / "other.cut");

    struct Case {
        const char* name;
        std::function<void()> change;
        bool completes;  // every row delivered, all of them the file's own
    };
    const std::vector<Case> cases = {
        {"cut to a quarter", [&] { fs::resize_file(path, original.size() / 4); }, false},
        {"cut to its header", [&] { fs::resize_file(path, 6); }, false},
        {"extended", [&] {
             std::ofstream out(path, std::ios::binary | std::ios::app);
             out.write("garbage after the rows", 22);
         }, true},
        {"rewritten in place", [&] { halotest::writeFileBytes(path, otherBytes); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        halotest::writeFileBytes(path, original);
        // The change runs on a thread of its own, at row 2, and the load goes
        // on once it is done.
        std::mutex mutex;
        std::condition_variable changed;
        bool asked = false;
        bool done = false;
        std::thread changer([&] {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return asked; });
            c.change();
            done = true;
            changed.notify_all();
        });
        const halotest::LoadOutcome loaded = halotest::loadImage(halotest::u16(path), [&](uint32_t row) {
            if (row == 2) {
                std::unique_lock lock(mutex);
                asked = true;
                changed.notify_all();
                changed.wait(lock, [&] { return done; });
            }
            return RESULT_SUCCESS;
        });
        if (!asked) {
            {
                std::lock_guard lock(mutex);
                asked = true;
            }
            changed.notify_all();
        }
        changer.join();
        if (c.completes) {
            EXPECT_EQ(loaded.result, RESULT_SUCCESS);
            EXPECT_EQ(halotest::joinRows(loaded.rows), image.pixels);
            continue;
        }
        // Rows of the original, of the new content, or of a mix of bytes
        // that the file held: which, the read-ahead decides. Never a success
        // for a file that was cut, never a row of bytes the file never held.
        if (std::string(c.name).rfind("cut", 0) == 0) {
            EXPECT_NE(loaded.result, RESULT_SUCCESS);
            EXPECT_LT(loaded.rows.size(), static_cast<std::size_t>(image.height));
        }
        EXPECT_GE(loaded.rows.size(), 3u);
        for (std::size_t row = 0; row < 3; ++row) {
            EXPECT_TRUE(std::equal(loaded.rows[row].begin(), loaded.rows[row].end(),
                                   image.pixels.begin() + static_cast<std::ptrdiff_t>(row * image.width)))
                << "row " << row << ", read before the change";
        }
    }
}

// The bytes that this process has read from files so far (the kernel's
// count, /proc/self/io): reads through the kernel and the host library's own.
uint64_t bytesReadByProcess() {
    std::ifstream io("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value) {
        if (key == "rchar:") {
            return value;
        }
    }
    return 0;
}

// The filter module as the hosts load it.
drhalo::Module hostModule() {
    auto module = drhalo::Module::load(DRHALO_MODULE_PATH);
    if (!module) {
        throw std::runtime_error(module.error().message);
    }
    return module.value();
}

// The host library, as every host built on it meets the folder: probe and
// load of each entry by path end at once; an image that is not a regular
// file is refused in words; a palette that is not one is there but not
// valid; and neither reads further than its layout needs.
TEST_F(HostileFolder, TheHostLibraryOverEachEntry) {
    halotest::FifoGuard guard(fifos_, kBound);
    const drhalo::Module module = hostModule();
    drhalo::Colours soundColours{};
    for (std::size_t i = 0; i < soundColours.size(); ++i) {
        soundColours[i] = {sound_.palette[i].red, sound_.palette[i].green, sound_.palette[i].blue};
    }
    for (const Entry& entry : entries_) {
        SCOPED_TRACE(entry.image);
        const auto source = drhalo::Source::file((dir / entry.image).string());
        const auto started = std::chrono::steady_clock::now();
        const uint64_t readBefore = bytesReadByProcess();
        const auto probed = drhalo::probe(module, source);
        const auto loaded = drhalo::loadImage(module, source);
        const uint64_t read = bytesReadByProcess() - readBefore;
        EXPECT_LT(std::chrono::steady_clock::now() - started, kBound);
        if (!entry.imageSound) {
            ASSERT_FALSE(probed.ok());
            ASSERT_FALSE(loaded.ok());
            const drhalo::Error& error = loaded.error();
            EXPECT_EQ(error.message, probed.error().message);
            std::error_code loop;
            const auto status = fs::status(dir / entry.image, loop);
            if (fs::is_directory(status)) {
                EXPECT_EQ(error.kind, drhalo::ErrorKind::NotRegular);
                EXPECT_EQ(error.message, "is a folder, not an image file");
            } else if (fs::exists(status) && !fs::is_regular_file(status)) {
                EXPECT_EQ(error.kind, drhalo::ErrorKind::NotRegular);
                EXPECT_EQ(error.message.rfind("not a regular file: a ", 0), 0u) << error.message;
            } else if (loop) {
                EXPECT_EQ(error.kind, drhalo::ErrorKind::OpenFailed);
                EXPECT_EQ(error.message.rfind("cannot open the file: ", 0), 0u) << error.message;
            } else {
                EXPECT_EQ(error.kind, drhalo::ErrorKind::NotCut);
            }
            EXPECT_LE(read, 4096u) << "read of a file that is not an image";
            continue;
        }
        ASSERT_TRUE(probed.ok()) << probed.error().message;
        ASSERT_TRUE(loaded.ok()) << loaded.error().message;
        EXPECT_EQ(loaded->indices, sound_.pixels);
        const drhalo::PaletteStatus expected =
            entry.palette == PaletteSeen::Installed ? drhalo::PaletteStatus::Found
            : entry.paletteSound                    ? drhalo::PaletteStatus::Missing
                                                    : drhalo::PaletteStatus::Invalid;
        EXPECT_EQ(probed->paletteStatus, expected);
        EXPECT_EQ(loaded->paletteStatus, expected);
        if (expected == drhalo::PaletteStatus::Found) {
            EXPECT_EQ(loaded->palette, soundColours);
        } else {
            EXPECT_EQ(loaded->palette, drhalo::greyColours());
        }
        // Twice the image's rows and a read window past them (the probe, then
        // the load), and twice the palette's windows: never the gigabytes
        // after either, nor a device's endless bytes.
        EXPECT_LE(read, 2 * (soundCut_.size() + 256 + 1792) + 4096);
    }
    EXPECT_FALSE(guard.stop()) << "the host library waited on a FIFO";
    EXPECT_EQ(namesIn(dir.path()), before_);
}

// With one descriptor free, the image opens and its palette does not: the
// load fails, naming the palette and the limit, rather than passing the
// palette off as one that is not valid.
TEST_F(HostileFolder, TheHostLibrarySaysSoWhenAPaletteCannotBeOpenedForWantOfDescriptors) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' own checks need descriptors of their own (a pipe to
    // test whether memory can be read), and take their failure for a fault.
    GTEST_SKIP() << "not with the sanitizers, which need free descriptors themselves";
#endif
    const drhalo::Module module = hostModule();
    // A soft limit of its own for a moment, so that few descriptors fill it.
    struct Fillers {
        rlimit saved{};
        std::vector<int> descriptors;
        ~Fillers() {
            for (const int descriptor : descriptors) {
                ::close(descriptor);
            }
            ::setrlimit(RLIMIT_NOFILE, &saved);
        }
    } fillers;
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &fillers.saved), 0);
    rlimit low = fillers.saved;
    low.rlim_cur = std::min<rlim_t>(low.rlim_cur, 256);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    for (int descriptor; (descriptor = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
        fillers.descriptors.push_back(descriptor);
    }
    ASSERT_EQ(errno, EMFILE);
    ASSERT_FALSE(fillers.descriptors.empty());
    ::close(fillers.descriptors.back());
    fillers.descriptors.pop_back();
    const auto loaded = drhalo::loadImage(module, drhalo::Source::file((dir / "sound.cut").string()));
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().kind, drhalo::ErrorKind::OpenFailed);
    EXPECT_EQ(loaded.error().file, (dir / "sound.PAL").string());
    EXPECT_NE(loaded.error().message.find("the limit is"), std::string::npos) << loaded.error().message;
    // With one more, it loads.
    ::close(fillers.descriptors.back());
    fillers.descriptors.pop_back();
    const auto again = drhalo::loadImage(module, drhalo::Source::file((dir / "sound.cut").string()));
    ASSERT_TRUE(again.ok()) << again.error().message;
    EXPECT_EQ(again->paletteStatus, drhalo::PaletteStatus::Found);
}

// Bytes in memory are read as far as their layout needs: an image whose
// bytes go on for gigabytes after its last row, and PAL bytes of 4 GiB, of
// which only the first pages can be read at all, so that a read past them
// would end the test.
TEST_F(HostileFolder, TheHostLibraryReadsMemoryOnlyAsFarAsItsLayoutNeeds) {
    const long page = ::sysconf(_SC_PAGESIZE);
    ASSERT_GT(page, 0);
    const auto readable = [&](std::size_t bytes) {
        return (bytes + static_cast<std::size_t>(page) - 1) / static_cast<std::size_t>(page) *
               static_cast<std::size_t>(page);
    };
    struct Mapping {
        void* at = MAP_FAILED;
        std::size_t size = 0;
        ~Mapping() {
            if (at != MAP_FAILED) {
                ::munmap(at, size);
            }
        }
    };
    // Unreadable but for the pages that hold `bytes`, which come first.
    const auto fenced = [&](Mapping& mapping, const Bytes& bytes) -> std::span<const uint8_t> {
        mapping.size = static_cast<std::size_t>(kFourGiB);
        mapping.at = ::mmap(nullptr, mapping.size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (mapping.at == MAP_FAILED ||
            ::mprotect(mapping.at, readable(bytes.size()), PROT_READ | PROT_WRITE) != 0) {
            return {};
        }
        std::memcpy(mapping.at, bytes.data(), bytes.size());
        return {static_cast<const uint8_t*>(mapping.at), mapping.size};
    };
    Mapping cutMapping;
    Mapping palMapping;
    const auto cut = fenced(cutMapping, soundCut_);
    const auto pal = fenced(palMapping, soundPal_);
    if (cut.empty() || pal.empty()) {
        GTEST_SKIP() << "no room for 4 GiB of address space";
    }
    const drhalo::Module module = hostModule();
    const auto source = drhalo::Source::memory(cut, pal);
    const auto probed = drhalo::probe(module, source);
    ASSERT_TRUE(probed.ok()) << probed.error().message;
    EXPECT_EQ(probed->paletteStatus, drhalo::PaletteStatus::Found);
    const auto loaded = drhalo::loadImage(module, source);
    ASSERT_TRUE(loaded.ok()) << loaded.error().message;
    EXPECT_EQ(loaded->indices, sound_.pixels);
    EXPECT_EQ(loaded->paletteStatus, drhalo::PaletteStatus::Found);
}

// Cut short or extended by another thread while a host loads it, at row 2:
// the rows before the change are the file's own; one cut short ends in
// "truncated", one extended loads whole.
TEST_F(HostileFolder, TheHostLibraryLoadsAnImageCutShortOrExtendedWhileItLoads) {
    const halotest::Image image = halotest::randomImage(1500, 1600, 9, 0);
    const fs::path path = dir / "changing.cut";
    ASSERT_EQ(halotest::saveImage(halotest::u16(path), image).result, RESULT_SUCCESS);
    const Bytes original = halotest::readFileBytes(path);
    ASSERT_GT(original.size(), 4 * kReadAhead);
    const drhalo::Module module = hostModule();
    struct Case {
        const char* name;
        std::function<void()> change;
        bool completes;
    };
    const std::vector<Case> cases = {
        {"cut to a quarter", [&] { fs::resize_file(path, original.size() / 4); }, false},
        {"cut to its header", [&] { fs::resize_file(path, 6); }, false},
        {"extended", [&] { fs::resize_file(path, original.size() + kFourGiB); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        halotest::writeFileBytes(path, original);
        Bytes rows;
        const auto loaded = drhalo::load(module, drhalo::Source::file(path.string()), {}, nullptr,
                                         [&](uint32_t index, std::span<const uint8_t> row) {
                                             if (index == 2) {
                                                 std::thread(c.change).join();
                                             }
                                             rows.insert(rows.end(), row.begin(), row.end());
                                             return true;
                                         });
        const std::size_t whole = std::min<std::size_t>(rows.size() / image.width, 3) * image.width;
        EXPECT_TRUE(std::equal(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(whole), image.pixels.begin()));
        if (c.completes) {
            ASSERT_TRUE(loaded.ok()) << loaded.error().message;
            EXPECT_EQ(rows, image.pixels);
        } else {
            ASSERT_FALSE(loaded.ok());
            EXPECT_EQ(loaded.error().kind, drhalo::ErrorKind::Truncated) << loaded.error().message;
            EXPECT_LT(rows.size(), image.pixels.size());
            EXPECT_GE(rows.size(), 3u * image.width);
        }
    }
}

// Another program replaces the image by another of other dimensions, or
// rewrites it in place, again and again while hosts load it. A load gives
// one of the two images whole (a replaced file is read to its end as the
// file that was opened), or an error, or for a file rewritten in place the
// dimensions it was probed with and rows really read; never one image's
// size with the other's rows, and never a crash.
TEST_F(HostileFolder, TheHostLibraryLoadsAnImageThatIsReplacedAgainAndAgain) {
    const halotest::Image first = halotest::randomImage(300, 40, 21, 3);
    const halotest::Image second = halotest::randomImage(123, 77, 22, 0);
    ASSERT_EQ(halotest::saveImage(halotest::u16(dir / "first.cut"), first).result, RESULT_SUCCESS);
    ASSERT_EQ(halotest::saveImage(halotest::u16(dir / "second.cut"), second).result, RESULT_SUCCESS);
    const std::array<Bytes, 2> bytes = {halotest::readFileBytes(dir / "first.cut"),
                                        halotest::readFileBytes(dir / "second.cut")};
    const std::array<const halotest::Image*, 2> images = {&first, &second};
    const drhalo::Module module = hostModule();
    const fs::path path = dir / "changing.cut";
    for (const bool inPlace : {false, true}) {
        SCOPED_TRACE(inPlace ? "rewritten in place" : "replaced by a rename");
        halotest::writeFileBytes(path, bytes[0]);
        std::atomic<bool> done{false};
        std::latch started(1);
        std::thread changer([&] {
            started.count_down();
            for (std::size_t round = 1; !done.load(); ++round) {
                const Bytes& next = bytes[round % 2];
                if (inPlace) {
                    halotest::writeFileBytes(path, next);
                } else {
                    halotest::writeFileBytes(dir / "next.cut", next);
                    fs::rename(dir / "next.cut", path);
                }
                // Some loads between changes, some across them.
                std::this_thread::sleep_for(std::chrono::microseconds(round % 7 * (inPlace ? 200 : 50)));
            }
        });
        started.wait();
        std::array<int, 2> whole{};
        int refused = 0;
        for (int round = 0; round < 300; ++round) {
            const auto loaded = drhalo::loadImage(module, drhalo::Source::file(path.string()));
            if (!loaded.ok()) {
                ++refused;
                continue;
            }
            const auto matches = [&](const halotest::Image& image) {
                return loaded->width == image.width && loaded->height == static_cast<uint32_t>(image.height);
            };
            const bool ofFirst = matches(first);
            ASSERT_TRUE(ofFirst || matches(second)) << loaded->width << " x " << loaded->height;
            ASSERT_EQ(loaded->indices.size(), std::size_t{loaded->width} * loaded->height);
            const halotest::Image& image = *images[ofFirst ? 0 : 1];
            if (loaded->indices == image.pixels) {
                ++whole[ofFirst ? 0 : 1];
            } else {
                EXPECT_TRUE(inPlace) << "a replaced file is read whole as the one that was opened";
            }
        }
        done = true;
        changer.join();
        std::cout << "  loads whole of the first image " << whole[0] << ", of the second " << whole[1]
                  << ", refused " << refused << "\n";
    }
}

#ifdef HALOCUT_PATH

halotest::ToolRun halocut(const std::vector<std::string>& args, const fs::path& cwd,
                          std::optional<uint64_t> openFiles = std::nullopt,
                          std::optional<uint64_t> softOpenFiles = std::nullopt) {
    halotest::RunOptions options;
    options.cwd = cwd;
    options.timeout = kBound;
    options.openFiles = openFiles;
    options.softOpenFiles = softOpenFiles;
    return halotest::runCommand(halotest::wrappedCommand(HALOCUT_PATH, args), options);
}

// The lines that name `file`, as a word of its own.
std::size_t linesAbout(const std::vector<std::string>& all, const std::string& file) {
    return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const std::string& line) {
        for (std::size_t at = line.find(file); at != std::string::npos; at = line.find(file, at + 1)) {
            const std::size_t end = at + file.size();
            if ((at == 0 || line[at - 1] == ' ') && (end == line.size() || line[end] == ':' || line[end] == ' ')) {
                return true;
            }
        }
        return false;
    }));
}

// halocut's info, check and convert over the whole folder: each ends in
// time, fails (some files are bad), says one line on each bad file and one
// on each sound one, and leaves the folder as it was.
TEST_F(HostileFolder, HalocutOverTheFolder) {
    halotest::FifoGuard guard(fifos_, kBound);
    fs::create_directory(dir / "out");
    before_.insert("out");
    struct Run {
        const char* command;
        std::vector<std::string> args;
    };
    std::vector<std::string> convertArgs = images();
    convertArgs.insert(convertArgs.end(), {"-o", "out"});
    const std::vector<Run> runs = {
        {"info", images()},
        {"check", images()},
        {"convert", convertArgs},
    };
    for (const Run& run : runs) {
        SCOPED_TRACE(run.command);
        std::vector<std::string> args{run.command, "-j", "4"};
        args.insert(args.end(), run.args.begin(), run.args.end());
        const auto started = std::chrono::steady_clock::now();
        const halotest::ToolRun result = halocut(args, dir.path());
        ASSERT_FALSE(result.timedOut) << "halocut " << run.command << " did not end within " << kBound.count()
                                      << " s";
        EXPECT_EQ(result.status, 1) << result.err;
        const std::vector<std::string> out = lines(result.out);
        const std::vector<std::string> err = lines(result.err);
        for (const Entry& entry : entries_) {
            SCOPED_TRACE(entry.image);
            const std::size_t said = linesAbout(out, entry.image) + linesAbout(err, entry.image);
            if (!entry.imageSound) {
                EXPECT_EQ(linesAbout(err, entry.image), 1u) << result.err;
                EXPECT_EQ(said, 1u);
            } else if (std::string(run.command) == "convert") {
                // Converted, with a warning where the palette is not read.
                EXPECT_TRUE(fs::is_regular_file(dir / "out" / (fs::path(entry.image).stem().string() + ".png")));
            } else {
                EXPECT_EQ(said, 1u) << result.out << result.err;
                if (std::string(run.command) == "check") {
                    // A palette that is there but not valid fails the file.
                    EXPECT_EQ(linesAbout(err, entry.image), entry.paletteSound ? 0u : 1u) << result.err;
                }
            }
        }
        EXPECT_LT(std::chrono::steady_clock::now() - started, kBound);
    }
    // One PNG for each sound image, and nothing else anywhere.
    std::set<std::string> converted;
    for (const Entry& entry : entries_) {
        if (entry.imageSound) {
            converted.insert(fs::path(entry.image).stem().string() + ".png");
        }
    }
    EXPECT_EQ(namesIn(dir / "out"), converted);
    EXPECT_EQ(namesIn(dir.path()), before_);
    EXPECT_FALSE(guard.stop()) << "halocut waited on a FIFO";
}

// A batch under a low limit on open files runs fewer files at a time and
// converts them all; halocut raises a soft limit itself; a limit too low for
// even one conversion fails each file with a sentence that names it.
TEST_F(HostileFolder, HalocutUnderALowLimitOnOpenFiles) {
    const fs::path batch = dir / "batch";
    fs::create_directories(batch / "out");
    std::vector<std::string> args{"convert", "-j", "64"};
    constexpr int kFiles = 200;
    for (int i = 0; i < kFiles; ++i) {
        const std::string name = "f" + std::to_string(i) + ".cut";
        halotest::writeFileBytes(batch / name, soundCut_);
        halotest::writeFileBytes(batch / ("f" + std::to_string(i) + ".PAL"), soundPal_);
        args.push_back(name);
    }
    args.insert(args.end(), {"-o", "out"});

    const halotest::ToolRun low = halocut(args, batch, 32);
    ASSERT_FALSE(low.timedOut);
    EXPECT_EQ(low.status, 0) << low.err;
    EXPECT_EQ(low.err, "");
    EXPECT_EQ(namesIn(batch / "out").size(), static_cast<std::size_t>(kFiles));

    // A soft limit of 5 leaves 2 files beside the standard streams, too few
    // for one conversion: only the raise to the hard limit lets this pass.
    fs::remove_all(batch / "out");
    fs::create_directory(batch / "out");
    const halotest::ToolRun raised = halocut(args, batch, std::nullopt, 5);
    EXPECT_EQ(raised.status, 0) << raised.err;
    EXPECT_EQ(namesIn(batch / "out").size(), static_cast<std::size_t>(kFiles));

    fs::remove_all(batch / "out");
    fs::create_directory(batch / "out");
    // 3 left beside the standard streams: one short (and room for a
    // sanitizer's own needs in the instrumented build).
    const halotest::ToolRun tooLow = halocut({"convert", "f0.cut", "f1.cut", "-o", "out"}, batch, 6);
    ASSERT_FALSE(tooLow.timedOut);
    EXPECT_EQ(tooLow.status, 1);
    const std::vector<std::string> err = lines(tooLow.err);
    ASSERT_EQ(err.size(), 2u) << tooLow.err;
    for (const std::string& line : err) {
        EXPECT_NE(line.find("the limit is 6"), std::string::npos) << line;
        EXPECT_NE(line.find("ulimit -n"), std::string::npos) << line;
    }
    EXPECT_TRUE(namesIn(batch / "out").empty());
}

// Runs that write the same CUT image and palette at once, from different
// PNGs: without -f one wins and the others say the output already exists;
// with -f all finish. Either way the image and its palette are one run's,
// whole, and no temporary file is left. Several runs at a time, round after
// round, so that their renames meet.
TEST_F(HostileFolder, RunsWritingOneOutputAtOnce) {
    constexpr int kWriters = 6;
    constexpr int kRounds = 15;
    const fs::path work = dir / "writers";
    fs::create_directories(work / "out");
    // PNGs of one size and different colours, from CUT images.
    std::vector<Bytes> cuts;
    std::vector<Bytes> pals;
    for (int i = 0; i < kWriters; ++i) {
        const halotest::Image image = halotest::randomImage(200, 100, 20 + static_cast<uint32_t>(i), 3);
        const std::string name = "in" + std::to_string(i);
        ASSERT_EQ(halotest::saveImage(halotest::u16(work / (name + ".cut")), image).result, RESULT_SUCCESS);
        const halotest::ToolRun toPng = halocut({"convert", name + ".cut", name + ".png"}, work);
        ASSERT_EQ(toPng.status, 0) << toPng.err;
        cuts.push_back(halotest::readFileBytes(work / (name + ".cut")));
        pals.push_back(halotest::readFileBytes(work / (name + ".PAL")));
    }
    for (const bool force : {false, true}) {
        for (int round = 0; round < kRounds; ++round) {
            SCOPED_TRACE(std::string(force ? "with -f" : "without -f") + ", round " + std::to_string(round));
            if (!force) {
                fs::remove(work / "out" / "x.cut");
                fs::remove(work / "out" / "x.PAL");
            }
            std::vector<halotest::ToolRun> results(kWriters);
            std::vector<std::thread> runs;
            for (int i = 0; i < kWriters; ++i) {
                std::vector<std::string> args{"convert", "in" + std::to_string(i) + ".png", "out/x.cut"};
                if (force) {
                    args.insert(args.begin() + 1, "-f");
                }
                runs.emplace_back([&, i, args] { results[i] = halocut(args, work); });
            }
            for (std::thread& run : runs) {
                run.join();
            }
            std::vector<int> winners;
            for (int i = 0; i < kWriters; ++i) {
                ASSERT_FALSE(results[i].timedOut);
                if (results[i].status == 0) {
                    winners.push_back(i);
                    continue;
                }
                EXPECT_FALSE(force) << results[i].err;
                EXPECT_EQ(results[i].status, 1);
                EXPECT_NE(results[i].err.find("already exists"), std::string::npos) << results[i].err;
                EXPECT_EQ(lines(results[i].err).size(), 1u) << results[i].err;
            }
            EXPECT_EQ(winners.size(), force ? static_cast<std::size_t>(kWriters) : 1u);
            const Bytes cut = halotest::readFileBytes(work / "out" / "x.cut");
            const Bytes pal = halotest::readFileBytes(work / "out" / "x.PAL");
            int whose = -1;
            for (int i = 0; i < kWriters; ++i) {
                if (cut == cuts[i] && pal == pals[i]) {
                    whose = i;
                }
            }
            EXPECT_GE(whose, 0) << "the image and the palette are not one run's";
            if (!force && winners.size() == 1) {
                EXPECT_EQ(whose, winners[0]);
            }
            EXPECT_EQ(namesIn(work / "out"), (std::set<std::string>{"x.cut", "x.PAL"}));
        }
    }
}

#endif  // HALOCUT_PATH

}  // namespace
