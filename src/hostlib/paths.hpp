// Image paths as the filter takes them: the companion palette beside an
// image by the filter's rule (the same drive, folder and base name, '/' and
// '\' as separators on every system), and the paths the filter can derive
// one from.
#pragma once

#include <optional>
#include <string>

#include "drhalo/host.hpp"
#include "system.hpp"

namespace drhalo {

// The name the filter gives the companion palette of `imagePath`: the same
// drive, directory and base name, extension ".PAL". `extension` replaces
// ".PAL" when asked for another spelling.
std::string companionName(const std::string& imagePath, const std::string& extension = ".PAL");

// The image's extension by the filter's rule, in lower case, without the
// dot: "cut", "pal", "".
std::string filterExtension(const std::string& path);

// The companion palette file of an image as readers find it: ".PAL" first,
// then ".pal" (so that palettes copied from a case-insensitive disk are found).
// Whatever holds the name counts as the companion; one that is not a regular
// file (a folder, a FIFO, a device) is there but never read.
struct CompanionFile {
    std::string path;     // where it is, or the ".PAL" name when it is missing
    bool exists = false;
    platform::FileKind kind = platform::FileKind::Regular;  // when it exists
    bool readable() const { return exists && kind == platform::FileKind::Regular; }
};
CompanionFile findCompanion(const std::string& imagePath);

// Opens the file at `path` to be read as an image, keeping it in `file`;
// the Error saying why it cannot be (the system's reason, or what the name
// holds instead of a regular file), or nothing.
std::optional<Error> openImageFile(const std::string& path, platform::InputFile& file);

// True when the filter can take `path` as it stands: UTF-8, not in the
// kernel's memory namespace, and a companion name within the filter's
// limits (259 characters, 255 per component).
bool filterCanTake(const std::string& path);

}  // namespace drhalo
