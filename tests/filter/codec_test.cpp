// The row codec: decodeCutRow on hand-made records and on random records with
// guarded buffers, encodeCutRow on rows whose records the format fixes, and
// properties of the encoder over many widths and contents.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "codec.hpp"

namespace {

using Bytes = std::vector<uint8_t>;
using drhalo::cutRowWorstCase;
using drhalo::decodeCutRow;
using drhalo::encodeCutRow;

constexpr uint8_t kUntouched = 0xCC;
constexpr std::size_t kGuardBytes = 32;

Bytes repeat(std::size_t count, uint8_t value) {
    return Bytes(count, value);
}

// first, first + 1, ... (wrapping at 256): no two neighbours are equal.
Bytes ascending(std::size_t count, uint8_t first = 1) {
    Bytes bytes(count);
    for (std::size_t i = 0; i < count; ++i) {
        bytes[i] = static_cast<uint8_t>(first + i);
    }
    return bytes;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

std::string hex(const Bytes& bytes, std::size_t limit = 48) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < bytes.size() && i < limit; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
        out += ' ';
    }
    if (bytes.size() > limit) {
        out += "... (" + std::to_string(bytes.size()) + " bytes)";
    }
    return out;
}

// What one decode did: the result and the row buffer, capacity bytes plus a
// guard, all starting as kUntouched. The packets sit in a heap block of
// exactly byteCount bytes, so a sanitizer build sees any read past them.
struct Decoded {
    int32_t result = 0;
    Bytes row;    // capacity bytes
    Bytes guard;  // the bytes after capacity
};

Decoded decode(const Bytes& record, uint16_t capacity, std::optional<uint16_t> byteCount = std::nullopt) {
    const uint16_t count = byteCount.value_or(static_cast<uint16_t>(record.size()));
    const auto packets = std::make_unique<uint8_t[]>(std::max<std::size_t>(count, 1));
    std::copy_n(record.begin(), std::min<std::size_t>(count, record.size()), packets.get());
    Bytes buffer(std::size_t{capacity} + kGuardBytes, kUntouched);
    Decoded out;
    out.result = decodeCutRow(count, packets.get(), buffer.data(), capacity);
    out.row.assign(buffer.begin(), buffer.begin() + capacity);
    out.guard.assign(buffer.begin() + capacity, buffer.end());
    return out;
}

// ---------------------------------------------------------------------------
// decodeCutRow

struct DecodeCase {
    const char* name;
    Bytes record;
    uint16_t capacity;
    bool accepted;
    Bytes pixels;  // what an accepted record produces
};

