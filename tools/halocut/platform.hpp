// What halocut needs of the operating system beyond the host library's own
// layer (host_platform.hpp, which it builds on): the program's arguments,
// outputs by UTF-8 path, renames into place, terminals, open-file limits and
// the end of the process by Ctrl-C. One source file implements it for POSIX
// systems, one for Windows; everything else in the tool is the same on both.
//
// Failures: a function that returns false (or nothing) leaves the system's
// reason for lastError(), to be read before the next call of this layer.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host_platform.hpp"

namespace halocut::platform {

// The host library's system layer: the reasons for failures, paths and
// their kinds, input files, the module, the staging folder of links.
using namespace drhalo::platform;

// The command line as UTF-8: argv as it is on POSIX systems; on Windows the
// UTF-16 command line, so that names in any language reach the tool intact.
std::vector<std::string> arguments(int argc, char** argv);

// The processors this process may run on (its affinity, as taskset or a
// container sets it), at least 1: what the pools are sized by.
unsigned usableCores();

bool isAlreadyExists(int error);
// The file system cannot do what was asked (as opposed to: it failed).
bool isUnsupported(int error);

bool pathExists(const std::string& path);  // a file, a link (even dangling) or a folder

// A stdio stream on the file at the UTF-8 `path`, opened to write from the
// start ("wb"); null with lastError() on failure.
std::FILE* openForWriting(const std::string& path);
// Makes `stream` pass bytes as they are (Windows translates line ends in
// text mode; POSIX streams are binary already).
void makeBinary(std::FILE* stream);
// True when `stream` is a terminal (on Windows a console; not the NUL
// device, which the C runtime counts as one).
bool isTerminal(std::FILE* stream);
// Blanks the terminal line that `stream` is on, `columns` wide, and goes back
// to its start.
void eraseLine(std::FILE* stream, std::size_t columns);

// Creates `path` empty, failing (isAlreadyExists) if anything is there.
bool createExclusive(const std::string& path);
// Flushes the file's data to the disk.
bool syncFile(const std::string& path);
// Best effort: makes the folder's entries durable where the system lets a
// program ask for that.
void syncFolder(const std::string& folder);

// Renames without replacing: fails (isAlreadyExists) when `to` exists, even
// when it appeared after the caller looked.
bool renameNoReplace(const std::string& from, const std::string& to);
// Renames over whatever is at `to`, in one step.
bool renameReplace(const std::string& from, const std::string& to);
// Swaps the two files' names; false without touching either when it fails
// (isUnsupported where the file system cannot).
bool exchange(const std::string& first, const std::string& second);

// A folder held open so that its files can be named by a short path that
// does not depend on the folder's own name (/proc/self/fd/N on Linux).
// Systems without such names refuse to open one.
class FolderHandle {
public:
    FolderHandle() = default;
    FolderHandle(FolderHandle&& other) noexcept;
    FolderHandle& operator=(FolderHandle&& other) noexcept;
    FolderHandle(const FolderHandle&) = delete;
    ~FolderHandle();
    bool open(const std::string& folder);
    // The short path of `name` inside the open folder.
    std::string pathOf(const std::string& name) const;

private:
    intptr_t handle_ = -1;
};

// Other halocut runs are held off the renames into `folder` while this one
// holds the lock: two runs that write the same outputs put them in place one
// after the other, never one's image beside the other's palette. Best
// effort: a folder that cannot be locked is written unlocked.
class FolderLock {
public:
    explicit FolderLock(const std::string& folder);
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    ~FolderLock();

private:
    intptr_t handle_ = -1;
};

// Open files: raises the process's limit as far as the system lets it (the
// soft limit to the hard one), once at the start.
void raiseOpenFileLimit();
// How many more files this process may open now; nothing when the system
// sets no limit that matters.
std::optional<uint64_t> openFilesLeft();

// A number that differs between processes running at once.
uint64_t processId();

// Calls `cleanup` when the user ends the program (Ctrl-C, and on POSIX
// systems SIGTERM, SIGHUP and SIGPIPE too) before the process ends as it
// would have. `cleanup` must be safe to call from a signal handler: it may
// only call removeRegistered().
void onTermination(void (*cleanup)());

// Called as halocut is about to end on its own. While a termination signal's
// handler is at work, the other threads' files fail (it shuts their opens
// out), and a command that ends on that failure must not end the process
// under the handler: it waits here for the handler to end it by its signal.
void awaitTermination();

}  // namespace halocut::platform
