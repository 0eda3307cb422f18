#include "codec.hpp"

#include <algorithm>
#include <cstring>

namespace drhalo {

int32_t decodeCutRow(uint16_t byteCount, const uint8_t* packets, uint8_t* rowBuffer, uint16_t capacity) {
    if (byteCount == 0) {
        return 0;
    }
    // The terminator is the record's last byte; no packet may reach it.
    const uint32_t last = byteCount - 1u;
    if ((packets[last] & 0x7F) != 0) {
        return 0;
    }
    uint32_t read = 0;
    uint32_t write = 0;
    while (read < last) {
        const uint8_t control = packets[read++];
        const uint32_t count = control & 0x7Fu;
        if (control & 0x80u) {
            if (read == last) {
                return 0;  // the value byte would be the terminator
            }
            const uint8_t value = packets[read++];
            if (count > capacity - write) {
                return 0;
            }
            std::memset(rowBuffer + write, value, count);
            write += count;
        } else {
            if (count > last - read || count > capacity - write) {
                return 0;
            }
            std::memcpy(rowBuffer + write, packets + read, count);
            read += count;
            write += count;
        }
    }
    return 1;
}

int32_t encodeCutRow(uint16_t width, const uint8_t* pixels, uint8_t* packets, uint32_t capacity,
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
                const uint32_t limit = std::min(n, position + kMaxEncodedRun);
                uint32_t end = position + 2;
                while (end < limit && pixels[end] == value) {
                    ++end;
                }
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
                const uint32_t limit = std::min(last, position + kMaxEncodedRun);
                uint32_t x = position;
                while (x < limit && !(x + 2 < n && pixels[x] == pixels[x + 1] && pixels[x + 1] == pixels[x + 2])) {
                    ++x;
                }
                const uint32_t count = x - position;
                std::memcpy(packets + data, pixels + position, count);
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

}  // namespace drhalo
