// Path parts by the system's separators, the same code on every system.

#include "system.hpp"

namespace drhalo::platform {
namespace {

// Where the last component of `path` starts: after the last separator, or
// after a drive.
std::size_t nameStart(const std::string& path) {
    for (std::size_t i = path.size(); i > drivePrefix(path); --i) {
        if (isSeparator(path[i - 1])) {
            return i;
        }
    }
    return drivePrefix(path);
}

// Where the last component's last dot is, or npos.
std::size_t lastDot(const std::string& path, std::size_t start) {
    const std::size_t dot = path.find_last_of('.');
    return dot != std::string::npos && dot >= start ? dot : std::string::npos;
}

}  // namespace

std::string directoryOf(const std::string& path) {
    return path.substr(0, nameStart(path));
}

std::string baseNameOf(const std::string& path) {
    const std::size_t start = nameStart(path);
    const std::size_t dot = lastDot(path, start);
    // ".hidden" is a name, not an extension.
    return path.substr(start, dot == std::string::npos || dot == start ? std::string::npos : dot - start);
}

std::string extensionOf(const std::string& path) {
    const std::size_t dot = lastDot(path, nameStart(path));
    std::string extension = dot == std::string::npos ? std::string() : path.substr(dot + 1);
    for (char& c : extension) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return extension;
}

std::string joinPath(const std::string& folder, const std::string& name) {
    // "C:" is the current folder of drive C, not its root.
    if (folder.empty() || isSeparator(folder.back()) || folder.size() == drivePrefix(folder)) {
        return folder + name;
    }
    return folder + "/" + name;
}

}  // namespace drhalo::platform
