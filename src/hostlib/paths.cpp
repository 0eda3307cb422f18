#include "paths.hpp"

#include <cstring>

#include "kova_memory.h"
#include "sentences.hpp"
#include "text.hpp"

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

}  // namespace

std::string companionName(const std::string& imagePath, const std::string& extension) {
    const PathSplit split = splitPath(imagePath);
    const std::size_t end = split.extensionStart == std::string::npos ? imagePath.size() : split.extensionStart;
    return imagePath.substr(0, end) + extension;
}

std::string filterExtension(const std::string& path) {
    const PathSplit split = splitPath(path);
    if (split.extensionStart == std::string::npos) {
        return "";
    }
    std::string extension = path.substr(split.extensionStart + 1);
    for (char& c : extension) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return extension;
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

std::optional<Error> openImageFile(const std::string& path, platform::InputFile& file) {
    const bool opened = file.open(path);
    const int cause = platform::lastError();
    // A socket does not open at all; say what it is all the same.
    const std::optional<platform::FileKind> kind = opened ? file.kind() : platform::kindOf(path);
    if (!opened && (!kind || *kind == platform::FileKind::Regular || *kind == platform::FileKind::Folder)) {
        return sentences::cannotOpen(cause);
    }
    // Only a regular file is read: a FIFO's reads wait for a writer, a
    // device may never end.
    switch (*kind) {
        case platform::FileKind::Regular:
            return std::nullopt;
        case platform::FileKind::Folder:
            return sentences::isAFolder();
        default:
            return sentences::notRegular(*kind);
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

}  // namespace drhalo
