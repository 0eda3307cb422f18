/*
 * The records that a host passes to a filter's entry points, and its callbacks.
 *
 * The records are packed: a 64-bit field may stand at any multiple of 4, so
 * both sides read and write each field at its byte offset with memcpy and
 * never through a cast pointer. Pointers and 64-bit values are 8 bytes.
 */
#ifndef KOVA_HOST_RECORDS_H
#define KOVA_HOST_RECORDS_H

#include "kova.h"

#ifdef __cplusplus
extern "C" {
#endif

/* BitmapRecord: the host's bitmap. The filter reads the fields up to the
 * layout; the palette state and palette belong to the kernel, which fills
 * them in kernelSetPalette and kernelDefaultPalette. */
enum {
    BITMAP_STRUCTURE_SIZE = 0,     /* u32: size of the record in bytes */
    BITMAP_WIDTH = 20,             /* u32: pixels per row; a CUT image uses the low 16 bits */
    BITMAP_HEIGHT = 24,            /* i32: rows */
    BITMAP_PALETTE_PARAMETER = 52, /* u32: passed through to kernelSetPalette */
    BITMAP_LAYOUT = 64,            /* u32: 1 is the layout that a save reads rows in */
    BITMAP_PALETTE_STATE = 68,     /* u32: one of BITMAP_PALETTE_* below, set by the kernel */
    BITMAP_PALETTE = 72,           /* 256 PaletteQuads, colour 0 first, set by the kernel */
    BITMAP_RECORD_SIZE = 72 + 256 * 4
};
enum {
    BITMAP_PALETTE_NONE = 0,    /* no palette installed yet */
    BITMAP_PALETTE_SET = 1,     /* installed by kernelSetPalette */
    BITMAP_PALETTE_DEFAULT = 2  /* the grey ramp of kernelDefaultPalette */
};

/* InfoRequest: what fltInfo reads. */
enum {
    INFO_REQUEST_FILE_HANDLE = 12, /* FileHandle opened and owned by the host */
    INFO_REQUEST_FILE_INFO = 20,   /* pointer to the FileInfo to fill */
    INFO_REQUEST_SIZE = 28
};

/* FileInfo: what fltInfo writes on success, and only then. */
enum {
    FILE_INFO_FORMAT_ID = 4,             /* u32: 108 for CUT */
    FILE_INFO_WIDTH = 1032,              /* u32 */
    FILE_INFO_HEIGHT = 1036,             /* u32 */
    FILE_INFO_BITS_PER_PIXEL = 1040,     /* u32 */
    FILE_INFO_IMAGE_SIZE = 1052,         /* u64: rows padded to 4 bytes, times height */
    FILE_INFO_COMPRESSION = 1060,        /* 20 UTF-16 units, zero-terminated */
    FILE_INFO_COMPRESSION_UNITS = 20,
    FILE_INFO_FLAG_1100 = 1100,          /* i32: the filter writes 1 */
    FILE_INFO_FLAG_1104 = 1104,          /* i32: the filter writes 0 */
    FILE_INFO_SIZE = 1108
};

/* LoadRequest: what fltLoad reads. */
enum {
    LOAD_REQUEST_PATH = 0,              /* pointer to the image's UTF-16 path */
    LOAD_REQUEST_BITMAP = 8,            /* pointer to the BitmapRecord */
    LOAD_REQUEST_ROW_CALLBACK = 20,     /* LoadRowCallback */
    LOAD_REQUEST_USER_DATA = 28,        /* u64, the callback's last argument */
    LOAD_REQUEST_CALLBACK_CONTEXT = 72, /* u64, the callback's first argument */
    LOAD_REQUEST_SIZE = 80
};

/* rowFlags of LoadRowCallback: every row has both ROW_FLAG_ALWAYS bits. */
enum {
    ROW_FLAG_ALWAYS = 0x3,
    ROW_FLAG_FIRST = 0x4,
    ROW_FLAG_LAST = 0x8
};

/* Receives one decoded row: `width` palette indices, valid during the call.
 * Returns 1 to go on; any other value ends the load and is its result. */
typedef int32_t (*LoadRowCallback)(uint64_t callbackContext, void* bitmap, uint8_t* rowBuffer, uint32_t rowFlags,
                                   uint32_t rowIndex, int32_t rowCount, uint64_t userData);

/* SaveRequest: what fltSave reads; it writes only callbackValue. */
enum {
    SAVE_REQUEST_PATH = 0,            /* pointer to the UTF-16 path to write */
    SAVE_REQUEST_BITMAP = 8,          /* pointer to the BitmapRecord */
    SAVE_REQUEST_BITS_PER_PIXEL = 16, /* u32, must be 8 */
    SAVE_REQUEST_CALLBACK_VALUE = 24, /* i32, may be changed by SaveBeginCallback */
    SAVE_REQUEST_USER_DATA = 28,      /* u64 */
    SAVE_REQUEST_USER_DATA2 = 36,     /* u64 */
    SAVE_REQUEST_BEGIN_CALLBACK = 936,
    SAVE_REQUEST_END_CALLBACK = 944,
    SAVE_REQUEST_ROW_CALLBACK = 952,
    SAVE_REQUEST_SIZE = 960
};

/* The palette block that SaveBeginCallback hands back: 8 bytes of the host's,
 * then 256 PaletteQuads, colour 0 first. */
enum {
    PALETTE_BLOCK_QUADS = 8,
    PALETTE_BLOCK_SIZE = 8 + 256 * 4
};

/* Runs once after the file is open. Fills the context slot, the row buffer
 * slot (a buffer of `width` bytes) and the palette block slot, and may change
 * *callbackValue. Returns 1 to go on; any other value is the save's result. */
typedef int32_t (*SaveBeginCallback)(void* bitmap, uint64_t* contextSlot, uint32_t bitsPerPixel,
                                     int32_t* callbackValue, void** rowBufferSlot, int32_t one, uint64_t userData,
                                     uint64_t userData2, void** paletteBlockSlot);

/* Fills the row buffer with row `rowIndex`. Returns 1 when it did. */
typedef int32_t (*SaveRowCallback)(void* bitmap, uint64_t context, uint8_t* rowBuffer, uint32_t rowIndex,
                                   int32_t one, int32_t callbackValue, uint64_t userData, uint64_t userData2,
                                   void* paletteBlock);

/* Runs exactly once after every successful SaveBeginCallback. Its result is
 * not looked at. */
typedef int32_t (*SaveEndCallback)(void* bitmap, uint64_t* contextSlot, int32_t* callbackValue,
                                   void** rowBufferSlot, void** paletteBlockSlot);

/* The filter's exports. */
typedef ResultCode (*FilterEntry)(void* request);
typedef intptr_t (*KovaLoadEntry)(const void* self, uintptr_t argument2, uintptr_t argument3,
                                  uintptr_t argument4);

#ifdef __cplusplus
}
#endif

#endif
