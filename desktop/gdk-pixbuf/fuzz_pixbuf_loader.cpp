// The GdkPixbuf loader's own steps on arbitrary bytes: gathered in pieces
// through load_increment and decoded in stop_load, or read whole through
// load(FILE*) from a stream without a path. The answer must be the host
// library's for the same bytes: the same pixels in grey, or a failure with
// the GError set; a size query (size_func leaving 0 x 0) must succeed
// without preparing anything, and a load must prepare once, at the size it
// told size_func.
//
// Input: the CUT file, then one option byte: bits 0-1 the piece size (1, 7
// or 100 bytes, or all at once), bit 2 a size query, bit 3 load(FILE*).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#define GDK_PIXBUF_ENABLE_BACKEND
#include <gdk-pixbuf/gdk-pixbuf.h>
#undef GDK_PIXBUF_ENABLE_BACKEND

#include "drhalo/host.hpp"
#include "fuzz_support.hpp"

extern "C" void fill_vtable(GdkPixbufModule* module);

namespace {

constexpr uint64_t kLargestImage = uint64_t{1} << 22;

struct Seen {
    bool sizeQuery = false;
    int sizeCalls = 0;
    int width = -1;
    int height = -1;
    GdkPixbuf* prepared = nullptr;
};

void onSize(gint* width, gint* height, gpointer data) {
    auto* seen = static_cast<Seen*>(data);
    ++seen->sizeCalls;
    seen->width = *width;
    seen->height = *height;
    if (seen->sizeQuery) {
        *width = 0;
        *height = 0;
    }
}

void onPrepared(GdkPixbuf* pixbuf, GdkPixbufAnimation*, gpointer data) {
    auto* seen = static_cast<Seen*>(data);
    halofuzz::check(seen->prepared == nullptr, "prepared twice");
    seen->prepared = GDK_PIXBUF(g_object_ref(pixbuf));
}

void onUpdated(GdkPixbuf*, int, int, int, int, gpointer) {}

// The pixbuf's pixels against the library's grey image of the same bytes.
bool samePixels(GdkPixbuf* pixbuf, const drhalo::Image& image) {
    if (gdk_pixbuf_get_width(pixbuf) != static_cast<int>(image.width) ||
        gdk_pixbuf_get_height(pixbuf) != static_cast<int>(image.height) || gdk_pixbuf_get_n_channels(pixbuf) != 3) {
        return false;
    }
    const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    for (uint32_t y = 0; y < image.height; ++y) {
        for (uint32_t x = 0; x < image.width; ++x) {
            const drhalo::Colour& colour = image.palette[image.indices[std::size_t{y} * image.width + x]];
            const guchar* pixel = pixels + std::size_t{y} * stride + std::size_t{x} * 3;
            if (pixel[0] != colour.red || pixel[1] != colour.green || pixel[2] != colour.blue) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static GdkPixbufModule module = [] {
        GdkPixbufModule filled{};
        fill_vtable(&filled);
        return filled;
    }();
    const uint8_t options = size > 0 ? data[size - 1] : 0;
    const std::vector<uint8_t> cut(data, data + (size > 0 ? size - 1 : 0));
    // Images of millions of pixels would be slow to fuzz, not different.
    const drhalo::Module filter = drhalo::Module::linked();
    if (const auto info = drhalo::probe(filter, drhalo::Source::memory(cut));
        info && uint64_t{info->width} * info->height > kLargestImage) {
        return 0;
    }
    const drhalo::Result<drhalo::Image> want = drhalo::loadImage(filter, drhalo::Source::memory(cut));

    GError* error = nullptr;
    if ((options & 8) != 0) {
        std::vector<uint8_t> copy = cut;
        copy.push_back(0);  // fmemopen wants a buffer; the byte is not part of the stream
        FILE* stream = fmemopen(copy.data(), cut.size(), "rb");
        if (stream == nullptr) {
            return 0;
        }
        GdkPixbuf* pixbuf = module.load(stream, &error);
        std::fclose(stream);
        halofuzz::check((pixbuf != nullptr) == want.ok(), "load(FILE*) disagrees with the library");
        halofuzz::check((pixbuf == nullptr) == (error != nullptr), "load(FILE*) without a pixbuf or an error");
        if (pixbuf != nullptr) {
            halofuzz::check(samePixels(pixbuf, want.value()), "load(FILE*) pixels");
            g_object_unref(pixbuf);
        }
        g_clear_error(&error);
        halofuzz::checkNothingHeld();
        return 0;
    }

    Seen seen;
    seen.sizeQuery = (options & 4) != 0;
    gpointer context = module.begin_load(onSize, onPrepared, onUpdated, &seen, &error);
    halofuzz::check(context != nullptr && error == nullptr, "begin_load");
    static const std::size_t pieces[] = {1, 7, 100, 0};
    const std::size_t piece = pieces[options & 3] == 0 ? std::max<std::size_t>(cut.size(), 1) : pieces[options & 3];
    for (std::size_t at = 0; at < cut.size(); at += piece) {
        halofuzz::check(module.load_increment(context, cut.data() + at, static_cast<guint>(std::min(piece, cut.size() - at)),
                                      &error) == TRUE,
                "load_increment refused bytes");
    }
    const bool stopped = module.stop_load(context, &error) == TRUE;
    halofuzz::check(stopped == (error == nullptr), "stop_load's result and its GError disagree");
    if (seen.sizeQuery) {
        // A query answers for every file the probe takes, decoded or not.
        halofuzz::check(seen.prepared == nullptr, "a size query prepared a pixbuf");
        halofuzz::check(!want.ok() || (stopped && seen.width == static_cast<int>(want->width)), "a size query's size");
    } else {
        halofuzz::check(stopped == want.ok(), "stop_load disagrees with the library");
        if (stopped) {
            halofuzz::check(seen.sizeCalls == 1 && seen.prepared != nullptr, "a load without size_func and prepared_func");
            halofuzz::check(samePixels(seen.prepared, want.value()), "stop_load pixels");
        }
    }
    if (seen.prepared != nullptr) {
        g_object_unref(seen.prepared);
    }
    g_clear_error(&error);
    halofuzz::checkNothingHeld();
    return 0;
}
