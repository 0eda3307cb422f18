// The hosts' system layer: what the host library and halocut need of the
// operating system. Files by UTF-8 path, opened once and retried when a
// signal interrupts them; their kinds; temporary files that a signal
// handler may remove; renames that replace or never replace; syncs; folders
// held and locked; the module loaded at run time; and for a command-line
// program its arguments, processors, terminals, open-file limits and
// termination. One set of source files implements it for POSIX systems
// (Linux, and WebAssembly, which loads no module at run time), one for
// Windows; everything above it is the same on both. The kernel's own file
// layer is the kernel's, apart from this one.
//
// Failures: a function that returns false (or nothing) leaves the system's
// reason for lastError(), to be read before the next call of this layer.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace drhalo::platform {

// ---- failures ---------------------------------------------------------------

// The reason for the last failure of this layer, and its words.
int lastError();
std::string errorText(int error);
// True when `error` says that the process may open no more files.
bool tooManyOpenFiles(int error);
bool isAlreadyExists(int error);
// The file system cannot do what was asked (as opposed to: it failed).
bool isUnsupported(int error);

// ---- paths --------------------------------------------------------------------

// True when the folder separators of the system include `c` ('/' everywhere,
// '\' on Windows too).
bool isSeparator(char c);
// The part of `path` that names a drive ("C:" on Windows), or 0.
std::size_t drivePrefix(const std::string& path);
// "" for a bare name, else `path` up to its last separator (or its drive).
std::string directoryOf(const std::string& path);
// The last component without its extension: "x" of "dir/x.cut"; a name
// that begins with its only dot (".hidden") is all base.
std::string baseNameOf(const std::string& path);
// What follows the last component's last dot, in lower case: "png" of
// "dir/X.PNG", "png" of ".png" too; "" without a dot.
std::string extensionOf(const std::string& path);
// `folder` and `name` joined by the system's separator.
std::string joinPath(const std::string& folder, const std::string& name);
std::string absolutePath(const std::string& path);
// `path` with its last component spelt as the folder lists it: the same on
// systems whose names are exact, the stored case on Windows.
std::string spellingOnDisk(const std::string& path);

// ---- what a name holds ----------------------------------------------------------

// Only a regular file is read as an image or a palette: a FIFO's reads wait
// for a writer, a device may never end.
enum class FileKind { Regular, Folder, Fifo, Socket, CharacterDevice, BlockDevice, Other };
// The kind of what `path` names, links followed; nothing when there is
// nothing (a dangling link, a loop of links).
std::optional<FileKind> kindOf(const std::string& path);
bool isDirectory(const std::string& path);
bool pathExists(const std::string& path);  // a file, a link (even dangling) or a folder

// ---- files ------------------------------------------------------------------------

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
    // The system's handle of the open file: a descriptor, or a Windows HANDLE.
    intptr_t native() const { return handle_; }
    // Hands the handle on to a new owner; the file is no longer this one's.
    void release() { handle_ = -1; }
    uint64_t size() const;
    // Reads exactly `count` bytes at `offset`; false when fewer are there.
    bool readAt(uint64_t offset, uint8_t* bytes, std::size_t count) const;

private:
    intptr_t handle_ = -1;
    FileKind kind_ = FileKind::Other;
};

// A stdio stream to read the file at the UTF-8 `path` ("rb"); a regular
// file only, found without waiting. Null with lastError() on failure.
std::FILE* openForReading(const std::string& path);
// A stdio stream on the file at `path`, opened to write from the start
// ("wb"); null with lastError() on failure.
std::FILE* openForWriting(const std::string& path);
// Creates `path` empty, failing (isAlreadyExists) if anything is there.
bool createExclusive(const std::string& path);
// Flushes the file's data to the disk.
bool syncFile(const std::string& path);
// Best effort: makes the folder's entries durable where the system lets a
// program ask for that.
void syncFolder(const std::string& folder);
bool removeFile(const std::string& path);
bool removeFolder(const std::string& path);

// ---- renames ------------------------------------------------------------------------

// Renames without replacing: fails (isAlreadyExists) when `to` exists, even
// when it appeared after the caller looked.
bool renameNoReplace(const std::string& from, const std::string& to);
// Renames over whatever is at `to`, in one step.
bool renameReplace(const std::string& from, const std::string& to);
// Swaps the two files' names; false without touching either when it fails
// (isUnsupported where the file system cannot).
bool exchange(const std::string& first, const std::string& second);

// ---- folders ---------------------------------------------------------------------------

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

