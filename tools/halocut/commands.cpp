#include "commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include "files.hpp"
#include "png_io.hpp"
#include "text.hpp"

namespace halocut {
namespace {

constexpr uint32_t kMaxCutDimension = 65535;
constexpr uint32_t kMaxCutColours = 256;
constexpr uint64_t kPaletteFileBytes = 2048;
// Output streams get a buffer of their own so that a row costs no system
// call; fixed, not in proportion to the image.
constexpr std::size_t kOutputBufferBytes = 1 << 18;

void fail(Report& report, const std::string& file, const std::string& cause) {
    report.err += "halocut: " + file + ": " + cause + "\n";
    report.cause = cause;
    report.failed = true;
}

// A failure whose line already names its file ("PATH: cause").
void failLine(Report& report, const std::string& line) {
    report.err += "halocut: " + line + "\n";
    report.cause = line;
    report.failed = true;
}

void note(Report& report, const Options& options, const std::string& file, const std::string& text) {
    if (!options.quiet) {
        report.err += "halocut: " + file + ": " + text + "\n";
    }
}

std::string withCode(const std::string& cause, ResultCode code) {
    return cause + " (" + resultName(code) + ")";
}

// Can the file be read at all? The kernel says only that an open failed;
// the system says why.
bool checkReadable(const std::string& path, Report& report) {
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        fail(report, path, "cannot open the file: " + systemError(errno));
        return false;
    }
    struct stat status {};
    const bool folder = ::fstat(descriptor, &status) == 0 && S_ISDIR(status.st_mode);
    ::close(descriptor);
    if (folder) {
        fail(report, path, "is a folder, not an image file");
        return false;
    }
    return true;
}

std::string describeSize(uint32_t width, uint32_t height) {
    return std::to_string(width) + " x " + std::to_string(height);
}

bool withinPixelLimit(uint32_t width, uint32_t height, const Options& options, const std::string& path,
                      Report& report) {
    const uint64_t pixels = uint64_t{width} * height;
    if (options.maxPixels != 0 && pixels > options.maxPixels) {
        fail(report, path,
             describeSize(width, height) + " is " + groupDigits(pixels) + " pixels, more than the limit of " +
                 groupDigits(options.maxPixels) + " (raise it with --max-pixels N, or --max-pixels 0 for none)");
        return false;
    }
    return true;
}

// Says where a file that the filter refused goes wrong, by walking its
// framing as CUT readers do: the header, then each row record's byte count
// and first packet. `failedRow`: the row at which a load stopped.
std::string diagnoseCut(const std::string& path, std::optional<uint32_t> failedRow) {
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        return "cannot open the file: " + systemError(errno);
    }
    struct Closer {
        int descriptor;
        ~Closer() { ::close(descriptor); }
    } closer{descriptor};
    struct stat status {};
    ::fstat(descriptor, &status);
    const auto size = static_cast<uint64_t>(status.st_size);
    const auto readAt = [&](uint64_t offset, uint8_t* bytes, std::size_t count) {
        return ::pread(descriptor, bytes, count, static_cast<off_t>(offset)) == static_cast<ssize_t>(count);
    };
    std::array<uint8_t, 6> header{};
    if (!readAt(0, header.data(), header.size())) {
        return "not a CUT file: " + std::to_string(size) + " bytes is too short for the 6-byte header";
    }
    const uint32_t width = header[0] | (header[1] << 8);
    const uint32_t height = header[2] | (header[3] << 8);
    const uint32_t reserved = header[4] | (header[5] << 8);
    if (reserved != 0) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%04X", reserved);
        return std::string("not a CUT file: the header's reserved word is ") + hex + ", not 0";
    }
    if (width == 0 || height == 0) {
        return "not a CUT file: the header gives a width or height of 0";
    }
    const std::string ofHeight = " of " + std::to_string(height);
    uint64_t offset = 6;
    for (uint32_t row = 0; row < height; ++row) {
        std::array<uint8_t, 3> start{};
        if (offset + 2 > size) {
            return "truncated: the file ends before row " + std::to_string(row) + ofHeight;
        }
        readAt(offset, start.data(), 2);
        const uint32_t byteCount = start[0] | (start[1] << 8);
        if (byteCount == 0) {
            return "row " + std::to_string(row) + ofHeight + " has a byte count of 0";
        }
        if (offset + 2 + byteCount > size) {
            return "truncated: the file ends inside row " + std::to_string(row) + ofHeight;
        }
        if (failedRow && *failedRow == row) {
            return "row " + std::to_string(row) + ofHeight + " does not decode: its packets are malformed or give " +
                   "more than the width of " + std::to_string(width) + " pixels";
        }
        readAt(offset + 2, start.data() + 2, 1);
        if (!failedRow && (start[2] & 0x7F) == 0) {
            return "row " + std::to_string(row) + ofHeight + " begins with an empty packet, which CUT readers refuse";
        }
        offset += 2 + uint64_t{byteCount};
    }
    if (!failedRow) {
        return "row 0" + ofHeight + " does not decode: its packets are malformed or give more than the width of " +
               std::to_string(width) + " pixels";
    }
    return "not a CUT file";
}

