// The PNG reader on arbitrary bytes, through libpng: every colour type and
// bit depth, palettes with tRNS, interlaced images, damaged and truncated
// chunks; a palette image read whole goes through the PNG writer and back.
// See image_fuzz.hpp for the invariants.

#include "image_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return halofuzz::fuzzImage(data, size, "PNG");
}
