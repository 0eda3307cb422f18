// The stand-in kernel: what the filter and the tests rely on. Files (handles,
// open flags and permissions, read, write and seek against a model of the
// file, buffering), tracked memory, palettes, the bitmap conversion, the
// module-load hook, and the test control (faults, call log, memory files),
// also from several threads at once.

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "drhalo/memory_folder.hpp"
#include "host_records.h"
#include "kova.h"
#include "kova_memory.h"
#include "kova_test.h"
#include "toolkit.hpp"
#if !defined(_WIN32)
#include "tool_run.hpp"
#endif

// The largest request below must come back as null, not end the process, in a
// sanitizer build too.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
    return "allocator_may_return_null=1";
}

namespace {

using halotest::Bytes;
using kova::test::Call;
using kova::test::Fault;
using kova::test::Op;

constexpr uint32_t kCreateReadWrite = KOVA_OPEN_READ_WRITE | KOVA_OPEN_CREATE;
constexpr uint32_t kPermitBoth = KOVA_PERMIT_READ | KOVA_PERMIT_WRITE;

Bytes randomBytes(std::size_t count, uint32_t seed) {
    std::mt19937 random(seed);
    Bytes bytes(count);
    for (auto& b : bytes) {
        b = static_cast<uint8_t>(random());
    }
    return bytes;
}

// Closes a kernel handle at the end of a scope, so that a failed assertion
// leaves no handle behind for the next test.
class Handle {
public:
    explicit Handle(FileHandle handle) : handle_(handle) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (handle_ != KOVA_NO_FILE) {
            kernelClose(handle_);
        }
    }
    FileHandle get() const { return handle_; }
    int32_t close() { return kernelClose(std::exchange(handle_, KOVA_NO_FILE)); }

private:
    FileHandle handle_;
};

class Kernel : public halotest::KernelTest {
protected:
    halotest::TempDir dir;
    std::u16string path(const std::string& name) const { return halotest::u16(dir / name); }
    FileHandle open(const std::string& name, uint32_t access, uint32_t permissions = kPermitBoth) const {
        return kernelOpen(path(name).c_str(), access, permissions);
    }
};

// ---------------------------------------------------------------------------
// Handles and opening

TEST_F(Kernel, HandlesAreNeverZeroOrMinusOneAndDistinctWhileOpen) {
    halotest::writeFileBytes(dir / "a", {1, 2, 3});
    halotest::putMemoryFile(halotest::memPath(u"b"), {4, 5});
    std::vector<FileHandle> open;
    for (int i = 0; i < 300; ++i) {
        const FileHandle handle = i % 2 == 0 ? kernelOpen(path("a").c_str(), KOVA_OPEN_READ_ONLY, KOVA_PERMIT_READ)
                                             : kernelOpen(halotest::memPath(u"b").c_str(), KOVA_OPEN_READ_ONLY, KOVA_PERMIT_READ);
        ASSERT_NE(handle, 0);
        ASSERT_NE(handle, KOVA_NO_FILE);
        open.push_back(handle);
        if (i % 3 == 2) {
            // Close some on the way, so that handles are also given out after closes.
            ASSERT_EQ(kernelClose(open[open.size() - 2]), 0);
            open.erase(open.end() - 2);
        }
    }
    EXPECT_EQ(std::set<FileHandle>(open.begin(), open.end()).size(), open.size());
    EXPECT_EQ(kova::test::openHandleCount(), open.size());
    for (const FileHandle handle : open) {
        EXPECT_EQ(kernelClose(handle), 0);
        EXPECT_EQ(kernelClose(handle), -1) << "closed twice";
    }
    EXPECT_EQ(kernelClose(KOVA_NO_FILE), -1);
}

TEST_F(Kernel, OpenRefusals) {
    halotest::writeFileBytes(dir / "exists", {1});
    const std::u16string base = path("");
    auto withUnits = [&](std::initializer_list<char16_t> units) {
        std::u16string p = base;
        p.append(units);
        return p;
    };
    struct Case {
        const char* name;
        std::optional<std::u16string> path;  // none: a null pointer
        uint32_t access;
    };
    const std::vector<Case> cases = {
        {"missing file", path("missing"), KOVA_OPEN_READ_ONLY},
        {"missing file, write without create", path("missing"), KOVA_OPEN_READ_WRITE},
        {"unpaired high surrogate", withUnits({0xD800, u'x'}), kCreateReadWrite},
        {"high surrogate at the end", withUnits({u'x', 0xDBFF}), kCreateReadWrite},
        {"lone low surrogate", withUnits({0xDC00, u'x'}), kCreateReadWrite},
        {"null path", std::nullopt, KOVA_OPEN_READ_ONLY},
        {"empty path", u"", kCreateReadWrite},
        {"read and write bits both set", path("exists"), 0x3},
        {"unknown flag", path("exists"), 0x1000},
        {"truncate without write", path("exists"), KOVA_OPEN_TRUNCATE},
        {"append without write", path("exists"), KOVA_OPEN_APPEND},
        {"exclusive without create", path("exists"), KOVA_OPEN_READ_WRITE | KOVA_OPEN_EXCLUSIVE},
        {"exclusive create of an existing file", path("exists"), kCreateReadWrite | KOVA_OPEN_EXCLUSIVE},
        {"a directory for writing", base, KOVA_OPEN_READ_WRITE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(kernelOpen(c.path ? c.path->c_str() : nullptr, c.access, kPermitBoth), KOVA_NO_FILE);
    }
    // None of them created anything.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        ++entries;
    }
    EXPECT_EQ(entries, 1u);
}

TEST_F(Kernel, PathsAreUtf16) {
    // A character outside the basic plane is a surrogate pair in the path
    // and four bytes of UTF-8 in the file system.
    const std::string name = "\xC3\xBC\x62\x65r-\xF0\x9F\x98\x80.cut";  // "über-😀.cut"
    Handle file(open(name, kCreateReadWrite));
    ASSERT_NE(file.get(), KOVA_NO_FILE);
    const uint8_t bytes[3] = {7, 8, 9};
    EXPECT_EQ(kernelWrite(file.get(), bytes, 3), 3u);
    file.close();
    EXPECT_EQ(halotest::readFileBytes(dir / name), Bytes({7, 8, 9}));
}

// How each access-flag combination treats a file, on disk and in memory:
// reads and writes allowed, what an existing file keeps.
TEST_F(Kernel, AccessFlags) {
    struct Case {
        const char* name;
        uint32_t access;
        bool exists;         // the file holds "12345" before the open
        uint32_t readBytes;  // of a first read of 2
        bool writable;
        std::string afterWriteAB;  // the file after seeking to 0 and writing "AB"
    };
    const std::vector<Case> cases = {
        {"read only", KOVA_OPEN_READ_ONLY, true, 2, false, "12345"},
        {"write only", KOVA_OPEN_WRITE_ONLY, true, 0, true, "AB345"},
        {"read and write, existing kept", KOVA_OPEN_READ_WRITE, true, 2, true, "AB345"},
        {"create keeps an existing file", kCreateReadWrite, true, 2, true, "AB345"},
        {"create makes a missing file", kCreateReadWrite, false, 0, true, "AB"},
        {"truncate empties", kCreateReadWrite | KOVA_OPEN_TRUNCATE, true, 0, true, "AB"},
        {"append writes at the end", KOVA_OPEN_READ_WRITE | KOVA_OPEN_APPEND, true, 2, true, "12345AB"},
        {"exclusive create of a new file", kCreateReadWrite | KOVA_OPEN_EXCLUSIVE, false, 0, true, "AB"},
    };
    int index = 0;
    for (const bool memory : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (memory ? ", in memory" : ", on disk"));
            const std::string name = "f" + std::to_string(index++);
            const std::u16string filePath = memory ? halotest::memPath(u"") + halotest::u16(name) : path(name);
            const Bytes initial = {'1', '2', '3', '4', '5'};
            if (c.exists && memory) {
                halotest::putMemoryFile(filePath, initial);
            } else if (c.exists) {
                halotest::writeFileBytes(dir / name, initial);
            }
            Handle file(kernelOpen(filePath.c_str(), c.access, kPermitBoth));
            ASSERT_NE(file.get(), KOVA_NO_FILE);
            uint8_t got[8] = {};
            EXPECT_EQ(kernelRead(file.get(), got, 2), c.readBytes);
            EXPECT_EQ(kernelSeek(file.get(), 0, KOVA_SEEK_SET), 0);
            EXPECT_EQ(kernelWrite(file.get(), "AB", 2), c.writable ? 2u : 0u);
            file.close();
            const Bytes stored = memory ? halotest::memoryFile(filePath).value_or(Bytes{})
                                        : halotest::readFileBytes(dir / name);
            EXPECT_EQ(std::string(stored.begin(), stored.end()), c.afterWriteAB);
            if (c.access & KOVA_OPEN_EXCLUSIVE) {
                const Handle again(kernelOpen(filePath.c_str(), c.access, kPermitBoth));
                EXPECT_EQ(again.get(), KOVA_NO_FILE) << "it exists now";
            }
        }
    }
}

