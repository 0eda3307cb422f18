// Each file's report, in the words users read: one line per failure naming
// the file and the cause, notes and warnings that -q silences.
#pragma once

#include <cstdint>
#include <string>

#include "commands.hpp"
#include "kova.h"

namespace halocut {

// Adds "halocut: FILE: CAUSE" and marks the report failed.
void fail(Report& report, const std::string& file, const std::string& cause);
// The same for a line that already names its file ("PATH: cause").
void failLine(Report& report, const std::string& line);
// A note or warning ("FILE: TEXT"), unless -q.
void note(Report& report, const Options& options, const std::string& file, const std::string& text);
// "CAUSE (RESULT_NAME)".
std::string withCode(const std::string& cause, ResultCode code);

// Can the file be read at all? Fails the report, with the system's reason,
// when it cannot be opened or is a folder.
bool checkReadable(const std::string& path, Report& report);

std::string describeSize(uint32_t width, uint32_t height);  // "W x H"

// Fails the report, naming the limit and the option that raises it, when
// width x height is more than --max-pixels allows.
bool withinPixelLimit(uint32_t width, uint32_t height, const Options& options, const std::string& path,
                      Report& report);

}  // namespace halocut
