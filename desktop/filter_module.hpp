// The filter module as the desktop adapters reach it: loaded on first use
// from beside the host library, and shared by every load and thread after
// it; in the fuzz harnesses (HALO_DESKTOP_LINKED_FILTER), the filter linked in.
#pragma once

#include "drhalo/host.hpp"

namespace halodesktop {

inline const drhalo::Result<drhalo::Module>& filterModule() {
#ifdef HALO_DESKTOP_LINKED_FILTER
    static const drhalo::Result<drhalo::Module> module = drhalo::Module::linked();
#else
    static const drhalo::Result<drhalo::Module> module = drhalo::Module::load();
#endif
    return module;
}

}  // namespace halodesktop
