/*
 * Does the work on one file for halocut's info, check and convert, and hands back a Report holding
 * the output text or the failure instead of printing it. convertFile picks the direction from the
 * input's content: a recognised image goes to CUT, and what is not recognised is taken for CUT, to
 * be written in another format or rescued. The target comes from formatOf, by --to or by the
 * output's name. Standard input can be read only once, so it is held in memory while it is sniffed
 * and converted.
 */
#include "commands.hpp"

#include <cerrno>
#include <cstdio>
#include <memory>

#include "conversions.hpp"
#include "files.hpp"
#include "image_formats.hpp"
#include "messages.hpp"
#include "platform.hpp"
#include "text.hpp"

namespace halocut {
namespace {

// Standard input is read whole before anything else is done with it; a
// stream longer than any image within the pixel limit could need (8 bytes a
// pixel, 16-bit RGBA, and 1 MiB for headers) is refused rather than held.
constexpr uint64_t kStandardInputBytesPerPixel = 8;
constexpr uint64_t kStandardInputSlack = 1 << 20;
constexpr std::size_t kStandardInputChunk = 1 << 20;
// Standard output has no extension to go by: it gets the format of this
// extension unless --to names another.
constexpr std::string_view kStandardOutputExtension = "ppm";

// Returns null with `error` set on failure. An empty stream is no failure here: it gives an empty
// vector, left for the caller to judge.
std::shared_ptr<std::vector<uint8_t>> readStandardInput(const Options& options, std::string& error) {
    if (platform::isTerminal(stdin)) {
        error = "will not read image data from a terminal: redirect standard input or name a file";
        return nullptr;
    }
    // Must come before the first read: on Windows a stream in text mode changes line endings,
    // which would damage image data.
    platform::makeBinary(stdin);
    // maxPixels 0 means no limit. With 1,000,000 pixels the limit is 8,000,000 + 1,048,576 =
    // 9,048,576 bytes.
    const uint64_t limit = options.maxPixels == 0 ? UINT64_MAX
                                                  : options.maxPixels * kStandardInputBytesPerPixel + kStandardInputSlack;
    auto bytes = std::make_shared<std::vector<uint8_t>>();
    for (;;) {
        const std::size_t at = bytes->size();
        // Room for a whole chunk is added, then cut back to what arrived, so between rounds the
        // vector's size is the count of bytes read.
        bytes->resize(at + kStandardInputChunk);
        const std::size_t got = std::fread(bytes->data() + at, 1, kStandardInputChunk, stdin);
        bytes->resize(at + got);
        // Tested after each chunk, so at most one chunk beyond the limit is ever held. A stream of
        // just the limit's length passes.
        if (bytes->size() > limit) {
            error = "more than " + groupDigits(limit) + " bytes, more than an image within the pixel limit needs";
            return nullptr;
        }
        // fread returns less than asked only at the end or on an error, and ferror tells which. A
        // stream that ends on a chunk boundary takes one more round, which reads 0 bytes.
        if (got < kStandardInputChunk) {
            if (std::ferror(stdin) != 0) {
                error = "cannot read: " + systemError(errno);
                return nullptr;
            }
            return bytes;
        }
    }
}

}  // namespace

// --to wins over the output's name, also for "-". An empty result means that the extension is not
// a known one; convertFile turns that into a message.
std::string formatOf(const std::string& output, const Options& options) {
    if (!options.to.empty()) {
        return options.to;
    }
    if (output == "-") {
        return std::string(kStandardOutputExtension);
    }
    const std::string extension = lowerExtension(output);
    return extension == "cut" || imageio::formatOfExtension(extension) != nullptr ? extension : std::string();
}

// False also for a file that cannot be opened, and the reason is dropped. A CUT file gives false,
// having no signature to recognise.
bool isImageToConvert(const std::string& path) {
    std::string error;
    std::optional<imageio::ByteSource> source = openImageFile(path, error);
    return source && sniffImage(*source) != nullptr;
}

Report infoFile(const drhalo::Module& module, const std::string& path, const Options& options) {
    Report report;
    const auto probed = drhalo::probe(module, drhalo::Source::file(path));
    if (!probed) {
        // Comes before the JSON, which reads report.cause. With --json a failed file still gets
        // its line of output, with "error" in place of the fields.
        fail(report, path, probed.error());
        if (options.json) {
            report.out += "{\"file\":" + jsonString(path) + ",\"error\":" + jsonString(report.cause) + "}\n";
        }
        return report;
    }
    const drhalo::Info& info = probed.value();
    if (options.json) {
        // Paths and other free text pass through jsonString; the status word goes between its
        // quotes as it is, so statusWord must return plain words.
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

// check --rescue: what a rescue would recover, nothing written.
Report checkRescue(const drhalo::Module& module, const std::string& path, const Options& options) {
    Report report;
    drhalo::LoadOptions rescue;
    // The pixel limit holds here, unlike in a plain check, because this load gives back a whole
    // image.
    rescue.maxPixels = options.maxPixels;
    rescue.rescue = true;
    const auto image = drhalo::loadImage(module, drhalo::Source::file(path), rescue);
    if (!image) {
        failLoad(report, path, image.error());
        if (options.json) {
            report.out += "{\"file\":" + jsonString(path) + ",\"error\":" + jsonString(report.cause) + "}\n";
        }
        return report;
    }
    if (options.json) {
        // Read without a test: a load that succeeds with `rescue` set must have filled
        // image->rescue.
        report.out += rescueJsonOf(path, *image->rescue) + "\n";
    } else {
        report.out += path + ": " + drhalo::describeRescue(*image->rescue) + "\n";
    }
    return report;
}

Report checkFile(const drhalo::Module& module, const std::string& path, const Options& options) {
    if (options.rescue) {
        return checkRescue(module, path, options);
    }
    Report report;
    drhalo::Info info;
    drhalo::LoadOptions everything;
    everything.maxPixels = 0;  // check reads each row once and keeps none
    // The callback copies the image's facts out, since the palette's status is judged after the
    // load, and returns true to let the load go on.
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
    // The pixels loaded, but a damaged palette still fails the check, reported under the palette
    // file's name. A palette file that is missing passes and is noted as grey.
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
    // May be empty. That is reported only once the input has been looked at, so that a recognised
    // image gets the message about its own format.
    const std::string format = formatOf(output, options);
    const bool fromStdin = input == "-";
    const std::string name = fromStdin ? "standard input" : input;
    Report report;
    // What the input is goes by its content: every format read has a
    // signature but CUT, which is what is left.
    std::optional<imageio::ByteSource> source;
    std::string error;
    if (fromStdin) {
        const std::shared_ptr<std::vector<uint8_t>> bytes = readStandardInput(options, error);
        if (!bytes) {
            fail(report, name, error);
            return report;
        }
        source = imageio::ByteSource::memory(bytes);
    } else {
        // checkReadable puts its own failure in the report, so there is nothing to add here.
        if (!checkReadable(input, report)) {
            return report;
        }
        source = openImageFile(input, error);
        if (!source) {
            fail(report, name, error);
            return report;
        }
    }
    if (const imageio::Format* sniffed = sniffImage(*source)) {
        // A recognised image can go only to CUT: a PNG with output "x.ppm" stops here. If the
        // target is unknown too, the message quotes the output's name instead of a format.
        if (format != "cut") {
            const imageio::Format* target = imageio::formatOfExtension(format);
            fail(report, name,
                 "cannot convert " + std::string(sniffed->name) + " to " +
                     (target == nullptr ? "'" + output + "'" : std::string(target->name)) +
                     ": halocut converts images to CUT, and CUT to " + formatsWritten());
            return report;
        }
        // Reached with --to cut, since "-" alone means ppm. The result is two files, which one
        // stream cannot carry.
        if (output == "-") {
            fail(report, name, "a CUT image and its palette file cannot go to standard output");
            return report;
        }
        // A format can be recognised by its signature and still have no reader in this build.
        if (sniffed->open == nullptr) {
            fail(report, name, notInThisBuild(*sniffed));
            return report;
        }
        return convertImageToCut(module, name, std::move(*source), *sniffed, output, options);
    }
    // The conversions below take the input by its path, so the source opened for sniffing is let
    // go first.
    source.reset();
    if (fromStdin) {
        fail(report, name,
             "not an image that halocut reads from standard input: " + formatsRead() +
                 " (a CUT image must be a file, with its palette beside it)");
        return report;
    }
    // CUT to CUT is done only as a rescue. With any other target --rescue passes on in `options`
    // to convertCutToImage.
    if (format == "cut" && options.rescue) {
        if (output == "-") {
            fail(report, name, "a CUT image and its palette file cannot go to standard output");
            return report;
        }
        return convertRescuedToCut(module, input, output, options);
    }
    // Content cannot tell a CUT file from an unknown one, so the extension chooses the wording: a
    // CUT already, or not an image that is read.
    if (format == "cut") {
        fail(report, name,
             lowerExtension(input) == "cut" ? "a CUT image already: halocut converts CUT to " + formatsWritten()
                                            : "not an image that halocut reads: it reads CUT, " + formatsRead());
        return report;
    }
    const imageio::Format* target = imageio::formatOfExtension(format);
    // Covers an output without a known extension, where `format` is empty.
    if (target == nullptr) {
        fail(report, name,
             "cannot tell the output format of '" + output + "': name it " + extensionsWritten(".cut") +
                 ", or use --to");
        return report;
    }
    if (target->makeWriter == nullptr) {
        fail(report, name, notInThisBuild(*target));
        return report;
    }
    return convertCutToImage(module, input, output, *target, options);
}

}  // namespace halocut
