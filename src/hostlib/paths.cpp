#include "host_paths.hpp"

#include <atomic>
#include <cstring>
#include <utility>

#include "host_platform.hpp"
#include "host_text.hpp"
#include "kova_memory.h"

namespace drhalo {
namespace {

// The filter's limits on the companion path it derives: 259 units in all,
// 255 for the folder part and for the base name, 2 for a drive.
constexpr std::size_t kCompanionPathUnits = 259;
constexpr std::size_t kComponentUnits = 255;

struct PathSplit {
    std::size_t restStart = 0;     // after a drive ("C:")
    std::size_t nameStart = 0;     // after the last '/' or '\'
    std::size_t extensionStart = std::string::npos;  // the last dot of the name, if any
};

// Drive, folder, base name and extension, by the rules the filter splits a
// path with; positions are in bytes of the UTF-8 or UTF-16 text alike.
template <typename String>
PathSplit splitPath(const String& path) {
    PathSplit split;
    if (path.size() >= 2 && path[1] == ':') {
        split.restStart = 2;
    }
    const std::size_t separator = path.find_last_of(String{'/', '\\'});
    split.nameStart = separator == String::npos || separator < split.restStart ? split.restStart : separator + 1;
    const std::size_t dot = path.find_last_of('.');
    if (dot != String::npos && dot >= split.nameStart) {
        split.extensionStart = dot;
    }
    return split;
}

constexpr int kCleanupSlots = 512;
constexpr std::size_t kCleanupPathBytes = 4096;
struct CleanupSlot {
    std::atomic<int> state{0};  // 0 free, 1 being written, 2 a file, 3 a folder
    char path[kCleanupPathBytes]{};
};
// Set up by the compiler, as zeros: set up at run time, its 2 MiB would be
// written over at every start, the larger part of a small run's cost.
constinit CleanupSlot gCleanup[kCleanupSlots];

std::string lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

}  // namespace

std::string companionName(const std::string& imagePath, const std::string& extension) {
    const PathSplit split = splitPath(imagePath);
    const std::size_t end = split.extensionStart == std::string::npos ? imagePath.size() : split.extensionStart;
    return imagePath.substr(0, end) + extension;
}

std::string lowerExtension(const std::string& path) {
    const PathSplit split = splitPath(path);
    if (split.extensionStart == std::string::npos) {
        return "";
    }
    return lower(path.substr(split.extensionStart + 1));
}

std::string joinPath(const std::string& folder, const std::string& name) {
    // "C:" is the current folder of drive C, not its root.
    if (folder.empty() || platform::isSeparator(folder.back()) || folder.size() == platform::drivePrefix(folder)) {
        return folder + name;
    }
    return folder + "/" + name;
}

CompanionFile findCompanion(const std::string& imagePath) {
    for (const char* extension : {".PAL", ".pal"}) {
        const std::string candidate = companionName(imagePath, extension);
        if (const auto kind = platform::kindOf(candidate)) {
            // Windows finds ".pal" by the name ".PAL": say the one it has.
            return CompanionFile{platform::spellingOnDisk(candidate), true, *kind};
        }
    }
    return CompanionFile{companionName(imagePath), false};
}

std::string kindWords(platform::FileKind kind) {
    switch (kind) {
        case platform::FileKind::Regular:
            return "a regular file";
        case platform::FileKind::Folder:
            return "a folder";
        case platform::FileKind::Fifo:
            return "a FIFO";
        case platform::FileKind::Socket:
            return "a socket";
        case platform::FileKind::CharacterDevice:
            return "a character device";
        case platform::FileKind::BlockDevice:
            return "a block device";
        case platform::FileKind::Other:
            break;
    }
    return "neither a file nor a folder";
}

std::optional<Error> openImageFile(const std::string& path, platform::InputFile& file) {
    const bool opened = file.open(path);
    const int cause = platform::lastError();
    // A socket does not open at all; say what it is all the same.
    const std::optional<platform::FileKind> kind = opened ? file.kind() : platform::kindOf(path);
    if (!opened && (!kind || *kind == platform::FileKind::Regular || *kind == platform::FileKind::Folder)) {
        return Error{ErrorKind::OpenFailed, 0, "cannot open the file: " + platform::errorText(cause), {}, {}};
    }
    // Only a regular file is read: a FIFO's reads wait for a writer, a
    // device may never end.
    switch (*kind) {
        case platform::FileKind::Regular:
            return std::nullopt;
        case platform::FileKind::Folder:
            return Error{ErrorKind::NotRegular, 0, "is a folder, not an image file", {}, {}};
        default:
            return Error{ErrorKind::NotRegular, 0, "not a regular file: " + kindWords(*kind), {}, {}};
    }
}

std::optional<Error> unreadableFile(const std::string& path) {
    platform::InputFile file;
    return openImageFile(path, file);
}

bool filterCanTake(const std::string& path) {
    // A file on disk whose name begins like a memory file's would be taken
    // for one by the kernel.
    if (path.compare(0, std::strlen(KOVA_MEMORY_PREFIX), KOVA_MEMORY_PREFIX) == 0) {
        return false;
    }
    const auto wide = utf8ToUtf16(path);
    if (!wide || wide->empty()) {
        return false;
    }
    const PathSplit split = splitPath(*wide);
    const std::size_t nameEnd = split.extensionStart == std::u16string::npos ? wide->size() : split.extensionStart;
    const std::size_t folderUnits = split.nameStart - split.restStart;
    const std::size_t baseUnits = nameEnd - split.nameStart;
    const std::size_t extensionUnits = wide->size() - nameEnd;
    return folderUnits <= kComponentUnits && baseUnits <= kComponentUnits && extensionUnits <= kComponentUnits &&
           nameEnd + 4 <= kCompanionPathUnits;
}

int registerTemporary(const std::string& path, bool isFolder) {
    if (path.size() >= kCleanupPathBytes) {
        return -1;
    }
    for (int i = 0; i < kCleanupSlots; ++i) {
        int expected = 0;
        if (gCleanup[i].state.compare_exchange_strong(expected, 1)) {
            std::memcpy(gCleanup[i].path, path.c_str(), path.size() + 1);
            gCleanup[i].state.store(isFolder ? 3 : 2);
            return i;
        }
    }
    return -1;
}

void unregisterTemporary(int slot) {
    if (slot >= 0) {
        gCleanup[slot].state.store(0);
    }
}

void removeRegisteredTemporaries() {
    // Files first, then the folders that held them.
    for (const int kind : {2, 3}) {
        for (CleanupSlot& slot : gCleanup) {
            if (slot.state.load() == kind) {
                platform::removeRegistered(slot.path, kind == 3);
            }
        }
    }
}

TempPath::TempPath(std::string path, bool isFolder)
    : path_(std::move(path)), isFolder_(isFolder), slot_(registerTemporary(path_, isFolder)) {}

TempPath::TempPath(TempPath&& other) noexcept
    : path_(std::exchange(other.path_, {})), isFolder_(other.isFolder_), slot_(std::exchange(other.slot_, -1)) {}

TempPath& TempPath::operator=(TempPath&& other) noexcept {
    if (this != &other) {
        remove();
        path_ = std::exchange(other.path_, {});
        isFolder_ = other.isFolder_;
        slot_ = std::exchange(other.slot_, -1);
    }
    return *this;
}

TempPath::~TempPath() {
    remove();
}

void TempPath::release() {
    unregisterTemporary(std::exchange(slot_, -1));
    path_.clear();
}

void TempPath::remove() {
    if (!path_.empty()) {
        if (isFolder_) {
            platform::removeFolder(path_);
        } else {
            platform::removeFile(path_);
        }
    }
    release();
}

}  // namespace drhalo