// A CUT image opened for the filter: probed, with its companion palette found.
struct CutInput {
    ProbeInfo info;
    CompanionFile companion;
    std::optional<StagedInput> staged;
    std::u16string filterPath;
};

bool openCut(const FilterModule& module, const std::string& path, CutInput& input, Report& report) {
    if (!checkReadable(path, report)) {
        return false;
    }
    input.companion = findCompanion(path);
    std::string error;
    input.staged = StagedInput::prepare(path, input.companion, error);
    if (!input.staged) {
        failLine(report, error);
        return false;
    }
    input.filterPath = utf8ToUtf16(input.staged->filterPath()).value_or(std::u16string());
    const ResultCode probed = probeFile(module, input.filterPath, input.info);
    if (probed == RESULT_OPEN_FAILED) {
        fail(report, path, withCode("the kernel cannot open the file", probed));
        return false;
    }
    if (probed != RESULT_SUCCESS) {
        fail(report, path, withCode(diagnoseCut(path, std::nullopt), probed));
        return false;
    }
    return true;
}

// Why a load failed, in words: the host's own reason when it stopped the
// load, else the filter's result, with the row where the file goes wrong.
std::string loadFailure(const std::string& path, const LoadOutcome& outcome, const std::string& hostReason) {
    if (outcome.stopped) {
        return hostReason;
    }
    if (outcome.result == RESULT_BAD_ROW) {
        return withCode(diagnoseCut(path, outcome.rowsDelivered), outcome.result);
    }
    return withCode(resultMeaning(outcome.result), outcome.result);
}

// Why a save failed, in words: the filter's codes mean other things here
// than for a load.
std::string saveFailure(ResultCode code) {
    switch (code) {
        case RESULT_OPEN_FAILED:
            return withCode("cannot create the file", code);
        case RESULT_ENCODE_FAILED:
            return withCode("a row does not fit the 65,535 bytes of a CUT row record (a row this wide must have "
                            "some runs of equal pixels)",
                            code);
        case RESULT_INVALID_FILE:
            return withCode("the file could not be written in full (is the disk full?)", code);
        default:
            return withCode(resultMeaning(code), code);
    }
}

enum class PaletteStatus { Found, Invalid, Missing };

PaletteStatus paletteStatus(const HostBitmap& bitmap) {
    switch (bitmap.paletteState()) {
        case BITMAP_PALETTE_SET:
            return PaletteStatus::Found;
        case BITMAP_PALETTE_DEFAULT:
            return PaletteStatus::Missing;
        default:
            return PaletteStatus::Invalid;
    }
}

std::string describePalette(PaletteStatus status, const CompanionFile& companion) {
    switch (status) {
        case PaletteStatus::Found:
            return "palette " + companion.path;
        case PaletteStatus::Invalid:
            return "palette " + companion.path + " is not a valid PAL file: grey default used";
        case PaletteStatus::Missing:
            break;
    }
    return "no palette file (" + companion.path + "): grey default used";
}

const char* statusWord(PaletteStatus status) {
    switch (status) {
        case PaletteStatus::Found:
            return "found";
        case PaletteStatus::Invalid:
            return "invalid";
        case PaletteStatus::Missing:
            break;
    }
    return "missing";
}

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

