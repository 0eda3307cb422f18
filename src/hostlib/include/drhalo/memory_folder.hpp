// A folder of the kernel's memory files (kova_memory.h), owned: created with
// a number of its own and removed, with its files, when the owner goes.
// Header-only, so that anything linking the kernel can use it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kova_memory.h"

namespace drhalo {

class MemoryFolder {
public:
    // A new folder; nothing when the kernel cannot make one.
    static std::optional<MemoryFolder> create() {
        const uint32_t number = kovaMemoryFolderCreate();
        if (number == 0) {
            return std::nullopt;
        }
        return MemoryFolder(number);
    }

    MemoryFolder(MemoryFolder&& other) noexcept : number_(std::exchange(other.number_, 0)) {}
    MemoryFolder& operator=(MemoryFolder&& other) noexcept {
        if (this != &other) {
            release();
            number_ = std::exchange(other.number_, 0);
        }
        return *this;
    }
    MemoryFolder(const MemoryFolder&) = delete;
    MemoryFolder& operator=(const MemoryFolder&) = delete;
    ~MemoryFolder() { release(); }

    uint32_t number() const { return number_; }

    // "mem:N/NAME": the path that kernelOpen takes for the file `name`.
    std::u16string path(std::u16string_view name) const {
        std::u16string path = u"" KOVA_MEMORY_PREFIX;
        for (const char digit : std::to_string(number_)) {
            path.push_back(static_cast<char16_t>(digit));
        }
        path.push_back(u'/');
        path.append(name);
        return path;
    }

    // A copy of `bytes` as the file `name`; false when there is no memory.
    bool put(std::u16string_view name, std::span<const uint8_t> bytes) const {
        return kovaMemoryPut(path(name).c_str(), bytes.data(), bytes.size()) == 0;
    }
    // The caller's `bytes` as the read-only file `name`, without a copy; they
    // must outlive the file and every handle open on it.
    bool borrow(std::u16string_view name, std::span<const uint8_t> bytes) const {
        return kovaMemoryPutBorrowed(path(name).c_str(), bytes.data(), bytes.size()) == 0;
    }
    // The caller's open regular file `system` (a descriptor; a HANDLE on
    // Windows) as the read-only file `name`, its first bytes read as `head`
    // (kovaMemoryPutSystemFile). The file is the kernel's once this returns
    // true; false (the file still the caller's) when it is not a regular file.
    bool putSystemFile(std::u16string_view name, intptr_t system, std::span<const uint8_t> head = {}) const {
        return kovaMemoryPutSystemFile(path(name).c_str(), system, head.data(), head.size()) == 0;
    }
    // The bytes of the file `name`; nothing when there is none.
    std::optional<std::vector<uint8_t>> get(std::u16string_view name) const { return getPath(path(name)); }
    bool remove(std::u16string_view name) const { return kovaMemoryRemove(path(name).c_str()) == 0; }
    // Removes every file; the folder and its number stay.
    void clear() const { kovaMemoryFolderClear(number_); }

    // The bytes of the memory file at the full path `path`.
    static std::optional<std::vector<uint8_t>> getPath(const std::u16string& path) {
        // The file may grow between the two calls (another handle writing):
        // ask again until the copy is whole.
        for (;;) {
            const int64_t size = kovaMemoryGet(path.c_str(), nullptr, 0);
            if (size < 0) {
                return std::nullopt;
            }
            std::vector<uint8_t> bytes(static_cast<std::size_t>(size));
            const int64_t copied = kovaMemoryGet(path.c_str(), bytes.data(), bytes.size());
            if (copied < 0) {
                return std::nullopt;
            }
            if (copied <= size) {
                bytes.resize(static_cast<std::size_t>(copied));
                return bytes;
            }
        }
    }

private:
    explicit MemoryFolder(uint32_t number) : number_(number) {}
    void release() {
        if (number_ != 0) {
            kovaMemoryFolderRemove(number_);
            number_ = 0;
        }
    }
    uint32_t number_ = 0;
};

}  // namespace drhalo
