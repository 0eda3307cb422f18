// The kernel's files on Windows: Win32 file handles opened with the UTF-16
// path exactly as the caller gave it, and the C runtime's open flags mapped
// to CreateFileW the way the runtime's own _wopen maps them.
#include <windows.h>

#include "file_layer.hpp"

namespace kova::detail {
namespace {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows paths are UTF-16 units");

HANDLE nativeHandle(NativeFile file) {
    return static_cast<HANDLE>(file);
}

// What the system does with an existing or an absent file.
DWORD creationDisposition(const OpenMode& mode) {
    if (mode.create) {
        if (mode.exclusive) {
            return CREATE_NEW;
        }
        return mode.truncate ? CREATE_ALWAYS : OPEN_ALWAYS;
    }
    return mode.truncate ? TRUNCATE_EXISTING : OPEN_EXISTING;
}

DWORD desiredAccess(const OpenMode& mode) {
    DWORD access = mode.read ? GENERIC_READ : 0;
    if (mode.write) {
        // An appending handle may only add at the end: the system, not the
        // kernel's position, places every write, as the runtime's append does.
        access |= mode.append ? (FILE_APPEND_DATA | FILE_WRITE_ATTRIBUTES | FILE_WRITE_EA | READ_CONTROL | SYNCHRONIZE)
                              : GENERIC_WRITE;
    }
    return access;
}

OVERLAPPED at(int64_t offset) {
    OVERLAPPED place{};
    place.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset) & 0xFFFFFFFFu);
    place.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
    return place;
}

// The end of a file or of a pipe's data is not an error.
bool endOfData(DWORD error) {
    return error == ERROR_HANDLE_EOF || error == ERROR_BROKEN_PIPE;
}

bool isDiskFile(HANDLE handle) {
    BY_HANDLE_FILE_INFORMATION information{};
    return ::GetFileType(handle) == FILE_TYPE_DISK && ::GetFileInformationByHandle(handle, &information) != 0 &&
           (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

}  // namespace

bool nativeOpen(const char16_t* path, const OpenMode& mode, NativeFile& file) {
    if (path == nullptr || path[0] == 0) {
        return false;
    }
    // A file that an open creates without the write permission is read-only
    // from then on; an existing file keeps its attributes.
    const DWORD attributes = mode.create && !mode.createWritable ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL;
    // Shared for reading and writing, like the runtime's default sharing.
    // Null security attributes: the handle is not inherited.
    const HANDLE handle = ::CreateFileW(reinterpret_cast<const wchar_t*>(path), desiredAccess(mode),
                                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, creationDisposition(mode),
                                        attributes, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    // A file opened to be read is an image or a palette that a folder
    // holds: only a disk file is kept, not a pipe, a console or a device
    // such as NUL, whose reads wait or never end. (The open itself does not
    // wait: a pipe without a free instance fails at once.)
    if (mode.read && !mode.write && !isDiskFile(handle)) {
        ::CloseHandle(handle);
        return false;
    }
    file = handle;
    return true;
}

void nativeClose(NativeFile file) {
    ::CloseHandle(nativeHandle(file));
}

bool nativeAdopt(intptr_t system, NativeFile& file) {
    const auto handle = reinterpret_cast<HANDLE>(system);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE || !isDiskFile(handle)) {
        return false;
    }
    file = handle;
    return true;
}

// The kernel asks for positional transfers only on files that have offsets
// (nativeHasOffsets at open), so a pipe never gets here.
int64_t nativeReadAt(NativeFile file, void* buffer, uint32_t byteCount, int64_t offset) {
    OVERLAPPED place = at(offset);
    DWORD got = 0;
    if (!::ReadFile(nativeHandle(file), buffer, byteCount, &got, &place)) {
        return endOfData(::GetLastError()) ? 0 : -1;
    }
    return got;
}

int64_t nativeWriteAt(NativeFile file, const void* buffer, uint32_t byteCount, int64_t offset) {
    OVERLAPPED place = at(offset);
    DWORD put = 0;
    if (!::WriteFile(nativeHandle(file), buffer, byteCount, &put, &place)) {
        return -1;
    }
    return put;
}

int64_t nativeRead(NativeFile file, void* buffer, uint32_t byteCount) {
    DWORD got = 0;
    if (!::ReadFile(nativeHandle(file), buffer, byteCount, &got, nullptr)) {
        return endOfData(::GetLastError()) ? 0 : -1;
    }
    return got;
}

int64_t nativeWrite(NativeFile file, const void* buffer, uint32_t byteCount) {
    DWORD put = 0;
    if (!::WriteFile(nativeHandle(file), buffer, byteCount, &put, nullptr)) {
        return -1;
    }
    return put;
}

bool nativeHasOffsets(NativeFile file) {
    return ::GetFileType(nativeHandle(file)) == FILE_TYPE_DISK;
}

int64_t nativeSize(NativeFile file) {
    LARGE_INTEGER size{};
    if (!nativeHasOffsets(file) || !::GetFileSizeEx(nativeHandle(file), &size)) {
        return -1;
    }
    return size.QuadPart;
}

int64_t nativePosition(NativeFile file) {
    if (!nativeHasOffsets(file)) {
        return -1;
    }
    LARGE_INTEGER position{};
    LARGE_INTEGER none{};
    if (!::SetFilePointerEx(nativeHandle(file), none, &position, FILE_CURRENT)) {
        return -1;
    }
    return position.QuadPart;
}

// No reservation: every write goes through at once, so that a full disk shows
// at the write that hit it.
bool nativeReserve(NativeFile, int64_t, int64_t) {
    return false;
}

void nativeReleaseReserve(NativeFile) {}

}  // namespace kova::detail
