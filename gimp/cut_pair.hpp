// Writing a CUT image and its PAL file so that neither is ever seen half
// written: both under temporary names beside their final ones, then renamed
// together.
#pragma once

#include <cstdint>
#include <string>

#include "drhalo/host.hpp"

namespace filecut {

// drhalo::save to temporary names in the folder of `path`, then the PAL
// file renamed to the image's companion (the NAME.PAL or NAME.pal that is
// there, else NAME.PAL) and the image to `path`, replacing what was there:
// GIMP has asked before it exports over a file. A failure before the
// renames leaves the folder as it was; one between them (the image's rename
// refused after the palette's went through) leaves no new file, but the old
// palette is gone.
drhalo::Result<void> saveThroughTemporaryNames(const drhalo::Module& module, const std::string& path, uint32_t width,
                                               uint32_t height, const drhalo::Colours& colours,
                                               const drhalo::SaveRow& row);

}  // namespace filecut
