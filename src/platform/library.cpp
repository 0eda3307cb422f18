// What a loaded module's owner does the same on every system; loading and
// unloading are each system's (library_posix.cpp, library_win32.cpp).

#include <utility>

#include "system.hpp"

namespace drhalo::platform {

Library::Library(Library&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

Library& Library::operator=(Library&& other) noexcept {
    if (this != &other) {
        Library gone(std::move(*this));
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

}  // namespace drhalo::platform