// Descriptors, modes and the umask are POSIX's; the Windows module's tests
// check the same of Win32 handles and attributes.
#if !defined(_WIN32)
// The fd behind a kernel handle, found by the file it names.
int descriptorOf(const std::filesystem::path& file) {
    const auto target = std::filesystem::canonical(file);
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const auto link = std::filesystem::read_symlink(entry.path(), error);
        if (!error && link == target) {
            return std::stoi(entry.path().filename().string());
        }
    }
    return -1;
}

TEST_F(Kernel, PermissionsOfCreatedFilesAndCloseOnExec) {
    const mode_t previous = ::umask(022);
    struct Case {
        uint32_t permissions;
        bool ownerWrites;
    };
    for (const Case& c : {Case{KOVA_PERMIT_WRITE, true}, Case{kPermitBoth, true}, Case{KOVA_PERMIT_READ, false}}) {
        SCOPED_TRACE("permission " + std::to_string(c.permissions));
        const std::string name = "p" + std::to_string(c.permissions);
        Handle file(open(name, kCreateReadWrite, c.permissions));
        ASSERT_NE(file.get(), KOVA_NO_FILE);
        // The creating handle may write whatever the permission says.
        EXPECT_EQ(kernelWrite(file.get(), "x", 1), 1u);
        const int descriptor = descriptorOf(dir / name);
        ASSERT_GE(descriptor, 0);
        EXPECT_NE(::fcntl(descriptor, F_GETFD) & FD_CLOEXEC, 0) << "a child process would inherit the handle";
        struct stat status {};
        ASSERT_EQ(::stat((dir / name).c_str(), &status), 0);
        EXPECT_NE(status.st_mode & S_IRUSR, 0u);
        EXPECT_EQ((status.st_mode & S_IWUSR) != 0, c.ownerWrites);
        if (!c.ownerWrites) {
            EXPECT_EQ(status.st_mode & 0222, 0u);
        }
    }
    ::umask(previous);
}
#endif

// ---------------------------------------------------------------------------
// Reading, writing and seeking against a model of the file

struct Model {
    Bytes bytes;
    int64_t position = 0;
};

// Random reads (1, 2 and 6 bytes as the filter reads, and larger ones up to
// past the read window), seeks from every origin, in the buffer and far from
// it, before the start and past the end, and, on a writable handle, writes
// in between. Every result and every byte delivered must match the model.
void exerciseAgainstModel(FileHandle handle, Model& model, bool writable, uint32_t seed, int steps) {
    std::mt19937 random(seed);
    Bytes buffer(524289);
    for (int step = 0; step < steps; ++step) {
        SCOPED_TRACE("step " + std::to_string(step) + " at " + std::to_string(model.position));
        const auto size = static_cast<int64_t>(model.bytes.size());
        const uint32_t choice = random() % 100;
        if (choice < 55) {
            // Around the smallest and the largest read window, and the 128 KiB
            // past which a handle takes a larger buffer, too.
            static const uint32_t kSizes[] = {0,    1,      2,      6,      40,     255,    256,
                                              257,  4096,   131071, 131072, 131073, 280000, 524288,
                                              524289};
            static const uint32_t kSmall[] = {1, 2, 6};
            const uint32_t pick = random() % 5;
            const uint32_t count = pick < 2    ? kSmall[random() % 3]
                                   : pick == 2 ? random() % 3000
                                               : kSizes[random() % std::size(kSizes)];
            const int64_t available = std::max<int64_t>(0, size - model.position);
            const auto want = static_cast<uint32_t>(std::min<int64_t>(count, available));
            std::fill(buffer.begin(), buffer.begin() + count, 0xEE);
            ASSERT_EQ(kernelRead(handle, buffer.data(), count), want);
            if (want > 0) {
                ASSERT_TRUE(std::equal(buffer.begin(), buffer.begin() + want, model.bytes.begin() + model.position));
            }
            ASSERT_TRUE(std::all_of(buffer.begin() + want, buffer.begin() + count, [](uint8_t b) { return b == 0xEE; }))
                << "stored past what it delivered";
            model.position += want;
        } else if (choice < 85) {
            const int32_t origin = static_cast<int32_t>(random() % 3);
            const int64_t base = origin == KOVA_SEEK_SET ? 0 : origin == KOVA_SEEK_CUR ? model.position : size;
            int64_t offset = 0;
            switch (random() % 6) {
                case 0:  // a short hop, often within the read buffer
                    offset = static_cast<int64_t>(random() % 600) - 300;
                    break;
                case 5:  // on past a row record, as a walk over them seeks
                    offset = model.position - base + static_cast<int64_t>(random() % 70000);
                    break;
                case 4:  // back over what was just read or written
                    offset = model.position - base - static_cast<int64_t>(random() % 16);
                    break;
                case 1:
                    offset = static_cast<int64_t>(random() % (size + 1)) - base;
                    break;
                case 2:  // before the start
                    offset = -base - 1 - static_cast<int64_t>(random() % 10);
                    break;
                default:  // up to a little past the end
                    offset = size - base + static_cast<int64_t>(random() % 50);
                    break;
            }
            const int64_t target = base + offset;
            ASSERT_EQ(kernelSeek(handle, offset, origin), target < 0 ? -1 : target)
                << "origin " << origin << " offset " << offset;
            if (target >= 0) {
                model.position = target;
            }
        } else if (writable) {
            const uint32_t count = random() % 4 == 0 ? random() % 5000 : random() % 8;
            const Bytes data = randomBytes(count, static_cast<uint32_t>(random()));
            ASSERT_EQ(kernelWrite(handle, data.data(), count), count);
            // Writing past the end leaves a gap of zeros.
            const auto end = static_cast<std::size_t>(model.position) + count;
            if (count > 0 && end > model.bytes.size()) {
                model.bytes.resize(end, 0);
            }
            std::copy(data.begin(), data.end(), model.bytes.begin() + model.position);
            model.position += count;
        }
    }
}

TEST_F(Kernel, ReadSeekWriteMatchAModelOfTheFile) {
    struct Case {
        const char* name;
        bool memory;
        bool writable;
    };
    uint32_t seed = 100;
    for (const Case& c : {Case{"disk, read only", false, false}, Case{"disk, read and write", false, true},
                          Case{"memory, read only", true, false}, Case{"memory, read and write", true, true}}) {
        SCOPED_TRACE(c.name);
        // Longer than the largest read window.
        Model model{randomBytes(600 * 1024 + 1, ++seed)};
        const std::u16string name = c.memory ? halotest::memPath(u"model") : path("model");
        if (c.memory) {
            halotest::putMemoryFile(name, model.bytes);
        } else {
            halotest::writeFileBytes(dir / "model", model.bytes);
        }
        Handle file(kernelOpen(name.c_str(), c.writable ? KOVA_OPEN_READ_WRITE : KOVA_OPEN_READ_ONLY, kPermitBoth));
        ASSERT_NE(file.get(), KOVA_NO_FILE);
        exerciseAgainstModel(file.get(), model, c.writable, seed, 4000);
        file.close();
        const Bytes stored = c.memory ? *halotest::memoryFile(name) : halotest::readFileBytes(dir / "model");
        EXPECT_TRUE(stored == model.bytes) << "the file differs from the model";
    }
}

