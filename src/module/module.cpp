#include "drhalo_exports.h"
#include "module_entry.hpp"

namespace drhalo {

int32_t moduleEntry(void* /*module*/, uint32_t /*reason*/, void* /*reserved*/) {
    return 1;
}

}  // namespace drhalo

extern "C" intptr_t KOVA_Load(const void* /*self*/, uintptr_t argument2, uintptr_t argument3, uintptr_t argument4) {
    // The kernel identifies the module by this export's own address; the
    // caller's first argument is not looked at.
    return kernelModuleLoad(reinterpret_cast<const void*>(&KOVA_Load), argument2, argument3, argument4);
}
