// The work of halocut's commands on one file each; halocut.cpp parses the
// command line and runs these, in parallel when there are many files.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "drhalo/colour.hpp"
#include "drhalo/host.hpp"
#include "imageio/indexed_writer.hpp"

namespace halocut {

// The largest image converted unless --max-pixels says otherwise: the host
// library's default, 256 Mi pixels (16384 x 16384). The tool streams, so
// this bounds the time taken and the bytes written (a 768 MiB PPM), not its
// memory; it stops a small file that claims a huge image from writing
// gigabytes unasked.
using drhalo::kDefaultMaxPixels;

// halocut thumbnail: the side unless -s says otherwise (the desktop's
// "normal" size), and the largest -s (four times the desktop's largest).
constexpr uint32_t kDefaultThumbnailSize = 128;
constexpr uint32_t kMaxThumbnailSize = 4096;

struct Options {
    bool json = false;
    // CUT inputs: recover what a damaged file still holds (--rescue), the
    // rows and parts no record gives set to `fill` (--fill).
    bool rescue = false;
    uint8_t fill = 0;
    bool force = false;
    bool quiet = false;
    uint64_t maxPixels = kDefaultMaxPixels;  // 0: no limit
    std::string to;                          // output format: a written format's extension, or "cut"
    uint32_t thumbnailSize = kDefaultThumbnailSize;
    imageio::CompressionLevel compression;  // --png-level
    bool sync = false;  // every output synced to disk, not only those that replace a file
    // Threads for compressing one output: the cores left to each file when
    // several are converted at once.
    unsigned compressionThreads = 1;
    // Images to CUT: the most colours of a reduced palette (--colors), error
    // diffusion where pixels move to other colours (--no-dither turns it
    // off), and a fixed palette (--palette, as given; its colours are loaded
    // once for the run).
    uint32_t colours = 256;
    bool dither = true;
    std::string palette;
    std::shared_ptr<const std::vector<drhalo::Colour>> fixedPalette;
};

// What one file's work prints: its standard output, its standard error
// lines, and whether it failed. Printed in the order of the files.
struct Report {
    std::string out;
    std::string err;
    std::string cause;  // of the failure, without the file's name
    bool failed = false;
};

Report infoFile(const drhalo::Module& module, const std::string& path, const Options& options);
Report checkFile(const drhalo::Module& module, const std::string& path, const Options& options);
// `output` "-" is standard output (PPM, or another format with --to).
Report convertFile(const drhalo::Module& module, const std::string& input, const std::string& output,
                   const Options& options);

// The output format for `output`: --to's, else a written format's extension
// or "cut" by its extension, in any case; "ppm" for standard output; "" when
// its extension names none of them.
std::string formatOf(const std::string& output, const Options& options);

// True when `path` holds an image that halocut turns into CUT (by its
// content: a format of the table that is read); false for anything else,
// CUT images included.
bool isImageToConvert(const std::string& path);

// The colours of --palette: "vga", or a PAL file (read by the filter), or an
// image of a format whose colours stand for a palette (paletteImages()).
// Nothing, with the reason naming the file, when it is none of these.
std::optional<std::vector<drhalo::Colour>> loadFixedPalette(const drhalo::Module& module, const std::string& given,
                                                            std::string& error);

}  // namespace halocut
