// The row codec against a byte-at-a-time model of the same rules. The codec
// moves pixels in blocks and scans for runs and triples many pixels at a
// time; these rows put every boundary (a run's end, a triple's start, the
// row's end, the 126-pixel limit) at every offset inside such a block, and
// the output must be the model's to the byte: the record, the zero fill after
// it, and the row buffer's bytes after the last pixel.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "codec.hpp"

namespace {

using Bytes = std::vector<uint8_t>;

// The encoder's greedy pass, one pixel at a time.
Bytes modelEncode(const Bytes& pixels) {
    const std::size_t n = pixels.size();
    Bytes out;
    if (n == 1) {
        return {0x01, pixels[0], 0x00};
    }
    std::size_t position = 0;
    while (position + 1 < n) {
        if (pixels[position] == pixels[position + 1]) {
            std::size_t count = 1;
            while (position + count < n && pixels[position + count] == pixels[position] && count < 126) {
                ++count;
            }
            out.push_back(static_cast<uint8_t>(0x80 | count));
            out.push_back(pixels[position]);
            position += count;
            if (position == n - 1) {
                out.push_back(0x81);  // one pixel left after a run
                out.push_back(pixels[position]);
                position = n;
            }
        } else {
            Bytes literal;
            std::size_t x = position;
            while (x + 1 < n && literal.size() < 126 &&
                   !(x + 2 < n && pixels[x] == pixels[x + 1] && pixels[x + 1] == pixels[x + 2])) {
                literal.push_back(pixels[x++]);
            }
            if (x == n - 1) {
                literal.push_back(pixels[x++]);  // the literal takes the last pixel
            }
            out.push_back(static_cast<uint8_t>(literal.size()));
            out.insert(out.end(), literal.begin(), literal.end());
            position = x;
        }
    }
    out.push_back(0x00);
    return out;
}

// The decoder's rules, one byte at a time, on a copy of the row buffer.
bool modelDecode(const Bytes& record, std::size_t capacity, Bytes& row) {
    if (record.empty() || (record.back() & 0x7F) != 0) {
        return false;
    }
    const std::size_t last = record.size() - 1;
    std::size_t read = 0;
    std::size_t write = 0;
    while (read < last) {
        const uint8_t control = record[read++];
        const std::size_t count = control & 0x7F;
        if (control & 0x80) {
            if (read == last) {
                return false;
            }
            const uint8_t value = record[read++];
            for (std::size_t k = 0; k < count; ++k) {
                if (write == capacity) {
                    return false;
                }
                row[write++] = value;
            }
        } else {
            for (std::size_t k = 0; k < count; ++k) {
                if (read == last || write == capacity) {
                    return false;
                }
                row[write++] = record[read++];
            }
        }
    }
    return true;
}

constexpr uint8_t kGuard = 0xC3;
constexpr std::size_t kGuardBytes = 64;

// Encodes `row` (in an exact-size heap block, for a sanitizer to watch) into
// the saver's 3n + 1 bytes and a guard that must stay untouched.
void expectModelEncoding(const Bytes& row) {
    const auto n = static_cast<uint32_t>(row.size());
    const uint32_t capacity = 3 * n + 1;
    const auto pixels = std::make_unique<uint8_t[]>(n);
    std::copy(row.begin(), row.end(), pixels.get());
    Bytes buffer(capacity + kGuardBytes, kGuard);
    uint16_t byteCount = 0;
    const int32_t result = drhalo::encodeCutRow(static_cast<uint16_t>(n), pixels.get(), buffer.data(), capacity,
                                                &byteCount);
    const Bytes want = modelEncode(row);
    if (want.size() > 0xFFFF) {
        ASSERT_EQ(result, 0) << "a record of " << want.size() << " bytes";
        return;
    }
    ASSERT_EQ(result, 1);
    ASSERT_EQ(byteCount, want.size());
    const auto differ = std::mismatch(want.begin(), want.end(), buffer.begin());
    ASSERT_TRUE(differ.first == want.end()) << "record byte " << (differ.first - want.begin()) << " of "
                                            << want.size() << ": have " << int{*differ.second} << ", want "
                                            << int{*differ.first};
    ASSERT_TRUE(std::all_of(buffer.begin() + byteCount, buffer.begin() + capacity, [](uint8_t b) { return b == 0; }))
        << "the fill after the record";
    ASSERT_TRUE(std::all_of(buffer.begin() + capacity, buffer.end(), [](uint8_t b) { return b == kGuard; }))
        << "stored past the buffer";
}

// Decodes `record` (in an exact-size heap block) into a row buffer whose
// bytes all start as a pattern, with `capacity`, and compares every byte of
// the buffer with the model's on success.
void expectModelDecoding(const Bytes& record, uint16_t capacity) {
    Bytes start(capacity + kGuardBytes);
    for (std::size_t k = 0; k < start.size(); ++k) {
        start[k] = static_cast<uint8_t>(0x5A ^ (k * 7));
    }
    Bytes want = start;
    const bool accepted = modelDecode(record, capacity, want);
    const auto packets = std::make_unique<uint8_t[]>(std::max<std::size_t>(record.size(), 1));
    std::copy(record.begin(), record.end(), packets.get());
    Bytes have = start;
    const int32_t result =
        drhalo::decodeCutRow(static_cast<uint16_t>(record.size()), packets.get(), have.data(), capacity);
    ASSERT_EQ(result, accepted ? 1 : 0);
    ASSERT_TRUE(std::equal(have.begin() + capacity, have.end(), start.begin() + capacity)) << "stored past capacity";
    if (accepted) {
        const auto differ = std::mismatch(want.begin(), want.end(), have.begin());
        ASSERT_TRUE(differ.first == want.end()) << "row byte " << (differ.first - want.begin());
    }
}

Bytes noise(std::size_t n, std::mt19937& random) {
    Bytes row(n);
    for (auto& pixel : row) {
        pixel = static_cast<uint8_t>(random());
    }
    return row;
}

// first, first + 1, ...: no two neighbours equal, no run, no triple.
Bytes ascending(std::size_t n, uint8_t first = 0) {
    Bytes row(n);
    for (std::size_t k = 0; k < n; ++k) {
        row[k] = static_cast<uint8_t>(first + k);
    }
    return row;
}

// Widths around block multiples, the 126-pixel limit and the 16-bit limit.
std::vector<uint32_t> widths() {
    std::vector<uint32_t> out;
    for (uint32_t n = 1; n <= 140; ++n) {
        out.push_back(n);
    }
    for (const uint32_t n : {252u, 253u, 254u, 255u, 256u, 257u, 1000u, 4095u, 4096u, 4097u, 65017u, 65018u, 65535u}) {
        out.push_back(n);
    }
    return out;
}

TEST(CodecModel, EncoderMatchesTheModelAtEveryTripleAndRunOffset) {
    std::mt19937 random(31);
    for (const uint32_t n : widths()) {
        SCOPED_TRACE("width " + std::to_string(n));
        // A literal ended by three equal pixels at each place near its start
        // and near the row's end.
        for (uint32_t at = 0; at + 3 <= n && at < 150; ++at) {
            Bytes row = ascending(n, static_cast<uint8_t>(at));
            row[at + 1] = row[at];
            row[at + 2] = row[at];
            ASSERT_NO_FATAL_FAILURE(expectModelEncoding(row)) << "triple at " << at;
            Bytes tail = ascending(n);
            const uint32_t end = n - 3 - std::min(at, n - 3);
            tail[end + 1] = tail[end];
            tail[end + 2] = tail[end];
            ASSERT_NO_FATAL_FAILURE(expectModelEncoding(tail)) << "triple at " << end;
        }
        // A pair inside a literal never ends it.
        for (uint32_t at = 0; at + 2 <= n && at < 40; ++at) {
            Bytes row = ascending(n);
            row[at + 1] = row[at];
            ASSERT_NO_FATAL_FAILURE(expectModelEncoding(row)) << "pair at " << at;
        }
        // Runs of every length up to past 126, after a short literal and at
        // the row's end.
        for (uint32_t length = 2; length <= 130 && length <= n; ++length) {
            Bytes row = ascending(n, 3);
            const uint32_t start = std::min<uint32_t>(5, n - length);
            std::fill(row.begin() + start, row.begin() + start + length, row[start]);
            ASSERT_NO_FATAL_FAILURE(expectModelEncoding(row)) << "run of " << length << " at " << start;
            Bytes tail = ascending(n, 9);
            std::fill(tail.end() - length, tail.end(), 0xEE);
            ASSERT_NO_FATAL_FAILURE(expectModelEncoding(tail)) << "run of " << length << " ending the row";
        }
        ASSERT_NO_FATAL_FAILURE(expectModelEncoding(Bytes(n, 0x42)));
        for (int sample = 0; sample < 3; ++sample) {
            ASSERT_NO_FATAL_FAILURE(expectModelEncoding(noise(n, random)));
        }
    }
}

TEST(CodecModel, EncoderMatchesTheModelOnShortRunsAndPaintLikeRows) {
    std::mt19937 random(37);
    for (const uint32_t n : {17u, 100u, 333u, 4096u, 65017u}) {
        for (int sample = 0; sample < 20; ++sample) {
            SCOPED_TRACE("width " + std::to_string(n) + ", sample " + std::to_string(sample));
            // Stretches of 1 to `longest` equal pixels, from a few values.
            const uint32_t longest = 1 + random() % 40;
            const uint32_t values = 2 + random() % 6;
            Bytes row;
            while (row.size() < n) {
                row.insert(row.end(), 1 + random() % longest, static_cast<uint8_t>(random() % values));
            }
            row.resize(n);
            ASSERT_NO_FATAL_FAILURE(expectModelEncoding(row));
        }
    }
}

TEST(CodecModel, DecoderMatchesTheModelForEveryPacketLength) {
    // Each run and literal length 0 to 127, placed after a lead of 0 to 20
    // pixels, decoded with capacities below, at and above what the record
    // produces: the bytes after the last pixel must keep their values.
    for (uint32_t lead = 0; lead <= 20; ++lead) {
        for (uint32_t count = 0; count <= 127; ++count) {
            SCOPED_TRACE("lead " + std::to_string(lead) + ", count " + std::to_string(count));
            Bytes lit = {static_cast<uint8_t>(lead)};
            const Bytes leadPixels = ascending(lead, 0x30);
            lit.insert(lit.end(), leadPixels.begin(), leadPixels.end());
            Bytes run = lit;
            lit.push_back(static_cast<uint8_t>(count));
            const Bytes data = ascending(count, 0x90);
            lit.insert(lit.end(), data.begin(), data.end());
            lit.push_back(0x00);
            run.push_back(static_cast<uint8_t>(0x80 | count));
            run.push_back(0xE7);
            run.push_back(0x80);
            const uint32_t produced = lead + count;
            for (const uint32_t capacity : {produced - std::min(produced, 1u), produced, produced + 1, produced + 17,
                                            produced + 130}) {
                ASSERT_NO_FATAL_FAILURE(expectModelDecoding(lit, static_cast<uint16_t>(capacity)));
                ASSERT_NO_FATAL_FAILURE(expectModelDecoding(run, static_cast<uint16_t>(capacity)));
            }
            // Cut short: a literal whose data would reach the terminator.
            Bytes cut(lit.begin(), lit.end() - 2);
            cut.push_back(0x00);
            ASSERT_NO_FATAL_FAILURE(expectModelDecoding(cut, 400));
        }
    }
}

TEST(CodecModel, DecoderMatchesTheModelOnRandomRecordsOfMixedPackets) {
    std::mt19937 random(41);
    for (int trial = 0; trial < 2000; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        Bytes record;
        uint32_t produced = 0;
        const int packets = 1 + static_cast<int>(random() % 60);
        for (int k = 0; k < packets; ++k) {
            const uint32_t count = random() % 3 == 0 ? random() % 128 : random() % 20;
            if (random() % 2) {
                record.push_back(static_cast<uint8_t>(0x80 | count));
                record.push_back(static_cast<uint8_t>(random()));
            } else {
                record.push_back(static_cast<uint8_t>(count));
                const Bytes data = noise(count, random);
                record.insert(record.end(), data.begin(), data.end());
            }
            produced += count;
        }
        record.push_back(random() % 2 ? 0x00 : 0x80);
        const uint32_t capacity = random() % 4 == 0 ? random() % (produced + 1) : produced + random() % 40;
        ASSERT_NO_FATAL_FAILURE(expectModelDecoding(record, static_cast<uint16_t>(std::min<uint32_t>(capacity, 65535))));
    }
}

}  // namespace
