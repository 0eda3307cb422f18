// The C interface's module handle, shared by c_api.cpp and linked.cpp.
#pragma once

#include "drhalo/host.h"
#include "drhalo/host.hpp"

struct drhalo_module {
    drhalo::Module module;
};
