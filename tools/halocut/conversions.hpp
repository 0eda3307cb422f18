// The two directions of convert, each streaming a row at a time.
#pragma once

#include <string>

#include "commands.hpp"
#include "drhalo/host.hpp"
#include "imageio/formats.hpp"

namespace halocut {

// CUT (with its palette) to `format`, which this build writes, at `output`,
// or on standard output for "-".
Report convertCutToImage(const drhalo::Module& module, const std::string& input, const std::string& output,
                         const imageio::Format& format, const Options& options);

// The rescue of the damaged CUT image `input` (with its palette) written as
// a sound CUT image and its palette file at `output`.
Report convertRescuedToCut(const drhalo::Module& module, const std::string& input, const std::string& output,
                           const Options& options);

// An image of `format`, which this build reads, from `source` to CUT at
// `output`, with its palette file beside it, through the host library: its
// own colours when they fit, else reduced, or the fixed palette. `name` is
// the input as messages call it.
Report convertImageToCut(const drhalo::Module& module, const std::string& name, imageio::ByteSource source,
                         const imageio::Format& format, const std::string& output, const Options& options);

}  // namespace halocut
