/*
 * Memory files: files that the kernel holds in memory, for hosts that have
 * an image as bytes and no file (a Python bytes object, a loader fed in
 * pieces, the browser's heap). Plain C, like kova.h.
 *
 * A memory file is named "mem:FOLDER/NAME": FOLDER is a number that
 * kovaMemoryFolderCreate hands out, unique while the folder exists, so that
 * the memory files of two callers (two threads, say) never meet; NAME is
 * any name. kernelOpen, kernelRead, kernelWrite, kernelSeek and kernelClose
 * take such a path like any other, so a filter reading "mem:7/image.cut"
 * finds its companion palette at "mem:7/image.PAL", and a save to
 * "mem:7/out.cut" creates "mem:7/out.cut" and "mem:7/out.PAL" in memory.
 *
 * A path that begins with "mem:" never reaches the disk: a name in a folder
 * that does not exist opens nothing, and is created only by an open with
 * the create flag in a folder that exists.
 *
 * Every function here may be called from any thread. A handle open on a
 * memory file keeps its bytes while it is open, even after the file or its
 * folder is removed.
 */
#ifndef KOVA_MEMORY_H
#define KOVA_MEMORY_H

#include <stddef.h>
#include <stdint.h>

#include "kova.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The prefix of every memory file's path. */
#define KOVA_MEMORY_PREFIX "mem:"

/* Creates an empty folder; returns its number (never 0), or 0 when none can
 * be made. Its files are "mem:N/NAME" with N in decimal. */
KOVA_API uint32_t kovaMemoryFolderCreate(void);

/* Removes the folder and every file in it. Returns 0, or -1 when there is no
 * such folder. */
KOVA_API int32_t kovaMemoryFolderRemove(uint32_t folder);

/* Removes every file in the folder; the folder stays. Returns 0, or -1 when
 * there is no such folder. */
KOVA_API int32_t kovaMemoryFolderClear(uint32_t folder);

/* Stores a copy of `size` bytes as the file `path` (which must name a file in
 * a folder that exists), replacing any file of that name. Returns 0, or -1
 * for a path that is not a memory file's, a folder that does not exist, or
 * no memory. */
KOVA_API int32_t kovaMemoryPut(const KovaChar* path, const void* bytes, size_t size);

/* The same without a copy: the file is the caller's `size` bytes at `bytes`,
 * read-only (opens for writing fail). The bytes must stay valid and unchanged
 * until the file is removed and no handle is open on it. */
KOVA_API int32_t kovaMemoryPutBorrowed(const KovaChar* path, const void* bytes, size_t size);

/* The caller's open system file `systemFile` (a POSIX descriptor; on
 * Windows a HANDLE) as the read-only file `path`, for a host that has
 * looked at a file before a filter reads it: the filter reads the very file
 * the host opened, even where its name now names another. Only a regular
 * file is taken, and then it is the kernel's, closed once the memory file
 * and every handle open on it are gone; on failure it stays the caller's,
 * to close. Reads of its first `headSize` bytes give `head`, the bytes
 * the host read and acted on, whatever the file holds there by then; the
 * rest is read from the file as it stands. kovaMemoryGet does not copy such
 * a file. Returns 0, or -1 for a path that is not a memory file's, a folder
 * that does not exist, a file that is not a regular one, or no memory. */
KOVA_API int32_t kovaMemoryPutSystemFile(const KovaChar* path, intptr_t systemFile, const void* head,
                                         size_t headSize);

/* Copies up to `capacity` bytes of the file `path` into `buffer` (which may be
 * null when `capacity` is 0). Returns the file's size, whether or not it was
 * all copied, or -1 when there is no such file (or it is a system file). */
KOVA_API int64_t kovaMemoryGet(const KovaChar* path, void* buffer, size_t capacity);

/* Removes the file `path`. Returns 0, or -1 when there is no such file. */
KOVA_API int32_t kovaMemoryRemove(const KovaChar* path);

#ifdef __cplusplus
}
#endif

#endif
