#include "codec.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// The wide paths need the compiler's per-function targets and its run-time
// processor check: GCC on x86-64 ELF and PE alike. Clang builds (the fuzzers)
// keep the 16-byte paths.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define HALO_WIDE_PATHS 1
#include <immintrin.h>
#endif

namespace drhalo {
namespace {

// Packets are short (at most 127 pixels), so a library call per packet costs
// more than its bytes. Copies and fills are built here from a few fixed-size
// moves that may overlap each other: exact in what they touch, they store
// nothing outside [to, to + count) and read nothing outside
// [from, from + count), so the rule that bytes after the row's last pixel are
// left alone still holds.

inline void move16(uint8_t* to, const uint8_t* from) {
#if defined(__SSE2__)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm_loadu_si128(reinterpret_cast<const __m128i*>(from)));
#else
    uint64_t low;
    uint64_t high;
    std::memcpy(&low, from, 8);
    std::memcpy(&high, from + 8, 8);
    std::memcpy(to, &low, 8);
    std::memcpy(to + 8, &high, 8);
#endif
}

template <typename Word>
inline void moveWord(uint8_t* to, const uint8_t* from) {
    Word word;
    std::memcpy(&word, from, sizeof word);
    std::memcpy(to, &word, sizeof word);
}

inline void copyBytes(uint8_t* to, const uint8_t* from, uint32_t count) {
    if (count >= 16) {
        uint32_t done = 0;
        for (; done + 16 < count; done += 16) {
            move16(to + done, from + done);
        }
        move16(to + count - 16, from + count - 16);
    } else if (count >= 8) {
        moveWord<uint64_t>(to, from);
        moveWord<uint64_t>(to + count - 8, from + count - 8);
    } else if (count >= 4) {
        moveWord<uint32_t>(to, from);
        moveWord<uint32_t>(to + count - 4, from + count - 4);
    } else if (count >= 2) {
        moveWord<uint16_t>(to, from);
        moveWord<uint16_t>(to + count - 2, from + count - 2);
    } else if (count == 1) {
        *to = *from;
    }
}

template <typename Word>
inline void storeWord(uint8_t* to, Word word) {
    std::memcpy(to, &word, sizeof word);
}

inline void fillBytes(uint8_t* to, uint8_t value, uint32_t count) {
    const uint64_t spread = value * 0x0101010101010101ull;
    if (count >= 16) {
#if defined(__SSE2__)
        const __m128i block = _mm_set1_epi8(static_cast<char>(value));
        uint32_t done = 0;
        for (; done + 16 < count; done += 16) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(to + done), block);
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + count - 16), block);
#else
        uint32_t done = 0;
        for (; done + 8 < count; done += 8) {
            storeWord(to + done, spread);
        }
        storeWord(to + count - 8, spread);
#endif
    } else if (count >= 8) {
        storeWord(to, spread);
        storeWord(to + count - 8, spread);
    } else if (count >= 4) {
        storeWord(to, static_cast<uint32_t>(spread));
        storeWord(to + count - 4, static_cast<uint32_t>(spread));
    } else if (count >= 2) {
        storeWord(to, static_cast<uint16_t>(spread));
        storeWord(to + count - 2, static_cast<uint16_t>(spread));
    } else if (count == 1) {
        *to = value;
    }
}

// The first position in [from, limit) whose pixel is not `value`, or limit.
inline uint32_t runEnd(const uint8_t* pixels, uint32_t from, uint32_t limit, uint8_t value) {
    uint32_t end = from;
#if defined(__SSE2__)
    const __m128i wanted = _mm_set1_epi8(static_cast<char>(value));
    for (; end + 16 <= limit; end += 16) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pixels + end));
        const auto differ = static_cast<uint32_t>(~_mm_movemask_epi8(_mm_cmpeq_epi8(block, wanted)) & 0xFFFF);
        if (differ != 0) {
            return end + static_cast<uint32_t>(__builtin_ctz(differ));
        }
    }
#endif
    while (end < limit && pixels[end] == value) {
        ++end;
    }
    return end;
}