TEST_F(Kernel, ReadsAtTheEndAndBadArguments) {
    halotest::writeFileBytes(dir / "five", {1, 2, 3, 4, 5});
    Handle file(open("five", KOVA_OPEN_READ_ONLY, KOVA_PERMIT_READ));
    uint8_t buffer[16] = {};
    EXPECT_EQ(kernelRead(file.get(), buffer, 3), 3u);
    EXPECT_EQ(kernelRead(file.get(), buffer, 6), 2u) << "a short read at the end";
    EXPECT_EQ(buffer[0], 4);
    EXPECT_EQ(buffer[1], 5);
    EXPECT_EQ(kernelRead(file.get(), buffer, 6), 0u);
    EXPECT_EQ(kernelSeek(file.get(), 0, KOVA_SEEK_CUR), 5);
    EXPECT_EQ(kernelSeek(file.get(), 1, 3), -1) << "unknown origin";
    EXPECT_EQ(kernelSeek(file.get(), 0, KOVA_SEEK_CUR), 5);
    EXPECT_EQ(kernelRead(file.get(), nullptr, 4), 0u);
    EXPECT_EQ(kernelRead(12345678, buffer, 4), 0u) << "a handle that is not open";
    EXPECT_EQ(kernelWrite(12345678, buffer, 4), 0u);
    EXPECT_EQ(kernelSeek(12345678, 0, KOVA_SEEK_SET), -1);
}

TEST_F(Kernel, ReadsSeeWhatWasJustWritten) {
    // Bytes already in the read buffer are overwritten through the same
    // handle; a read must give the new bytes, not the buffered ones.
    const Bytes content = randomBytes(4096, 4);
    halotest::writeFileBytes(dir / "rw", content);
    Handle file(open("rw", KOVA_OPEN_READ_WRITE));
    uint8_t buffer[8] = {};
    ASSERT_EQ(kernelRead(file.get(), buffer, 8), 8u);
    for (const int64_t at : {int64_t{2}, int64_t{8}, int64_t{100}}) {
        SCOPED_TRACE("written at " + std::to_string(at));
        ASSERT_EQ(kernelSeek(file.get(), at, KOVA_SEEK_SET), at);
        ASSERT_EQ(kernelWrite(file.get(), "XY", 2), 2u);
        ASSERT_EQ(kernelSeek(file.get(), at, KOVA_SEEK_SET), at);
        ASSERT_EQ(kernelRead(file.get(), buffer, 2), 2u);
        EXPECT_EQ(buffer[0], 'X');
        EXPECT_EQ(buffer[1], 'Y');
    }
}

#if !defined(_WIN32)  // FIFOs, devices and links made here; the Windows tests use a named pipe and NUL
// Opening a FIFO to read it waits for a writer, a device never ends: what a
// folder holds besides files is refused for reading at once. Links are
// followed to what they name; a loop of them fails at once.
TEST_F(Kernel, OnlyRegularFilesOpenForReadingAndNoneWaits) {
    halotest::writeFileBytes(dir / "file", {1, 2, 3});
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    std::filesystem::create_directory(dir / "folder");
    std::filesystem::create_symlink(dir / "file", dir / "link");
    std::filesystem::create_symlink(dir / "loop-b", dir / "loop-a");
    std::filesystem::create_symlink(dir / "loop-a", dir / "loop-b");
    std::filesystem::create_symlink(dir / "fifo", dir / "fifo-link");
    struct Case {
        const char* name;
        std::u16string path;
        bool opens;
    };
    std::vector<Case> cases = {
        {"a regular file", path("file"), true},
        {"a link to a regular file", path("link"), true},
        {"a FIFO without a writer", path("fifo"), false},
        {"a link to a FIFO", path("fifo-link"), false},
        {"a folder", path("folder"), false},
        {"a loop of links", path("loop-a"), false},
    };
    for (const char* device : {"/dev/null", "/dev/zero", "/dev/urandom"}) {
        if (std::filesystem::exists(device)) {
            cases.push_back({device, halotest::u16(std::string(device)), false});
        }
    }
    // Should an open wait after all, a writer on the FIFO sets it free and
    // the case fails, rather than the whole run hanging.
    halotest::FifoGuard guard({dir / "fifo"}, std::chrono::seconds(10));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Handle file(kernelOpen(c.path.c_str(), KOVA_OPEN_READ_ONLY, KOVA_PERMIT_READ));
        EXPECT_EQ(file.get() != KOVA_NO_FILE, c.opens);
        if (c.opens) {
            uint8_t bytes[4] = {};
            EXPECT_EQ(kernelRead(file.get(), bytes, 4), 3u);
            EXPECT_EQ(bytes[2], 3);
        }
    }
    EXPECT_FALSE(guard.stop()) << "an open waited for a writer";
    EXPECT_EQ(kova::test::openHandleCount(), 0u);
}

TEST_F(Kernel, PipesOpenedToWriteReadInOrderAndSeekForwardOrWithinTheBuffer) {
    // A pipe opened for reading and writing has no offsets: a forward seek
    // reads its way there and a backward one stays within what is buffered.
    const std::filesystem::path fifo = dir / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    Handle file(open("pipe", KOVA_OPEN_READ_WRITE, KOVA_PERMIT_READ));
    ASSERT_NE(file.get(), KOVA_NO_FILE);
    // Less than the pipe holds, so that the writer never waits; the handle is
    // a writer itself, so the pipe never ends, and nothing reads past it.
    const Bytes content = randomBytes(60000, 8);
    {
        std::ofstream out(fifo, std::ios::binary);
        out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    }
    Bytes got(content.size());
    ASSERT_EQ(kernelRead(file.get(), got.data(), 6), 6u);
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + 6, content.begin()));
    EXPECT_EQ(kernelSeek(file.get(), 3, KOVA_SEEK_SET), 3);
    ASSERT_EQ(kernelRead(file.get(), got.data(), 3), 3u);
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + 3, content.begin() + 3));
    EXPECT_EQ(kernelSeek(file.get(), 5000, KOVA_SEEK_CUR), 5006);
    ASSERT_EQ(kernelRead(file.get(), got.data(), 2), 2u);
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + 2, content.begin() + 5006));
    EXPECT_EQ(kernelSeek(file.get(), 0, KOVA_SEEK_SET), -1) << "the start is gone";
    EXPECT_EQ(kernelSeek(file.get(), 0, KOVA_SEEK_END), -1) << "a pipe has no end to seek from";
    const uint32_t rest = static_cast<uint32_t>(content.size() - 5008);
    ASSERT_EQ(kernelRead(file.get(), got.data(), rest), rest);
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + rest, content.begin() + 5008));
}
#endif

TEST_F(Kernel, FullDiskShowsAtTheWriteThatHitIt) {
    if (!std::filesystem::exists("/dev/full")) {
        GTEST_SKIP() << "no /dev/full";
    }
    Handle file(kernelOpen(u"/dev/full", KOVA_OPEN_WRITE_ONLY, KOVA_PERMIT_WRITE));
    ASSERT_NE(file.get(), KOVA_NO_FILE);
    const Bytes data(100, 1);
    EXPECT_EQ(kernelWrite(file.get(), data.data(), 100), 0u);
    EXPECT_EQ(kernelWrite(file.get(), data.data(), 0), 0u);
}

TEST_F(Kernel, SmallReadsAreBufferedAndSeeksWithinTheBufferAreFree) {
    const Bytes content = randomBytes(1 << 16, 3);
    halotest::writeFileBytes(dir / "small-reads", content);
    Handle file(open("small-reads", KOVA_OPEN_READ_ONLY, KOVA_PERMIT_READ));
    kova::test::reset();
    uint64_t seekCalls = 0;
    for (std::size_t i = 0; i < content.size(); ++i) {
        uint8_t byte = 0;
        ASSERT_EQ(kernelRead(file.get(), &byte, 1), 1u);
        ASSERT_EQ(byte, content[i]);
        if (i % 997 == 0) {
            // The byte just delivered came from the buffer: going back to it
            // and reading it again asks nothing of the system.
            const uint64_t before = kova::test::ioCounters().readCalls;
            ASSERT_EQ(kernelSeek(file.get(), -1, KOVA_SEEK_CUR), static_cast<int64_t>(i));
            ASSERT_EQ(kernelRead(file.get(), &byte, 1), 1u);
            ASSERT_EQ(byte, content[i]);
            seekCalls += kova::test::ioCounters().readCalls - before;
        }
    }
    EXPECT_EQ(seekCalls, 0u) << "system reads after seeks within the buffer";
    const auto counters = kova::test::ioCounters();
    EXPECT_LE(counters.readCalls, 16u) << "65,536 one-byte reads";
    EXPECT_LE(counters.bytesRead, 2 * content.size());
}

