// The system layer on Windows: names are UTF-16 at the system, UTF-8 inside
// the tool, converted at each call; the module is found with LoadLibraryExW
// and GetProcAddress; renames into place with MoveFileExW.

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cwctype>
#include <random>
#include <utility>

#include "platform.hpp"
#include "text.hpp"

// Lets a program make a symbolic link without the administrator's right
// where the system is in developer mode; older headers lack the name.
#ifndef SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
#define SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE 0x2
#endif

namespace halocut::platform {
namespace {

thread_local DWORD gError = 0;

bool failWith(DWORD error) {
    gError = error;
    return false;
}

bool failed() {
    return failWith(GetLastError());
}

// UTF-8 to the system's UTF-16; nothing (ERROR_NO_UNICODE_TRANSLATION) for
// bytes that are not UTF-8.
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

DWORD attributesOf(const std::string& path) {
    const auto name = wide(path);
    return name ? GetFileAttributesW(name->c_str()) : INVALID_FILE_ATTRIBUTES;
}

// Opens an existing file; every kind of sharing, so that another reader, a
// rename or a removal by Ctrl-C is not refused while it is open.
HANDLE openExisting(const std::string& path, DWORD access, DWORD flags) {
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

// What an open handle is: a disk file or folder, a pipe, or a character
// device (NUL, a console, a serial port).
FileKind kindOfHandle(HANDLE handle) {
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

bool moveFile(const std::string& from, const std::string& to, DWORD flags) {
    const auto source = wide(from);
    const auto target = wide(to);
    if (!source || !target) {
        return false;
    }
    return MoveFileExW(source->c_str(), target->c_str(), flags | MOVEFILE_WRITE_THROUGH) != 0 || failed();
}

std::string randomEnding() {
    static thread_local std::mt19937_64 generator{std::random_device{}() ^ (uint64_t{GetCurrentProcessId()} << 32)};
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string ending;
    for (int i = 0; i < 6; ++i) {
        ending.push_back(kAlphabet[generator() % (sizeof kAlphabet - 1)]);
    }
    return ending;
}

// The console that `stream` writes to, or null for a file, a pipe or NUL.
HANDLE consoleOf(std::FILE* stream) {
    const intptr_t handle = _get_osfhandle(_fileno(stream));
    DWORD mode = 0;
    return handle != -1 && GetConsoleMode(reinterpret_cast<HANDLE>(handle), &mode) != 0
               ? reinterpret_cast<HANDLE>(handle)
               : nullptr;
}

void (*gCleanup)() = nullptr;

// Runs on a thread of its own that the system starts for the event; the
// default handler, which runs next, ends the process.
BOOL WINAPI onConsoleEvent(DWORD event) {
    if ((event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT) && gCleanup != nullptr) {
        gCleanup();
    }
    return FALSE;
}

}  // namespace

std::vector<std::string> arguments(int argc, char** argv) {
    int count = 0;
    LPWSTR* units = CommandLineToArgvW(GetCommandLineW(), &count);
    if (units == nullptr) {
        return std::vector<std::string>(argv, argv + argc);
    }
    std::vector<std::string> result;
    for (int i = 0; i < count; ++i) {
        result.push_back(narrow(units[i], wcslen(units[i])));
    }
    LocalFree(units);
    return result;
}

std::string programDirectory() {
    std::wstring self(32768, L'\0');
    const DWORD length = GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
    if (length == 0 || length >= self.size()) {
        return ".\\";
    }
    const std::string path = narrow(self.data(), length);
    return path.substr(0, path.find_last_of("\\/") + 1);
}

std::vector<std::string> moduleCandidates(const std::string& built) {
    std::vector<std::string> candidates{built};
    for (const char* other : {"drhalo.dll", "..\\lib\\drhalo.dll"}) {
        if (built != other) {
            candidates.emplace_back(other);
        }
    }
    return candidates;
}

Library::Library(Library&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

Library& Library::operator=(Library&& other) noexcept {
    if (this != &other) {
        if (handle_ != nullptr) {
            FreeLibrary(static_cast<HMODULE>(handle_));
        }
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
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), name));
}

int lastError() {
    return static_cast<int>(gError);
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
    // The system's messages end in a full stop and a line break; the tool's
    // lines go on after them.
    while (!words.empty() && (words.back() == '\n' || words.back() == '\r' || words.back() == ' ' ||
                              words.back() == '.')) {
        words.pop_back();
    }
    return words.empty() ? "system error " + std::to_string(error) : words;
}

bool isAlreadyExists(int error) {
    return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS;
}

bool isUnsupported(int error) {
    return error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION;
}

bool isSeparator(char c) {
    return c == '/' || c == '\\';
}

std::size_t drivePrefix(const std::string& path) {
    const bool letter = path.size() >= 2 && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
    return letter && path[1] == ':' ? 2 : 0;
}

bool pathExists(const std::string& path) {
    return attributesOf(path) != INVALID_FILE_ATTRIBUTES;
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
    while (start > drivePrefix(path) && !isSeparator(path[start - 1])) {
        --start;
    }
    return path.substr(0, start) + narrow(found.cFileName, wcslen(found.cFileName));
}

bool sameName(const std::string& first, const std::string& second) {
    const auto a = wide(first);
    const auto b = wide(second);
    return a && b &&
           CompareStringOrdinal(a->c_str(), static_cast<int>(a->size()), b->c_str(), static_cast<int>(b->size()),
                                TRUE) == CSTR_EQUAL;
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

namespace {

// A stdio stream over a handle that CreateFileW opened by the UTF-16 name,
// since the C runtime's own fopen takes names in the ANSI code page.
std::FILE* streamOf(HANDLE handle, int flags, const char* mode) {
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

}  // namespace

std::FILE* openForWriting(const std::string& path) {
    const auto name = wide(path);
    if (!name) {
        return nullptr;
    }
    return streamOf(CreateFileW(name->c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr),
                    _O_WRONLY, "wb");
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

void makeBinary(std::FILE* stream) {
    std::fflush(stream);
    _setmode(_fileno(stream), _O_BINARY);
}

bool isTerminal(std::FILE* stream) {
    return consoleOf(stream) != nullptr;
}

// Spaces over the line: every console takes them, where the terminal's
// erase sequence needs a console of Windows 10 that was asked for it.
void eraseLine(std::FILE* stream, std::size_t columns) {
    std::fputs(("\r" + std::string(columns, ' ') + "\r").c_str(), stream);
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

bool removeFile(const std::string& path) {
    const auto name = wide(path);
    return name && (DeleteFileW(name->c_str()) != 0 || failed());
}

bool removeFolder(const std::string& path) {
    const auto name = wide(path);
    return name && (RemoveDirectoryW(name->c_str()) != 0 || failed());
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
        const DWORD cause = gError;
        renameNoReplace(aside, second);
        return failWith(cause);
    }
    if (!renameNoReplace(aside, first)) {
        const DWORD cause = gError;
        renameNoReplace(second, first);
        renameNoReplace(aside, second);
        return failWith(cause);
    }
    return true;
}

std::vector<std::string> temporaryRoots() {
    std::vector<std::string> roots;
    wchar_t folder[MAX_PATH + 2];
    const DWORD length = GetTempPathW(MAX_PATH + 2, folder);
    if (length > 0 && length <= MAX_PATH + 1) {
        roots.push_back(narrow(folder, length));
    }
    return roots;
}

std::optional<std::string> makeTemporaryFolder(const std::string& prefix) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string folder = prefix + randomEnding();
        const auto name = wide(folder);
        if (!name) {
            return std::nullopt;
        }
        if (CreateDirectoryW(name->c_str(), nullptr) != 0) {
            return folder;
        }
        if (GetLastError() != ERROR_ALREADY_EXISTS) {
            failed();
            return std::nullopt;
        }
    }
    failWith(ERROR_ALREADY_EXISTS);
    return std::nullopt;
}

bool linkTo(const std::string& target, const std::string& link) {
    const auto to = wide(target);
    const auto name = wide(link);
    if (!to || !name) {
        return false;
    }
    // A hard link needs no right of its own, but the same volume; a symbolic
    // link reaches across volumes where the system lets the user make one.
    if (CreateHardLinkW(name->c_str(), to->c_str(), nullptr) != 0) {
        return true;
    }
    return CreateSymbolicLinkW(name->c_str(), to->c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) != 0 ||
           failed();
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
// which every halocut run of the session finds by that name.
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
    // Abandoned: a run that held it died; the lock is this one's now.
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

// Win32 handles have no limit that a batch reaches.
void raiseOpenFileLimit() {}

std::optional<uint64_t> openFilesLeft() {
    return std::nullopt;
}

std::optional<uint64_t> openFileLimit() {
    return std::nullopt;
}

uint64_t processId() {
    return GetCurrentProcessId();
}

void onTermination(void (*cleanup)()) {
    gCleanup = cleanup;
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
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

}  // namespace halocut::platform
