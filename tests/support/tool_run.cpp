/*
 * Runs a command in a forked child whose streams are redirected to files in a temporary folder,
 * waits for it, and reads those files back into a ToolRun. wrappedCommand builds the word list
 * that runCommand can take, and argvOf turns the words into the pointer array for execvp.
 * Separately, FifoGuard keeps a thread that opens FIFOs once a bound has passed; its stop flag is
 * shared under a mutex.
 */
#include "tool_run.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "toolkit.hpp"

namespace halotest {

// Splits at white space with no regard for quotes, so a wrapper argument cannot contain a space.
// With the wrapper "valgrind -q", program "p" and argument "a b", the words are valgrind, -q, p
// and "a b".
std::vector<std::string> wrappedCommand(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> words;
    if (const char* wrapper = std::getenv("HALOCUT_TEST_WRAPPER")) {
        std::istringstream stream(wrapper);
        for (std::string word; stream >> word;) {
            words.push_back(word);
        }
    }
    words.push_back(program);
    words.insert(words.end(), args.begin(), args.end());
    return words;
}

std::vector<char*> argvOf(std::vector<std::string>& words) {
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    return argv;
}

std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream stream(text);
    // "a\n\nb\n" gives "a", "" and "b": the final line end starts no further line.
    for (std::string line; std::getline(stream, line);) {
        out.push_back(line);
    }
    return out;
}

ToolRun runCommand(std::vector<std::string> words, const RunOptions& options) {
    TempDir capture;
    const std::string outPath = (capture / "stdout").string();
    const std::string errPath = (capture / "stderr").string();
    std::vector<char*> argv = argvOf(words);
    const pid_t child = fork();
    if (child == 0) {
        // Opened before chdir, so a relative `options.input` is resolved against the caller's
        // directory, not `options.cwd`.
        const int in = ::open(options.input.c_str(), O_RDONLY);
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0 || ::chdir(options.cwd.c_str()) != 0) {
            // _exit skips the exit handlers and stream buffers copied from the parent, which would
            // otherwise run or be written twice.
            _exit(127);
        }
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        // Only the three standard streams go with the program.
        for (const int descriptor : {in, out, err}) {
            if (descriptor > 2) {
                ::close(descriptor);
            }
        }
        // Set after the redirection, so that a very low limit cannot stop the capture files from
        // opening. When both options are set, `openFiles` wins.
        if (options.openFiles || options.softOpenFiles) {
            struct rlimit limit {};
            ::getrlimit(RLIMIT_NOFILE, &limit);
            if (options.openFiles) {
                limit.rlim_cur = limit.rlim_max = *options.openFiles;
            } else {
                limit.rlim_cur = *options.softOpenFiles;
            }
            if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
                _exit(126);
            }
        }
        ::execvp(argv[0], argv.data());
        _exit(127);
    }
    ToolRun run;
    if (child < 0) {
        return run;
    }
    // With no bound this is already past, but the blocking waitpid below never returns 0, so the
    // deadline is not consulted.
    const auto deadline = std::chrono::steady_clock::now() + options.timeout;
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(child, &status, options.timeout.count() > 0 ? WNOHANG : 0);
        if (done == child) {
            break;
        }
        if (done < 0) {
            return run;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            run.timedOut = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Exit code 3 stays 3; a kill by SIGKILL (9) at the bound gives 137.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // Read before returning, since `capture` deletes its folder on destruction.
    run.out = slurp(outPath);
    run.err = slurp(errPath);
    return run;
}

FifoGuard::FifoGuard(std::vector<std::filesystem::path> fifos, std::chrono::milliseconds bound)
    : fifos_(std::move(fifos)) {
    thread_ = std::thread([this, bound] {
        std::unique_lock lock(mutex_);
        auto wait = bound;
        // False means the wait ran out with no stop requested; true ends the thread.
        while (!stopping_.wait_for(lock, wait, [this] { return stopped_; })) {
            released_ = true;
            std::vector<int> writers;
            for (const auto& fifo : fifos_) {
                // O_RDWR lets the open succeed with no reader there, where a write-only
                // non-blocking open would fail.
                writers.push_back(::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
            }
            // Unlocked during the pause, so stop() can set its flag meanwhile; the next wait_for
            // tests the flag before sleeping.
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            for (const int writer : writers) {
                if (writer >= 0) {
                    ::close(writer);  // a waiting read now meets the end
                }
            }
            lock.lock();
            wait = std::chrono::seconds(1);
        }
    });
}

FifoGuard::~FifoGuard() {
    stop();
}

// The flag changes under the mutex so the notification cannot slip between the thread's test and
// its sleep. A second call, as from the destructor, finds nothing to join.
bool FifoGuard::stop() {
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    stopping_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
    return released_;
}

}  // namespace halotest
