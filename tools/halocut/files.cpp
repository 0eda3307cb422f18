#include "files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <utility>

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
    char path[kCleanupPathBytes];
};
CleanupSlot gCleanup[kCleanupSlots];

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

void cleanupAndDie(int signal) {
    // Files first, then the folders that held them.
    for (const int kind : {2, 3}) {
        for (CleanupSlot& slot : gCleanup) {
            if (slot.state.load() == kind) {
                if (kind == 2) {
                    ::unlink(slot.path);
                } else {
                    ::rmdir(slot.path);
                }
            }
        }
    }
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

std::string randomToken() {
    static thread_local std::mt19937_64 generator{std::random_device{}() ^
                                                  (static_cast<uint64_t>(::getpid()) << 32)};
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
    if (folder.empty()) {
        return name;
    }
    return folder.back() == '/' ? folder + name : folder + "/" + name;
}

std::string absolutePath(const std::string& path) {
    if (!path.empty() && path[0] == '/') {
        return path;
    }
    std::string cwd(4096, '\0');
    if (::getcwd(cwd.data(), cwd.size()) == nullptr) {
        return path;
    }
    cwd.resize(std::strlen(cwd.c_str()));
    return joinPath(cwd, path);
}

// Creates `path` empty, failing if anything is there.
int createExclusive(const std::string& path) {
    int descriptor;
    do {
        descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    } while (descriptor < 0 && errno == EINTR);
    return descriptor;
}

bool syncFile(const std::string& path) {
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        return false;
    }
    const bool synced = ::fsync(descriptor) == 0 || errno == EINVAL || errno == EROFS;
    ::close(descriptor);
    return synced;
}

void syncFolder(const std::string& folder) {
    const int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor >= 0) {
        ::fsync(descriptor);  // best effort: the renames are done either way
        ::close(descriptor);
    }
}

// Renames without replacing: fails with EEXIST when `to` exists, even when
// it appeared after the check at the start of the run.
int renameNoReplace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return 0;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        return -1;
    }
    // A file system without the flag: a hard link never replaces either.
    if (::link(from.c_str(), to.c_str()) != 0) {
        return -1;
    }
    ::unlink(from.c_str());
    return 0;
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
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string baseNameOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::size_t dot = name.find_last_of('.');
    if (dot != std::string::npos && dot > 0) {
        name.resize(dot);
    }
    return name;
}

