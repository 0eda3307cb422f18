#include "sources.hpp"

#include <algorithm>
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

std::optional<std::vector<uint8_t>> readImageBytes(const OpenedSource& opened) {
    const FileHandle handle = kernelOpen(opened.filterPath.c_str(), KOVA_OPEN_READ_ONLY, KOVA_PERMIT_READ);
    if (handle == KOVA_NO_FILE) {
        return std::nullopt;
    }
    const int64_t size = kernelSeek(handle, 0, KOVA_SEEK_END);
    std::optional<std::vector<uint8_t>> bytes;
    if (size >= 0 && kernelSeek(handle, 0, KOVA_SEEK_SET) == 0) {
        bytes.emplace(static_cast<std::size_t>(size));
        std::size_t done = 0;
        // The kernel reads at most 4 GiB less one byte at a call.
        constexpr std::size_t kPiece = std::size_t{1} << 30;
        while (done < bytes->size()) {
            const auto want = static_cast<uint32_t>(std::min(kPiece, bytes->size() - done));
            const uint32_t got = kernelRead(handle, bytes->data() + done, want);
            if (got == 0) {
                break;
            }
            done += got;
        }
        bytes->resize(done);  // a file that shrank meanwhile: as far as it goes
    }
    kernelClose(handle);
    return bytes;
}

bool keepSourceBytes(const Source& source, const OpenedSource& opened) {
    if (source.isFile()) {
        return true;
    }
    return opened.folder->put(kMemoryImage, source.cutBytes()) &&
           (!source.palBytes() || opened.folder->put(kMemoryPalette, *source.palBytes()));
}

}  // namespace drhalo
