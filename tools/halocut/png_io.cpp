/*
 * Reads PNG files row by row through libpng and writes palette PNGs chunk by chunk, with the
 * compression left to ParallelDeflate. Reading goes open(), start(), then readRow() from the top
 * down; rewind() goes back to the state after open(), so start() must follow it again. Writing
 * goes begin(), writeRow() for each row, then finish(). A libpng read error jumps back into a
 * small wrapper that returns false, its text left in `message`, from which the reader makes
 * `error_`. writeRgbPng() stands apart and writes a whole RGB image in one call.
 */
#include "png_io.hpp"

#include <png.h>
#include <zlib.h>

#include <cerrno>
#include <csetjmp>
#include <cstring>

#include "platform.hpp"

namespace halocut {
namespace {

// libpng calls this on an error and must not return: the message is kept
// and the jump goes back to the wrapper that made the call.
void onPngError(png_structp png, png_const_charp message) {
    auto* kept = static_cast<std::string*>(png_get_error_ptr(png));
    kept->assign(message != nullptr ? message : "libpng error");
    png_longjmp(png, 1);
}

void onPngWarning(png_structp, png_const_charp) {}

// Each wrapper below holds nothing but plain values between its setjmp and
// the libpng call, so a jump out of libpng skips no destructor.

// The bytes come from a ByteSource; its end before the image's is an error
// that libpng reports like its own.
void readPngBytes(png_structp png, png_bytep data, std::size_t length) {
    auto* source = static_cast<ByteSource*>(png_get_io_ptr(png));
    if (source->read(data, length) != length) {
        // png_error does not return: it ends in onPngError() and the jump, so libpng never goes on
        // with a partly filled buffer.
        png_error(png, source->failed() ? "read error" : "the file ends early");
    }
}

bool readInfo(png_structp png, png_infop info, ByteSource* source) {
    // Each wrapper sets the jump target anew, because a jump into a function that has already
    // returned is undefined behaviour.
    if (setjmp(png_jmpbuf(png))) {
        return false;
    }
    png_set_read_fn(png, source, readPngBytes);
    // readHeader() has already taken the 8 signature bytes from the source, so libpng must not
    // look for them.
    png_set_sig_bytes(png, 8);
    // The image's own size is judged by the caller, against the CUT limits
    // and the pixel limit, with a message of its own.
    png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    png_read_info(png, info);
    return true;
}

bool updateInfo(png_structp png, png_infop info, std::size_t& rowBytes) {
    if (setjmp(png_jmpbuf(png))) {
        return false;
    }
    png_read_update_info(png, info);
    rowBytes = png_get_rowbytes(png, info);
    return true;
}

bool readOneRow(png_structp png, uint8_t* row) {
    if (setjmp(png_jmpbuf(png))) {
        return false;
    }
    png_read_row(png, row, nullptr);
    return true;
}

bool readWholeImage(png_structp png, png_bytepp rows) {
    if (setjmp(png_jmpbuf(png))) {
        return false;
    }
    png_read_image(png, rows);
    return true;
}

}  // namespace

bool pngSupported() {
    return true;
}

PngReader::~PngReader() {
    release();
}

// Leaves both pointers null, so a second call does nothing, as when rewind() fails and the
// destructor follows. The source stays, since rewind() reads it anew.
void PngReader::release() {
    if (png_ != nullptr) {
        png_destroy_read_struct(&png_, info_ != nullptr ? &info_ : nullptr, nullptr);
    }
    png_ = nullptr;
    info_ = nullptr;
}

// Bytes per pixel of the rows as readRow() delivers them, after start() has brought the samples to
// 8 bits, not as the file stores them.
uint32_t PngReader::channels() const {
    switch (kind_) {
        case PngKind::Palette:
        case PngKind::Grey:
            return 1;
        case PngKind::GreyAlpha:
            return 2;
        case PngKind::Rgb:
            return 3;
        case PngKind::RgbAlpha:
            return 4;
    }
    return 4;
}

bool PngReader::open(const std::string& path) {
    std::optional<ByteSource> source = ByteSource::openFile(path, error_);
    return source && open(std::move(*source));
}

bool PngReader::open(ByteSource source) {
    // libpng is given the address of the source inside `source_` and reads through it until the
    // last row, so it is stored before the header is read and must stay put.
    source_.emplace(std::move(source));
    return readHeader();
}

bool PngReader::rewind() {
    release();
    // An empty buffer is what tells readRow() to decode an interlaced image again.
    wholeImage_.clear();
    nextRow_ = 0;
    if (!source_ || !source_->rewind()) {
        error_ = source_ ? source_->failure() : "not open";
        return false;
    }
    return readHeader();
}

bool PngReader::readHeader() {
    png_byte signature[8] = {};
    if (source_->read(signature, sizeof signature) != sizeof signature ||
        png_sig_cmp(signature, 0, sizeof signature) != 0) {
        error_ = source_->failed() ? source_->failure() : "not a PNG file";
        return false;
    }
    png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, &message, onPngError, onPngWarning);
    info_ = png_ != nullptr ? png_create_info_struct(png_) : nullptr;
    if (info_ == nullptr) {
        error_ = "out of memory";
        return false;
    }
    if (!readInfo(png_, info_, &*source_)) {
        error_ = "damaged PNG file: " + message;
        return false;
    }
    width_ = png_get_image_width(png_, info_);
    height_ = png_get_image_height(png_, info_);
    bitDepth_ = png_get_bit_depth(png_, info_);
    interlaced_ = png_get_interlace_type(png_, info_) != PNG_INTERLACE_NONE;
    const int colourType = png_get_color_type(png_, info_);
    const bool hasTransparency = png_get_valid(png_, info_, PNG_INFO_tRNS) != 0;
    // The kind describes the rows after start(): transparency in a tRNS chunk becomes an alpha
    // channel there, so grey with tRNS counts as GreyAlpha, 2 bytes per pixel.
    switch (colourType) {
        case PNG_COLOR_TYPE_PALETTE:
            kind_ = PngKind::Palette;
            break;
        case PNG_COLOR_TYPE_GRAY:
            kind_ = hasTransparency ? PngKind::GreyAlpha : PngKind::Grey;
            break;
        case PNG_COLOR_TYPE_GRAY_ALPHA:
            kind_ = PngKind::GreyAlpha;
            break;
        case PNG_COLOR_TYPE_RGB:
            kind_ = hasTransparency ? PngKind::RgbAlpha : PngKind::Rgb;
            break;
        default:
            kind_ = PngKind::RgbAlpha;
            break;
    }
    if (kind_ == PngKind::Palette) {
        png_colorp colours = nullptr;
        int count = 0;
        if (png_get_PLTE(png_, info_, &colours, &count) == 0 || colours == nullptr) {
            error_ = "damaged PNG file: a palette image without a palette";
            return false;
        }
        paletteSize_ = static_cast<uint32_t>(count);
        for (int i = 0; i < count && i < 256; ++i) {
            palette_[i] = drhalo::Colour{colours[i].red, colours[i].green, colours[i].blue};
        }
        if (hasTransparency) {
            png_bytep alpha = nullptr;
            int alphaCount = 0;
            png_get_tRNS(png_, info_, &alpha, &alphaCount, nullptr);
            // tRNS may be shorter than the palette: 3 alphas for 16 colours set entries 0 to 2 and
            // leave the others as they were.
            for (int i = 0; alpha != nullptr && i < alphaCount && i < 256; ++i) {
                paletteAlpha_[i] = alpha[i];
            }
        }
    }
    return true;
}

