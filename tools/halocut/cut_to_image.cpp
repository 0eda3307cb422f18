// CUT to PNG, PPM, GIF or BMP: the load's row callback hands each row
// straight to the writer, which gets the palette that the filter installed
// before row 0.

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "conversions.hpp"
#include "files.hpp"
#include "image_output.hpp"
#include "messages.hpp"
#include "platform.hpp"
#include "png_io.hpp"
#include "text.hpp"

namespace halocut {
namespace {

// Output streams get a buffer of their own so that a row costs no system
// call; fixed, not in proportion to the image.
constexpr std::size_t kOutputBufferBytes = 1 << 18;

// Closes a stdio stream once; reports a failed flush or close.
class OutputStream {
public:
    explicit OutputStream(std::FILE* file, bool owned) : file_(file), owned_(owned) {
        if (file_ != nullptr) {
            std::setvbuf(file_, nullptr, _IOFBF, kOutputBufferBytes);
        }
    }
    OutputStream(const OutputStream&) = delete;
    ~OutputStream() {
        if (owned_ && file_ != nullptr) {
            std::fclose(file_);
        }
    }
    std::FILE* get() const { return file_; }
    bool write(const void* bytes, std::size_t count) { return std::fwrite(bytes, 1, count, file_) == count; }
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

}  // namespace

Report convertCutToImage(const drhalo::Module& module, const std::string& input, const std::string& output,
                         const std::string& format, const Options& options) {
    Report report;
    const bool toStdout = output == "-";
    std::optional<OutputSet> outputs;
    std::vector<char> writeBuffer;  // outlives the stream
    std::optional<OutputStream> stream;
    PngWriter png;
    uint32_t width = 0;
    std::unique_ptr<IndexedImageWriter> indexed =
        format == "gif" ? makeGifWriter() : (format == "bmp" ? makeBmpWriter() : nullptr);
    // Two bytes more than a PPM row: pixels are stored two at a time as 8
    // bytes, the last two overwritten by the next pair.
    std::vector<uint8_t> rgb;
    std::array<uint32_t, 256> packedColours{};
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
            // row: a write call costs the file system far more than its bytes.
            writeBuffer.resize(std::size_t{256} << 10);
            std::setvbuf(file, writeBuffer.data(), _IOFBF, writeBuffer.size());
        } else {
            platform::makeBinary(stdout);
        }
        stream.emplace(file, !toStdout);
        width = info.width;
        rgb.resize(format == "ppm" ? std::size_t{width} * 3 + 2 : 0);
        for (std::size_t i = 0; i < palette.size(); ++i) {
            const uint8_t bytes[4] = {palette[i].red, palette[i].green, palette[i].blue, 0};
            std::memcpy(&packedColours[i], bytes, 4);
        }
        const std::string& written = toStdout ? input : output;
        if (indexed) {
            if (!indexed->begin(stream->get(), width, info.height, palette)) {
                fail(report, written, indexed->error());
                return false;
            }
        } else if (format == "png") {
            if (!png.begin(stream->get(), width, info.height, palette, options.pngLevel, options.pngThreads)) {
                fail(report, written, png.error());
                return false;
            }
        } else {
            const std::string header = "P6\n" + std::to_string(width) + " " + std::to_string(info.height) + "\n255\n";
            if (!stream->write(header.data(), header.size())) {
                fail(report, written, "cannot write: " + systemError(errno));
                return false;
            }
        }
        return true;
    };
    const auto row = [&](uint32_t, std::span<const uint8_t> indices) {
        const uint8_t* pixels = indices.data();
        if (indexed) {
            if (!indexed->writeRow(pixels)) {
                fail(report, toStdout ? input : output, indexed->error());
                return false;
            }
            return true;
        }
        if (format == "png") {
            if (!png.writeRow(pixels)) {
                fail(report, toStdout ? input : output, png.error());
                return false;
            }
            return true;
        }
        // Locals, so that the byte stores cannot be taken to change the table,
        // the row or the buffer's bounds: one store per two pixels.
        const uint32_t* colours = packedColours.data();
        uint8_t* out = rgb.data();
        const uint32_t count = width;
        uint32_t x = 0;
        for (; x + 2 <= count; x += 2) {
            const uint64_t pair = colours[pixels[x]] | uint64_t{colours[pixels[x + 1]]} << 24;
            std::memcpy(out + 3 * std::size_t{x}, &pair, 8);
        }
        if (x < count) {
            std::memcpy(out + 3 * std::size_t{x}, &colours[pixels[x]], 4);
        }
        if (!stream->write(rgb.data(), rgb.size() - 2)) {
            fail(report, toStdout ? input : output, "cannot write: " + systemError(errno));
            return false;
        }
        return true;
    };
    drhalo::LoadOptions limit;
    limit.maxPixels = options.maxPixels;
    drhalo::Info info;
    const auto loaded = drhalo::load(
        module, drhalo::Source::file(input), limit,
        [&](const drhalo::Info& image, const drhalo::Colours& palette) {
            info = image;
            return begin(image, palette);
        },
        row);
    if (!loaded) {
        if (!report.failed) {
            failLoad(report, input, loaded.error());
        }
        return report;
    }
    if (format == "png" && !png.finish()) {
        fail(report, output, png.error());
        return report;
    }
    if (indexed && !indexed->finish()) {
        fail(report, output, indexed->error());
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
    return report;
}

}  // namespace halocut
