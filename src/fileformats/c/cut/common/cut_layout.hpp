// The layout of a CUT file, as bytes: the header, the walk over the row
// records, the limits on its sizes, and what the probe reports of a sound
// file. Everything here is pure: no kernel, no allocation, nothing kept
// between calls but a walk's own position. The filter reads a file through
// the kernel and judges what it read here; the host library walks bytes it
// holds (a stream's first bytes, a file read a window at a time) with the
// same rules, so that the layout is written once.
//
// A CUT file, every field little-endian:
//   header, 6 bytes: width u16 at 0 (not 0), height u16 at 2 (not 0),
//     reserved u16 at 4 (exactly 0);
//   then `height` row records, row 0 first, each directly after the one
//     before: a byte count u16 (1 to 65535), then that many bytes of packets
//     (codec.hpp), the last one a terminator.
// Readers read exactly `height` records and never look further, so bytes
// after them are ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace drhalo {

constexpr uint32_t kCutHeaderBytes = 6;
// The byte count in front of each row record's packets.
constexpr uint32_t kRowCountBytes = 2;
// The header holds each dimension in 16 bits: no CUT image is larger.
constexpr uint32_t kMaxCutDimension = 0xFFFF;
// A byte count is 16 bits: the longest record, its count included.
constexpr uint32_t kMaxRowRecordBytes = kRowCountBytes + 0xFFFF;
// What fltInfo reports of every CUT file.
constexpr uint32_t kCutFormatId = 108;
constexpr uint32_t kCutBitsPerPixel = 8;

// The 6-byte header of a CUT file: width, height, reserved.
struct CutHeader {
    uint16_t width = 0;
    uint16_t height = 0;
    uint16_t reserved = 0;
};

// The header held by the first kCutHeaderBytes of `bytes`, which must be
// there.
CutHeader parseCutHeader(const uint8_t* bytes);

// What readers make of a header, in the order they test it.
enum class CutHeaderVerdict : uint8_t {
    Sound,
    ReservedSet,  // the reserved word is not 0
    NoPixels,     // a width or height of 0
};
CutHeaderVerdict judgeCutHeader(const CutHeader& header);
inline bool cutHeaderAccepted(const CutHeader& header) {
    return judgeCutHeader(header) == CutHeaderVerdict::Sound;
}

// Whether width x height is a size that a CUT image holds: 1 to 65535 each.
// Too large is said first, of either dimension.
enum class CutSizeVerdict : uint8_t { Fits, TooLarge, NoPixels };
constexpr CutSizeVerdict judgeCutSize(uint64_t width, uint64_t height) {
    if (width > kMaxCutDimension || height > kMaxCutDimension) {
        return CutSizeVerdict::TooLarge;
    }
    return width == 0 || height == 0 ? CutSizeVerdict::NoPixels : CutSizeVerdict::Fits;
}

// A row record's byte count, from its first 2 bytes.
uint16_t cutRowByteCount(const uint8_t* bytes);

// True when the packet that begins with `control` produces pixels: the
// probe refuses a row whose first packet produces none (a terminator alone,
// an empty run or literal), which the loader would take.
constexpr bool cutPacketProducesPixels(uint8_t control) {
    return (control & 0x7F) != 0;
}

// What fltInfo reports as a sound file's image size: the bytes of one row
// at 8 bits per pixel stored in whole 32-bit units, times the height, in 64
// bits (65535 x 65535 gives 4,294,901,760).
constexpr uint32_t cutRowStride(uint32_t width) {
    return ((kCutBitsPerPixel * width + 31u) >> 3) & ~3u;
}
constexpr uint64_t cutImageSize(uint32_t width, uint32_t height) {
    return uint64_t{cutRowStride(width)} * height;
}

// ---- the walk over the row records ------------------------------------------

enum class CutRecordKind : uint8_t {
    Sound,       // there in full, with a byte count of 1 or more (and, decoded, packets that decode)
    BadCount,    // a byte count of 0: the record is its 2 bytes
    Truncated,   // the file ends inside the count or inside the packets
    BadPackets,  // decoded: packets that are malformed or give more pixels than the width
};

// One row record as a walk found it.
struct CutRecord {
    CutRecordKind kind = CutRecordKind::Sound;
    uint32_t row = 0;         // its row index
    uint64_t offset = 0;      // where its byte count stands in the file
    uint16_t byteCount = 0;   // its byte count; 0 when the count itself is cut short
    // The bytes of it that are there, the count's included: 2 + byteCount,
    // fewer only when Truncated (under 2 when the count is cut short).
    uint32_t present = 0;
    // Its first packet produces no pixel: the probe refuses it.
    bool opensEmpty = false;
    // The packet bytes that are there, inside the bytes the walk was given.
    std::span<const uint8_t> packets;
};

// A walk over the row records of one CUT file, record by record, over bytes
// the caller holds: step() is given the file's bytes from the next record's
// offset on, as many as the caller has. Callers that read the file in
// pieces ask wanted() how many to give.
class CutWalk {
public:
    // At row 0, just after the header.
    explicit CutWalk(const CutHeader& header);

    uint32_t row() const { return row_; }        // the next record's row; the height once all are walked
    uint64_t offset() const { return offset_; }  // the next record's offset in the file
    // Every record walked, or the file ended inside one: no record is next.
    bool finished() const { return row_ >= height_ || ended_; }

    // The record at offset(). `bytes` are the file's bytes from there on:
    // all of them up to the file's end when `toEnd`, else as many as have
    // arrived. Nothing, when `bytes` do not hold the whole record yet (never
    // with `toEnd`) or the walk is finished(). With `rowPixels` (the width's
    // bytes), the packets are decoded into it, and a record whose packets do
    // not decode is BadPackets. The walk moves past the record: after a
    // BadCount, over its 2 bytes; after a Truncated one, it is finished.
    std::optional<CutRecord> step(std::span<const uint8_t> bytes, bool toEnd, std::span<uint8_t> rowPixels = {});

    // The same, for a caller that needs only where the records end: the
    // record is taken as far as its count says, before its packets are
    // there. Nothing, while `bytes` do not hold the count. Its kind is
    // Sound or BadCount; `present` and `packets` say nothing.
    std::optional<CutRecord> skip(std::span<const uint8_t> bytes);

    // How many bytes from offset() the next step() needs to go further: the
    // count; once a step has seen the count, the whole record and, when
    // another row follows, the next one's count, so that a caller fed a
    // piece at a time takes one piece per record.
    uint64_t wanted() const;

    // The walk as it stood at row `row`, offset `offset` of the same file,
    // for a caller that keeps only those between calls.
    void resume(uint32_t row, uint64_t offset);

private:
    uint64_t offset_ = kCutHeaderBytes;
    uint32_t row_ = 0;
    uint32_t seenCount_ = 0;  // the next record's count plus 1 once a step has seen it, else 0
    uint16_t width_ = 0;
    uint16_t height_ = 0;
    bool ended_ = false;
};

}  // namespace drhalo
