/*
 * The libvips module through libvips' C API, as a program built on libvips
 * meets it: the module found through VIPSHOME, the loaders by file, buffer
 * and source, the palette's statuses and metadata, the saver's ways with
 * indices, attached palettes and reduction, damaged files under each
 * fail-on, and streaming reads that stop early or come in random order.
 *
 * Pixels are checked against halocut's (a PPM of the same CUT file, read by
 * libvips' own PPM loader) and the host library's C interface, and CUT
 * files written by cutsave against halocut's of the same pixels.
 *
 * Environment: VIPSHOME (where the built module is), HALOCUT (halocut),
 * HALO_SAMPLES (samples/). Exit status 0 when every check holds.
 */
#include <errno.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <glib/gstdio.h>
#include <vips/vips.h>

#include "drhalo/host.h"

/* Drives the loaders and the saver through generated CUT files and compares each outcome with an
   independent reference: halocut's output, the host library's result or pixels computed here. The
   setup in main comes first, because the tests share its work folder, host module, grey palette
   and warning log. Each test then writes its files under names of its own, loads or saves them,
   and records what it finds through CHECK. A failed check is printed and counted but does not stop
   the run, while a broken setup ends it at once. The failure count decides both the exit status
   and whether the work folder is kept. */
static int failures = 0;
static int checks = 0;

/* The message arguments are ordinary function arguments, evaluated even when the check holds, so
   they have to be valid in both cases. That is why a loader name that may be NULL is mostly
   replaced by a text before it is passed. */
#define CHECK(holds, ...) check_that((holds) ? 1 : 0, __LINE__, __VA_ARGS__)

/* On failure, prints the formatted message with whatever libvips has in its error buffer, then
   clears the buffer so that the next failure does not show the same text. A check that holds
   leaves the buffer alone, so a test that provokes an error has to clear it itself. */
static void check_that(int holds, int line, const char *format, ...) {
    ++checks;
    if (holds) {
        return;
    }
    ++failures;
    va_list arguments;
    va_start(arguments, format);
    fprintf(stderr, "FAIL line %d: ", line);
    vfprintf(stderr, format, arguments);
    va_end(arguments);
    if (vips_error_buffer()[0] != '\0') {
        fprintf(stderr, "\n  libvips says: %s", vips_error_buffer());
    }
    fputc('\n', stderr);
    vips_error_clear();
}

/* For setup that later steps cannot do without. It exits without the cleanup in main, so the work
   folder stays on disk. */
static void fatal(const char *what) {
    fprintf(stderr, "FATAL: %s\n%s\n", what, vips_error_buffer());
    exit(1);
}

/* ---- files ------------------------------------------------------------------ */

static char *work = NULL;
/* These two point into the environment and are not freed here, unlike the work path, which main
   allocates and frees. */
static const char *samples = NULL;
static const char *halocut = NULL;
static drhalo_module *host = NULL;

/* A path in the work folder; the caller frees it. */
static char *in_work(const char *name) {
    return g_build_filename(work, name, NULL);
}

/* Replaces a file that is already there. A failed write ends the run, since the checks that follow
   would be judging the wrong bytes. */
static void write_file(const char *path, const void *bytes, size_t size) {
    GError *error = NULL;
    if (!g_file_set_contents(path, bytes, (gssize)size, &error)) {
        fatal(error->message);
    }
}

/* Returns NULL when the file cannot be read. The GBytes takes over the buffer without copying it,
   so the caller has one reference to drop and nothing else to free. */
static GBytes *read_file(const char *path) {
    gchar *bytes = NULL;
    gsize size = 0;
    if (!g_file_get_contents(path, &bytes, &size, NULL)) {
        return NULL;
    }
    return g_bytes_new_take(bytes, size);
}

/* A file that cannot be read counts as different, even if both are missing, so a check on this
   also shows that both files were written. */
static int same_file(const char *a, const char *b) {
    GBytes *first = read_file(a);
    GBytes *second = read_file(b);
    const int same = first != NULL && second != NULL && g_bytes_equal(first, second);
    if (first) {
        g_bytes_unref(first);
    }
    if (second) {
        g_bytes_unref(second);
    }
    return same;
}

/* The sample CUT file as NAME.cut in the work folder, with its PAL as
 * NAME.PAL when `with_palette`. Returns the CUT file's path. */
static char *sample_as(const char *name, int with_palette) {
    char *from = g_build_filename(samples, "sample.cut", NULL);
    GBytes *bytes = read_file(from);
    if (bytes == NULL) {
        fatal("cannot read samples/sample.cut");
    }
    char *file = g_strconcat(name, ".cut", NULL);
    char *path = in_work(file);
    write_file(path, g_bytes_get_data(bytes, NULL), g_bytes_get_size(bytes));
    g_bytes_unref(bytes);
    /* Without a palette no PAL is written, but one left under the same name is not removed either.
       A test that needs the PAL to be missing therefore has to use a name that no other test gives
       a palette. */
    if (with_palette) {
        char *pal_from = g_build_filename(samples, "sample.PAL", NULL);
        char *pal_file = g_strconcat(name, ".PAL", NULL);
        char *pal = in_work(pal_file);
        GBytes *colours = read_file(pal_from);
        write_file(pal, g_bytes_get_data(colours, NULL), g_bytes_get_size(colours));
        g_bytes_unref(colours);
        g_free(pal_from);
        g_free(pal_file);
        g_free(pal);
    }
    g_free(from);
    g_free(file);
    return path;
}

/* Returns 1 only when the command ran and exited with status 0. The text goes through the shell,
   so callers put their paths in single quotes. */
static int run(const char *command) {
    const int status = system(command);
    return status == 0;
}

