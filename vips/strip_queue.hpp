// Rows handed from one thread to another a strip at a time.
//
// The host library pushes a CUT image's rows through a callback for as long
// as a load runs, and a save pulls them through one; libvips pulls strips
// from a loader and pushes them into a saver. The two sides meet here: one
// thread puts strips in, one takes them out, and at most `capacity` strips
// wait between them, so that the memory in flight stays a few strips
// whatever the image's height. Either side may stop the other.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace halovips {

// `rows` rows of `rowBytes` bytes from row `top` on.
struct Strip {
    uint32_t top = 0;
    uint32_t rows = 0;
    std::vector<uint8_t> bytes;
};

class StripQueue {
public:
    explicit StripQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
    StripQueue(const StripQueue&) = delete;
    StripQueue& operator=(const StripQueue&) = delete;

    // The producer's next strip, waiting while `capacity` strips wait. False
    // once the consumer has cancelled: the strip is dropped, and the
    // producer should stop.
    bool push(Strip strip) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return cancelled_ || strips_.size() < capacity_; });
        if (cancelled_) {
            return false;
        }
        strips_.push_back(std::move(strip));
        changed_.notify_all();
        return true;
    }

    // The producer has no more strips: all of them, or, with `failure`, why
    // the rest will not come. The first call counts.
    void close(std::optional<std::string> failure = std::nullopt) {
        std::lock_guard lock(mutex_);
        if (!closed_) {
            closed_ = true;
            failure_ = std::move(failure);
        }
        changed_.notify_all();
    }

    // The consumer's next strip, waiting for it; nothing once the producer
    // has closed and every strip is taken (then failure() says why, if the
    // rows did not all come) or the consumer has cancelled.
    std::optional<Strip> pop() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return cancelled_ || closed_ || !strips_.empty(); });
        if (cancelled_ || strips_.empty()) {
            return std::nullopt;
        }
        Strip strip = std::move(strips_.front());
        strips_.pop_front();
        changed_.notify_all();
        return strip;
    }

    // The consumer wants no more: a waiting push() returns false, and so
    // does every later one.
    void cancel() {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
        strips_.clear();
        changed_.notify_all();
    }

    std::optional<std::string> failure() const {
        std::lock_guard lock(mutex_);
        return failure_;
    }

    // A strip's buffer back for the producer's next strip, so that a long
    // image reuses a few buffers instead of allocating one for every strip.
    void recycle(std::vector<uint8_t> bytes) {
        std::lock_guard lock(mutex_);
        if (spare_.size() < capacity_ + 1) {
            spare_.push_back(std::move(bytes));
        }
    }
    // A buffer of `size` bytes, a recycled one where there is one.
    std::vector<uint8_t> buffer(std::size_t size) {
        std::vector<uint8_t> bytes;
        {
            std::lock_guard lock(mutex_);
            if (!spare_.empty()) {
                bytes = std::move(spare_.back());
                spare_.pop_back();
            }
        }
        bytes.resize(size);
        return bytes;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Strip> strips_;
    std::vector<std::vector<uint8_t>> spare_;
    const std::size_t capacity_;
    bool closed_ = false;
    bool cancelled_ = false;
    std::optional<std::string> failure_;
};

}  // namespace halovips
