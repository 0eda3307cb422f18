// The CUT row record's packets: run-length packets of one row of 8-bit
// palette indices (the file around them: cut_layout.hpp).
//
// A record's packets end in a terminator byte whose low 7 bits are 0. A
// control byte with the top bit set is a run (one value byte, repeated
// control & 0x7F times); without it, a literal of control-many bytes.
//
// Every routine here is pure: no file access, no allocation, no state.
#pragma once

#include <cstdint>

namespace drhalo {

constexpr uint8_t kRowTerminator = 0x00;
// The longest run the encoder writes; 0xFF (127) is legal but never written.
constexpr uint32_t kMaxEncodedRun = 126;
constexpr uint32_t kMaxLiteral = 127;

// Expands the `byteCount` packet bytes of one row record into `rowBuffer`,
// pixel k at byte k. Returns 1 when the record is well formed (its last byte a
// terminator, every packet ending before it) and produces at most `capacity`
// pixels; 0 otherwise. Reads nothing at or past `byteCount`, stores nothing at
// or past `capacity`, and leaves the bytes after the last pixel produced as
// they were. After a failure the buffer may hold the row's first pixels.
int32_t decodeCutRow(uint16_t byteCount, const uint8_t* packets, uint8_t* rowBuffer, uint16_t capacity);

// One packet as its control byte gives it: the bytes it takes, the control
// byte included, and the pixels it produces.
constexpr uint32_t cutPacketBytes(uint8_t control) {
    return (control & 0x80u) != 0 ? 2u : 1u + control;
}
constexpr uint32_t cutPacketPixels(uint8_t control) {
    return control & 0x7Fu;
}

// The pixels that a record accepted by decodeCutRow produces: the counts of
// its packets, read up to its terminator. Stores nothing.
uint32_t cutRowPixels(uint16_t byteCount, const uint8_t* packets);

// How far packets read without their record's byte count went.
struct CutPacketScan {
    uint32_t pixels = 0;      // stored in the row buffer from pixel 0
    uint32_t bytes = 0;       // read: through the terminator when `terminated`, else up to the packet at fault
    bool terminated = false;  // ended at a control byte whose count is 0
};

// Expands packets from `packets`, of which `available` bytes are there, up
// to the first control byte whose count is 0 (taken as the row's
// terminator, as readers that ignore byte counts take it), or up to the
// first packet that runs past `available` or would produce more than
// `capacity` pixels: that packet and everything after it is left. For a
// reader that recovers what a damaged record still gives. Reads nothing at
// or past `available`, stores nothing at or past `capacity`.
CutPacketScan scanCutPackets(const uint8_t* packets, uint64_t available, uint8_t* rowBuffer, uint32_t capacity);

// The longest record that encodeCutRow makes of `width` pixels, terminator
// included: W(1) = 3, W(n) = n + ceil((n - 1) / 126) + 1. Rows with no two
// equal neighbours reach it.
constexpr uint32_t cutRowWorstCase(uint32_t width) {
    return width <= 1 ? 3 : width + (width - 1 + 125) / 126 + 1;
}

// Encodes `width` pixels (at least 1) into `packets`, which holds `capacity`
// bytes (at least cutRowWorstCase(width)): runs of 2 to 126 equal pixels,
// literals of the rest, the terminator right after the last packet. The first
// `capacity` bytes are zero apart from the record. Returns 1 and sets
// *byteCount to the record's length; 0, leaving *byteCount alone, when the
// record would be longer than 65535 bytes (possible from width 65018 on) or
// the arguments are outside the routine's domain.
int32_t encodeCutRow(uint16_t width, const uint8_t* pixels, uint8_t* packets, uint32_t capacity,
                     uint16_t* byteCount);

}  // namespace drhalo