/* halocut's pixels of a CUT file: its PPM, read by libvips' PPM loader. */
static VipsImage *halocut_pixels(const char *cut) {
    char *ppm = g_strconcat(cut, ".halocut.ppm", NULL);
    char *command = g_strdup_printf("'%s' convert -q -f '%s' '%s'", halocut, cut, ppm);
    VipsImage *image = NULL;
    /* If the conversion fails the result is NULL, which same_pixels treats as different, so the
       failure turns up in the caller's check. */
    if (run(command)) {
        image = vips_image_new_from_file(ppm, "access", VIPS_ACCESS_RANDOM, NULL);
    }
    g_free(command);
    g_free(ppm);
    return image;
}

/* halocut converting an image to CUT, with its options. */
static int halocut_to_cut(const char *image, const char *cut, const char *options) {
    /* The options go in unquoted so that one string can carry several of them, as in "--colors 16
       --no-dither". A path inside them needs quotes of its own. */
    char *command = g_strdup_printf("'%s' convert -q -f %s '%s' '%s'", halocut, options, image, cut);
    const int ran = run(command);
    g_free(command);
    return ran;
}

/* ---- images ------------------------------------------------------------------- */

/* The image's pixels, packed; the caller frees them. */
static uint8_t *pixels_of(VipsImage *image, size_t *size) {
    /* This is where a lazily opened image is really decoded, so a load that fails halfway shows up
       here as NULL. */
    return vips_image_write_to_memory(image, size);
}

static int same_pixels(VipsImage *a, VipsImage *b) {
    /* Equal byte counts are not enough: 100 x 160 and 160 x 100 pixels have the same size in
       memory. Width, height and bands are compared first, and a NULL image never equals anything,
       not even another NULL. */
    if (a == NULL || b == NULL || vips_image_get_width(a) != vips_image_get_width(b) ||
        vips_image_get_height(a) != vips_image_get_height(b) || vips_image_get_bands(a) != vips_image_get_bands(b)) {
        return 0;
    }
    size_t first_size = 0;
    size_t second_size = 0;
    uint8_t *first = pixels_of(a, &first_size);
    uint8_t *second = pixels_of(b, &second_size);
    const int same = first != NULL && second != NULL && first_size == second_size &&
                     memcmp(first, second, first_size) == 0;
    g_free(first);
    g_free(second);
    return same;
}

/* The RGB image that `indices` (width x height) and 768 bytes of colours make. */
static VipsImage *rgb_of(const uint8_t *indices, int width, int height, const uint8_t *colours) {
    const size_t count = (size_t)width * (size_t)height;
    uint8_t *rgb = g_malloc(count * 3);
    for (size_t i = 0; i < count; ++i) {
        /* Index i owns the colour bytes 3i to 3i + 2, so index 2 copies bytes 6, 7 and 8. */
        memcpy(rgb + 3 * i, colours + 3 * indices[i], 3);
    }
    /* libvips takes its own copy, which is why the buffer can be freed before the image is used. */
    VipsImage *image = vips_image_new_from_memory_copy(rgb, count * 3, width, height, 3, VIPS_FORMAT_UCHAR);
    g_free(rgb);
    return image;
}

/* Filled by main before the first test: entry i is (i, i, i). It is what the loader must attach,
   and colour with, when it has no usable palette. */
static uint8_t grey[768];

/* One band of indices made in code: a pattern that uses every index. */
static VipsImage *pattern(int width, int height) {
    const size_t count = (size_t)width * (size_t)height;
    uint8_t *indices = g_malloc(count);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            /* At x = 4, y = 3 this is 1 + 21 + 2 = 24, and sums above 255 wrap around. Where y is
               a multiple of five the last term is 0 and indices come in runs of three; in other
               rows that term changes from pixel to pixel, so the encoder meets both repeated and
               varied data. */
            indices[(size_t)y * width + x] = (uint8_t)((x / 3 + y * 7 + (x * y) % 5) & 0xFF);
        }
    }
    VipsImage *image = vips_image_new_from_memory_copy(indices, count, width, height, 1, VIPS_FORMAT_UCHAR);
    g_free(indices);
    return image;
}

/* The string belongs to the image and is good only while the image lives. An image without the
   field gives a text rather than NULL, so callers can hand the result straight to strcmp and
   printf. */
static const char *status_of(VipsImage *image) {
    const char *status = NULL;
    if (vips_image_get_string(image, "cut-palette-status", &status) != 0) {
        /* The failed lookup leaves a message behind, which would otherwise be printed with some
           later, unrelated failure. */
        vips_error_clear();
        return "(none)";
    }
    return status;
}

/* Compares the attached colours as 256 entries of three bytes. A missing field or a blob of
   another size counts as a mismatch. */
static int palette_is(VipsImage *image, const uint8_t *colours) {
    const void *data = NULL;
    size_t size = 0;
    if (vips_image_get_blob(image, "cut-palette", &data, &size) != 0) {
        vips_error_clear();
        return 0;
    }
    return size == 768 && memcmp(data, colours, 768) == 0;
}

/* ---- warnings ------------------------------------------------------------------- */

/* The loader warns from its own thread. */
static GMutex warnings_lock;
/* Read and changed under the lock above. It has to exist before the log handler is installed,
   because the handler appends to it without testing for NULL. */
static GString *warnings = NULL;

/* Installed by main for libvips' warnings, which are collected here for the tests to search. The
   message is copied into the log, so it need not outlive the call. */
static void keep_warning(const gchar *domain, GLogLevelFlags level, const gchar *message, gpointer data) {
    (void)domain;
    (void)level;
    (void)data;
    g_mutex_lock(&warnings_lock);
    g_string_append(warnings, message);
    g_string_append_c(warnings, '\n');
    g_mutex_unlock(&warnings_lock);
}

