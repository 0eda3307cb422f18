// The PNM reader on arbitrary bytes, a row at a time: P5 and P6 headers with
// comments, 1 to 16 bits.
// See image_fuzz.hpp for the invariants.

#include "image_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return halofuzz::fuzzImage(data, size, "PNM");
}
