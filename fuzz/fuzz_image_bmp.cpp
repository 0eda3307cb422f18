// The BMP reader on arbitrary bytes, decoded whole: every header, palette,
// bit-field and run-length form.
// See image_fuzz.hpp for the invariants.

#include "image_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return halofuzz::fuzzImage(data, size, "BMP");
}
