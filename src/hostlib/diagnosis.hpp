// Where a CUT file that the filter refused goes wrong: the CUT layout's walk
// over its bytes, read through the kernel so that memory images are
// diagnosed like files.
#pragma once

#include <cstdint>
#include <optional>

#include "kova.h"
#include "sentences.hpp"

namespace drhalo {

// The fault of the file open on the kernel's `handle`, as CUT readers meet
// it: the header, then each row record's byte count, its extent and its
// first packet, in order. `failedRow`: the row at which a load stopped with
// RESULT_BAD_ROW, which does not decode unless the walk finds a fault before
// it; without it (the probe refused the file), a row whose first packet
// produces no pixel is a fault too, and a file whose walk is sound is taken
// to fail in row 0, the one row the probe decodes.
sentences::Fault diagnoseCut(FileHandle handle, std::optional<uint32_t> failedRow);

}  // namespace drhalo
