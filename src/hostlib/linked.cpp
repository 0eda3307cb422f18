// Module::linked(): the filter's entry points linked into the program, for
// targets that cannot load code at run time (WebAssembly) and for embedding.

#include <new>

#include "c_module.hpp"
#include "drhalo/records.hpp"
#include "drhalo_exports.h"

namespace drhalo {

Module Module::linked() {
    static const Module module = fromLinked(Entries{&fltInfo, &fltLoad, &fltSave, &KOVA_Load});
    return module;
}

}  // namespace drhalo

extern "C" drhalo_module* drhalo_module_linked(void) {
    // The handle is small; without memory for it there is nothing to do.
    return new (std::nothrow) drhalo_module{drhalo::Module::linked()};
}
