#include <cerrno>
#include <climits>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file_layer.hpp"
#include "utf16.hpp"

namespace kova::detail {

bool nativeOpen(const char16_t* path, const OpenMode& mode, NativeFile& file) {
    std::string name;
    // A path with an unpaired surrogate has no UTF-8 form and names no file.
    if (!kova::text::utf16ToUtf8(path, name) || name.empty()) {
        return false;
    }
    int flags = O_CLOEXEC | O_NOCTTY;
    flags |= mode.read && mode.write ? O_RDWR : mode.write ? O_WRONLY : O_RDONLY;
    if (mode.create) {
        flags |= O_CREAT;
    }
    if (mode.truncate) {
        flags |= O_TRUNC;
    }
    if (mode.exclusive) {
        flags |= O_EXCL;
    }
    if (mode.append) {
        flags |= O_APPEND;
    }
    // A file opened to be read is an image or a palette that a folder
    // holds, and a folder can hold anything: a FIFO whose open waits for a
    // writer, a device that never ends. Opened without waiting, only a
    // regular file is kept; it then reads as usual, blocking.
    const bool readOnly = mode.read && !mode.write;
    if (readOnly) {
        flags |= O_NONBLOCK;
    }
    // Files are always readable once created; the write permission decides
    // whether they can be written again. The umask applies as usual.
    const mode_t permissions = mode.createWritable ? 0666 : 0444;
    int descriptor;
    do {
        descriptor = ::open(name.c_str(), flags, permissions);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0) {
        return false;
    }
    if (readOnly) {
        struct stat status {};
        const int flagsNow = ::fcntl(descriptor, F_GETFL);
        if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode) || flagsNow < 0 ||
            ::fcntl(descriptor, F_SETFL, flagsNow & ~O_NONBLOCK) != 0) {
            ::close(descriptor);
            return false;
        }
    }
    file = descriptor;
    return true;
}

void nativeClose(NativeFile file) {
    ::close(file);
}

bool nativeAdopt(intptr_t system, NativeFile& file) {
    struct stat status {};
    if (system < 0 || system > INT_MAX || ::fstat(static_cast<int>(system), &status) != 0 ||
        !S_ISREG(status.st_mode)) {
        return false;
    }
    file = static_cast<int>(system);
    return true;
}

int64_t nativeReadAt(NativeFile file, void* buffer, uint32_t byteCount, int64_t offset) {
    for (;;) {
        const ssize_t got = ::pread(file, buffer, byteCount, offset);
        if (got >= 0) {
            return got;
        }
        if (errno == ESPIPE) {
            return kNotPositional;
        }
        if (errno != EINTR) {
            return -1;
        }
    }
}

int64_t nativeWriteAt(NativeFile file, const void* buffer, uint32_t byteCount, int64_t offset) {
    for (;;) {
        const ssize_t put = ::pwrite(file, buffer, byteCount, offset);
        if (put >= 0) {
            return put;
        }
        if (errno == ESPIPE) {
            return kNotPositional;
        }
        if (errno != EINTR) {
            return -1;
        }
    }
}

int64_t nativeRead(NativeFile file, void* buffer, uint32_t byteCount) {
    for (;;) {
        const ssize_t got = ::read(file, buffer, byteCount);
        if (got >= 0 || errno != EINTR) {
            return got;
        }
    }
}

int64_t nativeWrite(NativeFile file, const void* buffer, uint32_t byteCount) {
    for (;;) {
        const ssize_t put = ::write(file, buffer, byteCount);
        if (put >= 0 || errno != EINTR) {
            return put;
        }
    }
}

bool nativeHasOffsets(NativeFile file) {
    return ::lseek(file, 0, SEEK_CUR) >= 0;
}

int64_t nativeSize(NativeFile file) {
    struct stat status {};
    if (::fstat(file, &status) != 0 || !S_ISREG(status.st_mode)) {
        return -1;
    }
    return status.st_size;
}

int64_t nativePosition(NativeFile file) {
    return ::lseek(file, 0, SEEK_CUR);
}

bool nativeReserve(NativeFile file, int64_t offset, int64_t length) {
#if defined(__linux__)
    int result = 0;
    do {
        result = ::fallocate(file, FALLOC_FL_KEEP_SIZE, offset, length);
    } while (result != 0 && errno == EINTR);
    return result == 0;
#else
    (void)file;
    (void)offset;
    (void)length;
    return false;
#endif
}

void nativeReleaseReserve(NativeFile file) {
    // Cutting the file at its own size frees the blocks reserved past it.
    const int64_t size = nativeSize(file);
    if (size >= 0) {
        while (::ftruncate(file, size) != 0 && errno == EINTR) {
        }
    }
}

}  // namespace kova::detail