/* Searches everything logged since the last forget_warnings, not just the latest message, so a
   test clears the log before the load it is interested in. */
static int warned(const char *text) {
    g_mutex_lock(&warnings_lock);
    const int found = strstr(warnings->str, text) != NULL;
    g_mutex_unlock(&warnings_lock);
    return found;
}

static void forget_warnings(void) {
    g_mutex_lock(&warnings_lock);
    g_string_truncate(warnings, 0);
    g_mutex_unlock(&warnings_lock);
}

/* ---- the module and the sample ------------------------------------------------------ */

static void test_module_found(void) {
    /* vips_type_find gives 0 for a nickname it does not know, so these four lookups show whether
       the module registered its operations without opening a file. */
    CHECK(vips_type_find("VipsForeignLoad", "cutload") != 0, "cutload is not registered: VIPSHOME=%s",
          g_getenv("VIPSHOME"));
    CHECK(vips_type_find("VipsForeignLoad", "cutload_buffer") != 0, "cutload_buffer is not registered");
    CHECK(vips_type_find("VipsForeignLoad", "cutload_source") != 0, "cutload_source is not registered");
    CHECK(vips_type_find("VipsForeignSave", "cutsave") != 0, "cutsave is not registered");
    /* The counter is shared by the whole run, so this condition means "the module is missing" only
       while this is the first test to run. */
    if (failures > 0) {
        fatal("the module was not loaded: nothing else can be tested");
    }
}

static void test_sample(void) {
    char *path = sample_as("sample", 1);
    /* Asks libvips which loader it would choose for the file, so this covers recognition as well
       as the decoding below. */
    const char *loader = vips_foreign_find_load(path);
    CHECK(loader != NULL && strcmp(loader, "VipsForeignLoadCutFile") == 0, "sample.cut is found by %s",
          loader ? loader : "no loader");

    VipsImage *image = vips_image_new_from_file(path, NULL);
    CHECK(image != NULL, "vips_image_new_from_file(sample.cut)");
    /* The reference result: its indices and palette are read from it in the checks below, so it is
       freed only after the last of them. */
    drhalo_result *want = drhalo_load_file(host, path, 0, NULL, 0);
    if (image != NULL && want != NULL) {
        CHECK(vips_image_get_width(image) == 160 && vips_image_get_height(image) == 100 &&
                  vips_image_get_bands(image) == 3 && vips_image_get_format(image) == VIPS_FORMAT_UCHAR &&
                  vips_image_get_interpretation(image) == VIPS_INTERPRETATION_sRGB,
              "sample.cut is %dx%d, %d bands", vips_image_get_width(image), vips_image_get_height(image),
              vips_image_get_bands(image));
        CHECK(strcmp(status_of(image), "found") == 0, "status %s, want found", status_of(image));
        CHECK(palette_is(image, drhalo_result_palette(want)), "cut-palette is not the PAL's colours");
        VipsImage *reference = halocut_pixels(path);
        CHECK(same_pixels(image, reference), "the sample's pixels differ from halocut's");
        g_clear_object(&reference);

        /* The same file again, now asking for raw indices instead of colours: one band, 160 x 100
           = 16000 bytes. */
        VipsImage *indices = vips_image_new_from_file(path, "indices", TRUE, NULL);
        CHECK(indices != NULL && vips_image_get_bands(indices) == 1, "indices: one band");
        if (indices != NULL) {
            size_t size = 0;
            uint8_t *got = pixels_of(indices, &size);
            CHECK(got != NULL && size == 16000 && memcmp(got, drhalo_result_indices(want), size) == 0,
                  "the indices differ from the host library's");
            /* Asking for indices must not lose the colours: the palette still travels as metadata,
               so a caller can colour the image later. */
            CHECK(palette_is(indices, drhalo_result_palette(want)), "indices: cut-palette");
            g_free(got);
        }
        g_clear_object(&indices);
    }
    drhalo_result_free(want);
    g_clear_object(&image);
    g_free(path);
}

/* ---- the palette: found, invalid, missing, given ------------------------------------- */

