// What the harnesses share: a model of the row record written from the
// format's rules alone, an abort that names the broken invariant, and the
// kernel's memory files and live counts between inputs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <array>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "drhalo/memory_folder.hpp"
#include "host_records.h"
#include "kova_test.h"

namespace halofuzz {

// Ends the run on a broken invariant, so that the fuzzer keeps the input.
[[noreturn]] inline void fail(const char* what) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

inline void check(bool holds, const char* what) {
    if (!holds) {
        fail(what);
    }
}

// The row record as readers take it: `packets` (its last byte a terminator
// with a count of 0) expands to at most `capacity` pixels. Returns true with
// `pixels` holding the row when the record is sound. On false, `pixels`
// holds what a pixel-by-pixel reader would have produced before the fault.
inline bool modelDecode(const uint8_t* packets, std::size_t byteCount, uint32_t capacity,
                        std::vector<uint8_t>& pixels) {
    pixels.clear();
    if (byteCount == 0 || (packets[byteCount - 1] & 0x7F) != 0) {
        return false;
    }
    const std::size_t last = byteCount - 1;
    std::size_t at = 0;
    while (at < last) {
        const uint8_t control = packets[at++];
        const uint32_t count = control & 0x7Fu;
        if ((control & 0x80u) != 0) {
            if (at == last) {
                return false;  // the value byte would be the terminator
            }
            const uint8_t value = packets[at++];
            for (uint32_t k = 0; k < count; ++k) {
                if (pixels.size() == capacity) {
                    return false;
                }
                pixels.push_back(value);
            }
        } else {
            for (uint32_t k = 0; k < count; ++k) {
                if (at == last || pixels.size() == capacity) {
                    return false;
                }
                pixels.push_back(packets[at++]);
            }
        }
    }
    return true;
}

inline uint16_t le16(const uint8_t* bytes) {
    return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}

// The palette a bitmap holds after the companion palette step: the PAL
// file's colours when it is sound, the default grey ramp when there is no
// file, and nothing at all when the file is unsound.
struct PaletteModel {
    uint32_t state = BITMAP_PALETTE_NONE;
    std::array<uint8_t, 1024> quads{};

    bool heldBy(const uint8_t* bitmap) const {
        uint32_t held = 0;
        std::memcpy(&held, bitmap + BITMAP_PALETTE_STATE, 4);
        return held == state && std::memcmp(bitmap + BITMAP_PALETTE, quads.data(), quads.size()) == 0;
    }
};

// The reader consumes the header, the entries and the filler between them.
constexpr std::size_t kPalBytesRead = 1584;

inline uint32_t palEntryOffset(uint32_t colour) {
    return colour < 78 ? 40 + 6 * colour
           : colour < 163 ? 512 + 6 * (colour - 78)
           : colour < 248 ? 1024 + 6 * (colour - 163)
                          : 1536 + 6 * (colour - 248);
}

inline PaletteModel modelPalette(bool fileExists, const uint8_t* pal, std::size_t palBytes) {
    PaletteModel want;
    if (!fileExists) {
        want.state = BITMAP_PALETTE_DEFAULT;
        for (uint32_t i = 0; i < 256; ++i) {
            want.quads[i * 4] = want.quads[i * 4 + 1] = want.quads[i * 4 + 2] = static_cast<uint8_t>(i);
        }
        return want;
    }
    // A wrong identifier or type, or a file that ends before its last entry,
    // leaves the palette alone.
    if (palBytes < kPalBytesRead || pal[0] != 0x41 || pal[1] != 0x48 || pal[6] != 0x0A || pal[7] != 0) {
        return want;
    }
    want.state = BITMAP_PALETTE_SET;
    for (uint32_t i = 0; i < 256; ++i) {
        const uint8_t* entry = pal + palEntryOffset(i);
        want.quads[i * 4] = entry[4];      // blue: the low byte of its u16
        want.quads[i * 4 + 1] = entry[2];  // green
        want.quads[i * 4 + 2] = entry[0];  // red
    }
    return want;
}

// The harness's folder of the kernel's memory files, for the whole run.
inline const drhalo::MemoryFolder& memoryFolder() {
    static const drhalo::MemoryFolder folder = [] {
        auto made = drhalo::MemoryFolder::create();
        check(made.has_value(), "the kernel makes no memory folder");
        return std::move(*made);
    }();
    return folder;
}

// "mem:N/NAME" in that folder.
inline std::u16string memPath(std::u16string_view name) {
    return memoryFolder().path(name);
}

// Fresh kernel state for one input: no faults, no counts, no memory files.
inline void resetKernel() {
    kova::test::reset();
    memoryFolder().clear();
}

// Every input must leave the kernel as it found it.
inline void checkNothingHeld() {
    check(kova::test::liveBlocks().empty(), "a kernel block is still allocated");
    check(kova::test::openHandleCount() == 0, "a kernel handle is still open");
}

}  // namespace halofuzz
