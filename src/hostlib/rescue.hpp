// The rescue of a damaged CUT file: what its bytes still hold, found by the
// layout's own header and the codec's own row decoder.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "drhalo/host.hpp"

namespace drhalo::rescue {

// The rows of a report that came back as `kind`, as runs of rows
// (first, last inclusive), top first.
std::vector<ByteRange> rowRuns(const std::vector<RescuedRow>& rows, RescuedRow kind);

}  // namespace drhalo::rescue
