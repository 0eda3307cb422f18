/*
 * Spreads numbered pieces of work over a pool of threads while the calling thread does the
 * printing. Workers claim indices from an atomic counter, then store each report in its slot and
 * raise `done` under the mutex. The caller sleeps on the condition variable and prints the slots
 * in index order, so a slow piece holds back the reports after it.
 */
#include "jobs.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform.hpp"

namespace halocut {
namespace {

constexpr int kBarCells = 30;

// Draws the bar over the line; returns its width in columns.
std::size_t drawBar(std::size_t done, std::size_t total) {
    // A total of zero counts as full; otherwise the division rounds down: 7 of 20 gives 210 / 20 =
    // 10 cells.
    const auto filled = static_cast<int>(total == 0 ? kBarCells : done * kBarCells / total);
    std::string bar = "\r[";
    bar.append(static_cast<std::size_t>(filled), '#');
    bar.append(static_cast<std::size_t>(kBarCells - filled), ' ');
    bar += "] " + std::to_string(done) + "/" + std::to_string(total);
    std::fputs(bar.c_str(), stderr);
    std::fflush(stderr);
    return bar.size() - 1;
}

void clearBar(std::size_t columns) {
    platform::eraseLine(stderr, columns);
}

}  // namespace

std::size_t runAll(std::size_t count, unsigned jobs, bool progress, const std::function<Report(std::size_t)>& work) {
    std::vector<std::optional<Report>> reports(count);
    std::mutex mutex;
    std::condition_variable finished;
    std::atomic<std::size_t> next{0};
    std::size_t done = 0;

    const auto worker = [&] {
        for (std::size_t i = next++; i < count; i = next++) {
            Report report = work(i);
            std::lock_guard lock(mutex);
            reports[i] = std::move(report);
            ++done;
            finished.notify_one();
        }
    };
    // Zero jobs still means one thread, and 8 jobs for 3 pieces start 3. With no pieces none
    // start, and the loop below never waits.
    const unsigned threads = static_cast<unsigned>(std::min<std::size_t>(jobs == 0 ? 1 : jobs, count));
    std::vector<std::jthread> pool;
    for (unsigned t = 0; t < threads; ++t) {
        pool.emplace_back(worker);
    }

    std::size_t printed = 0;
    std::size_t failed = 0;
    std::size_t seen = 0;
    std::size_t barColumns = 0;
    std::unique_lock lock(mutex);
    while (printed < count) {
        // Comparing counts catches reports finished before this wait began, whose notification
        // found nobody waiting.
        finished.wait(lock, [&] { return done != seen; });
        seen = done;
        // Stops at the first gap: with 0 and 2 in, 0 is printed and 2 waits for 1.
        while (printed < count && reports[printed]) {
            Report& report = *reports[printed];
            if (progress && !(report.out.empty() && report.err.empty())) {
                clearBar(barColumns);
            }
            std::fwrite(report.out.data(), 1, report.out.size(), stdout);
            std::fflush(stdout);
            std::fwrite(report.err.data(), 1, report.err.size(), stderr);
            failed += report.failed ? 1 : 0;
            reports[printed].reset();
            ++printed;
        }
        if (progress) {
            barColumns = drawBar(done, count);
        }
    }
    lock.unlock();
    pool.clear();
    if (progress) {
        clearBar(barColumns);
        std::fflush(stderr);
    }
    return failed;
}

}  // namespace halocut
