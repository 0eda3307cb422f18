/*
 * Serves bytes in order from a stdio file, which it owns and closes, or from a shared buffer in
 * memory; a set file pointer decides which. For a file, head reads ahead into a buffer that read
 * drains before it goes on with the file, so peeking needs no seek. Call head before the first
 * read or after a rewind. A short count from read means the end or a failure.
 */
#include "imageio/byte_source.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace imageio {

ByteSource ByteSource::file(std::FILE* file) {
    ByteSource source;
    source.file_ = file;
    return source;
}

ByteSource ByteSource::memory(std::shared_ptr<const std::vector<uint8_t>> bytes) {
    ByteSource source;
    source.bytes_ = std::move(bytes);
    return source;
}

// Takes the file pointer out of the other source, so that only one destructor closes the file.
ByteSource::ByteSource(ByteSource&& other) noexcept
    : file_(std::exchange(other.file_, nullptr)),
      bytes_(std::move(other.bytes_)),
      at_(other.at_),
      peeked_(std::move(other.peeked_)),
      peekedAt_(other.peekedAt_),
      failed_(other.failed_),
      error_(other.error_) {}

ByteSource& ByteSource::operator=(ByteSource&& other) noexcept {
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
        // With 16 bytes peeked and 10 of them taken, a read of 20 copies 6 from here and asks the
        // file for 14.
        const std::size_t fromPeeked = std::min(count, peeked_.size() - peekedAt_);
        if (fromPeeked > 0) {
            std::memcpy(out, peeked_.data() + peekedAt_, fromPeeked);
            peekedAt_ += fromPeeked;
        }
        if (fromPeeked == count) {
            return count;
        }
        const std::size_t got = std::fread(out + fromPeeked, 1, count - fromPeeked, file_);
        // A short count at the file's end is no failure. errno is kept at once, since later calls
        // may change it.
        if (got < count - fromPeeked && std::ferror(file_) != 0) {
            failed_ = true;
            error_ = errno;
        }
        return fromPeeked + got;
    }
    if (!bytes_) {
        return 0;
    }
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
    std::clearerr(file_);
    // The file will deliver these bytes again from its start; keeping them here would give them
    // twice.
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
    // Asking for 16 bytes after 8 reads just 8 more.
    if (peeked_.size() < count && peekedAt_ == 0) {
        const std::size_t had = peeked_.size();
        peeked_.resize(count);
        const std::size_t got = std::fread(peeked_.data() + had, 1, count - had, file_);
        peeked_.resize(had + got);
    }
    return std::vector<uint8_t>(peeked_.begin(),
                                peeked_.begin() + static_cast<std::ptrdiff_t>(std::min(count, peeked_.size())));
}

}  // namespace imageio
