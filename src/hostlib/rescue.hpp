// The rescue of a damaged CUT file: what its bytes still hold, found with
// the layout's own header and the codec's own row decoder.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "drhalo/host.hpp"

namespace drhalo::rescue {

// The rows of a report that came back as `kind`, as runs of rows
// (first, last inclusive), top first.
std::vector<ByteRange> rowRuns(const std::vector<RescuedRow>& rows, RescuedRow kind);

// What a rescue made of a file's bytes.
struct Rescued {
    std::vector<uint8_t> indices;  // width x height, row 0 first
    RescueReport report;           // with the width and height
};

struct Outcome {
    std::optional<Rescued> image;  // nothing: no CUT structure, or too large
    // The rescued size is over `maxPixels`: nothing was allocated for it.
    bool tooLarge = false;
    uint32_t width = 0;
    uint32_t height = 0;
};

// The rescue of the CUT file `file` (all its bytes), rows and parts that no
// record gives set to `fill`; `maxPixels` (0: none) checked against the
// rescued size before the image is allocated. Linear in the file's size.
Outcome rescueCut(std::span<const uint8_t> file, uint8_t fill, uint64_t maxPixels);

}  // namespace drhalo::rescue
