// The CUT saver, cutsave: a CUT file and its PAL file beside it (NAME.PAL),
// through the host library's save.
//
// What it takes, after libvips has made the image one or three bands of
// uchar:
// - one band: the values are the indices, with the colours of the `palette`
//   option's PAL file, else of the image's cut-palette metadata, else grey;
// - three bands (RGB), given a `palette`: mapped to its colours;
// - RGB whose colours are all in its cut-palette metadata (an image loaded
//   from a CUT file, say): those indices and that PAL, in its order, so that
//   a CUT file copied through libvips keeps both;
// - any other RGB: its own colours where there are at most `colours`, else
//   a palette of `colours` chosen for it, dithered unless `dither` is 0,
//   by the host library's colour work, as halocut does.
// The first two and the last mapping pass stream: libvips computes strips
// on its threads (vips_sink_disc) while the host library's save, on a thread
// of the saver's own, pulls rows from them through a short queue. Learning
// an image's colours needs a first pass over it, so those images are
// rendered into memory first (3 bytes a pixel).
#include <algorithm>
#include <cstring>
#include <exception>
#include <functional>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cut_vips.hpp"
#include "drhalo/colours.hpp"
#include "strip_queue.hpp"

extern "C" {

struct VipsForeignSaveCut {
    VipsForeignSave parent_object;
    char* filename;
    char* palette;
    int colours;
    double dither;
};
using VipsForeignSaveCutClass = VipsForeignSaveClass;

}  // extern "C"