TEST(DecodeCutRow, RecordsOfTheFormat) {
    const Bytes literal127 = ascending(127);
    const std::vector<DecodeCase> cases = {
        {"terminator alone", {0x00}, 8, true, {}},
        {"terminator 0x80 alone", {0x80}, 8, true, {}},
        {"empty literal, terminator", {0x00, 0x00}, 8, true, {}},
        {"empty literal, terminator 0x80", {0x00, 0x80}, 8, true, {}},
        {"empty run consumes its value", {0x80, 0x05, 0x00}, 8, true, {}},
        {"runs of the 3x2 example", {0x82, 0x05, 0x81, 0x06, 0x00}, 3, true, {0x05, 0x05, 0x06}},
        {"literal of the 3x2 example", {0x03, 0x07, 0x08, 0x09, 0x00}, 3, true, {0x07, 0x08, 0x09}},
        {"run, literal, run, empty literal",
         {0x83, 0x10, 0x03, 0x20, 0x30, 0x30, 0x84, 0x40, 0x00, 0x00},
         10,
         true,
         {0x10, 0x10, 0x10, 0x20, 0x30, 0x30, 0x40, 0x40, 0x40, 0x40}},
        {"short row leaves the rest", {0x83, 0x05, 0x00}, 4, true, {0x05, 0x05, 0x05}},
        {"exactly capacity", {0x84, 0x05, 0x00}, 4, true, {0x05, 0x05, 0x05, 0x05}},
        {"one past capacity", {0x85, 0x05, 0x00}, 4, false, {}},
        {"run of 127 at capacity 127", {0xFF, 0x07, 0x00}, 127, true, repeat(127, 0x07)},
        {"run of 127 at capacity 126", {0xFF, 0x07, 0x00}, 126, false, {}},
        {"literal of 127", cat({{0x7F}, literal127, {0x00}}), 127, true, literal127},
        {"literal data is never a control byte", {0x01, 0x80, 0x00}, 1, true, {0x80}},
        {"literal data may be zero", {0x02, 0x00, 0x00, 0x00}, 2, true, {0x00, 0x00}},
        {"run value may be zero", {0x82, 0x00, 0x80}, 2, true, {0x00, 0x00}},
        {"empty literal before the terminator", {0x02, 0x01, 0x02, 0x00, 0x00}, 2, true, {0x01, 0x02}},
        {"capacity 0, empty literal", {0x00, 0x00}, 0, true, {}},
        {"capacity 0, one pixel", {0x81, 0x05, 0x00}, 0, false, {}},
        {"last byte has a count", {0x02, 0x01, 0x02, 0x81}, 8, false, {}},
        {"last byte 01", {0x01}, 8, false, {}},
        {"last byte 7F", {0x81, 0x05, 0x7F}, 8, false, {}},
        {"last byte 81", {0x81, 0x05, 0x81}, 8, false, {}},
        {"last byte FF", {0x01, 0x05, 0xFF}, 8, false, {}},
        {"last byte 40", {0x81, 0x05, 0x40}, 8, false, {}},
        {"last byte C0", {0xC0}, 8, false, {}},
        {"run value would be the terminator", {0x80, 0x00}, 8, false, {}},
        {"run of 3 with no value", {0x83, 0x00}, 8, false, {}},
        {"run value cut after a literal", {0x01, 0x05, 0x82, 0x00}, 8, false, {}},
        {"literal takes the terminator", {0x03, 0x01, 0x02, 0x00}, 8, false, {}},
        {"literal reaches the terminator", {0x02, 0x01, 0x00}, 8, false, {}},
        {"literal runs past the end", {0x7F, 0x01, 0x00}, 200, false, {}},
    };
    for (const DecodeCase& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ": " + hex(c.record) + "capacity " + std::to_string(c.capacity));
        const Decoded got = decode(c.record, c.capacity);
        EXPECT_EQ(got.result, c.accepted ? 1 : 0);
        EXPECT_EQ(got.guard, repeat(kGuardBytes, kUntouched)) << "stored at or past capacity";
        if (c.accepted) {
            const Bytes want = cat({c.pixels, repeat(c.capacity - c.pixels.size(), kUntouched)});
            EXPECT_EQ(hex(got.row), hex(want));
        }
    }
}

TEST(DecodeCutRow, ByteCountZeroFailsWithoutReading) {
    const Bytes record = {0x81, 0x05, 0x00};
    const Decoded got = decode(record, 8, uint16_t{0});
    EXPECT_EQ(got.result, 0);
    EXPECT_EQ(got.row, repeat(8, kUntouched));
}

TEST(DecodeCutRow, ReadsOnlyTheGivenByteCount) {
    // The same bytes with a shorter count: the byte at count - 1 is then the
    // terminator, and what follows it must make no difference.
    const Bytes record = {0x82, 0x05, 0x00, 0x83, 0x06, 0x00};
    const Decoded got = decode(record, 8, uint16_t{3});
    EXPECT_EQ(got.result, 1);
    EXPECT_EQ(hex(got.row), hex(cat({{0x05, 0x05}, repeat(6, kUntouched)})));
}

// Records of run packets FF 07 (127 pixels each), one run of `tail` pixels and
// the terminator; at capacity 65535 the write position must not wrap.
Bytes longRunRecord(std::size_t fullRuns, uint8_t tail) {
    Bytes record;
    for (std::size_t i = 0; i < fullRuns; ++i) {
        record.push_back(0xFF);
        record.push_back(0x07);
    }
    if (tail > 0) {
        record.push_back(static_cast<uint8_t>(0x80 | tail));
        record.push_back(0x07);
    }
    record.push_back(0x00);
    return record;
}

