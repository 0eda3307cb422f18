// What the host library needs of the operating system: the module loaded
// at run time, its own place on disk, and files by UTF-8 path. One source file implements it for POSIX systems, one
// for Windows. halocut builds its own system layer on this one.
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

// The reason for the last failure of this layer, and its words.
int lastError();
std::string errorText(int error);
// True when `error` says that the process may open no more files.
bool tooManyOpenFiles(int error);
// The process's limit on open files, for sentences; nothing without one.
std::optional<uint64_t> openFileLimit();

// True when the folder separators of the system include `c` ('/' everywhere,
// '\' on Windows too).
bool isSeparator(char c);
// The part of `path` that names a drive ("C:" on Windows), or 0.
std::size_t drivePrefix(const std::string& path);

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

// The folder, with its trailing separator, of the file that holds the host
// library's code: the shared library, or the program (or plugin) that the
// static library is linked into. "" when the system cannot tell.
std::string codeDirectory();
// The folder of the running program, with its trailing separator.
std::string programDirectory();

bool removeFile(const std::string& path);
bool removeFolder(const std::string& path);
// Removes a file or an empty folder by a plain path, from a signal handler:
// no allocation, no lock.
void removeRegistered(const char* path, bool isFolder);

#if defined(_WIN32)
// The Windows layer's shared pieces: UTF-8 to the system's UTF-16 (nothing,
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
