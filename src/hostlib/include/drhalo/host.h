/*
 * The host library for C: probe, load and save CUT images through the
 * filter, on disk or in memory, with the same behaviour and sentences as
 * drhalo/host.hpp.
 *
 * Shaped for any caller that speaks C, a WebAssembly page included: opaque
 * handles, plain 32-bit integers and byte pointers. Bytes go in through
 * buffers the caller owns (they need live only during the call); bytes come
 * out in a drhalo_result, which owns them until drhalo_result_free.
 *
 * Every operation gives a drhalo_result, NULL only when there was no memory
 * even for that. drhalo_result_status says whether it holds a value
 * (DRHALO_OK) or an error, drhalo_result_message why in words. Nothing here
 * keeps state between calls; one module may be used by many threads.
 */
#ifndef DRHALO_HOST_H
#define DRHALO_HOST_H

#include <stddef.h>
#include <stdint.h>

#include "drhalo/host_export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct drhalo_module drhalo_module;
typedef struct drhalo_result drhalo_result;

/* drhalo_result_status: DRHALO_OK, or what went wrong. */
enum {
    DRHALO_OK = 0,
    DRHALO_NOT_CUT = 1,       /* not a CUT file at all */
    DRHALO_TRUNCATED = 2,     /* the file ends before or inside a row record */
    DRHALO_BAD_ROW = 3,       /* a row record that does not decode */
    DRHALO_TOO_LARGE = 4,     /* more pixels than the limit, or than a CUT image holds */
    DRHALO_NO_MEMORY = 5,
    DRHALO_OPEN_FAILED = 6,   /* the file cannot be opened or created */
    DRHALO_NOT_REGULAR = 7,   /* a folder or device where a file was expected */
    DRHALO_WRITE_FAILED = 8,  /* a save could not be written in full */
    DRHALO_STOPPED = 9,       /* a row callback asked to stop */
    DRHALO_UNSUPPORTED = 10,  /* a request this build cannot do */
    DRHALO_MODULE = 11,       /* the filter module cannot be loaded */
    DRHALO_EXISTS = 12        /* an output's name is taken (DRHALO_KEEP_EXISTING) */
};

/* The name of the error kind that `status` (a drhalo_result_status) stands
 * for: "not_cut", "truncated", "bad_row", "too_large", "no_memory",
 * "open_failed", "not_regular", "write_failed", "stopped", "unsupported",
 * "module", "exists", the spelling of every language the library speaks.
 * NULL for DRHALO_OK and for a value that is no status. */
DRHALO_HOST_API const char* drhalo_error_kind_name(int32_t status);

/* drhalo_result_palette_status. */
enum {
    DRHALO_PALETTE_FOUND = 0,    /* the companion PAL file, taken */
    DRHALO_PALETTE_INVALID = 1,  /* there, but not a PAL file: grey */
    DRHALO_PALETTE_MISSING = 2,  /* none: grey */
    DRHALO_PALETTE_GIVEN = 3     /* the caller's colours */
};

/* Load flags. */
enum {
    /* On a damaged or truncated file, give the rows that decode (status
     * DRHALO_OK, with drhalo_result_damage saying what is wrong). */
    DRHALO_KEEP_PARTIAL = 1
};

/* Flags of drhalo_save_file_in_place. */
enum {
    /* Fail (DRHALO_EXISTS) rather than replace a file at either name. */
    DRHALO_KEEP_EXISTING = 1,
    /* Flush the files to the disk before they are renamed into place (done
     * in any case when they replace files). */
    DRHALO_SYNC = 2
};

/* The usual pixel limit for drhalo_load_*: 16384 x 16384 (0 there means
 * no limit). */
#define DRHALO_DEFAULT_MAX_PIXELS (1u << 28)

/* ---- the module ----------------------------------------------------------- */

/* The module at the UTF-8 `path`, or with `path` NULL the one installed
 * beside the library. NULL when it cannot be loaded; then `error`, when not
 * NULL, receives a result saying why (free it). */
DRHALO_HOST_API drhalo_module* drhalo_module_load(const char* path, drhalo_result** error);
/* The filter linked into the program (link drhalo::linked). Never NULL. */
DRHALO_HOST_API drhalo_module* drhalo_module_linked(void);
DRHALO_HOST_API void drhalo_module_free(drhalo_module* module);

/* ---- operations ------------------------------------------------------------ */

/* What the probe says of a CUT file (width, height, bits per pixel, image
 * size, palette status and file), by UTF-8 path or as bytes: `cut` and
 * `cut_size`, with its PAL file's bytes in `pal` (NULL for none). */
DRHALO_HOST_API drhalo_result* drhalo_probe_file(const drhalo_module* module, const char* path);
DRHALO_HOST_API drhalo_result* drhalo_probe_memory(const drhalo_module* module, const uint8_t* cut, size_t cut_size,
                                                   const uint8_t* pal, size_t pal_size);

/* The whole image: indices and 256 colours, besides what the probe says.
 * `max_pixels`: width x height allowed, checked against the header before
 * anything in proportion to the image is allocated; 0 for no limit.
 * `palette`: 768 bytes of red, green, blue to use in place of the companion
 * palette, or NULL. `flags`: DRHALO_KEEP_PARTIAL or 0. */
DRHALO_HOST_API drhalo_result* drhalo_load_file(const drhalo_module* module, const char* path, uint32_t max_pixels,
                                                const uint8_t* palette, uint32_t flags);