TEST(DecodeCutRow, SixteenBitCapacityEdge) {
    struct Case {
        std::size_t fullRuns;
        uint8_t tail;
        bool accepted;
    };
    // 516 x 127 = 65532 pixels.
    const std::vector<Case> cases = {
        {516, 3, true},    // 65535 pixels: exactly the capacity
        {516, 4, false},   // 65536 pixels: one past
        {517, 0, false},   // 65659 pixels
        {600, 0, false},   // far past: a 16-bit write position would wrap
    };
    for (const Case& c : cases) {
        const std::size_t pixels = c.fullRuns * 127 + c.tail;
        SCOPED_TRACE(std::to_string(pixels) + " pixels at capacity 65535");
        const Decoded got = decode(longRunRecord(c.fullRuns, c.tail), 65535);
        EXPECT_EQ(got.result, c.accepted ? 1 : 0);
        EXPECT_EQ(got.guard, repeat(kGuardBytes, kUntouched));
        if (c.accepted) {
            EXPECT_EQ(got.row, repeat(65535, 0x07));
        } else {
            // A wrapped position would store again at the start; the first
            // pixels may be there, but nothing other than the run's value.
            EXPECT_TRUE(std::all_of(got.row.begin(), got.row.end(),
                                    [](uint8_t b) { return b == 0x07 || b == kUntouched; }));
        }
    }
}

// A random record built packet by packet, so that what it decodes to, and
// where each packet starts, are known without decoding it.
struct BuiltRecord {
    Bytes bytes;                      // packets and terminator
    Bytes pixels;                     // what the whole record produces
    std::vector<std::size_t> starts;  // the offset of every packet, and of the terminator
    std::vector<std::size_t> pixelsBefore;  // pixels produced before each of those offsets
};

BuiltRecord buildRandomRecord(std::mt19937& random) {
    BuiltRecord built;
    const int packets = static_cast<int>(random() % 12);
    for (int p = 0; p < packets; ++p) {
        built.starts.push_back(built.bytes.size());
        built.pixelsBefore.push_back(built.pixels.size());
        // Counts favour the edges: 0, 1, 126, 127.
        static const uint8_t kCounts[] = {0, 1, 2, 3, 5, 17, 126, 127};
        const uint8_t count = random() % 3 == 0 ? kCounts[random() % 8] : static_cast<uint8_t>(random() % 128);
        if (random() % 2 == 0) {
            const auto value = static_cast<uint8_t>(random());
            built.bytes.push_back(static_cast<uint8_t>(0x80 | count));
            built.bytes.push_back(value);
            built.pixels.insert(built.pixels.end(), count, value);
        } else {
            built.bytes.push_back(count);
            for (uint8_t i = 0; i < count; ++i) {
                // Data bytes that look like terminators and control bytes.
                const auto value = static_cast<uint8_t>(random() % 4 == 0 ? (random() % 2) * 0x80 : random());
                built.bytes.push_back(value);
                built.pixels.push_back(value);
            }
        }
    }
    built.starts.push_back(built.bytes.size());
    built.pixelsBefore.push_back(built.pixels.size());
    built.bytes.push_back(random() % 2 == 0 ? 0x00 : 0x80);
    return built;
}