// The first position x in [from, limit) where three equal pixels x, x + 1,
// x + 2 begin (they end a literal), or limit. Reads no pixel at or past n.
inline uint32_t literalEnd(const uint8_t* pixels, uint32_t from, uint32_t limit, uint32_t n) {
    uint32_t x = from;
#if defined(__SSE2__)
    // Sixteen starting positions at a time, each needing the two pixels
    // after it.
    for (; x + 16 <= limit && x + 18 <= n; x += 16) {
        const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pixels + x));
        const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pixels + x + 1));
        const __m128i third = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pixels + x + 2));
        const __m128i triple = _mm_and_si128(_mm_cmpeq_epi8(first, second), _mm_cmpeq_epi8(second, third));
        const auto starts = static_cast<uint32_t>(_mm_movemask_epi8(triple));
        if (starts != 0) {
            return x + static_cast<uint32_t>(__builtin_ctz(starts));
        }
    }
    // The rest in one block that ends at the last position that can start a
    // triple before `limit`, overlapping positions already seen to start
    // none.
    const uint32_t stop = std::min(limit, n - 2);
    if (x < stop && stop >= from + 16) {
        const uint32_t base = stop - 16;
        const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pixels + base));
        const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pixels + base + 1));
        const __m128i third = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pixels + base + 2));
        const __m128i triple = _mm_and_si128(_mm_cmpeq_epi8(first, second), _mm_cmpeq_epi8(second, third));
        const auto starts = static_cast<uint32_t>(_mm_movemask_epi8(triple)) >> (x - base);
        return starts != 0 ? x + static_cast<uint32_t>(__builtin_ctz(starts)) : limit;
    }
#endif
    while (x < limit && !(x + 2 < n && pixels[x] == pixels[x + 1] && pixels[x + 1] == pixels[x + 2])) {
        ++x;
    }
    return x;
}

// The row loops, over one set of moves and scans.
template <typename Paths>
inline int32_t decodeRow(uint16_t byteCount, const uint8_t* packets, uint8_t* rowBuffer, uint16_t capacity) {
    if (byteCount == 0) {
        return 0;
    }
    // The terminator is the record's last byte; no packet may reach it.
    const uint8_t* const end = packets + (byteCount - 1u);
    if ((*end & 0x7F) != 0) {
        return 0;
    }
    const uint8_t* in = packets;
    uint8_t* out = rowBuffer;
    const uint8_t* const limit = rowBuffer + capacity;
    while (in < end) {
        const uint8_t control = *in++;
        const uint32_t count = control & 0x7Fu;
        if (control & 0x80u) {
            if (in == end || count > static_cast<uint32_t>(limit - out)) {
                return 0;  // the value byte would be the terminator, or the row overflows
            }
            Paths::fill(out, *in++, count);
        } else {
            if (count > static_cast<uint32_t>(end - in) || count > static_cast<uint32_t>(limit - out)) {
                return 0;
            }
            Paths::copy(out, in, count);
            in += count;
        }
        out += count;
    }
    return 1;
}

template <typename Paths>
inline int32_t encodeRow(uint16_t width, const uint8_t* pixels, uint8_t* packets, uint32_t capacity,
                         uint16_t* byteCount) {
    const uint32_t n = width;
    if (n == 0 || capacity < cutRowWorstCase(n)) {
        return 0;
    }
    uint32_t length = 0;
    if (n == 1) {
        packets[0] = 0x01;
        packets[1] = pixels[0];
        packets[2] = kRowTerminator;
        length = 3;
    } else {
        // One greedy pass: a packet's kind is chosen at its first pixel and the
        // packet is never revisited. `control` is the slot of the control byte
        // of the packet being built, `data` where its next data byte goes.
        const uint32_t last = n - 1;
        uint32_t position = 0;
        uint32_t control = 0;
        uint32_t data = 1;
        for (;;) {
            if (pixels[position] == pixels[position + 1]) {
                const uint8_t value = pixels[position];
                const uint32_t end = Paths::runEnd(pixels, position + 2, std::min(n, position + kMaxEncodedRun), value);
                packets[control] = static_cast<uint8_t>(0x80u | (end - position));
                packets[data] = value;
                position = end;
                control = data + 1;
                if (position == last) {
                    // One pixel left after a run: a run of one.
                    packets[control] = 0x81;
                    packets[control + 1] = pixels[last];
                    packets[control + 2] = kRowTerminator;
                    length = control + 3;
                    break;
                }
                if (position == n) {
                    // The run took the last pixel: the terminator follows it
                    // directly. Common readers take any empty packet for the
                    // end of the row, so none is written before it.
                    packets[control] = kRowTerminator;
                    length = control + 1;
                    break;
                }
                data = control + 1;
            } else {
                // A literal runs up to three equal pixels (they start a run),
                // up to 126 pixels, or up to the last-but-one pixel. Two equal
                // pixels do not end it.
                const uint32_t x =
                    Paths::literal(pixels, position, std::min(last, position + kMaxEncodedRun), n, packets + data);
                const uint32_t count = x - position;
                data += count;
                position = x;
                if (position == last) {
                    // A literal that reaches the last-but-one pixel takes the last.
                    packets[control] = static_cast<uint8_t>(count + 1);
                    packets[data] = pixels[last];
                    packets[data + 1] = kRowTerminator;
                    length = data + 2;
                    break;
                }
                packets[control] = static_cast<uint8_t>(count);
                control = data;
                data = control + 1;
            }
        }
    }
    if (length > 0xFFFFu) {
        return 0;  // a row record's byte count is 16 bits
    }
    std::memset(packets + length, 0, capacity - length);
    *byteCount = static_cast<uint16_t>(length);
    return 1;
}


