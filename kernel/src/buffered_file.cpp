#include "buffered_file.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "kova.h"
#include "test_control.hpp"

namespace kova::detail {
namespace {

// The read buffer starts on a cache line: the system's copy into it runs
// several times faster on some processors than into one that does not.
constexpr std::size_t kCacheLine = 64;

int64_t systemRead(OpenFile& file, uint8_t* buffer, uint32_t byteCount) {
    int64_t got = file.hasOffsets ? nativeReadAt(file.native, buffer, byteCount, file.position) : kNotPositional;
    if (got == kNotPositional) {
        file.hasOffsets = false;
        // Without offsets the system's position is where the last read ended.
        if (file.nativeEnd >= 0 && file.nativeEnd != file.position) {
            countSystemRead(-1);
            return -1;
        }
        got = nativeRead(file.native, buffer, byteCount);
    }
    countSystemRead(got);
    if (got > 0) {
        file.nativeEnd = file.position + got;
        // The first bytes are the ones the caller read and acted on, even
        // where the file has changed since.
        const std::vector<uint8_t>* head = file.systemFile ? &file.systemFile->bytes : nullptr;
        if (head != nullptr && file.position < static_cast<int64_t>(head->size())) {
            const auto from = static_cast<std::size_t>(file.position);
            std::memcpy(buffer, head->data() + from, std::min<std::size_t>(head->size() - from, got));
        }
    }
    return got;
}

uint32_t readMemory(OpenFile& file, uint8_t* out, uint32_t byteCount) {
    std::lock_guard lock(file.memory->mutex);
    const auto size = static_cast<int64_t>(file.memory->size());
    if (file.position >= size) {
        return 0;
    }
    const auto delivered = static_cast<uint32_t>(std::min<int64_t>(byteCount, size - file.position));
    std::memcpy(out, file.memory->data() + file.position, delivered);
    file.position += delivered;
    return delivered;
}

// The window of the next system read, from where it starts.
void chooseWindow(OpenFile& file) {
    const int64_t skipped = file.position - file.nativeEnd;
    if (file.nativeEnd < 0 || skipped < 0 || skipped >= kReadThroughBytes) {
        file.window = kMinReadWindow;
    } else {
        file.window = std::min(std::max(file.window, kMinReadWindow / 2) * 2, kMaxReadWindow);
    }
}

// A read buffer's block: one of 128 KiB of the handle's own, the most that
// most files' reads need; past that, one of kMaxReadWindow.
constexpr uint32_t kSmallBuffer = 128 * 1024;

// Blocks of the largest buffer that closed handles gave back, for the next
// handles to take. The allocator makes a block this large of fresh pages and
// returns them to the system when it is freed, so that every probe and load
// of a file past 1 MiB would pay for faulting in 512 KiB again (a probe of
// 1 MiB of noise: 0.30 ms against 0.13); a few are kept instead, at most
// kIdleLargeBlocks (4 MiB) in all.
class LargeBlocks {
public:
    static constexpr std::size_t kIdleLargeBlocks = 8;

    std::unique_ptr<uint8_t[]> take() {
        {
            std::lock_guard lock(mutex_);
            if (!idle_.empty()) {
                std::unique_ptr<uint8_t[]> block = std::move(idle_.back());
                idle_.pop_back();
                return block;
            }
        }
        // Left uninitialized: reads fill it. (new[], not
        // make_unique_for_overwrite, which WebAssembly's C++ library lacks.)
        return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[kMaxReadWindow + kCacheLine - 1]);
    }

