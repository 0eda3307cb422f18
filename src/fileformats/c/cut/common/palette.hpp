// The companion PAL file: a CUT image's 256 colours, beside the image under
// the same drive, directory and base name with the extension ".PAL".
//
// Layout: 512-byte blocks. Block 0 starts with a 40-byte header ("AH" at 0,
// file type 0x0A at 6, subtype 0 at 7); then 256 entries of red, green, blue,
// each u16 LE, placed so that no entry crosses a block boundary; the bytes
// after a block's last entry are filler. Entry i starts at 40 + 6i (i < 78),
// 512 + 6(i - 78) (i < 163), 1024 + 6(i - 163) (i < 248), 1536 + 6(i - 248).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "kova.h"

namespace drhalo {

// Derived paths fit 259 characters and a terminating zero.
constexpr std::size_t kDerivedPathUnits = 260;
using CompanionPath = std::array<KovaChar, kDerivedPathUnits>;

// An image path split by Windows rules: drive ("C:"), directory up to and
// including its last '\' or '/', base name, and extension from the last dot.
struct ImagePathParts {
    std::u16string_view drive;
    std::u16string_view directory;
    std::u16string_view baseName;
    std::u16string_view extension;
};

// Splits `imagePath`; nothing when it is null or a component is longer than
// Windows allows (drive 2, directory 255, base name 255, extension 255).
std::optional<ImagePathParts> splitImagePath(const KovaChar* imagePath);

// The companion path: drive + directory + base name + ".PAL", zero-terminated.
// Nothing when the image path has no valid split or the result would be longer
// than 259 characters: a shortened path could name another file.
std::optional<CompanionPath> companionPalettePath(const KovaChar* imagePath);

// Installs the companion palette into `bitmap` through kernelSetPalette. With
// no companion path, or a file that cannot be opened, the kernel's default
// palette is applied. A file with a wrong header, or one that ends before its
// last entry, changes nothing: no colours are made up.
void loadCompanionPalette(void* bitmap, const KovaChar* imagePath);

// Writes the 2,048-byte companion PAL file from the 256 quads of
// `paletteBlock` (which start 8 bytes in). RESULT_SUCCESS once the file is
// written and closed; the results of the writes are not looked at, since a
// palette file never changes the outcome of a save. RESULT_OPEN_FAILED when
// the file cannot be created, when there is no palette block or no companion
// path, and when the image itself carries the extension ".PAL", whose
// companion would be the image file.
ResultCode saveCompanionPalette(const KovaChar* imagePath, const void* paletteBlock);

}  // namespace drhalo