// Other processes that take this lock are held off `folder` while this one
// holds it: two programs that rename the same outputs into place do so one
// after the other, never one's image beside the other's palette. Best
// effort: a folder that cannot be locked is left unlocked.
class FolderLock {
public:
    explicit FolderLock(const std::string& folder);
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    ~FolderLock();

private:
    intptr_t handle_ = -1;
};

// ---- temporary files that a signal may have to remove ------------------------------------

// Fixed slots of plain characters, since a signal handler may neither
// allocate nor lock. registerTemporary gives the slot, or -1 when the path
// cannot be held.
int registerTemporary(const std::string& path, bool isFolder);
void unregisterTemporary(int slot);
// Removes every registered file, then every registered folder. Safe to call
// from a signal handler.
void removeRegisteredTemporaries();
// Removes a file or an empty folder by a plain path, from a signal handler:
// no allocation, no lock.
void removeRegistered(const char* path, bool isFolder);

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

// A name no other process or thread of this one picks at the same time: 12
// letters and digits.
std::string randomToken();

// ---- the module at run time ------------------------------------------------------------

// A loaded module (dlopen / LoadLibraryExW). Move-only; unloaded on the way
// out. Builds without run-time loading (WebAssembly) refuse every open.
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

// The folder, with its trailing separator, of the file that holds this
// layer's code: the host library's shared library, or the program (or
// plugin) that the static library is linked into. "" when the system cannot
// tell.
std::string codeDirectory();
// The folder of the running program, with its trailing separator.
std::string programDirectory();

// ---- the process of a command-line program --------------------------------------------

// The command line as UTF-8: argv as it is on POSIX systems; on Windows the
// UTF-16 command line, so that names in any language reach the program intact.
std::vector<std::string> arguments(int argc, char** argv);

// The processors this process may run on (its affinity, as taskset or a
// container sets it), at least 1.
unsigned usableCores();

// Makes `stream` pass bytes as they are (Windows translates line ends in
// text mode; POSIX streams are binary already).
void makeBinary(std::FILE* stream);
// True when `stream` is a terminal (on Windows a console; not the NUL
// device, which the C runtime counts as one).
bool isTerminal(std::FILE* stream);
// Blanks the terminal line that `stream` is on, `columns` wide, and goes back
// to its start.
void eraseLine(std::FILE* stream, std::size_t columns);

// The process's limit on open files, for sentences; nothing without one.
std::optional<uint64_t> openFileLimit();
// Raises that limit as far as the system lets the process (the soft limit
// to the hard one), once at the start.
void raiseOpenFileLimit();
// Keeps freed memory in the process for the next allocations of its size,
// once at the start of a batch: many images in a row, each on one of many
// threads, otherwise hand their buffers back to the system at every image's
// end and fault them in again at the next one's (glibc trims a thread's
// heap and unmaps large blocks as they are freed). The largest buffers a
// batch holds are bounded by a band of rows, not by its images.
void keepFreedMemory();
// How many more files this process may open now; nothing when the system
// sets no limit that matters.
std::optional<uint64_t> openFilesLeft();

// A number that differs between processes running at once.
uint64_t processId();

// Calls `cleanup` when the user ends the program (Ctrl-C, and on POSIX
// systems SIGTERM, SIGHUP and SIGPIPE too) before the process ends as it
// would have. `cleanup` must be safe to call from a signal handler
// (removeRegisteredTemporaries is).
void onTermination(void (*cleanup)());
// Called as a program is about to end on its own. While a termination
// signal's handler is at work, the other threads' files fail (it shuts
// their opens out), and a command that ends on that failure must not end
// the process under the handler: it waits here for the handler to end it by
// its signal.
void awaitTermination();

#if defined(_WIN32)
// The Windows side's shared pieces: UTF-8 to the system's UTF-16 (nothing,
// with ERROR_NO_UNICODE_TRANSLATION, for bytes that are not UTF-8) and back,
// and the reason of a failure for lastError().
std::optional<std::wstring> wide(const std::string& text);
std::string narrow(const wchar_t* text, std::size_t length);
bool failWith(unsigned long error);  // records `error`; false
bool failed();                       // records GetLastError(); false
// Opens an existing file with CreateFileW, sharing everything, so that
// another reader, a rename or a removal is not refused while it is open.
void* openExisting(const std::string& path, unsigned long access, unsigned long flags);
// What an open handle is: a disk file or folder, a pipe, a character device.
FileKind kindOfHandle(void* handle);
// A stdio stream over a handle that CreateFileW opened by the UTF-16 name,
// since the C runtime's own fopen takes names in the ANSI code page. Takes
// the handle; null (the handle closed) on failure.
std::FILE* streamOf(void* handle, int flags, const char* mode);
#endif

}  // namespace drhalo::platform
