// halocut thumbnail: the desktop's thumbnailers run it for CUT files
// (Exec=halocut thumbnail -s %s %i %o in halocut.thumbnailer).
#pragma once

#include <cstdint>
#include <string>

#include "commands.hpp"

namespace halocut {

// The width and height of the thumbnail of a width x height image: no side
// over `size`, the aspect kept, never larger than the image itself.
struct ThumbnailSize {
    uint32_t width = 0;
    uint32_t height = 0;
};
ThumbnailSize thumbnailSize(uint32_t width, uint32_t height, uint32_t size);

// Writes the thumbnail of the CUT image `input` (with its palette when it
// lies beside it, else grey) as an RGB PNG at `output`, replacing what is
// there: the caller names a scratch file for it. Each pixel is the mean of
// the image pixels it stands for, and the image is read a row at a time.
Report thumbnailFile(const std::string& input, const std::string& output, uint32_t size, const Options& options);

}  // namespace halocut
