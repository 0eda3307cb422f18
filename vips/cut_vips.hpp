// What the libvips module's loaders and saver share: the filter module they
// reach through the host library, the metadata that carries a CUT image's
// palette through a pipeline, and the palette files that their `palette`
// option names.
//
// libvips is C: nothing here throws, and every failure is left in libvips'
// error buffer (vips_error) under the operation's nickname.
#pragma once

#include <vips/vips.h>

#include <array>
#include <cstdint>
#include <optional>

#include "drhalo/host.hpp"

namespace halovips {

// The 256 colours of the image's PAL as 768 bytes, red, green, blue of
// entry 0 first: attached by the loader, used by the saver.
inline constexpr const char* kPaletteField = "cut-palette";
inline constexpr std::size_t kPaletteFieldBytes = 768;
// Where the loader's colours came from: "found", "invalid", "missing" or
// "given" (drhalo::statusWord).
inline constexpr const char* kPaletteStatusField = "cut-palette-status";

// The filter module, loaded on first use from beside the host library and
// shared by every operation and thread after it (in the fuzz harness, the
// filter linked in). Null, with the reason in the error buffer under
// `nickname`, when it cannot be loaded.
const drhalo::Module* filterModule(const char* nickname);

// The colours of the PAL file at `path`, as the filter reads them. Nothing,
// with the reason in the error buffer, when it cannot be read or is not a
// PAL file.
std::optional<drhalo::Colours> readPaletteFile(const drhalo::Module& module, const char* nickname,
                                               const char* path);

// The colours as 768 bytes, red, green, blue of entry 0 first.
std::array<uint8_t, kPaletteFieldBytes> rgbBytes(const drhalo::Colours& colours);

// The colours as the kPaletteField metadata, and back (nothing where the
// image has none of 768 bytes).
void setPaletteField(VipsImage* image, const drhalo::Colours& colours);
std::optional<drhalo::Colours> paletteField(VipsImage* image);

// The error buffer's entry for a failure of the host library.
void setError(const char* nickname, const drhalo::Error& error);

// The classes, registered with GObject on first call.
GType loadBaseType();
GType loadFileType();
GType loadBufferType();
GType loadSourceType();
GType saveType();

}  // namespace halovips