    void giveBack(std::unique_ptr<uint8_t[]> block) {
        std::lock_guard lock(mutex_);
        if (idle_.size() < kIdleLargeBlocks) {
            idle_.push_back(std::move(block));
        }
    }

private:
    std::mutex mutex_;
    std::vector<std::unique_ptr<uint8_t[]>> idle_;
};

// Never destroyed: a handle may still close while the process exits.
LargeBlocks& largeBlocks() {
    static auto* blocks = new LargeBlocks;
    return *blocks;
}

// Room in the read buffer for a window; false without memory.
bool holdWindow(OpenFile& file) {
    if (file.bufferCapacity >= file.window) {
        return true;
    }
    const bool large = file.window > kSmallBuffer;
    std::unique_ptr<uint8_t[]> block;
    if (large) {
        block = largeBlocks().take();
    } else {
        block.reset(new (std::nothrow) uint8_t[kSmallBuffer + kCacheLine - 1]);
    }
    if (!block) {
        return false;
    }
    const auto address = reinterpret_cast<uintptr_t>(block.get());
    file.buffer = block.get() + (kCacheLine - address % kCacheLine) % kCacheLine;
    file.bufferBlock = std::move(block);
    file.bufferCapacity = large ? kMaxReadWindow : kSmallBuffer;
    file.bufferLength = 0;
    return true;
}

// Passes the gathered bytes to the system. Their space is reserved, so only
// an I/O error can fail here; false then, with the bytes dropped.
bool flushPending(OpenFile& file) {
    if (file.pendingLength == 0) {
        return true;
    }
    uint32_t done = 0;
    while (done < file.pendingLength) {
        const int64_t put = nativeWriteAt(file.native, file.pending.get() + done, file.pendingLength - done,
                                          file.pendingStart + done);
        countSystemWrite(put);
        if (put <= 0) {
            break;
        }
        done += static_cast<uint32_t>(put);
    }
    const bool complete = done == file.pendingLength;
    file.pendingLength = 0;
    return complete;
}

uint32_t writeMemory(OpenFile& file, const uint8_t* in, uint32_t byteCount) {
    std::lock_guard lock(file.memory->mutex);
    std::vector<uint8_t>& bytes = file.memory->bytes;
    if (file.append) {
        file.position = static_cast<int64_t>(bytes.size());
    }
    const auto end = static_cast<std::size_t>(file.position) + byteCount;
    if (end > bytes.size()) {
        try {
            bytes.resize(end);
        } catch (const std::bad_alloc&) {
            return 0;  // no memory: the write fails at this call, as on a full disk
        }
    }
    std::memcpy(bytes.data() + file.position, in, byteCount);
    file.position += byteCount;
    return byteCount;
}

// Writes at the position, straight to the system.
uint32_t writeThrough(OpenFile& file, const uint8_t* in, uint32_t byteCount) {
    uint32_t done = 0;
    while (done < byteCount) {
        int64_t put = kNotPositional;
        if (file.hasOffsets && !file.append) {
            put = nativeWriteAt(file.native, in + done, byteCount - done, file.position);
            if (put == kNotPositional) {
                file.hasOffsets = false;
                file.writeBehind = false;
            }
        }
        if (put == kNotPositional) {
            put = nativeWrite(file.native, in + done, byteCount - done);
        }
        countSystemWrite(put);
        if (put <= 0) {
            break;  // the caller sees the shortfall at this call
        }
        done += static_cast<uint32_t>(put);
        file.position += put;
    }
    if (file.append && file.hasOffsets) {
        const int64_t position = nativePosition(file.native);
        if (position >= 0) {
            file.position = position;
        }
    }
    return done;
}

// Takes a short write into the gathered bytes when its disk space is
// reserved; false when it must go through at once.
bool gatherWrite(OpenFile& file, const uint8_t* in, uint32_t byteCount) {
    if (!file.writeBehind || byteCount >= kWriteBehindBytes) {
        return false;
    }
    if (file.pendingLength > 0 && (file.position != file.pendingStart + file.pendingLength ||
                                   file.pendingLength + byteCount > kWriteBehindBytes)) {
        if (!flushPending(file)) {
            file.writeBehind = false;
            return false;
        }
    }
    const int64_t end = file.position + byteCount;
    if (!file.reserved || file.position < file.reservedStart || end > file.reservedEnd) {
        // Without a reservation, every write from here on goes through at
        // once, so that a full disk shows at the write that meets it.
        if (!nativeReserve(file.native, file.position, end - file.position + kReserveAhead)) {
            file.writeBehind = false;
            flushPending(file);
            return false;
        }
        file.reserved = true;
        file.reservedStart = file.position;
        file.reservedEnd = end + kReserveAhead;
    }
    if (!file.pending) {
        file.pending = std::unique_ptr<uint8_t[]>(new uint8_t[kWriteBehindBytes]);
    }
    if (file.pendingLength == 0) {
        file.pendingStart = file.position;
    }
    std::memcpy(file.pending.get() + file.pendingLength, in, byteCount);
    file.pendingLength += byteCount;
    file.position += byteCount;
    return true;
}

}  // namespace