TEST(DecodeCutRow, RandomRecordsAndTheirPrefixesOnGuardedBuffers) {
    std::mt19937 random(20261231);
    for (int trial = 0; trial < 3000; ++trial) {
        const BuiltRecord built = buildRandomRecord(random);
        // The whole record, and a prefix cut at a random length: a prefix is
        // well formed exactly when its last byte is a terminator at the start
        // of a packet.
        std::size_t length = built.bytes.size();
        if (trial % 2 == 1) {
            length = 1 + random() % built.bytes.size();
        }
        const Bytes record(built.bytes.begin(), built.bytes.begin() + static_cast<std::ptrdiff_t>(length));
        const std::size_t last = length - 1;
        const auto boundary = std::find(built.starts.begin(), built.starts.end(), last);
        const bool framed = boundary != built.starts.end() && (record[last] & 0x7F) == 0;
        const std::size_t produced = framed ? built.pixelsBefore[boundary - built.starts.begin()] : 0;
        const Bytes want(built.pixels.begin(), built.pixels.begin() + static_cast<std::ptrdiff_t>(produced));

        // Capacities below, at and above what the record produces.
        const std::size_t total = built.pixels.size();
        for (const std::size_t capacity : {std::size_t{0}, total / 2, produced, produced + 1, total + 7}) {
            SCOPED_TRACE("trial " + std::to_string(trial) + ", capacity " + std::to_string(capacity) + ": " +
                         hex(record));
            const auto cap = static_cast<uint16_t>(capacity);
            const bool accepted = framed && produced <= capacity;
            const Decoded got = decode(record, cap);
            ASSERT_EQ(got.result, accepted ? 1 : 0);
            ASSERT_EQ(got.guard, repeat(kGuardBytes, kUntouched));
            for (std::size_t k = 0; k < capacity; ++k) {
                if (accepted && k < produced) {
                    ASSERT_EQ(got.row[k], want[k]) << "pixel " << k;
                } else if (accepted) {
                    ASSERT_EQ(got.row[k], kUntouched) << "byte " << k << " after the row";
                } else {
                    // After a failure only the row's first pixels may be there.
                    ASSERT_TRUE(got.row[k] == kUntouched || (k < total && got.row[k] == built.pixels[k]))
                        << "byte " << k;
                }
            }
            // An exact-size row buffer too, for a sanitizer to watch.
            const auto exact = std::make_unique<uint8_t[]>(std::max<std::size_t>(capacity, 1));
            const auto packets = std::make_unique<uint8_t[]>(length);
            std::copy(record.begin(), record.end(), packets.get());
            ASSERT_EQ(decodeCutRow(static_cast<uint16_t>(length), packets.get(), exact.get(), cap), accepted ? 1 : 0);
            // The rest of the record, or bytes that would make it decode
            // differently, after byteCount change nothing: they are not read.
            for (const Bytes& tail : {Bytes(built.bytes.begin() + static_cast<std::ptrdiff_t>(length), built.bytes.end()),
                                      Bytes(8, 0x00), Bytes(8, 0xFF)}) {
                const Bytes longer = cat({record, tail});
                Bytes again(capacity + kGuardBytes, kUntouched);
                ASSERT_EQ(decodeCutRow(static_cast<uint16_t>(length), longer.data(), again.data(), cap), got.result);
                ASSERT_TRUE(std::equal(got.row.begin(), got.row.end(), again.begin()));
            }
        }
    }
}

// ---------------------------------------------------------------------------
// encodeCutRow

struct Encoded {
    int32_t result = 0;
    uint16_t byteCount = 0;
    Bytes record;  // bytes 0 .. byteCount - 1
    Bytes buffer;  // the whole output buffer after the call, guard included
};

constexpr uint16_t kByteCountUnset = 0xBEEF;

// Encodes `row` into a buffer of `capacity` bytes (the saver's 3n + 1 unless
// given) followed by a guard; the row sits in an exact-size heap block.
Encoded encode(const Bytes& row, std::optional<uint32_t> capacity = std::nullopt) {
    const auto n = static_cast<uint32_t>(row.size());
    const uint32_t cap = capacity.value_or(3 * n + 1);
    const auto pixels = std::make_unique<uint8_t[]>(std::max<std::size_t>(n, 1));
    std::copy(row.begin(), row.end(), pixels.get());
    Encoded out;
    out.buffer.assign(std::size_t{cap} + kGuardBytes, kUntouched);
    out.byteCount = kByteCountUnset;
    out.result = encodeCutRow(static_cast<uint16_t>(n), pixels.get(), out.buffer.data(), cap, &out.byteCount);
    if (out.result == 1) {
        out.record.assign(out.buffer.begin(), out.buffer.begin() + out.byteCount);
    }
    return out;
}

struct EncodeCase {
    const char* name;
    Bytes pixels;
    Bytes packets;
};

