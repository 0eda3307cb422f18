#include "sources.hpp"

#include <cstring>

#include "sentences.hpp"

namespace drhalo {
namespace {

// An image file as the filter reads it: the file that was opened and looked
// at, whatever its name holds by the time the filter opens it, with the
// header read here, so that the probe and the load see one image however the
// file changes meanwhile. The rows are read from the file as it stands, and
// only as far as the filter needs them. Its companion is given the same way
// when it is a regular file. The folder's fixed names take any path the
// system can open, whatever its length or spelling.
std::optional<Error> openFiles(const std::string& path, OpenedSource& opened) {
    platform::InputFile image;
    if (auto unreadable = openImageFile(path, image)) {
        return unreadable;
    }
    if (!image.readAt(0, opened.header.data(), opened.header.size())) {
        return sentences::headerTooShort(image.size());
    }
    opened.hasHeader = true;
    opened.folder = MemoryFolder::create();
    if (!opened.folder || !opened.folder->putSystemFile(kMemoryImage, image.native(), opened.header)) {
        return sentences::outOfMemory();
    }
    image.release();  // the kernel's now
    opened.companion = findCompanion(path);
    if (opened.companion.exists) {
        platform::InputFile palette;
        const bool isOpen = opened.companion.readable() && palette.open(opened.companion.path);
        if (!isOpen && opened.companion.readable() && platform::tooManyOpenFiles(platform::lastError())) {
            // Not a palette that is not valid: one that this process may not
            // open now.
            return sentences::cannotOpenPalette(platform::lastError(), opened.companion.path);
        }
        const bool given = isOpen && palette.kind() == platform::FileKind::Regular &&
                           opened.folder->putSystemFile(kMemoryPalette, palette.native());
        if (given) {
            palette.release();
        }
        // One that went meanwhile is missing, as if it had never been there.
        opened.companionRefused = !given && platform::kindOf(opened.companion.path).has_value();
    }
    opened.filterPath = opened.folder->path(kMemoryImage);
    return std::nullopt;
}

}  // namespace

Result<OpenedSource> openSource(const Source& source) {
    OpenedSource opened;
    if (source.isFile()) {
        if (auto failure = openFiles(source.name(), opened)) {
            return std::move(*failure);
        }
        return opened;
    }
    opened.folder = MemoryFolder::create();
    if (!opened.folder || !opened.folder->borrow(kMemoryImage, source.cutBytes()) ||
        (source.palBytes() && !opened.folder->borrow(kMemoryPalette, *source.palBytes()))) {
        return sentences::outOfMemory();
    }
    if (source.cutBytes().size() >= kCutHeaderBytes) {
        std::memcpy(opened.header.data(), source.cutBytes().data(), kCutHeaderBytes);
        opened.hasHeader = true;
    }
    opened.filterPath = opened.folder->path(kMemoryImage);
    opened.companion = CompanionFile{"", source.palBytes().has_value()};
    return opened;
}

bool keepSourceBytes(const Source& source, const OpenedSource& opened) {
    if (source.isFile()) {
        return true;
    }
    return opened.folder->put(kMemoryImage, source.cutBytes()) &&
           (!source.palBytes() || opened.folder->put(kMemoryPalette, *source.palBytes()));
}

}  // namespace drhalo
