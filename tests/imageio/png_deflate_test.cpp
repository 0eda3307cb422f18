// The PNG writer's compressor: the pieces it makes on several threads must
// join into one zlib stream that inflates, checksum and all, to exactly the
// bytes given, whatever the level, the number of threads and the content,
// the same stream for any number of threads, and what it primes each piece
// with must be what came before the cut.

#include <zlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "png_deflate.hpp"

namespace {

using imageio::ParallelDeflate;
using imageio::CompressionLevel;
using Bytes = std::vector<uint8_t>;

struct Compressed {
    Bytes stream;
    bool written = false;
    bool finished = false;
    int sinkCalls = 0;
};

// Compresses `input`, handed over in slices of `sliceBytes`.
Compressed compress(const Bytes& input, CompressionLevel level, unsigned threads, std::size_t pieceBytes,
                    std::size_t sliceBytes = 1000) {
    Compressed out;
    ParallelDeflate deflate(
        level, threads, input.size(),
        [&](const uint8_t* bytes, std::size_t count) {
            out.stream.insert(out.stream.end(), bytes, bytes + count);
            ++out.sinkCalls;
            return true;
        },
        pieceBytes);
    out.written = true;
    for (std::size_t at = 0; at < input.size(); at += sliceBytes) {
        out.written = deflate.write(input.data() + at, std::min(sliceBytes, input.size() - at)) && out.written;
    }
    out.finished = deflate.finish();
    return out;
}

// zlib's own inflate, which checks the header and the Adler-32.
bool inflateAll(const Bytes& stream, std::size_t expectedBytes, Bytes& out) {
    out.assign(expectedBytes + 1, 0);
    uLongf size = static_cast<uLongf>(out.size());
    if (uncompress(out.data(), &size, stream.data(), static_cast<uLong>(stream.size())) != Z_OK) {
        return false;
    }
    out.resize(size);
    return true;
}

Bytes content(const std::string& kind, std::size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    Bytes bytes(size);
    if (kind == "noise") {
        for (uint8_t& b : bytes) {
            b = static_cast<uint8_t>(random());
        }
    } else if (kind == "flat") {
        for (std::size_t i = 0; i < size;) {
            const std::size_t run = 1 + random() % 60;
            const auto value = static_cast<uint8_t>(random() % 16);
            for (std::size_t k = 0; k < run && i < size; ++k) {
                bytes[i++] = value;
            }
        }
    } else if (kind == "dithered") {
        // A dithered gradient: short matches everywhere, as in a photograph
        // reduced to a palette, where the automatic level takes level 6.
        for (std::size_t i = 0; i < size; ++i) {
            bytes[i] = static_cast<uint8_t>((i % 640) / 8 + (i / 640) / 4 + random() % 3);
        }
    } else if (kind == "flat, then dithered") {
        const Bytes flat = content("flat", size / 2, seed);
        const Bytes dithered = content("dithered", size - size / 2, seed);
        std::copy(flat.begin(), flat.end(), bytes.begin());
        std::copy(dithered.begin(), dithered.end(), bytes.begin() + static_cast<std::ptrdiff_t>(flat.size()));
    } else {
        // Noise on top, flat colour below: the automatic level must choose
        // for each piece on its own.
        const Bytes noise = content("noise", size / 2, seed);
        const Bytes flat = content("flat", size - size / 2, seed);
        std::copy(noise.begin(), noise.end(), bytes.begin());
        std::copy(flat.begin(), flat.end(), bytes.begin() + static_cast<std::ptrdiff_t>(noise.size()));
    }
    return bytes;
}

TEST(PngDeflate, EveryLevelAndThreadCountInflatesToTheSameBytes) {
    struct Case {
        const char* kind;
        std::size_t size;
        std::size_t pieceBytes;  // 0: the writer's own
    };
    const Case cases[] = {
        {"noise", 300'000, 0},       {"flat", 300'000, 0},    {"half", 1'000'000, 0},
        {"half", 200'000, 5'000},    // many pieces, each primed from several before it
        {"flat", 131'072 * 8, 0},    // ends exactly at a piece's end: the last piece is empty
        {"flat", 0, 0},              // nothing at all: still a valid stream
        {"noise", 1, 0},
        // Gathered whole and compressed by libdeflate at the automatic
        // level; at the largest size that is, and past it.
        {"dithered", 307'680, 0},    {"flat, then dithered", ParallelDeflate::kWholeImageBytes, 0},
        {"dithered", ParallelDeflate::kWholeImageBytes + 1, 0},
    };
    const CompressionLevel levels[] = {CompressionLevel{}, CompressionLevel{0}, CompressionLevel{1}, CompressionLevel{6}, CompressionLevel{9},
                               CompressionLevel{CompressionLevel::kSmallest}};
    for (const Case& c : cases) {
        const Bytes input = content(c.kind, c.size, 5);
        for (const CompressionLevel level : levels) {
            Bytes onOneThread;
            for (const unsigned threads : {1u, 4u}) {
                SCOPED_TRACE(std::string(c.kind) + " of " + std::to_string(c.size) + " bytes, level " +
                             std::to_string(level.value) + ", " + std::to_string(threads) + " threads");
                const Compressed out = compress(input, level, threads, c.pieceBytes);
                ASSERT_TRUE(out.written && out.finished);
                Bytes back;
                ASSERT_TRUE(inflateAll(out.stream, input.size(), back));
                EXPECT_TRUE(back == input);
                // The pieces are cut by the bytes alone: the stream is the
                // same on any number of threads.
                if (threads == 1) {
                    onOneThread = out.stream;
                } else {
                    EXPECT_TRUE(out.stream == onOneThread);
                }
            }
        }
    }
}

TEST(PngDeflate, ASmallImageIsOnePieceWhereLevel6IsChosenAndZlibsPiecesElse) {
    struct Case {
        const char* kind;
        std::size_t size;
        bool whole;  // one piece, by libdeflate
    };
    const Case cases[] = {
        {"dithered", 307'680, true},
        {"flat, then dithered", ParallelDeflate::kWholeImageBytes, true},  // any piece's level 6 decides
        {"dithered", ParallelDeflate::kWholeImageBytes + 1, false},        // too large: zlib's pieces
        {"flat", 307'680, false},                                           // run-length, as for a large image
        {"noise", 307'680, false},                                          // stored
        {"half", 1'000'000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " of " + std::to_string(c.size) + " bytes");
        const Bytes input = content(c.kind, c.size, 7);
        const Compressed automatic = compress(input, CompressionLevel{}, 4, 0);
        ASSERT_TRUE(automatic.finished);
        Bytes back;
        ASSERT_TRUE(inflateAll(automatic.stream, input.size(), back));
        EXPECT_TRUE(back == input);
        // The same cut into pieces, asked for by their size: never gathered.
        const std::size_t pieceBytes =
            std::clamp<std::size_t>((c.size + ParallelDeflate::kMaxThreads - 1) / ParallelDeflate::kMaxThreads,
                                    ParallelDeflate::kMinPieceBytes, ParallelDeflate::kPieceBytes);
        const Compressed pieces = compress(input, CompressionLevel{}, 4, pieceBytes);
        if (c.whole) {
            EXPECT_EQ(automatic.sinkCalls, 1);
            // libdeflate's level is chosen to be about as small as zlib's
            // level 6 (on dithered pictures smaller; here within 1 %).
            const std::size_t zlib6 = compress(input, CompressionLevel{6}, 4, pieceBytes).stream.size();
            EXPECT_LE(automatic.stream.size(), zlib6 + zlib6 / 100);
        } else {
            EXPECT_TRUE(automatic.stream == pieces.stream) << automatic.stream.size() << " against "
                                                           << pieces.stream.size() << " bytes";
        }
    }
}

TEST(PngDeflate, AStreamLongerThanItWasSaidToBeGoesOnInPieces) {
    const Bytes input = content("dithered", 3 * ParallelDeflate::kWholeImageBytes / 2, 2);
    for (const unsigned threads : {1u, 4u}) {
        Compressed out;
        ParallelDeflate deflate(CompressionLevel{}, threads, 1000, [&](const uint8_t* bytes, std::size_t count) {
            out.stream.insert(out.stream.end(), bytes, bytes + count);
            ++out.sinkCalls;
            return true;
        });
        for (std::size_t at = 0; at < input.size(); at += 100'000) {
            ASSERT_TRUE(deflate.write(input.data() + at, std::min<std::size_t>(100'000, input.size() - at)));
        }
        ASSERT_TRUE(deflate.finish());
        EXPECT_GT(out.sinkCalls, 1);
        Bytes back;
        ASSERT_TRUE(inflateAll(out.stream, input.size(), back)) << threads << " threads";
        EXPECT_TRUE(back == input);
    }
}

TEST(PngDeflate, EachPieceFindsMatchesInTheOneBeforeIt) {
    // 20 KB of noise, repeated: only a piece that is primed with what came
    // before finds the repeat. Unprimed, each of 50 pieces would cost at
    // least the 20 KB again.
    const Bytes block = content("noise", 20'000, 9);
    Bytes input;
    for (int i = 0; i < 60; ++i) {
        input.insert(input.end(), block.begin(), block.end());
    }
    for (const unsigned threads : {1u, 4u}) {
        const Compressed out = compress(input, CompressionLevel{6}, threads, 24'000);
        ASSERT_TRUE(out.finished);
        EXPECT_GE(out.sinkCalls, 50);
        EXPECT_LT(out.stream.size(), 2 * block.size()) << threads << " threads";
        Bytes back;
        ASSERT_TRUE(inflateAll(out.stream, input.size(), back));
        EXPECT_TRUE(back == input);
    }
}

TEST(PngDeflate, NoiseIsStoredAndFlatColourShrinks) {
    const Bytes noise = content("noise", 1'000'000, 3);
    const Compressed stored = compress(noise, CompressionLevel{}, 4, 0);
    // Stored blocks: 5 bytes per 65535, a sync flush per piece, the header
    // and checksum.
    EXPECT_LE(stored.stream.size(), noise.size() + noise.size() / 1000);
    const Bytes flat = content("flat", 1'000'000, 3);
    EXPECT_LT(compress(flat, CompressionLevel{}, 4, 0).stream.size(), flat.size() / 4);
    EXPECT_LE(compress(flat, CompressionLevel{CompressionLevel::kSmallest}, 4, 0).stream.size(),
              compress(flat, CompressionLevel{9}, 4, 0).stream.size());
    // The smallest way is never larger than the automatic one, noise included.
    for (const Bytes* input : {&noise, &flat}) {
        EXPECT_LE(compress(*input, CompressionLevel{CompressionLevel::kSmallest}, 4, 0).stream.size(),
                  compress(*input, CompressionLevel{}, 4, 0).stream.size());
    }
}

TEST(PngDeflate, AFailingSinkStopsTheStream) {
    const Bytes input = content("flat", 2'000'000, 4);
    for (const unsigned threads : {1u, 8u}) {
        int calls = 0;
        ParallelDeflate deflate(CompressionLevel{}, threads, input.size(),
                                [&](const uint8_t*, std::size_t) { return ++calls < 3; });
        bool accepted = true;
        for (std::size_t at = 0; at < input.size() && accepted; at += 4096) {
            accepted = deflate.write(input.data() + at, std::min<std::size_t>(4096, input.size() - at));
        }
        EXPECT_FALSE(accepted && deflate.finish()) << threads << " threads";
        EXPECT_EQ(calls, 3) << "no piece is passed on after the sink refused one";
    }
}

TEST(PngDeflate, LevelNames) {
    struct Case {
        const char* text;
        int want;  // -2: refused
    };
    for (const Case& c : {Case{"auto", CompressionLevel::kAutomatic}, Case{"0", 0}, Case{"9", 9},
                          Case{"smallest", CompressionLevel::kSmallest}, Case{"10", -2}, Case{"", -2}, Case{"-1", -2},
                          Case{"fast", -2}}) {
        const auto level = imageio::parseCompressionLevel(c.text);
        EXPECT_EQ(level ? level->value : -2, c.want) << c.text;
    }
}

}  // namespace
