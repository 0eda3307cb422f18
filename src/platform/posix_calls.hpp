// What the POSIX side's files share, and no one above it sees.
#pragma once

#include <sys/types.h>

namespace drhalo::platform {

// open(2), retried while a signal interrupts it.
int openRetrying(const char* path, int flags, mode_t mode = 0);

}  // namespace drhalo::platform
