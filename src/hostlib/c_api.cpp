// drhalo/host.h: the C interface, a thin layer over host.hpp. Every result
// owns its strings and bytes; no exception crosses into C.

#include "drhalo/host.h"

#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "c_module.hpp"
#include "cut_layout.hpp"
#include "drhalo/host.hpp"
#include "sentences.hpp"

// One type serves probes, loads and saves, so which fields are filled depends on the call that
// made it; the rest keep their defaults. The accessors below lend pointers into these strings and
// vectors, so each such pointer ends with drhalo_result_free.
struct drhalo_result {
    int32_t status = DRHALO_OK;
    drhalo::Error error;
    std::string description;
    drhalo::Info info;
    bool hasInfo = false;
    drhalo::Image image;
    bool hasImage = false;
    std::vector<uint8_t> palette;  // 768 bytes once there is one
    // A load can succeed and still carry damage: status is then DRHALO_OK while this holds the
    // damage's own status, numbered in the same way.
    int32_t damage = DRHALO_OK;
    std::string damageMessage;
    uint32_t rowsLoaded = 0;
    drhalo::SavedBytes saved;
};

namespace {

using drhalo::sentences::Missing;

// The shift by one keeps the first kind, 0, from reading as DRHALO_OK. drhalo_error_kind_name
// undoes it, so the two have to change together.
int32_t statusOf(drhalo::ErrorKind kind) {
    return static_cast<int32_t>(kind) + 1;  // ErrorKind in its order, after DRHALO_OK
}

// A kind inserted before Exists without its C status stops the build here. Two earlier kinds that
// trade places would still pass, so their order has to be kept by hand.
static_assert(static_cast<int>(drhalo::ErrorKind::Exists) + 1 == DRHALO_EXISTS,
              "the C statuses follow ErrorKind");

// With no default label, a compiler that warns about unhandled enumerators can point at a newly
// added status. Missing leaves the switch, so it shares the final return with any value outside
// the enumeration.
int32_t paletteStatusOf(drhalo::PaletteStatus status) {
    switch (status) {
        case drhalo::PaletteStatus::Found:
            return DRHALO_PALETTE_FOUND;
        case drhalo::PaletteStatus::Invalid:
            return DRHALO_PALETTE_INVALID;
        case drhalo::PaletteStatus::Given:
            return DRHALO_PALETTE_GIVEN;
        case drhalo::PaletteStatus::Missing:
            break;
    }
    return DRHALO_PALETTE_MISSING;
}

// Colour i lands at bytes 3i to 3i + 2, so colour 2 fills bytes 6, 7 and 8.
std::vector<uint8_t> rgbOf(const drhalo::Colours& colours) {
    std::vector<uint8_t> rgb;
    rgb.reserve(colours.size() * 3);
    for (const drhalo::Colour& colour : colours) {
        rgb.insert(rgb.end(), {colour.red, colour.green, colour.blue});
    }
    return rgb;
}

// The inverse of rgbOf. It reads three bytes for each entry of the table whatever the caller meant
// to use, so `rgb` must point to at least 768 bytes; no length comes with it to check.
drhalo::Colours coloursOf(const uint8_t* rgb) {
    drhalo::Colours colours{};
    for (std::size_t i = 0; i < colours.size(); ++i) {
        colours[i] = drhalo::Colour{rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]};
    }
    return colours;
}

// Allocates without throwing, because it also has to report that memory ran out. If even that
// small object cannot be had it returns null, which the accessors read as DRHALO_NO_MEMORY.
drhalo_result* failed(drhalo::Error error) {
    auto* result = new (std::nothrow) drhalo_result;
    if (result != nullptr) {
        result->status = statusOf(error.kind);
        // The description is made before the move below, which leaves the strings of `error`
        // unspecified.
        result->description = error.describe();
        result->error = std::move(error);
    }
    return result;
}

// Missing arguments come back as an ordinary failed result, to be read and freed like any other,
// and not as a null.
drhalo_result* refused(Missing missing) {
    return failed(drhalo::sentences::missingArguments(missing));
}

