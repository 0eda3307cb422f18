// The rescue of a damaged CUT file, and its report's fields as JSON.

#include "rescue.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "codec.hpp"
#include "cut_layout.hpp"
#include "sentences.hpp"

namespace drhalo {
namespace rescue {
namespace {

// Records in a row that show the layout again after a fault.
constexpr uint32_t kAnchorRecords = 4;
// The offsets one index answers for: 1 MiB, four times the reach of an
// anchor's records, so that a search asks one index for a long stretch.
constexpr uint64_t kIndexWindow = uint64_t{1} << 20;
// A record's packets are at most this many bytes: its count is 16 bits.
constexpr uint64_t kMaxPackets = 0xFFFF;
constexpr uint32_t kNoRecord = UINT32_MAX;

bool isTerminator(uint8_t byte) {
    return cutPacketPixels(byte) == 0;
}

// Which offsets of the file begin a record that decodeCutRow takes within
// `width` pixels, and how many pixels each gives, for a window of offsets at
// a time: what a search for the layout asks of every offset, answered
// without decoding a record once per offset.
//
// The packets from any offset form a chain (each packet's successor is the
// offset after it), the same chain whichever record they belong to. A record
// at q with count c decodes exactly when the chain from q + 2 lands on its
// last byte, q + 1 + c, which is a terminator, with at most `width` pixels on
// the way. Asked for every q of the window in the order of that last byte, a
// union-find over the chain (each offset joined to its successor once the
// ends before it have been asked about, with the pixels on the way) answers
// each in near-constant time: the whole window in one pass.
//
// Most questions are answered before that: a record whose count overruns
// the file or does not end on a terminator is none, and one that does is
// decoded, as long as the bytes so decoded stay within twice the file's
// size. Past that (bytes made to look like records at every offset), the
// windows take over, so that the answers cost linear time in any case.
class RecordIndex {
public:
    RecordIndex(std::span<const uint8_t> file, uint32_t width)
        : file_(file), width_(width), directBudget_(2 * file.size() + kIndexWindow) {}

    // The pixels of the record at `offset`, or kNoRecord when it does not
    // decode within the width (or is not there whole). `low`: no later call
    // asks below it.
    uint32_t pixelsAt(uint64_t offset, uint64_t low) {
        if (!plausible(offset)) {
            return kNoRecord;
        }
        if (!covers(offset)) {
            const uint16_t count = cutRowByteCount(file_.data() + offset);
            if (count <= directBudget_) {
                directBudget_ -= count;
                return decodeDirectly(offset, count);
            }
            build(low <= offset && offset - low < kIndexWindow / 2 ? low : offset);
        }
        return answers_[static_cast<std::size_t>(offset - start_)];
    }

    // A record at `offset` whose count and last byte are sound: whether it
    // decodes is the question that costs.
    bool plausible(uint64_t offset) const {
        if (offset + kRowCountBytes > file_.size()) {
            return false;
        }
        const uint16_t count = cutRowByteCount(file_.data() + offset);
        return count > 0 && offset + kRowCountBytes + count <= file_.size() &&
               isTerminator(file_[offset + 1 + count]);
    }

    bool covers(uint64_t offset) const { return offset >= start_ && offset < end_; }

private:
    uint32_t decodeDirectly(uint64_t offset, uint16_t count) {
        if (row_.empty()) {
            row_.resize(width_ == 0 ? 1 : width_);
        }
        const uint8_t* packets = file_.data() + offset + kRowCountBytes;
        if (decodeCutRow(count, packets, row_.data(), static_cast<uint16_t>(width_)) != 1) {
            return kNoRecord;
        }
        return cutRowPixels(count, packets);
    }

