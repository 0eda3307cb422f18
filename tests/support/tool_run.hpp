// Runs a built program as a user runs it (fork and exec, no shell), with its
// standard output and error captured, within a time bound and, if asked, a
// limit on open files; and sets free a test that waits on a FIFO. POSIX only.
//
// HALOCUT_TEST_WRAPPER, when set, is put in front of the command line (split
// on spaces), e.g. "valgrind --error-exitcode=99 -q".
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace halotest {

struct ToolRun {
    int status = -1;  // exit status; 128 + signal when killed
    std::string out;
    std::string err;
    bool timedOut = false;  // killed at the time bound
};

struct RunOptions {
    std::filesystem::path cwd = std::filesystem::current_path();
    // What the program reads as standard input.
    std::filesystem::path input = "/dev/null";
    // Killed after this long, and reported as timed out; 0 for no bound.
    std::chrono::milliseconds timeout{0};
    // The limit on open files (soft and hard), when set.
    std::optional<uint64_t> openFiles;
    // The soft limit alone, below the hard one, when set.
    std::optional<uint64_t> softOpenFiles;
};

// `program` and `args` under the wrapper, if any.
std::vector<std::string> wrappedCommand(const std::string& program, const std::vector<std::string>& args);

// What execvp takes: pointers into `words`, which must outlive them.
std::vector<char*> argvOf(std::vector<std::string>& words);

std::string slurp(const std::filesystem::path& path);

// The lines of a program's output, without their line ends.
std::vector<std::string> lines(const std::string& text);

// Runs `words` with standard input from `options.input` (empty by default).
ToolRun runCommand(std::vector<std::string> words, const RunOptions& options = {});

// Should anything in this process still wait on one of `fifos` when `bound`
// has passed (an open for a writer, a read for data), a writer opens each of
// them for a moment, which sets the wait free with nothing to read; the
// case then fails by released() instead of hanging the run.
class FifoGuard {
public:
    FifoGuard(std::vector<std::filesystem::path> fifos, std::chrono::milliseconds bound);
    FifoGuard(const FifoGuard&) = delete;
    FifoGuard& operator=(const FifoGuard&) = delete;
    ~FifoGuard();
    // Ends the guard; true when it had to set a wait free.
    bool stop();

private:
    std::vector<std::filesystem::path> fifos_;
    std::mutex mutex_;
    std::condition_variable stopping_;
    bool stopped_ = false;
    std::atomic<bool> released_{false};
    std::thread thread_;
};

}  // namespace halotest
