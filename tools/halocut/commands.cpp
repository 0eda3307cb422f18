#include "commands.hpp"

#include <array>
#include <cstdio>

#include "conversions.hpp"
#include "cut_input.hpp"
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

Report infoFile(const FilterModule& module, const std::string& path, const Options& options) {
    Report report;
    CutInput cut;
    if (!openCut(module, path, cut, report)) {
        if (options.json) {
            report.out += "{\"file\":" + jsonString(path) + ",\"error\":" + jsonString(report.cause) + "}\n";
        }
        return report;
    }
    // The palette step of a load, stopped at the first row, says whether the
    // filter finds the companion palette and takes it.
    HostBitmap bitmap(cut.info.width, static_cast<int32_t>(cut.info.height));
    loadFile(module, cut.filterPath, bitmap, [](const uint8_t*, uint32_t, HostBitmap&) { return false; });
    const PaletteStatus status = paletteStatus(bitmap);
    const ProbeInfo& info = cut.info;
    if (options.json) {
        report.out += "{\"file\":" + jsonString(path) + ",\"width\":" + std::to_string(info.width) +
                      ",\"height\":" + std::to_string(info.height) + ",\"bitsPerPixel\":" +
                      std::to_string(info.bitsPerPixel) + ",\"imageSize\":" + std::to_string(info.imageSize) +
                      ",\"compression\":" + jsonString(info.compression) + ",\"palette\":{\"file\":" +
                      jsonString(cut.companion.path) + ",\"status\":\"" + statusWord(status) + "\"}}\n";
    } else {
        report.out += path + ": " + describeSize(info.width, info.height) + ", " + std::to_string(info.bitsPerPixel) +
                      " bits per pixel, image size " + groupDigits(info.imageSize) + " bytes, compression " +
                      info.compression + ", " + describePalette(status, cut.companion) + "\n";
    }
    return report;
}

Report checkFile(const FilterModule& module, const std::string& path, const Options& /*options*/) {
    Report report;
    CutInput cut;
    if (!openCut(module, path, cut, report)) {
        return report;
    }
    HostBitmap bitmap(cut.info.width, static_cast<int32_t>(cut.info.height));
    const LoadOutcome loaded =
        loadFile(module, cut.filterPath, bitmap, [](const uint8_t*, uint32_t, HostBitmap&) { return true; });
    if (loaded.result != RESULT_SUCCESS) {
        fail(report, path, loadFailure(path, loaded, ""));
        return report;
    }
    const PaletteStatus status = paletteStatus(bitmap);
    if (status == PaletteStatus::Invalid) {
        fail(report, cut.companion.path, "not a valid PAL file, so " + path + " loads in grey");
        return report;
    }
    report.out += path + ": ok, " + describeSize(cut.info.width, cut.info.height) + ", " +
                  (status == PaletteStatus::Found ? "palette " + cut.companion.path
                                                  : "no palette file: grey default") +
                  "\n";
    return report;
}

Report convertFile(const FilterModule& module, const std::string& input, const std::string& output,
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