    void build(uint64_t from) {
        const uint64_t size = file_.size();
        start_ = from;
        end_ = std::max(from, std::min(size - 1, from + kIndexWindow));
        const auto count = static_cast<std::size_t>(end_ - start_);
        answers_.assign(count, kNoRecord);
        const uint64_t base = start_ + kRowCountBytes;
        const uint64_t top = std::min(size, end_ + kMaxPackets + 1);
        const auto nodes = static_cast<uint32_t>(top > base ? top - base : 0);
        // The records to ask about, by the offset of their last byte.
        bucketStart_.assign(std::size_t{nodes} + 2, 0);
        for (std::size_t i = 0; i < count; ++i) {
            const uint64_t q = start_ + i;
            const uint16_t bytes = cutRowByteCount(file_.data() + q);
            if (bytes == 0 || q + kRowCountBytes + bytes > size || !isTerminator(file_[q + 1 + bytes])) {
                continue;
            }
            if (bytes == 1) {
                answers_[i] = 0;  // the terminator alone
                continue;
            }
            ++bucketStart_[static_cast<std::size_t>(q + 1 + bytes - base) + 1];
        }
        for (std::size_t i = 1; i < bucketStart_.size(); ++i) {
            bucketStart_[i] += bucketStart_[i - 1];
        }
        asked_.resize(bucketStart_.back());
        {
            std::vector<uint32_t> next(bucketStart_.begin(), bucketStart_.end() - 1);
            for (std::size_t i = 0; i < count; ++i) {
                const uint64_t q = start_ + i;
                const uint16_t bytes = cutRowByteCount(file_.data() + q);
                if (bytes < 2 || q + kRowCountBytes + bytes > size || !isTerminator(file_[q + 1 + bytes])) {
                    continue;
                }
                asked_[next[static_cast<std::size_t>(q + 1 + bytes - base)]++] = static_cast<uint32_t>(i);
            }
        }
        parent_.resize(std::size_t{nodes} + 1);
        weight_.assign(std::size_t{nodes} + 1, 0);
        for (uint32_t i = 0; i <= nodes; ++i) {
            parent_[i] = i;  // a root: not joined yet; `nodes` stands for every offset past the window
        }
        for (uint32_t last = 0; last < nodes; ++last) {
            if (last > 0) {
                join(last - 1, base, top, nodes);
            }
            for (uint32_t k = bucketStart_[last]; k < bucketStart_[last + 1]; ++k) {
                const uint32_t i = asked_[k];
                uint32_t pixels = 0;
                const uint32_t root = find(static_cast<uint32_t>(start_ + i + kRowCountBytes - base), pixels);
                if (root == last && pixels <= width_) {
                    answers_[i] = pixels;
                }
            }
        }
    }

    void join(uint32_t node, uint64_t base, uint64_t top, uint32_t nodes) {
        const uint8_t control = file_[static_cast<std::size_t>(base + node)];
        const uint64_t next = base + node + cutPacketBytes(control);
        parent_[node] = next < top ? static_cast<uint32_t>(next - base) : nodes;
        weight_[node] = cutPacketPixels(control);
    }

    // The first offset not joined yet on the chain from `node`, and the
    // pixels of the packets before it.
    uint32_t find(uint32_t node, uint32_t& pixels) {
        path_.clear();
        uint32_t root = node;
        while (parent_[root] != root) {
            path_.push_back(root);
            root = parent_[root];
        }
        uint32_t sum = 0;
        for (std::size_t k = path_.size(); k-- > 0;) {
            sum += weight_[path_[k]];
            weight_[path_[k]] = sum;
            parent_[path_[k]] = root;
        }
        pixels = path_.empty() ? 0 : weight_[node];
        return root;
    }

    std::span<const uint8_t> file_;
    uint32_t width_;
    uint64_t directBudget_;  // bytes left to decode record by record
    std::vector<uint8_t> row_;
    uint64_t start_ = 0;
    uint64_t end_ = 0;  // the offsets answered: [start_, end_)
    std::vector<uint32_t> answers_;
    std::vector<uint32_t> bucketStart_;
    std::vector<uint32_t> asked_;
    std::vector<uint32_t> parent_;
    std::vector<uint32_t> weight_;
    std::vector<uint32_t> path_;
};

// Where the layout shows again after a fault: the first offset at which
// kAnchorRecords records in a row decode within the width with a pixel or
// more each, or fewer run to the end of the file, each of the full width
// when `fullRows`. A search that goes on from inside the last one's stretch
// is answered from it.
class Anchors {
public:
    Anchors(std::span<const uint8_t> file, RecordIndex& index, uint32_t width)
        : file_(file), index_(index), width_(width) {}

    // The first anchor at or after `from`; the file's size when there is none.
    uint64_t next(uint64_t from) {
        if (from >= searchedFrom_ && from <= found_) {
            return found_;
        }
        searchedFrom_ = from;
        found_ = file_.size();
        for (uint64_t q = from; q + kRowCountBytes <= file_.size(); ++q) {
            if (isAnchor(q)) {
                found_ = within(q);
                break;
            }
        }
        return found_;
    }

    // Whether `records` records in a row decode from `offset` on, or fewer
    // run to the end of the file.
    bool chain(uint64_t offset, uint32_t records, uint64_t low) {
        uint64_t at = offset;
        for (uint32_t k = 0; k < records; ++k) {
            if (at == file_.size()) {
                return k > 0;
            }
            if (index_.pixelsAt(at, low) == kNoRecord) {
                return false;
            }
            at += kRowCountBytes + cutRowByteCount(file_.data() + at);
        }
        return true;
    }

private:
    // A record that decodes may still be bytes of others: a count that
    // happens to reach the terminator of a later record makes one record
    // of several, their bytes taken for a literal. Where records that
    // decode follow one another from inside the first record of the anchor
    // at `q` to its very end, they are the rows, and the first of them is
    // the anchor.
    uint64_t within(uint64_t q) {
        const uint64_t end = q + kRowCountBytes + cutRowByteCount(file_.data() + q);
        reaches_.assign(static_cast<std::size_t>(end - q), 0);
        uint64_t first = q;
        for (uint64_t x = end - 1; x > q; --x) {
            const uint32_t pixels = index_.pixelsAt(x, q);
            if (pixels == kNoRecord || pixels == 0) {
                continue;
            }
            const uint64_t next = x + kRowCountBytes + cutRowByteCount(file_.data() + x);
            if (next == end || (next < end && reaches_[static_cast<std::size_t>(next - q)] != 0)) {
                reaches_[static_cast<std::size_t>(x - q)] = 1;
                first = x;
            }
        }
        return first;
    }

