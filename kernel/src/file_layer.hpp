// The operating system's files, as the kernel's buffered handles use them.
// One implementation per platform: POSIX descriptors or Win32 handles.
#pragma once

#include <cstdint>

namespace kova::detail {

#if defined(_WIN32)
using NativeFile = void*;
#else
using NativeFile = int;
#endif

// What an open asks for, decoded from the C runtime's flag values.
struct OpenMode {
    bool read = false;
    bool write = false;
    bool create = false;
    bool truncate = false;
    bool exclusive = false;
    bool append = false;
    bool createWritable = false;  // a created file may be written later
};

// Opens the UTF-16 `path`. False when the path cannot be converted (an
// unpaired surrogate) or the system refuses. The handle is not inherited by
// child processes.
bool nativeOpen(const char16_t* path, const OpenMode& mode, NativeFile& file);
void nativeClose(NativeFile file);
// The caller's open file `system` (a descriptor, or a Windows HANDLE) as
// the kernel's, when it is a regular file; false, and still the caller's,
// otherwise.
bool nativeAdopt(intptr_t system, NativeFile& file);

// Reads or writes at `offset` without moving a shared position. They return
// the bytes moved (0 at end of file), -1 on error, and kNotPositional when the
// file (a pipe, a terminal) has no offsets.
constexpr int64_t kNotPositional = -2;
int64_t nativeReadAt(NativeFile file, void* buffer, uint32_t byteCount, int64_t offset);
int64_t nativeWriteAt(NativeFile file, const void* buffer, uint32_t byteCount, int64_t offset);

// Sequential reads and writes for files without offsets, and appends.
int64_t nativeRead(NativeFile file, void* buffer, uint32_t byteCount);
int64_t nativeWrite(NativeFile file, const void* buffer, uint32_t byteCount);

// Whether the file has offsets (a disk file), unlike a pipe or a terminal.
bool nativeHasOffsets(NativeFile file);

// The file's size, or -1 when it has none.
int64_t nativeSize(NativeFile file);
// The system's own position of the file (after an append), -1 without one.
int64_t nativePosition(NativeFile file);

// Reserves the disk space of [offset, offset + length) of a regular file
// without changing its size, so that writes there cannot fail for want of
// space later. False when the system offers no such reservation, or the disk
// is full.
bool nativeReserve(NativeFile file, int64_t offset, int64_t length);
// Gives back what was reserved past the end of the file.
void nativeReleaseReserve(NativeFile file);

}  // namespace kova::detail
