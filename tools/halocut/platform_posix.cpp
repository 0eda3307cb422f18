// halocut's system layer on POSIX systems (Linux), beside the host
// library's: names are bytes, UTF-8 by convention, and go to the system as
// they are.

#include <dirent.h>
#ifdef __linux__
#include <sched.h>
#endif
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <ctime>
#include <random>
#include <thread>
#include <utility>

#include "platform.hpp"

namespace halocut::platform {
namespace {

void (*gCleanup)() = nullptr;
std::atomic<bool> gTerminating{false};

void cleanupAndDie(int signal) {
    gTerminating.store(true);
    // Another thread may still be saving, and the filter's open of its
    // temporary image would bring back a name removed here. So first no
    // thread of the process may open or create a file any more; an open
    // already under way finishes within moments, and the second pass removes
    // what it made.
    const struct rlimit none {0, 0};
    ::setrlimit(RLIMIT_NOFILE, &none);
    if (gCleanup != nullptr) {
        gCleanup();
        const struct timespec moment {0, 20'000'000};
        ::nanosleep(&moment, nullptr);
        gCleanup();
    }
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

int openRetrying(const char* path, int flags, mode_t mode = 0) {
    int descriptor;
    do {
        descriptor = ::open(path, flags, mode);
    } while (descriptor < 0 && errno == EINTR);
    return descriptor;
}

}  // namespace

std::vector<std::string> arguments(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

bool isAlreadyExists(int error) {
    return error == EEXIST;
}

bool isUnsupported(int error) {
    return error == EINVAL || error == ENOSYS;
}

bool pathExists(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

unsigned usableCores() {
#ifdef __linux__
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
        return static_cast<unsigned>(CPU_COUNT(&set));
    }
#endif
    return std::max(1u, std::thread::hardware_concurrency());
}

std::FILE* openForWriting(const std::string& path) {
    return std::fopen(path.c_str(), "wb");
}

void makeBinary(std::FILE* /*stream*/) {}

void eraseLine(std::FILE* stream, std::size_t /*columns*/) {
    std::fputs("\r\033[K", stream);
}

bool isTerminal(std::FILE* stream) {
    return ::isatty(::fileno(stream)) == 1;
}

bool createExclusive(const std::string& path) {
    const int descriptor = openRetrying(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (descriptor < 0) {
        return false;
    }
    ::close(descriptor);
    return true;
}

bool syncFile(const std::string& path) {
    const int descriptor = openRetrying(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        return false;
    }
    // A file system that cannot sync (a pipe-like or read-only one) has
    // nothing more to make durable.
    const bool synced = ::fsync(descriptor) == 0 || errno == EINVAL || errno == EROFS;
    const int cause = errno;
    ::close(descriptor);
    errno = cause;
    return synced;
}

void syncFolder(const std::string& folder) {
    const int descriptor = openRetrying(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor >= 0) {
        ::fsync(descriptor);  // best effort: the renames are done either way
        ::close(descriptor);
    }
}

bool renameNoReplace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return true;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        return false;
    }
    // A file system without the flag: a hard link never replaces either.
    if (::link(from.c_str(), to.c_str()) != 0) {
        return false;
    }
    ::unlink(from.c_str());
    return true;
}

bool renameReplace(const std::string& from, const std::string& to) {
    return ::rename(from.c_str(), to.c_str()) == 0;
}

bool exchange(const std::string& first, const std::string& second) {
    return ::renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE) == 0;
}

FolderHandle::FolderHandle(FolderHandle&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

FolderHandle& FolderHandle::operator=(FolderHandle&& other) noexcept {
    if (this != &other) {
        if (handle_ >= 0) {
            ::close(static_cast<int>(handle_));
        }
        handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
}

FolderHandle::~FolderHandle() {
    if (handle_ >= 0) {
        ::close(static_cast<int>(handle_));
    }
}

bool FolderHandle::open(const std::string& folder) {
    const int descriptor = openRetrying(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) {
        return false;
    }
    handle_ = descriptor;
    return true;
}

std::string FolderHandle::pathOf(const std::string& name) const {
    return "/proc/self/fd/" + std::to_string(handle_) + "/" + name;
}

FolderLock::FolderLock(const std::string& folder) {
    const int descriptor = openRetrying(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) {
        return;
    }
    int locked;
    do {
        locked = ::flock(descriptor, LOCK_EX);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        ::close(descriptor);
        return;
    }
    handle_ = descriptor;
}

FolderLock::~FolderLock() {
    if (handle_ >= 0) {
        ::close(static_cast<int>(handle_));  // and with it the lock
    }
}

void raiseOpenFileLimit() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

std::optional<uint64_t> openFilesLeft() {
    const auto limit = openFileLimit();
    // Beyond this many, descriptors are no longer what limits the work.
    constexpr uint64_t kPlenty = 1 << 16;
    if (!limit || *limit > kPlenty) {
        return std::nullopt;
    }
    // The system lists the descriptors in use: a system call or two, where
    // asking after every number up to the limit costs one each (20,000
    // here, 10 ms at every start).
    uint64_t open = 0;
    if (DIR* listing = ::opendir("/proc/self/fd")) {
        while (const dirent* entry = ::readdir(listing)) {
            open += entry->d_name[0] != '.' ? 1 : 0;
        }
        ::closedir(listing);
        open -= open > 0 ? 1 : 0;  // the listing's own descriptor
    } else {
        // Descriptors are numbered from 0 up to the limit; count those in use.
        for (int descriptor = 0; static_cast<uint64_t>(descriptor) < *limit; ++descriptor) {
            if (::fcntl(descriptor, F_GETFD) != -1) {
                ++open;
            }
        }
    }
    return *limit > open ? *limit - open : 0;
}

uint64_t processId() {
    return static_cast<uint64_t>(::getpid());
}

void awaitTermination() {
    if (gTerminating.load()) {
        for (;;) {
            ::pause();
        }
    }
}

void onTermination(void (*cleanup)()) {
    gCleanup = cleanup;
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        struct sigaction action {};
        action.sa_handler = cleanupAndDie;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESETHAND;
        ::sigaction(signal, &action, nullptr);
    }
}

}  // namespace halocut::platform