    bool isAnchor(uint64_t q) {
        // Four records whatever their width; fewer only to the end of the
        // file, and then rows of the full width, so that a few bytes before
        // the end are not taken for a record. After the first, one of the
        // four may be a record whose count was changed: its packets end at a
        // terminator after the width's pixels, where a record follows.
        if (!index_.plausible(q)) {
            return false;  // most offsets: no decoding asked
        }
        uint64_t at = q;
        bool byPackets = false;
        for (uint32_t k = 0; k < kAnchorRecords; ++k) {
            if (at == file_.size()) {
                return k > 0 && !byPackets && shortChainFull(q, k);
            }
            const uint32_t pixels = index_.pixelsAt(at, q);
            if (pixels != kNoRecord && pixels > 0) {
                at += kRowCountBytes + cutRowByteCount(file_.data() + at);
                continue;
            }
            if (k == 0 || byPackets) {
                return false;
            }
            const std::optional<uint64_t> end = endByPackets(at);
            if (!end) {
                return false;
            }
            byPackets = true;
            at = *end;
        }
        return true;
    }

    // Where the packets from the record at `at` end at a terminator after
    // the width's pixels and a record (or the file's end) follows; nothing
    // otherwise, or once such scans have read twice the file's size.
    std::optional<uint64_t> endByPackets(uint64_t at) {
        const uint64_t packets = at + kRowCountBytes;
        if (packets >= file_.size()) {
            return std::nullopt;
        }
        const uint64_t available = std::min<uint64_t>(file_.size() - packets, kMaxPackets);
        // A scan reads at most two bytes a pixel: every packet before the
        // terminator gives one or more.
        const uint64_t cost = std::min<uint64_t>(available, 2 * uint64_t{width_} + 1);
        if (cost > scanBudget_) {
            return std::nullopt;
        }
        scanBudget_ -= cost;
        if (scratch_.size() < width_) {
            scratch_.resize(width_);
        }
        const CutPacketScan scan = scanCutPackets(file_.data() + packets, available, scratch_.data(), width_);
        if (!scan.terminated || scan.pixels != width_) {
            return std::nullopt;
        }
        const uint64_t end = packets + scan.bytes;
        if (end == file_.size() || index_.plausible(end)) {
            return end;
        }
        return std::nullopt;
    }

    bool shortChainFull(uint64_t q, uint32_t records) {
        uint64_t at = q;
        for (uint32_t k = 0; k < records; ++k) {
            if (index_.pixelsAt(at, q) != width_) {
                return false;
            }
            at += kRowCountBytes + cutRowByteCount(file_.data() + at);
        }
        return true;
    }

    std::span<const uint8_t> file_;
    RecordIndex& index_;
    uint32_t width_;
    uint64_t searchedFrom_ = UINT64_MAX;
    uint64_t found_ = 0;
    std::vector<uint8_t> reaches_;  // of within(): the offsets whose records lead to the end
    uint64_t scanBudget_ = 2 * file_.size() + kIndexWindow;  // bytes left to scan for packet ends
    std::vector<uint8_t> scratch_;
};

// One record that gave a row: the bytes it came from, [first, end), and how
// it came back.
struct Taken {
    uint64_t first = 0;
    uint64_t end = 0;
    RescuedRow kind = RescuedRow::Exact;
};

// A stretch of records that follow one another, after the gap of `gap` bytes
// that the search stepped over to reach it (0 for the first).
struct Segment {
    std::size_t firstRecord = 0;
    uint64_t gap = 0;
    bool afterPart = false;  // the gap begins with the part of a row, the row before this stretch's first
    // No gap: the record before was taken by its packets, and this stretch
    // most likely follows it directly.
    bool joined = false;
};

// The walk over the records: each one taken by its count where it decodes,
// by its packets where its count cannot be trusted, in part where it stays
// broken; past what cannot be read, on at the next anchor. The rows are
// decoded as they are taken, in the order of the file.
class Walk {
public:
    Walk(std::span<const uint8_t> file, uint32_t width, uint32_t height, uint8_t fill, uint64_t maxPixels)
        : file_(file),
          width_(width),
          height_(height),
          fill_(fill),
          maxRows_(maxPixels == 0 ? UINT64_MAX : maxPixels / width),
          index_(file, width),
          anchors_(file, index_, width) {
        // No more rows than the file holds records (a count and a
        // terminator at least each): a header may claim 65535 rows of a few
        // bytes' file, and the rows that no record gives are filled once the
        // file shows structure.
        constexpr uint64_t kShortestRecord = kRowCountBytes + 1;
        const uint64_t records =
            file_.size() <= kCutHeaderBytes ? 0 : (file_.size() - kCutHeaderBytes) / kShortestRecord + 1;
        if (height_ > 0) {
            rows_.assign(static_cast<std::size_t>(std::min<uint64_t>(height_, records)) * width_, fill_);
        }
    }

