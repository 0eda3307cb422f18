/*
 * Carries out file operations on POSIX descriptors: opening by UTF-16 path, reading and writing at
 * an offset or at the current position, and reserving disk space. No state is kept here; the
 * descriptor from nativeOpen is passed to the other calls until nativeClose. Calls interrupted by
 * a signal are repeated, except close. Reads and writes may return short counts, which the caller
 * has to handle.
 */
#include <cerrno>
#include <climits>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file_layer.hpp"

namespace kova::detail {
namespace {

// UTF-16 to the file system's encoding, UTF-8. An unpaired surrogate has no
// UTF-8 form: such a path names no file.
bool toUtf8(const char16_t* path, std::string& out) {
    for (const char16_t* p = path; *p != 0; ++p) {
        uint32_t code = *p;
        if (code >= 0xD800 && code <= 0xDBFF) {
            // A high surrogate at the end of the path is followed by the terminating 0, which
            // fails the range test, so nothing past the end is read.
            const uint32_t low = p[1];
            if (low < 0xDC00 || low > 0xDFFF) {
                return false;
            }
            // For D83D DE00 this gives 0x10000 + 0xF400 + 0x200 = 0x1F600, which is written below
            // as F0 9F 98 80.
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            ++p;
        } else if (code >= 0xDC00 && code <= 0xDFFF) {
            return false;
        }
        if (code < 0x80) {
            out.push_back(static_cast<char>(code));
        } else if (code < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (code >> 6)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else if (code < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (code >> 12)));
            out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (code >> 18)));
            out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        }
    }
    return true;
}

}  // namespace

bool nativeOpen(const char16_t* path, const OpenMode& mode, NativeFile& file) {
    std::string name;
    if (!toUtf8(path, name) || name.empty()) {
        return false;
    }
    int flags = O_CLOEXEC | O_NOCTTY;
    // A mode with neither read nor write opens read-only.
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
    // Files are always readable once created; the write permission decides
    // whether they can be written again. The umask applies as usual.
    const mode_t permissions = mode.createWritable ? 0666 : 0444;
    int descriptor;
    // The permissions count only when this call creates the file, and only for later opens: a new
    // 0444 file can still be written through this descriptor.
    do {
        descriptor = ::open(name.c_str(), flags, permissions);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0) {
        return false;
    }
    file = descriptor;
    return true;
}

// Not repeated on EINTR: Linux has released the descriptor even then, and a second close could hit
// a number that another thread has just been given.
void nativeClose(NativeFile file) {
    ::close(file);
}

// pread leaves the file position alone. Pipes and the like fail with ESPIPE, reported apart from
// other errors because nativeRead can still serve them.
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
    // Moving by 0 changes nothing, yet fails on a pipe or socket, which has no position.
    return ::lseek(file, 0, SEEK_CUR) >= 0;
}

int64_t nativeSize(NativeFile file) {
    struct stat status {};
    // Only a regular file's st_size is taken as a size; anything else gives -1, which
    // nativeReleaseReserve relies on to leave such files alone.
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
        // KEEP_SIZE reserves the blocks without changing the file's length, so nativeSize reports
        // the same value as before. A file system without support makes this return false.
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
        // Nothing may extend the file between reading its size and this cut, or the added bytes
        // would be lost.
        while (::ftruncate(file, size) != 0 && errno == EINTR) {
        }
    }
}

}  // namespace kova::detail
