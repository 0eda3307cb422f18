// Each file's report, in the words users read: one line per failure naming
// the file and the cause, notes and warnings that -q silences. The causes
// come from the host library, which words every failure of the filter.
#pragma once

#include <cstdint>
#include <string>

#include "commands.hpp"
#include "drhalo/host.hpp"

namespace halocut {

using drhalo::describeSize;

// Adds "halocut: FILE: CAUSE" and marks the report failed.
void fail(Report& report, const std::string& file, const std::string& cause);
// The same for a line that already names its file ("PATH: cause").
void failLine(Report& report, const std::string& line);
// The host library's Error as a failure of `file`: the sentence with the
// filter's result code. An Error about another file (the companion
// palette) names that one, as `otherFile` when given.
void fail(Report& report, const std::string& file, const drhalo::Error& error, const std::string& otherFile = {});
// The same for a load, with the way to raise the pixel limit when that was
// the cause.
void failLoad(Report& report, const std::string& file, const drhalo::Error& error);
// A note or warning ("FILE: TEXT"), unless -q.
void note(Report& report, const Options& options, const std::string& file, const std::string& text);
// The note or warning of an image `made` in grey ("converted", "thumbnail")
// since its palette file is missing or not valid; nothing when it was found.
void notePalette(Report& report, const Options& options, const std::string& file, const drhalo::Info& info,
                 const std::string& made);

// What a rescue recovered of `file`: "halocut: FILE: rescued ..." on
// standard error, or with --json its fields as one object on standard
// output.
void noteRescue(Report& report, const Options& options, const std::string& file, const drhalo::RescueReport& rescue);
// The rescue's fields as a JSON object that names `file` first.
std::string rescueJsonOf(const std::string& file, const drhalo::RescueReport& rescue);

// Can the file be read at all? Fails the report, with the system's reason,
// when it cannot be opened or is not a regular file.
bool checkReadable(const std::string& path, Report& report);

// Why width x height is refused, naming the limit and the option that
// raises it, when it is more than --max-pixels allows; "" when it is not.
std::string pixelLimitRefusal(uint32_t width, uint32_t height, const Options& options);
// Fails the report with that reason.
bool withinPixelLimit(uint32_t width, uint32_t height, const Options& options, const std::string& path,
                      Report& report);

}  // namespace halocut