// A file as long as a disk holds is read no further than one read window
// past the farthest byte asked for, however the reads go: from the start, row
// records one after another, the 1,584 bytes of a palette, and a walk that
// reads a record's first bytes and seeks past the rest. A reader that skips
// far ahead between small reads costs one small window per read, not a
// read through all it skipped.
TEST_F(Kernel, ReadsGoNoFurtherThanAWindowPastWhatWasAsked) {
    constexpr uint64_t kHuge = uint64_t{4} << 30;  // sparse: no disk space taken
    constexpr uint64_t kMaxReadAhead = 512 * 1024;
    constexpr uint64_t kSmallestWindow = 256;
    {
        std::ofstream create(dir / "huge", std::ios::binary);
    }
    std::error_code sparse;
    std::filesystem::resize_file(dir / "huge", kHuge, sparse);
    if (sparse) {
        GTEST_SKIP() << "no sparse file of 4 GiB here: " << sparse.message();
    }
    struct Step {
        uint32_t count;     // read
        uint32_t skip = 0;  // then seek forward by
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;  // in order, from offset 0
        uint64_t maxBytesRead = 0;  // 0: the farthest byte asked for and one read window
    };
    std::vector<Step> rows;
    std::vector<Step> walk;
    std::vector<Step> farApart;
    for (uint32_t row = 0; row < 2000; ++row) {
        rows.push_back({2});
        rows.push_back({1 + row % 700});
        // The probe's walk over records of up to 65,535 bytes: the count, the
        // first packet's control byte, a seek past the rest.
        walk.push_back({2});
        walk.push_back({1, row * 37 % 65535});
        farApart.push_back({3, 200 * 1024});
    }
    std::vector<Step> palette{{40}};
    palette.insert(palette.end(), 256 + 4 + 2 + 2, {6});  // entries and filler, as bytes of 6 or 1
    const std::vector<Case> cases = {
        {"one byte", {{1}}},
        {"row records", rows},
        {"a palette's header and entries", palette},
        {"one large read", {{1 << 20}}},
        {"a walk over row records", walk},
        {"small reads far apart", farApart, farApart.size() * kSmallestWindow},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Handle file(open("huge", KOVA_OPEN_READ_ONLY, KOVA_PERMIT_READ));
        ASSERT_NE(file.get(), KOVA_NO_FILE);
        kova::test::reset();
        uint64_t farthest = 0;
        Bytes buffer;
        for (const Step& step : c.steps) {
            buffer.resize(step.count);
            ASSERT_EQ(kernelRead(file.get(), buffer.data(), step.count), step.count);
            farthest += step.count;
            ASSERT_EQ(kernelSeek(file.get(), step.skip, KOVA_SEEK_CUR), static_cast<int64_t>(farthest + step.skip));
            farthest += step.skip;
        }
        const uint64_t bytesRead = kova::test::ioCounters().bytesRead;
        if (c.maxBytesRead != 0) {
            EXPECT_LE(bytesRead, c.maxBytesRead);
        } else {
            EXPECT_LE(bytesRead, farthest + kMaxReadAhead);
        }
    }
}

// The kernel keeps the largest read buffers of closed handles for the next
// ones: handles open at once each read their own file, and one opened after
// another has closed reads its own bytes, never the other file's.
TEST_F(Kernel, LargeReadBuffersPassedOnKeepEachFilesOwnBytes) {
    constexpr std::size_t kSize = 1536 * 1024;  // three of the largest windows
    const std::vector<std::string> names = {"first", "second", "third"};
    std::map<std::string, Bytes> contents;
    uint32_t seed = 40;
    for (const std::string& name : names) {
        contents[name] = randomBytes(kSize, ++seed);
        halotest::writeFileBytes(dir / name, contents[name]);
    }
    // Which files are open at once, round by round: two together, then the
    // third alone on the buffers they gave back, then the first with it.
    const std::vector<std::vector<std::string>> rounds = {
        {"first", "second"}, {"third"}, {"first", "third"}, {"second"}};
    for (const auto& together : rounds) {
        std::vector<std::unique_ptr<Handle>> files;
        for (const std::string& name : together) {
            files.push_back(std::make_unique<Handle>(open(name, KOVA_OPEN_READ_ONLY, KOVA_PERMIT_READ)));
            ASSERT_NE(files.back()->get(), KOVA_NO_FILE);
        }
        Bytes piece(4096);
        for (std::size_t offset = 0; offset < kSize; offset += piece.size()) {
            for (std::size_t i = 0; i < files.size(); ++i) {
                SCOPED_TRACE(together[i] + " at " + std::to_string(offset));
                ASSERT_EQ(kernelRead(files[i]->get(), piece.data(), 4096), 4096u);
                ASSERT_TRUE(std::equal(piece.begin(), piece.end(), contents[together[i]].begin() + offset));
            }
        }
    }
}

// Another program may cut, extend or rewrite a file while it is read: every
// byte delivered is one that the file held at that offset at some moment,
// none is made up, and the reads end where the file ends.
TEST_F(Kernel, AFileThatChangesWhileReadDeliversOnlyBytesItHeld) {
    constexpr std::size_t kSize = 1 << 20;
    const Bytes before = randomBytes(kSize, 21);
    const Bytes after = randomBytes(2 * kSize, 22);
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> change;
        std::size_t endsBy;  // the reads deliver no byte at or past this offset
    };
    const std::vector<Case> cases = {
        {"cut to a quarter", [](const auto& file) { std::filesystem::resize_file(file, kSize / 4); }, kSize},
        {"cut to nothing", [](const auto& file) { std::filesystem::resize_file(file, 0); }, kSize},
        {"rewritten longer", [&](const auto& file) { halotest::writeFileBytes(file, after); }, 2 * kSize},
        {"extended", [&](const auto& file) {
             std::ofstream out(file, std::ios::binary | std::ios::app);
             out.write(reinterpret_cast<const char*>(after.data()), kSize);
         }, 2 * kSize},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "changing" + std::to_string(index++);
        halotest::writeFileBytes(dir / name, before);
        Handle file(open(name, KOVA_OPEN_READ_ONLY, KOVA_PERMIT_READ));
        ASSERT_NE(file.get(), KOVA_NO_FILE);
        std::size_t offset = 0;
        Bytes buffer(4096);
        const auto readOn = [&](std::size_t limit) {
            while (offset < limit) {
                const uint32_t count = static_cast<uint32_t>(1 + offset % 3000);
                const uint32_t got = kernelRead(file.get(), buffer.data(), count);
                for (uint32_t i = 0; i < got; ++i) {
                    const std::size_t at = offset + i;
                    const bool held = (at < before.size() && buffer[i] == before[at]) ||
                                      (at < after.size() && buffer[i] == after[at]) ||
                                      (c.name == std::string("extended") && at >= kSize && buffer[i] == after[at - kSize]);
                    ASSERT_TRUE(held) << "byte " << at;
                }
                offset += got;
                if (got < count) {
                    return;
                }
            }
        };
        readOn(kSize / 3);
        c.change(dir / name);
        readOn(SIZE_MAX);
        EXPECT_LE(offset, c.endsBy);
        EXPECT_EQ(kernelRead(file.get(), buffer.data(), 1), 0u) << "after the end";
    }
}

// ---------------------------------------------------------------------------
// Memory

