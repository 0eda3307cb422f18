/*
 * Tells image formats by signature, hands out bytes from a file or a shared buffer, and serves
 * decoded pixels row by row. A ByteSource with a file_ reads from it; without one it reads bytes_,
 * and with neither it is empty. head() may take bytes from the file ahead of time, so read()
 * serves peeked_ first and rewind() drops it; call head() before the first read(). DecodedImage
 * uses no ByteSource: it copies rows out of pixels it was given whole.
 */
#include "image_input.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "drhalo/host.hpp"
#include "platform.hpp"

namespace halocut {

const char* formatName(ImageFormat format) {
    switch (format) {
        case ImageFormat::Cut:
            return "CUT";
        case ImageFormat::Png:
            return "PNG";
        case ImageFormat::Jpeg:
            return "JPEG";
        case ImageFormat::Gif:
            return "GIF";
        case ImageFormat::Bmp:
            return "BMP";
        case ImageFormat::Pnm:
            return "PNM";
    }
    return "image";
}

std::optional<ImageFormat> sniffImage(std::span<const uint8_t> head) {
    // The length test comes first, so a head shorter than the signature does not match and is not
    // read past its end.
    const auto startsWith = [&](std::initializer_list<uint8_t> bytes) {
        return head.size() >= bytes.size() && std::equal(bytes.begin(), bytes.end(), head.begin());
    };
    if (startsWith({0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'})) {
        return ImageFormat::Png;
    }
    if (startsWith({0xFF, 0xD8, 0xFF})) {
        return ImageFormat::Jpeg;
    }
    if (startsWith({'G', 'I', 'F', '8', '7', 'a'}) || startsWith({'G', 'I', 'F', '8', '9', 'a'})) {
        return ImageFormat::Gif;
    }
    // "BM" alone could be a CUT image 19,778 pixels wide: a BMP also has two
    // zero reserved words, where such a CUT image would have a first row
    // record of no bytes.
    if (startsWith({'B', 'M'}) && head.size() >= 10 && head[6] == 0 && head[7] == 0 && head[8] == 0 && head[9] == 0) {
        return ImageFormat::Bmp;
    }
    // "P1" to "P7" and a separator: every Netpbm kind, so that the reader
    // can name the ones it does not read.
    if (head.size() >= 3 && head[0] == 'P' && head[1] >= '1' && head[1] <= '7' &&
        (head[2] == ' ' || head[2] == '\t' || head[2] == '\n' || head[2] == '\r' || head[2] == '#')) {
        return ImageFormat::Pnm;
    }
    return std::nullopt;
}

std::optional<ByteSource> ByteSource::openFile(const std::string& path, std::string& error) {
    ByteSource source;
    source.file_ = platform::openForReading(path);
    if (source.file_ == nullptr) {
        const int cause = platform::lastError();
        // What the name holds instead of a regular file, in words, where
        // that is the reason ("not a regular file: a FIFO").
        const std::optional<drhalo::Error> unreadable = drhalo::unreadableFile(path);
        error = unreadable ? unreadable->describe() : platform::errorText(cause);
        return std::nullopt;
    }
    return source;
}

ByteSource ByteSource::memory(std::shared_ptr<const std::vector<uint8_t>> bytes) {
    ByteSource source;
    source.bytes_ = std::move(bytes);
    return source;
}

// Taking file_ away leaves the moved-from source with nothing to close, so the file is closed
// once.
ByteSource::ByteSource(ByteSource&& other) noexcept
    : file_(std::exchange(other.file_, nullptr)),
      bytes_(std::move(other.bytes_)),
      at_(other.at_),
      peeked_(std::move(other.peeked_)),
      peekedAt_(other.peekedAt_),
      failed_(other.failed_),
      error_(other.error_) {}

ByteSource& ByteSource::operator=(ByteSource&& other) noexcept {
    // Without this test, self-assignment would close the file and then keep the closed handle.
    if (this != &other) {
        if (file_ != nullptr) {
            std::fclose(file_);
        }
        file_ = std::exchange(other.file_, nullptr);
        bytes_ = std::move(other.bytes_);
        at_ = other.at_;
        peeked_ = std::move(other.peeked_);
        peekedAt_ = other.peekedAt_;
        failed_ = other.failed_;
        error_ = other.error_;
    }
    return *this;
}

ByteSource::~ByteSource() {
    if (file_ != nullptr) {
        std::fclose(file_);
    }
}

std::size_t ByteSource::read(void* into, std::size_t count) {
    if (file_ != nullptr) {
        auto* out = static_cast<uint8_t*>(into);
        // Peeked bytes go out first: after head(8) on a long file, a read of 20 copies 8 from
        // peeked_ and asks the file for 12.
        const std::size_t fromPeeked = std::min(count, peeked_.size() - peekedAt_);
        if (fromPeeked > 0) {
            std::memcpy(out, peeked_.data() + peekedAt_, fromPeeked);
            peekedAt_ += fromPeeked;
        }
        if (fromPeeked == count) {
            return count;
        }
        const std::size_t got = std::fread(out + fromPeeked, 1, count - fromPeeked, file_);
        // A short count alone means the end of the file; ferror() tells a real error, and errno is
        // saved before another call can change it.
        if (got < count - fromPeeked && std::ferror(file_) != 0) {
            failed_ = true;
            error_ = errno;
        }
        return fromPeeked + got;
    }
    if (!bytes_) {
        return 0;
    }
    // at_ never passes the size, so the subtraction cannot wrap; at the end of the bytes it gives
    // 0.
    const std::size_t got = std::min(count, bytes_->size() - at_);
    if (got > 0) {
        std::memcpy(into, bytes_->data() + at_, got);
    }
    at_ += got;
    return got;
}

bool ByteSource::rewind() {
    failed_ = false;
    at_ = 0;
    if (file_ == nullptr) {
        return true;
    }
    if (std::fseek(file_, 0, SEEK_SET) != 0) {
        failed_ = true;
        error_ = errno;
        return false;
    }
    // fseek() clears the end-of-file mark but not the error mark, which would make read() report
    // an old error at the next short count.
    std::clearerr(file_);
    // The file delivers these bytes again from its start; if kept, they would come twice.
    peeked_.clear();
    peekedAt_ = 0;
    return true;
}

std::string ByteSource::failure() const {
    return std::string("cannot read the file: ") + std::strerror(error_);
}

std::vector<uint8_t> ByteSource::head(std::size_t count) {
    if (file_ == nullptr) {
        if (!bytes_) {
            return {};
        }
        const auto available = static_cast<std::ptrdiff_t>(std::min(count, bytes_->size()));
        return std::vector<uint8_t>(bytes_->begin(), bytes_->begin() + available);
    }
    // Only the missing bytes are read, and only while no peeked byte has been handed out. A 5-byte
    // file asked for 8 leaves peeked_ at 5.
    if (peeked_.size() < count && peekedAt_ == 0) {
        const std::size_t had = peeked_.size();
        peeked_.resize(count);
        const std::size_t got = std::fread(peeked_.data() + had, 1, count - had, file_);
        peeked_.resize(had + got);
    }
    return std::vector<uint8_t>(peeked_.begin(), peeked_.begin() + static_cast<std::ptrdiff_t>(std::min(count, peeked_.size())));
}

uint32_t channelsOf(PixelKind kind) {
    switch (kind) {
        case PixelKind::Palette:
        case PixelKind::Grey:
            return 1;
        case PixelKind::GreyAlpha:
            return 2;
        case PixelKind::Rgb:
            return 3;
        case PixelKind::RgbAlpha:
            return 4;
    }
    // Reached only by a value outside the enumerators; it gets the largest count.
    return 4;
}

// The pixels must hold height * width * channelsOf(kind) bytes, top row first and without padding,
// since readRow() finds a row by its number alone.
DecodedImage::DecodedImage(ImageHeader header, std::vector<uint8_t> pixels) : pixels_(std::move(pixels)) {
    header_ = std::move(header);
}

bool DecodedImage::readRow(uint8_t* row) {
    // Widened to size_t so that the product is not cut to 32 bits. An Rgb image 10 pixels wide has
    // rows of 30 bytes, and row 2 starts at byte 60.
    const std::size_t rowBytes = std::size_t{header_.width} * channelsOf(header_.kind);
    if (nextRow_ >= header_.height) {
        error_ = "no more rows";
        return false;
    }
    std::memcpy(row, pixels_.data() + nextRow_ * rowBytes, rowBytes);
    ++nextRow_;
    return true;
}

bool DecodedImage::rewind() {
    nextRow_ = 0;
    return true;
}

}  // namespace halocut
