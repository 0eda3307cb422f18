// The stand-in KOVA kernel: buffered files, memory files (kova_memory.h),
// tracked allocation, palettes, the module-load hook, and the test control of
// kova_test.h.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#if __has_include(<memory_resource>)
#include <memory_resource>
#define KOVA_BLOCK_POOL 1
#endif
#include <mutex>
#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "file_layer.hpp"
#include "host_records.h"
#include "kova.h"
#include "kova_memory.h"
#include "kova_test.h"

namespace {

using kova::test::Call;
using kova::test::Fault;
using kova::test::Op;

// A read that starts where the last one ended doubles the window up to the
// largest. So does one that starts a little after it: a forward skip shorter
// than kReadThroughBytes (a walk over short row records) costs less read
// through than a system call of its own per record. A read after a longer
// forward skip (a walk over long records, which looks at a record's first
// bytes only) takes kSkipReadWindow, so that the walk touches one or two
// cache lines of each record and reads a small part of the file. Any other
// read (the first, or one behind the last) takes kMinReadWindow.
constexpr uint32_t kSkipReadWindow = 32;
constexpr uint32_t kMinReadWindow = 256;
constexpr uint32_t kMaxReadWindow = 128 * 1024;
constexpr int64_t kReadThroughBytes = 4096;
// Writes shorter than this gather in a buffer of this size and reach the
// system together: a write call costs the file system far more than a row's
// bytes. They gather only over disk space reserved ahead, kReserveAhead at a
// time, so that a full disk still shows at the write that meets it.
constexpr uint32_t kWriteBehindBytes = 256 * 1024;
constexpr int64_t kReserveAhead = 4 * 1024 * 1024;
constexpr std::u16string_view kMemoryPrefix = u"" KOVA_MEMORY_PREFIX;

// A memory file: bytes of its own, or the caller's borrowed ones, read-only;
// or a system file that the caller opened, read-only, whose first bytes
// (`bytes`) are the ones the caller read from it.
struct MemoryFile {
    std::mutex mutex;
    std::vector<uint8_t> bytes;
    const uint8_t* borrowed = nullptr;
    std::size_t borrowedSize = 0;
    bool isBorrowed = false;
    kova::detail::NativeFile system{};
    bool isSystem = false;

    MemoryFile() = default;
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;
    ~MemoryFile() {
        if (isSystem) {
            kova::detail::nativeClose(system);
        }
    }

    std::size_t size() const { return isBorrowed ? borrowedSize : bytes.size(); }
    const uint8_t* data() const { return isBorrowed ? borrowed : bytes.data(); }
    bool readOnly() const { return isBorrowed || isSystem; }
};

struct OpenFile;
// Passes gathered writes to the system and gives back unused reserved space.
void settleWrites(OpenFile& file);

struct OpenFile {
    kova::detail::NativeFile native{};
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

    std::unique_ptr<uint8_t[]> buffer;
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
    ~OpenFile() {
        if (nativeOpened) {
            settleWrites(*this);
            kova::detail::nativeClose(native);
        }
    }
};

struct HandleTable {
    std::mutex mutex;
    std::unordered_map<FileHandle, std::shared_ptr<OpenFile>> files;
    FileHandle next = 1;  // never 0 or -1
};

struct BlockInfo {
    uint64_t bytes;
    int32_t line;
    const std::u16string* path;  // in its BlockShard::paths
};

// One shard of the block table: the blocks whose addresses fall to it. A
// cache line of its own, so that neighbouring shards' locks never share one.
struct alignas(64) BlockShard {
    std::mutex mutex;
    // Blocks come and go once per row; their entries come from a pool of
    // their own rather than the general heap, under the shard's mutex. The
    // WebAssembly build's C++ library has no memory resources: there they
    // come from the heap.
#if defined(KOVA_BLOCK_POOL)
    std::pmr::unsynchronized_pool_resource entries;
    std::pmr::unordered_map<void*, BlockInfo> live{&entries};
#else
    std::unordered_map<void*, BlockInfo> live;
#endif
    // Each caller's source path once: a filter allocates once per row from
    // the same few places, and a copy of the path per block would cost more
    // than the block.
    std::set<std::u16string, std::less<>> paths;

    const std::u16string* lastPath = nullptr;

