// The libvips module vips-cut.so: libvips opens every module in its
// vips-modules-MAJOR.MINOR folder at start and calls g_module_check_init,
// which registers the CUT loaders and saver. Their types cannot be
// unregistered, so the module stays loaded for the life of the process.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <gmodule.h>

#include "cut_vips.hpp"

namespace halovips {
namespace {

// The filter reads a PAL file's first 2,048 bytes; a larger file named as
// a palette is read no further than this, however large it is.
constexpr std::size_t kPaletteFileLimit = 64 * 1024;

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

const drhalo::Module* filterModule(const char* nickname) {
    // Never unloaded: a decoding thread that libvips never stopped may still
    // be inside the filter while the process ends, as this module stays
    // loaded to the end.
#ifdef HALO_VIPS_LINKED_FILTER
    static const auto* module = new drhalo::Result<drhalo::Module>(drhalo::Module::linked());
#else
    static const auto* module = new drhalo::Result<drhalo::Module>(drhalo::Module::load());
#endif
    if (!*module) {
        setError(nickname, module->error());
        return nullptr;
    }
    return &module->value();
}

void setError(const char* nickname, const drhalo::Error& error) {
    vips_error(nickname, "%s", error.describe().c_str());
}

std::optional<drhalo::Colours> readPaletteFile(const drhalo::Module& module, const char* nickname,
                                               const char* path) {
    // A FIFO or a device would never end, and a folder has no bytes.
    if (!g_file_test(path, G_FILE_TEST_IS_REGULAR)) {
        vips_error(nickname, "palette %s is not a regular file", path);
        return std::nullopt;
    }
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path, "rb"));
    if (!file) {
        vips_error_system(errno, nickname, "cannot open palette %s", path);
        return std::nullopt;
    }
    std::vector<uint8_t> bytes(kPaletteFileLimit);
    const std::size_t got = std::fread(bytes.data(), 1, bytes.size(), file.get());
    if (std::ferror(file.get())) {
        vips_error_system(errno, nickname, "cannot read palette %s", path);
        return std::nullopt;
    }
    bytes.resize(got);
    drhalo::Result<drhalo::PalColours> colours = drhalo::readPalColours(module, bytes);
    if (!colours) {
        setError(nickname, colours.error());
        return std::nullopt;
    }
    if (colours->status != drhalo::PaletteStatus::Found) {
        vips_error(nickname, "palette %s is not a valid PAL file", path);
        return std::nullopt;
    }
    return colours->colours;
}

std::array<uint8_t, kPaletteFieldBytes> rgbBytes(const drhalo::Colours& colours) {
    std::array<uint8_t, kPaletteFieldBytes> bytes{};
    for (std::size_t i = 0; i < colours.size(); ++i) {
        bytes[3 * i] = colours[i].red;
        bytes[3 * i + 1] = colours[i].green;
        bytes[3 * i + 2] = colours[i].blue;
    }
    return bytes;
}

void setPaletteField(VipsImage* image, const drhalo::Colours& colours) {
    const std::array<uint8_t, kPaletteFieldBytes> bytes = rgbBytes(colours);
    vips_image_set_blob_copy(image, kPaletteField, bytes.data(), bytes.size());
}

std::optional<drhalo::Colours> paletteField(VipsImage* image) {
    const void* data = nullptr;
    std::size_t length = 0;
    if (vips_image_get_typeof(image, kPaletteField) != VIPS_TYPE_BLOB ||
        vips_image_get_blob(image, kPaletteField, &data, &length) != 0 || length != kPaletteFieldBytes) {
        return std::nullopt;
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    drhalo::Colours colours{};
    for (std::size_t i = 0; i < colours.size(); ++i) {
        colours[i] = drhalo::Colour{bytes[3 * i], bytes[3 * i + 1], bytes[3 * i + 2]};
    }
    return colours;
}

}  // namespace halovips

extern "C" {

G_MODULE_EXPORT const gchar* g_module_check_init(GModule* module);

const gchar* g_module_check_init(GModule* module) {
    halovips::loadFileType();
    halovips::loadBufferType();
    halovips::loadSourceType();
    halovips::saveType();
    g_module_make_resident(module);
    return nullptr;
}

}  // extern "C"
