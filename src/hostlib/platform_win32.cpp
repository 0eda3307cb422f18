// The host library's system layer on Windows: names are UTF-16 at the
// system, UTF-8 inside, converted at each call; the module is loaded with
// LoadLibraryExW and found beside the library's own DLL.

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <utility>

#include "host_platform.hpp"
#include "host_text.hpp"

// Lets a program make a symbolic link without the administrator's right
// where the system is in developer mode; older headers lack the name.
#ifndef SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
#define SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE 0x2
#endif

namespace drhalo::platform {
namespace {

// The last recorded failure of this thread. It is copied from GetLastError at once, because later
// calls such as CloseHandle may change the system's own value.
thread_local DWORD gError = 0;

DWORD attributesOf(const std::string& path) {
    const auto name = wide(path);
    return name ? GetFileAttributesW(name->c_str()) : INVALID_FILE_ATTRIBUTES;
}

// Without a separator find_last_of gives npos, and npos + 1 wraps to 0, so the result is "".
std::string folderOf(const std::string& path) {
    return path.substr(0, path.find_last_of("\\/") + 1);
}

// The full path of a loaded module; "" when the system cannot say.
std::string modulePath(HMODULE module) {
    std::wstring self(32768, L'\0');
    const DWORD length = GetModuleFileNameW(module, self.data(), static_cast<DWORD>(self.size()));
    // When the buffer is too small the system returns its full size, so a length equal to the size
    // means a cut-off path.
    if (length == 0 || length >= self.size()) {
        return "";
    }
    return narrow(self.data(), length);
}

}  // namespace

// On INVALID_HANDLE_VALUE the reason is already recorded, by wide() or by failed(). Sharing all
// three rights lets other programs read, write, rename or delete the file meanwhile. The caller
// closes the handle.
void* openExisting(const std::string& path, unsigned long access, unsigned long flags) {
    const auto name = wide(path);
    if (!name) {
        return INVALID_HANDLE_VALUE;
    }
    const HANDLE handle = CreateFileW(name->c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, flags, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        failed();
    }
    return handle;
}

// GetFileType reports folders as disk files too, so the attributes have to tell the two apart.
FileKind kindOfHandle(void* handle) {
    switch (GetFileType(handle)) {
        case FILE_TYPE_DISK: {
            BY_HANDLE_FILE_INFORMATION information{};
            if (GetFileInformationByHandle(handle, &information) == 0) {
                return FileKind::Other;
            }
            return (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? FileKind::Folder
                                                                                   : FileKind::Regular;
        }
        case FILE_TYPE_PIPE:
            return FileKind::Fifo;
        case FILE_TYPE_CHAR:
            return FileKind::CharacterDevice;
        default:
            return FileKind::Other;
    }
}

// Takes over `handle`, whatever the outcome. Ownership moves from handle to descriptor to stream,
// and a failure closes only the current owner: _close also closes the handle beneath it, so a
// CloseHandle there would be a second close.
std::FILE* streamOf(void* handle, int flags, const char* mode) {
    if (handle == INVALID_HANDLE_VALUE) {
        // Reads GetLastError, so a caller passing on a failed CreateFileW result must make no
        // other system call in between.
        failed();
        return nullptr;
    }
    const int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(handle), flags | _O_BINARY);
    if (descriptor < 0) {
        CloseHandle(handle);
        // _open_osfhandle and _fdopen report through errno and not GetLastError, so a fixed system
        // code is recorded for them.
        failWith(ERROR_TOO_MANY_OPEN_FILES);
        return nullptr;
    }
    std::FILE* stream = _fdopen(descriptor, mode);
    if (stream == nullptr) {
        _close(descriptor);
        failWith(ERROR_TOO_MANY_OPEN_FILES);
    }
    return stream;
}

// The result is always false, so that a failing function can record and return in one expression,
// as readAt and removeFile do.
bool failWith(unsigned long error) {
    gError = error;
    return false;
}

bool failed() {
    return failWith(GetLastError());
}

// Nothing comes back for text that utf8ToUtf16 rejects, and the error is recorded, so callers need
// only return. The units are copied one to one, since wchar_t is 16 bits on Windows.
std::optional<std::wstring> wide(const std::string& text) {
    const auto units = utf8ToUtf16(text);
    if (!units) {
        failWith(ERROR_NO_UNICODE_TRANSLATION);
        return std::nullopt;
    }
    return std::wstring(units->begin(), units->end());
}

std::string narrow(const wchar_t* text, std::size_t length) {
    return utf16ToUtf8(std::u16string(text, text + length));
}

// Success does not clear the value, so it means something only straight after a call that recorded
// a failure.
int lastError() {
    return static_cast<int>(gError);
}

bool tooManyOpenFiles(int error) {
    return error == ERROR_TOO_MANY_OPEN_FILES;
}

std::string errorText(int error) {
    wchar_t* text = nullptr;
    // With ALLOCATE_BUFFER the system stores a buffer's address in `text`, hence the cast and the
    // LocalFree below. IGNORE_INSERTS is needed because no arguments are passed for placeholders
    // in a message.
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(error), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string words = length == 0 ? std::string() : narrow(text, length);
    if (text != nullptr) {
        LocalFree(text);
    }
    // The system's messages end in a full stop and a line break; the
    // library's sentences go on after them.
    while (!words.empty() && (words.back() == '\n' || words.back() == '\r' || words.back() == ' ' ||
                              words.back() == '.')) {
        words.pop_back();
    }
    // A code the system has no text for still gives a usable sentence: 99999 becomes "system error
    // 99999".
    return words.empty() ? "system error " + std::to_string(error) : words;
}

// Win32 handles have no limit that a batch reaches.
std::optional<uint64_t> openFileLimit() {
    return std::nullopt;
}

// Both separators are ASCII, which UTF-8 never uses inside a longer character, so testing single
// bytes is enough.
bool isSeparator(char c) {
    return c == '/' || c == '\\';
}

// "c:\a" and "c:a" give 2; "\\server\a" and "1:a" give 0. The size test comes first because both
// leading characters are read.
std::size_t drivePrefix(const std::string& path) {
    const bool letter = path.size() >= 2 && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
    return letter && path[1] == ':' ? 2 : 0;
}

bool isDirectory(const std::string& path) {
    const DWORD attributes = attributesOf(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

std::optional<FileKind> kindOf(const std::string& path) {
    // No access asked for: the name is only looked at, and a pipe or a
    // device opens for that without waiting.
    const HANDLE handle = openExisting(path, 0, FILE_FLAG_BACKUP_SEMANTICS);
    if (handle == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    const FileKind kind = kindOfHandle(handle);
    CloseHandle(handle);
    return kind;
}

// Only the last component takes the disk's spelling: "C:\DIR\PIC.CUT" stored as "pic.cut" gives
// "C:\DIR\pic.cut". When the name is not found, the path returns unchanged.
std::string spellingOnDisk(const std::string& path) {
    const auto name = wide(path);
    if (!name) {
        return path;
    }
    WIN32_FIND_DATAW found{};
    const HANDLE search = FindFirstFileW(name->c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        return path;
    }
    FindClose(search);
    std::size_t start = path.size();
    // Stopping at the drive prefix keeps "C:" in a path such as "C:PIC.CUT", which has no
    // separator.
    while (start > drivePrefix(path) && !isSeparator(path[start - 1])) {
        --start;
    }
    return path.substr(0, start) + narrow(found.cFileName, wcslen(found.cFileName));
}

std::string absolutePath(const std::string& path) {
    const auto name = wide(path);
    if (!name) {
        return path;
    }
    std::wstring full(32768, L'\0');
    const DWORD length = GetFullPathNameW(name->c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    // As in modulePath, a length that reaches the buffer's size means the result did not fit.
    if (length == 0 || length >= full.size()) {
        return path;
    }
    return narrow(full.data(), length);
}

InputFile::InputFile(InputFile&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), kind_(other.kind_) {}

InputFile::~InputFile() {
    // -1 is INVALID_HANDLE_VALUE as an integer, the value that a move leaves behind.
    if (handle_ != -1) {
        CloseHandle(reinterpret_cast<HANDLE>(handle_));
    }
}

bool InputFile::open(const std::string& path) {
    // Backup semantics open a folder too, so that it can be named as one.
    const HANDLE handle = openExisting(path, GENERIC_READ, FILE_FLAG_BACKUP_SEMANTICS);
    if (handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    handle_ = reinterpret_cast<intptr_t>(handle);
    // Opening succeeds for folders, pipes and devices too, so callers must look at the kind before
    // reading.
    kind_ = kindOfHandle(handle);
    return true;
}

uint64_t InputFile::size() const {
    LARGE_INTEGER size{};
    if (GetFileSizeEx(reinterpret_cast<HANDLE>(handle_), &size) == 0) {
        return 0;
    }
    return static_cast<uint64_t>(size.QuadPart);
}

bool InputFile::readAt(uint64_t offset, uint8_t* bytes, std::size_t count) const {
    while (count > 0) {
        // The structure carries the position of this read, split into 32-bit halves: offset
        // 0x100000005 becomes Offset 5 and OffsetHigh 1.
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        // ReadFile counts in 32 bits, so large reads go in pieces of at most 1 GiB; 2.5 GiB takes
        // at least three.
        const DWORD chunk = count > 0x40000000 ? 0x40000000 : static_cast<DWORD>(count);
        DWORD got = 0;
        if (ReadFile(reinterpret_cast<HANDLE>(handle_), bytes, chunk, &got, &at) == 0) {
            return failed();
        }
        // A read that brings nothing would repeat forever; the range runs past the end, so the
        // whole call fails.
        if (got == 0) {
            return false;
        }
        offset += got;
        bytes += got;
        count -= got;
    }
    return true;
}

std::FILE* openForReading(const std::string& path) {
    const HANDLE handle = openExisting(path, GENERIC_READ, FILE_ATTRIBUTE_NORMAL);
    if (handle == INVALID_HANDLE_VALUE) {
        return nullptr;
    }
    // Pipes and devices open like files, so the kind is checked before a stream is made.
    if (kindOfHandle(handle) != FileKind::Regular) {
        CloseHandle(handle);
        failWith(ERROR_INVALID_FUNCTION);
        return nullptr;
    }
    return streamOf(handle, _O_RDONLY, "rb");
}

Library::Library(Library&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

Library& Library::operator=(Library&& other) noexcept {
    if (this != &other) {
        // The old module passes to `gone`, whose destructor frees it when the block ends.
        Library gone(std::move(*this));
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

Library::~Library() {
    if (handle_ != nullptr) {
        FreeLibrary(static_cast<HMODULE>(handle_));
    }
}

bool Library::open(const std::string& path, std::string& error) {
    // LOAD_WITH_ALTERED_SEARCH_PATH is defined only for absolute paths, so a relative one is
    // completed first.
    const auto name = wide(absolutePath(path));
    if (!name) {
        error = path + ": " + errorText(lastError());
        return false;
    }
    // The module's own folder is searched for the DLLs it imports (kova.dll),
    // as for a module installed in a folder of its own.
    const HMODULE handle = LoadLibraryExW(name->c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (handle == nullptr) {
        error = path + ": " + errorText(static_cast<int>(GetLastError()));
        return false;
    }
    handle_ = handle;
    return true;
}

void* Library::symbol(const char* name) const {
    // GetProcAddress gives a generic FARPROC; the exports' own types are the
    // host's to know.
    return handle_ == nullptr ? nullptr
                              : reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), name));
}

std::string codeDirectory() {
    HMODULE self = nullptr;
    // Finds the module that contains this function's address, be it a DLL or the program.
    // UNCHANGED_REFCOUNT takes no reference, so there is nothing to free.
    if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           reinterpret_cast<LPCWSTR>(&codeDirectory), &self) == 0) {
        return "";
    }
    return folderOf(modulePath(self));
}

std::string programDirectory() {
    const std::string path = modulePath(nullptr);
    return path.empty() ? ".\\" : folderOf(path);
}

bool removeFile(const std::string& path) {
    const auto name = wide(path);
    // Each failure leaves a recorded error: wide() records a bad name, failed() a refused
    // deletion.
    return name && (DeleteFileW(name->c_str()) != 0 || failed());
}

bool removeFolder(const std::string& path) {
    const auto name = wide(path);
    return name && (RemoveDirectoryW(name->c_str()) != 0 || failed());
}

void removeRegistered(const char* path, bool isFolder) {
    // A fixed buffer: the cleanup allocates nothing.
    wchar_t name[4096];
    // Length -1 converts the terminator as well, so `name` is complete. Invalid UTF-8 or a path
    // too long for the buffer gives 0, and nothing is removed.
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, name, 4096) == 0) {
        return;
    }
    if (isFolder) {
        RemoveDirectoryW(name);
    } else {
        DeleteFileW(name);
    }
}

}  // namespace drhalo::platform