namespace halovips {
namespace {

// Strips computed ahead of the save.
constexpr std::size_t kStripsAhead = 4;

// A row of pixels (1 or 3 bytes each) into its indices; false when a
// colour is not where the mapping expected it.
using ToIndices = std::function<bool(std::span<const uint8_t> pixels, std::span<uint8_t> indices)>;

int queueStrip(VipsRegion* region, VipsRect* area, void* a) {
    auto* queue = static_cast<StripQueue*>(a);
    try {
        const std::size_t rowBytes = VIPS_IMAGE_SIZEOF_LINE(region->im);
        Strip strip{static_cast<uint32_t>(area->top), static_cast<uint32_t>(area->height),
                    queue->buffer(rowBytes * static_cast<std::size_t>(area->height))};
        for (int y = 0; y < area->height; ++y) {
            std::memcpy(strip.bytes.data() + rowBytes * static_cast<std::size_t>(y),
                        VIPS_REGION_ADDR(region, area->left, area->top + y), rowBytes);
        }
        return queue->push(std::move(strip)) ? 0 : -1;
    } catch (const std::exception&) {
        queue->close("not enough memory to save the image");
        return -1;
    }
}

// `image`'s rows, in order, each through `toIndices`, saved with `palette`
// to `path` and its PAL file. False with the error set.
bool saveRows(const char* nickname, const drhalo::Module& module, const char* path, VipsImage* image,
              const drhalo::Colours& palette, const ToIndices& toIndices) {
    const auto width = static_cast<uint32_t>(image->Xsize);
    const auto height = static_cast<uint32_t>(image->Ysize);
    const std::size_t rowBytes = VIPS_IMAGE_SIZEOF_LINE(image);
    StripQueue queue(kStripsAhead);
    std::optional<Strip> current;
    bool mappingFailed = false;
    const drhalo::SaveRow row = [&](uint32_t y, std::span<uint8_t> indices) {
        while (!current || y >= current->top + current->rows) {
            if (current) {
                queue.recycle(std::move(current->bytes));
            }
            current = queue.pop();
            if (!current) {
                return false;
            }
        }
        const std::span<const uint8_t> pixels(current->bytes.data() + rowBytes * (y - current->top), rowBytes);
        if (!toIndices(pixels, indices)) {
            mappingFailed = true;
            return false;
        }
        return true;
    };
    std::optional<drhalo::Result<void>> saved;
    std::thread saver([&] {
        saved = drhalo::save(module, path, width, height, palette, row);
        queue.cancel();  // nothing more is read: a computation still going stops
    });
    const bool computed = vips_sink_disc(image, queueStrip, &queue) == 0;
    queue.close(computed ? std::nullopt : std::optional<std::string>("the image's pixels could not be computed"));
    saver.join();
    if (*saved) {
        return computed;
    }
    const drhalo::Error& error = saved->error();
    if (error.kind == drhalo::ErrorKind::Stopped) {
        // Below libvips' own error, where the pixels' computation failed.
        if (mappingFailed) {
            vips_error(nickname, "the image changed while it was saved");
        } else if (const std::optional<std::string> failure = queue.failure()) {
            vips_error(nickname, "%s", failure->c_str());
        }
        return false;
    }
    setError(nickname, error);
    return false;
}

ToIndices copyIndices() {
    return [](std::span<const uint8_t> pixels, std::span<uint8_t> indices) {
        std::memcpy(indices.data(), pixels.data(), indices.size());
        return true;
    };
}

ToIndices mapRows(drhalo::RowMapper& mapper) {
    return [&mapper](std::span<const uint8_t> pixels, std::span<uint8_t> indices) {
        return mapper.mapRow(pixels, drhalo::PixelLayout::Rgb, indices);
    };
}

// Owns a reference to an image.
struct ImageRef {
    VipsImage* image = nullptr;
    ImageRef(const ImageRef&) = delete;
    ImageRef& operator=(const ImageRef&) = delete;
    explicit ImageRef(VipsImage* owned) : image(owned) {}
    ~ImageRef() {
        if (image != nullptr) {
            g_object_unref(image);
        }
    }
};

std::span<const uint8_t> memoryRow(VipsImage* image, uint32_t y) {
    return std::span<const uint8_t>(VIPS_IMAGE_ADDR(image, 0, static_cast<int>(y)), VIPS_IMAGE_SIZEOF_LINE(image));
}

// Every pixel's colour is an entry of `palette`.
bool allIn(const drhalo::ColourIndex& palette, VipsImage* memory) {
    for (uint32_t y = 0; y < static_cast<uint32_t>(memory->Ysize); ++y) {
        const std::span<const uint8_t> pixels = memoryRow(memory, y);
        for (std::size_t at = 0; at + 3 <= pixels.size(); at += 3) {
            if (!palette.find(drhalo::packColour(pixels[at], pixels[at + 1], pixels[at + 2]))) {
                return false;
            }
        }
    }
    return true;
}

bool saveCut(VipsForeignSaveCut* save) {
    const char* nickname = VIPS_OBJECT_GET_CLASS(save)->nickname;
    VipsImage* ready = save->parent_object.ready;
    const auto width = static_cast<uint32_t>(ready->Xsize);
    const auto height = static_cast<uint32_t>(ready->Ysize);
    if (const drhalo::Result<void> fits = drhalo::checkSaveSize(width, height); !fits) {
        setError(nickname, fits.error());
        return false;
    }
    const drhalo::Module* module = filterModule(nickname);
    if (module == nullptr) {
        return false;
    }
    std::optional<drhalo::Colours> given;
    if (save->palette != nullptr) {
        given = readPaletteFile(*module, nickname, save->palette);
        if (!given) {
            return false;
        }
    }
    if (ready->Bands == 1) {
        const drhalo::Colours palette = given ? *given : paletteField(ready).value_or(drhalo::greyColours());
        return saveRows(nickname, *module, save->filename, ready, palette, copyIndices());
    }

    drhalo::ReduceOptions reduce;
    reduce.colours = static_cast<uint32_t>(save->colours);
    reduce.dither = save->dither > 0;
    if (given) {
        reduce.fixedPalette = std::vector<drhalo::Colour>(given->begin(), given->end());
        const drhalo::ChosenPalette chosen = drhalo::PalettePlanner(reduce).choose();
        drhalo::RowMapper mapper(chosen, width, reduce.dither);
        return saveRows(nickname, *module, save->filename, ready, chosen.colours, mapRows(mapper));
    }

    ImageRef memory(vips_image_copy_memory(ready));
    if (memory.image == nullptr) {
        return false;
    }
    if (const std::optional<drhalo::Colours> attached = paletteField(ready);
        attached && reduce.colours == drhalo::kMaxColours) {
        // A colour that stands twice in the PAL keeps its first index.
        const drhalo::ColourIndex index{std::span<const drhalo::Colour>(*attached)};
        if (allIn(index, memory.image)) {
            return saveRows(nickname, *module, save->filename, memory.image, *attached,
                            [&index](std::span<const uint8_t> pixels, std::span<uint8_t> indices) {
                                return drhalo::mapExactly(index, pixels, drhalo::PixelLayout::Rgb, indices);
                            });
        }
    }
    drhalo::PalettePlanner planner(reduce);
    for (uint32_t y = 0; y < height; ++y) {
        planner.add(memoryRow(memory.image, y), drhalo::PixelLayout::Rgb);
    }
    const drhalo::ChosenPalette chosen = planner.choose();
    drhalo::RowMapper mapper(chosen, width, reduce.dither);
    return saveRows(nickname, *module, save->filename, memory.image, chosen.colours, mapRows(mapper));
}

G_DEFINE_TYPE(VipsForeignSaveCut, vips_foreign_save_cut, VIPS_TYPE_FOREIGN_SAVE)

int saveBuild(VipsObject* object) {
    if (VIPS_OBJECT_CLASS(vips_foreign_save_cut_parent_class)->build(object) != 0) {
        return -1;
    }
    const char* nickname = VIPS_OBJECT_GET_CLASS(object)->nickname;
    try {
        return saveCut(reinterpret_cast<VipsForeignSaveCut*>(object)) ? 0 : -1;
    } catch (const std::bad_alloc&) {
        vips_error(nickname, "not enough memory to save the image");
    } catch (const std::exception& failure) {
        vips_error(nickname, "the image could not be saved: %s", failure.what());
    }
    return -1;
}

void vips_foreign_save_cut_class_init(VipsForeignSaveCutClass* klass) {
    GObjectClass* gobject_class = G_OBJECT_CLASS(klass);
    VipsObjectClass* object_class = VIPS_OBJECT_CLASS(klass);
    VipsForeignClass* foreign_class = VIPS_FOREIGN_CLASS(klass);
    static const char* suffixes[] = {".cut", nullptr};
    // Whatever the band format, uchar: palette indices and 8-bit colours.
    static VipsBandFormat formats[VIPS_FORMAT_LAST] = {
        VIPS_FORMAT_UCHAR, VIPS_FORMAT_UCHAR, VIPS_FORMAT_UCHAR, VIPS_FORMAT_UCHAR, VIPS_FORMAT_UCHAR,
        VIPS_FORMAT_UCHAR, VIPS_FORMAT_UCHAR, VIPS_FORMAT_UCHAR, VIPS_FORMAT_UCHAR, VIPS_FORMAT_UCHAR};

    gobject_class->set_property = vips_object_set_property;
    gobject_class->get_property = vips_object_get_property;
    object_class->nickname = "cutsave";
    object_class->description = "save as a Dr. Halo CUT image and its PAL file";
    object_class->build = saveBuild;
    foreign_class->suffs = suffixes;
    klass->saveable = VIPS_SAVEABLE_RGB;  // one band of indices, or RGB
    klass->format_table = formats;

    VIPS_ARG_STRING(klass, "filename", 1, "Filename", "The CUT file to write (its PAL file goes beside it)",
                    VIPS_ARGUMENT_REQUIRED_INPUT, G_STRUCT_OFFSET(VipsForeignSaveCut, filename), nullptr);
    VIPS_ARG_STRING(klass, "palette", 20, "Palette", "A PAL file whose colours the image takes",
                    VIPS_ARGUMENT_OPTIONAL_INPUT, G_STRUCT_OFFSET(VipsForeignSaveCut, palette), nullptr);
    VIPS_ARG_INT(klass, "colours", 21, "Colours", "The most colours of a palette chosen for an RGB image",
                 VIPS_ARGUMENT_OPTIONAL_INPUT, G_STRUCT_OFFSET(VipsForeignSaveCut, colours), 2,
                 static_cast<int>(drhalo::kMaxColours), static_cast<int>(drhalo::kMaxColours));
    // As pngsave's and gifsave's: 0 for none; the host library's error
    // diffusion is whole or none, so any amount above 0 diffuses in full.
    VIPS_ARG_DOUBLE(klass, "dither", 22, "Dither", "Error diffusion where a colour is not in the palette: 0 none, else full",
                    VIPS_ARGUMENT_OPTIONAL_INPUT, G_STRUCT_OFFSET(VipsForeignSaveCut, dither), 0.0, 1.0, 1.0);
}

void vips_foreign_save_cut_init(VipsForeignSaveCut* save) {
    save->colours = static_cast<int>(drhalo::kMaxColours);
    save->dither = 1.0;
}

}  // namespace

GType saveType() {
    return vips_foreign_save_cut_get_type();
}

}  // namespace halovips