OpenFile::~OpenFile() {
    if (bufferCapacity == kMaxReadWindow) {
        largeBlocks().giveBack(std::move(bufferBlock));
    }
    if (nativeOpened) {
        flushPending(*this);
        if (reserved) {
            nativeReleaseReserve(native);
        }
        nativeClose(native);
    }
}

uint32_t readFile(OpenFile& file, uint8_t* out, uint32_t byteCount) {
    if (!file.readable) {
        return 0;
    }
    if (file.memory) {
        return readMemory(file, out, byteCount);
    }
    flushPending(file);  // a read sees every byte written before it
    uint32_t done = 0;
    while (done < byteCount) {
        const uint32_t wanted = byteCount - done;
        if (file.position >= file.bufferStart && file.position < file.bufferStart + file.bufferLength) {
            const auto skip = static_cast<uint32_t>(file.position - file.bufferStart);
            const uint32_t take = std::min(wanted, file.bufferLength - skip);
            std::memcpy(out + done, file.buffer + skip, take);
            done += take;
            file.position += take;
            continue;
        }
        chooseWindow(file);
        if (wanted >= file.window || !holdWindow(file)) {
            // Large reads go straight to the caller's buffer.
            const int64_t got = systemRead(file, out + done, wanted);
            if (got <= 0) {
                break;
            }
            done += static_cast<uint32_t>(got);
            file.position += got;
            continue;
        }
        const int64_t got = systemRead(file, file.buffer, file.window);
        if (got <= 0) {
            break;
        }
        file.bufferStart = file.position;
        file.bufferLength = static_cast<uint32_t>(got);
    }
    return done;
}

uint32_t writeFile(OpenFile& file, const uint8_t* in, uint32_t byteCount) {
    if (!file.writable) {
        return 0;
    }
    if (file.memory) {
        return writeMemory(file, in, byteCount);
    }
    // What was buffered may be overwritten now.
    file.bufferLength = 0;
    file.nativeEnd = -1;
    if (gatherWrite(file, in, byteCount)) {
        return byteCount;
    }
    // Gathered bytes go first, so that the file is written in order.
    flushPending(file);
    return writeThrough(file, in, byteCount);
}

int64_t seekFile(OpenFile& file, int64_t offset, int32_t origin) {
    int64_t base = 0;
    switch (origin) {
        case KOVA_SEEK_SET:
            break;
        case KOVA_SEEK_CUR:
            base = file.position;
            break;
        case KOVA_SEEK_END:
            if (file.memory) {
                std::lock_guard lock(file.memory->mutex);
                base = static_cast<int64_t>(file.memory->size());
            } else {
                flushPending(file);
                base = nativeSize(file.native);
            }
            if (base < 0) {
                return -1;
            }
            break;
        default:
            return -1;
    }
    int64_t target = 0;
    if (__builtin_add_overflow(base, offset, &target) || target < 0) {
        return -1;
    }
    // Positions are the kernel's own: a seek costs no system call, and one
    // that lands inside the read buffer is served from it.
    if (file.memory || file.hasOffsets) {
        file.position = target;
        return target;
    }
    // A pipe moves only forward, by reading; back only within the buffer.
    if (target >= file.bufferStart && target <= file.bufferStart + file.bufferLength) {
        file.position = target;
        return target;
    }
    if (target < file.position) {
        return -1;
    }
    std::array<uint8_t, 4096> scratch;
    while (file.position < target) {
        const auto step = static_cast<uint32_t>(std::min<int64_t>(scratch.size(), target - file.position));
        if (readFile(file, scratch.data(), step) != step) {
            return -1;
        }
    }
    return target;
}

}  // namespace kova::detail
