// The calls into the filter, with the records and callbacks of each: the
// probe (fltInfo) of an opened source under the pixel limit, the load
// (fltLoad) with its palette step and rows handed to the caller, and the save
// (fltSave) from the caller's rows, with its palette checked after.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "drhalo/host.hpp"
#include "drhalo/records.hpp"
#include "sources.hpp"

namespace drhalo {

// What the probe gave an opened source.
struct Probed {
    Info info;
    std::optional<Error> damage;  // the probe's refusal, when the load goes on for keepPartial
};

// The header against `maxPixels` (0: none), then fltInfo. With
// `keepPartial`, a file whose header is sound but whose rows are cut short
// or damaged gets its Info from the header, and the refusal is kept as its
// damage.
Result<Probed> probeOpened(const Module& module, const OpenedSource& opened, uint64_t maxPixels, bool keepPartial);

// What one fltLoad delivered.
struct LoadRun {
    ResultCode result = 0;
    uint32_t rowsDelivered = 0;
    bool stopped = false;    // the caller's callback asked to stop, or threw
    std::string stopReason;  // what it threw
    bool begun = false;
    Colours colours{};
    records::Bytes bitmap;
};

// fltLoad of `filterPath`; `begin` before the first row, once the palette is
// known (settled in `info`), then `row` for each row. Either may be null.
// `companionRefused`: a companion there but not given to the filter.
LoadRun runLoad(const Module& module, const std::u16string& filterPath, Info& info, const LoadOptions& options,
                const LoadBegin* begin, const LoadRow* row, bool companionRefused = false);

// The Error for a load that did not deliver every row; nothing when it did.
std::optional<Error> loadFailure(const LoadRun& run, const std::u16string& filterPath);

// fltSave to `filterPath`, then a check that the companion palette, which
// the filter does not report on, reads back as written (`paletteName` in
// the Error that says it does not).
Result<void> saveTo(const Module& module, const std::u16string& filterPath, const std::string& paletteName,
                    uint32_t width, uint32_t height, const Colours& palette, const SaveRow& row);

// The rows of `image` for a save, and the check that it holds width x
// height indices.
SaveRow rowsOf(const Image& image);
Result<void> checkImage(const Image& image);

}  // namespace drhalo