static void test_palette_status(void) {
    char *sample_pal = g_build_filename(samples, "sample.PAL", NULL);
    char *sample = sample_as("colours", 1);
    drhalo_result *want = drhalo_load_file(host, sample, 0, NULL, 0);
    const uint8_t *colours = drhalo_result_palette(want);
    const uint8_t *indices = drhalo_result_indices(want);
    static const char not_a_palette[] = "these bytes are no PAL file";
    /* Each row pairs what lies beside the CUT file with what the caller asks for. The last one
       shows precedence: a palette named in the option is used even though the PAL beside the file
       is broken, and the status reports "given", not "invalid". */
    const struct {
        const char *name;
        int companion;          /* 0 none, 1 the sample's PAL, 2 not a PAL file */
        const char *option;     /* the palette option, or NULL */
        const char *status;
        int grey;               /* the colours are grey, else the sample PAL's */
    } cases[] = {
        {"found", 1, NULL, "found", 0},
        {"missing", 0, NULL, "missing", 1},
        {"invalid", 2, NULL, "invalid", 1},
        {"given", 0, sample_pal, "given", 0},
        {"given-over-invalid", 2, sample_pal, "given", 0},
    };
    for (size_t i = 0; i < G_N_ELEMENTS(cases); ++i) {
        /* Only companion 1 copies the real PAL. For 2 the block below writes junk under the PAL's
           name, and for 0 nothing is written, which is what makes the palette missing. */
        char *path = sample_as(cases[i].name, cases[i].companion == 1);
        if (cases[i].companion == 2) {
            char *pal_file = g_strconcat(cases[i].name, ".PAL", NULL);
            char *pal = in_work(pal_file);
            write_file(pal, not_a_palette, sizeof not_a_palette);
            g_free(pal_file);
            g_free(pal);
        }
        VipsImage *image = cases[i].option != NULL ? vips_image_new_from_file(path, "palette", cases[i].option, NULL)
                                                   : vips_image_new_from_file(path, NULL);
        CHECK(image != NULL, "%s: the load fails", cases[i].name);
        if (image != NULL) {
            const uint8_t *expected = cases[i].grey ? grey : colours;
            CHECK(strcmp(status_of(image), cases[i].status) == 0, "%s: status %s, want %s", cases[i].name,
                  status_of(image), cases[i].status);
            CHECK(palette_is(image, expected), "%s: cut-palette", cases[i].name);
            /* All the cases hold the same CUT bytes, so the expected picture is one set of indices
               in either the sample's colours or grey. A bad or missing palette may change the
               colours but not the indices. */
            VipsImage *rgb = rgb_of(indices, 160, 100, expected);
            CHECK(same_pixels(image, rgb), "%s: the pixels are not the indices in the expected colours",
                  cases[i].name);
            g_clear_object(&rgb);
        }
        g_clear_object(&image);
        g_free(path);
    }

    /* A palette option that names no PAL file fails the load, saying so. */
    char *bad = in_work("bad-option.PAL");
    write_file(bad, not_a_palette, sizeof not_a_palette);
    /* This file has a good PAL beside it, so the failure also shows that a bad option is not
       quietly replaced by the companion. A broken companion, by contrast, only turns the image
       grey. */
    VipsImage *image = vips_image_new_from_file(sample, "palette", bad, NULL);
    CHECK(image == NULL && strstr(vips_error_buffer(), "is not a valid PAL file") != NULL,
          "a palette option naming no PAL file");
    vips_error_clear();
    g_clear_object(&image);
    g_free(bad);
    drhalo_result_free(want);
    g_free(sample);
    g_free(sample_pal);
}

/* ---- buffers and sources: no PAL beside them --------------------------------------------- */

static void test_buffer_and_source(void) {
    char *path = sample_as("memory", 1);
    char *pal = g_build_filename(samples, "sample.PAL", NULL);
    GBytes *bytes = read_file(path);
    gsize size = 0;
    /* This points into the GBytes, and libvips reads the buffer in place rather than copying it,
       so the bytes are released only after the images and sources made from them. */
    const uint8_t *data = g_bytes_get_data(bytes, &size);
    drhalo_result *want = drhalo_load_file(host, path, 0, NULL, 0);
    VipsImage *in_grey = rgb_of(drhalo_result_indices(want), 160, 100, grey);
    VipsImage *in_colour = rgb_of(drhalo_result_indices(want), 160, 100, drhalo_result_palette(want));

    const char *loader = vips_foreign_find_load_buffer(data, size);
    CHECK(loader != NULL && strcmp(loader, "VipsForeignLoadCutBuffer") == 0, "a CUT buffer is found by %s",
          loader ? loader : "no loader");
    /* A sample.PAL exists and this file has its own PAL on disk, but a buffer carries no path to
       look beside. The result must be grey unless the palette option names one. */
    VipsImage *image = vips_image_new_from_buffer(data, size, "", NULL);
    CHECK(image != NULL && strcmp(status_of(image), "missing") == 0 && same_pixels(image, in_grey),
          "a buffer: grey, status missing");
    g_clear_object(&image);
    image = vips_image_new_from_buffer(data, size, "", "palette", pal, NULL);
    CHECK(image != NULL && strcmp(status_of(image), "given") == 0 && same_pixels(image, in_colour),
          "a buffer with a palette: its colours, status given");
    g_clear_object(&image);

    VipsSource *memory = vips_source_new_from_memory(data, size);
    image = vips_image_new_from_source(memory, "", NULL);
    CHECK(image != NULL && same_pixels(image, in_grey), "a memory source: grey");
    g_clear_object(&image);
    g_clear_object(&memory);

    /* A pipe, which cannot be mapped or sought. */
    int ends[2];
    if (pipe(ends) != 0) {
        fatal("pipe");
    }
    /* The whole file is written before anything reads, and from this same thread, so it has to fit
       in the pipe's buffer; a larger file would block here. */
    CHECK(write(ends[1], data, size) == (ssize_t)size, "the pipe takes the file");
    /* Closing the write end is what lets the reader see the end of the file. While it stayed open,
       a read past the last byte would wait for more. */
    close(ends[1]);
    VipsSource *stream = vips_source_new_from_descriptor(ends[0]);
    /* The source works on its own duplicate of the descriptor, so this one can be closed before
       the load. */
    close(ends[0]);
    image = vips_image_new_from_source(stream, "", "palette", pal, NULL);
    CHECK(image != NULL && strcmp(status_of(image), "given") == 0 && same_pixels(image, in_colour),
          "a pipe with a palette");
    g_clear_object(&image);
    g_clear_object(&stream);

    /* Bytes that are no CUT file, however they are named. */
    static const uint8_t text[] = "hello, this is a text file and not an image\n";
    /* Starting like a CUT file must not be enough to be taken for one: the row that follows the
       header has to count in the decision too. */
    static const uint8_t header_only[] = {0x10, 0x00, 0x08, 0x00, 0x00, 0x00, 0xff, 0xff, 0x01};
    loader = vips_foreign_find_load_buffer(text, sizeof text);
    /* libvips may have another loader that accepts these bytes, so only the CUT loaders are ruled
       out, not every answer. */
    CHECK(loader == NULL || strstr(loader, "Cut") == NULL, "text is found by %s", loader);
    loader = vips_foreign_find_load_buffer(header_only, sizeof header_only);
    CHECK(loader == NULL || strstr(loader, "Cut") == NULL, "a header with a broken row is found by %s", loader);
    /* The searches that find nothing leave their messages in the error buffer. */
    vips_error_clear();
    char *named = in_work("text.cut");
    write_file(named, text, sizeof text);
    CHECK(vips_foreign_find_load(named) == NULL, "text named .cut is taken for an image");
    vips_error_clear();

    g_clear_object(&in_grey);
    g_clear_object(&in_colour);
    drhalo_result_free(want);
    g_bytes_unref(bytes);
    g_free(named);
    g_free(pal);
    g_free(path);
}

