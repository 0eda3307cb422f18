/*
 * The KOVA kernel operations that the filter imports, and the value types
 * shared across the host boundary. Plain C: hosts written in C include it.
 *
 * The toolkit binds these operations by ordinal alone; the ordinal beside each
 * declaration is its binding identity in the Windows import table.
 */
#ifndef KOVA_H
#define KOVA_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#  if defined(KOVA_BUILDING_KERNEL)
#    define KOVA_API __declspec(dllexport)
#  else
#    define KOVA_API __declspec(dllimport)
#  endif
#else
#  define KOVA_API __attribute__((visibility("default")))
#endif

/* Every entry point of a filter, and every host callback, reports by one of these. */
typedef int32_t ResultCode;
enum {
    RESULT_SUCCESS = 1,              /* done; from a callback: go on */
    RESULT_NO_MEMORY = -1,           /* a kernel allocation failed */
    RESULT_ENCODE_FAILED = -5,       /* a row does not fit a 16-bit row record */
    RESULT_BAD_ROW = -7,             /* a row record is empty, cut short or does not decode */
    RESULT_INVALID_FILE = -9,        /* not a usable CUT file, a failed row callback, an exception */
    RESULT_OPEN_FAILED = -14,        /* the kernel could not open or create the file */
    RESULT_BAD_BITS_PER_PIXEL = -27  /* a save of other than 8 bits per pixel */
};

/* A kernel file handle. -1: the open failed. The kernel never hands out 0 or -1. */
typedef int64_t FileHandle;
#define KOVA_NO_FILE ((FileHandle)-1)

/* Paths cross the boundary as zero-terminated UTF-16. */
#ifdef __cplusplus
typedef char16_t KovaChar;
#else
typedef uint16_t KovaChar;
#endif

/* One colour of a host palette: blue, green, red, then a byte that is 0. */
typedef struct PaletteQuad {
    uint8_t blue;
    uint8_t green;
    uint8_t red;
    uint8_t reserved;
} PaletteQuad;

/* Access flags: the C runtime's open-flag values. */
enum {
    KOVA_OPEN_READ_ONLY = 0x0000,
    KOVA_OPEN_WRITE_ONLY = 0x0001,
    KOVA_OPEN_READ_WRITE = 0x0002,
    KOVA_OPEN_APPEND = 0x0008,
    KOVA_OPEN_CREATE = 0x0100,
    KOVA_OPEN_TRUNCATE = 0x0200,
    KOVA_OPEN_EXCLUSIVE = 0x0400
};

/* Permission flags for a file that an open creates. */
enum {
    KOVA_PERMIT_WRITE = 0x0080,
    KOVA_PERMIT_READ = 0x0100
};

/* Seek origins. */
enum { KOVA_SEEK_SET = 0, KOVA_SEEK_CUR = 1, KOVA_SEEK_END = 2 };

/* @184. Opens `path`; returns a handle, or -1 when the file cannot be opened
 * (an unconvertible path, unknown flags, or what the file system refuses). */
KOVA_API FileHandle kernelOpen(const KovaChar* path, uint32_t accessFlags, uint32_t permissionFlags);

/* @183. Releases the handle. Returns 0, or -1 for a handle that is not open. */
KOVA_API int32_t kernelClose(FileHandle handle);

/* @185. Reads up to `byteCount` bytes at the current position, which moves
 * past them. Returns the number delivered: fewer only at end of file, 0 at end
 * of file and on any error. */
KOVA_API uint32_t kernelRead(FileHandle handle, void* buffer, uint32_t byteCount);

/* @188. Stores `byteCount` bytes at the current position, which moves past
 * them. Returns the number stored; fewer than asked means the write failed
 * (a full disk, say) at the call that returns it. */
KOVA_API uint32_t kernelWrite(FileHandle handle, const void* buffer, uint32_t byteCount);

/* @187. Moves the position by `offset` from the origin (KOVA_SEEK_*).
 * Returns the new position, or -1 when it would be negative or on error. */
KOVA_API int64_t kernelSeek(FileHandle handle, int64_t offset, int32_t origin);

/* @135. Returns count x size zeroed bytes, or null when the product overflows
 * or memory runs out. The block is tracked with the caller's line and path. */
KOVA_API void* kernelAlloc(uint32_t count, uint32_t size, int32_t sourceLine, const KovaChar* sourcePath);

/* @137. Releases a block from kernelAlloc. Null is ignored. Returns 0, or -1
 * for memory the kernel did not hand out. */
KOVA_API int32_t kernelFree(void* memory, int32_t sourceLine, const KovaChar* sourcePath);

/* @216. Copies the 256 quads into the bitmap's own palette. */
KOVA_API int32_t kernelSetPalette(void* bitmap, const PaletteQuad* quads, uint32_t paletteParameter);

/* @39. Installs the grey ramp (i, i, i): what CUT readers show for an image
 * that has no palette file. */
KOVA_API int32_t kernelDefaultPalette(void* bitmap);

/* @8. Converts the bitmap in place to `layout`; the stand-in kernel's bitmaps
 * hold one layout only, so it records the new layout and returns 1. */
KOVA_API int32_t kernelConvertBitmap(void* reserved, void* bitmap, uint32_t structureSize, int32_t layout);

/* @1402. The module-load hook: the module's own KOVA_Load address and the
 * three further arguments of the host's KOVA_Load call. */
KOVA_API intptr_t kernelModuleLoad(const void* moduleExport, uintptr_t argument2, uintptr_t argument3,
                                   uintptr_t argument4);

#ifdef __cplusplus
}
#endif

#endif
