// The PPM writer: P6, the header "P6\n<width> <height>\n255\n", then each
// index as the red, green and blue of its colour, rows top first.
//
// The stream is made in blocks of 1 MiB that fall on 1 MiB boundaries of
// it, the header in the first, and a file takes each in one write, as a
// plain copy with `dd bs=1M` writes (a pipe in smaller ones, below): a new
// file's pages are filled whole, and a stream without a buffer of its own
// copies nothing more (the table says so, formats.hpp). Given two threads or
// more, the three stages overlap: the caller's thread decodes the rows and
// gathers their indices in batches, one thread makes the batches' colours
// into blocks, another writes the blocks before them. Memory is a few
// batches and blocks, whatever the image's size.

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "format_entries.hpp"

namespace imageio {
namespace {

constexpr std::size_t kBlockBytes = std::size_t{1} << 20;
// A pair of pixels is stored as 8 bytes, the last two overwritten by the
// next pair: a block has room for the stores past its end.
constexpr std::size_t kBlockSlack = 8;
// Index batches of about a block's colours: a batch holds whole rows, at
// least one.
constexpr std::size_t kBatchIndices = kBlockBytes / 3;
// Blocks and batches handed between the stages, besides the one that each
// stage fills: one for the next stage to work on while another waits for
// it. A third made CUT to PPM no faster and cost 1.3 MiB more.
constexpr std::size_t kBuffersPerStage = 2;

using Buffer = std::vector<uint8_t>;

// A hand-over between two threads, closed by the side that fills it.
class Queue {
public:
    void push(Buffer buffer) {
        {
            std::lock_guard lock(mutex_);
            items_.push_back(std::move(buffer));
        }
        ready_.notify_one();
    }
    // The next buffer; nothing once closed and empty.
    std::optional<Buffer> pop() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return closed_ || !items_.empty(); });
        if (items_.empty()) {
            return std::nullopt;
        }
        Buffer buffer = std::move(items_.front());
        items_.pop_front();
        return buffer;
    }
    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        ready_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Buffer> items_;
    bool closed_ = false;
};

// Makes rows' colours into blocks of exactly kBlockBytes (the last one
// shorter), handing each full block to `emit`.
class BlockMaker {
public:
    // Each colour as the 4 bytes red, green, blue, 0 in memory order.
    std::array<uint32_t, 256> colours{};

    // `block`: the first block, which `header` starts.
    void start(Buffer block, const std::string& header) {
        block_ = std::move(block);
        block_.resize(kBlockBytes + kBlockSlack);
        std::memcpy(block_.data(), header.data(), header.size());
        used_ = header.size();
    }

    // `emit(Buffer&)` takes the full block and leaves an empty one in its
    // place; false stops.
    template <typename Emit>
    bool addRow(const uint8_t* indices, uint32_t width, Emit&& emit) {
        uint32_t x = 0;
        while (x < width) {
            // The pixels that reach the block's end, the last perhaps only
            // in part: its remaining bytes start the next block.
            const std::size_t room = kBlockBytes - used_;
            const uint32_t count =
                static_cast<uint32_t>(std::min<std::size_t>(width - x, (room + 2) / 3));
            colour(indices + x, count, block_.data() + used_);
            used_ += 3 * std::size_t{count};
            x += count;
            if (used_ >= kBlockBytes) {
                const std::size_t over = used_ - kBlockBytes;
                uint8_t carried[2];
                std::memcpy(carried, block_.data() + kBlockBytes, over);
                block_.resize(kBlockBytes);
                if (!emit(block_)) {
                    return false;
                }
                block_.resize(kBlockBytes + kBlockSlack);
                std::memcpy(block_.data(), carried, over);
                used_ = over;
            }
        }
        return true;
    }

    // The last block, shorter.
    Buffer& last() {
        block_.resize(used_);
        return block_;
    }

private:
    // One store per two pixels, through locals, so that the byte stores
    // cannot be taken to change the table or the row.
    void colour(const uint8_t* indices, uint32_t count, uint8_t* out) const {
        const uint32_t* table = colours.data();
        uint32_t x = 0;
        for (; x + 2 <= count; x += 2) {
            const uint64_t pair = table[indices[x]] | uint64_t{table[indices[x + 1]]} << 24;
            std::memcpy(out + 3 * std::size_t{x}, &pair, 8);
        }
        if (x < count) {
            std::memcpy(out + 3 * std::size_t{x}, &table[indices[x]], 4);
        }
    }

    Buffer block_;
    std::size_t used_ = 0;
};

// A file takes each block in one write, which fills its pages whole. A
// stream that cannot seek is a pipe (or a terminal): its reader wakes for
// each write, and 1 MiB writes to a pipe of 64 KiB take three times as
// long as writes of 8 KiB, which let the reader drain while the next comes.
constexpr std::size_t kPipeWriteBytes = std::size_t{8} << 10;

