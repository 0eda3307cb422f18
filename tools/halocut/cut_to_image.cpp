// CUT to PNG or PPM: the load's row callback hands each row straight to the
// writer, which gets the palette that the filter installed before row 0.

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "conversions.hpp"
#include "cut_input.hpp"
#include "files.hpp"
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

Report convertCutToImage(const FilterModule& module, const std::string& input, const std::string& output,
                         const std::string& format, const Options& options) {
    Report report;
    CutInput cut;
    if (!openCut(module, input, cut, report) ||
        !withinPixelLimit(cut.info.width, cut.info.height, options, input, report)) {
        return report;
    }
    const bool toStdout = output == "-";
    if (toStdout && platform::isTerminal(stdout)) {
        fail(report, input, "will not write image data to a terminal: redirect standard output or name a file");
        return report;
    }
    std::optional<OutputSet> outputs;
    std::vector<char> writeBuffer(toStdout ? 0 : std::size_t{256} << 10);  // outlives the stream
    std::FILE* file = stdout;
    if (!toStdout) {
        std::string error;
        outputs = OutputSet::create(output, false, options.force, error);
        if (!outputs) {
            failLine(report, error);
            return report;
        }
        file = platform::openForWriting(outputs->tempPath());
        if (file == nullptr) {
            fail(report, output, "cannot write the file: " + platform::errorText(platform::lastError()));
            return report;
        }
        // Rows reach the system in 256 KiB writes, not one or two per row: a
        // write call costs the file system far more than its bytes.
        std::setvbuf(file, writeBuffer.data(), _IOFBF, writeBuffer.size());
    }
    if (toStdout) {
        platform::makeBinary(stdout);
    }
    OutputStream stream(file, !toStdout);
    const uint32_t width = cut.info.width;
    HostBitmap bitmap(width, static_cast<int32_t>(cut.info.height));
    PngWriter png;
    // Two bytes more than a PPM row: pixels are stored two at a time as 8
    // bytes, the last two overwritten by the next pair.
    std::vector<uint8_t> rgb(format == "ppm" ? std::size_t{width} * 3 + 2 : 0);
    std::array<uint32_t, 256> packedColours{};
    Palette palette{};
    std::string writeError;
    const auto sink = [&](const uint8_t* row, uint32_t rowIndex, HostBitmap& target) {
        if (rowIndex == 0) {
            // The filter installs the palette before the first row.
            palette = target.palette();
            for (std::size_t i = 0; i < palette.size(); ++i) {
                const uint8_t bytes[4] = {palette[i].red, palette[i].green, palette[i].blue, 0};
                std::memcpy(&packedColours[i], bytes, 4);
            }
            if (format == "png") {
                if (!png.begin(stream.get(), width, cut.info.height, palette, options.pngLevel, options.pngThreads)) {
                    writeError = png.error();
                    return false;
                }
            } else {
                const std::string header = "P6\n" + std::to_string(width) + " " + std::to_string(cut.info.height) +
                                           "\n255\n";
                if (!stream.write(header.data(), header.size())) {
                    writeError = "cannot write: " + systemError(errno);
                    return false;
                }
            }
        }
        if (format == "png") {
            if (!png.writeRow(row)) {
                writeError = png.error();
                return false;
            }
            return true;
        }
        // Locals, so that the byte stores cannot be taken to change the table,
        // the row or the buffer's bounds: one store per two pixels.
        const uint32_t* colours = packedColours.data();
        uint8_t* out = rgb.data();
        const uint32_t pixels = width;
        uint32_t x = 0;
        for (; x + 2 <= pixels; x += 2) {
            const uint64_t pair = colours[row[x]] | uint64_t{colours[row[x + 1]]} << 24;
            std::memcpy(out + 3 * std::size_t{x}, &pair, 8);
        }
        if (x < pixels) {
            std::memcpy(out + 3 * std::size_t{x}, &colours[row[x]], 4);
        }
        if (!stream.write(rgb.data(), rgb.size() - 2)) {
            writeError = "cannot write: " + systemError(errno);
            return false;
        }
        return true;
    };
    const LoadOutcome loaded = loadFile(module, cut.filterPath, bitmap, sink);
    if (loaded.result != RESULT_SUCCESS) {
        fail(report, loaded.stopped ? (toStdout ? input : output) : input, loadFailure(input, loaded, writeError));
        return report;
    }
    if (format == "png" && !png.finish()) {
        fail(report, output, png.error());
        return report;
    }
    if (!stream.close()) {
        fail(report, toStdout ? "standard output" : output, "cannot write: " + systemError(errno));
        return report;
    }
    std::string error;
    if (outputs && !outputs->commit(error, options.sync)) {
        failLine(report, error);
        return report;
    }
    const PaletteStatus status = paletteStatus(bitmap);
    if (status == PaletteStatus::Missing) {
        note(report, options, input, "note: no palette file (" + cut.companion.path + "): converted in grey");
    } else if (status == PaletteStatus::Invalid) {
        note(report, options, input,
             "warning: " + cut.companion.path + " is not a valid PAL file: converted in grey");
    }
    return report;
}

}  // namespace halocut