// Runs `make`, which builds a result and may throw only for want of memory.
template <typename Make>
drhalo_result* build(Make&& make) {
    // Other failures arrive as drhalo::Result values and are turned into results inside `make`,
    // which leaves bad_alloc as the one exception to translate here.
    try {
        return make();
    } catch (const std::bad_alloc&) {
        return failed(drhalo::sentences::outOfMemory());
    }
}

drhalo_result* fromInfo(const drhalo::Result<drhalo::Info>& probed) {
    if (!probed) {
        return failed(probed.error());
    }
    auto* result = new drhalo_result;
    result->info = probed.value();
    result->hasInfo = true;
    return result;
}

// Loading yields an Image and no Info, so the Info is put together here from the image; the size
// and palette accessors then work the same after a probe and after a load.
drhalo_result* fromImage(drhalo::Result<drhalo::Image>&& loaded) {
    if (!loaded) {
        return failed(loaded.error());
    }
    auto* result = new drhalo_result;
    drhalo::Image& image = loaded.value();
    result->info.width = image.width;
    result->info.height = image.height;
    result->info.bitsPerPixel = drhalo::kCutBitsPerPixel;
    result->info.imageSize = drhalo::cutImageSize(image.width, image.height);
    result->info.compression = "None";
    result->info.paletteStatus = image.paletteStatus;
    result->info.paletteFile = image.paletteFile;
    result->hasInfo = true;
    result->palette = rgbOf(image.palette);
    result->rowsLoaded = image.rowsLoaded;
    // Damage does not make the load fail: the result keeps its image, and rowsLoaded tells how
    // many rows were read.
    if (image.damage) {
        result->damage = statusOf(image.damage->kind);
        result->damageMessage = image.damage->describe();
    }
    // Moved last, since the lines above still read from `image`.
    result->image = std::move(image);
    result->hasImage = true;
    return result;
}

// A save to disk has nothing to return but its outcome, and a default result already says
// DRHALO_OK.
drhalo_result* fromSave(const drhalo::Result<void>& saved) {
    return saved ? new drhalo_result : failed(saved.error());
}

// A null palette leaves options.palette at its default, and flag bits other than
// DRHALO_KEEP_PARTIAL have no effect here. maxPixels is passed on as it is, 0 included.
drhalo::LoadOptions optionsOf(uint32_t maxPixels, const uint8_t* palette, uint32_t flags) {
    drhalo::LoadOptions options;
    options.maxPixels = maxPixels;
    options.keepPartial = (flags & DRHALO_KEEP_PARTIAL) != 0;
    if (palette != nullptr) {
        options.palette = coloursOf(palette);
    }
    return options;
}

// A null `pal` means there is no companion, and palSize is then ignored; a pointer with a size of
// 0 is a companion that is present but empty. The spans refer to the caller's bytes, which must
// stay in place until the call returns.
drhalo::Source memorySource(const uint8_t* cut, size_t cutSize, const uint8_t* pal, size_t palSize) {
    const std::span<const uint8_t> cutBytes(cut, cutSize);
    if (pal == nullptr) {
        return drhalo::Source::memory(cutBytes);
    }
    return drhalo::Source::memory(cutBytes, std::span<const uint8_t>(pal, palSize));
}

// Takes a reference on purpose: with a copy, the returned pointer would dangle as soon as the
// function ended.
const char* text(const std::string& value) {
    return value.c_str();
}

// Each row of a save from the caller's `width` x height indices.
drhalo::SaveRow rowsFrom(const uint8_t* indices, uint32_t width) {
    // Row r starts at r x width: at a width of 320, row 2 starts at byte 640. The product is
    // formed in size_t so that it is not cut to 32 bits where size_t is wider. Only the pointer is
    // captured, so `indices` must outlive the save; the return of true means that this source
    // never asks to stop.
    return [indices, width](uint32_t rowIndex, std::span<uint8_t> row) {
        std::memcpy(row.data(), indices + std::size_t{rowIndex} * width, row.size());
        return true;
    };
}

}  // namespace