    void run() {
        uint64_t pos = kCutHeaderBytes;
        const uint64_t size = file_.size();
        while (pos < size) {
            if (inOrder() && height_ > 0 && taken_.size() == height_) {
                break;  // every row: readers ignore what follows
            }
            if (size - pos < kRowCountBytes) {
                break;
            }
            if (taken_.size() >= maxRows_) {
                overLimit_ = true;  // more rows than the pixel limit lets an image hold
                break;
            }
            uint8_t* row = nextRow();
            const uint16_t count = cutRowByteCount(file_.data() + pos);
            uint32_t pixels = 0;
            if (count > 0 && pos + kRowCountBytes + count <= size && byCount(pos, count, row, pixels)) {
                const uint64_t next = pos + kRowCountBytes + count;
                if (!lastInOrder() && next != size && !plausible(next) &&
                    index_.pixelsAt(next, pos) == kNoRecord) {
                    // Its count leads to no record: one changed to a count
                    // that happens to decode. Its packets may say where it ends.
                    if (const std::optional<uint64_t> end = endByPackets(pos, size, row)) {
                        takeByPackets(pos, *end, row);
                        pos = *end;
                        continue;
                    }
                    byCount(pos, count, row, pixels);
                }
                take(pos, next, RescuedRow::Exact, pixels, row);
                pos = next;
                continue;
            }
            pos = damaged(pos, count, row);
        }
        end_ = inOrder() && height_ > 0 && taken_.size() == height_ ? pos : size;
    }

    const std::vector<Taken>& taken() const { return taken_; }
    const std::vector<Segment>& segments() const { return segments_; }
    std::vector<uint8_t>& rows() { return rows_; }
    // Where the walk's bytes end: the file's end, or the last row's record
    // when every row was found in order.
    uint64_t end() const { return end_; }
    // The most exact records that follow one another without a byte between.
    uint32_t longestRun() const { return longestRun_; }
    // The walk stopped at the pixel limit with records still to come.
    bool overLimit() const { return overLimit_; }

private:
    bool inOrder() const { return segments_.size() == 1; }
    bool lastInOrder() const { return inOrder() && height_ > 0 && taken_.size() + 1 == height_; }

    uint8_t* nextRow() {
        const std::size_t need = (taken_.size() + 1) * std::size_t{width_};
        if (rows_.size() < need) {
            rows_.resize(std::max(need, rows_.size() * 2), fill_);
        }
        return rows_.data() + taken_.size() * std::size_t{width_};
    }

    // The record at `pos` decoded by its count into `row`; its pixels.
    bool byCount(uint64_t pos, uint16_t count, uint8_t* row, uint32_t& pixels) {
        const uint8_t* packets = file_.data() + pos + kRowCountBytes;
        if (index_.covers(pos)) {
            pixels = index_.pixelsAt(pos, pos);
            return pixels != kNoRecord && decodeCutRow(count, packets, row, static_cast<uint16_t>(width_)) == 1;
        }
        if (decodeCutRow(count, packets, row, static_cast<uint16_t>(width_)) != 1) {
            return false;
        }
        pixels = cutRowPixels(count, packets);
        return true;
    }

    // A record whose count and end are sound; whether it decodes is asked
    // only where that matters.
    bool plausible(uint64_t pos) const {
        if (file_.size() - pos < kRowCountBytes) {
            return false;
        }
        const uint16_t count = cutRowByteCount(file_.data() + pos);
        return count > 0 && pos + kRowCountBytes + count <= file_.size() && isTerminator(file_[pos + 1 + count]);
    }

    // What follows a record that ends at `next` continues the layout: the
    // file's end, the last row, or a record that decodes.
    bool followed(uint64_t next, uint64_t low) {
        return next == file_.size() || lastInOrder() || index_.pixelsAt(next, low) != kNoRecord;
    }

    // The end of the record at `pos` by its packets, read up to `limit`:
    // they end at a terminator after the width's pixels, and a record
    // follows (after an empty packet before the terminator, too).
    std::optional<uint64_t> endByPackets(uint64_t pos, uint64_t limit, uint8_t* row) {
        scan_ = CutPacketScan{};
        const uint64_t packets = pos + kRowCountBytes;
        if (packets >= limit) {
            return std::nullopt;
        }
        scan_ = scanCutPackets(file_.data() + packets, std::min(limit - packets, kMaxPackets), row, width_);
        if (!scan_.terminated || scan_.pixels != width_) {
            return std::nullopt;
        }
        const uint64_t end = packets + scan_.bytes;
        if (followed(end, pos)) {
            return end;
        }
        if (end < file_.size() && isTerminator(file_[end]) && followed(end + 1, pos)) {
            return end + 1;
        }
        return std::nullopt;
    }

