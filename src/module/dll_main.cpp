// Windows calls the module entry routine through DllMain.
#include <windows.h>

#include "module_entry.hpp"

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved) {
    return drhalo::moduleEntry(module, reason, reserved);
}
