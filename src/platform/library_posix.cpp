// The module loaded at run time on POSIX systems, and the folders of this
// code and of the program. WebAssembly loads no module at run time.

#if !defined(DRHALO_HOST_NO_DLOPEN)
#include <dlfcn.h>
#include <link.h>
#endif
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include "system.hpp"

namespace drhalo::platform {
namespace {

// Keeps the trailing slash, so a file name can be appended directly: "/opt/a/b.so" gives
// "/opt/a/", and a bare "b.so" gives "".
std::string folderOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

}  // namespace

#if defined(DRHALO_HOST_NO_DLOPEN)
// No open in this build sets a handle, so there is nothing to close.
Library::~Library() = default;

bool Library::open(const std::string& /*path*/, std::string& error) {
    error = "this build loads no module at run time: use the linked filter";
    return false;
}

void* Library::symbol(const char* /*name*/) const {
    return nullptr;
}

std::string codeDirectory() {
    return "";
}
#else
Library::~Library() {
    if (handle_ != nullptr) {
        ::dlclose(handle_);
    }
}

bool Library::open(const std::string& path, std::string& error) {
    // RTLD_NOW makes an unresolved symbol fail here instead of at its first call; RTLD_LOCAL keeps
    // the module's symbols from resolving those of libraries loaded later.
    handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        // dlerror clears its message once read, so it is called once and the result kept.
        const char* reason = ::dlerror();
        error = reason != nullptr ? reason : path + ": cannot be loaded";
        return false;
    }
    return true;
}

void* Library::symbol(const char* name) const {
    // On glibc a null handle means RTLD_DEFAULT, and dlsym would search the whole program.
    return handle_ == nullptr ? nullptr : ::dlsym(handle_, name);
}

std::string codeDirectory() {
    Dl_info info{};
    struct link_map* object = nullptr;
    // Finds the loaded object that contains this function's own address.
    if (::dladdr1(reinterpret_cast<void*>(&codeDirectory), &info, reinterpret_cast<void**>(&object),
                  RTLD_DL_LINKMAP) == 0 ||
        object == nullptr) {
        return "";
    }
    // The program itself has no name in its link map.
    if (object->l_name == nullptr || object->l_name[0] == '\0') {
        return programDirectory();
    }
    char resolved[PATH_MAX];
    // Follows symbolic links to the real file's folder; failing that, the loader's name serves.
    if (::realpath(object->l_name, resolved) == nullptr) {
        return folderOf(object->l_name);
    }
    return folderOf(resolved);
}
#endif

std::string programDirectory() {
    std::string self(4096, '\0');
    const ssize_t length = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
    if (length <= 0) {
        return "./";
    }
    // readlink adds no terminator; its count sets the length.
    self.resize(static_cast<std::size_t>(length));
    return folderOf(self);
}

}  // namespace drhalo::platform
