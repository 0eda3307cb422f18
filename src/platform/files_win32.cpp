// Files, names, renames and folders on Windows: names are UTF-16 at the
// system, UTF-8 above this layer, converted at each call; renames into place
// with MoveFileExW.

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cwctype>
#include <utility>

#include "system.hpp"
#include "utf16.hpp"

namespace drhalo::platform {
namespace {

thread_local DWORD gError = 0;

DWORD attributesOf(const std::string& path) {
    const auto name = wide(path);
    return name ? GetFileAttributesW(name->c_str()) : INVALID_FILE_ATTRIBUTES;
}

bool moveFile(const std::string& from, const std::string& to, DWORD flags) {
    const auto source = wide(from);
    const auto target = wide(to);
    if (!source || !target) {
        return false;
    }
    return MoveFileExW(source->c_str(), target->c_str(), flags | MOVEFILE_WRITE_THROUGH) != 0 || failed();
}

}  // namespace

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

std::FILE* streamOf(void* handle, int flags, const char* mode) {
    if (handle == INVALID_HANDLE_VALUE) {
        failed();
        return nullptr;
    }
    const int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(handle), flags | _O_BINARY);
    if (descriptor < 0) {
        CloseHandle(handle);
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

bool failWith(unsigned long error) {
    gError = error;
    return false;
}

bool failed() {
    return failWith(GetLastError());
}

std::optional<std::wstring> wide(const std::string& text) {
    // Strict: an overlong form, an encoded surrogate or a stray continuation
    // byte has no UTF-16 form that would name the same file again.
    const auto units = kova::text::utf8ToUtf16(text);
    if (!units) {
        failWith(ERROR_NO_UNICODE_TRANSLATION);
        return std::nullopt;
    }
    return std::wstring(units->begin(), units->end());
}

std::string narrow(const wchar_t* text, std::size_t length) {
    std::string out;
    kova::text::utf16ToUtf8(std::u16string(text, text + length), out, 0xFFFD);
    return out;
}

int lastError() {
    return static_cast<int>(gError);
}

bool tooManyOpenFiles(int error) {
    return error == ERROR_TOO_MANY_OPEN_FILES;
}

bool isAlreadyExists(int error) {
    return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS;
}

bool isUnsupported(int error) {
    return error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION;
}

std::string errorText(int error) {
    wchar_t* text = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(error), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string words = length == 0 ? std::string() : narrow(text, length);
    if (text != nullptr) {
        LocalFree(text);
    }
    // The system's messages end in a full stop and a line break; the
    // sentences around them go on after them.
    while (!words.empty() && (words.back() == '\n' || words.back() == '\r' || words.back() == ' ' ||
                              words.back() == '.')) {
        words.pop_back();
    }
    return words.empty() ? "system error " + std::to_string(error) : words;
}

bool isSeparator(char c) {
    return c == '/' || c == '\\';
}

std::size_t drivePrefix(const std::string& path) {
    const bool letter = path.size() >= 2 && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
    return letter && path[1] == ':' ? 2 : 0;
}

bool isDirectory(const std::string& path) {
    const DWORD attributes = attributesOf(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool pathExists(const std::string& path) {
    return attributesOf(path) != INVALID_FILE_ATTRIBUTES;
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
    return directoryOf(path) + narrow(found.cFileName, wcslen(found.cFileName));
}

std::string absolutePath(const std::string& path) {
    const auto name = wide(path);
    if (!name) {
        return path;
    }
    std::wstring full(32768, L'\0');
    const DWORD length = GetFullPathNameW(name->c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (length == 0 || length >= full.size()) {
        return path;
    }
    return narrow(full.data(), length);
}

InputFile::InputFile(InputFile&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), kind_(other.kind_) {}

InputFile::~InputFile() {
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
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        const DWORD chunk = count > 0x40000000 ? 0x40000000 : static_cast<DWORD>(count);
        DWORD got = 0;
        if (ReadFile(reinterpret_cast<HANDLE>(handle_), bytes, chunk, &got, &at) == 0) {
            return failed();
        }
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
    if (kindOfHandle(handle) != FileKind::Regular) {
        CloseHandle(handle);
        failWith(ERROR_INVALID_FUNCTION);
        return nullptr;
    }
    return streamOf(handle, _O_RDONLY, "rb");
}

std::FILE* openForWriting(const std::string& path) {
    const auto name = wide(path);
    if (!name) {
        return nullptr;
    }
    return streamOf(CreateFileW(name->c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr),
                    _O_WRONLY, "wb");
}

bool createExclusive(const std::string& path) {
    const auto name = wide(path);
    if (!name) {
        return false;
    }
    const HANDLE handle = CreateFileW(name->c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                      CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return failed();
    }
    CloseHandle(handle);
    return true;
}

bool syncFile(const std::string& path) {
    const HANDLE handle = openExisting(path, GENERIC_WRITE, FILE_ATTRIBUTE_NORMAL);
    if (handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    const bool synced = FlushFileBuffers(handle) != 0 || failed();
    CloseHandle(handle);
    return synced;
}

// MoveFileExW's write-through makes each rename durable on its own; a
// program cannot flush a folder.
void syncFolder(const std::string& /*folder*/) {}

bool removeFile(const std::string& path) {
    const auto name = wide(path);
    return name && (DeleteFileW(name->c_str()) != 0 || failed());
}

bool removeFolder(const std::string& path) {
    const auto name = wide(path);
    return name && (RemoveDirectoryW(name->c_str()) != 0 || failed());
}

void removeRegistered(const char* path, bool isFolder) {
    // A fixed buffer: the cleanup allocates nothing.
    wchar_t name[4096];
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, name, 4096) == 0) {
        return;
    }
    if (isFolder) {
        RemoveDirectoryW(name);
    } else {
        DeleteFileW(name);
    }
}

bool renameNoReplace(const std::string& from, const std::string& to) {
    return moveFile(from, to, 0);
}

bool renameReplace(const std::string& from, const std::string& to) {
    return moveFile(from, to, MOVEFILE_REPLACE_EXISTING);
}

// Windows has no exchange of two names: three renames that never replace,
// each undone when a later one fails, so that neither file is lost. Another
// program can see `second` missing for the moment between the first two.
bool exchange(const std::string& first, const std::string& second) {
    const std::string aside = first + ".swap";
    if (!renameNoReplace(second, aside)) {
        return false;
    }
    if (!renameNoReplace(first, second)) {
        const DWORD cause = static_cast<DWORD>(lastError());
        renameNoReplace(aside, second);
        return failWith(cause);
    }
    if (!renameNoReplace(aside, first)) {
        const DWORD cause = static_cast<DWORD>(lastError());
        renameNoReplace(second, first);
        renameNoReplace(aside, second);
        return failWith(cause);
    }
    return true;
}

FolderHandle::FolderHandle(FolderHandle&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

FolderHandle& FolderHandle::operator=(FolderHandle&& other) noexcept {
    handle_ = std::exchange(other.handle_, -1);
    return *this;
}

FolderHandle::~FolderHandle() = default;

// Windows names a file only by its path: the folder's name cannot be left out.
bool FolderHandle::open(const std::string& /*folder*/) {
    return failWith(ERROR_FILENAME_EXCED_RANGE);
}

std::string FolderHandle::pathOf(const std::string& name) const {
    return name;
}

// A folder cannot be locked on Windows: a mutex named after it stands in,
// which every process of the session that takes the lock finds by that name.
FolderLock::FolderLock(const std::string& folder) {
    auto name = wide(absolutePath(folder));
    if (!name) {
        return;
    }
    // "C:\out\" and "C:\out" are one folder.
    while (name->size() > 3 && (name->back() == L'\\' || name->back() == L'/')) {
        name->pop_back();
    }
    // Names are compared without regard to case; a mutex name may not hold
    // a backslash. FNV-1a of the upper-case path.
    uint64_t hash = 14695981039346656037ull;
    for (const wchar_t unit : *name) {
        hash = (hash ^ static_cast<uint64_t>(towupper(unit))) * 1099511628211ull;
    }
    const std::wstring mutexName = L"Local\\halocut-folder-" + std::to_wstring(hash);
    const HANDLE mutex = CreateMutexW(nullptr, FALSE, mutexName.c_str());
    if (mutex == nullptr) {
        return;
    }
    const DWORD waited = WaitForSingleObject(mutex, INFINITE);
    // Abandoned: a process that held it died; the lock is this one's now.
    if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
        CloseHandle(mutex);
        return;
    }
    handle_ = reinterpret_cast<intptr_t>(mutex);
}

FolderLock::~FolderLock() {
    if (handle_ != -1) {
        ReleaseMutex(reinterpret_cast<HANDLE>(handle_));
        CloseHandle(reinterpret_cast<HANDLE>(handle_));
    }
}

}  // namespace drhalo::platform