    // The record at `pos` does not decode by its count: by its packets, in
    // part with its count, or in part before a gap. The next record's offset.
    uint64_t damaged(uint64_t pos, uint16_t count, uint8_t* row) {
        const uint64_t size = file_.size();
        const uint64_t anchor = anchors_.next(pos + 1);
        if (const std::optional<uint64_t> end = endByPackets(pos, anchor, row)) {
            takeByPackets(pos, *end, row);
            return *end;
        }
        const uint64_t byCountEnd = pos + kRowCountBytes + count;
        if (count > 0 && byCountEnd <= anchor &&
            (byCountEnd == size || lastInOrder() || anchors_.chain(byCountEnd, 2, pos))) {
            // The count holds (no records show inside the bytes it claims,
            // and one follows them); the packets break. All but the
            // terminator may still be whole.
            const CutPacketScan scan = scanCutPackets(file_.data() + pos + kRowCountBytes, count - 1u, row, width_);
            const bool whole = !scan.terminated && scan.bytes + 1u == count && scan.pixels == width_;
            take(pos, byCountEnd, whole ? RescuedRow::Exact : partOf(scan), scan.pixels, row);
            return byCountEnd;
        }
        // Bytes that give no pixel may be no record at all (bytes added
        // between two): only a part of a row counts as one.
        const bool part = scan_.pixels > 0;
        if (part) {
            take(pos, pos + kRowCountBytes + scan_.bytes, RescuedRow::Partial, scan_.pixels, row);
        }
        if (anchor < size) {
            segments_.push_back(Segment{taken_.size(), anchor - pos, part});
        }
        return anchor;
    }

    // A record whose packets end where its count does not say: the count
    // was changed, or bytes went missing around it, whole records perhaps.
    // The rows after it start a stretch of their own, so that they can be
    // placed from the end; none is taken to be hidden there.
    void takeByPackets(uint64_t pos, uint64_t end, uint8_t* row) {
        take(pos, end, RescuedRow::Exact, width_, row);
        segments_.push_back(Segment{taken_.size(), 0, false, true});
    }

    static RescuedRow partOf(const CutPacketScan& scan) {
        return scan.pixels > 0 ? RescuedRow::Partial : RescuedRow::Filled;
    }

    // The row just decoded into `row`, of `pixels` pixels: an exact row
    // shorter than the width keeps the previous row's pixels after its own,
    // as a plain load gives it; a part of a row is filled.
    void take(uint64_t first, uint64_t end, RescuedRow kind, uint32_t pixels, uint8_t* row) {
        if (pixels < width_) {
            const std::size_t index = taken_.size();
            if (kind == RescuedRow::Exact && index > 0) {
                std::memcpy(row + pixels, row - width_ + pixels, width_ - pixels);
            } else if (kind == RescuedRow::Exact) {
                std::memset(row + pixels, 0, width_ - pixels);  // as a plain load's new row buffer
            } else {
                std::memset(row + pixels, fill_, width_ - pixels);
            }
        }
        const bool adjacent = !taken_.empty() && taken_.back().end == first && taken_.back().kind == RescuedRow::Exact;
        if (kind == RescuedRow::Exact) {
            run_ = adjacent ? run_ + 1 : 1;
            longestRun_ = std::max(longestRun_, run_);
        }
        taken_.push_back(Taken{first, kind == RescuedRow::Filled ? first : end, kind});
    }

