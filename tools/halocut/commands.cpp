#include "commands.hpp"

#include <png.h>

#include <array>
#include <cstdio>

#include "conversions.hpp"
#include "cut_input.hpp"
#include "files.hpp"
#include "messages.hpp"
#include "text.hpp"

namespace halocut {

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
        std::FILE* file = std::fopen(input.c_str(), "rb");
        const bool isPng = file != nullptr && std::fread(signature.data(), 1, 8, file) == 8 &&
                           png_sig_cmp(signature.data(), 0, 8) == 0;
        if (file != nullptr) {
            std::fclose(file);
        }
        inputFormat = isPng ? "png" : "cut";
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
