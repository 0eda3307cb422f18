// Images that halocut turns into CUT: their bytes from a file or from
// memory (standard input, read whole), their format told by content, and
// readers that deliver rows one at a time, top row first.
//
// PNG and PNM are read as they go; JPEG, GIF and BMP are decoded whole into
// memory, after their size has passed the caller's check. Each reader
// stands alone (no filter, no kernel), so that it can be fuzzed alone.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "drhalo/colour.hpp"

namespace halocut {

enum class ImageFormat { Cut, Png, Jpeg, Gif, Bmp, Pnm };

// "CUT", "PNG", "JPEG", "GIF", "BMP", "PNM".
const char* formatName(ImageFormat format);
// What halocut reads besides CUT, for messages.
inline constexpr const char* kImageFormatsRead = "PNG, JPEG, GIF, BMP and PNM (P5, P6)";

// The format whose signature `head` (a file's first bytes, 8 or more when
// the file has them) starts with; nullopt for none. A CUT file has no
// signature and is never named here.
std::optional<ImageFormat> sniffImage(std::span<const uint8_t> head);

// Where an image's bytes come from. Move-only; a file is closed on the way out.
class ByteSource {
public:
    // The file at the UTF-8 `path`; nullopt with the system's reason in `error`.
    static std::optional<ByteSource> openFile(const std::string& path, std::string& error);
    // Bytes in memory, shared by the sources made from them.
    static ByteSource memory(std::shared_ptr<const std::vector<uint8_t>> bytes);

    ByteSource(ByteSource&& other) noexcept;
    ByteSource& operator=(ByteSource&& other) noexcept;
    ByteSource(const ByteSource&) = delete;
    ~ByteSource();

    // Up to `count` bytes; fewer only at the end of the bytes or on a read
    // error (failed() tells which).
    std::size_t read(void* into, std::size_t count);
    // Back to the first byte, for a second pass; false when that fails (a pipe).
    bool rewind();
    bool failed() const { return failed_; }
    // The system's reason for a failed read or rewind.
    std::string failure() const;
    // Up to `count` first bytes, for sniffing, before anything is read; the
    // reads that follow still start at the first byte. A pipe works too.
    std::vector<uint8_t> head(std::size_t count);

private:
    ByteSource() = default;
    std::FILE* file_ = nullptr;
    std::shared_ptr<const std::vector<uint8_t>> bytes_;
    std::size_t at_ = 0;
    std::vector<uint8_t> peeked_;  // what head() took from a file, handed out first
    std::size_t peekedAt_ = 0;
    bool failed_ = false;
    int error_ = 0;
};

// What a delivered row holds, a pixel after another.
enum class PixelKind {
    Palette,    // one index
    Grey,       // one level
    GreyAlpha,  // level, alpha
    Rgb,        // red, green, blue
    RgbAlpha,   // red, green, blue, alpha
};
uint32_t channelsOf(PixelKind kind);

struct ImageHeader {
    ImageFormat format = ImageFormat::Png;
    uint32_t width = 0;
    uint32_t height = 0;
    PixelKind kind = PixelKind::Rgb;
    // For Palette: the colours, how many the file gives, and each one's
    // alpha (255 unless the file makes it see-through).
    drhalo::Colours palette{};
    uint32_t paletteSize = 0;
    std::vector<uint8_t> paletteAlpha = std::vector<uint8_t>(256, 255);
};

// Asked with the image's size before anything in proportion to it is
// allocated: true to go on, or false with the reason in `error`.
using SizeCheck = std::function<bool(uint32_t width, uint32_t height, std::string& error)>;

class ImageReader {
public:
    virtual ~ImageReader() = default;
    const ImageHeader& header() const { return header_; }
    // The next row, header().width * channelsOf(header().kind) bytes; false
    // with error() when the image is damaged or ends early.
    virtual bool readRow(uint8_t* row) = 0;
    // Back to the first row, for a second pass.
    virtual bool rewind() = 0;
    const std::string& error() const { return error_; }

protected:
    ImageHeader header_;
    std::string error_;
};

// An image decoded whole: its rows in memory, handed out in turn.
class DecodedImage final : public ImageReader {
public:
    DecodedImage(ImageHeader header, std::vector<uint8_t> pixels);
    bool readRow(uint8_t* row) override;
    bool rewind() override;
    std::span<const uint8_t> pixels() const { return pixels_; }

private:
    std::vector<uint8_t> pixels_;
    uint32_t nextRow_ = 0;
};

// The readers. Each reads the header, asks `check`, and fails with a
// sentence ("truncated: ...", "damaged ...", "... is not read") in `error`.
std::unique_ptr<ImageReader> openPnm(ByteSource source, const SizeCheck& check, std::string& error);
std::unique_ptr<ImageReader> decodeBmp(ByteSource source, const SizeCheck& check, std::string& error);
std::unique_ptr<ImageReader> decodeGif(ByteSource source, const SizeCheck& check, std::string& error);
std::unique_ptr<ImageReader> decodeJpeg(ByteSource source, const SizeCheck& check, std::string& error);

// False in a build without giflib or libjpeg (Windows): those formats are
// then refused in words.
bool gifSupported();
bool jpegSupported();

}  // namespace halocut
