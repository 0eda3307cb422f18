/*
 * fltLoad on Windows: the load inside a structured-exception scope, so that
 * what the platform raises as an exception, not only C++ exceptions, ends
 * the load with RESULT_INVALID_FILE: an access violation or an integer
 * division by zero in the host's row callback, or an exception that another
 * compiler's C++ runtime raises through it.
 *
 * MinGW-w64 g++ has no __try/__except; clang has, for the same target and
 * the same runtime, so the build compiles this one file with clang. The
 * scope belongs to this call's frame alone: nothing process-wide (no
 * vectored handler, no unhandled-exception filter) is installed.
 *
 * C++ exceptions never get here: drhaloLoadCatchingCxx catches them first,
 * its destructors releasing what the load held. A structured exception
 * unwinds the load's frames without running their destructors (g++ runs
 * cleanups only for its own exceptions), so the file and the buffers that
 * the load held at that moment stay with the kernel.
 */
#include <windows.h>

#include "host_records.h"

ResultCode drhaloLoadCatchingCxx(void* request);

/* Every exception that reaches this scope ends the load. */
static LONG endTheLoad(void) {
    return EXCEPTION_EXECUTE_HANDLER;
}

ResultCode fltLoad(void* request) {
    __try {
        return drhaloLoadCatchingCxx(request);
    } __except (endTheLoad()) {
        return RESULT_INVALID_FILE;
    }
}
