// The 8-bit BMP writer. Layout, little-endian: "BM", file size u32 at 2,
// pixel data offset u32 at 10 (1,078); info header size 40 at 14, width s32
// at 18, height s32 at 22 (positive: bottom row first), planes 1 at 26, 8
// bits at 28, compression 0 at 30, pixel data size u32 at 34, 2,835 pixels
// a metre (72 dpi) at 38 and 42, 256 colours used at 46; then 256 entries
// of blue, green, red, 0.

#include <cerrno>
#include <cstring>
#include <vector>

#include "format_entries.hpp"

namespace imageio {
namespace {

constexpr uint32_t kHeaderBytes = 14 + 40;
constexpr uint32_t kDataOffset = kHeaderBytes + 256 * 4;
constexpr uint32_t kPixelsPerMetre = 2835;

bool seekTo(std::FILE* file, uint64_t offset) {
#if defined(_WIN32)
    return _fseeki64(file, static_cast<__int64>(offset), SEEK_SET) == 0;
#else
    return fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
#endif
}

void putU16(uint8_t* at, uint32_t value) {
    at[0] = static_cast<uint8_t>(value);
    at[1] = static_cast<uint8_t>(value >> 8);
}
void putU32(uint8_t* at, uint32_t value) {
    putU16(at, value & 0xFFFF);
    putU16(at + 2, value >> 16);
}

class BmpWriter final : public IndexedImageWriter {
public:
    bool begin(std::FILE* file, uint32_t width, uint32_t height, const drhalo::Colours& palette) override {
        file_ = file;
        width_ = width;
        height_ = height;
        rowBytes_ = (uint64_t{width} + 3) / 4 * 4;
        const uint64_t dataBytes = rowBytes_ * height;
        if (kDataOffset + dataBytes > UINT32_MAX || width > INT32_MAX || height > INT32_MAX) {
            error_ = "too large for a BMP file (at most 4 GiB)";
            return false;
        }
        std::vector<uint8_t> head(kDataOffset, 0);
        head[0] = 'B';
        head[1] = 'M';
        putU32(&head[2], static_cast<uint32_t>(kDataOffset + dataBytes));
        putU32(&head[10], kDataOffset);
        putU32(&head[14], 40);
        putU32(&head[18], width);
        putU32(&head[22], height);
        putU16(&head[26], 1);
        putU16(&head[28], 8);
        putU32(&head[34], static_cast<uint32_t>(dataBytes));
        putU32(&head[38], kPixelsPerMetre);
        putU32(&head[42], kPixelsPerMetre);
        putU32(&head[46], 256);
        for (std::size_t i = 0; i < palette.size(); ++i) {
            uint8_t* entry = &head[kHeaderBytes + 4 * i];
            entry[0] = palette[i].blue;
            entry[1] = palette[i].green;
            entry[2] = palette[i].red;
        }
        if (std::fwrite(head.data(), 1, head.size(), file_) != head.size()) {
            return failed();
        }
        // A file that can seek takes each row at its place; a pipe gets
        // them all at the end, bottom row first.
        seekable_ = std::fseek(file_, 0, SEEK_CUR) == 0;
        row_.assign(rowBytes_, 0);
        if (!seekable_) {
            gathered_.resize(rowBytes_ * height);
        }
        return true;
    }

    bool writeRow(const uint8_t* indices) override {
        const uint64_t place = (uint64_t{height_} - 1 - nextRow_) * rowBytes_;
        ++nextRow_;
        if (!seekable_) {
            std::memcpy(&gathered_[place], indices, width_);
            return true;
        }
        std::memcpy(row_.data(), indices, width_);
        if (!seekTo(file_, kDataOffset + place) ||
            std::fwrite(row_.data(), 1, row_.size(), file_) != row_.size()) {
            return failed();
        }
        return true;
    }

    bool finish() override {
        if (!seekable_ && !gathered_.empty() &&
            std::fwrite(gathered_.data(), 1, gathered_.size(), file_) != gathered_.size()) {
            return failed();
        }
        return true;
    }

private:
    bool failed() {
        error_ = std::string("cannot write: ") + std::strerror(errno);
        return false;
    }

    std::FILE* file_ = nullptr;
    uint32_t width_ = 0;
    uint32_t height_ = 0;
    uint64_t rowBytes_ = 0;
    uint32_t nextRow_ = 0;
    bool seekable_ = false;
    std::vector<uint8_t> row_;
    std::vector<uint8_t> gathered_;
};

}  // namespace

std::unique_ptr<IndexedImageWriter> makeBmpWriter(const WriterOptions& /*options*/) {
    return std::make_unique<BmpWriter>();
}

}  // namespace imageio