    // The path as stored once; called with the mutex held.
    const std::u16string* internPath(const KovaChar* path) {
        if (path == nullptr) {
            path = u"";
        }
        // Most calls repeat the last path: compare in place, one pass, never
        // reading past the caller's terminator.
        if (lastPath != nullptr) {
            std::size_t i = 0;
            while (i < lastPath->size() && path[i] == (*lastPath)[i]) {
                ++i;
            }
            if (i == lastPath->size() && path[i] == 0) {
                return lastPath;
            }
        }
        const std::u16string_view name(path);
        auto found = paths.find(name);
        if (found == paths.end()) {
            found = paths.emplace(name).first;
        }
        lastPath = &*found;
        return lastPath;
    }
};

// The live blocks, split by address into shards that lock apart: a host
// loads many files at once, each allocating and freeing a row buffer per row,
// and one lock for them all would queue every load behind the others. A block
// is found again by its address alone, so its free (or a second free) always
// meets the shard that holds it.
struct BlockTable {
    static constexpr std::size_t kShardBits = 6;
    std::array<BlockShard, std::size_t{1} << kShardBits> shards;

    BlockShard& shardOf(const void* memory) {
        // Fibonacci hashing: the allocator hands out addresses on a few
        // strides, and the product's top bits spread every one of them.
        const auto address = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(memory));
        return shards[(address * 0x9E3779B97F4A7C15ull) >> (64 - kShardBits)];
    }
};

struct ArmedFault {
    Op op;
    uint32_t nth;
    Fault fault;
};

struct Control {
    // Set by the first use of the test control; until then each call costs
    // one relaxed load of it.
    std::atomic<bool> active{false};
    std::mutex mutex;
    std::array<uint32_t, kova::test::kOpCount> counts{};
    std::vector<ArmedFault> faults;
    bool logging = false;
    std::vector<Call> log;
    kova::test::ModuleLoadCall lastModuleLoad;
    intptr_t moduleLoadResult = 1;
    std::function<void(void*)> convertAction;
    std::atomic<uint64_t> readCalls{0};
    std::atomic<uint64_t> bytesRead{0};
    std::atomic<uint64_t> writeCalls{0};
    std::atomic<uint64_t> bytesWritten{0};
};

// Never destroyed: a host may still call in while the process exits.
HandleTable& handleTable() {
    static auto* table = new HandleTable;
    return *table;
}

BlockTable& blockTable() {
    static auto* table = new BlockTable;
    return *table;
}

Control& control() {
    static auto* state = new Control;
    return *state;
}

// The memory files, by folder: "mem:N/NAME" is files[N][NAME].
struct MemoryStore {
    std::mutex mutex;
    std::unordered_map<uint32_t, std::map<std::u16string, std::shared_ptr<MemoryFile>, std::less<>>> folders;
    uint32_t lastFolder = 0;
};

MemoryStore& memoryStore() {
    static auto* store = new MemoryStore;
    return *store;
}

bool isMemoryPath(std::u16string_view path) {
    return path.substr(0, kMemoryPrefix.size()) == kMemoryPrefix;
}

// The folder and name of a memory file's path; false unless it has the form
// "mem:N/NAME" with N a folder number and NAME not empty.
bool splitMemoryPath(std::u16string_view path, uint32_t& folder, std::u16string_view& name) {
    if (!isMemoryPath(path)) {
        return false;
    }
    path.remove_prefix(kMemoryPrefix.size());
    uint64_t number = 0;
    std::size_t digits = 0;
    while (digits < path.size() && path[digits] >= u'0' && path[digits] <= u'9' && digits < 10) {
        number = number * 10 + (path[digits] - u'0');
        ++digits;
    }
    if (digits == 0 || number == 0 || number > UINT32_MAX || digits >= path.size() || path[digits] != u'/') {
        return false;
    }
    folder = static_cast<uint32_t>(number);
    name = path.substr(digits + 1);
    return !name.empty();
}

// Stores `file` under `path`; -1 for a path that names no file in a folder
// that exists.
int32_t putMemoryFile(const KovaChar* path, std::shared_ptr<MemoryFile> file) {
    uint32_t folder = 0;
    std::u16string_view name;
    if (path == nullptr || !splitMemoryPath(path, folder, name)) {
        return -1;
    }
    MemoryStore& store = memoryStore();
    std::lock_guard lock(store.mutex);
    const auto found = store.folders.find(folder);
    if (found == store.folders.end()) {
        return -1;
    }
    found->second.insert_or_assign(std::u16string(name), std::move(file));
    return 0;
}

std::shared_ptr<MemoryFile> findMemoryFile(const KovaChar* path) {
    uint32_t folder = 0;
    std::u16string_view name;
    if (path == nullptr || !splitMemoryPath(path, folder, name)) {
        return nullptr;
    }
    MemoryStore& store = memoryStore();
    std::lock_guard lock(store.mutex);
    const auto found = store.folders.find(folder);
    if (found == store.folders.end()) {
        return nullptr;
    }
    const auto file = found->second.find(name);
    return file == found->second.end() ? nullptr : file->second;
}

