// Files, names, renames and folders on POSIX systems (Linux, and
// WebAssembly): names are bytes, UTF-8 by convention, and go to the system
// as they are.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "posix_calls.hpp"
#include "system.hpp"

namespace drhalo::platform {
namespace {

FileKind kindOfMode(mode_t mode) {
    if (S_ISREG(mode)) {
        return FileKind::Regular;
    }
    if (S_ISDIR(mode)) {
        return FileKind::Folder;
    }
    if (S_ISFIFO(mode)) {
        return FileKind::Fifo;
    }
    if (S_ISSOCK(mode)) {
        return FileKind::Socket;
    }
    if (S_ISCHR(mode)) {
        return FileKind::CharacterDevice;
    }
    if (S_ISBLK(mode)) {
        return FileKind::BlockDevice;
    }
    return FileKind::Other;
}

// Closes `descriptor` after a failure, keeping the failure's errno.
void closeKeepingError(int descriptor) {
    const int cause = errno;
    ::close(descriptor);
    errno = cause;
}

// A stdio stream on `descriptor`, which it then owns; null with errno, the
// descriptor closed, on failure.
std::FILE* streamOn(int descriptor, const char* mode) {
    std::FILE* stream = ::fdopen(descriptor, mode);
    if (stream == nullptr) {
        closeKeepingError(descriptor);
    }
    return stream;
}

// Opens `path` to read without waiting (a FIFO's open waits for a writer)
// and says what it is; a regular file then reads as usual, blocking.
int openToRead(const char* path, FileKind& kind) {
    const int descriptor = openRetrying(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (descriptor < 0) {
        return -1;
    }
    struct stat status {};
    if (::fstat(descriptor, &status) != 0) {
        closeKeepingError(descriptor);
        return -1;
    }
    kind = kindOfMode(status.st_mode);
    if (kind == FileKind::Regular) {
        ::fcntl(descriptor, F_SETFL, ::fcntl(descriptor, F_GETFL) & ~O_NONBLOCK);
    }
    return descriptor;
}

}  // namespace

int openRetrying(const char* path, int flags, mode_t mode) {
    int descriptor;
    do {
        descriptor = ::open(path, flags, mode);
    } while (descriptor < 0 && errno == EINTR);
    return descriptor;
}

int lastError() {
    return errno;
}

bool tooManyOpenFiles(int error) {
    return error == EMFILE || error == ENFILE;
}

bool isAlreadyExists(int error) {
    return error == EEXIST;
}

bool isUnsupported(int error) {
    return error == EINVAL || error == ENOSYS;
}

std::string errorText(int error) {
    std::string words = std::strerror(error);
    if (error == EMFILE) {
        // The one failure a user fixes with a setting: say which.
        if (const auto limit = openFileLimit()) {
            words += " (the limit is " + std::to_string(*limit) + " open files: raise it with ulimit -n)";
        }
    }
    return words;
}

bool isSeparator(char c) {
    return c == '/';
}

std::size_t drivePrefix(const std::string& /*path*/) {
    return 0;
}

bool isDirectory(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool pathExists(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

std::optional<FileKind> kindOf(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        return std::nullopt;
    }
    return kindOfMode(status.st_mode);
}

std::string spellingOnDisk(const std::string& path) {
    return path;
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
    return cwd.back() == '/' ? cwd + path : cwd + "/" + path;
}

InputFile::InputFile(InputFile&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), kind_(other.kind_) {}

InputFile::~InputFile() {
    if (handle_ >= 0) {
        ::close(static_cast<int>(handle_));
    }
}

bool InputFile::open(const std::string& path) {
    const int descriptor = openToRead(path.c_str(), kind_);
    if (descriptor < 0) {
        return false;
    }
    handle_ = descriptor;
    return true;
}

uint64_t InputFile::size() const {
    struct stat status {};
    if (::fstat(static_cast<int>(handle_), &status) != 0) {
        return 0;
    }
    return static_cast<uint64_t>(status.st_size);
}

bool InputFile::readAt(uint64_t offset, uint8_t* bytes, std::size_t count) const {
    return ::pread(static_cast<int>(handle_), bytes, count, static_cast<off_t>(offset)) ==
           static_cast<ssize_t>(count);
}

std::FILE* openForReading(const std::string& path) {
    FileKind kind = FileKind::Other;
    const int descriptor = openToRead(path.c_str(), kind);
    if (descriptor < 0) {
        return nullptr;
    }
    if (kind != FileKind::Regular) {
        ::close(descriptor);
        errno = kind == FileKind::Folder ? EISDIR : EINVAL;
        return nullptr;
    }
    return streamOn(descriptor, "rb");
}

std::FILE* openForWriting(const std::string& path) {
    // As "wb", but an empty file (the temporary that createExclusive made)
    // is not truncated: on ext4 a truncated file's close starts writing all
    // its pages back and waits for their blocks (auto_da_alloc), which cost
    // a 200 MB output a third of its writing time.
    const int descriptor = openRetrying(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (descriptor < 0) {
        return nullptr;
    }
    struct stat status {};
    if (::fstat(descriptor, &status) != 0 || (status.st_size != 0 && ::ftruncate(descriptor, 0) != 0)) {
        closeKeepingError(descriptor);
        return nullptr;
    }
    return streamOn(descriptor, "wb");
}

bool createExclusive(const std::string& path) {
    const int descriptor = openRetrying(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (descriptor < 0) {
        return false;
    }
    ::close(descriptor);
    return true;
}

bool syncFile(const std::string& path) {
    const int descriptor = openRetrying(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        return false;
    }
    // A file system that cannot sync (a pipe-like or read-only one) has
    // nothing more to make durable.
    const bool synced = ::fsync(descriptor) == 0 || errno == EINVAL || errno == EROFS;
    const int cause = errno;
    ::close(descriptor);
    errno = cause;
    return synced;
}

void syncFolder(const std::string& folder) {
    const int descriptor = openRetrying(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor >= 0) {
        ::fsync(descriptor);  // best effort: the renames are done either way
        ::close(descriptor);
    }
}

bool removeFile(const std::string& path) {
    return ::unlink(path.c_str()) == 0;
}

bool removeFolder(const std::string& path) {
    return ::rmdir(path.c_str()) == 0;
}

void removeRegistered(const char* path, bool isFolder) {
    if (isFolder) {
        ::rmdir(path);
    } else {
        ::unlink(path);
    }
}

bool renameNoReplace(const std::string& from, const std::string& to) {
#if defined(RENAME_NOREPLACE)
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return true;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        return false;
    }
#endif
    // A file system (or a C library) without the flag: a hard link never
    // replaces either.
    if (::link(from.c_str(), to.c_str()) != 0) {
        return false;
    }
    ::unlink(from.c_str());
    return true;
}

bool renameReplace(const std::string& from, const std::string& to) {
    return ::rename(from.c_str(), to.c_str()) == 0;
}

#if defined(RENAME_EXCHANGE)
bool exchange(const std::string& first, const std::string& second) {
    return ::renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE) == 0;
}
#else
// A C library without the flag (WebAssembly's): the caller renames over.
bool exchange(const std::string& /*first*/, const std::string& /*second*/) {
    errno = ENOSYS;
    return false;
}
#endif

FolderHandle::FolderHandle(FolderHandle&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

FolderHandle& FolderHandle::operator=(FolderHandle&& other) noexcept {
    if (this != &other) {
        if (handle_ >= 0) {
            ::close(static_cast<int>(handle_));
        }
        handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
}

FolderHandle::~FolderHandle() {
    if (handle_ >= 0) {
        ::close(static_cast<int>(handle_));
    }
}

bool FolderHandle::open(const std::string& folder) {
    const int descriptor = openRetrying(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) {
        return false;
    }
    handle_ = descriptor;
    return true;
}

std::string FolderHandle::pathOf(const std::string& name) const {
    return "/proc/self/fd/" + std::to_string(handle_) + "/" + name;
}

FolderLock::FolderLock(const std::string& folder) {
    const int descriptor = openRetrying(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) {
        return;
    }
    int locked;
    do {
        locked = ::flock(descriptor, LOCK_EX);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        ::close(descriptor);
        return;
    }
    handle_ = descriptor;
}

FolderLock::~FolderLock() {
    if (handle_ >= 0) {
        ::close(static_cast<int>(handle_));  // and with it the lock
    }
}

}  // namespace drhalo::platform