/* ---- the saver ---------------------------------------------------------------------- */

static void test_save_indices(void) {
    char *pal = g_build_filename(samples, "sample.PAL", NULL);
    VipsImage *indices = pattern(301, 77);
    char *path = in_work("indices.cut");
    char *written_pal = in_work("indices.PAL");
    CHECK(vips_image_write_to_file(indices, path, "palette", pal, NULL) == 0, "cutsave of one band");
    /* The saver puts the palette beside the image under the same base name, and the file has to
       match the one given byte for byte, not just in its colours. */
    CHECK(same_file(written_pal, pal), "the PAL written is not the palette given");
    VipsImage *again = vips_image_new_from_file(path, "indices", TRUE, NULL);
    /* Read back as indices, so this tests the row encoding alone, without the palette having a
       part in it. */
    CHECK(same_pixels(again, indices), "the indices do not come back");
    g_clear_object(&again);
    again = vips_image_new_from_file(path, NULL);
    VipsImage *reference = halocut_pixels(path);
    CHECK(again != NULL && same_pixels(again, reference), "cutload and halocut differ on a file cutsave wrote");
    g_clear_object(&again);
    g_clear_object(&reference);

    /* Without a palette: grey, index i as (i, i, i). */
    CHECK(vips_image_write_to_file(indices, path, NULL) == 0, "cutsave of one band, no palette");
    again = vips_image_new_from_file(path, NULL);
    CHECK(again != NULL && palette_is(again, grey), "one band without a palette: a grey PAL");
    g_clear_object(&again);
    g_clear_object(&indices);
    g_free(path);
    g_free(written_pal);
    g_free(pal);
}

static void test_save_rgb(void) {
    char *sample = sample_as("rgb-source", 1);
    char *sample_pal = in_work("rgb-source.PAL");

    /* A CUT file copied through libvips keeps its indices and its PAL. */
    VipsImage *loaded = vips_image_new_from_file(sample, NULL);
    char *copy = in_work("copy.cut");
    char *copy_pal = in_work("copy.PAL");
    /* The loaded image is RGB, with its palette attached as metadata. The next check asks for more
       than equal colours: the saver has to arrive at the original indices and the original row
       encoding. */
    CHECK(loaded != NULL && vips_image_write_to_file(loaded, copy, NULL) == 0, "cutsave of a loaded CUT image");
    CHECK(same_file(copy, sample) && same_file(copy_pal, sample_pal), "the copy is not the sample, byte for byte");

    /* Without the attached palette: its own colours, exactly. */
    VipsImage *bare = NULL;
    /* The field is removed from a copy, so the loaded image keeps its palette and can still serve
       as the reference for the pixels below. */
    CHECK(vips_copy(loaded, &bare, NULL) == 0 && vips_image_remove(bare, "cut-palette"), "the metadata removed");
    char *exact = in_work("exact.cut");
    CHECK(vips_image_write_to_file(bare, exact, NULL) == 0, "cutsave of RGB in 256 colours");
    VipsImage *again = vips_image_new_from_file(exact, NULL);
    CHECK(same_pixels(again, loaded), "RGB of at most 256 colours does not come back exactly");
    g_clear_object(&again);

    /* Many colours: reduced as halocut reduces them, byte for byte. */
    const int side = 128;
    uint8_t *rgb = g_malloc((size_t)side * side * 3);
    for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) {
            /* Red and green are twice x and y, from 0 to 254, so no two of the 16384 pixels share
               a colour and a reduction to 256 cannot be avoided. At x = y = 127 the blue value
               16129 wraps to 1. */
            uint8_t *pixel = rgb + ((size_t)y * side + x) * 3;
            pixel[0] = (uint8_t)(x * 2);
            pixel[1] = (uint8_t)(y * 2);
            pixel[2] = (uint8_t)((x * y) & 0xFF);
        }
    }
    VipsImage *many = vips_image_new_from_memory_copy(rgb, (size_t)side * side * 3, side, side, 3, VIPS_FORMAT_UCHAR);
    g_free(rgb);
    char *png = in_work("many.png");
    /* PNG is lossless, so halocut starts from exactly the pixels that cutsave gets from memory. */
    CHECK(vips_image_write_to_file(many, png, NULL) == 0, "pngsave");
    char *pal = g_build_filename(samples, "sample.PAL", NULL);
    /* Each row states one reduction twice, as cutsave's options and as halocut's. With a fixed
       palette the colour count is not passed on, and the NULL in the last column means that
       halocut's options are put together in the loop. */
    const struct {
        const char *name;
        int colours;
        int dither;
        const char *palette;
        const char *halocut_options;
    } cases[] = {
        {"reduced-16", 16, 1, NULL, "--colors 16"},
        {"reduced-16-plain", 16, 0, NULL, "--colors 16 --no-dither"},
        {"reduced-256", 256, 1, NULL, ""},
        {"fixed", 256, 1, pal, NULL},
        {"fixed-plain", 256, 0, pal, NULL},
    };
    for (size_t i = 0; i < G_N_ELEMENTS(cases); ++i) {
        char *ours_file = g_strconcat(cases[i].name, ".cut", NULL);
        char *ours = in_work(ours_file);
        char *ours_pal = g_strconcat(work, "/", cases[i].name, ".PAL", NULL);
        char *theirs = g_strconcat(work, "/", cases[i].name, "-halocut.cut", NULL);
        char *theirs_pal = g_strconcat(work, "/", cases[i].name, "-halocut.PAL", NULL);
        int saved = 0;
        if (cases[i].palette != NULL) {
            /* The cast is needed: these are variadic arguments, so an int would not be converted
               to the double that the dither option is read as. */
            saved = vips_image_write_to_file(many, ours, "palette", cases[i].palette, "dither", (double)cases[i].dither,
                                             NULL) == 0;
        } else {
            saved = vips_image_write_to_file(many, ours, "colours", cases[i].colours, "dither", (double)cases[i].dither,
                                             NULL) == 0;
        }
        CHECK(saved, "%s: cutsave", cases[i].name);
        /* For "fixed-plain" this gives --palette with the quoted path, followed by --no-dither;
           for "fixed" the second part is left out. */
        char *options = cases[i].halocut_options != NULL
                            ? g_strdup(cases[i].halocut_options)
                            : g_strdup_printf("--palette '%s'%s", pal, cases[i].dither ? "" : " --no-dither");
        CHECK(halocut_to_cut(png, theirs, options), "%s: halocut convert %s", cases[i].name, options);
        /* Both the indices and the palette file have to agree, since the same picture can be
           stored with its colours in another order. */
        CHECK(same_file(ours, theirs) && same_file(ours_pal, theirs_pal), "%s: cutsave and halocut differ",
              cases[i].name);
        g_free(options);
        g_free(ours_file);
        g_free(ours);
        g_free(ours_pal);
        g_free(theirs);
        g_free(theirs_pal);
    }

    g_clear_object(&many);
    g_clear_object(&bare);
    g_clear_object(&loaded);
    g_free(pal);
    g_free(png);
    g_free(exact);
    g_free(copy);
    g_free(copy_pal);
    g_free(sample);
    g_free(sample_pal);
}