// A colour of an RGB image to its index: an open-addressed table of 1,024
// slots for at most 256 colours, so that each pixel costs a multiply and a
// probe or two.
class ColourIndex {
public:
    // The index of `rgb`, adding it when there is room; -1 when the table
    // already holds 256 colours.
    int find(uint32_t rgb) {
        uint32_t slot = (rgb * 2654435761u) >> 22;
        for (;; slot = (slot + 1) & (kSlots - 1)) {
            if (keys_[slot] == (rgb | kUsed)) {
                return values_[slot];
            }
            if (keys_[slot] == 0) {
                if (count_ == kMaxCutColours) {
                    return -1;
                }
                keys_[slot] = rgb | kUsed;
                values_[slot] = static_cast<uint8_t>(count_);
                colours_[count_] = rgb;
                return static_cast<int>(count_++);
            }
        }
    }
    uint32_t count() const { return count_; }
    Palette palette() const {
        Palette palette{};
        for (uint32_t i = 0; i < count_; ++i) {
            const uint32_t rgb = colours_[i];
            palette[i] = PaletteQuad{static_cast<uint8_t>(rgb), static_cast<uint8_t>(rgb >> 8),
                                     static_cast<uint8_t>(rgb >> 16), 0};
        }
        return palette;
    }

private:
    static constexpr uint32_t kSlots = 1024;
    static constexpr uint32_t kUsed = 1u << 24;
    std::array<uint32_t, kSlots> keys_{};
    std::array<uint8_t, kSlots> values_{};
    std::array<uint32_t, kMaxCutColours> colours_{};
    uint32_t count_ = 0;
};

uint32_t packRgb(const uint8_t* pixel) {
    return (uint32_t{pixel[0]} << 16) | (uint32_t{pixel[1]} << 8) | pixel[2];
}

// Counts the distinct colours of an RGB or RGBA PNG (all of them, so that a
// refusal can say how many) and gives their palette in order of first
// appearance when there are at most 256. One pass, row by row; the count
// uses one bit per 24-bit colour (2 MiB), whatever the image's size.
struct ColourSurvey {
    uint64_t distinct = 0;
    Palette palette{};
    bool translucent = false;
};

bool surveyColours(const std::string& path, ColourSurvey& survey, std::string& error) {
    PngReader reader;
    if (!reader.open(path) || !reader.start()) {
        error = reader.error();
        return false;
    }
    const uint32_t channels = reader.channels();
    std::vector<uint8_t> row(std::size_t{reader.width()} * channels);
    std::vector<uint64_t> seen((1u << 24) / 64, 0);
    ColourIndex index;
    for (uint32_t y = 0; y < reader.height(); ++y) {
        if (!reader.readRow(row.data())) {
            error = reader.error();
            return false;
        }
        for (uint32_t x = 0; x < reader.width(); ++x) {
            const uint8_t* pixel = row.data() + std::size_t{x} * channels;
            const uint32_t rgb = packRgb(pixel);
            uint64_t& word = seen[rgb >> 6];
            const uint64_t bit = uint64_t{1} << (rgb & 63);
            if ((word & bit) == 0) {
                word |= bit;
                ++survey.distinct;
                index.find(rgb);
            }
            if (channels == 4 && pixel[3] != 255) {
                survey.translucent = true;
            }
        }
    }
    survey.palette = index.palette();
    return true;
}

