// Module::linked(): the filter's entry points linked into the program, for
// targets that cannot load code at run time (WebAssembly) and for embedding.

#include "drhalo/records.hpp"
#include "drhalo_exports.h"

namespace drhalo {

Module Module::linked() {
    static const Module module = fromLinked(Entries{&fltInfo, &fltLoad, &fltSave, &KOVA_Load});
    return module;
}

}  // namespace drhalo
