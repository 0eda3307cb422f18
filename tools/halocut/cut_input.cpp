/*
 * Opens a CUT image for the filter and puts refusals and palette outcomes into words. openCut
 * finds the companion, stages the image and probes it through the staged path; if the probe
 * refuses the content, diagnoseCut reopens the original path and walks its records to find the
 * fault. loadFailure uses the same walk for a load that stopped at a bad row. The palette
 * functions turn the bitmap's state into a status, then into a phrase or a word.
 */
#include "cut_input.hpp"

#include <array>
#include <cstdio>

#include "messages.hpp"
#include "platform.hpp"
#include "text.hpp"

namespace halocut {

std::string diagnoseCut(const std::string& path, std::optional<uint32_t> failedRow) {
    platform::InputFile file;
    if (!file.open(path)) {
        return "cannot open the file: " + platform::errorText(platform::lastError());
    }
    const uint64_t size = file.size();
    const auto readAt = [&](uint64_t offset, uint8_t* bytes, std::size_t count) {
        return file.readAt(offset, bytes, count);
    };
    std::array<uint8_t, 6> header{};
    if (!readAt(0, header.data(), header.size())) {
        return "not a CUT file: " + std::to_string(size) + " bytes is too short for the 6-byte header";
    }
    // Fields are little-endian 16-bit words: bytes 40 01 C8 00 give a width of 0x0140 = 320 and a
    // height of 200.
    const uint32_t width = header[0] | (header[1] << 8);
    const uint32_t height = header[2] | (header[3] << 8);
    const uint32_t reserved = header[4] | (header[5] << 8);
    if (reserved != 0) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%04X", reserved);
        return std::string("not a CUT file: the header's reserved word is ") + hex + ", not 0";
    }
    if (width == 0 || height == 0) {
        return "not a CUT file: the header gives a width or height of 0";
    }
    const std::string ofHeight = " of " + std::to_string(height);
    // 64 bits are needed: 65535 rows of 2 + 65535 bytes, after the 6-byte header, end at
    // 4294967301, just past what 32 bits hold.
    uint64_t offset = 6;
    for (uint32_t row = 0; row < height; ++row) {
        std::array<uint8_t, 3> start{};
        if (offset + 2 > size) {
            return "truncated: the file ends before row " + std::to_string(row) + ofHeight;
        }
        readAt(offset, start.data(), 2);
        const uint32_t byteCount = start[0] | (start[1] << 8);
        if (byteCount == 0) {
            return "row " + std::to_string(row) + ofHeight + " has a byte count of 0";
        }
        if (offset + 2 + byteCount > size) {
            return "truncated: the file ends inside row " + std::to_string(row) + ofHeight;
        }
        // Tested after the framing checks, so a row that is cut short is reported as truncated
        // rather than as malformed packets.
        if (failedRow && *failedRow == row) {
            return "row " + std::to_string(row) + ofHeight + " does not decode: its packets are malformed or give " +
                   "more than the width of " + std::to_string(width) + " pixels";
        }
        // The byte exists, since the count is at least 1 and the record ends within the file. Its
        // low seven bits are the packet's length, so both 0x00 and 0x80 are empty.
        readAt(offset + 2, start.data() + 2, 1);
        if (!failedRow && (start[2] & 0x7F) == 0) {
            return "row " + std::to_string(row) + ofHeight + " begins with an empty packet, which CUT readers refuse";
        }
        offset += 2 + uint64_t{byteCount};
    }
    // The framing held to the last row and the caller named none, so the blame falls on row 0's
    // packets.
    if (!failedRow) {
        return "row 0" + ofHeight + " does not decode: its packets are malformed or give more than the width of " +
               std::to_string(width) + " pixels";
    }
    return "not a CUT file";
}

bool openCut(const FilterModule& module, const std::string& path, CutInput& input, Report& report) {
    if (!checkReadable(path, report)) {
        return false;
    }
    input.companion = findCompanion(path);
    std::string error;
    input.staged = StagedInput::prepare(path, input.companion, error);
    if (!input.staged) {
        failLine(report, error);
        return false;
    }
    input.filterPath = utf8ToUtf16(input.staged->filterPath()).value_or(std::u16string());
    const ResultCode probed = probeFile(module, input.filterPath, input.info);
    // Kept apart from the other failures because diagnoseCut explains a file's content, not why
    // the kernel could not open it.
    if (probed == RESULT_OPEN_FAILED) {
        fail(report, path, withCode("the kernel cannot open the file", probed));
        return false;
    }
    if (probed != RESULT_SUCCESS) {
        fail(report, path, withCode(diagnoseCut(path, std::nullopt), probed));
        return false;
    }
    return true;
}

std::string loadFailure(const std::string& path, const LoadOutcome& outcome, const std::string& hostReason) {
    if (outcome.stopped) {
        return hostReason;
    }
    if (outcome.result == RESULT_BAD_ROW) {
        // The count of rows delivered doubles as the failed row's index: after rows 0 to 4 arrive,
        // the count is 5 and row 5 is the bad one.
        return withCode(diagnoseCut(path, outcome.rowsDelivered), outcome.result);
    }
    return withCode(resultMeaning(outcome.result), outcome.result);
}


PaletteStatus paletteStatus(const HostBitmap& bitmap) {
    switch (bitmap.paletteState()) {
        case BITMAP_PALETTE_SET:
            return PaletteStatus::Found;
        case BITMAP_PALETTE_DEFAULT:
            return PaletteStatus::Missing;
        // Any state other than set or default counts as a palette file that was found but not
        // usable.
        default:
            return PaletteStatus::Invalid;
    }
}

std::string describePalette(PaletteStatus status, const CompanionFile& companion) {
    switch (status) {
        case PaletteStatus::Found:
            return "palette " + companion.path;
        case PaletteStatus::Invalid:
            return "palette " + companion.path + " is not a valid PAL file: grey default used";
        case PaletteStatus::Missing:
            break;
    }
    return "no palette file (" + companion.path + "): grey default used";
}

const char* statusWord(PaletteStatus status) {
    switch (status) {
        case PaletteStatus::Found:
            return "found";
        case PaletteStatus::Invalid:
            return "invalid";
        case PaletteStatus::Missing:
            break;
    }
    return "missing";
}

}  // namespace halocut