Report convertCutToImage(const FilterModule& module, const std::string& input, const std::string& output,
                         const std::string& format, const Options& options) {
    Report report;
    CutInput cut;
    if (!openCut(module, input, cut, report) ||
        !withinPixelLimit(cut.info.width, cut.info.height, options, input, report)) {
        return report;
    }
    const bool toStdout = output == "-";
    if (toStdout && ::isatty(STDOUT_FILENO)) {
        fail(report, input, "will not write image data to a terminal: redirect standard output or name a file");
        return report;
    }
    std::optional<OutputSet> outputs;
    std::FILE* file = stdout;
    if (!toStdout) {
        std::string error;
        outputs = OutputSet::create(output, false, options.force, error);
        if (!outputs) {
            failLine(report, error);
            return report;
        }
        file = std::fopen(outputs->tempPath().c_str(), "wb");
        if (file == nullptr) {
            fail(report, output, "cannot write the file: " + systemError(errno));
            return report;
        }
    }
    OutputStream stream(file, !toStdout);
    const uint32_t width = cut.info.width;
    HostBitmap bitmap(width, static_cast<int32_t>(cut.info.height));
    PngWriter png;
    std::vector<uint8_t> rgb(format == "ppm" ? std::size_t{width} * 3 : 0);
    Palette palette{};
    std::string writeError;
    const auto sink = [&](const uint8_t* row, uint32_t rowIndex, HostBitmap& target) {
        if (rowIndex == 0) {
            // The filter installs the palette before the first row.
            palette = target.palette();
            if (format == "png") {
                if (!png.begin(stream.get(), width, cut.info.height, palette)) {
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
        for (uint32_t x = 0; x < width; ++x) {
            const PaletteQuad& colour = palette[row[x]];
            rgb[3 * x] = colour.red;
            rgb[3 * x + 1] = colour.green;
            rgb[3 * x + 2] = colour.blue;
        }
        if (!stream.write(rgb.data(), rgb.size())) {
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
    if (outputs && !outputs->commit(error)) {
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

Report convertPngToCut(const FilterModule& module, const std::string& input, const std::string& output,
                       const Options& options) {
    Report report;
    if (!checkReadable(input, report)) {
        return report;
    }
    PngReader reader;
    if (!reader.open(input)) {
        fail(report, input, reader.error());
        return report;
    }
    const uint32_t width = reader.width();
    const uint32_t height = reader.height();
    if (width > kMaxCutDimension || height > kMaxCutDimension) {
        fail(report, input, describeSize(width, height) + " is too large for a CUT image (at most 65535 x 65535)");
        return report;
    }
    if (!withinPixelLimit(width, height, options, input, report)) {
        return report;
    }
    const PngKind kind = reader.kind();
    Palette palette{};
    uint32_t colourCount = 0;  // of an RGB image, in the order they appear
    bool translucent = false;
    if (kind == PngKind::Palette) {
        palette = reader.palette();
    } else if (kind == PngKind::Grey || kind == PngKind::GreyAlpha) {
        palette = greyPalette();
    } else {
        ColourSurvey survey;
        std::string error;
        if (!surveyColours(input, survey, error)) {
            fail(report, input, error);
            return report;
        }
        if (survey.distinct > kMaxCutColours) {
            fail(report, input,
                 "has " + groupDigits(survey.distinct) + " colours; a CUT image holds at most 256: reduce it to 256 " +
                     "colours first (for example: gm convert IN -colors 256 OUT.png)");
            return report;
        }
        palette = survey.palette;
        colourCount = static_cast<uint32_t>(survey.distinct);
        translucent = survey.translucent;
    }
    if (!reader.start()) {
        fail(report, input, reader.error());
        return report;
    }
    std::string error;
    std::optional<OutputSet> outputs = OutputSet::create(output, true, options.force, error);
    if (!outputs) {
        failLine(report, error);
        return report;
    }
    const auto filterPath = utf8ToUtf16(outputs->filterPath());
    const uint32_t channels = reader.channels();
    std::vector<uint8_t> pixels(std::size_t{width} * channels);
    std::array<bool, 256> used{};
    ColourIndex index;
    for (uint32_t i = 0; i < colourCount; ++i) {
        const PaletteQuad& colour = palette[i];
        index.find((uint32_t{colour.red} << 16) | (uint32_t{colour.green} << 8) | colour.blue);
    }
    std::string readError;
    const auto source = [&](uint8_t* row, uint32_t /*rowIndex*/) {
        if (!reader.readRow(pixels.data())) {
            readError = reader.error();
            return false;
        }
        for (uint32_t x = 0; x < width; ++x) {
            const uint8_t* pixel = pixels.data() + std::size_t{x} * channels;
            switch (kind) {
                case PngKind::Palette:
                    row[x] = pixel[0];
                    used[pixel[0]] = true;
                    break;
                case PngKind::Grey:
                    row[x] = pixel[0];
                    break;
                case PngKind::GreyAlpha:
                    row[x] = pixel[0];
                    translucent = translucent || pixel[1] != 255;
                    break;
                case PngKind::Rgb:
                case PngKind::RgbAlpha: {
                    const int found = index.find(packRgb(pixel));
                    if (found < 0) {
                        readError = "the image changed while it was read";
                        return false;
                    }
                    row[x] = static_cast<uint8_t>(found);
                    break;
                }
            }
        }
        return true;
    };
    const SaveOutcome saved = saveFile(module, filterPath.value_or(std::u16string()), width, height, palette, source);
    if (saved.result != RESULT_SUCCESS) {
        fail(report, saved.stopped ? input : output,
             saved.stopped ? readError : saveFailure(saved.result));
        return report;
    }
    // The filter does not report a palette file it could not write; the
    // conversion is whole only with it.
    struct stat status {};
    if (::stat(outputs->tempPalettePath().c_str(), &status) != 0 ||
        static_cast<uint64_t>(status.st_size) != kPaletteFileBytes) {
        fail(report, outputs->finalPalettePath(), "the palette file could not be written in full");
        return report;
    }
    if (!outputs->commit(error)) {
        failLine(report, error);
        return report;
    }
    if (kind == PngKind::Palette) {
        for (uint32_t i = 0; i < 256; ++i) {
            translucent = translucent || (used[i] && reader.paletteAlpha()[i] != 255);
        }
    }
    if (translucent) {
        note(report, options, input, "warning: transparency lost: a CUT image has no alpha; colours kept as stored");
    }
    return report;
}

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