static void test_save_refused(void) {
    VipsImage *wide = NULL;
    CHECK(vips_black(&wide, 70000, 1, NULL) == 0, "vips_black");
    char *path = in_work("wide.cut");
    /* The save runs first and the error text is read only if it failed, because && keeps that
       order. 70000 is past 65535, the largest value that sixteen bits hold. */
    CHECK(vips_image_write_to_file(wide, path, NULL) != 0 &&
              strstr(vips_error_buffer(), "is too large for a CUT image") != NULL,
          "a row of 70000 pixels is refused, saying why");
    vips_error_clear();
    g_clear_object(&wide);
    g_free(path);

    VipsImage *small = pattern(8, 8);
    path = in_work("no-such-folder/x.cut");
    /* Any message will do here, as the wording may come from the system rather than from the
       saver. */
    CHECK(vips_image_write_to_file(small, path, NULL) != 0 && vips_error_buffer()[0] != '\0',
          "a save into a missing folder fails, saying why");
    vips_error_clear();
    g_clear_object(&small);
    g_free(path);
}

/* ---- damaged files and fail-on ----------------------------------------------------------- */

static void test_damaged(void) {
    char *sample = g_build_filename(samples, "sample.cut", NULL);
    GBytes *bytes = read_file(sample);
    gsize size = 0;
    const uint8_t *data = g_bytes_get_data(bytes, &size);
    char *pal = g_build_filename(samples, "sample.PAL", NULL);
    drhalo_result *sound = drhalo_load_file(host, sample, 0, NULL, 0);
    const uint8_t *colours = drhalo_result_palette(sound);
    /* Row records begin at 6, each a 16-bit byte count and its packets, the
     * last packet a terminator: the terminators of rows 0 and 50. */
    const size_t first_record = 6;
    /* The count is stored low byte first: bytes 0x34 0x01 mean 0x34 + 0x100 = 308. */
    const size_t first_row_bytes = (size_t)data[first_record] | ((size_t)data[first_record + 1] << 8);
    size_t record = first_record;
    for (int row = 0; row < 50; ++row) {
        /* Each step skips the two count bytes and the packets they announce, so after 50 steps the
           offset is at the record of row 50, counting from 0. */
        record += 2 + ((size_t)data[record] | ((size_t)data[record + 1] << 8));
    }
    /* The offset of the row's last byte, not the one after it. A record at 6 with a count of 10
       has its packets at 8 to 17, and 6 + 2 + 10 - 1 = 17. */
    const size_t row_50_end = record + 2 + ((size_t)data[record] | ((size_t)data[record + 1] << 8)) - 1;
    /* Two cases shorten the file and two overwrite a terminator. Half of the first row leaves no
       complete row to recover, while a broken terminator in a file of full length leaves intact
       rows after the damage. */
    const struct {
        const char *name;
        size_t keep;          /* bytes of the sample kept */
        long corrupt;         /* an offset whose byte is set to 0xFF (no terminator), or -1 */
        int rescued;          /* whether the rescue recovers an image */
        int beyond;           /* whether rows after the damage come back */
    } cases[] = {
        {"cut-short", 3000, -1, 1, 0},
        {"cut-inside-first-row", first_record + 2 + first_row_bytes / 2, -1, 0, 0},
        {"bad-row", size, (long)row_50_end, 1, 1},
        {"bad-first-row", size, (long)(first_record + 2 + first_row_bytes - 1), 1, 1},
    };
    for (size_t i = 0; i < G_N_ELEMENTS(cases); ++i) {
        /* Each case damages a fresh copy, so the changes do not add up from one case to the next. */
        uint8_t *damaged = g_memdup2(data, size);
        if (cases[i].corrupt >= 0) {
            damaged[cases[i].corrupt] = 0xFF;
        }
        char *file = g_strconcat(cases[i].name, ".cut", NULL);
        char *path = in_work(file);
        write_file(path, damaged, cases[i].keep);
        g_free(damaged);
        /* Three references for the same file: one load that has to refuse it, one that keeps the
           rows before the damage, and one that attempts the rescue. The loader's errors, warnings
           and pixels are all compared with these. */
        drhalo_result *refused = drhalo_load_file(host, path, 0, NULL, 0);
        drhalo_result *partial = drhalo_load_file(host, path, 0, colours, DRHALO_KEEP_PARTIAL);
        drhalo_result *rescued = drhalo_load_file(host, path, 0, colours, DRHALO_RESCUE);
        const char *sentence = drhalo_result_description(refused);
        CHECK(drhalo_result_status(refused) != DRHALO_OK && sentence[0] != '\0', "%s: the host library takes it",
              cases[i].name);

        static const VipsFailOn strict[] = {VIPS_FAIL_ON_TRUNCATED, VIPS_FAIL_ON_ERROR};
        for (size_t s = 0; s < G_N_ELEMENTS(strict); ++s) {
            VipsImage *image = vips_image_new_from_file(path, "fail_on", strict[s], NULL);
            CHECK(image == NULL && strstr(vips_error_buffer(), sentence) != NULL,
                  "%s, fail-on %d: fails with \"%s\"", cases[i].name, strict[s], sentence);
            /* The check that holds leaves the text in the buffer. Without this, the next level
               could pass on the sentence left by the previous one. */
            vips_error_clear();
            g_clear_object(&image);
        }

        /* Clears what earlier cases logged, so a sentence found below comes from this load. */
        forget_warnings();
        /* No fail_on is given, so this is the tolerant default. The palette is named because no
           PAL is written beside the damaged file, and the rescue above was given the same colours. */
        VipsImage *image = vips_image_new_from_file(path, "palette", pal, NULL);
        /* The host library's own sentence for the damage, and its rescue's. */
        const char *damage = drhalo_result_damage_message(partial);
        /* First makes sure that the host library itself agrees with the table, since the branches
           below follow its answer and not the table's. */
        CHECK((drhalo_result_status(rescued) == DRHALO_OK) == cases[i].rescued, "%s: the rescue %s", cases[i].name,
              cases[i].rescued ? "refuses it" : "recovers an image");
        if (drhalo_result_status(rescued) != DRHALO_OK) {
            CHECK(image == NULL && damage[0] != '\0' && strstr(vips_error_buffer(), damage) != NULL,
                  "%s: nothing to rescue, and the load fails with \"%s\"", cases[i].name, damage);
            vips_error_clear();
        } else {
            CHECK(image != NULL, "%s: fail-on none loads a damaged file", cases[i].name);
            const char *loader = vips_foreign_find_load(path);
            CHECK(loader != NULL && strcmp(loader, "VipsForeignLoadCutFile") == 0, "%s: found by %s",
                  cases[i].name, loader ? loader : "no loader");
            const uint32_t width = drhalo_result_width(rescued), height = drhalo_result_height(rescued);
            VipsImage *expected =
                rgb_of(drhalo_result_indices(rescued), (int)width, (int)height, drhalo_result_palette(rescued));
            /* The rows before the damage, and those after it where they are intact. */
            const uint32_t exact = drhalo_result_rescue_rows_exact(rescued);
            const uint32_t before = drhalo_result_rows_loaded(partial);
            /* When the file is cut short nothing follows the damage, so the exact rows are just
               those that decode. After a single bad row the rescue has to find more than that,
               which shows that it went on past the damage. */
            CHECK(drhalo_result_rescued(rescued) == 1 && exact <= height &&
                      (cases[i].beyond ? exact > before : exact == before),
                  "%s: %u rows exact of the rescue, %u of the rows that decode", cases[i].name,
                  drhalo_result_rescue_rows_exact(rescued), drhalo_result_rows_loaded(partial));
            /* libvips can put decoding off until pixels are asked for, so this comparison, which
               reads the whole image, comes before the search for warnings. */
            CHECK(image != NULL && same_pixels(image, expected), "%s: the rescue's pixels", cases[i].name);
            const char *report = drhalo_result_rescue_report(rescued);
            CHECK(report[0] != '\0' && warned(report), "%s: no warning with \"%s\" (warnings: %s)", cases[i].name,
                  report, warnings->str);
            /* Both sentences are required: one says what is wrong with the file, the other what
               the rescue made of it. */
            CHECK(damage[0] != '\0' && warned(damage), "%s: no warning with \"%s\" (warnings: %s)", cases[i].name,
                  damage, warnings->str);
            g_clear_object(&expected);
        }
        g_clear_object(&image);
        drhalo_result_free(refused);
        drhalo_result_free(partial);
        drhalo_result_free(rescued);
        g_free(file);
        g_free(path);
    }
    drhalo_result_free(sound);
    g_free(pal);
    g_free(sample);
    g_bytes_unref(bytes);
}

