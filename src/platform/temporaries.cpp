// Temporary files and folders, registered so that a signal handler can
// remove them, and the random names they are given. The same code on every
// system; removeRegistered is each system's.

#include <atomic>
#include <cstring>
#include <random>
#include <utility>

#include "system.hpp"

namespace drhalo::platform {
namespace {

constexpr int kCleanupSlots = 512;
constexpr std::size_t kCleanupPathBytes = 4096;
struct CleanupSlot {
    std::atomic<int> state{0};  // 0 free, 1 being written, 2 a file, 3 a folder
    char path[kCleanupPathBytes]{};
};
// Set up by the compiler, as zeros: set up at run time, its 2 MiB would be
// written over at every start, the larger part of a small run's cost.
constinit CleanupSlot gCleanup[kCleanupSlots];

}  // namespace

int registerTemporary(const std::string& path, bool isFolder) {
    if (path.size() >= kCleanupPathBytes) {
        return -1;
    }
    for (int i = 0; i < kCleanupSlots; ++i) {
        int expected = 0;
        if (gCleanup[i].state.compare_exchange_strong(expected, 1)) {
            std::memcpy(gCleanup[i].path, path.c_str(), path.size() + 1);
            gCleanup[i].state.store(isFolder ? 3 : 2);
            return i;
        }
    }
    return -1;
}

void unregisterTemporary(int slot) {
    if (slot >= 0) {
        gCleanup[slot].state.store(0);
    }
}

void removeRegisteredTemporaries() {
    // Files first, then the folders that held them.
    for (const int kind : {2, 3}) {
        for (CleanupSlot& slot : gCleanup) {
            if (slot.state.load() == kind) {
                removeRegistered(slot.path, kind == 3);
            }
        }
    }
}

TempPath::TempPath(std::string path, bool isFolder)
    : path_(std::move(path)), isFolder_(isFolder), slot_(registerTemporary(path_, isFolder)) {}

TempPath::TempPath(TempPath&& other) noexcept
    : path_(std::exchange(other.path_, {})), isFolder_(other.isFolder_), slot_(std::exchange(other.slot_, -1)) {}

TempPath& TempPath::operator=(TempPath&& other) noexcept {
    if (this != &other) {
        remove();
        path_ = std::exchange(other.path_, {});
        isFolder_ = other.isFolder_;
        slot_ = std::exchange(other.slot_, -1);
    }
    return *this;
}

TempPath::~TempPath() {
    remove();
}

void TempPath::release() {
    unregisterTemporary(std::exchange(slot_, -1));
    path_.clear();
}

void TempPath::remove() {
    if (!path_.empty()) {
        if (isFolder_) {
            removeFolder(path_);
        } else {
            removeFile(path_);
        }
    }
    release();
}

std::string randomToken() {
    static thread_local std::mt19937_64 generator{std::random_device{}() ^ (processId() << 32)};
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string token;
    for (int i = 0; i < 12; ++i) {
        token.push_back(kAlphabet[generator() % (sizeof kAlphabet - 1)]);
    }
    return token;
}

}  // namespace drhalo::platform