bool pathExists(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

bool isDirectory(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

CompanionFile findCompanion(const std::string& imagePath) {
    for (const char* extension : {".PAL", ".pal"}) {
        const std::string candidate = companionName(imagePath, extension);
        struct stat status {};
        if (::stat(candidate.c_str(), &status) == 0 && !S_ISDIR(status.st_mode)) {
            return CompanionFile{candidate, true};
        }
    }
    return CompanionFile{companionName(imagePath), false};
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
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        struct sigaction action {};
        action.sa_handler = cleanupAndDie;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESETHAND;
        ::sigaction(signal, &action, nullptr);
    }
}

FolderHandle::FolderHandle(FolderHandle&& other) noexcept : descriptor_(std::exchange(other.descriptor_, -1)) {}

FolderHandle& FolderHandle::operator=(FolderHandle&& other) noexcept {
    if (this != &other) {
        if (descriptor_ >= 0) {
            ::close(descriptor_);
        }
        descriptor_ = std::exchange(other.descriptor_, -1);
    }
    return *this;
}

FolderHandle::~FolderHandle() {
    if (descriptor_ >= 0) {
        ::close(descriptor_);
    }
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
            ::rmdir(path_.c_str());
        } else {
            ::unlink(path_.c_str());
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
                error = *output + ": already exists (use -f to overwrite it)";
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
        const int descriptor = createExclusive(tempPath);
        if (descriptor < 0) {
            const int cause = errno;
            temp.release();
            if (cause == EEXIST && attempt < 100) {
                continue;
            }
            error = finalPath + ": cannot create a file in the folder " + folderShown + ": " + systemError(cause);
            return std::nullopt;
        }
        ::close(descriptor);
        TempPath tempPalette;
        if (cutWithPalette) {
            const std::string palettePath = companionName(tempPath);
            tempPalette = TempPath(palettePath, false);
            const int paletteDescriptor = createExclusive(palettePath);
            if (paletteDescriptor < 0) {
                const int cause = errno;
                tempPalette.release();
                if (cause == EEXIST && attempt < 100) {
                    continue;  // `temp` goes with this attempt
                }
                error = finalPath + ": cannot create a file in the folder " + folderShown + ": " + systemError(cause);
                return std::nullopt;
            }
            ::close(paletteDescriptor);
        }
        set.temp_ = std::move(temp);
        set.tempPalette_ = std::move(tempPalette);
        // The filter derives the palette's name from the path it is given, so
        // that path must be one it can take; a folder with a long or non-UTF-8
        // name is reached through its descriptor instead.
        if (filterCanTake(tempPath)) {
            set.filterPath_ = tempPath;
        } else {
            FolderHandle handle(::open(folderShown.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
            if (handle.get() < 0) {
                error = finalPath + ": cannot open the folder " + folderShown + ": " + systemError(errno);
                return std::nullopt;
            }
            set.filterPath_ = "/proc/self/fd/" + std::to_string(handle.get()) + "/" + tempName;
            set.folder_ = std::move(handle);
        }
        return set;
    }
}

bool OutputSet::commit(std::string& error) {
    const std::string folder = directoryOf(final_).empty() ? "." : directoryOf(final_);
    for (const TempPath* temp : {&temp_, &tempPalette_}) {
        if (!temp->path().empty() && !syncFile(temp->path())) {
            error = final_ + ": cannot write the file to disk: " + systemError(errno);
            return false;
        }
    }
    // The palette goes first, so that the image never stands beside a
    // palette that is not its own for longer than one rename. With -f an
    // existing palette is exchanged, not replaced, so that it can be put back
    // if the image's rename fails.
    bool exchanged = false;
    if (!tempPalette_.path().empty()) {
        int renamed = -1;
        if (overwrite_ && pathExists(finalPalette_)) {
            renamed = ::renameat2(AT_FDCWD, tempPalette_.path().c_str(), AT_FDCWD, finalPalette_.c_str(),
                                  RENAME_EXCHANGE);
            exchanged = renamed == 0;
            if (renamed != 0 && (errno == EINVAL || errno == ENOSYS)) {
                renamed = ::rename(tempPalette_.path().c_str(), finalPalette_.c_str());
            }
        } else {
            renamed = overwrite_ ? ::rename(tempPalette_.path().c_str(), finalPalette_.c_str())
                                 : renameNoReplace(tempPalette_.path(), finalPalette_);
        }
        if (renamed != 0) {
            error = finalPalette_ + ": cannot rename the finished file into place: " + systemError(errno);
            return false;
        }
        if (!exchanged) {
            tempPalette_.release();
        }
    }
    const int renamed = overwrite_ ? ::rename(temp_.path().c_str(), final_.c_str())
                                   : renameNoReplace(temp_.path(), final_);
    if (renamed != 0) {
        const int cause = errno;
        if (exchanged) {
            ::renameat2(AT_FDCWD, tempPalette_.path().c_str(), AT_FDCWD, finalPalette_.c_str(), RENAME_EXCHANGE);
        } else if (!finalPalette_.empty()) {
            ::unlink(finalPalette_.c_str());  // the new palette, without its image
        }
        error = final_ + ": cannot rename the finished file into place: " + systemError(cause);
        return false;
    }
    temp_.release();
    tempPalette_.remove();  // after an exchange: the old palette
    syncFolder(folder);
    return true;
}

std::optional<StagedInput> StagedInput::prepare(const std::string& imagePath, const CompanionFile& companion,
                                                std::string& error) {
    StagedInput input;
    const bool companionAsFilterFindsIt = !companion.exists || companion.path == companionName(imagePath);
    if (filterCanTake(imagePath) && companionAsFilterFindsIt) {
        input.filterPath_ = imagePath;
        return input;
    }
    std::string base = "/tmp";
    if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && *tmp == '/' && isDirectory(tmp)) {
        base = tmp;
    }
    for (const std::string& root : {base, std::string("/tmp")}) {
        std::string folder = joinPath(root, "halocut-XXXXXX");
        if (::mkdtemp(folder.data()) == nullptr) {
            continue;
        }
        input.folder_ = TempPath(folder, true);
        const std::string link = joinPath(folder, "image.cut");
        if (!filterCanTake(link)) {
            input.folder_.remove();
            continue;
        }
        input.imageLink_ = TempPath(link, false);
        if (::symlink(absolutePath(imagePath).c_str(), link.c_str()) != 0) {
            input.imageLink_.release();
            break;
        }
        if (companion.exists) {
            const std::string paletteLink = joinPath(folder, "image.PAL");
            input.paletteLink_ = TempPath(paletteLink, false);
            if (::symlink(absolutePath(companion.path).c_str(), paletteLink.c_str()) != 0) {
                input.paletteLink_.release();
                break;
            }
        }
        input.filterPath_ = link;
        return input;
    }
    error = imagePath + ": cannot make a temporary folder for the filter: " + systemError(errno);
    return std::nullopt;
}

StagedInput::~StagedInput() {
    imageLink_.remove();
    paletteLink_.remove();
    folder_.remove();
}

}  // namespace halocut
