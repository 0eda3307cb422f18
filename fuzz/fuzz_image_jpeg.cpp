// The JPEG reader on arbitrary bytes, through libjpeg: grey, colour and CMYK,
// truncated and damaged streams.
// See image_fuzz.hpp for the invariants.

#include "image_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return halofuzz::fuzzImage(data, size, "JPEG");
}
