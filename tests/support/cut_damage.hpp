// Damages that an archive's CUT files meet, applied to images made in code:
// a file cut short, a byte changed in a packet, a byte count or a
// terminator, a 512-byte sector zeroed or overwritten, bytes lost or added,
// a header field changed, two at once. Each damaged file knows which row
// records the damage touched. Shared by the rescue's tests and its
// benchmark, which measure against the same damages.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "codec.hpp"
#include "drhalo/host.hpp"
#include "seeded_random.hpp"

namespace halotest::damage {

using Bytes = std::vector<uint8_t>;

constexpr uint64_t kHeaderBytes = 6;

// The same cases on every machine.
using Random = halotest::SeededRandom;

enum class Look { Photo, Paint };

struct Picture {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> indices;
    Bytes cut;
    // Each row's record, [start, end) in the file.
    std::vector<std::pair<uint64_t, uint64_t>> records;

    std::vector<uint8_t> row(uint32_t r) const {
        return {indices.begin() + std::size_t{r} * width, indices.begin() + std::size_t{r + 1} * width};
    }
};

// Photo-like: a dithered gradient, nearly all literals. Paint-like: spans of
// a few colours, most rows like the one above.
inline Picture makePicture(const drhalo::Module& module, Look look, uint32_t width, uint32_t height, uint64_t seed) {
    Picture picture;
    picture.width = width;
    picture.height = height;
    picture.indices.resize(std::size_t{width} * height);
    Random random(seed);
    for (uint32_t y = 0; y < height; ++y) {
        uint8_t* row = picture.indices.data() + std::size_t{y} * width;
        if (look == Look::Photo) {
            for (uint32_t x = 0; x < width; ++x) {
                row[x] = static_cast<uint8_t>((x * 3 + y * 2) / 8 + random.below(4));
            }
        } else if (y > 0 && random.below(3) == 0) {
            std::memcpy(row, row - width, width);
        } else {
            for (uint32_t x = 0; x < width;) {
                const uint32_t span = std::min(width - x, 1 + random.below(random.below(4) == 0 ? 3 : 80));
                std::memset(row + x, static_cast<int>(random.below(12) * 17), span);
                x += span;
            }
        }
    }
    drhalo::Image image;
    image.width = width;
    image.height = height;
    image.indices = picture.indices;
    image.palette = drhalo::greyColours();
    auto saved = drhalo::saveImageToMemory(module, image);
    picture.cut = saved.ok() ? saved->cut : Bytes{};
    uint64_t at = kHeaderBytes;
    for (uint32_t y = 0; y < height && at + 2 <= picture.cut.size(); ++y) {
        const uint64_t end = at + 2 + (picture.cut[at] | (picture.cut[at + 1] << 8));
        picture.records.emplace_back(at, end);
        at = end;
    }
    return picture;
}

enum class Damage {
    Cut,
    PacketByte,
    CountByte,
    TerminatorByte,
    SectorZeroed,
    SectorRandom,
    Deleted,
    Inserted,
    WidthSmaller,
    WidthZero,
    WidthLarger,
    HeightLarger,
    HeightSmaller,
    HeightZero,
    Reserved,
    TwoDamages,
};

inline const char* damageName(Damage damage) {
    switch (damage) {
        case Damage::Cut: return "Cut";
        case Damage::PacketByte: return "PacketByte";
        case Damage::CountByte: return "CountByte";
        case Damage::TerminatorByte: return "TerminatorByte";
        case Damage::SectorZeroed: return "SectorZeroed";
        case Damage::SectorRandom: return "SectorRandom";
        case Damage::Deleted: return "Deleted";
        case Damage::Inserted: return "Inserted";
        case Damage::WidthSmaller: return "WidthSmaller";
        case Damage::WidthZero: return "WidthZero";
        case Damage::WidthLarger: return "WidthLarger";
        case Damage::HeightLarger: return "HeightLarger";
        case Damage::HeightSmaller: return "HeightSmaller";
        case Damage::HeightZero: return "HeightZero";
        case Damage::Reserved: return "Reserved";
        case Damage::TwoDamages: return "TwoDamages";
    }
    return "?";
}

// A damaged file and what it knows of the damage: the rows whose records
// it touched, and what the header now says.
struct Damaged {
    Bytes bytes;
    std::set<uint32_t> touched;
    uint32_t headerWidth = 0;
    uint32_t headerHeight = 0;
    std::string what;
};

inline void putLe16(Bytes& bytes, std::size_t at, uint32_t value) {
    bytes[at] = static_cast<uint8_t>(value);
    bytes[at + 1] = static_cast<uint8_t>(value >> 8);
}

// The rows whose records hold a byte of [first, end).
inline void touch(const Picture& picture, uint64_t first, uint64_t end, std::set<uint32_t>& touched) {
    for (uint32_t r = 0; r < picture.records.size(); ++r) {
        if (picture.records[r].first < end && picture.records[r].second > first) {
            touched.insert(r);
        }
    }
}

// One damage of the bytes at an offset of its own choosing inside rows
// [firstRow, lastRow], so that a second damage can be put after it.
inline void damageRows(const Picture& picture, Damage damage, Random& random, uint32_t firstRow, uint32_t lastRow,
                Damaged& out) {
    const uint32_t r = firstRow + random.below(lastRow - firstRow + 1);
    const auto [start, end] = picture.records[r];
    Bytes& bytes = out.bytes;
    switch (damage) {
        case Damage::PacketByte: {
            // A byte between the count and the terminator, where there is one.
            const uint64_t at = end - start > 3 ? start + 2 + random.below(end - start - 3) : start + 2;
            bytes[at] = static_cast<uint8_t>(bytes[at] ^ (1 + random.below(255)));
            touch(picture, at, at + 1, out.touched);
            out.what = "packet byte at " + std::to_string(at);
            break;
        }
        case Damage::CountByte: {
            const uint64_t at = start + random.below(2);
            bytes[at] = static_cast<uint8_t>(bytes[at] ^ (1u << random.below(8)));
            touch(picture, at, at + 1, out.touched);
            out.what = "count byte at " + std::to_string(at);
            break;
        }
        case Damage::TerminatorByte: {
            bytes[end - 1] = static_cast<uint8_t>(bytes[end - 1] ^ (1 + random.below(127)));
            touch(picture, end - 1, end, out.touched);
            out.what = "terminator at " + std::to_string(end - 1);
            break;
        }
        case Damage::SectorZeroed:
        case Damage::SectorRandom: {
            // The sector of the file that holds a byte of the row.
            const uint64_t at = (start + random.below(end - start)) / 512 * 512;
            const uint64_t first = std::max<uint64_t>(at, kHeaderBytes);
            const uint64_t last = std::min<uint64_t>(at + 512, bytes.size());
            for (uint64_t k = first; k < last; ++k) {
                bytes[k] = damage == Damage::SectorZeroed ? 0 : static_cast<uint8_t>(random.next());
            }
            touch(picture, first, last, out.touched);
            out.what = "sector at " + std::to_string(at);
            break;
        }
        case Damage::Deleted: {
            uint64_t count = 1 + random.below(16);
            const uint64_t at = start + random.below(end - start);
            // Whole records lost leave no trace: no reader can tell them from
            // an image of fewer rows. Lose a byte more.
            for (const auto& record : picture.records) {
                count += record.first == at + count && at == start ? 1 : 0;
            }
            const uint64_t last = std::min<uint64_t>(at + count, bytes.size());
            bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin() + static_cast<std::ptrdiff_t>(last));
            touch(picture, at, last, out.touched);
            out.what = std::to_string(last - at) + " bytes deleted at " + std::to_string(at);
            break;
        }
        case Damage::Inserted: {
            const uint64_t count = 1 + random.below(16);
            const uint64_t at = start + random.below(end - start);
            Bytes added(count);
            for (uint8_t& byte : added) {
                byte = static_cast<uint8_t>(random.next());
            }
            bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), added.begin(), added.end());
            touch(picture, at, at + 1, out.touched);
            out.what = std::to_string(count) + " bytes inserted at " + std::to_string(at);
            break;
        }
        default:
            break;
    }
}

