// The PPM writer: P6, the header "P6\n<width> <height>\n255\n", then each
// index as the red, green and blue of its colour, rows top first.

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "format_entries.hpp"

namespace imageio {
namespace {

class PpmWriter final : public IndexedImageWriter {
public:
    bool begin(std::FILE* file, uint32_t width, uint32_t height, const drhalo::Colours& palette) override {
        file_ = file;
        width_ = width;
        // Two bytes more than a row: pixels are stored two at a time as 8
        // bytes, the last two overwritten by the next pair.
        rgb_.resize(std::size_t{width} * 3 + 2);
        for (std::size_t i = 0; i < palette.size(); ++i) {
            const uint8_t bytes[4] = {palette[i].red, palette[i].green, palette[i].blue, 0};
            std::memcpy(&packedColours_[i], bytes, 4);
        }
        const std::string header = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
        return write(header.data(), header.size());
    }

    bool writeRow(const uint8_t* indices) override {
        // Locals, so that the byte stores cannot be taken to change the
        // table, the row or the buffer's bounds: one store per two pixels.
        const uint32_t* colours = packedColours_.data();
        uint8_t* out = rgb_.data();
        const uint32_t count = width_;
        uint32_t x = 0;
        for (; x + 2 <= count; x += 2) {
            const uint64_t pair = colours[indices[x]] | uint64_t{colours[indices[x + 1]]} << 24;
            std::memcpy(out + 3 * std::size_t{x}, &pair, 8);
        }
        if (x < count) {
            std::memcpy(out + 3 * std::size_t{x}, &colours[indices[x]], 4);
        }
        return write(rgb_.data(), rgb_.size() - 2);
    }

    bool finish() override { return true; }

private:
    bool write(const void* bytes, std::size_t count) {
        if (std::fwrite(bytes, 1, count, file_) != count) {
            error_ = std::string("cannot write: ") + std::strerror(errno);
            return false;
        }
        return true;
    }

    std::FILE* file_ = nullptr;
    uint32_t width_ = 0;
    // Each colour as the 4 bytes red, green, blue, 0 in memory order.
    std::array<uint32_t, 256> packedColours_{};
    std::vector<uint8_t> rgb_;
};

}  // namespace

std::unique_ptr<IndexedImageWriter> makePpmWriter(const WriterOptions& /*options*/) {
    return std::make_unique<PpmWriter>();
}

}  // namespace imageio
