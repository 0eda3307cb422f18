// The two directions of convert, each streaming a row at a time.
#pragma once

#include <string>

#include "commands.hpp"
#include "drhalo/host.hpp"
#include "image_input.hpp"

namespace halocut {

// CUT (with its palette) to `format` "png", "ppm", "gif" or "bmp" at
// `output`, or on standard output for "-".
Report convertCutToImage(const drhalo::Module& module, const std::string& input, const std::string& output,
                         const std::string& format, const Options& options);

// An image of `format` from `source` to CUT at `output`, with its palette
// file beside it, through the host library: its own colours when they fit, else
// reduced, or the fixed palette. `name` is the input as messages call it.
Report convertImageToCut(const drhalo::Module& module, const std::string& name, ByteSource source, ImageFormat format,
                         const std::string& output, const Options& options);

}  // namespace halocut