TEST_F(Kernel, AllocationsAreZeroedAndTracked) {
    struct Case {
        uint32_t count;
        uint32_t size;
    };
    for (const Case& c : {Case{1, 1}, Case{3, 7}, Case{4, 256}, Case{1, 65536}, Case{196606, 1}}) {
        SCOPED_TRACE(std::to_string(c.count) + " x " + std::to_string(c.size));
        // A block dirtied and freed first, so that reused memory would show.
        auto* dirty = static_cast<uint8_t*>(kernelAlloc(c.count, c.size, 1, u"dirty"));
        ASSERT_NE(dirty, nullptr);
        std::memset(dirty, 0xAB, std::size_t{c.count} * c.size);
        ASSERT_EQ(kernelFree(dirty, 2, u"dirty"), 0);

        auto* block = static_cast<uint8_t*>(kernelAlloc(c.count, c.size, 77, u"src/some/caller"));
        ASSERT_NE(block, nullptr);
        const std::size_t bytes = std::size_t{c.count} * c.size;
        EXPECT_TRUE(std::all_of(block, block + bytes, [](uint8_t b) { return b == 0; }));
        const auto live = kova::test::liveBlocks();
        ASSERT_EQ(live.size(), 1u);
        EXPECT_EQ(live[0].address, block);
        EXPECT_EQ(live[0].bytes, bytes);
        EXPECT_EQ(live[0].line, 77);
        EXPECT_TRUE(live[0].path == u"src/some/caller");
        EXPECT_EQ(kernelFree(block, 78, u"src/some/caller"), 0);
        EXPECT_TRUE(kova::test::liveBlocks().empty());
    }
}

TEST_F(Kernel, AllocationEdges) {
    // A block of 0 bytes is a block of its own, to be freed like any other.
    void* empty1 = kernelAlloc(0, 16, 1, u"t");
    void* empty2 = kernelAlloc(16, 0, 1, u"t");
    ASSERT_NE(empty1, nullptr);
    ASSERT_NE(empty2, nullptr);
    EXPECT_NE(empty1, empty2);
    EXPECT_EQ(kova::test::liveBlocks().size(), 2u);
    EXPECT_EQ(kernelFree(empty1, 2, u"t"), 0);
    EXPECT_EQ(kernelFree(empty2, 2, u"t"), 0);
    // The largest request there is cannot be met: null, and nothing tracked.
    EXPECT_EQ(kernelAlloc(0xFFFFFFFFu, 0xFFFFFFFFu, 3, u"t"), nullptr);
    EXPECT_TRUE(kova::test::liveBlocks().empty());
}

TEST_F(Kernel, FreeTakesOnlyItsOwnBlocks) {
    void* block = kernelAlloc(8, 8, 1, u"t");
    ASSERT_NE(block, nullptr);
    int local = 0;
    EXPECT_EQ(kernelFree(&local, 2, u"t"), -1) << "memory the kernel did not hand out";
    EXPECT_EQ(kernelFree(static_cast<uint8_t*>(block) + 1, 2, u"t"), -1) << "inside a block";
    EXPECT_EQ(kova::test::liveBlocks().size(), 1u);
    EXPECT_EQ(kernelFree(nullptr, 2, u"t"), 0);
    EXPECT_EQ(kernelFree(block, 2, u"t"), 0);
    EXPECT_EQ(kernelFree(block, 3, u"t"), -1) << "freed twice";
    EXPECT_TRUE(kova::test::liveBlocks().empty());
}

// ---------------------------------------------------------------------------
// Palettes, bitmaps, the module-load hook

TEST_F(Kernel, SetPaletteKeepsItsOwnCopy) {
    Bytes bitmap = halotest::makeBitmap(4, 4);
    auto* quads = static_cast<PaletteQuad*>(kernelAlloc(256, sizeof(PaletteQuad), 1, u"t"));
    ASSERT_NE(quads, nullptr);
    const halotest::Palette palette = halotest::testPalette(5);
    std::copy(palette.begin(), palette.end(), quads);
    EXPECT_EQ(kernelSetPalette(bitmap.data(), quads, 0x1234), 1);
    std::memset(quads, 0x99, 256 * sizeof(PaletteQuad));
    ASSERT_EQ(kernelFree(quads, 2, u"t"), 0);
    EXPECT_EQ(halotest::bitmapPaletteState(bitmap), static_cast<uint32_t>(BITMAP_PALETTE_SET));
    const halotest::Palette got = halotest::bitmapPalette(bitmap);
    EXPECT_EQ(std::memcmp(got.data(), palette.data(), sizeof palette), 0);
}

TEST_F(Kernel, DefaultPaletteIsTheGreyRamp) {
    Bytes bitmap = halotest::makeBitmap(4, 4);
    std::fill(bitmap.begin() + BITMAP_PALETTE, bitmap.end(), 0x42);
    EXPECT_EQ(kernelDefaultPalette(bitmap.data()), 1);
    EXPECT_EQ(halotest::bitmapPaletteState(bitmap), static_cast<uint32_t>(BITMAP_PALETTE_DEFAULT));
    const halotest::Palette got = halotest::bitmapPalette(bitmap);
    for (int i = 0; i < 256; ++i) {
        ASSERT_EQ(got[i].blue, i);
        ASSERT_EQ(got[i].green, i);
        ASSERT_EQ(got[i].red, i);
        ASSERT_EQ(got[i].reserved, 0);
    }
}

TEST_F(Kernel, PaletteAndConvertLeaveRecordsTooSmallForThem) {
    const halotest::Palette palette = halotest::testPalette(6);
    Bytes small = halotest::makeBitmap(4, 4);
    const uint32_t tooSmall = BITMAP_LAYOUT;  // ends before the layout field
    std::memcpy(small.data() + BITMAP_STRUCTURE_SIZE, &tooSmall, 4);
    const Bytes before = small;
    EXPECT_EQ(kernelSetPalette(small.data(), palette.data(), 0), 0);
    EXPECT_EQ(kernelDefaultPalette(small.data()), 0);
    EXPECT_EQ(kernelConvertBitmap(nullptr, small.data(), tooSmall, 1), 0);
    EXPECT_EQ(small, before);
    EXPECT_EQ(kernelSetPalette(nullptr, palette.data(), 0), 0);
    EXPECT_EQ(kernelDefaultPalette(nullptr), 0);
    EXPECT_EQ(kernelConvertBitmap(nullptr, nullptr, BITMAP_RECORD_SIZE, 1), 0);
}

TEST_F(Kernel, ConvertSetsTheLayout) {
    Bytes bitmap = halotest::makeBitmap(4, 4, 7);
    Bytes untouched = bitmap;
    int reserved = 0;
    EXPECT_EQ(kernelConvertBitmap(&reserved, bitmap.data(), BITMAP_RECORD_SIZE, 1), 0) << "the first argument is null";
    EXPECT_EQ(bitmap, untouched);
    EXPECT_EQ(kernelConvertBitmap(nullptr, bitmap.data(), BITMAP_RECORD_SIZE, 1), 1);
    uint32_t layout = 0;
    std::memcpy(&layout, bitmap.data() + BITMAP_LAYOUT, 4);
    EXPECT_EQ(layout, 1u);
    // Only the layout changed.
    std::memcpy(untouched.data() + BITMAP_LAYOUT, &layout, 4);
    EXPECT_EQ(bitmap, untouched);
}

TEST_F(Kernel, ModuleLoadRecordsItsArgumentsAndReturnsTheSetResult) {
    int self = 0;
    EXPECT_EQ(kernelModuleLoad(&self, 2, 3, 4), 1) << "the result until one is set";
    auto seen = kova::test::lastModuleLoad();
    EXPECT_EQ(seen.moduleExport, &self);
    EXPECT_EQ(seen.argument2, 2u);
    EXPECT_EQ(seen.argument3, 3u);
    EXPECT_EQ(seen.argument4, 4u);
    EXPECT_EQ(seen.calls, 1u);
    kova::test::setModuleLoadResult(-77);
    EXPECT_EQ(kernelModuleLoad(nullptr, UINTPTR_MAX, 0, 0), -77);
    seen = kova::test::lastModuleLoad();
    EXPECT_EQ(seen.moduleExport, nullptr);
    EXPECT_EQ(seen.argument2, UINTPTR_MAX);
    EXPECT_EQ(seen.calls, 2u);
    kova::test::reset();
    EXPECT_EQ(kernelModuleLoad(nullptr, 0, 0, 0), 1) << "reset forgets the result";
}

// ---------------------------------------------------------------------------
// Test control

