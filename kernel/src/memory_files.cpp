#include "memory_files.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>

#include "kova_memory.h"

namespace kova::detail {
namespace {

constexpr std::u16string_view kMemoryPrefix = u"" KOVA_MEMORY_PREFIX;

using Folder = std::map<std::u16string, std::shared_ptr<MemoryFile>, std::less<>>;

// The memory files, by folder: "mem:N/NAME" is folders[N][NAME].
struct MemoryStore {
    std::mutex mutex;
    std::unordered_map<uint32_t, Folder> folders;
    uint32_t lastFolder = 0;
};

// Never destroyed: a host may still call in while the process exits.
MemoryStore& memoryStore() {
    static auto* store = new MemoryStore;
    return *store;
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

// The one locked lookup of a folder: `use(files)` runs on folder `folder`
// under the store's lock, and gives the result; `missing` when there is no
// such folder.
template <typename Result, typename Use>
Result inFolder(uint32_t folder, Result missing, Use&& use) {
    MemoryStore& store = memoryStore();
    std::lock_guard lock(store.mutex);
    const auto found = store.folders.find(folder);
    if (found == store.folders.end()) {
        return missing;
    }
    return use(found);
}

// The same for the folder of a memory file's path: `use(files, name)`;
// `missing` also for a path that names no file.
template <typename Result, typename Use>
Result inFolderOf(std::u16string_view path, Result missing, Use&& use) {
    uint32_t folder = 0;
    std::u16string_view name;
    if (!splitMemoryPath(path, folder, name)) {
        return missing;
    }
    return inFolder(folder, missing, [&](auto found) { return use(found->second, name); });
}

// Stores `file` under `path`; -1 for a path that names no file in a folder
// that exists.
int32_t putMemoryFile(const KovaChar* path, std::shared_ptr<MemoryFile> file) {
    if (path == nullptr) {
        return -1;
    }
    return inFolderOf(path, -1, [&](Folder& files, std::u16string_view name) {
        files.insert_or_assign(std::u16string(name), std::move(file));
        return 0;
    });
}

std::shared_ptr<MemoryFile> findMemoryFile(const KovaChar* path) {
    if (path == nullptr) {
        return nullptr;
    }
    return inFolderOf(path, std::shared_ptr<MemoryFile>(), [](Folder& files, std::u16string_view name) {
        const auto file = files.find(name);
        return file == files.end() ? nullptr : file->second;
    });
}

// Puts the file that `make` fills in under `path`; -1 without memory.
template <typename Make>
int32_t putMade(const KovaChar* path, Make&& make) {
    try {
        auto file = std::make_shared<MemoryFile>();
        if (!make(*file)) {
            return -1;
        }
        return putMemoryFile(path, std::move(file));
    } catch (const std::bad_alloc&) {
        return -1;
    }
}

}  // namespace

bool isMemoryPath(std::u16string_view path) {
    return path.substr(0, kMemoryPrefix.size()) == kMemoryPrefix;
}

std::shared_ptr<MemoryFile> openMemoryFile(const KovaChar* path, const OpenMode& mode, bool& isMemory) {
    const std::u16string_view full(path);
    isMemory = isMemoryPath(full);
    if (!isMemory) {
        return nullptr;
    }
    return inFolderOf(full, std::shared_ptr<MemoryFile>(),
                      [&](Folder& files, std::u16string_view name) -> std::shared_ptr<MemoryFile> {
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
                      });
}

uint32_t createMemoryFolder() {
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

int32_t removeMemoryFolder(uint32_t folder) {
    Folder files;  // released here, outside the lock
    return inFolder(folder, -1, [&](auto found) {
        files = std::move(found->second);
        memoryStore().folders.erase(found);
        return 0;
    });
}

int32_t clearMemoryFolder(uint32_t folder) {
    Folder files;  // released here, outside the lock
    return inFolder(folder, -1, [&](auto found) {
        files.swap(found->second);
        return 0;
    });
}

int32_t putMemoryCopy(const KovaChar* path, const void* bytes, std::size_t size) {
    if (bytes == nullptr && size != 0) {
        return -1;
    }
    return putMade(path, [&](MemoryFile& file) {
        const auto* first = static_cast<const uint8_t*>(bytes);
        file.bytes.assign(first, first + size);
        return true;
    });
}

int32_t putMemoryBorrowed(const KovaChar* path, const void* bytes, std::size_t size) {
    if (bytes == nullptr && size != 0) {
        return -1;
    }
    return putMade(path, [&](MemoryFile& file) {
        file.isBorrowed = true;
        file.borrowed = static_cast<const uint8_t*>(bytes);
        file.borrowedSize = size;
        return true;
    });
}

int32_t putMemorySystemFile(const KovaChar* path, intptr_t systemFile, const void* head, std::size_t headSize) {
    if (head == nullptr && headSize != 0) {
        return -1;
    }
    return putMade(path, [&](MemoryFile& file) {
        const auto* first = static_cast<const uint8_t*>(head);
        file.bytes.assign(first, first + headSize);
        if (!nativeAdopt(systemFile, file.system)) {
            return false;
        }
        file.isSystem = true;
        return true;
    });
}

int64_t getMemoryFile(const KovaChar* path, void* buffer, std::size_t capacity) {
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

int32_t removeMemoryFile(const KovaChar* path) {
    if (path == nullptr) {
        return -1;
    }
    std::shared_ptr<MemoryFile> removed;  // released here, outside the lock
    return inFolderOf(path, -1, [&](Folder& files, std::u16string_view name) {
        const auto file = files.find(name);
        if (file == files.end()) {
            return -1;
        }
        removed = std::move(file->second);
        files.erase(file);
        return 0;
    });
}

std::size_t memoryFolderCount() {
    MemoryStore& store = memoryStore();
    std::lock_guard lock(store.mutex);
    return store.folders.size();
}

}  // namespace kova::detail
