// PNM: P5 (grey) and P6 (RGB), binary, 1 to 16 bits per sample, read a row
// at a time. The header is the magic number, then width, height and the
// largest sample value in decimal, separated by white space and comments
// ("#" to the end of the line), then one white-space byte before the samples.
// Samples above 8 bits are two bytes, most significant first; every sample
// is brought to 8 bits, rounded.

#include <cstring>

#include "format_entries.hpp"

namespace imageio {
namespace {

// A header number has at most this many digits: more is no image size.
constexpr int kMaxDigits = 10;

bool isSpace(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

class PnmReader final : public ImageReader {
public:
    explicit PnmReader(ByteSource source) : source_(std::move(source)) {}

    bool open(const SizeCheck& check, std::string& error) {
        uint8_t magic[2] = {};
        if (source_.read(magic, 2) != 2 || magic[0] != 'P') {
            error = "not a PNM file";
            return false;
        }
        if (magic[1] != '5' && magic[1] != '6') {
            error = std::string("PNM P") + static_cast<char>(magic[1]) +
                    " is not read: halocut reads binary PNM, P5 (grey) and P6 (colour)";
            return false;
        }
        consumed_ = 2;
        uint64_t width = 0;
        uint64_t height = 0;
        uint64_t maxValue = 0;
        if (!number(width, error) || !number(height, error) || !number(maxValue, error)) {
            return false;
        }
        // Exactly one white-space byte ends the header; number() took it.
        if (width == 0 || height == 0 || width > UINT32_MAX || height > UINT32_MAX) {
            error = "damaged PNM file: a size of " + std::to_string(width) + " x " + std::to_string(height);
            return false;
        }
        if (maxValue == 0 || maxValue > 65535) {
            error = "damaged PNM file: a largest sample value of " + std::to_string(maxValue) + " (1 to 65535)";
            return false;
        }
        header_.width = static_cast<uint32_t>(width);
        header_.height = static_cast<uint32_t>(height);
        header_.kind = magic[1] == '5' ? PixelKind::Grey : PixelKind::Rgb;
        maxValue_ = static_cast<uint32_t>(maxValue);
        if (!check(header_.width, header_.height, error)) {
            return false;
        }
        samples_.resize(std::size_t{header_.width} * channelsOf(header_.kind) * (maxValue_ > 255 ? 2 : 1));
        return true;
    }

    bool readRow(uint8_t* row) override {
        if (nextRow_ >= header_.height) {
            error_ = "no more rows";
            return false;
        }
        const std::size_t got = source_.read(samples_.data(), samples_.size());
        if (got != samples_.size()) {
            error_ = source_.failed() ? source_.failure()
                                      : "truncated: the file ends inside row " + std::to_string(nextRow_ + 1) +
                                            " of " + std::to_string(header_.height);
            return false;
        }
        const std::size_t count = std::size_t{header_.width} * channelsOf(header_.kind);
        if (maxValue_ == 255) {
            std::memcpy(row, samples_.data(), count);
        } else if (maxValue_ < 256) {
            for (std::size_t i = 0; i < count; ++i) {
                row[i] = scaled(samples_[i]);
            }
        } else {
            for (std::size_t i = 0; i < count; ++i) {
                row[i] = scaled((uint32_t{samples_[2 * i]} << 8) | samples_[2 * i + 1]);
            }
        }
        ++nextRow_;
        return true;
    }

    bool rewind() override {
        std::vector<uint8_t> header(consumed_);
        if (!source_.rewind() || source_.read(header.data(), header.size()) != header.size()) {
            error_ = source_.failed() ? source_.failure() : "the file changed while it was read";
            return false;
        }
        nextRow_ = 0;
        return true;
    }

private:
    // A sample at or above maxValue_ counts as the largest: the file says
    // nothing brighter exists.
    uint8_t scaled(uint32_t sample) const {
        if (sample >= maxValue_) {
            return 255;
        }
        return static_cast<uint8_t>((sample * 255 + maxValue_ / 2) / maxValue_);
    }

    int next() {
        uint8_t c = 0;
        if (source_.read(&c, 1) != 1) {
            return -1;
        }
        ++consumed_;
        return c;
    }

    // White space and comments, then a decimal number and the one
    // white-space byte after it.
    bool number(uint64_t& value, std::string& error) {
        int c = next();
        while (isSpace(c) || c == '#') {
            if (c == '#') {
                while (c != -1 && c != '\n' && c != '\r') {
                    c = next();
                }
            }
            c = next();
        }
        int digits = 0;
        value = 0;
        while (c >= '0' && c <= '9') {
            if (++digits > kMaxDigits) {
                error = "damaged PNM file: a header number too long";
                return false;
            }
            value = value * 10 + static_cast<uint64_t>(c - '0');
            c = next();
        }
        if (digits == 0 || !isSpace(c)) {
            error = c == -1 ? (source_.failed() ? source_.failure() : "truncated: the file ends inside its header")
                            : "damaged PNM file: the header is not three numbers";
            return false;
        }
        return true;
    }

    ByteSource source_;
    std::size_t consumed_ = 0;
    uint32_t maxValue_ = 255;
    std::vector<uint8_t> samples_;
    uint32_t nextRow_ = 0;
};

}  // namespace

std::unique_ptr<ImageReader> openPnm(ByteSource source, const SizeCheck& check, std::string& error) {
    auto reader = std::make_unique<PnmReader>(std::move(source));
    if (!reader->open(check, error)) {
        return nullptr;
    }
    return reader;
}

}  // namespace imageio