// Must run between the header and the first row. The transformations have to be set before
// updateInfo() fixes the row layout.
bool PngReader::start() {
    switch (png_get_color_type(png_, info_)) {
        case PNG_COLOR_TYPE_PALETTE:
            png_set_packing(png_);  // 1, 2 and 4 bits: one index per byte
            break;
        case PNG_COLOR_TYPE_GRAY:
            if (bitDepth_ < 8) {
                // Spreads the values over the full range: 2-bit greys 0 to 3 become 0, 85, 170 and
                // 255.
                png_set_expand_gray_1_2_4_to_8(png_);
            }
            break;
        default:
            break;
    }
    // Palette images stay out, as this call would turn their indices into colours; their alpha is
    // in `paletteAlpha_`.
    if (kind_ != PngKind::Palette && png_get_valid(png_, info_, PNG_INFO_tRNS) != 0) {
        png_set_tRNS_to_alpha(png_);
    }
    if (bitDepth_ == 16) {
        // Scales with rounding: 255 of 65535 becomes 1, where dropping the low byte would give 0.
        png_set_scale_16(png_);
    }
    if (interlaced_) {
        png_set_interlace_handling(png_);
    }
    std::size_t rowBytes = 0;
    if (!updateInfo(png_, info_, rowBytes)) {
        error_ = "damaged PNG file: " + message;
        return false;
    }
    // libpng fills rowBytes bytes per row, while readRow() reckons with width times channels, so a
    // mismatch would overrun the buffers. 100 pixels of Rgb must give 300.
    if (rowBytes != std::size_t{width_} * channels()) {
        error_ = "unexpected PNG row layout";
        return false;
    }
    return true;
}

