// A CUT image as the commands meet it: opened for the filter with its
// companion palette found, and, when the filter refuses it, the reason in
// words, with the row where the file goes wrong.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "commands.hpp"
#include "files.hpp"
#include "filter_host.hpp"

namespace halocut {

// Says where a file that the filter refused goes wrong, by walking its
// framing as CUT readers do: the header, then each row record's byte count
// and first packet. `failedRow`: the row at which a load stopped.
std::string diagnoseCut(const std::string& path, std::optional<uint32_t> failedRow);

// A CUT image opened for the filter: probed, with its companion palette found.
struct CutInput {
    ProbeInfo info;
    CompanionFile companion;
    std::optional<StagedInput> staged;
    std::u16string filterPath;  // what the filter is given: the image, or a link to it
};

// Finds the companion, stages the image when the filter cannot take its
// path as it stands, and probes it with fltInfo. False, with the report
// failed, when the file cannot be read or is not a sound CUT file.
bool openCut(const FilterModule& module, const std::string& path, CutInput& input, Report& report);

// Why a load failed, in words: the host's own reason when it stopped the
// load, else the filter's result, with the row where the file goes wrong.
std::string loadFailure(const std::string& path, const LoadOutcome& outcome, const std::string& hostReason);

enum class PaletteStatus { Found, Invalid, Missing };

// What the filter's palette step did to the bitmap.
PaletteStatus paletteStatus(const HostBitmap& bitmap);
// "palette X.PAL", or what stands in for it.
std::string describePalette(PaletteStatus status, const CompanionFile& companion);
// "found", "invalid", "missing".
const char* statusWord(PaletteStatus status);

}  // namespace halocut
