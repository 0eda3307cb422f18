// The filter's entry points and the probe behind fltInfo.
#pragma once

#include <cstdint>

#include "cut_layout.hpp"
#include "kova.h"

namespace drhalo {

// Reads and tests the header and walks the framing of every row record on the
// host's open `handle`: 3 bytes of each row are read, the rest is sought over;
// the first row alone is read and decoded in full. Returns 1, with `header`
// filled, when the file is a sound CUT file; 0 otherwise. Buffers are released
// on every path; the handle stays open, after a success at 8 + the first row's
// byte count.
int32_t probeCutFile(FileHandle handle, CutHeader& header);

}  // namespace drhalo
