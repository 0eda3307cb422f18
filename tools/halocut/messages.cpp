#include "messages.hpp"

#include "files.hpp"
#include "platform.hpp"
#include "text.hpp"

namespace halocut {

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

void note(Report& report, const Options& options, const std::string& file, const std::string& text) {
    if (!options.quiet) {
        report.err += "halocut: " + file + ": " + text + "\n";
    }
}

std::string withCode(const std::string& cause, ResultCode code) {
    return cause + " (" + resultName(code) + ")";
}

// The kernel says only that an open failed; the system says why.
bool checkReadable(const std::string& path, Report& report) {
    platform::InputFile file;
    if (!file.open(path)) {
        fail(report, path, "cannot open the file: " + platform::errorText(platform::lastError()));
        return false;
    }
    if (file.isFolder()) {
        fail(report, path, "is a folder, not an image file");
        return false;
    }
    return true;
}

std::string describeSize(uint32_t width, uint32_t height) {
    return std::to_string(width) + " x " + std::to_string(height);
}

bool withinPixelLimit(uint32_t width, uint32_t height, const Options& options, const std::string& path,
                      Report& report) {
    const uint64_t pixels = uint64_t{width} * height;
    if (options.maxPixels != 0 && pixels > options.maxPixels) {
        fail(report, path,
             describeSize(width, height) + " is " + groupDigits(pixels) + " pixels, more than the limit of " +
                 groupDigits(options.maxPixels) + " (raise it with --max-pixels N, or --max-pixels 0 for none)");
        return false;
    }
    return true;
}

}  // namespace halocut
