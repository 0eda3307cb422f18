// The module entry routine: the platform calls it when the module is attached
// to or detached from a process or a thread. The filter keeps no state, so
// there is nothing to set up or tear down, and every reason succeeds.
#pragma once

#include <cstdint>

namespace drhalo {

int32_t moduleEntry(void* module, uint32_t reason, void* reserved);

}  // namespace drhalo