/* ---- streaming ------------------------------------------------------------------------- */

static void test_streaming(void) {
    /* Taller than many strips, and no multiple of one. */
    const int width = 517;
    const int height = 4099;
    VipsImage *indices = pattern(width, height);
    char *path = in_work("tall.cut");
    CHECK(vips_image_write_to_file(indices, path, NULL) == 0, "cutsave of a tall image");

    /* Sequential access promises to read from top to bottom, and the comparison does so once. A
       second pass would need a new load, which is why later steps open the file again. */
    VipsImage *sequential = vips_image_new_from_file(path, "indices", TRUE, "access", VIPS_ACCESS_SEQUENTIAL, NULL);
    CHECK(sequential != NULL && same_pixels(sequential, indices), "a sequential read");
    g_clear_object(&sequential);

    /* Random access: the bottom first, then the top. */
    VipsImage *random = vips_image_new_from_file(path, "indices", TRUE, "access", VIPS_ACCESS_RANDOM, NULL);
    VipsImage *bottom = NULL;
    VipsImage *bottom_wanted = NULL;
    /* The crop starts at row 4059 of 4099, so the first pixels asked for are among the last in the
       file. */
    CHECK(random != NULL && vips_crop(random, &bottom, 0, height - 40, width, 40, NULL) == 0 &&
              vips_crop(indices, &bottom_wanted, 0, height - 40, width, 40, NULL) == 0 &&
              same_pixels(bottom, bottom_wanted),
          "random access: the bottom rows");
    CHECK(same_pixels(random, indices), "random access: the whole image after its bottom");
    g_clear_object(&bottom);
    g_clear_object(&bottom_wanted);
    g_clear_object(&random);

    /* A reader that takes the top strip and lets go: the load stops. */
    for (int round = 0; round < 20; ++round) {
        VipsImage *image = vips_image_new_from_file(path, "access", VIPS_ACCESS_SEQUENTIAL, NULL);
        VipsImage *top = NULL;
        double mean = 0;
        /* The crop alone reads nothing; it is the average that pulls the five rows through the
           loader. */
        CHECK(image != NULL && vips_crop(image, &top, 0, 0, width, 5, NULL) == 0 && vips_avg(top, &mean, NULL) == 0,
              "the top rows alone");
        /* The crop holds a reference to the image it was cut from, so the load can go only when
           both have been released. */
        g_clear_object(&top);
        g_clear_object(&image);
    }

    /* Two loads read in turns, each from its own thread. */
    VipsImage *first = vips_image_new_from_file(path, "indices", TRUE, "access", VIPS_ACCESS_SEQUENTIAL, NULL);
    VipsImage *second = vips_image_new_from_file(path, "indices", TRUE, "access", VIPS_ACCESS_SEQUENTIAL, NULL);
    VipsRegion *one = first ? vips_region_new(first) : NULL;
    VipsRegion *two = second ? vips_region_new(second) : NULL;
    int same = one != NULL && two != NULL;
    for (int top = 0; same && top < height; top += 100) {
        /* The last strip is shorter: at top = 4000 only 99 rows remain, and a request for 100
           would reach past the image. */
        VipsRect strip = {0, top, width, MIN(100, height - top)};
        same = vips_region_prepare(one, &strip) == 0 && vips_region_prepare(two, &strip) == 0 &&
               memcmp(VIPS_REGION_ADDR(one, 0, top), VIPS_REGION_ADDR(two, 0, top), (size_t)width) == 0;
    }
    CHECK(same, "two loads of one file read in turns");
    g_clear_object(&one);
    g_clear_object(&two);
    g_clear_object(&first);
    g_clear_object(&second);
    g_clear_object(&indices);
    g_free(path);
}