// No record ends in an empty literal before its terminator: common readers
// take any zero-count packet for the end of the row. A run that takes the
// last pixel is followed by the terminator directly.
TEST(EncodeCutRow, RecordsTheFormatFixes) {
    const Bytes seq126 = ascending(126);
    const Bytes seq127 = ascending(127);
    const Bytes seq128 = ascending(128);
    const std::vector<EncodeCase> cases = {
        {"one pixel", {0x05}, {0x01, 0x05, 0x00}},
        {"two equal", {0x05, 0x05}, {0x82, 0x05, 0x00}},
        {"two different", {0x05, 0x06}, {0x02, 0x05, 0x06, 0x00}},
        {"run then last pixel", {0x05, 0x05, 0x06}, {0x82, 0x05, 0x81, 0x06, 0x00}},
        {"closing pair stays in the literal", {0x05, 0x06, 0x06}, {0x03, 0x05, 0x06, 0x06, 0x00}},
        {"three equal end a literal", {0x05, 0x06, 0x06, 0x06}, {0x01, 0x05, 0x83, 0x06, 0x00}},
        {"inner pair stays in the literal", {0x01, 0x02, 0x02, 0x03, 0x04}, {0x05, 0x01, 0x02, 0x02, 0x03, 0x04, 0x00}},
        {"inner triple", {0x01, 0x02, 0x02, 0x02, 0x03}, {0x01, 0x01, 0x83, 0x02, 0x81, 0x03, 0x00}},
        {"run, literal with a closing pair",
         {0x05, 0x05, 0x05, 0x05, 0x07, 0x08, 0x09, 0x09},
         {0x84, 0x05, 0x04, 0x07, 0x08, 0x09, 0x09, 0x00}},
        {"closing pair of four", {0x01, 0x02, 0x03, 0x03}, {0x04, 0x01, 0x02, 0x03, 0x03, 0x00}},
        {"closing triple", {0x01, 0x02, 0x03, 0x03, 0x03}, {0x02, 0x01, 0x02, 0x83, 0x03, 0x00}},
        {"126 equal", repeat(126, 0x09), {0xFE, 0x09, 0x00}},
        {"127 equal", repeat(127, 0x09), {0xFE, 0x09, 0x81, 0x09, 0x00}},
        {"128 equal", repeat(128, 0x09), {0xFE, 0x09, 0x82, 0x09, 0x00}},
        {"252 equal", repeat(252, 0x09), {0xFE, 0x09, 0xFE, 0x09, 0x00}},
        {"253 equal", repeat(253, 0x09), {0xFE, 0x09, 0xFE, 0x09, 0x81, 0x09, 0x00}},
        {"127 equal then another", cat({repeat(127, 0x09), {0xAA}}), {0xFE, 0x09, 0x02, 0x09, 0xAA, 0x00}},
        {"one then 126 equal", cat({{0xAA}, repeat(126, 0x09)}), {0x01, 0xAA, 0xFE, 0x09, 0x00}},
        {"126 different", seq126, cat({{0x7E}, seq126, {0x00}})},
        {"127 different", seq127, cat({{0x7F}, seq127, {0x00}})},
        {"128 different", seq128, cat({{0x7E}, ascending(126, 0x01), {0x02, 0x7F, 0x80, 0x00}})},
        {"126 different then a pair", cat({seq126, {0xEE, 0xEE}}), cat({{0x7E}, seq126, {0x82, 0xEE, 0x00}})},
        {"253 different", ascending(253), cat({{0x7E}, ascending(126, 0x01), {0x7F}, ascending(127, 0x7F), {0x00}})},
        {"cut literal followed by a pair run",
         cat({seq126, {0x40, 0x40, 0x41}}),
         cat({{0x7E}, seq126, {0x82, 0x40, 0x81, 0x41, 0x00}})},
    };
    for (const EncodeCase& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ": " + hex(c.pixels));
        const Encoded got = encode(c.pixels);
        ASSERT_EQ(got.result, 1);
        EXPECT_EQ(got.byteCount, c.packets.size());
        EXPECT_EQ(hex(got.record, 512), hex(c.packets, 512));
    }
}

