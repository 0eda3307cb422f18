// A command-line program's process on POSIX systems: its arguments,
// processors, terminals, open-file limits, and its end by a signal.

#include <dirent.h>
#ifdef __linux__
#include <sched.h>
#endif
#include <fcntl.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <ctime>
#include <thread>

#include "system.hpp"

namespace drhalo::platform {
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

}  // namespace

std::vector<std::string> arguments(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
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

void makeBinary(std::FILE* /*stream*/) {}

void eraseLine(std::FILE* stream, std::size_t /*columns*/) {
    std::fputs("\r\033[K", stream);
}

bool isTerminal(std::FILE* stream) {
    return ::isatty(::fileno(stream)) == 1;
}

std::optional<uint64_t> openFileLimit() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return std::nullopt;
    }
    return static_cast<uint64_t>(limit.rlim_cur);
}

void raiseOpenFileLimit() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

void keepFreedMemory() {
#ifdef __GLIBC__
    // Blocks below 16 MiB come from the heaps, whose freed tops are kept up
    // to 64 MiB; fixed thresholds also end glibc's own adjustment of them.
    mallopt(M_MMAP_THRESHOLD, 16 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
#endif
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

}  // namespace drhalo::platform