int main(int argc, char **argv) {
    (void)argc;
    /* Comes before any other libvips call, and it is also the step in which libvips looks for its
       modules, so VIPSHOME has to be set before the program starts. */
    if (VIPS_INIT(argv[0]) != 0) {
        fatal("libvips does not start");
    }
    samples = g_getenv("HALO_SAMPLES");
    halocut = g_getenv("HALOCUT");
    if (samples == NULL || halocut == NULL) {
        fatal("HALO_SAMPLES and HALOCUT must be set");
    }
    drhalo_result *error = NULL;
    /* The module reports through the second argument why it could not be loaded, and that result
       is read only when the call returns NULL. */
    host = drhalo_module_load(NULL, &error);
    if (host == NULL) {
        fatal(drhalo_result_message(error));
    }
    /* The name is made unique for each run, so runs side by side do not meet each other's files,
       and the removal at the end deletes only what this run made. */
    work = g_dir_make_tmp("vips-cut-XXXXXX", NULL);
    if (work == NULL) {
        fatal("no temporary folder");
    }
    for (int i = 0; i < 256; ++i) {
        memset(grey + 3 * i, i, 3);
    }
    warnings = g_string_new(NULL);
    g_log_set_handler("VIPS", G_LOG_LEVEL_WARNING, keep_warning, NULL);
    /* Each load afresh: the cache would hand back an image of a file that
     * has changed since. */
    vips_cache_set_max(0);

    /* Goes first, since it ends the run when the module is missing instead of letting every later
       test fail for the same reason. */
    test_module_found();
    test_sample();
    test_palette_status();
    test_buffer_and_source();
    test_save_indices();
    test_save_rgb();
    test_save_refused();
    test_damaged();
    test_streaming();

    char *command = g_strdup_printf("rm -rf '%s'", work);
    /* After a failure the files stay, so that the CUT and PAL files that disagree can be compared
       by hand. */
    if (failures == 0) {
        run(command);
    } else {
        fprintf(stderr, "files kept in %s\n", work);
    }
    g_free(command);
    g_free(work);
    g_string_free(warnings, TRUE);
    drhalo_module_free(host);
    vips_shutdown();
    printf("%d checks, %d failed\n", checks, failures);
    return failures == 0 ? 0 : 1;
}