inline Damaged applyDamage(const Picture& picture, Damage damage, uint64_t seed) {
    Random random(seed * 7919 + static_cast<uint64_t>(damage));
    Damaged out;
    out.bytes = picture.cut;
    out.headerWidth = picture.width;
    out.headerHeight = picture.height;
    const uint32_t rows = picture.height;
    switch (damage) {
        case Damage::Cut: {
            // Past the fourth row, so that the layout shows.
            const uint64_t from = picture.records[std::min<uint32_t>(4, rows - 1)].second;
            const uint64_t at = from + random.below(picture.cut.size() - from);
            out.bytes.resize(at);
            touch(picture, at, UINT64_MAX, out.touched);
            out.what = "cut at " + std::to_string(at);
            break;
        }
        case Damage::WidthSmaller:
        case Damage::WidthZero:
        case Damage::WidthLarger: {
            const uint32_t width = damage == Damage::WidthZero      ? 0
                                   : damage == Damage::WidthSmaller ? picture.width / 2
                                                                    : std::min<uint32_t>(picture.width + 7, 65535);
            putLe16(out.bytes, 0, width);
            out.headerWidth = width;
            out.what = "width " + std::to_string(width);
            break;
        }
        case Damage::HeightLarger:
        case Damage::HeightSmaller:
        case Damage::HeightZero: {
            const uint32_t height = damage == Damage::HeightZero      ? 0
                                    : damage == Damage::HeightSmaller ? std::max<uint32_t>(rows / 2, 4)
                                                                      : rows + 10;
            putLe16(out.bytes, 2, height);
            out.headerHeight = height;
            out.what = "height " + std::to_string(height);
            break;
        }
        case Damage::Reserved:
            putLe16(out.bytes, 4, 1 + random.below(0xFFFE));
            out.what = "reserved word";
            break;
        case Damage::TwoDamages: {
            // The later first, so that the earlier one's offsets still hold.
            const Damage kinds[] = {Damage::PacketByte,   Damage::CountByte,    Damage::TerminatorByte,
                                    Damage::SectorZeroed, Damage::SectorRandom, Damage::Deleted,
                                    Damage::Inserted};
            const Damage second = kinds[random.below(std::size(kinds))];
            const Damage first = kinds[random.below(std::size(kinds))];
            const uint32_t middle = rows / 2;
            Damaged later;
            later.bytes = out.bytes;
            damageRows(picture, second, random, middle + 1, rows - 1, later);
            // A sector of a few wide rows may reach back: keep the first damage before it.
            const uint32_t limit = later.touched.empty() ? middle : std::min(middle, *later.touched.begin() - 1);
            out.bytes = later.bytes;
            damageRows(picture, first, random, 0, std::max<uint32_t>(limit, 1) - 1, out);
            out.touched.insert(later.touched.begin(), later.touched.end());
            out.what += " and " + later.what;
            break;
        }
        default:
            damageRows(picture, damage, random, 0, rows - 1, out);
            break;
    }
    return out;
}

// Whether the bytes after the header are whole records that decode within
// `width`, up to the end: a damage that leaves that (whole records lost, or
// one made of the bytes of others) leaves no trace of where it was.
inline bool wholeRecords(const Bytes& bytes, uint32_t width) {
    std::vector<uint8_t> row(width);
    uint64_t at = kHeaderBytes;
    while (at + 2 <= bytes.size()) {
        const uint16_t count = static_cast<uint16_t>(bytes[at] | (bytes[at + 1] << 8));
        if (count == 0 || at + 2 + count > bytes.size() ||
            drhalo::decodeCutRow(count, bytes.data() + at + 2, row.data(), static_cast<uint16_t>(width)) != 1) {
            return false;
        }
        at += 2 + count;
    }
    return at == bytes.size();
}


}  // namespace halotest::damage
