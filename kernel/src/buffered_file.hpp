// An open file as a handle holds it: a memory file, or a system file read
// through a buffer of its own and written through gathered writes.
//
// What a handle may hold at once: a read buffer of 128 KiB, or of
// kMaxReadWindow (512 KiB) once its reads have grown the window past that,
// and, writing a regular file, gathered writes of at most kWriteBehindBytes
// (256 KiB).
#pragma once

#include <cstdint>
#include <memory>

#include "file_layer.hpp"
#include "memory_files.hpp"

namespace kova::detail {

// Each system read fills a window of the file, which starts small and
// doubles, up to the largest, while every read starts at or a little after
// the end of the one before. That is a file read in order, and also a walk
// over row records that reads each record's first bytes and seeks past the
// rest: once the window is longer than a record, the seeks land inside the
// buffer, and the walk makes one system read per window, not one per
// record. "A little" is less than kReadThroughBytes, more than a row
// record's 65,537 bytes. Any other read (the first, one behind the last, or
// one far ahead) starts over at the smallest window, so that a reader that
// looks at a few bytes here and there is never read far past what it asked
// for.
constexpr uint32_t kMinReadWindow = 256;
constexpr uint32_t kMaxReadWindow = 512 * 1024;
constexpr int64_t kReadThroughBytes = 128 * 1024;
// Writes shorter than this gather in a buffer of this size and reach the
// system together: a write call costs the file system far more than a row's
// bytes. They gather only over disk space reserved ahead, kReserveAhead at a
// time, so that a full disk still shows at the write that meets it.
constexpr uint32_t kWriteBehindBytes = 256 * 1024;
constexpr int64_t kReserveAhead = 4 * 1024 * 1024;

struct OpenFile {
    NativeFile native{};
    bool nativeOpened = false;  // a failed open holds no descriptor: 0 is some other file's
    std::shared_ptr<MemoryFile> memory;
    // The memory file whose system file `native` is (not closed here), and
    // whose first bytes reads give in place of the file's.
    std::shared_ptr<const MemoryFile> systemFile;
    bool readable = false;
    bool writable = false;
    bool append = false;
    bool hasOffsets = true;
    int64_t position = 0;

    // The read buffer: the file's bytes at [bufferStart, bufferStart +
    // bufferLength), in `buffer`'s first bufferLength of bufferCapacity bytes.
    std::unique_ptr<uint8_t[]> bufferBlock;
    uint8_t* buffer = nullptr;  // bufferBlock's first byte on a cache line
    uint32_t bufferCapacity = 0;
    int64_t bufferStart = 0;
    uint32_t bufferLength = 0;
    int64_t nativeEnd = -1;  // where the last read from the system ended
    uint32_t window = kMinReadWindow;

    // Gathered writes: bytes at [pendingStart, pendingStart + pendingLength)
    // not yet passed to the system, over the reserved [reservedStart,
    // reservedEnd). Only for regular files written at offsets.
    bool writeBehind = false;
    std::unique_ptr<uint8_t[]> pending;
    int64_t pendingStart = 0;
    uint32_t pendingLength = 0;
    int64_t reservedStart = 0;
    int64_t reservedEnd = 0;
    bool reserved = false;

    OpenFile() = default;
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    // Passes gathered writes on, gives back unused reserved space, and
    // closes a system file the handle opened.
    ~OpenFile();
};

// Up to `byteCount` bytes at the position, which moves past them; fewer at
// the end of the file or on an error.
uint32_t readFile(OpenFile& file, uint8_t* out, uint32_t byteCount);
// `byteCount` bytes at the position, or fewer when the write failed.
uint32_t writeFile(OpenFile& file, const uint8_t* in, uint32_t byteCount);
// The new position, or -1.
int64_t seekFile(OpenFile& file, int64_t offset, int32_t origin);

}  // namespace kova::detail
