// The host library's system layer on POSIX systems (Linux, and WebAssembly,
// which loads no module at run time): names are bytes, UTF-8 by convention,
// and go to the system as they are.

#if !defined(DRHALO_HOST_NO_DLOPEN)
#include <dlfcn.h>
#include <link.h>
#endif
#include <fcntl.h>
#include <limits.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "host_platform.hpp"

namespace drhalo::platform {
namespace {

// A signal can interrupt open with EINTR before anything is opened, so only that failure is tried
// again. Every other failure returns -1 with errno untouched for lastError().
int openRetrying(const char* path, int flags, mode_t mode = 0) {
    int descriptor;
    do {
        descriptor = ::open(path, flags, mode);
    } while (descriptor < 0 && errno == EINTR);
    return descriptor;
}

// Callers fill `mode` through stat or fstat, which follow symbolic links, so a link is reported as
// the kind of its target.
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
    // O_CLOEXEC keeps the descriptor out of programs this process starts, and O_NOCTTY keeps a
    // terminal opened by name from becoming the controlling one.
    const int descriptor = openRetrying(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (descriptor < 0) {
        return -1;
    }
    struct stat status {};
    if (::fstat(descriptor, &status) != 0) {
        // close may change errno, so the cause is put back for lastError().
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

// Keeps the trailing slash so that a file name can be appended directly: "/usr/lib/a.so" gives
// "/usr/lib/", while "a.so" gives "".
std::string folderOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

}  // namespace

int lastError() {
    return errno;
}

// EMFILE is this process's own limit, ENFILE the whole system's. errorText adds the ulimit hint
// for the first alone, as the setting does not raise the second.
bool tooManyOpenFiles(int error) {
    return error == EMFILE || error == ENFILE;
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

// The soft limit, the one open runs into. Nothing comes back when it is unlimited or cannot be
// read, and errorText then leaves out its hint.
std::optional<uint64_t> openFileLimit() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return std::nullopt;
    }
    return static_cast<uint64_t>(limit.rlim_cur);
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

// Looks at the name without opening it, so a FIFO cannot block here and a file without read
// permission still has a kind.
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

// Joins text only: "." and ".." and links stay as written, so "../a" in "/home" gives
// "/home/../a". If getcwd fails, the path comes back relative.
std::string absolutePath(const std::string& path) {
    if (!path.empty() && path[0] == '/') {
        return path;
    }
    std::string cwd(4096, '\0');
    if (::getcwd(cwd.data(), cwd.size()) == nullptr) {
        return path;
    }
    // The buffer is cut at getcwd's terminator; otherwise the name would be appended after 4096
    // characters, mostly NULs.
    cwd.resize(std::strlen(cwd.c_str()));
    return cwd.back() == '/' ? cwd + path : cwd + "/" + path;
}

// The source is left with -1, so its destructor closes nothing and the descriptor has one owner.
InputFile::InputFile(InputFile&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), kind_(other.kind_) {}

// 0 is a valid descriptor, so the test is for negative values.
InputFile::~InputFile() {
    if (handle_ >= 0) {
        ::close(static_cast<int>(handle_));
    }
}

// Folders, FIFOs and devices can open too: true means opened, and kind_ tells whether it is a
// regular file.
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

// pread takes its own offset and leaves the file position alone, so reads may come in any order. A
// short read is a failure: 10 bytes at offset 95 of a 100-byte file yield 5, hence false.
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
        // The open itself succeeded, so errno must be given a reason here, after the close that
        // could overwrite it.
        errno = kind == FileKind::Folder ? EISDIR : EINVAL;
        return nullptr;
    }
    // On success the stream owns the descriptor and fclose closes it; only on failure must it be
    // closed here.
    std::FILE* stream = ::fdopen(descriptor, "rb");
    if (stream == nullptr) {
        const int cause = errno;
        ::close(descriptor);
        errno = cause;
    }
    return stream;
}

Library::Library(Library&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

Library& Library::operator=(Library&& other) noexcept {
    if (this != &other) {
        // `gone` takes the old module and unloads it at the end of this block. The self-assignment
        // test keeps an object from losing its own handle this way.
        Library gone(std::move(*this));
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

#if defined(DRHALO_HOST_NO_DLOPEN)
Library::~Library() = default;

bool Library::open(const std::string& /*path*/, std::string& error) {
    error = "this build loads no module at run time: use the linked filter";
    return false;
}

void* Library::symbol(const char* /*name*/) const {
    return nullptr;
}

std::string codeDirectory() {
    return "";
}
#else
Library::~Library() {
    if (handle_ != nullptr) {
        ::dlclose(handle_);
    }
}

// RTLD_NOW makes a module with an unresolved function fail here instead of at its first call;
// RTLD_LOCAL keeps its symbols from libraries loaded later.
bool Library::open(const std::string& path, std::string& error) {
    handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        const char* reason = ::dlerror();
        error = reason != nullptr ? reason : path + ": cannot be loaded";
        return false;
    }
    return true;
}

void* Library::symbol(const char* name) const {
    return handle_ == nullptr ? nullptr : ::dlsym(handle_, name);
}

std::string codeDirectory() {
    // Looks up the object that contains this function's own address: the shared library when the
    // code is in one, otherwise the program.
    Dl_info info{};
    struct link_map* object = nullptr;
    if (::dladdr1(reinterpret_cast<void*>(&codeDirectory), &info, reinterpret_cast<void**>(&object),
                  RTLD_DL_LINKMAP) == 0 ||
        object == nullptr) {
        return "";
    }
    // The program itself has no name in its link map.
    if (object->l_name == nullptr || object->l_name[0] == '\0') {
        return programDirectory();
    }
    // Links are resolved so that the folder is that of the real file; if that fails, the name it
    // was loaded under serves.
    char resolved[PATH_MAX];
    if (::realpath(object->l_name, resolved) == nullptr) {
        return folderOf(object->l_name);
    }
    return folderOf(resolved);
}
#endif

std::string programDirectory() {
    std::string self(4096, '\0');
    const ssize_t length = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
    if (length <= 0) {
        return "./";
    }
    // readlink writes no terminator; the returned length alone marks the end.
    self.resize(static_cast<std::size_t>(length));
    return folderOf(self);
}

bool removeFile(const std::string& path) {
    return ::unlink(path.c_str()) == 0;
}

bool removeFolder(const std::string& path) {
    return ::rmdir(path.c_str()) == 0;
}

// Takes a plain pointer and makes a single system call, so it allocates nothing. Failures are
// ignored.
void removeRegistered(const char* path, bool isFolder) {
    if (isFolder) {
        ::rmdir(path);
    } else {
        ::unlink(path);
    }
}

}  // namespace drhalo::platform
