// Image paths as the filter takes them: the companion palette beside an
// image, the limits on the paths the filter can derive it from, and the
// temporary files that a signal may have to remove.
#pragma once

#include <optional>
#include <string>

#include "drhalo/host.hpp"
#include "host_platform.hpp"

namespace drhalo {

// The name the filter gives the companion palette of `imagePath`: the same
// drive, directory and base name, extension ".PAL" (the rule the filter
// follows, with '/' and '\' as separators). `extension` replaces ".PAL"
// when asked for another spelling.
std::string companionName(const std::string& imagePath, const std::string& extension = ".PAL");

// The image's extension in lower case, without the dot: "cut", "png", "".
std::string lowerExtension(const std::string& path);

// `folder` and `name` joined by the system's separator.
std::string joinPath(const std::string& folder, const std::string& name);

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

// Why the file at `path` cannot be read as an image, in words (the system's
// reason, or what the name holds instead of a regular file); nothing when
// it can. The kernel says only that an open failed.
std::optional<Error> unreadableFile(const std::string& path);
// The same, keeping the file open in `file` when it can be read.
std::optional<Error> openImageFile(const std::string& path, platform::InputFile& file);

// True when the filter can take `path` as it stands: UTF-8, not in the
// kernel's memory namespace, and a companion name within the filter's
// limits (259 characters, 255 per component).
bool filterCanTake(const std::string& path);

// Temporary files and folders that a signal handler may remove: fixed slots
// of plain characters, since the handler may neither allocate nor lock.
// registerTemporary gives the slot, or -1 when the path cannot be held.
int registerTemporary(const std::string& path, bool isFolder);
void unregisterTemporary(int slot);
// Removes every registered file, then every registered folder. Safe to call
// from a signal handler.
void removeRegisteredTemporaries();

// A temporary file or folder, removed unless it was released. Registered
// for removal on a signal while it exists.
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

}  // namespace drhalo
