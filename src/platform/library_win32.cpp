// The module loaded at run time on Windows, with LoadLibraryExW, and the
// folders of this code and of the program.

#include <windows.h>

#include "system.hpp"

namespace drhalo::platform {
namespace {

std::string folderOf(const std::string& path) {
    return path.substr(0, path.find_last_of("\\/") + 1);
}

// The full path of a loaded module; "" when the system cannot say.
std::string modulePath(HMODULE module) {
    std::wstring self(32768, L'\0');
    const DWORD length = GetModuleFileNameW(module, self.data(), static_cast<DWORD>(self.size()));
    if (length == 0 || length >= self.size()) {
        return "";
    }
    return narrow(self.data(), length);
}

}  // namespace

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
    // caller's to know.
    return handle_ == nullptr ? nullptr
                              : reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), name));
}

std::string codeDirectory() {
    HMODULE self = nullptr;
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

}  // namespace drhalo::platform
