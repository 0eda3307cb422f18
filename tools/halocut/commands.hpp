// The work of halocut's commands on one file each; halocut.cpp parses the
// command line and runs these, in parallel when there are many files.
#pragma once

#include <cstdint>
#include <string>

#include "drhalo/host.hpp"
#include "png_deflate.hpp"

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
    bool force = false;
    bool quiet = false;
    uint64_t maxPixels = kDefaultMaxPixels;  // 0: no limit
    std::string to;                          // output format for -o DIR: "png", "ppm" or "cut"
    uint32_t thumbnailSize = kDefaultThumbnailSize;
    PngLevel pngLevel;
    bool sync = false;  // every output synced to disk, not only those that replace a file
    // Threads for compressing one PNG: the cores left to each file when
    // several are converted at once.
    unsigned pngThreads = 1;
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
// `output` "-" is standard output (PPM, or PNG with --to png).
Report convertFile(const drhalo::Module& module, const std::string& input, const std::string& output,
                   const Options& options);

// The output format for `output` ("png", "ppm", "cut"), or "" when its
// extension names none of them.
std::string formatOf(const std::string& output, const Options& options);

}  // namespace halocut
