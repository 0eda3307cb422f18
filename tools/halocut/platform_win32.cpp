// halocut's system layer on Windows, beside the host library's: names are
// UTF-16 at the system, UTF-8 inside the tool, converted at each call;
// renames into place with MoveFileExW.

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <algorithm>
#include <cwctype>
#include <thread>
#include <utility>

#include "platform.hpp"
#include "text.hpp"

namespace halocut::platform {
namespace {

bool moveFile(const std::string& from, const std::string& to, DWORD flags) {
    const auto source = wide(from);
    const auto target = wide(to);
    if (!source || !target) {
        return false;
    }
    return MoveFileExW(source->c_str(), target->c_str(), flags | MOVEFILE_WRITE_THROUGH) != 0 || failed();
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

bool isAlreadyExists(int error) {
    return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS;
}

bool isUnsupported(int error) {
    return error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION;
}

bool pathExists(const std::string& path) {
    const auto name = wide(path);
    return name && GetFileAttributesW(name->c_str()) != INVALID_FILE_ATTRIBUTES;
}

namespace {

}  // namespace

unsigned usableCores() {
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
        unsigned count = 0;
        for (; process != 0; process &= process - 1) {
            ++count;
        }
        return count;
    }
    return std::max(1u, std::thread::hardware_concurrency());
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

uint64_t processId() {
    return GetCurrentProcessId();
}

// The console's handler runs the cleanup and returns; Windows then ends the
// process itself, with nothing for the main thread to wait for.
void awaitTermination() {}

void onTermination(void (*cleanup)()) {
    gCleanup = cleanup;
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

}  // namespace halocut::platform
