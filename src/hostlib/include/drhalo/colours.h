/*
 * Colour indexing for C, and for the browser page's WebAssembly module: the
 * whole-image forms of drhalo/colours.hpp, so that every host that indexes
 * the same pixels with the same choices writes the same CUT file.
 *
 * drhalo_index_exactly is indexExactly: the palette in order of first
 * appearance and the same indices, or nothing past 256 colours.
 * drhalo_reduce is reduceImage, the reduction that halocut's conversion to
 * CUT runs a row at a time: an image's own colours when they fit, else a
 * palette chosen for it, or a fixed palette, dithered or not.
 *
 * Pixels are `bytes_per_pixel` bytes each (3: red, green, blue; 4: red,
 * green, blue, alpha), rows without padding, in a buffer the caller owns.
 * A result owns its indices and palette until it is freed.
 */
#ifndef DRHALO_COLOURS_H
#define DRHALO_COLOURS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct drhalo_indexing drhalo_indexing;

/* Both passes over width x height pixels. NULL for a bytes_per_pixel other
 * than 3 or 4, or without memory. */
drhalo_indexing* drhalo_index_exactly(const uint8_t* pixels, uint32_t width, uint32_t height,
                                      uint32_t bytes_per_pixel);
void drhalo_indexing_free(drhalo_indexing* indexing);

/* The image's distinct colours (every one, past 256 too; at most 2^24). */
uint32_t drhalo_indexing_distinct(const drhalo_indexing* indexing);
/* 1 when some pixel's alpha is below 255, else 0. */
int32_t drhalo_indexing_translucent(const drhalo_indexing* indexing);
/* width x height indices and 768 bytes of red, green, blue (entries past
 * the colours in use are black); both NULL when there are more than 256. */
const uint8_t* drhalo_indexing_indices(const drhalo_indexing* indexing);
const uint8_t* drhalo_indexing_palette(const drhalo_indexing* indexing);

/* ---- reduction ---------------------------------------------------------- */

typedef struct drhalo_reduction drhalo_reduction;

/* Told how far a reduction has got: `done` of `total` rows, the first pass's
 * and then the mapping pass's (total is twice the height), after each band
 * of rows (about 65,536 pixels) and once the palette is chosen. Non-zero to
 * go on, 0 to stop there. */
typedef int32_t (*drhalo_reduce_progress)(void* context, uint32_t done, uint32_t total);

/* drhalo_reduction_status values. */
#define DRHALO_REDUCED 0
#define DRHALO_REDUCE_STOPPED 1   /* the progress said to stop */
#define DRHALO_REDUCE_INVALID 2   /* bytes_per_pixel, colours or the fixed palette out of range */
#define DRHALO_REDUCE_NO_MEMORY 3

/* drhalo_reduction_kind values. */
#define DRHALO_PALETTE_EXACT 0    /* the image's own colours, in order of first appearance */
#define DRHALO_PALETTE_REDUCED 1  /* chosen for the image, fewer than its distinct colours */
#define DRHALO_PALETTE_FIXED 2    /* the caller's */

/* Both passes over width x height pixels: the image's own colours when it
 * has at most `colours` (2 to 256), else a palette of at most `colours`
 * chosen for it; or, when fixed_palette is not NULL, its fixed_colours (1 to
 * 256) entries of red, green, blue, in place of any choice. `dither`
 * non-zero diffuses the error where a pixel's colour is not in the palette.
 * `progress` may be NULL; `context` is handed to it. NULL only without
 * memory for the result itself. */
drhalo_reduction* drhalo_reduce(const uint8_t* pixels, uint32_t width, uint32_t height, uint32_t bytes_per_pixel,
                                uint32_t colours, int32_t dither, const uint8_t* fixed_palette,
                                uint32_t fixed_colours, drhalo_reduce_progress progress, void* context);
void drhalo_reduction_free(drhalo_reduction* reduction);

/* DRHALO_REDUCED, or why there is no image. */
int32_t drhalo_reduction_status(const drhalo_reduction* reduction);
/* Of a reduced image: its palette's kind, the image's distinct colours (0
 * with a fixed palette: not counted), the palette's entries in use, and 1
 * when some pixel's alpha is below 255. */
int32_t drhalo_reduction_kind(const drhalo_reduction* reduction);
uint32_t drhalo_reduction_distinct(const drhalo_reduction* reduction);
uint32_t drhalo_reduction_palette_size(const drhalo_reduction* reduction);
int32_t drhalo_reduction_translucent(const drhalo_reduction* reduction);
/* width x height indices and 768 bytes of red, green, blue (entries past
 * the palette's size are black); NULL unless the status is DRHALO_REDUCED. */
const uint8_t* drhalo_reduction_indices(const drhalo_reduction* reduction);
const uint8_t* drhalo_reduction_palette(const drhalo_reduction* reduction);

/* The standard VGA palette (vgaPalette), 768 bytes of red, green, blue,
 * for a fixed palette: the library's own, never freed. */
const uint8_t* drhalo_vga_palette(void);

#ifdef __cplusplus
}
#endif

#endif