// The first count is at least 1 (the probe refuses a row that starts with an
// empty packet), every count is at least 1 (no empty packets at all), no run
// is longer than 126, and a literal of 127 only takes in the last pixel. The
// record decodes back to the row at capacity n, and nothing is written past
// the record but zeros, nor past the buffer at all.
void expectSoundRecord(const Bytes& row, const Encoded& got, uint32_t capacity) {
    const auto n = static_cast<uint32_t>(row.size());
    ASSERT_EQ(got.result, 1);
    ASSERT_GE(got.byteCount, 1u);
    ASSERT_LE(got.byteCount, cutRowWorstCase(n));
    const Bytes& record = got.record;
    ASSERT_EQ(record.back(), 0x00) << "terminator";
    ASSERT_NE(record[0] & 0x7F, 0) << "first count";
    std::size_t read = 0;
    std::size_t pixel = 0;
    while (read + 1 < record.size()) {
        const uint8_t control = record[read];
        const uint32_t count = control & 0x7F;
        ASSERT_GE(count, 1u) << "empty packet at " << read;
        if (control & 0x80) {
            ASSERT_LE(count, 126u) << "run at " << read;
            if (count == 1) {
                ASSERT_EQ(pixel, n - 1) << "a run of one only for the last pixel";
            }
            read += 2;
        } else {
            if (count == 127) {
                ASSERT_EQ(pixel + count, n) << "a literal of 127 only ends the row";
            }
            read += 1 + count;
        }
        pixel += count;
    }
    ASSERT_EQ(pixel, n);
    Bytes decoded(n + kGuardBytes, kUntouched);
    ASSERT_EQ(decodeCutRow(got.byteCount, record.data(), decoded.data(), static_cast<uint16_t>(n)), 1);
    ASSERT_TRUE(std::equal(row.begin(), row.end(), decoded.begin())) << "decoded row differs";
    ASSERT_TRUE(std::all_of(got.buffer.begin() + got.byteCount, got.buffer.begin() + capacity,
                            [](uint8_t b) { return b == 0; }))
        << "bytes after the record are not zero";
    ASSERT_TRUE(std::all_of(got.buffer.begin() + capacity, got.buffer.end(),
                            [](uint8_t b) { return b == kUntouched; }))
        << "stored past capacity";
}

// Rows of many shapes: the worst case, random bytes, few values (runs, pairs
// and triples in every mix), long runs, runs cut near 126, and detail.
Bytes makeRow(std::size_t n, int kind, std::mt19937& random) {
    Bytes row(n);
    switch (kind) {
        case 0:  // no two neighbours equal
            return ascending(n, static_cast<uint8_t>(random()));
        case 1:
            for (auto& b : row) b = static_cast<uint8_t>(random());
            return row;
        case 2:
            for (auto& b : row) b = static_cast<uint8_t>(random() % 2);
            return row;
        case 3:
            for (auto& b : row) b = static_cast<uint8_t>(random() % 3 == 0 ? random() % 3 : 7);
            return row;
        case 4:
            return repeat(n, static_cast<uint8_t>(random()));
        case 5: {  // runs of lengths around the 126-pixel limit, alternating
            std::size_t x = 0;
            uint8_t value = 0;
            while (x < n) {
                static const std::size_t kLengths[] = {1, 2, 3, 125, 126, 127, 128, 252, 253};
                const std::size_t length = kLengths[random() % 9];
                for (std::size_t k = 0; k < length && x < n; ++k) row[x++] = value;
                ++value;
            }
            return row;
        }
        default: {  // different pixels with an equal pair or triple here and there
            row = ascending(n, static_cast<uint8_t>(random()));
            for (std::size_t x = 0; x + 3 < n; ++x) {
                if (random() % 10 == 0) {
                    row[x + 1] = row[x];
                    if (random() % 2 == 0) row[x + 2] = row[x];
                }
            }
            return row;
        }
    }
}
constexpr int kRowKinds = 7;

TEST(EncodeCutRow, EveryWidthUpTo300) {
    std::mt19937 random(7);
    for (uint32_t n = 1; n <= 300; ++n) {
        for (int kind = 0; kind < kRowKinds; ++kind) {
            for (int sample = 0; sample < 4; ++sample) {
                SCOPED_TRACE("width " + std::to_string(n) + ", kind " + std::to_string(kind));
                const Bytes row = makeRow(n, kind, random);
                const Encoded got = encode(row);
                expectSoundRecord(row, got, 3 * n + 1);
                if (kind == 0) {
                    // Rows with no two equal neighbours reach the bound.
                    ASSERT_EQ(got.byteCount, cutRowWorstCase(n));
                }
            }
        }
    }
}

