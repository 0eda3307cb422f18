// The colours of --palette: the VGA's, or those of a PAL file, a palette PNG
// or a GIF.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "commands.hpp"
#include "drhalo/host.hpp"
#include "drhalo/colours.hpp"
#include "image_input.hpp"
#include "png_io.hpp"

namespace halocut {
namespace {

// A GIF given as a palette is decoded to reach its colour table; this bounds the work.
constexpr uint32_t kMaxPaletteImageSide = 16384;
// More than the filter reads of any PAL file (its header and 256 entries):
// the rest of a larger file is not looked at.
constexpr std::size_t kMaxPalBytes = std::size_t{1} << 20;

// The filter reads the PAL file itself, so that a palette is taken or
// refused exactly as a CUT image's would be.
std::optional<std::vector<drhalo::Colour>> palThroughFilter(const drhalo::Module& module, ByteSource source,
                                                           const std::string& path, std::string& error) {
    std::vector<uint8_t> pal(kMaxPalBytes);
    pal.resize(source.read(pal.data(), pal.size()));
    if (source.failed()) {
        error = path + ": cannot read the file: " + source.failure();
        return std::nullopt;
    }
    const auto read = drhalo::readPalColours(module, pal);
    if (!read) {
        error = path + ": " + read.error().describe();
        return std::nullopt;
    }
    if (read->status != drhalo::PaletteStatus::Found) {
        error = path + ": not a PAL file, a palette PNG or a GIF";
        return std::nullopt;
    }
    return std::vector<drhalo::Colour>(read->colours.begin(), read->colours.end());
}

bool isVga(const std::string& given) {
    std::string lower = given;
    for (char& c : lower) {
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    return lower == "vga";
}

}  // namespace

std::optional<std::vector<drhalo::Colour>> loadFixedPalette(const drhalo::Module& module, const std::string& given,
                                                            std::string& error) {
    if (isVga(given)) {
        const drhalo::Colours vga = drhalo::vgaPalette();
        return std::vector<drhalo::Colour>(vga.begin(), vga.end());
    }
    std::optional<ByteSource> source = ByteSource::openFile(given, error);
    if (!source) {
        error = given + ": " + error;
        return std::nullopt;
    }
    const std::optional<ImageFormat> format = sniffImage(source->head(32));
    if (format == ImageFormat::Png) {
        PngReader png;
        if (!png.open(std::move(*source))) {
            error = given + ": " + png.error();
            return std::nullopt;
        }
        if (png.kind() != PngKind::Palette || png.paletteSize() == 0) {
            error = given + ": a PNG given as a palette must be a palette image";
            return std::nullopt;
        }
        std::vector<drhalo::Colour> colours;
        for (uint32_t i = 0; i < png.paletteSize() && i < 256; ++i) {
            colours.push_back(png.palette()[i]);
        }
        return colours;
    }
    if (format == ImageFormat::Gif) {
        const SizeCheck check = [](uint32_t width, uint32_t height, std::string& why) {
            if (width > kMaxPaletteImageSide || height > kMaxPaletteImageSide) {
                why = "a GIF given as a palette may be at most 16384 x 16384";
                return false;
            }
            return true;
        };
        const std::unique_ptr<ImageReader> gif = decodeGif(std::move(*source), check, error);
        if (!gif) {
            error = given + ": " + error;
            return std::nullopt;
        }
        const ImageHeader& header = gif->header();
        return std::vector<drhalo::Colour>(header.palette.begin(), header.palette.begin() + header.paletteSize);
    }
    if (format) {
        error = given + ": a palette is a PAL file, a palette PNG or a GIF, not a " + formatName(*format) + " image";
        return std::nullopt;
    }
    return palThroughFilter(module, std::move(*source), given, error);
}

}  // namespace halocut
