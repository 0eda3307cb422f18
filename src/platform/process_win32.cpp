// A command-line program's process on Windows: its UTF-16 command line,
// processors, consoles, and its end by Ctrl-C or the console's closing.

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <algorithm>
#include <thread>

#include "system.hpp"

namespace drhalo::platform {
namespace {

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

// Win32 handles have no limit that a batch reaches.
std::optional<uint64_t> openFileLimit() {
    return std::nullopt;
}

void raiseOpenFileLimit() {}

// The Windows heap keeps freed blocks for reuse on its own.
void keepFreedMemory() {}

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

}  // namespace drhalo::platform
