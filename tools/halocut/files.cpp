#include "files.hpp"

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <random>
#include <utility>

#include "platform.hpp"
#include "text.hpp"

namespace halocut {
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

// Registered temporary paths, for the signal handler: fixed slots of plain
// characters, since the handler may neither allocate nor lock.
constexpr int kCleanupSlots = 512;
constexpr std::size_t kCleanupPathBytes = 4096;
struct CleanupSlot {
    std::atomic<int> state{0};  // 0 free, 1 being written, 2 a file, 3 a folder
    char path[kCleanupPathBytes]{};
};
// Set up by the compiler, as zeros: set up at run time, its 2 MiB would be
// written over at every start, the larger part of a small run's cost.
constinit CleanupSlot gCleanup[kCleanupSlots];

int registerCleanup(const std::string& path, bool isFolder) {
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

void unregisterCleanup(int slot) {
    if (slot >= 0) {
        gCleanup[slot].state.store(0);
    }
}

void removeAllRegistered() {
    // Files first, then the folders that held them.
    for (const int kind : {2, 3}) {
        for (CleanupSlot& slot : gCleanup) {
            if (slot.state.load() == kind) {
                platform::removeRegistered(slot.path, kind == 3);
            }
        }
    }
}

std::string randomToken() {
    static thread_local std::mt19937_64 generator{std::random_device{}() ^
                                                  (platform::processId() << 32)};
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string token;
    for (int i = 0; i < 12; ++i) {
        token.push_back(kAlphabet[generator() % (sizeof kAlphabet - 1)]);
    }
    return token;
}

std::string lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

std::string joinPath(const std::string& folder, const std::string& name) {
    // "C:" is the current folder of drive C, not its root.
    if (folder.empty() || platform::isSeparator(folder.back()) || folder.size() == platform::drivePrefix(folder)) {
        return folder + name;
    }
    return folder + "/" + name;
}

// Where the last component of `path` starts: after the last separator, or
// after a drive.
std::size_t nameStart(const std::string& path) {
    for (std::size_t i = path.size(); i > platform::drivePrefix(path); --i) {
        if (platform::isSeparator(path[i - 1])) {
            return i;
        }
    }
    return platform::drivePrefix(path);
}

std::string alreadyExists(const std::string& path) {
    return path + ": already exists (use -f to overwrite it)";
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

std::string directoryOf(const std::string& path) {
    return path.substr(0, nameStart(path));
}

std::string baseNameOf(const std::string& path) {
    std::string name = path.substr(nameStart(path));
    const std::size_t dot = name.find_last_of('.');
    if (dot != std::string::npos && dot > 0) {
        name.resize(dot);
    }
    return name;
}

bool pathExists(const std::string& path) {
    return platform::pathExists(path);
}

bool isDirectory(const std::string& path) {
    return platform::isDirectory(path);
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

std::string systemError(int error) {
    return std::strerror(error);
}

bool filterCanTake(const std::string& path) {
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

void installCleanupOnSignals() {
    platform::onTermination(removeAllRegistered);
}

TempPath::TempPath(std::string path, bool isFolder)
    : path_(std::move(path)), isFolder_(isFolder), slot_(registerCleanup(path_, isFolder)) {}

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
    unregisterCleanup(std::exchange(slot_, -1));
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

std::optional<OutputSet> OutputSet::create(const std::string& finalPath, bool cutWithPalette, bool overwrite,
                                           std::string& error) {
    OutputSet set;
    set.overwrite_ = overwrite;
    set.final_ = finalPath;
    if (isDirectory(finalPath)) {
        error = finalPath + ": is a folder";
        return std::nullopt;
    }
    if (cutWithPalette) {
        if (lowerExtension(finalPath) == "pal") {
            error = finalPath + ": a CUT image cannot take the extension .PAL, which names its palette file";
            return std::nullopt;
        }
        // Replace the companion that is there, in the spelling it has.
        const CompanionFile existing = findCompanion(finalPath);
        set.finalPalette_ = existing.exists ? existing.path : companionName(finalPath);
    }
    if (!overwrite) {
        for (const std::string* output : {&set.final_, &set.finalPalette_}) {
            if (!output->empty() && pathExists(*output)) {
                error = alreadyExists(*output);
                return std::nullopt;
            }
        }
    }
    const std::string folder = directoryOf(finalPath);
    const std::string folderShown = folder.empty() ? "." : folder;
    if (!isDirectory(folderShown)) {
        error = folderShown + ": no such folder";
        return std::nullopt;
    }
    const std::string extension = cutWithPalette ? "cut" : lowerExtension(finalPath);
    for (int attempt = 0;; ++attempt) {
        const std::string stem = ".halocut-" + randomToken();
        const std::string tempName = stem + "." + (extension.empty() ? "tmp" : extension);
        const std::string tempPath = joinPath(folder, tempName);
        // Each name is registered for the signal handler before the file is
        // created, so that a signal arriving just after the creation still
        // removes it; when the creation fails the name is not ours to remove.
        TempPath temp(tempPath, false);
        if (!platform::createExclusive(tempPath)) {
            const int cause = platform::lastError();
            temp.release();
            if (platform::isAlreadyExists(cause) && attempt < 100) {
                continue;
            }
            error = finalPath + ": cannot create a file in the folder " + folderShown + ": " +
                    platform::errorText(cause);
            return std::nullopt;
        }
        TempPath tempPalette;
        if (cutWithPalette) {
            const std::string palettePath = companionName(tempPath);
            tempPalette = TempPath(palettePath, false);
            if (!platform::createExclusive(palettePath)) {
                const int cause = platform::lastError();
                tempPalette.release();
                if (platform::isAlreadyExists(cause) && attempt < 100) {
                    continue;  // `temp` goes with this attempt
                }
                error = finalPath + ": cannot create a file in the folder " + folderShown + ": " +
                        platform::errorText(cause);
                return std::nullopt;
            }
        }
        set.temp_ = std::move(temp);
        set.tempPalette_ = std::move(tempPalette);
        // The filter derives the palette's name from the path it is given, so
        // that path must be one it can take; a folder with a long or non-UTF-8
        // name is reached through its descriptor instead.
        if (filterCanTake(tempPath)) {
            set.filterPath_ = tempPath;
        } else {
            platform::FolderHandle handle;
            if (!handle.open(folderShown)) {
                error = finalPath + ": cannot open the folder " + folderShown + ": " +
                        platform::errorText(platform::lastError());
                return std::nullopt;
            }
            set.filterPath_ = handle.pathOf(tempName);
            set.folder_ = std::move(handle);
        }
        return set;
    }
}

bool OutputSet::commit(std::string& error, bool sync) {
    const std::string folder = directoryOf(final_).empty() ? "." : directoryOf(final_);
    sync = sync || (overwrite_ && (pathExists(final_) || (!finalPalette_.empty() && pathExists(finalPalette_))));
    for (const TempPath* temp : {&temp_, &tempPalette_}) {
        if (sync && !temp->path().empty() && !platform::syncFile(temp->path())) {
            error = final_ + ": cannot write the file to disk: " + platform::errorText(platform::lastError());
            return false;
        }
    }
    {
        // Another run that writes the same outputs waits here until these
        // are in place, so that the pair left is one run's, whole; without
        // -f its renames then find them and fail.
        const platform::FolderLock lock(folder);
        if (!renameIntoPlace(error)) {
            return false;
        }
    }
    if (sync) {
        platform::syncFolder(folder);
    }
    return true;
}

bool OutputSet::renameIntoPlace(std::string& error) {
    const auto failure = [&](const std::string& path, int cause) {
        error = platform::isAlreadyExists(cause) && !overwrite_
                    ? alreadyExists(path)
                    : path + ": cannot rename the finished file into place: " + platform::errorText(cause);
        return false;
    };
    // The palette goes first, so that the image never stands beside a
    // palette that is not its own for longer than one rename. With -f an
    // existing palette is exchanged, not replaced, so that it can be put back
    // if the image's rename fails.
    bool exchanged = false;
    if (!tempPalette_.path().empty()) {
        bool renamed = false;
        if (overwrite_ && pathExists(finalPalette_)) {
            exchanged = renamed = platform::exchange(tempPalette_.path(), finalPalette_);
            if (!renamed && platform::isUnsupported(platform::lastError())) {
                renamed = platform::renameReplace(tempPalette_.path(), finalPalette_);
            }
        } else {
            renamed = overwrite_ ? platform::renameReplace(tempPalette_.path(), finalPalette_)
                                 : platform::renameNoReplace(tempPalette_.path(), finalPalette_);
        }
        if (!renamed) {
            return failure(finalPalette_, platform::lastError());
        }
        if (!exchanged) {
            tempPalette_.release();
        }
    }
    const bool renamed = overwrite_ ? platform::renameReplace(temp_.path(), final_)
                                    : platform::renameNoReplace(temp_.path(), final_);
    if (!renamed) {
        const int cause = platform::lastError();
        if (exchanged) {
            platform::exchange(tempPalette_.path(), finalPalette_);
        } else if (!finalPalette_.empty()) {
            platform::removeFile(finalPalette_);  // the new palette, without its image
        }
        return failure(final_, cause);
    }
    temp_.release();
    tempPalette_.remove();  // after an exchange: the old palette
    return true;
}

std::optional<StagedInput> StagedInput::prepare(const std::string& imagePath, const CompanionFile& companion,
                                                std::string& error) {
    StagedInput input;
    const bool companionAsFilterFindsIt =
        !companion.exists || platform::sameName(companion.path, companionName(imagePath));
    if (filterCanTake(imagePath) && companionAsFilterFindsIt) {
        input.filterPath_ = imagePath;
        return input;
    }
    int cause = 0;
    for (const std::string& root : platform::temporaryRoots()) {
        const auto made = platform::makeTemporaryFolder(joinPath(root, "halocut-"));
        if (!made) {
            cause = platform::lastError();
            continue;
        }
        const std::string& folder = *made;
        input.folder_ = TempPath(folder, true);
        const std::string link = joinPath(folder, "image.cut");
        if (!filterCanTake(link)) {
            input.folder_.remove();
            continue;
        }
        input.imageLink_ = TempPath(link, false);
        if (!platform::linkTo(platform::absolutePath(imagePath), link)) {
            cause = platform::lastError();
            input.imageLink_.release();
            break;
        }
        if (companion.exists) {
            const std::string paletteLink = joinPath(folder, "image.PAL");
            input.paletteLink_ = TempPath(paletteLink, false);
            if (!platform::linkTo(platform::absolutePath(companion.path), paletteLink)) {
                cause = platform::lastError();
                input.paletteLink_.release();
                break;
            }
        }
        input.filterPath_ = link;
        return input;
    }
    error = imagePath + ": cannot make a temporary folder for the filter: " + platform::errorText(cause);
    return std::nullopt;
}

StagedInput::~StagedInput() {
    imageLink_.remove();
    paletteLink_.remove();
    folder_.remove();
}

}  // namespace halocut
