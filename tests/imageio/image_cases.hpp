// What the format tests share: an image decoded through the table's reader
// of a format, and indices encoded through its writer, each from bytes in
// memory to bytes in memory, with what failed kept to compare.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "imageio/formats.hpp"

namespace imageiotest {

using Bytes = std::vector<uint8_t>;

// The table's entry `name`, which the test expects there.
inline const imageio::Format& entry(std::string_view name) {
    const imageio::Format* format = imageio::formatNamed(name);
    EXPECT_NE(format, nullptr) << name;
    return format != nullptr ? *format : imageio::formats()[0];
}

struct Decoded {
    bool opened = false;
    std::string error;  // of the open, or of the first row that failed
    imageio::ImageHeader header;
    Bytes pixels;  // the rows read, one after another
    bool allRows = false;
};

// `bytes` through `name`'s reader, every row, under a size check of
// `maxPixels` (0: none).
inline Decoded decode(std::string_view name, const Bytes& bytes, uint64_t maxPixels = 0) {
    Decoded out;
    const imageio::SizeCheck check = [maxPixels](uint32_t width, uint32_t height, std::string& error) {
        if (maxPixels != 0 && uint64_t{width} * height > maxPixels) {
            error = "too large: " + std::to_string(width) + " x " + std::to_string(height);
            return false;
        }
        return true;
    };
    const std::unique_ptr<imageio::ImageReader> reader =
        entry(name).open(imageio::ByteSource::memory(std::make_shared<const Bytes>(bytes)), check, out.error);
    if (!reader) {
        return out;
    }
    out.opened = true;
    out.header = reader->header();
    const std::size_t rowBytes = std::size_t{out.header.width} * imageio::channelsOf(out.header.kind);
    Bytes row(rowBytes);
    for (uint32_t y = 0; y < out.header.height; ++y) {
        if (!reader->readRow(row.data())) {
            out.error = reader->error();
            return out;
        }
        out.pixels.insert(out.pixels.end(), row.begin(), row.end());
    }
    out.allRows = true;
    return out;
}

// A file that the format's reader refuses, and the words it must say.
struct Refusal {
    const char* name;
    Bytes bytes;
    const char* error;  // in the reader's sentence
};

// Each of `cases` refused by `name`'s reader, with its words.
inline void expectRefusals(std::string_view name, std::initializer_list<Refusal> cases) {
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.name);
        const Decoded got = decode(name, c.bytes);
        EXPECT_FALSE(got.opened);
        EXPECT_NE(got.error.find(c.error), std::string::npos) << "have: " << got.error;
    }
}

// A stdio stream in a temporary file, closed and removed on the way out.
// Named here, not by tmpfile(): Windows' C library counts its names from
// the same start in every process, so test programs run at once under
// Wine took each other's files and tmpfile() failed.
class TemporaryFile {
public:
    TemporaryFile() {
        static std::atomic<unsigned> count{0};
        const std::string name = "imageio-test-" + std::to_string(std::random_device{}()) + "-" +
                                 std::to_string(count++) + ".tmp";
        path_ = std::filesystem::temp_directory_path() / name;
        file_ = std::fopen(path_.string().c_str(), "w+b");
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() {
        if (file_ != nullptr) {
            std::fclose(file_);
            std::error_code ignored;  // a file left in the temporary folder fails nothing
            std::filesystem::remove(path_, ignored);
        }
    }
    std::FILE* get() const { return file_; }
    // Everything written, from the start.
    Bytes bytes() const {
        std::fflush(file_);
        std::fseek(file_, 0, SEEK_END);
        Bytes out(static_cast<std::size_t>(std::ftell(file_)));
        std::rewind(file_);
        out.resize(std::fread(out.data(), 1, out.size(), file_));
        return out;
    }

private:
    std::filesystem::path path_;
    std::FILE* file_ = nullptr;
};

struct Encoded {
    bool written = false;
    std::string error;
    Bytes bytes;
};

// `indices` (height rows of width) with `palette` through `name`'s writer.
inline Encoded encode(std::string_view name, uint32_t width, uint32_t height, const drhalo::Colours& palette,
                      const Bytes& indices, const imageio::WriterOptions& options = {}) {
    Encoded out;
    TemporaryFile file;
    if (file.get() == nullptr) {
        out.error = "no temporary file";
        return out;
    }
    const std::unique_ptr<imageio::IndexedImageWriter> writer = entry(name).makeWriter(options);
    bool good = writer->begin(file.get(), width, height, palette);
    for (uint32_t y = 0; good && y < height; ++y) {
        good = writer->writeRow(indices.data() + std::size_t{y} * width);
    }
    good = good && writer->finish();
    out.written = good;
    out.error = writer->error();
    out.bytes = file.bytes();
    return out;
}

// A palette whose every entry differs from the others: i, 255 - i, i * 7.
inline drhalo::Colours distinctColours() {
    drhalo::Colours colours{};
    for (uint32_t i = 0; i < 256; ++i) {
        colours[i] = drhalo::Colour{static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i),
                                    static_cast<uint8_t>(i * 7)};
    }
    return colours;
}

// `count` indices that every writer must keep: a pattern over all 256.
inline Bytes patternIndices(std::size_t count, uint32_t seed = 1) {
    Bytes indices(count);
    uint32_t state = seed;
    for (std::size_t i = 0; i < count; ++i) {
        state = state * 1103515245u + 12345u;
        indices[i] = static_cast<uint8_t>((i % 3 == 0 ? state >> 16 : i / 7));
    }
    return indices;
}

// The pixels of `indices` in `palette`, as RGB bytes.
inline Bytes coloursOf(const drhalo::Colours& palette, const Bytes& indices) {
    Bytes rgb;
    for (const uint8_t index : indices) {
        rgb.insert(rgb.end(), {palette[index].red, palette[index].green, palette[index].blue});
    }
    return rgb;
}

}  // namespace imageiotest