    std::span<const uint8_t> file_;
    uint32_t width_;
    uint32_t height_;
    uint8_t fill_;
    uint64_t maxRows_;
    RecordIndex index_;
    Anchors anchors_;
    CutPacketScan scan_;
    std::vector<Taken> taken_;
    std::vector<Segment> segments_{Segment{}};
    std::vector<uint8_t> rows_;
    uint64_t end_ = 0;
    uint32_t run_ = 0;
    uint32_t longestRun_ = 0;
    bool overLimit_ = false;
};

// The width that the rows decode to, where the header's is 0 or too small:
// the most pixels of the records from the first anchor on (up to 64 of
// them). Nothing when no record decodes.
std::optional<uint32_t> decodedWidth(std::span<const uint8_t> file) {
    RecordIndex index(file, kMaxCutDimension);
    Anchors anchors(file, index, kMaxCutDimension);
    uint64_t at = anchors.next(kCutHeaderBytes);
    uint32_t widest = 0;
    for (int k = 0; k < 64 && at < file.size(); ++k) {
        const uint32_t pixels = index.pixelsAt(at, at);
        if (pixels == kNoRecord) {
            break;
        }
        widest = std::max(widest, pixels);
        at += kRowCountBytes + cutRowByteCount(file.data() + at);
    }
    return widest > 0 ? std::optional<uint32_t>(widest) : std::nullopt;
}

// Whether the rows from the header on decode to more pixels than `width`:
// most of the first few records that decode at all.
bool widthContradicted(std::span<const uint8_t> file, uint32_t width, uint32_t height) {
    std::vector<uint8_t> row(kMaxCutDimension);
    uint64_t at = kCutHeaderBytes;
    uint32_t decoded = 0;
    uint32_t wider = 0;
    for (uint32_t k = 0; k < 8 && k < height && file.size() - at >= kRowCountBytes; ++k) {
        const uint16_t count = cutRowByteCount(file.data() + at);
        const uint8_t* packets = file.data() + at + kRowCountBytes;
        if (count == 0 || at + kRowCountBytes + count > file.size() ||
            decodeCutRow(count, packets, row.data(), static_cast<uint16_t>(kMaxCutDimension)) != 1) {
            break;
        }
        ++decoded;
        wider += cutRowPixels(count, packets) > width ? 1 : 0;
        at += kRowCountBytes + count;
    }
    return decoded >= std::min<uint32_t>(kAnchorRecords, height) && wider * 2 > decoded;
}

// The rows of the records, placed: each stretch after the one before, the
// rows a gap held estimated from its size against the mean record's; the
// last from the end when the file ends on a whole record.
struct Placement {
    std::vector<uint64_t> starts;  // the row of each stretch's first record
    uint32_t height = 0;
    RowPlacement how = RowPlacement::InOrder;
};

Placement place(const Walk& walk, uint32_t height, uint64_t fileSize) {
    const std::vector<Taken>& taken = walk.taken();
    const std::vector<Segment>& segments = walk.segments();
    Placement placement;
    uint64_t exactBytes = 0;
    uint64_t exact = 0;
    for (const Taken& record : taken) {
        if (record.kind == RescuedRow::Exact) {
            exactBytes += record.end - record.first;
            ++exact;
        }
    }
    const double mean = exact > 0 ? static_cast<double>(exactBytes) / static_cast<double>(exact) : 0.0;
    const auto recordsOf = [&](std::size_t s) {
        const std::size_t last = s + 1 < segments.size() ? segments[s + 1].firstRecord : taken.size();
        return static_cast<uint64_t>(last - segments[s].firstRecord);
    };
    // The rows on either side of a gap are most like the rows it held: the
    // mean of up to kNear exact records each side, where there are some.
    constexpr std::size_t kNear = 8;
    const auto meanNear = [&](std::size_t record) {
        uint64_t bytes = 0;
        uint64_t count = 0;
        for (std::size_t k = record, seen = 0; k > 0 && seen < kNear; --k, ++seen) {
            if (taken[k - 1].kind == RescuedRow::Exact) {
                bytes += taken[k - 1].end - taken[k - 1].first;
                ++count;
            }
        }
        for (std::size_t k = record, seen = 0; k < taken.size() && seen < kNear; ++k, ++seen) {
            if (taken[k].kind == RescuedRow::Exact) {
                bytes += taken[k].end - taken[k].first;
                ++count;
            }
        }
        return count > 0 ? static_cast<double>(bytes) / static_cast<double>(count) : mean;
    };
    placement.starts.push_back(0);
    std::vector<uint64_t> hiddenRows(segments.size(), 0);
    for (std::size_t s = 1; s < segments.size(); ++s) {
        const double near = meanNear(segments[s].firstRecord);
        const double held = near > 0 ? static_cast<double>(segments[s].gap) / near : 1.0;
        const double part = segments[s].afterPart ? 1.0 : 0.0;
        const auto hidden = static_cast<uint64_t>(std::max(0.0, static_cast<double>(std::llround(held)) - part));
        hiddenRows[s] = hidden;
        placement.starts.push_back(placement.starts[s - 1] + recordsOf(s - 1) + hidden);
        placement.how = RowPlacement::BySize;
    }
    const std::size_t last = segments.size() - 1;
    const uint64_t byRecords = placement.starts[last] + recordsOf(last);
    placement.height = height > 0 ? height : static_cast<uint32_t>(std::min<uint64_t>(byRecords, kMaxCutDimension));
    const bool endsWhole = !taken.empty() && taken.back().end == fileSize && taken.back().kind == RescuedRow::Exact;
    if (last > 0 && height > 0 && endsWhole && recordsOf(last) <= height) {
        // The last stretch ends at the last row. The stretches before it,
        // placed by size, move up where they would overlap it or where they
        // join it (no gap, or one too small to have held a row), as far as
        // the first stretch, which is in place; a part of
        // a row that ends a stretch may be overlapped (the rows that
        // follow it are the surer).
        const auto trailingParts = [&](std::size_t s) {
            uint64_t parts = 0;
            const std::size_t first = segments[s].firstRecord;
            for (std::size_t k = first + recordsOf(s); k > first && taken[k - 1].kind != RescuedRow::Exact; --k) {
                ++parts;
            }
            return parts;
        };
        std::vector<uint64_t> starts = placement.starts;
        starts[last] = height - recordsOf(last);
        bool fits = true;
        for (std::size_t s = last; s-- > 0 && fits;) {
            const uint64_t firm = recordsOf(s) - trailingParts(s);
            if (s == 0) {
                fits = starts[1] >= firm;
            } else if (segments[s + 1].joined || hiddenRows[s + 1] == 0 || starts[s] + firm > starts[s + 1]) {
                fits = starts[s + 1] >= recordsOf(s) &&
                       starts[s + 1] - recordsOf(s) + (recordsOf(s) - firm) >= starts[s - 1] + recordsOf(s - 1) -
                                                                                  trailingParts(s - 1);
                starts[s] = fits ? starts[s + 1] - recordsOf(s) : starts[s];
            }
        }
        if (fits) {
            placement.starts = std::move(starts);
            placement.how = RowPlacement::FromEnd;
        }
    }
    // Stretches that each follow the one before with no gap between (only
    // records taken by their packets): no gap hid rows.
    bool inOrder = true;
    for (std::size_t s = 1; s < segments.size(); ++s) {
        inOrder = inOrder && segments[s].joined && placement.starts[s] == placement.starts[s - 1] + recordsOf(s - 1);
    }
    if (inOrder) {
        placement.how = RowPlacement::InOrder;
    }
    return placement;
}

// The bytes from the header to `end` that no placed record covers.
std::vector<ByteRange> skippedBytes(const std::vector<Taken>& taken, const std::vector<bool>& placed, uint64_t end) {
    std::vector<ByteRange> skipped;
    uint64_t at = kCutHeaderBytes;
    const auto skip = [&](uint64_t upTo) {
        if (upTo > at) {
            if (!skipped.empty() && skipped.back().last + 1 == at) {
                skipped.back().last = upTo - 1;
            } else {
                skipped.push_back(ByteRange{at, upTo - 1});
            }
        }
    };
    for (std::size_t k = 0; k < taken.size(); ++k) {
        if (!placed[k] || taken[k].end == taken[k].first) {
            continue;
        }
        skip(taken[k].first);
        at = std::max(at, taken[k].end);
    }
    skip(end);
    return skipped;
}

}  // namespace

Outcome rescueCut(std::span<const uint8_t> file, uint8_t fill, uint64_t maxPixels) {
    Outcome outcome;
    if (file.size() < kCutHeaderBytes) {
        return outcome;
    }
    const CutHeader header = parseCutHeader(file.data());
    RescueReport report;
    if (header.reserved != 0) {
        report.headerReserved = header.reserved;
    }
    uint32_t width = header.width;
    if (width == 0 || widthContradicted(file, width, header.height == 0 ? kAnchorRecords : header.height)) {
        const std::optional<uint32_t> decoded = decodedWidth(file);
        if (!decoded) {
            return outcome;
        }
        if (*decoded != width) {
            report.headerWidth = header.width;
            width = *decoded;
        }
    }
    if (header.height > 0 && maxPixels != 0 && uint64_t{width} * header.height > maxPixels) {
        // Too large to rescue, unless it is no CUT file at all: then it is
        // refused as that, as a plain load refuses it.
        RecordIndex index(file, width);
        Anchors anchors(file, index, width);
        if (anchors.next(kCutHeaderBytes) == file.size()) {
            return outcome;
        }
        outcome.tooLarge = true;
        outcome.width = width;
        outcome.height = header.height;
        return outcome;
    }
    Walk walk(file, width, header.height, fill, maxPixels);
    walk.run();
    const std::vector<Taken>& taken = walk.taken();
    const Placement placement = place(walk, header.height, file.size());
    const uint32_t height = placement.height;
    if (header.height == 0) {
        report.headerHeight = header.height;
    }
    // No CUT structure: too few records in a row decode to tell a CUT file
    // from other bytes.
    if (height == 0 || walk.longestRun() < std::min<uint32_t>(kAnchorRecords, height)) {
        return outcome;
    }
    if (walk.overLimit() || (maxPixels != 0 && uint64_t{width} * height > maxPixels)) {
        outcome.tooLarge = true;
        outcome.width = width;
        outcome.height = walk.overLimit() ? std::max<uint32_t>(height, static_cast<uint32_t>(maxPixels / width) + 1)
                                          : height;
        return outcome;
    }
    // Each record's row; a row that two records claim keeps the first.
    const std::vector<Segment>& segments = walk.segments();
    std::vector<uint64_t> rowOf(taken.size(), UINT64_MAX);
    std::vector<bool> placed(taken.size(), false);
    report.rows.assign(height, RescuedRow::Filled);
    std::vector<bool> claimed(height, false);
    bool moved = false;
    // The exact rows first: a part of a row gives way to one.
    for (const bool exact : {true, false}) {
        for (std::size_t s = 0; s < segments.size(); ++s) {
            const std::size_t last = s + 1 < segments.size() ? segments[s + 1].firstRecord : taken.size();
            for (std::size_t k = segments[s].firstRecord; k < last; ++k) {
                const uint64_t row = placement.starts[s] + (k - segments[s].firstRecord);
                if (row >= height || claimed[row] || taken[k].kind == RescuedRow::Filled ||
                    (taken[k].kind == RescuedRow::Exact) != exact) {
                    continue;
                }
                claimed[row] = true;
                placed[k] = true;
                rowOf[k] = row;
                report.rows[row] = taken[k].kind;
                moved = moved || row != k;
            }
        }
    }
    std::vector<uint8_t>& decoded = walk.rows();
    Rescued rescued;
    const std::size_t bytes = std::size_t{width} * height;
    if (!moved) {
        // Every row where the walk decoded it; the rows after its last are
        // filled, the one it tried last included.
        const std::size_t takenBytes = std::min(bytes, taken.size() * std::size_t{width});
        std::fill(decoded.begin() + static_cast<std::ptrdiff_t>(std::min(takenBytes, decoded.size())),
                  decoded.begin() + static_cast<std::ptrdiff_t>(std::min(bytes, decoded.size())), fill);
        decoded.resize(bytes, fill);
        for (std::size_t k = 0; k < taken.size() && k < height; ++k) {
            if (!placed[k]) {
                std::memset(decoded.data() + k * width, fill, width);
            }
        }
        rescued.indices = std::move(decoded);
    } else {
        rescued.indices.assign(bytes, fill);
        for (std::size_t k = 0; k < taken.size(); ++k) {
            if (placed[k]) {
                std::memcpy(rescued.indices.data() + rowOf[k] * width, decoded.data() + k * width, width);
            }
        }
    }
    for (const RescuedRow row : report.rows) {
        report.rowsExact += row == RescuedRow::Exact ? 1 : 0;
        report.rowsPartial += row == RescuedRow::Partial ? 1 : 0;
        report.rowsFilled += row == RescuedRow::Filled ? 1 : 0;
    }
    if (header.height != 0 && header.height != height) {
        report.headerHeight = header.height;
    }
    report.width = width;
    report.height = height;
    report.placement = placement.how;
    report.skipped = skippedBytes(taken, placed, walk.end());
    rescued.report = std::move(report);
    outcome.width = width;
    outcome.height = height;
    outcome.image = std::move(rescued);
    return outcome;
}


std::vector<ByteRange> rowRuns(const std::vector<RescuedRow>& rows, RescuedRow kind) {
    std::vector<ByteRange> runs;
    for (std::size_t row = 0; row < rows.size(); ++row) {
        if (rows[row] != kind) {
            continue;
        }
        if (!runs.empty() && runs.back().last + 1 == row) {
            runs.back().last = row;
        } else {
            runs.push_back(ByteRange{row, row});
        }
    }
    return runs;
}

}  // namespace rescue

namespace {

void appendRuns(std::string& json, const char* key, const std::vector<ByteRange>& runs) {
    json += ",\"";
    json += key;
    json += "\":[";
    for (std::size_t i = 0; i < runs.size(); ++i) {
        json += i == 0 ? "[" : ",[";
        json += std::to_string(runs[i].first) + "," + std::to_string(runs[i].last) + "]";
    }
    json += "]";
}

}  // namespace

std::string rescueJson(const RescueReport& report) {
    std::string json = "{\"width\":" + std::to_string(report.width) + ",\"height\":" + std::to_string(report.height) +
                       ",\"rows_exact\":" + std::to_string(report.rowsExact) +
                       ",\"rows_partial\":" + std::to_string(report.rowsPartial) +
                       ",\"rows_filled\":" + std::to_string(report.rowsFilled);
    appendRuns(json, "partial_rows", rescue::rowRuns(report.rows, RescuedRow::Partial));
    appendRuns(json, "filled_rows", rescue::rowRuns(report.rows, RescuedRow::Filled));
    appendRuns(json, "skipped", report.skipped);
    json += ",\"placement\":\"";
    json += sentences::placementWords(report.placement);
    json += "\",\"replaced\":{";
    std::string replaced;
    const auto replace = [&](const char* field, const std::optional<uint16_t>& old) {
        if (old) {
            replaced += replaced.empty() ? "\"" : ",\"";
            replaced += std::string(field) + "\":" + std::to_string(*old);
        }
    };
    replace("width", report.headerWidth);
    replace("height", report.headerHeight);
    replace("reserved", report.headerReserved);
    json += replaced + "}}";
    return json;
}

}  // namespace drhalo