bool PngReader::readRow(uint8_t* row) {
    const std::size_t rowBytes = std::size_t{width_} * channels();
    if (nextRow_ >= height_) {
        error_ = "read past the last row";
        return false;
    }
    if (interlaced_) {
        // No interlaced image is complete until its last pass, so the first call decodes all of it
        // and later ones copy from the buffer. 1000 x 1000 in RgbAlpha holds 4,000,000 bytes.
        if (wholeImage_.empty()) {
            wholeImage_.resize(rowBytes * height_);
            std::vector<png_bytep> rows(height_);
            for (uint32_t y = 0; y < height_; ++y) {
                rows[y] = wholeImage_.data() + rowBytes * y;
            }
            if (!readWholeImage(png_, rows.data())) {
                error_ = "damaged PNG file: " + message;
                return false;
            }
        }
        std::memcpy(row, wholeImage_.data() + rowBytes * nextRow_, rowBytes);
    } else if (!readOneRow(png_, row)) {
        error_ = "damaged PNG file (row " + std::to_string(nextRow_) + "): " + message;
        return false;
    }
    ++nextRow_;
    return true;
}

PngWriter::PngWriter() = default;
PngWriter::~PngWriter() = default;

bool PngWriter::writeChunk(const char* type, const uint8_t* data, std::size_t count) {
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
        error_ = "cannot write the PNG file: " + platform::errorText(errno);
        return false;
    }
    return true;
}

// The writer keeps `file` without closing it, so it must stay open until finish() has returned.
bool PngWriter::begin(std::FILE* file, uint32_t width, uint32_t height, const Palette& palette, PngLevel level,
                      unsigned threads) {
    file_ = file;
    width_ = width;
    static constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (std::fwrite(kSignature, 1, sizeof kSignature, file_) != sizeof kSignature) {
        error_ = "cannot write the PNG file: " + platform::errorText(errno);
        return false;
    }
    // width, height: u32 BE; bit depth 8, colour type 3 (palette),
    // compression 0, filter method 0, interlace 0.
    uint8_t header[13] = {0, 0, 0, 0, 0, 0, 0, 0, 8, 3, 0, 0, 0};
    for (int i = 0; i < 4; ++i) {
        header[i] = static_cast<uint8_t>(width >> (24 - 8 * i));
        header[4 + i] = static_cast<uint8_t>(height >> (24 - 8 * i));
    }
    // All 256 entries are written, 768 bytes, so no index byte can point past the palette.
    uint8_t colours[3 * 256];
    for (std::size_t i = 0; i < 256; ++i) {
        colours[3 * i] = palette[i].red;
        colours[3 * i + 1] = palette[i].green;
        colours[3 * i + 2] = palette[i].blue;
    }
    if (!writeChunk("IHDR", header, sizeof header) || !writeChunk("PLTE", colours, sizeof colours)) {
        return false;
    }
    // Each row takes one byte more for its filter type: 640 x 480 gives 641 * 480 = 307,680 bytes.
    // The callback holds `this`, so the writer must stay in place while `deflate_` is in use.
    // However the data is cut into IDAT chunks, a reader joins them into one stream.
    deflate_ = std::make_unique<ParallelDeflate>(level, threads, (uint64_t{width} + 1) * height,
                                                 [this](const uint8_t* bytes, std::size_t count) {
                                                     return writeChunk("IDAT", bytes, count);
                                                 });
    return true;
}

bool PngWriter::writeRow(const uint8_t* indices) {
    static constexpr uint8_t kFilterNone = 0;
    if (!deflate_->write(&kFilterNone, 1) || !deflate_->write(indices, width_)) {
        // writeChunk() has already set `error_` when the file was at fault; that cause is kept
        // over the compressor's.
        if (error_.empty()) {
            error_ = "cannot write the PNG file: " + deflate_->error();
        }
        return false;
    }
    return true;
}

bool PngWriter::finish() {
    // The compressed stream has to end before IEND, the last chunk.
    if (!deflate_->finish()) {
        if (error_.empty()) {
            error_ = "cannot write the PNG file: " + deflate_->error();
        }
        return false;
    }
    return writeChunk("IEND", nullptr, 0);
}

bool writeRgbPng(std::FILE* file, uint32_t width, uint32_t height, const std::vector<uint8_t>& rgb,
                 std::string& error) {
    // libpng's simplified interface: it keeps its jumps inside.
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = width;
    image.height = height;
    image.format = PNG_FORMAT_RGB;
    // libpng gets only a pointer and would read past a short vector: 160 x 120 needs 57,600 bytes.
    if (rgb.size() != PNG_IMAGE_SIZE(image)) {
        error = "the thumbnail's pixels do not fill it";
        return false;
    }
    // The zero stride means rows packed without gaps, top row first.
    if (png_image_write_to_stdio(&image, file, 0, rgb.data(), 0, nullptr) == 0) {
        error = std::string("cannot write the PNG: ") + image.message;
        png_image_free(&image);
        return false;
    }
    return true;
}

}  // namespace halocut
