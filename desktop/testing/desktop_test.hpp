// What the desktop loaders' tests share: CUT files made here, what halocut
// makes of them (the pixels every loader must give), and the damaged,
// truncated and oversized files that every loader must refuse.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "drhalo/host.hpp"
#include "toolkit.hpp"

namespace desktoptest {

namespace fs = std::filesystem;
using halotest::Bytes;

// 8-bit RGB pixels, row by row without padding.
struct RgbImage {
    uint32_t width = 0;
    uint32_t height = 0;
    Bytes pixels;
    bool operator==(const RgbImage&) const = default;
};
// "W x H" and where the first differing pixel is, for a failure message.
std::string difference(const RgbImage& have, const RgbImage& want);

// A PNG file's pixels as RGB; nullopt with libpng's reason in `error` when
// it cannot be read.
std::optional<RgbImage> readPngFile(const fs::path& path, std::string& error);
// The same in a test: an empty image, and a test failure, when it cannot be read.
RgbImage readPng(const fs::path& path);
// The indices of a loaded image through its colours.
RgbImage rgbOf(const drhalo::Image& image);

// The filter module, through the host library, as the loaders reach it.
const drhalo::Module& filterModule();

struct ProgramRun {
    int status = -1;  // exit status; 128 + signal when killed
    std::string out;
    std::string err;
};
// Runs `argv` (no shell) in `cwd` with the test's environment and an empty
// standard input.
ProgramRun runProgram(const std::vector<std::string>& argv, const fs::path& cwd = fs::current_path());
// The same for a program of the system's that loads a module built here:
// in a sanitized build, with the sanitizers' runtimes preloaded.
ProgramRun runSystemProgram(const std::vector<std::string>& argv);

// What halocut converts `cut` to, as a PNG at `png`, read back.
RgbImage halocutPixels(const fs::path& cut, const fs::path& png);

// A CUT image of `width` x `height` at `path` with varied indices, and with
// its PAL file of colours that are not grey beside it unless `withPalette`
// is false.
void writeCutFile(const fs::path& path, uint32_t width, uint32_t height, uint32_t seed, bool withPalette = true);

// A file that claims 65,535 x 5,000 pixels (327,675,000, over every
// loader's limit) in 25 KB: each row a single pixel.
Bytes oversizedCut();

// One variant of a sound file for the fault sweep.
struct Variant {
    std::string name;
    Bytes bytes;
};
// Every truncation of `sound` (each shorter length, 0 included) and every
// byte changed to 0x00, 0xFF and to its value plus one: small files give a
// few hundred variants, which every loader meets.
std::vector<Variant> faultVariants(const Bytes& sound);
// Small sound CUT files for the sweep.
std::vector<Variant> sweepFiles();

// What the host library makes of `bytes` with no palette file (grey): the
// pixels, or nullopt when it refuses them. Every loader must agree.
std::optional<RgbImage> libraryVerdict(const Bytes& bytes);

}  // namespace desktoptest