extern "C" {

// A null path selects Module::load() with no argument. On success the handle is returned and
// *error stays null; on failure null is returned, and *error, if the caller passed one, receives a
// result to be freed with drhalo_result_free. It is cleared first so that no stale pointer is left
// in it.
drhalo_module* drhalo_module_load(const char* path, drhalo_result** error) {
    if (error != nullptr) {
        *error = nullptr;
    }
    try {
        auto loaded = path != nullptr ? drhalo::Module::load(std::string(path)) : drhalo::Module::load();
        if (loaded) {
            return new drhalo_module{std::move(loaded.value())};
        }
        if (error != nullptr) {
            *error = failed(loaded.error());
        }
    } catch (const std::bad_alloc&) {
        if (error != nullptr) {
            *error = failed(drhalo::sentences::outOfMemory());
        }
    }
    return nullptr;
}

// Null is accepted, since delete ignores it.
void drhalo_module_free(drhalo_module* module) {
    delete module;
}

// The arguments are checked before build runs, because the lambda dereferences `module` straight
// away.
drhalo_result* drhalo_probe_file(const drhalo_module* module, const char* path) {
    if (module == nullptr || path == nullptr) {
        return refused(Missing::ModuleOrPath);
    }
    return build([&] { return fromInfo(drhalo::probe(module->module, drhalo::Source::file(path))); });
}

// A null `cut` is refused only when cut_size is not 0. Null with 0 makes an empty span, which is
// left for the probe to judge.
drhalo_result* drhalo_probe_memory(const drhalo_module* module, const uint8_t* cut, size_t cut_size,
                                   const uint8_t* pal, size_t pal_size) {
    if (module == nullptr || (cut == nullptr && cut_size != 0)) {
        return refused(Missing::ModuleOrBytes);
    }
    return build([&] { return fromInfo(drhalo::probe(module->module, memorySource(cut, cut_size, pal, pal_size))); });
}

// A `palette` that is not null must hold 768 bytes. After DRHALO_OK a caller should still look at
// drhalo_result_damage, since an image may come back incomplete.
drhalo_result* drhalo_load_file(const drhalo_module* module, const char* path, uint32_t max_pixels,
                                const uint8_t* palette, uint32_t flags) {
    if (module == nullptr || path == nullptr) {
        return refused(Missing::ModuleOrPath);
    }
    return build([&] {
        return fromImage(drhalo::loadImage(module->module, drhalo::Source::file(path),
                                           optionsOf(max_pixels, palette, flags)));
    });
}

// `pal` and `palette` are different inputs: the first is the content of a companion file, with its
// size, the second 768 bytes of plain red, green and blue.
drhalo_result* drhalo_load_memory(const drhalo_module* module, const uint8_t* cut, size_t cut_size,
                                  const uint8_t* pal, size_t pal_size, uint32_t max_pixels, const uint8_t* palette,
                                  uint32_t flags) {
    if (module == nullptr || (cut == nullptr && cut_size != 0)) {
        return refused(Missing::ModuleOrBytes);
    }
    return build([&] {
        return fromImage(drhalo::loadImage(module->module, memorySource(cut, cut_size, pal, pal_size),
                                           optionsOf(max_pixels, palette, flags)));
    });
}

// Hands the rows to the caller's callbacks and does not keep them, so the result has the info, the
// palette and a row count but no indices. A callback that returns 0 asks the load to stop, and a
// null callback counts as one that goes on. `context` is passed through untouched.
drhalo_result* drhalo_load_file_rows(const drhalo_module* module, const char* path, uint32_t max_pixels,
                                     uint32_t flags, drhalo_begin_callback begin, drhalo_row_callback row,
                                     void* context) {
    if (module == nullptr || path == nullptr) {
        return refused(Missing::ModuleOrPath);
    }
    return build([&]() -> drhalo_result* {
        // Created before the load starts, because both callbacks write into it while the load
        // runs.
        auto* result = new drhalo_result;
        const drhalo::LoadOptions options = optionsOf(max_pixels, nullptr, flags);
        const auto rows = drhalo::load(
            module->module, drhalo::Source::file(path), options,
            [&](const drhalo::Info& info, const drhalo::Colours& colours) {
                result->info = info;
                result->hasInfo = true;
                // `begin` gets a pointer to this copy. After a success it lasts as long as the
                // result; after a failure it is gone when the call returns, since this result is
                // deleted.
                result->palette = rgbOf(colours);
                return begin == nullptr || begin(context, info.width, info.height, result->palette.data(),
                                                 paletteStatusOf(info.paletteStatus)) != 0;
            },
            [&](uint32_t rowIndex, std::span<const uint8_t> pixels) {
                // A refused row is not counted: if the callback returns 0 on the third row,
                // rowsLoaded stays at 2.
                const bool go = row == nullptr ||
                                row(context, rowIndex, pixels.data(), static_cast<uint32_t>(pixels.size())) != 0;
                result->rowsLoaded += go ? 1 : 0;
                return go;
            });
        if (!rows) {
            drhalo_result* failure = failed(rows.error());
            if (failure != nullptr) {
                // The info and the row count move over to the failure, so the caller can tell how
                // far the load came. The palette does not, and drhalo_result_palette gives null
                // there.
                failure->info = result->info;
                failure->hasInfo = result->hasInfo;
                failure->rowsLoaded = result->rowsLoaded;
            }
            delete result;
            return failure;
        }
        return result;
    });
}

// `indices` must hold width x height bytes and `palette` 768. Neither length is passed, so neither
// can be checked here.
drhalo_result* drhalo_save_file(const drhalo_module* module, const char* path, uint32_t width, uint32_t height,
                                const uint8_t* indices, const uint8_t* palette) {
    if (module == nullptr || path == nullptr || indices == nullptr || palette == nullptr) {
        return refused(Missing::ModulePathIndicesOrPalette);
    }
    return build([&] {
        const drhalo::Colours colours = coloursOf(palette);
        return fromSave(drhalo::save(module->module, path, width, height, colours, rowsFrom(indices, width)));
    });
}

drhalo_result* drhalo_save_file_in_place(const drhalo_module* module, const char* path, uint32_t width,
                                         uint32_t height, const uint8_t* indices, const uint8_t* palette,
                                         uint32_t flags) {
    if (module == nullptr || path == nullptr || indices == nullptr || palette == nullptr) {
        return refused(Missing::ModulePathIndicesOrPalette);
    }
    return build([&] {
        const drhalo::Colours colours = coloursOf(palette);
        drhalo::OutputOptions options;
        // The flag is the negative of the option: with no flags set, an existing file may be
        // replaced.
        options.replace = (flags & DRHALO_KEEP_EXISTING) == 0;
        options.sync = (flags & DRHALO_SYNC) != 0;
        return fromSave(
            drhalo::saveInPlace(module->module, path, width, height, colours, rowsFrom(indices, width), options));
    });
}

// Has no path, and so its own sentence for missing arguments. On success the result owns the bytes
// of both files, read through the cut and pal accessors.
drhalo_result* drhalo_save_memory(const drhalo_module* module, uint32_t width, uint32_t height,
                                  const uint8_t* indices, const uint8_t* palette) {
    if (module == nullptr || indices == nullptr || palette == nullptr) {
        return refused(Missing::ModuleIndicesOrPalette);
    }
    return build([&]() -> drhalo_result* {
        const drhalo::Colours colours = coloursOf(palette);
        auto saved = drhalo::saveToMemory(module->module, width, height, colours, rowsFrom(indices, width));
        if (!saved) {
            return failed(saved.error());
        }
        auto* result = new drhalo_result;
        result->saved = std::move(saved.value());
        return result;
    });
}

// Takes a status, not a kind: status 1 is kind 0. DRHALO_OK and values outside the range give
// null, which keeps the cast below within the enumeration.
const char* drhalo_error_kind_name(int32_t status) {
    if (status <= DRHALO_OK || status > DRHALO_EXISTS) {
        return nullptr;
    }
    return drhalo::kindName(static_cast<drhalo::ErrorKind>(status - 1));
}

void drhalo_result_free(drhalo_result* result) {
    delete result;
}

// A null result stands for a failure that could not even be allocated, so it reads as out of
// memory. The accessors below take null as well.
int32_t drhalo_result_status(const drhalo_result* result) {
    return result == nullptr ? DRHALO_NO_MEMORY : result->status;
}

int32_t drhalo_result_code(const drhalo_result* result) {
    return result == nullptr ? 0 : result->error.code;
}

const char* drhalo_result_message(const drhalo_result* result) {
    return result == nullptr ? drhalo::sentences::kOutOfMemory : text(result->error.message);
}

const char* drhalo_result_description(const drhalo_result* result) {
    return result == nullptr ? drhalo::sentences::kOutOfMemory : text(result->description);
}

// Row 0 is a real row, so an error tied to no row is reported as -1.
int32_t drhalo_result_row(const drhalo_result* result) {
    return result == nullptr || !result->error.row ? -1 : static_cast<int32_t>(*result->error.row);
}

// An empty string, not null, means that no file is involved, so the text can be printed without a
// check.
const char* drhalo_result_file(const drhalo_result* result) {
    return result == nullptr ? "" : text(result->error.file);
}

uint32_t drhalo_result_width(const drhalo_result* result) {
    return result == nullptr ? 0 : result->info.width;
}

uint32_t drhalo_result_height(const drhalo_result* result) {
    return result == nullptr ? 0 : result->info.height;
}

uint32_t drhalo_result_bits_per_pixel(const drhalo_result* result) {
    return result == nullptr ? 0 : result->info.bitsPerPixel;
}

uint32_t drhalo_result_image_size(const drhalo_result* result) {
    return result == nullptr ? 0 : static_cast<uint32_t>(result->info.imageSize);
}

int32_t drhalo_result_palette_status(const drhalo_result* result) {
    return result == nullptr ? DRHALO_PALETTE_MISSING : paletteStatusOf(result->info.paletteStatus);
}

const char* drhalo_result_palette_file(const drhalo_result* result) {
    return result == nullptr ? "" : text(result->info.paletteFile);
}

// Only the loads that keep their pixels set hasImage; probes, row loads, saves and failures give
// null.
const uint8_t* drhalo_result_indices(const drhalo_result* result) {
    return result == nullptr || !result->hasImage ? nullptr : result->image.indices.data();
}

const uint8_t* drhalo_result_palette(const drhalo_result* result) {
    return result == nullptr || result->palette.empty() ? nullptr : result->palette.data();
}

uint32_t drhalo_result_rows_loaded(const drhalo_result* result) {
    return result == nullptr ? 0 : result->rowsLoaded;
}

int32_t drhalo_result_damage(const drhalo_result* result) {
    return result == nullptr ? DRHALO_OK : result->damage;
}

const char* drhalo_result_damage_message(const drhalo_result* result) {
    return result == nullptr ? "" : text(result->damageMessage);
}

// The explicit test makes the answer null when there are no bytes, as data() of an empty vector
// may or may not be null.
const uint8_t* drhalo_result_cut(const drhalo_result* result) {
    return result == nullptr || result->saved.cut.empty() ? nullptr : result->saved.cut.data();
}

size_t drhalo_result_cut_size(const drhalo_result* result) {
    return result == nullptr ? 0 : result->saved.cut.size();
}

const uint8_t* drhalo_result_pal(const drhalo_result* result) {
    return result == nullptr || result->saved.pal.empty() ? nullptr : result->saved.pal.data();
}

size_t drhalo_result_pal_size(const drhalo_result* result) {
    return result == nullptr ? 0 : result->saved.pal.size();
}

}  // extern "C"
