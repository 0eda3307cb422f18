// The two directions of convert, each streaming a row at a time.
#pragma once

#include <string>

#include "commands.hpp"
#include "drhalo/host.hpp"

namespace halocut {

// CUT (with its palette) to `format` "png" or "ppm" at `output`, or on
// standard output for "-".
Report convertCutToImage(const drhalo::Module& module, const std::string& input, const std::string& output,
                         const std::string& format, const Options& options);

// PNG to CUT at `output`, with its palette file beside it, through the host
// library.
Report convertPngToCut(const drhalo::Module& module, const std::string& input, const std::string& output,
                       const Options& options);

}  // namespace halocut
