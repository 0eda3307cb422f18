/*
 * Maps handle numbers to open files, and opens, finds and closes them. An open decodes the flags,
 * asks the memory files about the path first, turns to the system only when the path is not
 * theirs, and enters the file in the table last, once it is ready for use. One mutex guards the
 * table but not the files in it. Lookups hand out shared ownership, so a file closed during
 * another call lives until that call lets go.
 */
#include "handles.hpp"

#include <mutex>
#include <unordered_map>
#include <utility>

namespace kova::detail {
namespace {

struct HandleTable {
    std::mutex mutex;
    std::unordered_map<FileHandle, std::shared_ptr<OpenFile>> files;
    // Closing does not give a number back, so a stale handle does not come to name a file opened
    // later. Handle 0 is the exception, as it can be asked for again.
    FileHandle next = 1;  // never 0 or -1
};

// Never destroyed: a host may still call in while the process exits.
HandleTable& handleTable() {
    static auto* table = new HandleTable;
    return *table;
}

bool decodeOpenMode(uint32_t access, uint32_t permissions, OpenMode& mode) {
    // Bits outside this set make the open fail instead of being ignored.
    constexpr uint32_t kKnownAccess = 0x3 | KOVA_OPEN_APPEND | KOVA_OPEN_CREATE | KOVA_OPEN_TRUNCATE |
                                      KOVA_OPEN_EXCLUSIVE;
    // The low two bits are one value, not two flags, and 0x3 names no direction. Read-write
    // differs from both values tested below, so it sets both `read` and `write`.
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

}  // namespace

FileHandle openFile(const KovaChar* path, uint32_t access, uint32_t permissions, bool zeroHandle) {
    OpenMode mode;
    if (path == nullptr || !decodeOpenMode(access, permissions, mode)) {
        return KOVA_NO_FILE;
    }
    auto file = std::make_shared<OpenFile>();
    bool isMemory = false;
    file->memory = openMemoryFile(path, mode, isMemory);
    // The path belongs to the memory files but could not be opened there, so the system is not
    // tried for it.
    if (isMemory && !file->memory) {
        return KOVA_NO_FILE;
    }
    if (file->memory && file->memory->isSystem) {
        // Read through the kernel's buffer like any disk file.
        file->native = file->memory->system;
        // The move leaves `memory` null, so the handle counts as a system file from here on.
        // `nativeOpened` stays false, because the descriptor is not this handle's to close.
        file->systemFile = std::move(file->memory);
    } else if (!file->memory) {
        if (!nativeOpen(path, mode, file->native)) {
            return KOVA_NO_FILE;
        }
        file->nativeOpened = true;
        file->hasOffsets = nativeHasOffsets(file->native);
        // Gathering needs a regular file written at offsets.
        file->writeBehind = mode.write && !mode.append && file->hasOffsets && nativeSize(file->native) >= 0;
    }
    file->readable = mode.read;
    file->writable = mode.write;
    file->append = mode.append;
    HandleTable& table = handleTable();
    std::lock_guard lock(table.mutex);
    const FileHandle handle = zeroHandle ? 0 : table.next++;
    // Only handle 0 can collide. `try_emplace` then leaves `file` unmoved, and it is released on
    // return, after the lock, which was declared later.
    if (!table.files.try_emplace(handle, std::move(file)).second) {
        return KOVA_NO_FILE;  // handle 0 is already open
    }
    return handle;
}

// Locals are destroyed in reverse order, so the lock goes before `file`. If this was the last
// reference, the gathered writes are then passed on without holding up calls on other handles.
bool closeFile(FileHandle handle) {
    std::shared_ptr<OpenFile> file;  // released here, outside the lock
    HandleTable& table = handleTable();
    std::lock_guard lock(table.mutex);
    const auto found = table.files.find(handle);
    if (found == table.files.end()) {
        return false;
    }
    file = std::move(found->second);
    table.files.erase(found);
    return true;
}

std::shared_ptr<OpenFile> findFile(FileHandle handle) {
    HandleTable& table = handleTable();
    std::lock_guard lock(table.mutex);
    const auto found = table.files.find(handle);
    return found == table.files.end() ? nullptr : found->second;
}

// Counts table entries, so a file already closed but still in use by a running call is not
// included.
std::size_t openHandleCount() {
    HandleTable& table = handleTable();
    std::lock_guard lock(table.mutex);
    return table.files.size();
}

}  // namespace kova::detail
