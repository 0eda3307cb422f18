// PNG, read through libpng a row at a time: palette images as their indices
// (bit depths 1 to 4 unpacked) with the PLTE colours and their alpha from
// tRNS; grey as levels, 1 to 16 bits brought to 8; colour as RGB; a tRNS
// colour key, or an alpha channel, as the alpha of GreyAlpha or RgbAlpha. An
// interlaced image is read whole with its first row, after the size check.
//
// libpng reports errors by longjmp: every call into it goes through a small
// wrapper that holds nothing but plain values between its setjmp and the
// call, so that the jump skips no destructor, and turns it into `false` with
// libpng's message kept.

#include <png.h>

#include <csetjmp>
#include <cstring>
#include <optional>

#include "format_entries.hpp"

namespace imageio {
namespace {

// libpng calls this on an error and must not return: the message is kept
// and the jump goes back to the wrapper that made the call.
void onPngError(png_structp png, png_const_charp message) {
    auto* kept = static_cast<std::string*>(png_get_error_ptr(png));
    kept->assign(message != nullptr ? message : "libpng error");
    png_longjmp(png, 1);
}

void onPngWarning(png_structp, png_const_charp) {}

// The bytes come from a ByteSource; its end before the image's is an error
// that libpng reports like its own.
void readPngBytes(png_structp png, png_bytep data, std::size_t length) {
    auto* source = static_cast<ByteSource*>(png_get_io_ptr(png));
    if (source->read(data, length) != length) {
        png_error(png, source->failed() ? "read error" : "the file ends early");
    }
}

bool readInfo(png_structp png, png_infop info, ByteSource* source) {
    if (setjmp(png_jmpbuf(png))) {
        return false;
    }
    png_set_read_fn(png, source, readPngBytes);
    png_set_sig_bytes(png, 8);
    // The image's own size is judged by the caller's size check, in its
    // own words.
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

class PngReader final : public ImageReader {
public:
    explicit PngReader(ByteSource source) : source_(std::move(source)) {}
    PngReader(const PngReader&) = delete;
    PngReader& operator=(const PngReader&) = delete;
    ~PngReader() override { release(); }

    bool open(const SizeCheck& check, std::string& error) {
        if (!readHeader()) {
            error = error_;
            return false;
        }
        // Before start(): an interlaced image is read whole with its first row.
        if (!check(header_.width, header_.height, error)) {
            return false;
        }
        if (!start()) {
            error = error_;
            return false;
        }
        return true;
    }

    bool readRow(uint8_t* row) override {
        const std::size_t rowBytes = std::size_t{header_.width} * channelsOf(header_.kind);
        if (nextRow_ >= header_.height) {
            error_ = "read past the last row";
            return false;
        }
        if (interlaced_) {
            if (wholeImage_.empty()) {
                wholeImage_.resize(rowBytes * header_.height);
                std::vector<png_bytep> rows(header_.height);
                for (uint32_t y = 0; y < header_.height; ++y) {
                    rows[y] = wholeImage_.data() + rowBytes * y;
                }
                if (!readWholeImage(png_, rows.data())) {
                    error_ = "damaged PNG file: " + message_;
                    return false;
                }
            }
            std::memcpy(row, wholeImage_.data() + rowBytes * nextRow_, rowBytes);
        } else if (!readOneRow(png_, row)) {
            error_ = "damaged PNG file (row " + std::to_string(nextRow_) + "): " + message_;
            return false;
        }
        ++nextRow_;
        return true;
    }

    // The file is read anew from its signature.
    bool rewind() override {
        release();
        wholeImage_.clear();
        nextRow_ = 0;
        if (!source_.rewind()) {
            error_ = source_.failure();
            return false;
        }
        return readHeader() && start();
    }

private:
    void release() {
        if (png_ != nullptr) {
            png_destroy_read_struct(&png_, info_ != nullptr ? &info_ : nullptr, nullptr);
        }
        png_ = nullptr;
        info_ = nullptr;
    }

    bool readHeader() {
        png_byte signature[8] = {};
        if (source_.read(signature, sizeof signature) != sizeof signature ||
            png_sig_cmp(signature, 0, sizeof signature) != 0) {
            error_ = source_.failed() ? source_.failure() : "not a PNG file";
            return false;
        }
        png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, &message_, onPngError, onPngWarning);
        info_ = png_ != nullptr ? png_create_info_struct(png_) : nullptr;
        if (info_ == nullptr) {
            error_ = "out of memory";
            return false;
        }
        if (!readInfo(png_, info_, &source_)) {
            error_ = "damaged PNG file: " + message_;
            return false;
        }
        header_.width = png_get_image_width(png_, info_);
        header_.height = png_get_image_height(png_, info_);
        bitDepth_ = png_get_bit_depth(png_, info_);
        interlaced_ = png_get_interlace_type(png_, info_) != PNG_INTERLACE_NONE;
        const int colourType = png_get_color_type(png_, info_);
        const bool hasTransparency = png_get_valid(png_, info_, PNG_INFO_tRNS) != 0;
        switch (colourType) {
            case PNG_COLOR_TYPE_PALETTE:
                header_.kind = PixelKind::Palette;
                break;
            case PNG_COLOR_TYPE_GRAY:
                header_.kind = hasTransparency ? PixelKind::GreyAlpha : PixelKind::Grey;
                break;
            case PNG_COLOR_TYPE_GRAY_ALPHA:
                header_.kind = PixelKind::GreyAlpha;
                break;
            case PNG_COLOR_TYPE_RGB:
                header_.kind = hasTransparency ? PixelKind::RgbAlpha : PixelKind::Rgb;
                break;
            default:
                header_.kind = PixelKind::RgbAlpha;
                break;
        }
        if (header_.kind == PixelKind::Palette) {
            png_colorp colours = nullptr;
            int count = 0;
            if (png_get_PLTE(png_, info_, &colours, &count) == 0 || colours == nullptr) {
                error_ = "damaged PNG file: a palette image without a palette";
                return false;
            }
            header_.paletteSize = static_cast<uint32_t>(count);
            for (int i = 0; i < count && i < 256; ++i) {
                header_.palette[i] = drhalo::Colour{colours[i].red, colours[i].green, colours[i].blue};
            }
            if (hasTransparency) {
                png_bytep alpha = nullptr;
                int alphaCount = 0;
                png_get_tRNS(png_, info_, &alpha, &alphaCount, nullptr);
                for (int i = 0; alpha != nullptr && i < alphaCount && i < 256; ++i) {
                    header_.paletteAlpha[i] = alpha[i];
                }
            }
        }
        return true;
    }

    // Sets up the transforms and starts the rows.
    bool start() {
        switch (png_get_color_type(png_, info_)) {
            case PNG_COLOR_TYPE_PALETTE:
                png_set_packing(png_);  // 1, 2 and 4 bits: one index per byte
                break;
            case PNG_COLOR_TYPE_GRAY:
                if (bitDepth_ < 8) {
                    png_set_expand_gray_1_2_4_to_8(png_);
                }
                break;
            default:
                break;
        }
        if (header_.kind != PixelKind::Palette && png_get_valid(png_, info_, PNG_INFO_tRNS) != 0) {
            png_set_tRNS_to_alpha(png_);
        }
        if (bitDepth_ == 16) {
            png_set_scale_16(png_);
        }
        if (interlaced_) {
            png_set_interlace_handling(png_);
        }
        std::size_t rowBytes = 0;
        if (!updateInfo(png_, info_, rowBytes)) {
            error_ = "damaged PNG file: " + message_;
            return false;
        }
        if (rowBytes != std::size_t{header_.width} * channelsOf(header_.kind)) {
            error_ = "unexpected PNG row layout";
            return false;
        }
        return true;
    }

    ByteSource source_;
    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
    std::string message_;  // written by libpng's error handler
    uint32_t bitDepth_ = 0;
    bool interlaced_ = false;
    std::vector<uint8_t> wholeImage_;  // interlaced images only
    uint32_t nextRow_ = 0;
};

}  // namespace

std::unique_ptr<ImageReader> openPng(ByteSource source, const SizeCheck& check, std::string& error) {
    auto reader = std::make_unique<PngReader>(std::move(source));
    if (!reader->open(check, error)) {
        return nullptr;
    }
    return reader;
}

}  // namespace imageio
