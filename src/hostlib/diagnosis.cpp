#include "diagnosis.hpp"

#include <array>
#include <vector>

#include "cut_layout.hpp"

namespace drhalo {
namespace {

using Fault = sentences::Fault;

// The file's bytes through the kernel, a large window at a time, so that a
// walk over many small records costs few reads.
class KernelWindow {
public:
    explicit KernelWindow(FileHandle handle) : handle_(handle), bytes_(kWindowBytes) {}

    // The bytes from `offset` on: at least kMaxRowRecordBytes of them, fewer
    // only where the file ends (then `toEnd`).
    std::span<const uint8_t> at(uint64_t offset, bool& toEnd) {
        const bool inside = offset >= start_ && offset <= start_ + filled_;
        if (!inside || (!atEnd_ && start_ + filled_ - offset < kMaxRowRecordBytes)) {
            fill(offset);
        }
        toEnd = atEnd_;
        const auto from = static_cast<std::size_t>(offset - start_);
        return std::span<const uint8_t>(bytes_.data() + from, filled_ - from);
    }

private:
    // Four of the longest records; most windows hold hundreds of rows.
    static constexpr std::size_t kWindowBytes = std::size_t{4} * kMaxRowRecordBytes;

    void fill(uint64_t offset) {
        start_ = offset;
        filled_ = 0;
        atEnd_ = true;
        if (kernelSeek(handle_, static_cast<int64_t>(offset), KOVA_SEEK_SET) != static_cast<int64_t>(offset)) {
            return;
        }
        // The kernel delivers fewer bytes than asked for only at the end of
        // the file (or where it cannot read on, which ends the walk alike).
        filled_ = kernelRead(handle_, bytes_.data(), static_cast<uint32_t>(bytes_.size()));
        atEnd_ = filled_ < bytes_.size();
    }

    FileHandle handle_;
    std::vector<uint8_t> bytes_;
    uint64_t start_ = 0;
    std::size_t filled_ = 0;
    bool atEnd_ = false;
};

}  // namespace

Fault diagnoseCut(FileHandle handle, std::optional<uint32_t> failedRow) {
    // Plain values from here on: compared in the loop, an empty optional's
    // bytes were read by the optimised code before its flag, which memcheck
    // reports as a jump on uninitialised memory.
    const bool loadStopped = failedRow.has_value();
    const uint32_t stoppedAt = loadStopped ? *failedRow : UINT32_MAX;
    Fault fault;
    KernelWindow window(handle);
    bool toEnd = false;
    const std::span<const uint8_t> start = window.at(0, toEnd);
    if (start.size() < kCutHeaderBytes) {
        fault.what = Fault::What::HeaderShort;
        fault.fileSize = kernelSeek(handle, 0, KOVA_SEEK_END);
        return fault;
    }
    const CutHeader header = parseCutHeader(start.data());
    fault.width = header.width;
    fault.height = header.height;
    fault.reserved = header.reserved;
    switch (judgeCutHeader(header)) {
        case CutHeaderVerdict::ReservedSet:
            fault.what = Fault::What::ReservedSet;
            return fault;
        case CutHeaderVerdict::NoPixels:
            fault.what = Fault::What::NoPixels;
            return fault;
        case CutHeaderVerdict::Sound:
            break;
    }
    CutWalk walk(header);
    while (!walk.finished()) {
        const std::span<const uint8_t> bytes = window.at(walk.offset(), toEnd);
        const std::optional<CutRecord> record = walk.step(bytes, toEnd);
        if (!record) {
            break;  // not reached: the window holds every record whole, or the file's end
        }
        fault.row = record->row;
        switch (record->kind) {
            case CutRecordKind::Truncated:
                fault.what = record->present < kRowCountBytes ? Fault::What::EndsBeforeRow
                                                              : Fault::What::EndsInsideRow;
                return fault;
            case CutRecordKind::BadCount:
                fault.what = Fault::What::ByteCountZero;
                return fault;
            case CutRecordKind::Sound:
            case CutRecordKind::BadPackets:
                break;
        }
        if (loadStopped && stoppedAt == record->row) {
            fault.what = Fault::What::RowDoesNotDecode;
            return fault;
        }
        if (!loadStopped && record->opensEmpty) {
            fault.what = Fault::What::OpensEmpty;
            return fault;
        }
    }
    if (!loadStopped) {
        fault.row = 0;
        fault.what = Fault::What::RowDoesNotDecode;
        return fault;
    }
    fault.what = Fault::What::Unknown;
    return fault;
}

}  // namespace drhalo
