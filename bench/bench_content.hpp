// Rows of typical content for the benchmarks, made in code from a seed.
//
// Four kinds stress different paths of the row coding: noise is almost all
// literals, long runs are almost all run packets of 126, paint-like rows mix
// short runs, pairs and detail, and short alternating runs (1 to 3 pixels,
// the value changing every time) make a packet every couple of pixels with
// no pattern a branch predictor could learn.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "seeded_random.hpp"

namespace halobench {

enum class Content { Noise, LongRuns, Mixed, Alternating };

inline const char* contentName(Content content) {
    switch (content) {
        case Content::Noise:
            return "noise";
        case Content::LongRuns:
            return "runs";
        case Content::Mixed:
            return "mixed";
        case Content::Alternating:
            return "alternating";
    }
    return "?";
}

// The same bytes on every machine.
using Random = halotest::SeededRandom;

// The widest noise row whose record still fits the 16-bit byte count: from
// 65018 pixels on, a row with no equal neighbours needs more than 65535 bytes.
constexpr uint32_t kWidestPlainNoise = 65017;

inline void fillRow(uint8_t* row, uint32_t width, Content content, uint64_t seed) {
    Random random(seed * 0x100000001B3ull + static_cast<uint64_t>(content) + 1);
    uint32_t x = 0;
    uint8_t previous = 0;
    // A different value from the one before, so that stretches stay apart.
    const auto fresh = [&](uint32_t range) {
        uint8_t value = static_cast<uint8_t>(random.below(range));
        if (value == previous) {
            value = static_cast<uint8_t>(value + 1);
        }
        previous = value;
        return value;
    };
    const auto stretch = [&](uint32_t length, uint8_t value) {
        for (uint32_t k = 0; k < length && x < width; ++k) {
            row[x++] = value;
        }
    };
    switch (content) {
        case Content::Noise:
            while (x < width) {
                uint64_t bits = random.next();
                for (int k = 0; k < 8 && x < width; ++k, bits >>= 8) {
                    row[x++] = static_cast<uint8_t>(bits);
                }
            }
            if (width > kWidestPlainNoise) {
                // One stretch of equal pixels makes room for the rest.
                const uint32_t start = random.below(width - 1024);
                for (uint32_t k = 0; k < 1024; ++k) {
                    row[start + k] = row[start];
                }
            }
            break;
        case Content::LongRuns:
            while (x < width) {
                stretch(100 + random.below(900), fresh(256));
            }
            break;
        case Content::Mixed:
            // Paint-like: short runs, pairs, and stretches of flat colour or
            // detail, in a 16-colour range.
            while (x < width) {
                const uint32_t choice = random.below(4);
                if (choice == 0) {
                    const uint32_t length = 1 + random.below(3);
                    for (uint32_t k = 0; k < length && x < width; ++k) {
                        row[x++] = static_cast<uint8_t>(random.next());
                    }
                } else {
                    stretch(choice == 1 ? 2 : 3 + random.below(40), fresh(16));
                }
            }
            break;
        case Content::Alternating:
            while (x < width) {
                stretch(1 + random.below(3), fresh(256));
            }
            break;
    }
}

inline std::vector<uint8_t> makeRow(uint32_t width, Content content, uint64_t seed) {
    std::vector<uint8_t> row(width);
    fillRow(row.data(), width, content, seed);
    return row;
}

}  // namespace halobench
