// The filter module, loaded at run time from beside the host library, or
// linked into the program.

#include <utility>

#include "drhalo/records.hpp"
#include "sentences.hpp"
#include "system.hpp"

#ifndef DRHALO_MODULE_FILE
// The build may define another name. It is appended directly to a directory string, so it holds a
// bare file name.
#define DRHALO_MODULE_FILE "libdrhalo.so"
#endif
#ifndef DRHALO_LIB_FROM_BIN
// Joined to the code directory without adding a separator, so both must end in one: "/opt/x/bin/"
// gives "/opt/x/bin/../lib/libdrhalo.so".
#define DRHALO_LIB_FROM_BIN "../lib/"
#endif

namespace drhalo {

// State that copies of a Module hold in common through a pointer to const. The entry pointers sit
// beside the library they were looked up in, so neither is kept without the other.
struct Module::Shared {
    Entries entries;
    std::string path;
    bool linked = false;
    platform::Library library;
};

Module::Module(std::shared_ptr<const Shared> shared) : shared_(std::move(shared)) {}

const std::string& Module::path() const {
    return shared_->path;
}

bool Module::isLinked() const {
    return shared_->linked;
}

const Module::Entries& Module::entries() const {
    return shared_->entries;
}

// The path stays empty and the library is never opened, as the entries already belong to the
// program.
Module Module::fromLinked(const Entries& entries) {
    auto shared = std::make_shared<Shared>();
    shared->entries = entries;
    shared->linked = true;
    return Module(std::move(shared));
}

Result<Module> Module::load(const std::string& path) {
    auto shared = std::make_shared<Shared>();
    std::string reason;
    try {
        if (!shared->library.open(path, reason)) {
            return sentences::moduleNotLoaded(reason);
        }
        Entries& entries = shared->entries;
        // Each slot is the address of a field in `entries`, so the loop below fills the shared
        // state in place.
        const std::pair<const char*, void**> exports[] = {
            {"fltInfo", reinterpret_cast<void**>(&entries.fltInfo)},
            {"fltLoad", reinterpret_cast<void**>(&entries.fltLoad)},
            {"fltSave", reinterpret_cast<void**>(&entries.fltSave)},
            {"KOVA_Load", reinterpret_cast<void**>(&entries.KOVA_Load)},
        };
        for (const auto& [name, slot] : exports) {
            *slot = shared->library.symbol(name);
            // One missing export fails the whole load, so a Module returned from here has no null
            // entry.
            if (*slot == nullptr) {
                return sentences::moduleLacksExport(path, name);
            }
        }
        shared->path = path;
        return Module(std::move(shared));
    } catch (const std::bad_alloc&) {
        return sentences::outOfMemory();
    }
}

Result<Module> Module::load() {
    // Beside the library's own file; for the static library in a program
    // in bin/, the lib/ folder beside bin/ (on Windows the program's own
    // folder holds the DLLs).
    const std::string code = platform::codeDirectory();
    if (code.empty()) {
        return load(std::string(DRHALO_MODULE_FILE));
    }
    std::string firstReason;
    for (const std::string& candidate : {code + DRHALO_MODULE_FILE, code + DRHALO_LIB_FROM_BIN DRHALO_MODULE_FILE}) {
        // An absent candidate is skipped without a reason, which keeps "none found" apart from
        // "found but would not load".
        if (platform::kindOf(candidate) != platform::FileKind::Regular) {
            continue;
        }
        auto module = load(candidate);
        // A failed candidate does not end the search. If both fail, the first one's message is
        // kept and the second's dropped.
        if (module || firstReason.empty()) {
            if (module) {
                return module;
            }
            firstReason = module.error().message;
        }
    }
    if (!firstReason.empty()) {
        return Error{ErrorKind::Module, 0, firstReason, {}, {}};
    }
    return sentences::noModuleBeside(DRHALO_MODULE_FILE, code, code + DRHALO_LIB_FROM_BIN);
}

}  // namespace drhalo
