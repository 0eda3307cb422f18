/*
 * Builds up a file's report as text in memory: failures, notes and warnings go to `err`, a
 * rescue's JSON to `out`, and nothing here writes to a stream. A failure also sets `failed` and
 * `cause`, which notes leave alone. checkReadable() and withinPixelLimit() fail the report
 * themselves before they return false, so their caller has only to stop.
 */
#include "messages.hpp"

#include "files.hpp"
#include "text.hpp"

namespace halocut {
namespace {

constexpr char kRaiseTheLimit[] = " (raise it with --max-pixels N, or --max-pixels 0 for none)";

}  // namespace

// Lines add up in `err`, but `cause` keeps just the latest: after two failures both lines remain
// and the second cause stands.
void fail(Report& report, const std::string& file, const std::string& cause) {
    report.err += "halocut: " + file + ": " + cause + "\n";
    report.cause = cause;
    report.failed = true;
}

// A failure whose line already names its file ("PATH: cause").
void failLine(Report& report, const std::string& line) {
    report.err += "halocut: " + line + "\n";
    report.cause = line;
    report.failed = true;
}

void fail(Report& report, const std::string& file, const drhalo::Error& error, const std::string& otherFile) {
    fail(report, error.file.empty() ? file : (otherFile.empty() ? error.file : otherFile), error.describe());
}

// Goes to the overload that takes a string, so the line names `file` even when the error carries a
// file of its own.
void failLoad(Report& report, const std::string& file, const drhalo::Error& error) {
    // A load is too large only for the pixel limit.
    fail(report, file, error.kind == drhalo::ErrorKind::TooLarge ? error.describe() + kRaiseTheLimit : error.describe());
}

void note(Report& report, const Options& options, const std::string& file, const std::string& text) {
    if (!options.quiet) {
        report.err += "halocut: " + file + ": " + text + "\n";
    }
}

void notePalette(Report& report, const Options& options, const std::string& file, const drhalo::Info& info,
                 const std::string& made) {
    if (info.paletteStatus == drhalo::PaletteStatus::Missing) {
        note(report, options, file, "note: no palette file (" + info.paletteFile + "): " + made + " in grey");
    } else if (info.paletteStatus == drhalo::PaletteStatus::Invalid) {
        note(report, options, file, "warning: " + info.paletteFile + " is not a valid PAL file: " + made + " in grey");
    }
}

std::string rescueJsonOf(const std::string& file, const drhalo::RescueReport& rescue) {
    // Dropping the first character removes the object's opening brace, so that the file can come
    // first: {"a":1} becomes {"file":"x","a":1}.
    return "{\"file\":" + jsonString(file) + "," + drhalo::rescueJson(rescue).substr(1);
}

void noteRescue(Report& report, const Options& options, const std::string& file, const drhalo::RescueReport& rescue) {
    // The report is what a rescue is run for: -q leaves it.
    if (options.json) {
        report.out += rescueJsonOf(file, rescue) + "\n";
    } else {
        report.err += "halocut: " + file + ": " + drhalo::describeRescue(rescue) + "\n";
    }
}

bool checkReadable(const std::string& path, Report& report) {
    if (const auto unreadable = drhalo::unreadableFile(path)) {
        fail(report, path, *unreadable);
        return false;
    }
    return true;
}

std::string pixelLimitRefusal(uint32_t width, uint32_t height, const Options& options) {
    // Widened before multiplying: 70000 x 70000 is 4,900,000,000, which 32 bits would wrap to
    // 605,032,704 and so let past a limit in between. A size equal to the limit passes.
    if (options.maxPixels != 0 && uint64_t{width} * height > options.maxPixels) {
        return drhalo::overPixelLimit(width, height, options.maxPixels) + kRaiseTheLimit;
    }
    return std::string();
}

bool withinPixelLimit(uint32_t width, uint32_t height, const Options& options, const std::string& path,
                      Report& report) {
    const std::string refusal = pixelLimitRefusal(width, height, options);
    if (!refusal.empty()) {
        fail(report, path, refusal);
        return false;
    }
    return true;
}

}  // namespace halocut