DRHALO_HOST_API drhalo_result* drhalo_load_memory(const drhalo_module* module, const uint8_t* cut, size_t cut_size,
                                                  const uint8_t* pal, size_t pal_size, uint32_t max_pixels,
                                                  const uint8_t* palette, uint32_t flags);

/* Row by row, for images too large to hold whole: `begin` once before the
 * first row, with width, height and the 768 bytes of colours; `row` for each
 * row, top first, with `width` indices valid during the call. Either returns
 * 0 to stop (DRHALO_STOPPED), anything else to go on; either may be NULL.
 * The result holds what the probe says, and the rows delivered. */
typedef int32_t (*drhalo_begin_callback)(void* context, uint32_t width, uint32_t height, const uint8_t* palette,
                                         int32_t palette_status);
typedef int32_t (*drhalo_row_callback)(void* context, uint32_t row_index, const uint8_t* row, uint32_t width);
DRHALO_HOST_API drhalo_result* drhalo_load_file_rows(const drhalo_module* module, const char* path,
                                                     uint32_t max_pixels, uint32_t flags, drhalo_begin_callback begin,
                                                     drhalo_row_callback row, void* context);

/* Saves `width` x `height` indices (row 0 first) with 768 bytes of colours:
 * to the UTF-8 `path` and its companion NAME.PAL beside it, or into the
 * result's two byte buffers. */
DRHALO_HOST_API drhalo_result* drhalo_save_file(const drhalo_module* module, const char* path, uint32_t width,
                                                uint32_t height, const uint8_t* indices, const uint8_t* palette);
/* The safe write of drhalo_save_file: the image and its palette written
 * under temporary names in the destination folder and renamed into place
 * together once both are whole, the palette first; a failure leaves the
 * files that were there as they were. `flags`: DRHALO_KEEP_EXISTING,
 * DRHALO_SYNC, or 0. */
DRHALO_HOST_API drhalo_result* drhalo_save_file_in_place(const drhalo_module* module, const char* path,
                                                         uint32_t width, uint32_t height, const uint8_t* indices,
                                                         const uint8_t* palette, uint32_t flags);
DRHALO_HOST_API drhalo_result* drhalo_save_memory(const drhalo_module* module, uint32_t width, uint32_t height,
                                                  const uint8_t* indices, const uint8_t* palette);

/* ---- results ---------------------------------------------------------------- */

DRHALO_HOST_API void drhalo_result_free(drhalo_result* result);

/* DRHALO_OK or an error; for an error the sentence, the filter's result
 * code (0 when none gave one), the row where a load stopped (-1 when not
 * known) and the file the sentence is about when it is not the one given
 * (the companion palette; "" otherwise). `message` is the sentence alone,
 * `description` the sentence with the code's name: "truncated: the file
 * ends inside row 75 of 100 (RESULT_INVALID_FILE)". Strings are UTF-8 and
 * live as long as the result; "" when there is none. */
DRHALO_HOST_API int32_t drhalo_result_status(const drhalo_result* result);
DRHALO_HOST_API int32_t drhalo_result_code(const drhalo_result* result);
DRHALO_HOST_API const char* drhalo_result_message(const drhalo_result* result);
DRHALO_HOST_API const char* drhalo_result_description(const drhalo_result* result);
DRHALO_HOST_API int32_t drhalo_result_row(const drhalo_result* result);
DRHALO_HOST_API const char* drhalo_result_file(const drhalo_result* result);

/* Of a probe or a load. image_size fits 32 bits: at most 65,536 x 65,535. */
DRHALO_HOST_API uint32_t drhalo_result_width(const drhalo_result* result);
DRHALO_HOST_API uint32_t drhalo_result_height(const drhalo_result* result);
DRHALO_HOST_API uint32_t drhalo_result_bits_per_pixel(const drhalo_result* result);
DRHALO_HOST_API uint32_t drhalo_result_image_size(const drhalo_result* result);
DRHALO_HOST_API int32_t drhalo_result_palette_status(const drhalo_result* result);
DRHALO_HOST_API const char* drhalo_result_palette_file(const drhalo_result* result);

/* Of a load: width x height indices (NULL for a probe), 768 bytes of red,
 * green, blue (NULL before a load), the rows that decoded, and with
 * DRHALO_KEEP_PARTIAL what is wrong with a damaged file (DRHALO_OK when
 * nothing; its sentence in drhalo_result_damage_message). */
DRHALO_HOST_API const uint8_t* drhalo_result_indices(const drhalo_result* result);
DRHALO_HOST_API const uint8_t* drhalo_result_palette(const drhalo_result* result);
DRHALO_HOST_API uint32_t drhalo_result_rows_loaded(const drhalo_result* result);
DRHALO_HOST_API int32_t drhalo_result_damage(const drhalo_result* result);
DRHALO_HOST_API const char* drhalo_result_damage_message(const drhalo_result* result);

/* Of drhalo_save_memory: the CUT file's and the PAL file's bytes. */
DRHALO_HOST_API const uint8_t* drhalo_result_cut(const drhalo_result* result);
DRHALO_HOST_API size_t drhalo_result_cut_size(const drhalo_result* result);
DRHALO_HOST_API const uint8_t* drhalo_result_pal(const drhalo_result* result);
DRHALO_HOST_API size_t drhalo_result_pal_size(const drhalo_result* result);

#ifdef __cplusplus
}
#endif

#endif