// False with errno once a write fails.
bool writeBlock(std::FILE* file, const Buffer& block, std::size_t writeBytes) {
    for (std::size_t at = 0; at < block.size(); at += writeBytes) {
        const std::size_t count = std::min(writeBytes, block.size() - at);
        if (std::fwrite(block.data() + at, 1, count, file) != count) {
            return false;
        }
    }
    return true;
}

std::string cannotWrite(int error) {
    return std::string("cannot write: ") + std::strerror(error);
}

class PpmWriter final : public IndexedImageWriter {
public:
    explicit PpmWriter(const WriterOptions& options) : overlapped_(options.threads >= 2) {}

    ~PpmWriter() override {
        if (colourThread_.joinable()) {
            // Stopped before the end: what is queued is dropped.
            stopped_ = true;
            batches_.close();
        }
    }

    bool begin(std::FILE* file, uint32_t width, uint32_t height, const drhalo::Colours& palette) override {
        file_ = file;
        writeBytes_ = std::fseek(file, 0, SEEK_CUR) == 0 ? kBlockBytes : kPipeWriteBytes;
        width_ = width;
        for (std::size_t i = 0; i < palette.size(); ++i) {
            const uint8_t bytes[4] = {palette[i].red, palette[i].green, palette[i].blue, 0};
            std::memcpy(&maker_.colours[i], bytes, 4);
        }
        maker_.start(Buffer{}, "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n");
        if (overlapped_) {
            batchRows_ = std::max<std::size_t>(1, kBatchIndices / std::max<uint32_t>(width, 1));
            for (std::size_t i = 0; i < kBuffersPerStage; ++i) {
                freeBatches_.push(Buffer{});
                freeBlocks_.push(Buffer{});
            }
            batch_.reserve(batchRows_ * width);
            writeThread_ = std::jthread([this] { writeBlocks(); });
            colourThread_ = std::jthread([this] { makeBlocks(); });
        }
        return true;
    }

    bool writeRow(const uint8_t* indices) override {
        if (!overlapped_) {
            return maker_.addRow(indices, width_, [&](Buffer& block) { return write(block); });
        }
        if (failed_) {
            return fail();
        }
        batch_.insert(batch_.end(), indices, indices + width_);
        if (batch_.size() >= batchRows_ * width_) {
            batches_.push(std::move(batch_));
            batch_ = *freeBatches_.pop();  // the colour thread gives every batch back
            batch_.clear();
        }
        return true;
    }

    bool finish() override {
        if (!overlapped_) {
            return write(maker_.last());
        }
        if (!batch_.empty()) {
            batches_.push(std::move(batch_));
        }
        batches_.close();
        colourThread_.join();
        writeThread_.join();
        return !failed_ || fail();
    }

private:
    bool write(const Buffer& bytes) {
        if (!writeBlock(file_, bytes, writeBytes_)) {
            error_ = cannotWrite(errno);
            return false;
        }
        return true;
    }

    // The writing thread's failure, told on the caller's.
    bool fail() {
        std::lock_guard lock(errorMutex_);
        error_ = cannotWrite(writeError_);
        return false;
    }

    // The colour thread: each batch's rows into blocks, each full block to
    // the writing thread, every batch given back.
    void makeBlocks() {
        const auto emit = [&](Buffer& block) {
            blocks_.push(std::move(block));
            block = *freeBlocks_.pop();  // the writing thread gives every block back
            return true;
        };
        while (std::optional<Buffer> batch = batches_.pop()) {
            if (!stopped_ && !failed_) {
                for (std::size_t at = 0; at < batch->size(); at += width_) {
                    maker_.addRow(batch->data() + at, width_, emit);
                }
            }
            freeBatches_.push(std::move(*batch));
        }
        if (!stopped_ && !failed_) {
            blocks_.push(std::move(maker_.last()));
        }
        blocks_.close();
    }

    // The writing thread: each block in turn, given back; after a failure
    // the rest are given back unwritten.
    void writeBlocks() {
        while (std::optional<Buffer> block = blocks_.pop()) {
            if (!stopped_ && !failed_ && !writeBlock(file_, *block, writeBytes_)) {
                {
                    std::lock_guard lock(errorMutex_);
                    writeError_ = errno;
                }
                failed_ = true;
            }
            freeBlocks_.push(std::move(*block));
        }
    }

    const bool overlapped_;
    std::FILE* file_ = nullptr;
    std::size_t writeBytes_ = kBlockBytes;
    uint32_t width_ = 0;
    BlockMaker maker_;  // the colour thread's, once it runs
    std::size_t batchRows_ = 1;
    Buffer batch_;  // the rows being gathered
    Queue batches_, freeBatches_, blocks_, freeBlocks_;
    std::atomic<bool> failed_{false};
    std::atomic<bool> stopped_{false};
    std::mutex errorMutex_;
    int writeError_ = 0;
    // Last: joined first, while the queues still stand; the writing thread
    // ends once the colour thread has closed its queue.
    std::jthread colourThread_, writeThread_;
};

}  // namespace

std::unique_ptr<IndexedImageWriter> makePpmWriter(const WriterOptions& options) {
    return std::make_unique<PpmWriter>(options);
}

}  // namespace imageio