TEST(EncodeCutRow, WorstCaseBufferIsEnough) {
    // The routine's own bound is all the buffer it needs: at exactly
    // cutRowWorstCase(n) bytes nothing is stored past it.
    std::mt19937 random(11);
    for (const uint32_t n : {1u, 2u, 3u, 125u, 126u, 127u, 128u, 129u, 252u, 253u, 254u, 379u, 1000u}) {
        for (int kind = 0; kind < kRowKinds; ++kind) {
            SCOPED_TRACE("width " + std::to_string(n) + ", kind " + std::to_string(kind));
            const Bytes row = makeRow(n, kind, random);
            const uint32_t capacity = cutRowWorstCase(n);
            expectSoundRecord(row, encode(row, capacity), capacity);
        }
    }
}

TEST(EncodeCutRow, WidthsNearThe126PixelLimit) {
    std::mt19937 random(13);
    for (const uint32_t n : {125u, 126u, 127u, 128u, 129u, 251u, 252u, 253u, 254u, 255u, 377u, 378u, 379u, 380u, 381u}) {
        for (int kind = 0; kind < kRowKinds; ++kind) {
            for (int sample = 0; sample < 30; ++sample) {
                SCOPED_TRACE("width " + std::to_string(n) + ", kind " + std::to_string(kind));
                const Bytes row = makeRow(n, kind, random);
                expectSoundRecord(row, encode(row), 3 * n + 1);
            }
        }
    }
}

TEST(EncodeCutRow, SixteenBitByteCountLimit) {
    std::mt19937 random(17);
    // 65017 different pixels need 65534 bytes: the widest such row that fits.
    {
        const Bytes row = ascending(65017);
        const Encoded got = encode(row);
        expectSoundRecord(row, got, 3 * 65017 + 1);
        EXPECT_EQ(got.byteCount, 65534u);
    }
    // A pair, then 65016 different pixels: 2 bytes for the run and 65533 for
    // the rest, exactly the largest byte count.
    {
        const Bytes row = cat({{0x00, 0x00}, ascending(65016, 0x01)});
        const Encoded got = encode(row);
        expectSoundRecord(row, got, 3 * 65018 + 1);
        EXPECT_EQ(got.byteCount, 65535u);
    }
    // 65018 different pixels need 65536 bytes: refused, byteCount left alone.
    {
        const Encoded got = encode(ascending(65018));
        EXPECT_EQ(got.result, 0);
        EXPECT_EQ(got.byteCount, kByteCountUnset);
    }
    // The same width with content that fits, and the widest row of all; the
    // saver's buffer of 3n + 1 exceeds 65535 bytes from width 21845 on.
    for (const uint32_t n : {21844u, 21845u, 65017u, 65018u, 65535u}) {
        for (const int kind : {1, 2, 3, 4, 5}) {
            SCOPED_TRACE("width " + std::to_string(n) + ", kind " + std::to_string(kind));
            const Bytes row = makeRow(n, kind, random);
            const Encoded got = encode(row);
            if (kind == 1 && n >= 65018 && got.result == 0) {
                // Random bytes leave few equal neighbours, so the record may
                // not fit; a refusal leaves byteCount alone.
                EXPECT_EQ(got.byteCount, kByteCountUnset);
            } else {
                expectSoundRecord(row, got, 3 * n + 1);
            }
        }
    }
}

TEST(EncodeCutRow, WorstCaseNeverExceedsTheSaversBuffer) {
    for (uint32_t n = 1; n <= 65535; ++n) {
        ASSERT_LE(cutRowWorstCase(n), 3 * n + 1) << "width " << n;
    }
}