std::u16string copyPath(const KovaChar* path) {
    return path == nullptr ? std::u16string() : std::u16string(path);
}

// Counts the call and gives the fault armed for it, if any.
std::optional<Fault> enter(Op op) {
    Control& state = control();
    if (!state.active.load(std::memory_order_relaxed)) {
        return std::nullopt;
    }
    std::lock_guard lock(state.mutex);
    const uint32_t nth = ++state.counts[static_cast<int>(op)];
    for (const ArmedFault& armed : state.faults) {
        if (armed.op == op && armed.nth == nth) {
            return armed.fault;
        }
    }
    return std::nullopt;
}

void throwFault(Op op) {
    throw kova::test::InjectedFault(std::string("injected fault in ") + kova::test::opName(op));
}

bool logging() {
    Control& state = control();
    if (!state.active.load(std::memory_order_relaxed)) {
        return false;
    }
    std::lock_guard lock(state.mutex);
    return state.logging;
}

void record(Call call) {
    Control& state = control();
    std::lock_guard lock(state.mutex);
    if (state.logging) {
        state.log.push_back(std::move(call));
    }
}

std::shared_ptr<OpenFile> findFile(FileHandle handle) {
    HandleTable& table = handleTable();
    std::lock_guard lock(table.mutex);
    const auto found = table.files.find(handle);
    return found == table.files.end() ? nullptr : found->second;
}

int64_t systemRead(OpenFile& file, uint8_t* buffer, uint32_t byteCount) {
    Control& state = control();
    state.readCalls.fetch_add(1, std::memory_order_relaxed);
    int64_t got = file.hasOffsets ? kova::detail::nativeReadAt(file.native, buffer, byteCount, file.position)
                                  : kova::detail::kNotPositional;
    if (got == kova::detail::kNotPositional) {
        file.hasOffsets = false;
        // Without offsets the system's position is where the last read ended.
        if (file.nativeEnd >= 0 && file.nativeEnd != file.position) {
            return -1;
        }
        got = kova::detail::nativeRead(file.native, buffer, byteCount);
    }
    if (got > 0) {
        state.bytesRead.fetch_add(static_cast<uint64_t>(got), std::memory_order_relaxed);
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

bool flushPending(OpenFile& file);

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
            std::memcpy(out + done, file.buffer.get() + skip, take);
            done += take;
            file.position += take;
            continue;
        }
        const int64_t skipped = file.position - file.nativeEnd;
        if (file.nativeEnd < 0 || skipped < 0) {
            file.window = kMinReadWindow;
        } else if (skipped < kReadThroughBytes) {
            file.window = std::min(std::max(file.window, kMinReadWindow / 2) * 2, kMaxReadWindow);
        } else {
            file.window = kSkipReadWindow;
        }
        if (wanted >= file.window) {
            // Large reads go straight to the caller's buffer.
            const int64_t got = systemRead(file, out + done, wanted);
            if (got <= 0) {
                break;
            }
            done += static_cast<uint32_t>(got);
            file.position += got;
            continue;
        }
        if (!file.buffer) {
            // Left uninitialized: reads fill it. (new[], not
            // make_unique_for_overwrite, which WebAssembly's C++ library lacks.)
            file.buffer = std::unique_ptr<uint8_t[]>(new uint8_t[kMaxReadWindow]);
        }
        const int64_t got = systemRead(file, file.buffer.get(), file.window);
        if (got <= 0) {
            break;
        }
        file.bufferStart = file.position;
        file.bufferLength = static_cast<uint32_t>(got);
    }
    return done;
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
    Control& state = control();
    uint32_t done = 0;
    while (done < byteCount) {
        state.writeCalls.fetch_add(1, std::memory_order_relaxed);
        int64_t put = kova::detail::kNotPositional;
        if (file.hasOffsets && !file.append) {
            put = kova::detail::nativeWriteAt(file.native, in + done, byteCount - done, file.position);
            if (put == kova::detail::kNotPositional) {
                file.hasOffsets = false;
                file.writeBehind = false;
            }
        }
        if (put == kova::detail::kNotPositional) {
            put = kova::detail::nativeWrite(file.native, in + done, byteCount - done);
        }
        if (put <= 0) {
            break;  // the caller sees the shortfall at this call
        }
        state.bytesWritten.fetch_add(static_cast<uint64_t>(put), std::memory_order_relaxed);
        done += static_cast<uint32_t>(put);
        file.position += put;
    }
    if (file.append && file.hasOffsets) {
        const int64_t position = kova::detail::nativePosition(file.native);
        if (position >= 0) {
            file.position = position;
        }
    }
    return done;
}

