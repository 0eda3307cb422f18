#include "messages.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "files.hpp"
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
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        fail(report, path, "cannot open the file: " + systemError(errno));
        return false;
    }
    struct stat status {};
    const bool folder = ::fstat(descriptor, &status) == 0 && S_ISDIR(status.st_mode);
    ::close(descriptor);
    if (folder) {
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
