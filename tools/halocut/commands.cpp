#include "commands.hpp"

#include <array>
#include <cstdio>

#include "conversions.hpp"
#include "files.hpp"
#include "messages.hpp"
#include "platform.hpp"
#include "png_io.hpp"
#include "text.hpp"

namespace halocut {
namespace {

// Every PNG file starts with these 8 bytes.
constexpr std::array<uint8_t, 8> kPngSignature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

}  // namespace

std::string formatOf(const std::string& output, const Options& options) {
    if (!options.to.empty()) {
        return options.to;
    }
    if (output == "-") {
        return "ppm";
    }
    const std::string extension = lowerExtension(output);
    return extension == "png" || extension == "ppm" || extension == "cut" ? extension : std::string();
}

Report infoFile(const drhalo::Module& module, const std::string& path, const Options& options) {
    Report report;
    const auto probed = drhalo::probe(module, drhalo::Source::file(path));
    if (!probed) {
        fail(report, path, probed.error());
        if (options.json) {
            report.out += "{\"file\":" + jsonString(path) + ",\"error\":" + jsonString(report.cause) + "}\n";
        }
        return report;
    }
    const drhalo::Info& info = probed.value();
    if (options.json) {
        report.out += "{\"file\":" + jsonString(path) + ",\"width\":" + std::to_string(info.width) +
                      ",\"height\":" + std::to_string(info.height) + ",\"bitsPerPixel\":" +
                      std::to_string(info.bitsPerPixel) + ",\"imageSize\":" + std::to_string(info.imageSize) +
                      ",\"compression\":" + jsonString(info.compression) + ",\"palette\":{\"file\":" +
                      jsonString(info.paletteFile) + ",\"status\":\"" + drhalo::statusWord(info.paletteStatus) +
                      "\"}}\n";
    } else {
        report.out += path + ": " + describeSize(info.width, info.height) + ", " + std::to_string(info.bitsPerPixel) +
                      " bits per pixel, image size " + groupDigits(info.imageSize) + " bytes, compression " +
                      info.compression + ", " + drhalo::describePalette(info.paletteStatus, info.paletteFile) + "\n";
    }
    return report;
}

Report checkFile(const drhalo::Module& module, const std::string& path, const Options& /*options*/) {
    Report report;
    drhalo::Info info;
    drhalo::LoadOptions everything;
    everything.maxPixels = 0;  // check reads each row once and keeps none
    const auto loaded = drhalo::load(
        module, drhalo::Source::file(path), everything,
        [&info](const drhalo::Info& image, const drhalo::Colours&) {
            info = image;
            return true;
        },
        {});
    if (!loaded) {
        fail(report, path, loaded.error());
        return report;
    }
    if (info.paletteStatus == drhalo::PaletteStatus::Invalid) {
        fail(report, info.paletteFile, "not a valid PAL file, so " + path + " loads in grey");
        return report;
    }
    report.out += path + ": ok, " + describeSize(info.width, info.height) + ", " +
                  (info.paletteStatus == drhalo::PaletteStatus::Found ? "palette " + info.paletteFile
                                                                       : "no palette file: grey default") +
                  "\n";
    return report;
}

Report convertFile(const drhalo::Module& module, const std::string& input, const std::string& output,
                   const Options& options) {
    const std::string format = formatOf(output, options);
    std::string inputFormat = lowerExtension(input);
    if (inputFormat != "cut" && inputFormat != "png") {
        // No extension to go by: a PNG says so in its first bytes, a CUT
        // file has no signature.
        std::array<uint8_t, 8> signature{};
        platform::InputFile file;
        const bool isPng = file.open(input) && !file.isFolder() && file.readAt(0, signature.data(), signature.size()) &&
                           signature == kPngSignature;
        inputFormat = isPng ? "png" : "cut";
    }
    if (!pngSupported() && (inputFormat == "png" || format == "png")) {
        Report report;
        fail(report, input, kNoPngSupport);
        return report;
    }
    if (inputFormat == "cut" && (format == "png" || format == "ppm")) {
        return convertCutToImage(module, input, output, format, options);
    }
    if (inputFormat == "png" && format == "cut") {
        if (output == "-") {
            Report report;
            fail(report, input, "a CUT image and its palette file cannot go to standard output");
            return report;
        }
        return convertPngToCut(module, input, output, options);
    }
    Report report;
    fail(report, input,
         "cannot convert " + inputFormat + " to " + (format.empty() ? "'" + output + "'" : format) +
             ": halocut converts CUT to PNG or PPM, and PNG to CUT");
    return report;
}

}  // namespace halocut
