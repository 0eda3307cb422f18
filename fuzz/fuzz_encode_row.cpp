// encodeCutRow on arbitrary rows: the record is no longer than the worst
// case W(n), fits a buffer of exactly W(n) bytes, decodes back to the row,
// starts with a packet of at least one pixel and has no empty packet before
// its terminator, which common readers would take for the end of the row.
//
// Input: a mode byte. Mode bit 0 clear: the rest is the row. Set: a width
// (u16 LE) follows and the rest is repeated to fill it, so that the widest
// rows, where records outgrow their 16-bit count, are reached.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "codec.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    std::vector<uint8_t> pixels;
    if ((data[0] & 1) == 0) {
        if (size - 1 > 0xFFFF) {
            return 0;
        }
        pixels.assign(data + 1, data + size);
    } else {
        if (size < 3) {
            return 0;
        }
        const uint16_t width = halofuzz::le16(data + 1);
        const uint8_t* pattern = data + 3;
        const std::size_t patternBytes = size - 3;
        pixels.resize(width);
        for (uint32_t i = 0; i < width; ++i) {
            pixels[i] = patternBytes == 0 ? 0 : pattern[i % patternBytes];
        }
    }
    const auto width = static_cast<uint32_t>(pixels.size());
    if (width == 0) {
        return 0;  // outside the encoder's domain: a row has pixels
    }
    const uint32_t worst = drhalo::cutRowWorstCase(width);
    const uint32_t bound = width == 1 ? 3 : width + (width - 1 + 125) / 126 + 1;
    halofuzz::check(worst == bound && worst <= 3 * width + 1, "the worst case is not n + ceil((n - 1) / 126) + 1");

    // Exact-size input and output buffers; the output starts dirty so that
    // the zero fill is seen.
    std::unique_ptr<uint8_t[]> row(new uint8_t[width]);
    std::memcpy(row.get(), pixels.data(), width);
    std::unique_ptr<uint8_t[]> packets(new uint8_t[worst]);
    std::memset(packets.get(), 0xA5, worst);
    uint16_t byteCount = 0x5A5A;
    const int32_t result = drhalo::encodeCutRow(static_cast<uint16_t>(width), row.get(), packets.get(), worst,
                                                &byteCount);
    halofuzz::check(std::memcmp(row.get(), pixels.data(), width) == 0, "the encoder changed its row");
    if (result == 0) {
        // Only a record longer than 65535 bytes is refused, and such a record
        // needs at least 65018 pixels.
        halofuzz::check(width >= 65018, "a row that fits a record was refused");
        halofuzz::check(byteCount == 0x5A5A, "a refused row set the byte count");
        return 0;
    }
    halofuzz::check(result == 1, "the encoder returned neither 1 nor 0");
    halofuzz::check(byteCount >= 3 && byteCount <= worst, "the record is longer than the worst case");
    halofuzz::check(std::all_of(packets.get() + byteCount, packets.get() + worst, [](uint8_t b) { return b == 0; }),
                    "a byte after the record is not zero");
    halofuzz::check((packets[0] & 0x7F) != 0, "the first packet is empty");
    halofuzz::check(packets[byteCount - 1] == 0x00, "the record does not end with the terminator 00");

    // Walk the packets: none is empty and no run is 127 long.
    uint32_t at = 0;
    const uint32_t last = byteCount - 1u;
    while (at < last) {
        const uint8_t control = packets[at];
        halofuzz::check((control & 0x7F) != 0, "an empty packet before the terminator");
        halofuzz::check(control != 0xFF, "a run of 127, which the encoder never writes");
        at += (control & 0x80) ? 2 : 1 + control;
    }
    halofuzz::check(at == last, "the packets do not end at the terminator");

    std::vector<uint8_t> decoded;
    halofuzz::check(halofuzz::modelDecode(packets.get(), byteCount, width, decoded), "the record does not decode");
    halofuzz::check(decoded == pixels, "the record decodes to another row");
    std::unique_ptr<uint8_t[]> back(new uint8_t[width]);
    halofuzz::check(drhalo::decodeCutRow(byteCount, packets.get(), back.get(), static_cast<uint16_t>(width)) == 1 &&
                        std::memcmp(back.get(), pixels.data(), width) == 0,
                    "decodeCutRow does not give the row back");
    return 0;
}
