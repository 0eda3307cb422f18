// A thumbnail of a CUT image through the host library: the rows are read one
// at a time and summed into the thumbnail's row they fall in, so that the
// memory is the thumbnail's whatever the image's size.

#include "thumbnail.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <span>
#include <system_error>
#include <vector>

#include "drhalo/host.hpp"
#include "files.hpp"
#include "image_formats.hpp"
#include "messages.hpp"
#include "platform.hpp"

namespace halocut {
namespace {

// The desktop's thumbnails are files of this extension's format, whatever
// the image's.
constexpr std::string_view kThumbnailExtension = "png";

}  // namespace

ThumbnailSize thumbnailSize(uint32_t width, uint32_t height, uint32_t size) {
    if (width <= size && height <= size) {
        return {width, height};
    }
    // The longer side becomes `size`, the shorter keeps the ratio, rounded.
    const auto scaled = [size](uint32_t side, uint32_t longer) {
        return static_cast<uint32_t>(std::max<uint64_t>(1, (uint64_t{side} * size + longer / 2) / longer));
    };
    return width >= height ? ThumbnailSize{size, scaled(height, width)} : ThumbnailSize{scaled(width, height), size};
}

namespace {

// Image column x falls in thumbnail column x * thumbnail width / image
// width, and rows likewise; each thumbnail pixel is the mean of the image
// pixels that fall in it. Rows arrive in order, so one thumbnail row of sums
// is open at a time.
class BoxScaler {
public:
    BoxScaler(uint32_t imageWidth, uint32_t imageHeight, ThumbnailSize size)
        : imageHeight_(imageHeight),
          size_(size),
          column_(imageWidth),
          columnPixels_(size.width, 0),
          sums_(std::size_t{size.width} * 3, 0),
          pixels_(std::size_t{size.width} * size.height * 3, 0) {
        for (uint32_t x = 0; x < imageWidth; ++x) {
            column_[x] = static_cast<uint32_t>(uint64_t{x} * size.width / imageWidth);
            ++columnPixels_[column_[x]];
        }
    }

    void addRow(uint32_t row, std::span<const uint8_t> indices, const drhalo::Colours& colours) {
        const auto target = static_cast<uint32_t>(uint64_t{row} * size_.height / imageHeight_);
        if (target != openRow_) {
            closeRow();
            openRow_ = target;
        }
        for (std::size_t x = 0; x < indices.size(); ++x) {
            const drhalo::Colour& colour = colours[indices[x]];
            uint64_t* sum = &sums_[std::size_t{column_[x]} * 3];
            sum[0] += colour.red;
            sum[1] += colour.green;
            sum[2] += colour.blue;
        }
        ++rowsInOpenRow_;
    }

    // The thumbnail's pixels, rows of width * 3 bytes, once every row is in.
    const std::vector<uint8_t>& finish() {
        closeRow();
        return pixels_;
    }

private:
    void closeRow() {
        if (rowsInOpenRow_ == 0) {
            return;
        }
        uint8_t* out = &pixels_[std::size_t{openRow_} * size_.width * 3];
        for (uint32_t x = 0; x < size_.width; ++x) {
            const uint64_t count = uint64_t{columnPixels_[x]} * rowsInOpenRow_;
            for (int channel = 0; channel < 3; ++channel) {
                uint64_t& sum = sums_[std::size_t{x} * 3 + channel];
                *out++ = static_cast<uint8_t>((sum + count / 2) / count);
                sum = 0;
            }
        }
        rowsInOpenRow_ = 0;
    }

    uint32_t imageHeight_;
    ThumbnailSize size_;
    std::vector<uint32_t> column_;        // the thumbnail column of each image column
    std::vector<uint32_t> columnPixels_;  // image columns in each thumbnail column
    std::vector<uint64_t> sums_;          // red, green, blue of the open row's pixels
    std::vector<uint8_t> pixels_;
    uint32_t openRow_ = 0;
    uint32_t rowsInOpenRow_ = 0;
};

bool sameFile(const std::string& a, const std::string& b) {
    std::error_code error;
    return std::filesystem::equivalent(std::filesystem::u8path(a), std::filesystem::u8path(b), error);
}

}  // namespace

Report thumbnailFile(const std::string& input, const std::string& output, uint32_t size, const Options& options) {
    Report report;
    if (!checkReadable(input, report)) {
        return report;
    }
    if (sameFile(input, output)) {
        fail(report, output, "is the image itself: the thumbnail would replace it");
        return report;
    }
    drhalo::Result<drhalo::Module> module = drhalo::Module::load();
    if (!module) {
        fail(report, input, module.error().describe());
        return report;
    }
    // The pixel limit is halocut's, said in its words, below.
    drhalo::LoadOptions loadOptions;
    loadOptions.maxPixels = 0;
    std::optional<BoxScaler> scaler;
    ThumbnailSize thumbnail;
    drhalo::Info info;
    drhalo::Colours colours{};
    const auto begin = [&](const drhalo::Info& probed, const drhalo::Colours& palette) {
        if (!withinPixelLimit(probed.width, probed.height, options, input, report)) {
            return false;
        }
        info = probed;
        colours = palette;
        thumbnail = thumbnailSize(probed.width, probed.height, size);
        scaler.emplace(probed.width, probed.height, thumbnail);
        return true;
    };
    const auto row = [&](uint32_t rowIndex, std::span<const uint8_t> indices) {
        scaler->addRow(rowIndex, indices, colours);
        return true;
    };
    drhalo::Result<uint32_t> loaded =
        drhalo::load(module.value(), drhalo::Source::file(input), loadOptions, begin, row);
    if (!loaded) {
        if (!report.failed) {
            failLoad(report, input, loaded.error());
        }
        return report;
    }

    const imageio::Format* format = imageio::formatOfExtension(kThumbnailExtension);
    if (format == nullptr || format->writeRgb == nullptr) {
        fail(report, output, format != nullptr ? notInThisBuild(*format) : "no thumbnail format");
        return report;
    }
    std::string error;
    std::optional<OutputSet> outputs = OutputSet::create(output, false, true, error);
    if (!outputs) {
        failLine(report, error);
        return report;
    }
    std::FILE* file = platform::openForWriting(outputs->tempPath());
    if (file == nullptr) {
        fail(report, output, "cannot write the file: " + platform::errorText(platform::lastError()));
        return report;
    }
    const bool written = format->writeRgb(file, thumbnail.width, thumbnail.height, scaler->finish(), error);
    const bool closed = std::fclose(file) == 0;
    if (!written || !closed) {
        fail(report, output, written ? "cannot write the file: " + systemError(errno) : error);
        return report;
    }
    if (!outputs->commit(error)) {
        failLine(report, error);
        return report;
    }
    notePalette(report, options, input, info, "thumbnail");
    return report;
}

}  // namespace halocut
