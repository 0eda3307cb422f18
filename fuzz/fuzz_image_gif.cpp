// The GIF reader on arbitrary bytes, through giflib: the first frame on its
// screen, interlaced or not.
// See image_fuzz.hpp for the invariants.

#include "image_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return halofuzz::fuzzImage(data, size, "GIF");
}
