/*
 * Decodes the CUT header and walks the row records after it, one per call, over bytes that the
 * caller supplies. Each call expects `bytes` to begin at the current record, so the caller moves
 * its window by the walk's offset and uses wanted() to learn how much to hold. Row, offset and the
 * last count seen are the state that step, skip and resume share.
 */
#include "cut_layout.hpp"

#include "codec.hpp"
#include "packed.hpp"

namespace drhalo {

CutHeader parseCutHeader(const uint8_t* bytes) {
    return CutHeader{kova::loadLe16(bytes), kova::loadLe16(bytes + 2), kova::loadLe16(bytes + 4)};
}

// A set reserved field is reported first, even when a dimension is zero as well.
CutHeaderVerdict judgeCutHeader(const CutHeader& header) {
    if (header.reserved != 0) {
        return CutHeaderVerdict::ReservedSet;
    }
    return header.width == 0 || header.height == 0 ? CutHeaderVerdict::NoPixels : CutHeaderVerdict::Sound;
}

uint16_t cutRowByteCount(const uint8_t* bytes) {
    return kova::loadLe16(bytes);
}

CutWalk::CutWalk(const CutHeader& header) : width_(header.width), height_(header.height) {}

// Returns nothing either when the walk is finished or when `bytes` is too short and `toEnd` is
// false; the position is then unchanged and the call can be repeated with more bytes. With `toEnd`
// a short record comes back as Truncated and ends the walk.
std::optional<CutRecord> CutWalk::step(std::span<const uint8_t> bytes, bool toEnd, std::span<uint8_t> rowPixels) {
    if (finished()) {
        return std::nullopt;
    }
    CutRecord record;
    record.row = row_;
    record.offset = offset_;
    if (bytes.size() < kRowCountBytes) {
        if (!toEnd) {
            return std::nullopt;
        }
        record.kind = CutRecordKind::Truncated;
        record.present = static_cast<uint32_t>(bytes.size());
        ended_ = true;
        return record;
    }
    record.byteCount = cutRowByteCount(bytes.data());
    // Stored plus one so that 0 can mean no count seen yet. It survives the early return below,
    // which lets wanted() ask for the whole record.
    seenCount_ = uint32_t{record.byteCount} + 1;
    if (record.byteCount == 0) {
        record.kind = CutRecordKind::BadCount;
        record.present = kRowCountBytes;
        offset_ += kRowCountBytes;
        ++row_;
        seenCount_ = 0;
        return record;
    }
    const uint64_t size = kRowCountBytes + uint64_t{record.byteCount};
    if (bytes.size() < size && !toEnd) {
        return std::nullopt;
    }
    record.present = static_cast<uint32_t>(bytes.size() < size ? bytes.size() : size);
    // A view into the caller's bytes, not a copy: it is valid only as long as they are.
    record.packets = bytes.subspan(kRowCountBytes, record.present - kRowCountBytes);
    record.opensEmpty = !record.packets.empty() && !cutPacketProducesPixels(record.packets[0]);
    seenCount_ = 0;
    if (record.present < size) {
        record.kind = CutRecordKind::Truncated;
        ended_ = true;
        return record;
    }
    // An empty `rowPixels` skips decoding, so bad packets go unnoticed. Bad packets do not stop
    // the walk, since the byte count still locates the next record.
    if (!rowPixels.empty() && !decodeCutRow(record.byteCount, record.packets.data(), rowPixels.data(),
                                            static_cast<uint16_t>(rowPixels.size() < width_ ? rowPixels.size() : width_))) {
        record.kind = CutRecordKind::BadPackets;
    }
    offset_ += size;
    ++row_;
    return record;
}

// Needs only the count field: the packets are neither read nor required to be present, so Sound
// here says only that the count is not zero.
std::optional<CutRecord> CutWalk::skip(std::span<const uint8_t> bytes) {
    if (finished() || bytes.size() < kRowCountBytes) {
        return std::nullopt;
    }
    CutRecord record;
    record.row = row_;
    record.offset = offset_;
    record.byteCount = cutRowByteCount(bytes.data());
    record.kind = record.byteCount == 0 ? CutRecordKind::BadCount : CutRecordKind::Sound;
    offset_ += kRowCountBytes + uint64_t{record.byteCount};
    ++row_;
    seenCount_ = 0;
    return record;
}

uint64_t CutWalk::wanted() const {
    if (seenCount_ == 0) {
        return kRowCountBytes;
    }
    const uint64_t record = kRowCountBytes + uint64_t{seenCount_ - 1};
    // Includes the next record's count field, except on the last row: a count of 10 asks for 10
    // bytes plus two count fields.
    return row_ + 1 < height_ ? record + kRowCountBytes : record;
}

void CutWalk::resume(uint32_t row, uint64_t offset) {
    row_ = row;
    offset_ = offset;
    // A count seen at the old offset says nothing about the record at the new one.
    seenCount_ = 0;
    ended_ = false;
}

}  // namespace drhalo
