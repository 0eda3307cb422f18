// Files as users see them: outputs that appear only when a conversion has
// succeeded, and no temporary file left behind, not even after Ctrl-C. The
// companion palette and the paths the filter takes are the host library's.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "host_paths.hpp"
#include "platform.hpp"

namespace halocut {

// The library's rules for image paths: the companion palette, the paths
// the filter can take, temporary files removed on a signal, staged inputs.
using drhalo::companionName;
using drhalo::CompanionFile;
using drhalo::filterCanTake;
using drhalo::findCompanion;
using drhalo::joinPath;
using drhalo::kindWords;
using drhalo::lowerExtension;
using drhalo::TempPath;

std::string directoryOf(const std::string& path);  // "" for a bare name, else up to the last separator
std::string baseNameOf(const std::string& path);   // the last component without its extension
bool pathExists(const std::string& path);          // a file, a link (even dangling) or a folder
bool isDirectory(const std::string& path);

// The system's reason for the last failure, in words ("No such file or directory").
std::string systemError(int error);

// Removes registered temporary files and folders when the user ends the
// process (SIGINT, SIGTERM, SIGHUP or SIGPIPE, after which it dies of the
// same signal; Ctrl-C or closing the console on Windows).
void installCleanupOnSignals();

// The output of one conversion: one file, or a CUT image with its palette.
// Each is written under a temporary name in its destination folder and
// renamed into place by commit(), the image last, so that a failed run never
// destroys an existing output and leaves nothing behind.
class OutputSet {
public:
    // Checks that the outputs may be written (no existing file unless
    // `overwrite`) and reserves their temporary names. `cutWithPalette`: the
    // output is a CUT image, and its companion palette goes beside it.
    // Nothing, with the reason in `error` naming the file, on failure.
    static std::optional<OutputSet> create(const std::string& finalPath, bool cutWithPalette, bool overwrite,
                                           std::string& error);

    OutputSet(OutputSet&&) = default;
    OutputSet& operator=(OutputSet&&) = default;

    // The temporary image file, for the writer.
    const std::string& tempPath() const { return temp_.path(); }
    // The temporary companion palette, named by the filter's rule from tempPath().
    const std::string& tempPalettePath() const { return tempPalette_.path(); }
    // The path to hand to the filter for tempPath(): short, and in UTF-8,
    // whatever the destination folder's name (see create()).
    const std::string& filterPath() const { return filterPath_; }
    const std::string& finalPath() const { return final_; }
    const std::string& finalPalettePath() const { return finalPalette_; }

    // Renames the temporary files into place. They are flushed to disk
    // first, and the folder after, when `sync` or when they replace a file
    // (so that a crash cannot lose the old file with the new one); a new
    // output is left to the system's own write-back, as cp leaves it.
    bool commit(std::string& error, bool sync = false);

private:
    OutputSet() = default;
    bool renameIntoPlace(std::string& error);
    bool overwrite_ = false;
    std::string final_;
    std::string finalPalette_;
    std::string filterPath_;
    TempPath temp_;
    TempPath tempPalette_;
    platform::FolderHandle folder_;  // keeps a filterPath_ through the folder valid
};

}  // namespace halocut
