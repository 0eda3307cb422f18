// CUT to another format: the load's row callback hands each row straight to
// the format's writer, which gets the palette that the filter installed
// before row 0.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "conversions.hpp"
#include "files.hpp"
#include "messages.hpp"
#include "platform.hpp"
#include "text.hpp"

namespace halocut {
namespace {

using drhalo::Result;

// Output streams get a buffer of their own so that a row costs no system
// call; fixed, not in proportion to the image.
constexpr std::size_t kOutputBufferBytes = 1 << 18;

// Closes a stdio stream once; reports a failed flush or close.
class OutputStream {
public:
    // `buffered`: the stream gets a buffer, or none for a writer that
    // writes whole blocks.
    OutputStream(std::FILE* file, bool owned, bool buffered) : file_(file), owned_(owned) {
        if (file_ != nullptr) {
            if (buffered) {
                std::setvbuf(file_, nullptr, _IOFBF, kOutputBufferBytes);
            } else {
                std::setvbuf(file_, nullptr, _IONBF, 0);
            }
        }
    }
    OutputStream(const OutputStream&) = delete;
    ~OutputStream() {
        if (owned_ && file_ != nullptr) {
            std::fclose(file_);
        }
    }
    std::FILE* get() const { return file_; }
    // Flushes, and closes a stream that is ours; false with errno on failure.
    bool close() {
        bool good = std::fflush(file_) == 0 && std::ferror(file_) == 0;
        if (owned_) {
            good = std::fclose(file_) == 0 && good;
            file_ = nullptr;
        }
        return good;
    }

private:
    std::FILE* file_;
    bool owned_;
};

// The rows of the rescued image `input`, as a load hands them over, and the
// rescue's report.
Result<uint32_t> rescueRows(const drhalo::Module& module, const std::string& input, const drhalo::LoadOptions& options,
                            const drhalo::LoadBegin& begin, const drhalo::LoadRow& row,
                            std::optional<drhalo::RescueReport>& report);

}  // namespace

Report convertCutToImage(const drhalo::Module& module, const std::string& input, const std::string& output,
                         const imageio::Format& format, const Options& options) {
    Report report;
    const bool toStdout = output == "-";
    std::optional<OutputSet> outputs;
    std::vector<char> writeBuffer;  // outlives the stream
    std::optional<OutputStream> stream;
    imageio::WriterOptions writing;
    writing.level = options.compression;
    writing.threads = options.compressionThreads;
    const std::unique_ptr<imageio::IndexedImageWriter> writer = format.makeWriter(writing);
    const std::string& written = toStdout ? input : output;
    // Once the file has passed the probe and the limit, before its first
    // row, with the palette the filter installed: the output is opened.
    const auto begin = [&](const drhalo::Info& info, const drhalo::Colours& palette) {
        if (toStdout && platform::isTerminal(stdout)) {
            fail(report, input, "will not write image data to a terminal: redirect standard output or name a file");
            return false;
        }
        std::FILE* file = stdout;
        if (!toStdout) {
            std::string error;
            outputs = OutputSet::create(output, false, options.force, error);
            if (!outputs) {
                failLine(report, error);
                return false;
            }
            file = platform::openForWriting(outputs->tempPath());
            if (file == nullptr) {
                fail(report, output, "cannot write the file: " + platform::errorText(platform::lastError()));
                return false;
            }
            // Rows reach the system in 256 KiB writes, not one or two per
            // row: a write call costs the file system far more than its
            // bytes. A writer of whole blocks needs no buffer.
            if (!format.writesBlocks) {
                writeBuffer.resize(std::size_t{256} << 10);
                std::setvbuf(file, writeBuffer.data(), _IOFBF, writeBuffer.size());
            }
        } else {
            platform::makeBinary(stdout);
        }
        stream.emplace(file, !toStdout, !format.writesBlocks);
        if (!writer->begin(stream->get(), info.width, info.height, palette)) {
            fail(report, written, writer->error());
            return false;
        }
        return true;
    };
    const auto row = [&](uint32_t, std::span<const uint8_t> indices) {
        if (!writer->writeRow(indices.data())) {
            fail(report, written, writer->error());
            return false;
        }
        return true;
    };
    drhalo::LoadOptions limit;
    limit.maxPixels = options.maxPixels;
    limit.rescue = options.rescue;
    limit.fill = options.fill;
    drhalo::Info info;
    const drhalo::LoadBegin started = [&](const drhalo::Info& image, const drhalo::Colours& palette) {
        info = image;
        return begin(image, palette);
    };
    // A rescue is of the whole image, whose report comes with it.
    std::optional<drhalo::RescueReport> rescued;
    const auto loaded = options.rescue ? rescueRows(module, input, limit, started, row, rescued)
                                       : drhalo::load(module, drhalo::Source::file(input), limit, started, row);
    if (!loaded) {
        if (!report.failed) {
            failLoad(report, input, loaded.error());
        }
        return report;
    }
    if (!writer->finish()) {
        fail(report, output, writer->error());
        return report;
    }
    if (!stream->close()) {
        fail(report, toStdout ? "standard output" : output, "cannot write: " + systemError(errno));
        return report;
    }
    std::string error;
    if (outputs && !outputs->commit(error, options.sync)) {
        failLine(report, error);
        return report;
    }
    notePalette(report, options, input, info, "converted");
    if (rescued) {
        noteRescue(report, options, input, *rescued);
    }
    return report;
}

namespace {

Result<uint32_t> rescueRows(const drhalo::Module& module, const std::string& input, const drhalo::LoadOptions& options,
                            const drhalo::LoadBegin& begin, const drhalo::LoadRow& row,
                            std::optional<drhalo::RescueReport>& report) {
    auto image = drhalo::loadImage(module, drhalo::Source::file(input), options);
    if (!image) {
        return image.error();
    }
    report = image->rescue;
    return drhalo::deliverRows(image.value(), begin, row);
}

}  // namespace

Report convertRescuedToCut(const drhalo::Module& module, const std::string& input, const std::string& output,
                           const Options& options) {
    Report report;
    drhalo::LoadOptions load;
    load.maxPixels = options.maxPixels;
    load.rescue = true;
    load.fill = options.fill;
    const auto image = drhalo::loadImage(module, drhalo::Source::file(input), load);
    if (!image) {
        failLoad(report, input, image.error());
        return report;
    }
    std::string error;
    std::optional<OutputSet> outputs = OutputSet::create(output, true, options.force, error);
    if (!outputs) {
        failLine(report, error);
        return report;
    }
    const auto saved = drhalo::save(module, outputs->filterPath(), image->width, image->height, image->palette,
                                    [&](uint32_t y, std::span<uint8_t> row) {
                                        std::memcpy(row.data(), image->indices.data() + std::size_t{y} * image->width,
                                                    row.size());
                                        return true;
                                    });
    if (!saved) {
        fail(report, output, saved.error(), outputs->finalPalettePath());
        return report;
    }
    if (!outputs->commit(error, options.sync)) {
        failLine(report, error);
        return report;
    }
    drhalo::Info info;
    info.paletteFile = image->paletteFile;
    info.paletteStatus = image->paletteStatus;
    notePalette(report, options, input, info, "converted");
    noteRescue(report, options, input, *image->rescue);
    return report;
}

}  // namespace halocut
