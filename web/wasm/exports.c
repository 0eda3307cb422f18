/*
 * The page's WebAssembly module is the host library's C interface
 * (drhalo/host.h, drhalo/colours.h) with the filter linked in; CMake lists
 * its exports. This file gives the program its one source of its own.
 */
#include "drhalo/colours.h"
#include "drhalo/host.h"
