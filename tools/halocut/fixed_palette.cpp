// The colours of --palette: the VGA's, or those of a PAL file, or of an
// image whose format the table says stands for a palette (a palette PNG, a
// GIF).

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "commands.hpp"
#include "drhalo/host.hpp"
#include "drhalo/colours.hpp"
#include "image_formats.hpp"

namespace halocut {
namespace {

// An image given as a palette may be decoded whole to reach its colour
// table (a GIF is); this bounds the work.
constexpr uint32_t kMaxPaletteImageSide = 16384;
// More than the filter reads of any PAL file (its header and 256 entries):
// the rest of a larger file is not looked at.
constexpr std::size_t kMaxPalBytes = std::size_t{1} << 20;

// The filter reads the PAL file itself, so that a palette is taken or
// refused exactly as a CUT image's would be.
std::optional<std::vector<drhalo::Colour>> palThroughFilter(const drhalo::Module& module, imageio::ByteSource source,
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
        error = path + ": not a PAL file, " + paletteImages();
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
    std::optional<imageio::ByteSource> source = openImageFile(given, error);
    if (!source) {
        error = given + ": " + error;
        return std::nullopt;
    }
    const imageio::Format* format = sniffImage(*source);
    if (format == nullptr) {
        return palThroughFilter(module, std::move(*source), given, error);
    }
    const std::string name(format->name);
    if (format->asPalette.empty()) {
        error = given + ": a palette is a PAL file, " + paletteImages() + ", not a " + name + " image";
        return std::nullopt;
    }
    if (format->open == nullptr) {
        error = given + ": " + notInThisBuild(*format);
        return std::nullopt;
    }
    const imageio::SizeCheck check = [&name](uint32_t width, uint32_t height, std::string& why) {
        if (width > kMaxPaletteImageSide || height > kMaxPaletteImageSide) {
            why = "a " + name + " given as a palette may be at most 16384 x 16384";
            return false;
        }
        return true;
    };
    const std::unique_ptr<imageio::ImageReader> image = format->open(std::move(*source), check, error);
    if (!image) {
        error = given + ": " + error;
        return std::nullopt;
    }
    const imageio::ImageHeader& header = image->header();
    if (header.kind != imageio::PixelKind::Palette || header.paletteSize == 0) {
        error = given + ": a " + name + " given as a palette must be a palette image";
        return std::nullopt;
    }
    return std::vector<drhalo::Colour>(header.palette.begin(),
                                       header.palette.begin() + std::min<uint32_t>(header.paletteSize, 256));
}

}  // namespace halocut
