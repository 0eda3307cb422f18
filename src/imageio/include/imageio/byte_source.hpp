// Where an image's bytes come from: a file the caller has opened, or bytes in
// memory (standard input, read whole). The caller opens files by its own
// rules (UTF-8 names, its words for a file that cannot be opened); a reader
// only reads, rewinds for a second pass, and peeks at the first bytes for the
// formats' signatures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace imageio {

// Move-only; a file is closed on the way out.
class ByteSource {
public:
    // `file`, opened for reading in binary mode, from its start; the source
    // closes it. Null gives a source of no bytes.
    static ByteSource file(std::FILE* file);
    // Bytes in memory, shared by the sources made from them.
    static ByteSource memory(std::shared_ptr<const std::vector<uint8_t>> bytes);

    ByteSource(ByteSource&& other) noexcept;
    ByteSource& operator=(ByteSource&& other) noexcept;
    ByteSource(const ByteSource&) = delete;
    ByteSource& operator=(const ByteSource&) = delete;
    ~ByteSource();

    // Up to `count` bytes; fewer only at the end of the bytes or on a read
    // error (failed() tells which).
    std::size_t read(void* into, std::size_t count);
    // Back to the first byte, for a second pass; false when that fails (a pipe).
    bool rewind();
    bool failed() const { return failed_; }
    // The system's reason for a failed read or rewind, as a sentence
    // ("cannot read the file: ...").
    std::string failure() const;
    // Up to `count` first bytes, for the signatures, before anything is
    // read; the reads that follow still start at the first byte. A pipe
    // works too.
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

}  // namespace imageio