TEST(EncodeCutRow, BufferBelowTheWorstCaseIsRefusedUntouched) {
    for (const uint32_t n : {1u, 2u, 127u, 300u}) {
        SCOPED_TRACE("width " + std::to_string(n));
        const Encoded got = encode(ascending(n), cutRowWorstCase(n) - 1);
        EXPECT_EQ(got.result, 0);
        EXPECT_EQ(got.byteCount, kByteCountUnset);
        EXPECT_TRUE(std::all_of(got.buffer.begin() + cutRowWorstCase(n) - 1, got.buffer.end(),
                                [](uint8_t b) { return b == kUntouched; }));
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// scanCutPackets and cutRowPixels: what a reader of damaged records learns
// from packets without their byte count.

namespace {

struct ScanCase {
    const char* name;
    Bytes packets;     // as many as are there
    uint32_t capacity;
    Bytes pixels;      // what the scan stores
    uint32_t bytes;    // how far it reads
    bool terminated;
};

TEST(ScanCutPackets, StopsAtTheTerminatorOrBeforeTheFaultingPacket) {
    const std::vector<ScanCase> cases = {
        {"a row and its terminator", {0x82, 0x05, 0x02, 0x01, 0x02, 0x00, 0x44}, 4, {5, 5, 1, 2}, 6, true},
        {"terminator 0x80", {0x81, 0x09, 0x80, 0x03}, 4, {9}, 3, true},
        {"an empty run ends it too", {0x81, 0x09, 0x80, 0x07, 0x81, 0x01}, 4, {9}, 3, true},
        {"the terminator alone", {0x00}, 4, {}, 1, true},
        {"cut inside a literal", {0x81, 0x09, 0x03, 0x01, 0x02}, 8, {9}, 2, false},
        {"cut before a run's value", {0x81, 0x09, 0x84}, 8, {9}, 2, false},
        {"cut after whole packets", {0x81, 0x09, 0x82, 0x03}, 8, {9, 3, 3}, 4, false},
        {"a packet past the capacity", {0x82, 0x05, 0x83, 0x06, 0x00}, 4, {5, 5}, 2, false},
        {"exactly the capacity, then the terminator", {0x84, 0x05, 0x00}, 4, {5, 5, 5, 5}, 3, true},
        {"nothing there", {}, 4, {}, 0, false},
        {"literal data is not read for terminators", {0x02, 0x00, 0x80, 0x00}, 2, {0, 0x80}, 4, true},
    };
    for (const ScanCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The packets in a block of exactly their size, for the sanitizers.
        const auto packets = std::make_unique<uint8_t[]>(std::max<std::size_t>(c.packets.size(), 1));
        std::copy(c.packets.begin(), c.packets.end(), packets.get());
        Bytes buffer(c.capacity + kGuardBytes, kUntouched);
        const drhalo::CutPacketScan scan = drhalo::scanCutPackets(packets.get(), c.packets.size(), buffer.data(), c.capacity);
        EXPECT_EQ(scan.pixels, c.pixels.size());
        EXPECT_EQ(scan.bytes, c.bytes);
        EXPECT_EQ(scan.terminated, c.terminated);
        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(c.pixels.size())), c.pixels);
        EXPECT_TRUE(std::all_of(buffer.begin() + static_cast<std::ptrdiff_t>(c.pixels.size()), buffer.end(),
                                [](uint8_t b) { return b == kUntouched; }))
            << "stored past its pixels";
    }
}

TEST(CutRowPixels, CountsWhatEveryEncodedRecordDecodesTo) {
    std::mt19937 random(7);
    for (const uint32_t width : {1u, 2u, 3u, 127u, 128u, 640u, 4096u}) {
        for (int trial = 0; trial < 20; ++trial) {
            // Rows of runs and noise, of the width or shorter.
            const uint32_t length = 1 + random() % width;
            Bytes row(length);
            for (uint32_t x = 0; x < length; ++x) {
                row[x] = random() % 3 == 0 ? static_cast<uint8_t>(random()) : (x > 0 ? row[x - 1] : 0);
            }
            Bytes packets(cutRowWorstCase(length));
            uint16_t count = 0;
            ASSERT_EQ(encodeCutRow(static_cast<uint16_t>(length), row.data(), packets.data(),
                                   static_cast<uint32_t>(packets.size()), &count),
                      1);
            EXPECT_EQ(drhalo::cutRowPixels(count, packets.data()), length) << "width " << width;
        }
    }
    // Empty packets count nothing; the terminator is not read as a packet.
    const Bytes record = {0x80, 0x05, 0x00, 0x83, 0x01, 0x00, 0x00};
    EXPECT_EQ(drhalo::cutRowPixels(static_cast<uint16_t>(record.size()), record.data()), 3u);
    const Bytes alone = {0x00};
    EXPECT_EQ(drhalo::cutRowPixels(1, alone.data()), 0u);
}

}  // namespace
