// The libvips loader over a buffer (cutload_buffer) on arbitrary bytes,
// through the real libvips. Its answer must be the host library's for the
// same bytes: the same pixels in grey (or the same indices), the rescue of a
// damaged file with fail-on none (or, where the rescue's size is not the
// header's, the rows that decode and the rest at index 0), and a failure,
// with the error buffer set, wherever the host library refuses the bytes or
// fail-on forbids their damage. A file that the host library takes
// whole must pass the loader's sniff (is_a_buffer), which sees a prefix.
//
// Input: the CUT file, then one option byte: bit 0 the indices (one band),
// bit 1 fail-on truncated (else none), bit 2 random access (else
// sequential), bit 3 only the first rows read (a consumer that stops early).
#include <algorithm>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "cut_vips.hpp"
#include "fuzz_support.hpp"

namespace {

// Images of millions of pixels would be slow to fuzz, not different.
constexpr uint64_t kLargestImage = uint64_t{1} << 22;

struct VipsStarted {
    VipsStarted() {
        if (VIPS_INIT("fuzz_vips_loader") != 0) {
            halofuzz::fail("libvips does not start");
        }
        vips_cache_set_max(0);  // every input loaded afresh
        vips_concurrency_set(2);
        halovips::loadBufferType();
        // The damage warnings are expected; they would flood the log.
        g_log_set_handler("VIPS", G_LOG_LEVEL_WARNING, [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {},
                          nullptr);
    }
};

template <typename T>
struct Unref {
    T* object = nullptr;
    ~Unref() {
        if (object != nullptr) {
            g_object_unref(object);
        }
    }
};

// The size that a load would start with, where its first row decodes.
std::optional<drhalo::Info> sizeOf(const drhalo::Module& filter, std::span<const uint8_t> cut) {
    std::optional<drhalo::Info> size;
    drhalo::LoadOptions options;
    options.maxPixels = 0;
    options.keepPartial = true;
    const drhalo::LoadBegin begin = [&size](const drhalo::Info& info, const drhalo::Colours&) {
        size = info;
        return false;
    };
    (void)drhalo::load(filter, drhalo::Source::memory(cut), options, begin, {});
    return size;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static VipsStarted started;
    const uint8_t options = size > 0 ? data[size - 1] : 0;
    const std::vector<uint8_t> cut(data, data + (size > 0 ? size - 1 : 0));
    const bool indices = (options & 1) != 0;
    const bool failOnTruncated = (options & 2) != 0;
    const bool randomAccess = (options & 4) != 0;
    const bool firstRowsOnly = (options & 8) != 0;

    const drhalo::Module filter = drhalo::Module::linked();
    const std::optional<drhalo::Info> info = sizeOf(filter, cut);
    if (info && uint64_t{info->width} * info->height > kLargestImage) {
        return 0;
    }
    // What the loader gives: the host library's image of a sound file, and
    // with fail-on none the rescue of a damaged one: of the header's size
    // where the first row decodes (else the rows that decode), of any size
    // up to the library's default limit where it does not.
    const drhalo::Source source = drhalo::Source::memory(cut);
    drhalo::LoadOptions plain;
    plain.maxPixels = 0;
    std::optional<drhalo::Result<drhalo::Image>> want;
    if (info) {
        want = drhalo::loadImage(filter, source, plain);
    }
    const auto isDamage = [](const drhalo::Error& error) {
        return error.kind == drhalo::ErrorKind::Truncated || error.kind == drhalo::ErrorKind::BadRow;
    };
    // Without a first row, whether the load ran into damage (a file cut
    // short, a row that does not decode) or into no CUT file at all.
    const auto damagedBeforeTheFirstRow = [&] {
        drhalo::LoadOptions partial = plain;
        partial.keepPartial = true;
        const drhalo::LoadBegin stop = [](const drhalo::Info&, const drhalo::Colours&) { return false; };
        const drhalo::Result<uint32_t> loaded = drhalo::load(filter, source, partial, stop, {});
        return !loaded && isDamage(loaded.error());
    };
    const bool sound = want && want->ok();
    if (!failOnTruncated && (want ? !want->ok() && isDamage(want->error()) : damagedBeforeTheFirstRow())) {
        drhalo::LoadOptions rescue = plain;
        rescue.rescue = true;
        rescue.maxPixels = info ? uint64_t{info->width} * info->height : drhalo::kDefaultMaxPixels;
        drhalo::Result<drhalo::Image> rescued = drhalo::loadImage(filter, source, rescue);
        if (rescued && uint64_t{rescued->width} * rescued->height > kLargestImage) {
            return 0;
        }
        if (rescued && (!info || (rescued->width == info->width && rescued->height == info->height))) {
            want = std::move(rescued);
        } else if (info) {
            drhalo::LoadOptions partial = plain;
            partial.keepPartial = true;
            want = drhalo::loadImage(filter, source, partial);
            if (want->ok() && want->value().rowsLoaded == 0) {
                want = want->value().damage.value_or(drhalo::Error{});
            }
        }
    }
    const bool loads = want && want->ok();
    if (sound) {
        halofuzz::check(vips_foreign_is_a_buffer("cutload_buffer", cut.data(), cut.size()) == TRUE,
                        "the sniff refuses a file that the host library takes whole");
    }

    VipsBlob* blob = vips_blob_new(nullptr, cut.data(), cut.size());
    Unref<VipsImage> out;
    vips_error_clear();
    const int called = vips_call("cutload_buffer", blob, &out.object, "indices", indices ? TRUE : FALSE, "fail_on",
                                 failOnTruncated ? VIPS_FAIL_ON_TRUNCATED : VIPS_FAIL_ON_NONE, "access",
                                 randomAccess ? VIPS_ACCESS_RANDOM : VIPS_ACCESS_SEQUENTIAL, nullptr);
    vips_area_unref(VIPS_AREA(blob));
    if (called != 0) {
        halofuzz::check(!loads, "cutload_buffer refuses what the host library loads");
        halofuzz::check(vips_error_buffer()[0] != '\0', "cutload_buffer fails without an error");
        halofuzz::checkNothingHeld();
        return 0;
    }
    halofuzz::check(loads, "cutload_buffer loads what the host library refuses");
    const drhalo::Image& image = want->value();
    halofuzz::check(vips_image_get_width(out.object) == static_cast<int>(image.width) &&
                        vips_image_get_height(out.object) == static_cast<int>(image.height) &&
                        vips_image_get_bands(out.object) == (indices ? 1 : 3),
                    "the image's size or bands");

    if (firstRowsOnly) {
        // A consumer that reads a strip and lets go: the decoding thread stops.
        Unref<VipsImage> top;
        const int rows = std::min(vips_image_get_height(out.object), 3);
        halofuzz::check(vips_crop(out.object, &top.object, 0, 0, vips_image_get_width(out.object), rows, nullptr) == 0,
                        "crop");
        double mean = 0;
        halofuzz::check(vips_avg(top.object, &mean, nullptr) == 0, "the first rows do not compute");
        g_clear_object(&top.object);
        g_clear_object(&out.object);
        halofuzz::checkNothingHeld();
        return 0;
    }

    std::size_t length = 0;
    auto* pixels = static_cast<uint8_t*>(vips_image_write_to_memory(out.object, &length));
    halofuzz::check(pixels != nullptr, "the pixels do not compute");
    const std::size_t count = std::size_t{image.width} * image.height;
    bool same = length == count * (indices ? 1 : 3);
    for (std::size_t i = 0; same && i < count; ++i) {
        const uint8_t index = image.indices[i];
        if (indices) {
            same = pixels[i] == index;
        } else {
            const drhalo::Colour& colour = image.palette[index];
            same = pixels[3 * i] == colour.red && pixels[3 * i + 1] == colour.green && pixels[3 * i + 2] == colour.blue;
        }
    }
    g_free(pixels);
    halofuzz::check(same, "the pixels differ from the host library's");
    g_clear_object(&out.object);
    halofuzz::checkNothingHeld();
    return 0;
}
