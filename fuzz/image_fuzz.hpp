// What the image formats' harnesses share, one harness per entry of
// imageio's table: the input as bytes in memory, a size limit under the
// fuzzer's memory budget, and the invariants every reader keeps: an image it
// opens has a sane header and gives its rows or a reason; read a second time
// after rewind(), it gives the same rows. A palette image read whole is
// written again by its format's writer, where the format has one, and must
// read back as the same indices and colours.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "imageio/formats.hpp"

namespace halofuzz {

// 1 Mi pixels: 4 MiB a pass at 4 bytes a pixel.
constexpr uint64_t kMaxFuzzPixels = uint64_t{1} << 20;

inline void require(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

inline const imageio::Format& tableEntry(std::string_view name) {
    const imageio::Format* format = imageio::formatNamed(name);
    require(format != nullptr, "a harness for a format that the table has not");
    return *format;
}

inline bool withinFuzzLimit(uint32_t width, uint32_t height, std::string& error) {
    if (uint64_t{width} * height > kMaxFuzzPixels) {
        error = "too large";
        return false;
    }
    return true;
}

// A stdio stream in a temporary file, closed on the way out; null where the
// system gives none.
struct TemporaryFile {
    std::FILE* file = std::tmpfile();
    TemporaryFile() = default;
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() {
        if (file != nullptr) {
            std::fclose(file);
        }
    }
    // Everything written, from the start.
    std::shared_ptr<std::vector<uint8_t>> bytes() const {
        auto out = std::make_shared<std::vector<uint8_t>>();
        require(std::fflush(file) == 0 && std::fseek(file, 0, SEEK_END) == 0, "a temporary file that cannot seek");
        out->resize(static_cast<std::size_t>(std::ftell(file)));
        std::rewind(file);
        require(std::fread(out->data(), 1, out->size(), file) == out->size(), "a temporary file that cannot be read");
        return out;
    }
};

// `indices` (height rows of width) and `palette` through `format`'s writer,
// then read back through `reader`'s format: the same indices, and colours.
inline void requireRoundTrip(const imageio::Format& writer, const imageio::Format& reader, uint32_t width,
                             uint32_t height, const drhalo::Colours& palette, const std::vector<uint8_t>& indices) {
    TemporaryFile out;
    if (out.file == nullptr) {
        return;
    }
    const std::unique_ptr<imageio::IndexedImageWriter> write = writer.makeWriter(imageio::WriterOptions{});
    if (!write->begin(out.file, width, height, palette)) {
        require(!write->error().empty(), "a writer's refusal without a reason");
        return;  // too large for the format
    }
    for (uint32_t y = 0; y < height; ++y) {
        require(write->writeRow(indices.data() + std::size_t{y} * width), "a row not written to a temporary file");
    }
    require(write->finish(), "an image not finished in a temporary file");
    std::string error;
    const std::unique_ptr<imageio::ImageReader> back =
        reader.open(imageio::ByteSource::memory(out.bytes()), withinFuzzLimit, error);
    require(back != nullptr, "a written image that does not open again");
    const imageio::ImageHeader& header = back->header();
    require(header.width == width && header.height == height, "a written image of another size");
    const uint32_t channels = imageio::channelsOf(header.kind);
    std::vector<uint8_t> row(std::size_t{width} * channels);
    for (uint32_t y = 0; y < height; ++y) {
        require(back->readRow(row.data()), "a written row that does not read again");
        for (uint32_t x = 0; x < width; ++x) {
            const uint8_t index = indices[std::size_t{y} * width + x];
            const drhalo::Colour& want = palette[index];
            if (header.kind == imageio::PixelKind::Palette) {
                require(row[x] == index && header.palette[index] == want, "a written index read back otherwise");
            } else {
                require(channels == 3, "a written image that reads back in another kind");
                const uint8_t* got = &row[3 * std::size_t{x}];
                require(drhalo::Colour{got[0], got[1], got[2]} == want, "a written pixel of another colour");
            }
        }
    }
}

// The reader of the table's entry `name` on `data`.
inline int fuzzImage(const uint8_t* data, std::size_t size, std::string_view name) {
    const imageio::Format& format = tableEntry(name);
    require(format.open != nullptr, "a harness for a format that this build does not read");
    auto bytes = std::make_shared<std::vector<uint8_t>>(data, data + size);
    bool checked = false;
    const imageio::SizeCheck check = [&checked](uint32_t width, uint32_t height, std::string& error) {
        checked = true;
        return withinFuzzLimit(width, height, error);
    };
    std::string error;
    const std::unique_ptr<imageio::ImageReader> reader =
        format.open(imageio::ByteSource::memory(bytes), check, error);
    if (!reader) {
        require(!error.empty(), "a refusal without a reason");
        return 0;
    }
    const imageio::ImageHeader& header = reader->header();
    require(checked, "an image opened without asking for its size");
    require(header.width > 0 && header.height > 0, "an empty image");
    require(uint64_t{header.width} * header.height <= kMaxFuzzPixels, "an image past the size check");
    require(header.paletteSize <= 256 && header.paletteAlpha.size() == 256, "a palette of more than 256");
    const std::size_t rowBytes = std::size_t{header.width} * imageio::channelsOf(header.kind);
    std::vector<uint8_t> first(rowBytes * header.height);
    uint32_t rows = 0;
    for (; rows < header.height; ++rows) {
        if (!reader->readRow(first.data() + rows * rowBytes)) {
            require(!reader->error().empty(), "a failed row without a reason");
            break;
        }
    }
    if (rows == header.height && header.kind == imageio::PixelKind::Palette && format.makeWriter != nullptr) {
        requireRoundTrip(format, format, header.width, header.height, header.palette, first);
    }
    if (!reader->rewind()) {
        return 0;
    }
    std::vector<uint8_t> row(rowBytes);
    for (uint32_t y = 0; y < rows; ++y) {
        require(reader->readRow(row.data()), "a row read once and not twice");
        require(std::equal(row.begin(), row.end(), first.begin() + y * rowBytes), "a row read twice differently");
    }
    return 0;
}

}  // namespace halofuzz
