// decodeCutRow on arbitrary records and capacities.
//
// Input: capacity (u16 LE), then the record's packet bytes. Both buffers are
// allocated at exactly their size, so that AddressSanitizer sees any read at
// or past byteCount and any store at or past capacity. The result and the
// pixels are checked against a model of the record; on a failure the buffer
// may hold only pixels the row really has, at their own places.

#include <cstdint>
#include <cstring>
#include <memory>
#include <cstddef>
#include <vector>

#include "codec.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size - 2 > 0xFFFF) {
        return 0;
    }
    const uint16_t capacity = halofuzz::le16(data);
    const auto byteCount = static_cast<uint16_t>(size - 2);
    std::unique_ptr<uint8_t[]> packets(new uint8_t[byteCount]);
    std::memcpy(packets.get(), data + 2, byteCount);
    // Bytes the decoder must leave alone wherever the row has no pixel.
    static const std::vector<uint8_t> untouched = [] {
        std::vector<uint8_t> pattern(0x10000);
        for (std::size_t i = 0; i < pattern.size(); ++i) {
            pattern[i] = static_cast<uint8_t>(i * 37u + 11u);
        }
        return pattern;
    }();
    std::unique_ptr<uint8_t[]> row(new uint8_t[capacity]);
    std::memcpy(row.get(), untouched.data(), capacity);

    const int32_t result = drhalo::decodeCutRow(byteCount, packets.get(), row.get(), capacity);
    std::vector<uint8_t> want;
    const bool sound = halofuzz::modelDecode(data + 2, byteCount, capacity, want);

    halofuzz::check(result == 0 || result == 1, "the decoder returned neither 1 nor 0");
    halofuzz::check((result == 1) == sound, "the decoder and the model disagree on the record");
    halofuzz::check(std::memcmp(packets.get(), data + 2, byteCount) == 0, "the decoder changed its packets");
    halofuzz::check(want.size() <= capacity, "more pixels than the capacity");
    const std::size_t produced = want.size();
    if (result == 1) {
        halofuzz::check(produced == 0 || std::memcmp(row.get(), want.data(), produced) == 0,
                        "a decoded row differs from the model");
    } else {
        for (std::size_t i = 0; i < produced; ++i) {
            halofuzz::check(row[i] == untouched[i] || row[i] == want[i],
                            "a refused record left a pixel the row does not have");
        }
    }
    halofuzz::check(std::memcmp(row.get() + produced, untouched.data() + produced, capacity - produced) == 0,
                    "a byte after the row's pixels changed");
    return 0;
}
