// Memory files (kova_memory.h): files that the kernel holds in memory by
// folder and name, "mem:FOLDER/NAME". A handle open on one (handles.hpp)
// shares it, so that its bytes outlive the file's removal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "file_layer.hpp"
#include "kova.h"

namespace kova::detail {

// A memory file: bytes of its own, or the caller's borrowed ones, read-only;
// or a system file that the caller opened, read-only, whose first bytes
// (`bytes`) are the ones the caller read from it.
struct MemoryFile {
    std::mutex mutex;
    std::vector<uint8_t> bytes;
    const uint8_t* borrowed = nullptr;
    std::size_t borrowedSize = 0;
    bool isBorrowed = false;
    NativeFile system{};
    bool isSystem = false;

    MemoryFile() = default;
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;
    ~MemoryFile() {
        if (isSystem) {
            nativeClose(system);
        }
    }

    std::size_t size() const { return isBorrowed ? borrowedSize : bytes.size(); }
    const uint8_t* data() const { return isBorrowed ? borrowed : bytes.data(); }
    bool readOnly() const { return isBorrowed || isSystem; }
};

// Whether `path` is in the memory namespace, naming a file or not.
bool isMemoryPath(std::u16string_view path);

// The memory file that `path` names, opened in `mode` (created, truncated);
// null when there is none to open so. Sets `isMemory` for every path in the
// memory namespace, found or not, so that none of them reaches the disk.
std::shared_ptr<MemoryFile> openMemoryFile(const KovaChar* path, const OpenMode& mode, bool& isMemory);

// The operations of kova_memory.h, with its results.
uint32_t createMemoryFolder();
int32_t removeMemoryFolder(uint32_t folder);
int32_t clearMemoryFolder(uint32_t folder);
int32_t putMemoryCopy(const KovaChar* path, const void* bytes, std::size_t size);
int32_t putMemoryBorrowed(const KovaChar* path, const void* bytes, std::size_t size);
int32_t putMemorySystemFile(const KovaChar* path, intptr_t systemFile, const void* head, std::size_t headSize);
int64_t getMemoryFile(const KovaChar* path, void* buffer, std::size_t capacity);
int32_t removeMemoryFile(const KovaChar* path);

std::size_t memoryFolderCount();

}  // namespace kova::detail