// The 16-byte moves and scans above: the x86-64 baseline, on every machine.
struct BlockPaths {
    static void fill(uint8_t* to, uint8_t value, uint32_t count) { fillBytes(to, value, count); }
    static void copy(uint8_t* to, const uint8_t* from, uint32_t count) { copyBytes(to, from, count); }
    static uint32_t runEnd(const uint8_t* pixels, uint32_t from, uint32_t limit, uint8_t value) {
        return drhalo::runEnd(pixels, from, limit, value);
    }
    // Finds where a literal from `from` ends and copies its pixels to `out`.
    static uint32_t literal(const uint8_t* pixels, uint32_t from, uint32_t limit, uint32_t n, uint8_t* out) {
        const uint32_t end = literalEnd(pixels, from, limit, n);
        copyBytes(out, pixels + from, end - from);
        return end;
    }
};

#if defined(HALO_WIDE_PATHS)
// 64-byte registers with per-byte masks: a packet of up to 127 bytes is one
// or two moves whatever its length, with one branch on the length (below or
// from 64), and the masked-off bytes are neither read nor stored (nor can
// they fault). Chosen at run time on processors that have them.
#define HALO_WIDE_TARGET __attribute__((target("avx512f,avx512bw,bmi,bmi2")))

struct WidePaths {
    HALO_WIDE_TARGET static __mmask64 firstBytes(uint32_t count) { return _bzhi_u64(~0ull, count); }

    // `count` is one packet's: at most 127.
    HALO_WIDE_TARGET static void fill(uint8_t* to, uint8_t value, uint32_t count) {
        const __m512i block = _mm512_set1_epi8(static_cast<char>(value));
        if (count >= 64) {
            _mm512_storeu_si512(to, block);
            _mm512_mask_storeu_epi8(to + 64, firstBytes(count - 64), block);
        } else {
            _mm512_mask_storeu_epi8(to, firstBytes(count), block);
        }
    }

    // `count` is one packet's: at most 127.
    HALO_WIDE_TARGET static void copy(uint8_t* to, const uint8_t* from, uint32_t count) {
        if (count >= 64) {
            const __mmask64 high = firstBytes(count - 64);
            _mm512_storeu_si512(to, _mm512_loadu_si512(from));
            _mm512_mask_storeu_epi8(to + 64, high, _mm512_maskz_loadu_epi8(high, from + 64));
        } else {
            const __mmask64 low = firstBytes(count);
            _mm512_mask_storeu_epi8(to, low, _mm512_maskz_loadu_epi8(low, from));
        }
    }

    HALO_WIDE_TARGET static uint32_t runEnd(const uint8_t* pixels, uint32_t from, uint32_t limit, uint8_t value) {
        const __m512i wanted = _mm512_set1_epi8(static_cast<char>(value));
        uint32_t end = from;
        for (; end + 64 <= limit; end += 64) {
            const __mmask64 differ = _mm512_cmpneq_epi8_mask(_mm512_loadu_si512(pixels + end), wanted);
            if (differ != 0) {
                return end + static_cast<uint32_t>(_tzcnt_u64(differ));
            }
        }
        if (end >= limit) {
            return limit;
        }
        const __mmask64 rest = firstBytes(limit - end);
        const __mmask64 differ = _mm512_mask_cmpneq_epi8_mask(rest, _mm512_maskz_loadu_epi8(rest, pixels + end), wanted);
        return differ != 0 ? end + static_cast<uint32_t>(_tzcnt_u64(differ)) : limit;
    }

