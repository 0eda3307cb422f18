// The system layer on POSIX systems (Linux): names are bytes, UTF-8 by
// convention, and go to the system as they are.

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <utility>

#include "platform.hpp"

namespace halocut::platform {
namespace {

void (*gCleanup)() = nullptr;

void cleanupAndDie(int signal) {
    // Another thread may still be saving, and the filter's open of its
    // temporary image would bring back a name removed here. So first no
    // thread of the process may open or create a file any more; an open
    // already under way finishes within moments, and the second pass removes
    // what it made.
    const struct rlimit none {0, 0};
    ::setrlimit(RLIMIT_NOFILE, &none);
    if (gCleanup != nullptr) {
        gCleanup();
        const struct timespec moment {0, 20'000'000};
        ::nanosleep(&moment, nullptr);
        gCleanup();
    }
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

int openRetrying(const char* path, int flags, mode_t mode = 0) {
    int descriptor;
    do {
        descriptor = ::open(path, flags, mode);
    } while (descriptor < 0 && errno == EINTR);
    return descriptor;
}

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

// Opens `path` to read without waiting (a FIFO's open waits for a writer)
// and says what it is; a regular file then reads as usual, blocking.
int openToRead(const char* path, FileKind& kind) {
    const int descriptor = openRetrying(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (descriptor < 0) {
        return -1;
    }
    struct stat status {};
    if (::fstat(descriptor, &status) != 0) {
        const int cause = errno;
        ::close(descriptor);
        errno = cause;
        return -1;
    }
    kind = kindOfMode(status.st_mode);
    if (kind == FileKind::Regular) {
        ::fcntl(descriptor, F_SETFL, ::fcntl(descriptor, F_GETFL) & ~O_NONBLOCK);
    }
    return descriptor;
}

rlim_t softOpenFileLimit() {
    struct rlimit limit {};
    return ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : RLIM_INFINITY;
}

}  // namespace

std::vector<std::string> arguments(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

std::string programDirectory() {
    std::string self(4096, '\0');
    const ssize_t length = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
    if (length <= 0) {
        return "./";
    }
    self.resize(static_cast<std::size_t>(length));
    return self.substr(0, self.find_last_of('/') + 1);
}

std::vector<std::string> moduleCandidates(const std::string& built) {
    return {built, "../lib/libdrhalo.so"};
}

Library::Library(Library&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

Library& Library::operator=(Library&& other) noexcept {
    if (this != &other) {
        if (handle_ != nullptr) {
            ::dlclose(handle_);
        }
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

Library::~Library() {
    if (handle_ != nullptr) {
        ::dlclose(handle_);
    }
}

bool Library::open(const std::string& path, std::string& error) {
    handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        error = ::dlerror();
        return false;
    }
    return true;
}

void* Library::symbol(const char* name) const {
    return ::dlsym(handle_, name);
}

int lastError() {
    return errno;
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

bool isAlreadyExists(int error) {
    return error == EEXIST;
}

bool isUnsupported(int error) {
    return error == EINVAL || error == ENOSYS;
}

bool isSeparator(char c) {
    return c == '/';
}

std::size_t drivePrefix(const std::string& /*path*/) {
    return 0;
}

bool pathExists(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

bool isDirectory(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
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

bool sameName(const std::string& first, const std::string& second) {
    return first == second;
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

std::FILE* openForWriting(const std::string& path) {
    return std::fopen(path.c_str(), "wb");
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
    std::FILE* stream = ::fdopen(descriptor, "rb");
    if (stream == nullptr) {
        const int cause = errno;
        ::close(descriptor);
        errno = cause;
    }
    return stream;
}

void makeBinary(std::FILE* /*stream*/) {}

void eraseLine(std::FILE* stream, std::size_t /*columns*/) {
    std::fputs("\r\033[K", stream);
}

bool isTerminal(std::FILE* stream) {
    return ::isatty(::fileno(stream)) == 1;
}

bool createExclusive(const std::string& path) {
    const int descriptor = openRetrying(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (descriptor < 0) {
        return false;
    }
    ::close(descriptor);
    return true;
}

bool removeFile(const std::string& path) {
    return ::unlink(path.c_str()) == 0;
}

bool removeFolder(const std::string& path) {
    return ::rmdir(path.c_str()) == 0;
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

bool renameNoReplace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return true;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        return false;
    }
    // A file system without the flag: a hard link never replaces either.
    if (::link(from.c_str(), to.c_str()) != 0) {
        return false;
    }
    ::unlink(from.c_str());
    return true;
}

bool renameReplace(const std::string& from, const std::string& to) {
    return ::rename(from.c_str(), to.c_str()) == 0;
}

bool exchange(const std::string& first, const std::string& second) {
    return ::renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE) == 0;
}

std::vector<std::string> temporaryRoots() {
    std::vector<std::string> roots;
    if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && *tmp == '/' && isDirectory(tmp)) {
        roots.emplace_back(tmp);
    }
    roots.emplace_back("/tmp");
    return roots;
}

std::optional<std::string> makeTemporaryFolder(const std::string& prefix) {
    std::string folder = prefix + "XXXXXX";
    if (::mkdtemp(folder.data()) == nullptr) {
        return std::nullopt;
    }
    return folder;
}

bool linkTo(const std::string& target, const std::string& link) {
    return ::symlink(target.c_str(), link.c_str()) == 0;
}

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

void raiseOpenFileLimit() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

std::optional<uint64_t> openFileLimit() {
    const rlim_t limit = softOpenFileLimit();
    if (limit == RLIM_INFINITY) {
        return std::nullopt;
    }
    return static_cast<uint64_t>(limit);
}

std::optional<uint64_t> openFilesLeft() {
    const auto limit = openFileLimit();
    // Beyond this many, descriptors are no longer what limits the work.
    constexpr uint64_t kPlenty = 1 << 16;
    if (!limit || *limit > kPlenty) {
        return std::nullopt;
    }
    // The system lists the descriptors in use: a system call or two, where
    // asking after every number up to the limit costs one each (20,000
    // here, 10 ms at every start).
    uint64_t open = 0;
    if (DIR* listing = ::opendir("/proc/self/fd")) {
        while (const dirent* entry = ::readdir(listing)) {
            open += entry->d_name[0] != '.' ? 1 : 0;
        }
        ::closedir(listing);
        open -= open > 0 ? 1 : 0;  // the listing's own descriptor
    } else {
        // Descriptors are numbered from 0 up to the limit; count those in use.
        for (int descriptor = 0; static_cast<uint64_t>(descriptor) < *limit; ++descriptor) {
            if (::fcntl(descriptor, F_GETFD) != -1) {
                ++open;
            }
        }
    }
    return *limit > open ? *limit - open : 0;
}

uint64_t processId() {
    return static_cast<uint64_t>(::getpid());
}

void onTermination(void (*cleanup)()) {
    gCleanup = cleanup;
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        struct sigaction action {};
        action.sa_handler = cleanupAndDie;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESETHAND;
        ::sigaction(signal, &action, nullptr);
    }
}

void removeRegistered(const char* path, bool isFolder) {
    if (isFolder) {
        ::rmdir(path);
    } else {
        ::unlink(path);
    }
}

}  // namespace halocut::platform