TEST_F(Kernel, FaultsHitTheNthCallOnly) {
    const Bytes content = randomBytes(64, 9);
    halotest::putMemoryFile(halotest::memPath(u"f"), content);
    struct Case {
        const char* name;
        Op op;
        Fault fault;
        // Runs three calls of `op`; the second is armed. Checks each result.
        std::function<void()> run;
    };
    uint8_t buffer[16] = {};
    const std::vector<Case> cases = {
        {"open fails", Op::Open, Fault::Fail,
         [&] {
             for (const bool fails : {false, true, false}) {
                 const FileHandle handle = kernelOpen(halotest::memPath(u"f").c_str(), KOVA_OPEN_READ_ONLY, KOVA_PERMIT_READ);
                 EXPECT_EQ(handle == KOVA_NO_FILE, fails);
                 if (handle != KOVA_NO_FILE) kernelClose(handle);
             }
         }},
        {"read fails and does not move", Op::Read, Fault::Fail,
         [&] {
             Handle file(kernelOpen(halotest::memPath(u"f").c_str(), KOVA_OPEN_READ_ONLY, KOVA_PERMIT_READ));
             EXPECT_EQ(kernelRead(file.get(), buffer, 4), 4u);
             EXPECT_EQ(kernelRead(file.get(), buffer, 4), 0u);
             EXPECT_EQ(kernelRead(file.get(), buffer, 4), 4u);
             EXPECT_EQ(buffer[0], content[4]);
         }},
        {"read short", Op::Read, Fault::Short,
         [&] {
             Handle file(kernelOpen(halotest::memPath(u"f").c_str(), KOVA_OPEN_READ_ONLY, KOVA_PERMIT_READ));
             EXPECT_EQ(kernelRead(file.get(), buffer, 4), 4u);
             EXPECT_EQ(kernelRead(file.get(), buffer, 6), 5u);
             EXPECT_EQ(kernelRead(file.get(), buffer, 1), 1u);
             EXPECT_EQ(buffer[0], content[9]);
         }},
        {"write fails", Op::Write, Fault::Fail,
         [&] {
             Handle file(kernelOpen(halotest::memPath(u"w").c_str(), kCreateReadWrite, kPermitBoth));
             EXPECT_EQ(kernelWrite(file.get(), "ab", 2), 2u);
             EXPECT_EQ(kernelWrite(file.get(), "cd", 2), 0u);
             EXPECT_EQ(kernelWrite(file.get(), "ef", 2), 2u);
             file.close();
             const Bytes stored = *halotest::memoryFile(halotest::memPath(u"w"));
             EXPECT_EQ(std::string(stored.begin(), stored.end()), "abef");
         }},
        {"write short", Op::Write, Fault::Short,
         [&] {
             Handle file(kernelOpen(halotest::memPath(u"s").c_str(), kCreateReadWrite, kPermitBoth));
             EXPECT_EQ(kernelWrite(file.get(), "ab", 2), 2u);
             EXPECT_EQ(kernelWrite(file.get(), "cde", 3), 2u);
             EXPECT_EQ(kernelWrite(file.get(), "f", 1), 1u);
             file.close();
             const Bytes stored = *halotest::memoryFile(halotest::memPath(u"s"));
             EXPECT_EQ(std::string(stored.begin(), stored.end()), "abcdf");
         }},
        {"seek fails", Op::Seek, Fault::Fail,
         [&] {
             Handle file(kernelOpen(halotest::memPath(u"f").c_str(), KOVA_OPEN_READ_ONLY, KOVA_PERMIT_READ));
             EXPECT_EQ(kernelSeek(file.get(), 10, KOVA_SEEK_SET), 10);
             EXPECT_EQ(kernelSeek(file.get(), 20, KOVA_SEEK_SET), -1);
             EXPECT_EQ(kernelSeek(file.get(), 1, KOVA_SEEK_CUR), 11);
         }},
        {"alloc fails", Op::Alloc, Fault::Fail,
         [&] {
             void* a = kernelAlloc(1, 1, 1, u"t");
             EXPECT_EQ(kernelAlloc(1, 1, 1, u"t"), nullptr);
             void* c = kernelAlloc(1, 1, 1, u"t");
             EXPECT_NE(a, nullptr);
             EXPECT_NE(c, nullptr);
             EXPECT_EQ(kova::test::liveBlocks().size(), 2u);
             kernelFree(a, 1, u"t");
             kernelFree(c, 1, u"t");
         }},
        {"set palette does nothing", Op::SetPalette, Fault::Fail,
         [&] {
             const halotest::Palette palette = halotest::testPalette(2);
             for (const bool fails : {false, true, false}) {
                 Bytes bitmap = halotest::makeBitmap(1, 1);
                 EXPECT_EQ(kernelSetPalette(bitmap.data(), palette.data(), 0), fails ? 0 : 1);
                 EXPECT_EQ(halotest::bitmapPaletteState(bitmap),
                           fails ? uint32_t{BITMAP_PALETTE_NONE} : uint32_t{BITMAP_PALETTE_SET});
             }
         }},
        {"default palette does nothing", Op::DefaultPalette, Fault::Fail,
         [&] {
             for (const bool fails : {false, true, false}) {
                 Bytes bitmap = halotest::makeBitmap(1, 1);
                 kernelDefaultPalette(bitmap.data());
                 EXPECT_EQ(halotest::bitmapPaletteState(bitmap),
                           fails ? uint32_t{BITMAP_PALETTE_NONE} : uint32_t{BITMAP_PALETTE_DEFAULT});
             }
         }},
        {"convert does nothing", Op::ConvertBitmap, Fault::Fail,
         [&] {
             for (const bool fails : {false, true, false}) {
                 Bytes bitmap = halotest::makeBitmap(1, 1, 5);
                 kernelConvertBitmap(nullptr, bitmap.data(), BITMAP_RECORD_SIZE, 1);
                 uint32_t layout = 0;
                 std::memcpy(&layout, bitmap.data() + BITMAP_LAYOUT, 4);
                 EXPECT_EQ(layout, fails ? 5u : 1u);
             }
         }},
        {"module load gives 0", Op::ModuleLoad, Fault::Fail,
         [&] {
             for (const bool fails : {false, true, false}) {
                 EXPECT_EQ(kernelModuleLoad(nullptr, 0, 0, 0), fails ? 0 : 1);
             }
         }},
        {"open under handle 0", Op::Open, Fault::ZeroHandle,
         [&] {
             Handle first(kernelOpen(halotest::memPath(u"f").c_str(), KOVA_OPEN_READ_ONLY, KOVA_PERMIT_READ));
             Handle zero(kernelOpen(halotest::memPath(u"f").c_str(), KOVA_OPEN_READ_ONLY, KOVA_PERMIT_READ));
             Handle third(kernelOpen(halotest::memPath(u"f").c_str(), KOVA_OPEN_READ_ONLY, KOVA_PERMIT_READ));
             EXPECT_GT(first.get(), 0);
             EXPECT_EQ(zero.get(), 0);
             EXPECT_GT(third.get(), 0);
             EXPECT_EQ(kernelRead(0, buffer, 2), 2u) << "handle 0 is a file like any other";
             EXPECT_EQ(buffer[1], content[1]);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kova::test::reset();
        kova::test::injectFault(c.op, 2, c.fault);
        c.run();
        EXPECT_EQ(kova::test::callCount(c.op), 3u);
        EXPECT_EQ(kova::test::openHandleCount(), 0u);
    }
}

TEST_F(Kernel, ThrowingFaultsStillReleaseOnCloseAndFree) {
    halotest::putMemoryFile(halotest::memPath(u"f"), {1, 2, 3});
    uint8_t buffer[4] = {};
    Bytes bitmap = halotest::makeBitmap(1, 1);
    const halotest::Palette palette{};
    struct Case {
        Op op;
        std::function<void()> call;
    };
    FileHandle handle = KOVA_NO_FILE;
    void* block = nullptr;
    const std::vector<Case> cases = {
        {Op::Open, [&] { kernelOpen(halotest::memPath(u"f").c_str(), KOVA_OPEN_READ_ONLY, KOVA_PERMIT_READ); }},
        {Op::Close, [&] { kernelClose(handle); }},
        {Op::Read, [&] { kernelRead(handle, buffer, 1); }},
        {Op::Write, [&] { kernelWrite(handle, buffer, 1); }},
        {Op::Seek, [&] { kernelSeek(handle, 0, KOVA_SEEK_SET); }},
        {Op::Alloc, [&] { kernelAlloc(1, 1, 1, u"t"); }},
        {Op::Free, [&] { kernelFree(block, 1, u"t"); }},
        {Op::SetPalette, [&] { kernelSetPalette(bitmap.data(), palette.data(), 0); }},
        {Op::DefaultPalette, [&] { kernelDefaultPalette(bitmap.data()); }},
        {Op::ConvertBitmap, [&] { kernelConvertBitmap(nullptr, bitmap.data(), BITMAP_RECORD_SIZE, 1); }},
        {Op::ModuleLoad, [&] { kernelModuleLoad(nullptr, 0, 0, 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(kova::test::opName(c.op));
        kova::test::reset();
        handle = kernelOpen(halotest::memPath(u"f").c_str(), KOVA_OPEN_READ_WRITE, kPermitBoth);
        block = kernelAlloc(1, 1, 1, u"t");
        kova::test::reset();
        kova::test::injectFault(c.op, 1, Fault::Throw);
        EXPECT_THROW(c.call(), kova::test::InjectedFault);
        // A close or free that throws has released all the same.
        EXPECT_EQ(kova::test::openHandleCount(), c.op == Op::Close ? 0u : 1u);
        EXPECT_EQ(kova::test::liveBlocks().size(), c.op == Op::Free ? 0u : 1u);
        kernelClose(handle);
        kernelFree(block, 1, u"t");
    }
}

TEST_F(Kernel, CallLogInOrderWithArguments) {
    halotest::putMemoryFile(halotest::memPath(u"log"), {1, 2, 3, 4});
    Bytes bitmap = halotest::makeBitmap(1, 1);
    const halotest::Palette palette{};
    kernelRead(1, nullptr, 0);  // before the log starts: not recorded
    kova::test::startLog();
    const FileHandle handle = kernelOpen(halotest::memPath(u"log").c_str(), KOVA_OPEN_READ_ONLY, KOVA_PERMIT_READ);
    uint8_t buffer[8];
    kernelRead(handle, buffer, 8);
    kernelSeek(handle, -2, KOVA_SEEK_END);
    void* block = kernelAlloc(4, 256, 55, u"caller");
    kernelSetPalette(bitmap.data(), palette.data(), 0xABCD);
    kernelFree(block, 56, u"caller");
    kernelClose(handle);
    const std::vector<Call> log = kova::test::takeLog();
    kernelDefaultPalette(bitmap.data());  // after takeLog: not recorded

    ASSERT_EQ(log.size(), 7u);
    EXPECT_EQ(log[0].op, Op::Open);
    EXPECT_TRUE(log[0].path == halotest::memPath(u"log"));
    EXPECT_EQ(log[0].flags, uint32_t{KOVA_OPEN_READ_ONLY});
    EXPECT_EQ(log[0].permissions, uint32_t{KOVA_PERMIT_READ});
    EXPECT_EQ(log[0].result, handle);
    EXPECT_EQ(log[1].op, Op::Read);
    EXPECT_EQ(log[1].handle, handle);
    EXPECT_EQ(log[1].count, 8u);
    EXPECT_EQ(log[1].result, 4);
    EXPECT_EQ(log[2].op, Op::Seek);
    EXPECT_EQ(log[2].offset, -2);
    EXPECT_EQ(log[2].origin, KOVA_SEEK_END);
    EXPECT_EQ(log[2].result, 2);
    EXPECT_EQ(log[3].op, Op::Alloc);
    EXPECT_EQ(log[3].count, 4u);
    EXPECT_EQ(log[3].size, 256u);
    EXPECT_EQ(log[3].line, 55);
    EXPECT_TRUE(log[3].path == u"caller");
    EXPECT_EQ(log[3].pointer, block);
    EXPECT_EQ(log[4].op, Op::SetPalette);
    EXPECT_EQ(log[4].pointer, bitmap.data());
    EXPECT_EQ(log[4].flags, 0xABCDu);
    EXPECT_EQ(log[5].op, Op::Free);
    EXPECT_EQ(log[5].pointer, block);
    EXPECT_EQ(log[5].line, 56);
    EXPECT_EQ(log[6].op, Op::Close);
    EXPECT_EQ(log[6].handle, handle);
    EXPECT_TRUE(kova::test::takeLog().empty());
    EXPECT_EQ(kova::test::callCount(Op::Close), 1u);
}

TEST_F(Kernel, MemoryFilesLiveInFoldersOfTheirOwnAndNeverReachTheDisk) {
    auto folder = drhalo::MemoryFolder::create();
    auto other = drhalo::MemoryFolder::create();
    ASSERT_TRUE(folder && other);
    EXPECT_NE(folder->number(), other->number());
    // A missing file opens only with the create flag; writes change the
    // stored bytes.
    EXPECT_EQ(kernelOpen(folder->path(u"new").c_str(), KOVA_OPEN_READ_WRITE, kPermitBoth), KOVA_NO_FILE);
    EXPECT_FALSE(folder->get(u"new").has_value());
    {
        Handle file(kernelOpen(folder->path(u"new").c_str(), kCreateReadWrite, kPermitBoth));
        ASSERT_NE(file.get(), KOVA_NO_FILE);
        EXPECT_EQ(kernelWrite(file.get(), "hello", 5), 5u);
    }
    const Bytes stored = folder->get(u"new").value_or(Bytes{});
    EXPECT_EQ(std::string(stored.begin(), stored.end()), "hello");
    // The same name in another folder is another file.
    EXPECT_FALSE(other->get(u"new").has_value());
    EXPECT_EQ(kernelOpen(other->path(u"new").c_str(), KOVA_OPEN_READ_ONLY, KOVA_PERMIT_READ), KOVA_NO_FILE);

    // Names in the memory namespace that no folder holds open nothing, and
    // are not created on disk, even relative to the current folder.
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    for (const std::u16string name : {u"mem:0/x", u"mem:x", u"mem:/x", u"mem:4294967296/x", u"mem:12/"}) {
                EXPECT_EQ(kernelOpen(name.c_str(), kCreateReadWrite, kPermitBoth), KOVA_NO_FILE);
        EXPECT_EQ(kovaMemoryPut(name.c_str(), "a", 1), -1);
    }
    const uint32_t gone = other->number();
    other.reset();
    const std::u16string goneName = u"mem:" + halotest::u16(std::to_string(gone)) + u"/new";
    EXPECT_EQ(kernelOpen(goneName.c_str(), kCreateReadWrite, kPermitBoth), KOVA_NO_FILE);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "a memory name reached the disk";
    std::filesystem::current_path(before);

    // Borrowed bytes are read as they stand and never written.
    const Bytes lent{7, 8, 9};
    ASSERT_TRUE(folder->borrow(u"lent", lent));
    EXPECT_EQ(kernelOpen(folder->path(u"lent").c_str(), KOVA_OPEN_READ_WRITE, kPermitBoth), KOVA_NO_FILE);
    {
        Handle file(kernelOpen(folder->path(u"lent").c_str(), KOVA_OPEN_READ_ONLY, KOVA_PERMIT_READ));
        Bytes back(4, 0);
        EXPECT_EQ(kernelRead(file.get(), back.data(), 4), 3u);
        EXPECT_EQ(kernelSeek(file.get(), 0, KOVA_SEEK_END), 3);
        EXPECT_EQ(Bytes(back.begin(), back.begin() + 3), lent);
    }
    // A handle keeps its file's bytes after the file and its folder go.
    ASSERT_TRUE(folder->put(u"kept", Bytes{5, 6}));
    Handle kept(kernelOpen(folder->path(u"kept").c_str(), KOVA_OPEN_READ_ONLY, KOVA_PERMIT_READ));
    EXPECT_TRUE(folder->remove(u"kept"));
    EXPECT_FALSE(folder->remove(u"kept"));
    folder.reset();
    uint8_t two[2] = {0, 0};
    EXPECT_EQ(kernelRead(kept.get(), two, 2), 2u);
    EXPECT_EQ(two[0], 5);
    EXPECT_EQ(two[1], 6);
}

#if !defined(_WIN32)
// A host's open file as a memory file: the very file it opened, though its
// name now names another; its first bytes as the host read them, though the
// file has changed there; the rest as the file stands; never written; only
// a regular file taken.
TEST_F(Kernel, ASystemFileIsTheFileTheHostOpenedWithTheHeadItRead) {
    auto folder = drhalo::MemoryFolder::create();
    ASSERT_TRUE(folder);
    const Bytes first = randomBytes(5000, 1);
    const std::filesystem::path name = dir / "image";
    halotest::writeFileBytes(name, first);
    const int descriptor = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(descriptor, 0);
    const Bytes head{'H', 'E', 'A', 'D', '!', '!'};
    ASSERT_TRUE(folder->putSystemFile(u"image.cut", descriptor, head));  // the kernel's now
    // Another file takes the name; the first one is rewritten at its start
    // through a descriptor opened before.
    const int writer = ::open(name.c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    halotest::writeFileBytes(dir / "other", randomBytes(100, 2));
    std::filesystem::rename(dir / "other", name);
    ASSERT_EQ(::pwrite(writer, "xxxxxxxxxx", 10, 0), 10);
    ::close(writer);

    Bytes expected = first;
    std::copy(head.begin(), head.end(), expected.begin());
    std::copy_n("xxxx", 4, expected.begin() + 6);
    EXPECT_EQ(kernelOpen(folder->path(u"image.cut").c_str(), KOVA_OPEN_READ_WRITE, kPermitBoth), KOVA_NO_FILE);
    {
        Handle file(kernelOpen(folder->path(u"image.cut").c_str(), KOVA_OPEN_READ_ONLY, KOVA_PERMIT_READ));
        ASSERT_NE(file.get(), KOVA_NO_FILE);
        EXPECT_EQ(kernelSeek(file.get(), 0, KOVA_SEEK_END), 5000);
        // Small reads from the start, through the read-ahead, then one large
        // read of the rest after a seek back into the head.
        kernelSeek(file.get(), 0, KOVA_SEEK_SET);
        Bytes back(5000, 0);
        ASSERT_EQ(kernelRead(file.get(), back.data(), 3), 3u);
        ASSERT_EQ(kernelRead(file.get(), back.data() + 3, 1000), 1000u);
        kernelSeek(file.get(), 2, KOVA_SEEK_SET);
        ASSERT_EQ(kernelRead(file.get(), back.data() + 2, 4998), 4998u);
        EXPECT_EQ(back, expected);
    }
    EXPECT_FALSE(folder->get(u"image.cut").has_value());
    // A handle keeps the file after the memory file goes.
    Handle kept(kernelOpen(folder->path(u"image.cut").c_str(), KOVA_OPEN_READ_ONLY, KOVA_PERMIT_READ));
    EXPECT_TRUE(folder->remove(u"image.cut"));
    folder.reset();
    uint8_t byte = 0;
    kernelSeek(kept.get(), 4999, KOVA_SEEK_SET);
    EXPECT_EQ(kernelRead(kept.get(), &byte, 1), 1u);
    EXPECT_EQ(byte, first[4999]);

    // Only a regular file: not a FIFO, a device, a folder or no file.
    auto others = drhalo::MemoryFolder::create();
    ASSERT_TRUE(others);
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    for (const std::string& other : {(dir / "fifo").string(), std::string("/dev/null"), dir.path().string()}) {
        SCOPED_TRACE(other);
        const int opened = ::open(other.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(opened, 0);
        EXPECT_FALSE(others->putSystemFile(u"x", opened));
        ::close(opened);
    }
    EXPECT_FALSE(others->putSystemFile(u"x", -1));
    EXPECT_EQ(kernelOpen(others->path(u"x").c_str(), KOVA_OPEN_READ_ONLY, KOVA_PERMIT_READ), KOVA_NO_FILE);
}
#endif

TEST_F(Kernel, MemoryFoldersOfManyThreadsNeverMeet) {
    constexpr int kThreads = 8;
    std::vector<std::string> failures(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 200; ++round) {
                auto folder = drhalo::MemoryFolder::create();
                const uint8_t mine = static_cast<uint8_t>(t);
                if (!folder || !folder->put(u"image.cut", Bytes(64, mine))) {
                    failures[t] = "no folder";
                    return;
                }
                const Bytes back = folder->get(u"image.cut").value_or(Bytes{});
                if (back != Bytes(64, mine)) {
                    failures[t] = "another thread's bytes";
                    return;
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

// ---------------------------------------------------------------------------
// Several threads, each with its own handles

TEST_F(Kernel, ConcurrentUseOfDifferentHandles) {
    constexpr int kThreads = 4;
    std::vector<std::string> failures(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 random(static_cast<uint32_t>(t));
            for (int round = 0; round < 20; ++round) {
                const std::u16string name =
                    round % 2 == 0 ? path("thread" + std::to_string(t)) : halotest::memPath(u"thread") + halotest::u16(std::to_string(t));
                const FileHandle handle =
                    kernelOpen(name.c_str(), kCreateReadWrite | KOVA_OPEN_TRUNCATE, kPermitBoth);
                if (handle == KOVA_NO_FILE || handle == 0) {
                    failures[t] = "open";
                    return;
                }
                const Bytes data = randomBytes(20000 + random() % 20000, random());
                for (std::size_t at = 0; at < data.size();) {
                    const auto step = static_cast<uint32_t>(std::min<std::size_t>(1 + random() % 700, data.size() - at));
                    if (kernelWrite(handle, data.data() + at, step) != step) failures[t] = "write";
                    at += step;
                }
                void* block = kernelAlloc(1 + random() % 5000, 3, __LINE__, u"thread");
                kernelSeek(handle, 0, KOVA_SEEK_SET);
                Bytes back(data.size());
                for (std::size_t at = 0; at < back.size();) {
                    const auto step = static_cast<uint32_t>(std::min<std::size_t>(1 + random() % 7, back.size() - at));
                    if (kernelRead(handle, back.data() + at, step) != step) failures[t] = "read";
                    at += step;
                }
                if (back != data) failures[t] = "bytes differ";
                kernelFree(block, __LINE__, u"thread");
                kernelClose(handle);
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

TEST_F(Kernel, ConcurrentAllocationsKeepEachBlocksRecord) {
    // Many threads allocate at once, each from a source path of its own, then
    // each frees another's blocks: every block keeps its size, line and path,
    // the leak report holds them all, and a second free or an address inside
    // a block is still refused, whichever thread it comes from.
    constexpr int kThreads = 8;
    constexpr int kBlocks = 300;
    struct Made {
        void* address;
        uint64_t bytes;
        int32_t line;
    };
    std::vector<std::vector<Made>> made(kThreads);
    const auto pathOf = [](int t) { return u"src/thread" + halotest::u16(std::to_string(t)); };
    const auto runThreads = [&](const std::function<void(int)>& work) {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back(work, t);
        }
        for (auto& thread : threads) {
            thread.join();
        }
    };
    runThreads([&](int t) {
        const std::u16string path = pathOf(t);
        for (int i = 0; i < kBlocks; ++i) {
            const uint32_t bytes = 1 + static_cast<uint32_t>((t * 131 + i * 17) % 3000);
            // A block freed at once between the kept ones: its address comes back.
            kernelFree(kernelAlloc(bytes, 1, -i, path.c_str()), -i, path.c_str());
            made[t].push_back({kernelAlloc(bytes, 1, i, path.c_str()), bytes, i});
        }
    });
    std::map<const void*, std::pair<Made, int>> expected;
    for (int t = 0; t < kThreads; ++t) {
        for (const Made& block : made[t]) {
            ASSERT_NE(block.address, nullptr);
            expected.emplace(block.address, std::pair{block, t});
        }
    }
    const auto live = kova::test::liveBlocks();
    ASSERT_EQ(live.size(), expected.size());
    ASSERT_EQ(expected.size(), std::size_t{kThreads} * kBlocks);
    for (const auto& block : live) {
        const auto found = expected.find(block.address);
        ASSERT_NE(found, expected.end());
        const auto& [want, thread] = found->second;
        EXPECT_EQ(block.bytes, want.bytes);
        EXPECT_EQ(block.line, want.line);
        EXPECT_TRUE(block.path == pathOf(thread)) << "block " << want.line << " of thread " << thread;
    }

    std::vector<int> refused(kThreads, 0);
    runThreads([&](int t) {
        for (const Made& block : made[(t + 1) % kThreads]) {
            refused[t] += kernelFree(static_cast<uint8_t*>(block.address) + 1, 1, u"t") != 0;
            refused[t] += kernelFree(block.address, 1, u"t") != 0 ? 100 : 0;
            refused[t] += kernelFree(block.address, 1, u"t") != 0;
        }
    });
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(refused[t], 2 * kBlocks) << "thread " << t;
    }
    EXPECT_TRUE(kova::test::liveBlocks().empty());
}

}  // namespace