    // Scans and copies in one pass: a block without three equal pixels
    // belongs to the literal whole, and is stored as it was loaded.
    HALO_WIDE_TARGET static uint32_t literal(const uint8_t* pixels, uint32_t from, uint32_t limit, uint32_t n,
                                             uint8_t* out) {
        uint32_t x = from;
        // Sixty-four starting positions at a time, each needing the two
        // pixels after it.
        for (; x + 64 <= limit && x + 66 <= n; x += 64) {
            const __m512i first = _mm512_loadu_si512(pixels + x);
            const __m512i second = _mm512_loadu_si512(pixels + x + 1);
            const __mmask64 starts = _mm512_cmpeq_epi8_mask(first, second) &
                                     _mm512_cmpeq_epi8_mask(second, _mm512_loadu_si512(pixels + x + 2));
            if (starts != 0) {
                const auto taken = static_cast<uint32_t>(_tzcnt_u64(starts));
                _mm512_mask_storeu_epi8(out + (x - from), firstBytes(taken), first);
                return x + taken;
            }
            _mm512_storeu_si512(out + (x - from), first);
        }
        // Fewer than 64 positions are left. Those from n - 2 on cannot start
        // three equal pixels.
        uint32_t end = limit;
        const uint32_t stop = std::min(limit, n - 2);
        if (x < stop) {
            const __mmask64 rest = firstBytes(stop - x);
            const __m512i second = _mm512_maskz_loadu_epi8(rest, pixels + x + 1);
            const __mmask64 starts =
                _mm512_mask_cmpeq_epi8_mask(rest, _mm512_maskz_loadu_epi8(rest, pixels + x), second) &
                _mm512_cmpeq_epi8_mask(second, _mm512_maskz_loadu_epi8(rest, pixels + x + 2));
            if (starts != 0) {
                end = x + static_cast<uint32_t>(_tzcnt_u64(starts));
            }
        }
        const __mmask64 taken = firstBytes(end - x);
        _mm512_mask_storeu_epi8(out + (x - from), taken, _mm512_maskz_loadu_epi8(taken, pixels + x));
        return end;
    }
};

bool wideVectors() {
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("bmi2");
}

// Compiled for the wide registers as one piece: the row loop and every
// move in it are taken in.
HALO_WIDE_TARGET __attribute__((flatten)) int32_t decodeWide(uint16_t byteCount, const uint8_t* packets,
                                                             uint8_t* rowBuffer, uint16_t capacity) {
    return decodeRow<WidePaths>(byteCount, packets, rowBuffer, capacity);
}

HALO_WIDE_TARGET __attribute__((flatten)) int32_t encodeWide(uint16_t width, const uint8_t* pixels, uint8_t* packets,
                                                             uint32_t capacity, uint16_t* byteCount) {
    return encodeRow<WidePaths>(width, pixels, packets, capacity, byteCount);
}
#endif

}  // namespace

int32_t decodeCutRow(uint16_t byteCount, const uint8_t* packets, uint8_t* rowBuffer, uint16_t capacity) {
#if defined(HALO_WIDE_PATHS)
    if (wideVectors()) {
        return decodeWide(byteCount, packets, rowBuffer, capacity);
    }
#endif
    return decodeRow<BlockPaths>(byteCount, packets, rowBuffer, capacity);
}

uint32_t cutRowPixels(uint16_t byteCount, const uint8_t* packets) {
    uint32_t pixels = 0;
    for (uint32_t at = 0; at + 1u < byteCount; at += cutPacketBytes(packets[at])) {
        pixels += cutPacketPixels(packets[at]);
    }
    return pixels;
}

CutPacketScan scanCutPackets(const uint8_t* packets, uint64_t available, uint8_t* rowBuffer, uint32_t capacity) {
    CutPacketScan scan;
    uint64_t at = 0;
    while (at < available) {
        const uint8_t control = packets[at];
        const uint32_t count = cutPacketPixels(control);
        if (count == 0) {
            scan.terminated = true;
            scan.bytes = static_cast<uint32_t>(at + 1);
            return scan;
        }
        const uint32_t length = cutPacketBytes(control);
        if (length > available - at || count > capacity - scan.pixels) {
            break;
        }
        if ((control & 0x80u) != 0) {
            fillBytes(rowBuffer + scan.pixels, packets[at + 1], count);
        } else {
            copyBytes(rowBuffer + scan.pixels, packets + at + 1, count);
        }
        scan.pixels += count;
        at += length;
    }
    scan.bytes = static_cast<uint32_t>(at);
    return scan;
}

int32_t encodeCutRow(uint16_t width, const uint8_t* pixels, uint8_t* packets, uint32_t capacity,
                     uint16_t* byteCount) {
#if defined(HALO_WIDE_PATHS)
    if (wideVectors()) {
        return encodeWide(width, pixels, packets, capacity, byteCount);
    }
#endif
    return encodeRow<BlockPaths>(width, pixels, packets, capacity, byteCount);
}

}  // namespace drhalo
