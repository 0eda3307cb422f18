// Files as users see them: outputs that appear only when a conversion has
// succeeded, and no temporary file left behind, not even after Ctrl-C. The
// safe write itself is the host library's (drhalo::OutputFiles); this is
// halocut's face of it, its failures in the tool's lines.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "drhalo/host.hpp"
#include "platform.hpp"

namespace halocut {

// Path parts by the system's separators.
using drhalo::platform::baseNameOf;
using drhalo::platform::directoryOf;
using drhalo::platform::isDirectory;
using drhalo::platform::pathExists;
// The output's extension, which names its format.
inline std::string lowerExtension(const std::string& path) {
    return drhalo::platform::extensionOf(path);
}

// The system's reason for the last failure, in words ("No such file or directory").
std::string systemError(int error);

// Removes registered temporary files and folders when the user ends the
// process (SIGINT, SIGTERM, SIGHUP or SIGPIPE, after which it dies of the
// same signal; Ctrl-C or closing the console on Windows).
void installCleanupOnSignals();

// The output of one conversion: one file, or a CUT image with its palette,
// written under temporary names and renamed into place by commit(), so that
// a failed run never destroys an existing output and leaves nothing behind.
class OutputSet {
public:
    // Checks that the outputs may be written (no existing file unless
    // `overwrite`, -f) and reserves their temporary names. `cutWithPalette`:
    // the output is a CUT image, and its companion palette goes beside it.
    // Nothing, with the line that says why in `error` naming the file, on
    // failure.
    static std::optional<OutputSet> create(const std::string& finalPath, bool cutWithPalette, bool overwrite,
                                           std::string& error);

    OutputSet(OutputSet&&) = default;
    OutputSet& operator=(OutputSet&&) = default;

    // The temporary image file, for the writer.
    const std::string& tempPath() const { return files_.temporaryPath(); }
    // The temporary companion palette, named by the filter's rule from tempPath().
    const std::string& tempPalettePath() const { return files_.temporaryPalettePath(); }
    // The path to hand to the filter for tempPath(): short, and in UTF-8,
    // whatever the destination folder's name.
    const std::string& filterPath() const { return files_.filterPath(); }
    const std::string& finalPath() const { return files_.path(); }
    const std::string& finalPalettePath() const { return files_.palettePath(); }

    // Renames the temporary files into place. They are flushed to disk
    // first, and the folder after, when `sync` or when they replace a file
    // (so that a crash cannot lose the old file with the new one); a new
    // output is left to the system's own write-back, as cp leaves it.
    bool commit(std::string& error, bool sync = false);

private:
    explicit OutputSet(drhalo::OutputFiles files) : files_(std::move(files)) {}
    drhalo::OutputFiles files_;
};

// The line for a failure of the safe write: "PATH: why", and for a name
// taken without -f, how to replace it.
std::string outputFailure(const drhalo::Error& error);

}  // namespace halocut