// Passes the gathered bytes to the system. Their space is reserved, so only
// an I/O error can fail here; false then, with the bytes dropped.
bool flushPending(OpenFile& file) {
    if (file.pendingLength == 0) {
        return true;
    }
    Control& state = control();
    uint32_t done = 0;
    while (done < file.pendingLength) {
        state.writeCalls.fetch_add(1, std::memory_order_relaxed);
        const int64_t put = kova::detail::nativeWriteAt(file.native, file.pending.get() + done,
                                                        file.pendingLength - done, file.pendingStart + done);
        if (put <= 0) {
            break;
        }
        state.bytesWritten.fetch_add(static_cast<uint64_t>(put), std::memory_order_relaxed);
        done += static_cast<uint32_t>(put);
    }
    const bool complete = done == file.pendingLength;
    file.pendingLength = 0;
    return complete;
}

void settleWrites(OpenFile& file) {
    flushPending(file);
    if (file.reserved) {
        kova::detail::nativeReleaseReserve(file.native);
        file.reserved = false;
    }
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
        if (!kova::detail::nativeReserve(file.native, file.position, end - file.position + kReserveAhead)) {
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
                base = kova::detail::nativeSize(file.native);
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
    // Positions are the kernel's own: a seek costs no system call.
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

bool decodeOpenMode(uint32_t access, uint32_t permissions, kova::detail::OpenMode& mode) {
    constexpr uint32_t kKnownAccess = 0x3 | KOVA_OPEN_APPEND | KOVA_OPEN_CREATE | KOVA_OPEN_TRUNCATE |
                                      KOVA_OPEN_EXCLUSIVE;
    const uint32_t direction = access & 0x3;
    if ((access & ~kKnownAccess) != 0 || direction == 0x3) {
        return false;
    }
    mode.read = direction != KOVA_OPEN_WRITE_ONLY;
    mode.write = direction != KOVA_OPEN_READ_ONLY;
    mode.create = (access & KOVA_OPEN_CREATE) != 0;
    mode.truncate = (access & KOVA_OPEN_TRUNCATE) != 0;
    mode.exclusive = (access & KOVA_OPEN_EXCLUSIVE) != 0;
    mode.append = (access & KOVA_OPEN_APPEND) != 0;
    mode.createWritable = (permissions & KOVA_PERMIT_WRITE) != 0;
    // Truncating or appending needs write access; exclusive needs create.
    return !((mode.truncate || mode.append) && !mode.write) && !(mode.exclusive && !mode.create);
}

// The memory file that `path` names, opened in `mode`. Sets `isMemory` for
// every path in the memory namespace, found or not, so that none of them
// reaches the disk.
std::shared_ptr<MemoryFile> openMemoryFile(const KovaChar* path, const kova::detail::OpenMode& mode, bool& isMemory) {
    const std::u16string_view full(path);
    isMemory = isMemoryPath(full);
    uint32_t folder = 0;
    std::u16string_view name;
    if (!isMemory || !splitMemoryPath(full, folder, name)) {
        return nullptr;
    }
    MemoryStore& store = memoryStore();
    std::lock_guard lock(store.mutex);
    const auto folderFound = store.folders.find(folder);
    if (folderFound == store.folders.end()) {
        return nullptr;
    }
    auto& files = folderFound->second;
    auto found = files.find(name);
    if (found == files.end()) {
        if (!mode.create) {
            return nullptr;
        }
        found = files.emplace(std::u16string(name), std::make_shared<MemoryFile>()).first;
    } else if (mode.create && mode.exclusive) {
        return nullptr;
    }
    const std::shared_ptr<MemoryFile>& file = found->second;
    if (file->readOnly() && mode.write) {
        return nullptr;  // the caller's bytes, or file, are read-only
    }
    if (mode.truncate) {
        std::lock_guard fileLock(file->mutex);
        file->bytes.clear();
    }
    return file;
}

FileHandle openFile(const KovaChar* path, uint32_t access, uint32_t permissions, bool zeroHandle) {
    kova::detail::OpenMode mode;
    if (path == nullptr || !decodeOpenMode(access, permissions, mode)) {
        return KOVA_NO_FILE;
    }
    auto file = std::make_shared<OpenFile>();
    bool isMemory = false;
    file->memory = openMemoryFile(path, mode, isMemory);
    if (isMemory && !file->memory) {
        return KOVA_NO_FILE;
    }
    if (file->memory && file->memory->isSystem) {
        // Read through the kernel's buffer like any disk file.
        file->native = file->memory->system;
        file->systemFile = std::move(file->memory);
    } else if (!file->memory) {
        if (!kova::detail::nativeOpen(path, mode, file->native)) {
            return KOVA_NO_FILE;
        }
        file->nativeOpened = true;
        file->hasOffsets = kova::detail::nativeHasOffsets(file->native);
        // Gathering needs a regular file written at offsets.
        file->writeBehind = mode.write && !mode.append && file->hasOffsets &&
                            kova::detail::nativeSize(file->native) >= 0;
    }
    file->readable = mode.read;
    file->writable = mode.write;
    file->append = mode.append;
    HandleTable& table = handleTable();
    std::lock_guard lock(table.mutex);
    const FileHandle handle = zeroHandle ? 0 : table.next++;
    if (!table.files.try_emplace(handle, std::move(file)).second) {
        return KOVA_NO_FILE;  // handle 0 is already open
    }
    return handle;
}

}  // namespace

extern "C" {

FileHandle kernelOpen(const KovaChar* path, uint32_t accessFlags, uint32_t permissionFlags) {
    const auto fault = enter(Op::Open);
    if (fault == Fault::Throw) {
        throwFault(Op::Open);
    }
    const bool zeroHandle = fault == Fault::ZeroHandle;
    const FileHandle handle =
        fault && !zeroHandle ? KOVA_NO_FILE : openFile(path, accessFlags, permissionFlags, zeroHandle);
    if (logging()) {
        record(Call{.op = Op::Open, .flags = accessFlags, .permissions = permissionFlags, .path = copyPath(path),
                    .result = handle});
    }
    return handle;
}

int32_t kernelClose(FileHandle handle) {
    const auto fault = enter(Op::Close);
    std::shared_ptr<OpenFile> file;
    {
        HandleTable& table = handleTable();
        std::lock_guard lock(table.mutex);
        const auto found = table.files.find(handle);
        if (found != table.files.end()) {
            file = std::move(found->second);
            table.files.erase(found);
        }
    }
    const int32_t result = file ? 0 : -1;
    file.reset();
    if (logging()) {
        record(Call{.op = Op::Close, .handle = handle, .result = result});
    }
    if (fault == Fault::Throw) {
        throwFault(Op::Close);  // the handle is released all the same
    }
    return result;
}

uint32_t kernelRead(FileHandle handle, void* buffer, uint32_t byteCount) {
    const auto fault = enter(Op::Read);
    if (fault == Fault::Throw) {
        throwFault(Op::Read);
    }
    uint32_t delivered = 0;
    if (fault != Fault::Fail && buffer != nullptr) {
        const uint32_t wanted = fault == Fault::Short && byteCount > 0 ? byteCount - 1 : byteCount;
        if (const auto file = findFile(handle)) {
            delivered = readFile(*file, static_cast<uint8_t*>(buffer), wanted);
        }
    }
    if (logging()) {
        record(Call{.op = Op::Read, .handle = handle, .count = byteCount, .pointer = buffer, .result = delivered});
    }
    return delivered;
}

uint32_t kernelWrite(FileHandle handle, const void* buffer, uint32_t byteCount) {
    const auto fault = enter(Op::Write);
    if (fault == Fault::Throw) {
        throwFault(Op::Write);
    }
    uint32_t stored = 0;
    if (fault != Fault::Fail && (buffer != nullptr || byteCount == 0)) {
        const uint32_t wanted = fault == Fault::Short && byteCount > 0 ? byteCount - 1 : byteCount;
        if (const auto file = findFile(handle); file && wanted > 0) {
            stored = writeFile(*file, static_cast<const uint8_t*>(buffer), wanted);
        }
    }
    if (logging()) {
        record(Call{.op = Op::Write, .handle = handle, .count = byteCount, .pointer = buffer, .result = stored});
    }
    return stored;
}

int64_t kernelSeek(FileHandle handle, int64_t offset, int32_t origin) {
    const auto fault = enter(Op::Seek);
    if (fault == Fault::Throw) {
        throwFault(Op::Seek);
    }
    int64_t position = -1;
    if (!fault) {
        if (const auto file = findFile(handle)) {
            position = seekFile(*file, offset, origin);
        }
    }
    if (logging()) {
        record(Call{.op = Op::Seek, .handle = handle, .offset = offset, .origin = origin, .result = position});
    }
    return position;
}

void* kernelAlloc(uint32_t count, uint32_t size, int32_t sourceLine, const KovaChar* sourcePath) {
    const auto fault = enter(Op::Alloc);
    if (fault == Fault::Throw) {
        throwFault(Op::Alloc);
    }
    void* memory = nullptr;
    std::size_t bytes = 0;
    if (!fault && !__builtin_mul_overflow(std::size_t{count}, std::size_t{size}, &bytes)) {
        // Zeroed, so that no stale heap bytes can ever reach a host; a block
        // of 0 bytes is still a block of its own.
        memory = std::calloc(bytes == 0 ? 1 : bytes, 1);
        if (memory != nullptr) {
            BlockShard& shard = blockTable().shardOf(memory);
            std::lock_guard lock(shard.mutex);
            shard.live.emplace(memory, BlockInfo{bytes, sourceLine, shard.internPath(sourcePath)});
        }
    }
    if (logging()) {
        record(Call{.op = Op::Alloc, .count = count, .size = size, .line = sourceLine, .path = copyPath(sourcePath),
                    .pointer = memory, .result = memory != nullptr});
    }
    return memory;
}

int32_t kernelFree(void* memory, int32_t sourceLine, const KovaChar* sourcePath) {
    const auto fault = enter(Op::Free);
    int32_t result = 0;
    if (memory != nullptr) {
        BlockShard& shard = blockTable().shardOf(memory);
        std::unique_lock lock(shard.mutex);
        const auto found = shard.live.find(memory);
        if (found == shard.live.end()) {
            result = -1;  // not ours: never hand it to the allocator
        } else {
            shard.live.erase(found);
            lock.unlock();
            std::free(memory);
        }
    }
    if (logging()) {
        record(Call{.op = Op::Free, .line = sourceLine, .path = copyPath(sourcePath), .pointer = memory,
                    .result = result});
    }
    if (fault == Fault::Throw) {
        throwFault(Op::Free);  // the block is released all the same
    }
    return result;
}

int32_t kernelSetPalette(void* bitmap, const PaletteQuad* quads, uint32_t paletteParameter) {
    const auto fault = enter(Op::SetPalette);
    if (fault == Fault::Throw) {
        throwFault(Op::SetPalette);
    }
    int32_t result = 0;
    if (!fault && bitmap != nullptr && quads != nullptr) {
        uint32_t structureSize = 0;
        std::memcpy(&structureSize, static_cast<uint8_t*>(bitmap) + BITMAP_STRUCTURE_SIZE, 4);
        if (structureSize >= BITMAP_RECORD_SIZE) {
            const uint32_t state = BITMAP_PALETTE_SET;
            std::memcpy(static_cast<uint8_t*>(bitmap) + BITMAP_PALETTE, quads, 256 * sizeof(PaletteQuad));
            std::memcpy(static_cast<uint8_t*>(bitmap) + BITMAP_PALETTE_STATE, &state, 4);
            result = 1;
        }
    }
    if (logging()) {
        record(Call{.op = Op::SetPalette, .flags = paletteParameter, .pointer = bitmap, .result = result});
    }
    return result;
}

int32_t kernelDefaultPalette(void* bitmap) {
    const auto fault = enter(Op::DefaultPalette);
    if (fault == Fault::Throw) {
        throwFault(Op::DefaultPalette);
    }
    int32_t result = 0;
    if (!fault && bitmap != nullptr) {
        uint32_t structureSize = 0;
        std::memcpy(&structureSize, static_cast<uint8_t*>(bitmap) + BITMAP_STRUCTURE_SIZE, 4);
        if (structureSize >= BITMAP_RECORD_SIZE) {
            std::array<PaletteQuad, 256> grey{};
            for (int i = 0; i < 256; ++i) {
                const auto level = static_cast<uint8_t>(i);
                grey[i] = PaletteQuad{level, level, level, 0};
            }
            const uint32_t state = BITMAP_PALETTE_DEFAULT;
            std::memcpy(static_cast<uint8_t*>(bitmap) + BITMAP_PALETTE, grey.data(), sizeof grey);
            std::memcpy(static_cast<uint8_t*>(bitmap) + BITMAP_PALETTE_STATE, &state, 4);
            result = 1;
        }
    }
    if (logging()) {
        record(Call{.op = Op::DefaultPalette, .pointer = bitmap, .result = result});
    }
    return result;
}

int32_t kernelConvertBitmap(void* reserved, void* bitmap, uint32_t structureSize, int32_t layout) {
    const auto fault = enter(Op::ConvertBitmap);
    if (fault == Fault::Throw) {
        throwFault(Op::ConvertBitmap);
    }
    int32_t result = 0;
    if (!fault && reserved == nullptr && bitmap != nullptr && structureSize >= BITMAP_LAYOUT + 4) {
        std::memcpy(static_cast<uint8_t*>(bitmap) + BITMAP_LAYOUT, &layout, 4);
        result = 1;
        Control& state = control();
        if (state.active.load(std::memory_order_relaxed)) {
            std::function<void(void*)> action;
            {
                std::lock_guard lock(state.mutex);
                action = state.convertAction;
            }
            if (action) {
                action(bitmap);
            }
        }
    }
    if (logging()) {
        record(Call{.op = Op::ConvertBitmap, .size = structureSize, .origin = layout, .pointer = bitmap,
                    .result = result});
    }
    return result;
}

intptr_t kernelModuleLoad(const void* moduleExport, uintptr_t argument2, uintptr_t argument3,
                          uintptr_t argument4) {
    const auto fault = enter(Op::ModuleLoad);
    if (fault == Fault::Throw) {
        throwFault(Op::ModuleLoad);
    }
    Control& state = control();
    intptr_t result = 0;
    {
        std::lock_guard lock(state.mutex);
        const uint32_t calls = state.lastModuleLoad.calls + 1;
        state.lastModuleLoad = {moduleExport, argument2, argument3, argument4, calls};
        result = fault ? 0 : state.moduleLoadResult;
    }
    if (logging()) {
        record(Call{.op = Op::ModuleLoad, .pointer = moduleExport, .result = result});
    }
    return result;
}

uint32_t kovaMemoryFolderCreate(void) {
    MemoryStore& store = memoryStore();
    std::lock_guard lock(store.mutex);
    // Numbers go round only after four billion folders; one still in use
    // is passed over.
    for (uint64_t tries = 0; tries < UINT32_MAX; ++tries) {
        const uint32_t folder = ++store.lastFolder;
        if (folder != 0 && !store.folders.contains(folder)) {
            try {
                store.folders.try_emplace(folder);
            } catch (const std::bad_alloc&) {
                return 0;
            }
            return folder;
        }
    }
    return 0;
}

int32_t kovaMemoryFolderRemove(uint32_t folder) {
    std::map<std::u16string, std::shared_ptr<MemoryFile>, std::less<>> files;
    MemoryStore& store = memoryStore();
    {
        std::lock_guard lock(store.mutex);
        const auto found = store.folders.find(folder);
        if (found == store.folders.end()) {
            return -1;
        }
        files = std::move(found->second);
        store.folders.erase(found);
    }
    return 0;  // the files go here, outside the lock
}

int32_t kovaMemoryFolderClear(uint32_t folder) {
    std::map<std::u16string, std::shared_ptr<MemoryFile>, std::less<>> files;
    MemoryStore& store = memoryStore();
    {
        std::lock_guard lock(store.mutex);
        const auto found = store.folders.find(folder);
        if (found == store.folders.end()) {
            return -1;
        }
        files.swap(found->second);
    }
    return 0;
}

int32_t kovaMemoryPut(const KovaChar* path, const void* bytes, size_t size) {
    if (bytes == nullptr && size != 0) {
        return -1;
    }
    try {
        auto file = std::make_shared<MemoryFile>();
        const auto* first = static_cast<const uint8_t*>(bytes);
        file->bytes.assign(first, first + size);
        return putMemoryFile(path, std::move(file));
    } catch (const std::bad_alloc&) {
        return -1;
    }
}

int32_t kovaMemoryPutBorrowed(const KovaChar* path, const void* bytes, size_t size) {
    if (bytes == nullptr && size != 0) {
        return -1;
    }
    try {
        auto file = std::make_shared<MemoryFile>();
        file->isBorrowed = true;
        file->borrowed = static_cast<const uint8_t*>(bytes);
        file->borrowedSize = size;
        return putMemoryFile(path, std::move(file));
    } catch (const std::bad_alloc&) {
        return -1;
    }
}

int32_t kovaMemoryPutSystemFile(const KovaChar* path, intptr_t systemFile, const void* head, size_t headSize) {
    if (head == nullptr && headSize != 0) {
        return -1;
    }
    try {
        auto file = std::make_shared<MemoryFile>();
        const auto* first = static_cast<const uint8_t*>(head);
        file->bytes.assign(first, first + headSize);
        if (!kova::detail::nativeAdopt(systemFile, file->system)) {
            return -1;
        }
        file->isSystem = true;
        return putMemoryFile(path, std::move(file));
    } catch (const std::bad_alloc&) {
        return -1;
    }
}

int64_t kovaMemoryGet(const KovaChar* path, void* buffer, size_t capacity) {
    const std::shared_ptr<MemoryFile> file = findMemoryFile(path);
    if (!file || file->isSystem) {
        return -1;
    }
    std::lock_guard lock(file->mutex);
    const std::size_t size = file->size();
    if (buffer != nullptr && size != 0) {
        std::memcpy(buffer, file->data(), std::min(size, capacity));
    }
    return static_cast<int64_t>(size);
}

int32_t kovaMemoryRemove(const KovaChar* path) {
    uint32_t folder = 0;
    std::u16string_view name;
    if (path == nullptr || !splitMemoryPath(path, folder, name)) {
        return -1;
    }
    std::shared_ptr<MemoryFile> removed;
    MemoryStore& store = memoryStore();
    std::lock_guard lock(store.mutex);
    const auto found = store.folders.find(folder);
    if (found == store.folders.end()) {
        return -1;
    }
    const auto file = found->second.find(name);
    if (file == found->second.end()) {
        return -1;
    }
    removed = std::move(file->second);
    found->second.erase(file);
    return 0;
}

}  // extern "C"

namespace kova::test {

const char* opName(Op op) {
    static constexpr const char* kNames[kOpCount] = {"kernelOpen",       "kernelClose",          "kernelRead",
                                                     "kernelWrite",      "kernelSeek",           "kernelAlloc",
                                                     "kernelFree",       "kernelSetPalette",     "kernelDefaultPalette",
                                                     "kernelConvertBitmap", "kernelModuleLoad"};
    const int index = static_cast<int>(op);
    return index >= 0 && index < kOpCount ? kNames[index] : "unknown";
}

void reset() {
    Control& state = control();
    std::lock_guard lock(state.mutex);
    state.active.store(true, std::memory_order_relaxed);
    state.counts.fill(0);
    state.faults.clear();
    state.logging = false;
    state.log.clear();
    state.lastModuleLoad = {};
    state.moduleLoadResult = 1;
    state.convertAction = nullptr;
    state.readCalls = 0;
    state.bytesRead = 0;
    state.writeCalls = 0;
    state.bytesWritten = 0;
}

void setConvertAction(std::function<void(void* bitmap)> action) {
    Control& state = control();
    std::lock_guard lock(state.mutex);
    state.active.store(true, std::memory_order_relaxed);
    state.convertAction = std::move(action);
}

void injectFault(Op op, uint32_t nth, Fault fault) {
    Control& state = control();
    std::lock_guard lock(state.mutex);
    state.active.store(true, std::memory_order_relaxed);
    state.faults.push_back({op, nth, fault});
}

uint32_t callCount(Op op) {
    Control& state = control();
    std::lock_guard lock(state.mutex);
    return state.counts[static_cast<int>(op)];
}

void startLog() {
    Control& state = control();
    std::lock_guard lock(state.mutex);
    state.active.store(true, std::memory_order_relaxed);
    state.logging = true;
    state.log.clear();
}

std::vector<Call> takeLog() {
    Control& state = control();
    std::lock_guard lock(state.mutex);
    state.logging = false;
    return std::exchange(state.log, {});
}

std::vector<Block> liveBlocks() {
    // Shard by shard: a block allocated or freed meanwhile may or may not
    // show, as it might have with one lock taken a moment earlier or later.
    std::vector<Block> blocks;
    for (BlockShard& shard : blockTable().shards) {
        std::lock_guard lock(shard.mutex);
        for (const auto& [address, info] : shard.live) {
            blocks.push_back(Block{address, info.bytes, info.line, *info.path});
        }
    }
    return blocks;
}

std::size_t openHandleCount() {
    HandleTable& table = handleTable();
    std::lock_guard lock(table.mutex);
    return table.files.size();
}

std::size_t memoryFolderCount() {
    MemoryStore& store = memoryStore();
    std::lock_guard lock(store.mutex);
    return store.folders.size();
}

ModuleLoadCall lastModuleLoad() {
    Control& state = control();
    std::lock_guard lock(state.mutex);
    return state.lastModuleLoad;
}

void setModuleLoadResult(intptr_t result) {
    Control& state = control();
    std::lock_guard lock(state.mutex);
    state.active.store(true, std::memory_order_relaxed);
    state.moduleLoadResult = result;
}

IoCounters ioCounters() {
    Control& state = control();
    return IoCounters{state.readCalls.load(), state.bytesRead.load(), state.writeCalls.load(),
                      state.bytesWritten.load()};
}

}  // namespace kova::test
