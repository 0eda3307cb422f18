// Files as users see them: the companion palette beside an image, outputs
// that appear only when a conversion has succeeded, and no temporary file
// left behind, not even after Ctrl-C.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform.hpp"

namespace halocut {

// The name the filter gives the companion palette of `imagePath`: the same
// drive, directory and base name, extension ".PAL" (the rule the filter
// follows, with '/' and '\' as separators). `extension` replaces ".PAL"
// when asked for another spelling.
std::string companionName(const std::string& imagePath, const std::string& extension = ".PAL");

// The image's extension in lower case, without the dot: "cut", "png", "".
std::string lowerExtension(const std::string& path);

std::string directoryOf(const std::string& path);  // "" for a bare name, else up to the last separator
std::string baseNameOf(const std::string& path);   // the last component without its extension
bool pathExists(const std::string& path);          // a file, a link (even dangling) or a folder
bool isDirectory(const std::string& path);

// The companion palette file of an image as readers find it: ".PAL" first,
// then ".pal" (so that palettes copied from a case-insensitive disk are found).
// Whatever holds the name counts as the companion; one that is not a regular
// file (a folder, a FIFO, a device) is there but never read.
struct CompanionFile {
    std::string path;     // where it is, or the ".PAL" name when it is missing
    bool exists = false;
    platform::FileKind kind = platform::FileKind::Regular;  // when it exists
    bool readable() const { return exists && kind == platform::FileKind::Regular; }
};
CompanionFile findCompanion(const std::string& imagePath);

// What a name holds that is not a regular file, in words: "a FIFO", "a
// socket", "a character device", "a block device", "a folder".
std::string kindWords(platform::FileKind kind);

// The system's reason for the last failure, in words ("No such file or directory").
std::string systemError(int error);

// Removes registered temporary files and folders when the user ends the
// process (SIGINT, SIGTERM, SIGHUP or SIGPIPE, after which it dies of the
// same signal; Ctrl-C or closing the console on Windows).
void installCleanupOnSignals();

// A temporary file or folder, removed unless it was renamed into place.
// Registered for removal on a signal while it exists.
class TempPath {
public:
    TempPath() = default;
    TempPath(std::string path, bool isFolder);
    TempPath(TempPath&& other) noexcept;
    TempPath& operator=(TempPath&& other) noexcept;
    TempPath(const TempPath&) = delete;
    ~TempPath();
    const std::string& path() const { return path_; }
    void release();  // it was renamed into place: nothing left to remove
    void remove();

private:
    std::string path_;
    bool isFolder_ = false;
    int slot_ = -1;
};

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

// Input images whose path the filter cannot take as it stands: a companion
// spelt ".pal", a name that is not UTF-8, or a path too long for the
// filter's 259-character companion path. A private folder holds links to the
// image ("image.cut") and its companion ("image.PAL"), and the filter is
// given the link.
class StagedInput {
public:
    // The path to give the filter for `imagePath`, whose companion is
    // `companion`: the image's own path when that works as it stands.
    static std::optional<StagedInput> prepare(const std::string& imagePath, const CompanionFile& companion,
                                              std::string& error);
    StagedInput(StagedInput&&) = default;
    StagedInput& operator=(StagedInput&&) = default;
    ~StagedInput();
    const std::string& filterPath() const { return filterPath_; }
    bool staged() const { return !folder_.path().empty(); }

private:
    StagedInput() = default;
    std::string filterPath_;
    TempPath imageLink_;
    TempPath paletteLink_;
    TempPath folder_;
};

// True when the filter can take `path` as it stands: UTF-8, and a companion
// name within the filter's limits (259 characters, 255 per component).
bool filterCanTake(const std::string& path);

}  // namespace halocut
