// What halocut needs of the operating system, in one place: the program's
// arguments and folder, the module, files by UTF-8 path, renames into place,
// temporary names, terminals and the end of the process by Ctrl-C. One
// source file implements it for POSIX systems, one for Windows; everything
// else in the tool is the same on both.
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

namespace halocut::platform {

// The command line as UTF-8: argv as it is on POSIX systems; on Windows the
// UTF-16 command line, so that names in any language reach the tool intact.
std::vector<std::string> arguments(int argc, char** argv);

// The folder of the running program, with its trailing separator.
std::string programDirectory();

// Where the filter module is looked for, relative to programDirectory(), in
// order; `built` is where the build put it.
std::vector<std::string> moduleCandidates(const std::string& built);

// A loaded module (dlopen / LoadLibraryW). Move-only; unloaded on the way out.
class Library {
public:
    Library() = default;
    Library(Library&& other) noexcept;
    Library& operator=(Library&& other) noexcept;
    Library(const Library&) = delete;
    ~Library();
    // Loads `path`; false with the loader's reason in `error`.
    bool open(const std::string& path, std::string& error);
    // The export `name`, or null.
    void* symbol(const char* name) const;

private:
    void* handle_ = nullptr;
};

// The reason for the last failure of this layer, and its words.
int lastError();
std::string errorText(int error);
bool isAlreadyExists(int error);
// The file system cannot do what was asked (as opposed to: it failed).
bool isUnsupported(int error);

// True when the folder separators of the system include `c` ('/' everywhere,
// '\' on Windows too).
bool isSeparator(char c);
// The part of `path` that names a drive ("C:" on Windows), or 0.
std::size_t drivePrefix(const std::string& path);

bool pathExists(const std::string& path);  // a file, a link (even dangling) or a folder
bool isDirectory(const std::string& path);

// What a name holds. Only a regular file is read as an image or a palette:
// a FIFO's reads wait for a writer, a device may never end.
enum class FileKind { Regular, Folder, Fifo, Socket, CharacterDevice, BlockDevice, Other };
// The kind of what `path` names, links followed; nothing when there is
// nothing (a dangling link, a loop of links).
std::optional<FileKind> kindOf(const std::string& path);
// `path` with its last component spelt as the folder lists it: the same on
// systems whose names are exact, the stored case on Windows.
std::string spellingOnDisk(const std::string& path);
// True when the system takes the two paths for the same name (on Windows,
// without regard to case).
bool sameName(const std::string& first, const std::string& second);
std::string absolutePath(const std::string& path);

// A file opened for reading by its UTF-8 path. Move-only.
class InputFile {
public:
    InputFile() = default;
    InputFile(InputFile&& other) noexcept;
    InputFile& operator=(InputFile&&) = delete;
    InputFile(const InputFile&) = delete;
    ~InputFile();
    // False, with lastError(), when it cannot be opened. The open never
    // waits: whatever the name holds opens and says what it is by kind();
    // only a regular file reads as usual (any other reads without waiting).
    bool open(const std::string& path);
    FileKind kind() const { return kind_; }
    bool isFolder() const { return kind_ == FileKind::Folder; }
    uint64_t size() const;
    // Reads exactly `count` bytes at `offset`; false when fewer are there.
    bool readAt(uint64_t offset, uint8_t* bytes, std::size_t count) const;

private:
    intptr_t handle_ = -1;
    FileKind kind_ = FileKind::Other;
};

// A stdio stream on the file at the UTF-8 `path`, opened to write from the
// start ("wb"); null with lastError() on failure.
std::FILE* openForWriting(const std::string& path);
// The same to read the file ("rb"); a regular file only, found without
// waiting.
std::FILE* openForReading(const std::string& path);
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
bool removeFile(const std::string& path);
bool removeFolder(const std::string& path);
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

// Folders for temporary folders, most preferred first.
std::vector<std::string> temporaryRoots();
// Creates a new private folder named `prefix` plus a random ending; its path,
// or nothing.
std::optional<std::string> makeTemporaryFolder(const std::string& prefix);
// Makes `link` a name for the file at the absolute `target`: a symbolic
// link; on Windows a hard link, or a symbolic one across volumes.
bool linkTo(const std::string& target, const std::string& link);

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
// The process's limit on open files, for sentences; nothing without one.
std::optional<uint64_t> openFileLimit();

// A number that differs between processes running at once.
uint64_t processId();

// Calls `cleanup` when the user ends the program (Ctrl-C, and on POSIX
// systems SIGTERM, SIGHUP and SIGPIPE too) before the process ends as it
// would have. `cleanup` must be safe to call from a signal handler: it may
// only call removeRegistered().
void onTermination(void (*cleanup)());
// Removes a file or an empty folder by a plain path, from a signal handler:
// no allocation, no lock.
void removeRegistered(const char* path, bool isFolder);

}  // namespace halocut::platform
