// What the image readers' harnesses share: the input as bytes in memory, a
// size limit under the fuzzer's memory budget, and the invariants every
// reader keeps: an image it opens has a sane header and gives its rows or a
// reason; read a second time after rewind(), it gives the same rows.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "image_input.hpp"

namespace halofuzz {

// 1 Mi pixels: 4 MiB a pass at 4 bytes a pixel.
constexpr uint64_t kMaxFuzzPixels = uint64_t{1} << 20;

inline void require(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

using Decoder = std::unique_ptr<halocut::ImageReader> (*)(halocut::ByteSource, const halocut::SizeCheck&,
                                                          std::string&);

inline int fuzzImage(const uint8_t* data, std::size_t size, Decoder decode) {
    auto bytes = std::make_shared<std::vector<uint8_t>>(data, data + size);
    bool checked = false;
    const halocut::SizeCheck check = [&checked](uint32_t width, uint32_t height, std::string& error) {
        checked = true;
        if (uint64_t{width} * height > kMaxFuzzPixels) {
            error = "too large";
            return false;
        }
        return true;
    };
    std::string error;
    const std::unique_ptr<halocut::ImageReader> reader = decode(halocut::ByteSource::memory(bytes), check, error);
    if (!reader) {
        require(!error.empty(), "a refusal without a reason");
        return 0;
    }
    const halocut::ImageHeader& header = reader->header();
    require(checked, "an image opened without asking for its size");
    require(header.width > 0 && header.height > 0, "an empty image");
    require(uint64_t{header.width} * header.height <= kMaxFuzzPixels, "an image past the size check");
    require(header.paletteSize <= 256 && header.paletteAlpha.size() == 256, "a palette of more than 256");
    const std::size_t rowBytes = std::size_t{header.width} * halocut::channelsOf(header.kind);
    std::vector<uint8_t> first(rowBytes * header.height);
    uint32_t rows = 0;
    for (; rows < header.height; ++rows) {
        if (!reader->readRow(first.data() + rows * rowBytes)) {
            require(!reader->error().empty(), "a failed row without a reason");
            break;
        }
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
