// The PNG writers: an 8-bit palette PNG written row by row, its image data
// compressed on several threads (png_deflate.hpp), and a whole RGB image
// through libpng's simplified interface, for thumbnails.
//
// The palette PNG: filter None on every row (on palette indices it gives the
// smallest files; the other filters predict colour, not indices), the IDAT
// chunks written as the compressed pieces finish, in order.

#include <png.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>

#include "format_entries.hpp"
#include "png_deflate.hpp"

namespace imageio {
namespace {

std::string cannotWrite(const std::string& why) {
    return "cannot write the PNG file: " + why;
}

class PngWriter final : public IndexedImageWriter {
public:
    explicit PngWriter(const WriterOptions& options) : options_(options) {}

    bool begin(std::FILE* file, uint32_t width, uint32_t height, const drhalo::Colours& palette) override {
        file_ = file;
        width_ = width;
        static constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
        if (std::fwrite(kSignature, 1, sizeof kSignature, file_) != sizeof kSignature) {
            error_ = cannotWrite(std::strerror(errno));
            return false;
        }
        // width, height: u32 BE; bit depth 8, colour type 3 (palette),
        // compression 0, filter method 0, interlace 0.
        uint8_t header[13] = {0, 0, 0, 0, 0, 0, 0, 0, 8, 3, 0, 0, 0};
        for (int i = 0; i < 4; ++i) {
            header[i] = static_cast<uint8_t>(width >> (24 - 8 * i));
            header[4 + i] = static_cast<uint8_t>(height >> (24 - 8 * i));
        }
        uint8_t colours[3 * 256];
        for (std::size_t i = 0; i < 256; ++i) {
            colours[3 * i] = palette[i].red;
            colours[3 * i + 1] = palette[i].green;
            colours[3 * i + 2] = palette[i].blue;
        }
        if (!writeChunk("IHDR", header, sizeof header) || !writeChunk("PLTE", colours, sizeof colours)) {
            return false;
        }
        // Each row: its filter byte, then its indices.
        deflate_ = std::make_unique<ParallelDeflate>(options_.level, options_.threads, (uint64_t{width} + 1) * height,
                                                     [this](const uint8_t* bytes, std::size_t count) {
                                                         return writeChunk("IDAT", bytes, count);
                                                     });
        return true;
    }

    bool writeRow(const uint8_t* indices) override {
        static constexpr uint8_t kFilterNone = 0;
        if (!deflate_->write(&kFilterNone, 1) || !deflate_->write(indices, width_)) {
            if (error_.empty()) {
                error_ = cannotWrite(deflate_->error());
            }
            return false;
        }
        return true;
    }

    bool finish() override {
        if (!deflate_->finish()) {
            if (error_.empty()) {
                error_ = cannotWrite(deflate_->error());
            }
            return false;
        }
        return writeChunk("IEND", nullptr, 0);
    }

private:
    bool writeChunk(const char* type, const uint8_t* data, std::size_t count) {
        // length: u32 BE; type: 4 bytes; data; CRC-32 of type and data: u32 BE.
        const auto bigEndian = [](uint32_t value, uint8_t* out) {
            out[0] = static_cast<uint8_t>(value >> 24);
            out[1] = static_cast<uint8_t>(value >> 16);
            out[2] = static_cast<uint8_t>(value >> 8);
            out[3] = static_cast<uint8_t>(value);
        };
        uint8_t head[8];
        bigEndian(static_cast<uint32_t>(count), head);
        std::memcpy(head + 4, type, 4);
        uLong crc = crc32(0, head + 4, 4);
        if (count > 0) {
            crc = crc32_z(crc, data, count);  // a null `data` would restart the CRC
        }
        uint8_t tail[4];
        bigEndian(static_cast<uint32_t>(crc), tail);
        if (std::fwrite(head, 1, 8, file_) != 8 || (count > 0 && std::fwrite(data, 1, count, file_) != count) ||
            std::fwrite(tail, 1, 4, file_) != 4) {
            error_ = cannotWrite(std::strerror(errno));
            return false;
        }
        return true;
    }

    WriterOptions options_;
    std::FILE* file_ = nullptr;
    uint32_t width_ = 0;
    std::unique_ptr<ParallelDeflate> deflate_;
};

}  // namespace

std::unique_ptr<IndexedImageWriter> makePngWriter(const WriterOptions& options) {
    return std::make_unique<PngWriter>(options);
}

bool writeRgbPng(std::FILE* file, uint32_t width, uint32_t height, const std::vector<uint8_t>& rgb,
                 std::string& error) {
    // libpng's simplified interface: it keeps its jumps inside.
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = width;
    image.height = height;
    image.format = PNG_FORMAT_RGB;
    if (rgb.size() != PNG_IMAGE_SIZE(image)) {
        error = "the image's pixels do not fill it";
        return false;
    }
    if (png_image_write_to_stdio(&image, file, 0, rgb.data(), 0, nullptr) == 0) {
        error = std::string("cannot write the PNG: ") + image.message;
        png_image_free(&image);
        return false;
    }
    return true;
}

}  // namespace imageio
