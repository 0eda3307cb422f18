/*
 * Exact colour indexing for C, and for the browser page's WebAssembly
 * module: the whole-image form of drhalo/colours.hpp (indexExactly), with
 * the same palette in order of first appearance and the same indices, so
 * that every host that indexes the same pixels writes the same CUT file.
 *
 * Pixels are `bytes_per_pixel` bytes each (3: red, green, blue; 4: red,
 * green, blue, alpha), rows without padding, in a buffer the caller owns.
 * The result owns its indices and palette until drhalo_indexing_free.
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

#ifdef __cplusplus
}
#endif

#endif
