#include "palette.hpp"

#include <algorithm>
#include <cstring>

#include "host_records.h"
#include "kernel_owners.hpp"
#include "packed.hpp"

namespace drhalo {
namespace {

constexpr std::size_t kDriveLimit = 2;
constexpr std::size_t kComponentLimit = 255;
constexpr std::u16string_view kPaletteExtension = u".PAL";

constexpr uint32_t kPalBlockBytes = 512;
constexpr uint32_t kPalHeaderBytes = 40;
constexpr uint32_t kPalEntryBytes = 6;
constexpr uint32_t kPalColours = 256;

// The header as written: "AH", 0x00E3, 0, type 0x0A (palette), subtype 0,
// 0, 0, then the largest colour index and the largest red, green and blue
// values, 255 each, and 20 bytes of 0.
constexpr std::array<uint8_t, kPalHeaderBytes> kPalHeader = {
    0x41, 0x48, 0xE3, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00};

// Readers test the identifier and the file type only; the largest-value
// fields are not consulted, so colours are never scaled.
bool palHeaderAccepted(const uint8_t* header) {
    return header[0] == 0x41 && header[1] == 0x48 && header[6] == 0x0A && header[7] == 0x00;
}

// Walks the 256 entries in file order after the header: `entry(i)` moves
// colour i, `filler()` one filler byte at the end of a block. An entry that
// would reach the block's end moves to the next block. The walk stops at the
// first step that returns false. With `completeLastBlock` the filler that
// closes the last block follows entry 255.
template <typename Entry, typename Filler>
bool walkPaletteBlocks(Entry&& entry, Filler&& filler, bool completeLastBlock) {
    uint32_t position = kPalHeaderBytes;
    for (uint32_t colour = 0; colour < kPalColours; ++colour) {
        if (position + kPalEntryBytes >= kPalBlockBytes) {
            for (; position < kPalBlockBytes; ++position) {
                if (!filler()) {
                    return false;
                }
            }
            position = 0;
        }
        if (!entry(colour)) {
            return false;
        }
        position += kPalEntryBytes;
    }
    if (completeLastBlock) {
        for (; position < kPalBlockBytes; ++position) {
            if (!filler()) {
                return false;
            }
        }
    }
    return true;
}

std::size_t pathLength(const KovaChar* path) {
    std::size_t length = 0;
    while (path[length] != 0) {
        ++length;
    }
    return length;
}

// Windows ignores trailing dots and spaces of a name, so "photo.pal " opens
// photo.pal: compare the extension without them, and without regard to case.
bool isPaletteExtension(std::u16string_view extension) {
    while (!extension.empty() && (extension.back() == u'.' || extension.back() == u' ')) {
        extension.remove_suffix(1);
    }
    if (extension.size() != kPaletteExtension.size()) {
        return false;
    }
    for (std::size_t i = 0; i < extension.size(); ++i) {
        char16_t c = extension[i];
        if (c >= u'a' && c <= u'z') {
            c = static_cast<char16_t>(c - u'a' + u'A');
        }
        if (c != kPaletteExtension[i]) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::optional<ImagePathParts> splitImagePath(const KovaChar* imagePath) {
    if (imagePath == nullptr) {
        return std::nullopt;
    }
    const std::u16string_view path(imagePath, pathLength(imagePath));
    ImagePathParts parts;
    std::u16string_view rest = path;
    if (path.size() >= 2 && path[1] == u':') {
        parts.drive = path.substr(0, 2);
        rest = path.substr(2);
    }
    const std::size_t separator = rest.find_last_of(u"\\/");
    const std::size_t directoryEnd = separator == std::u16string_view::npos ? 0 : separator + 1;
    parts.directory = rest.substr(0, directoryEnd);
    const std::size_t dot = rest.find_last_of(u'.');
    if (dot != std::u16string_view::npos && dot >= directoryEnd) {
        parts.baseName = rest.substr(directoryEnd, dot - directoryEnd);
        parts.extension = rest.substr(dot);
    } else {
        parts.baseName = rest.substr(directoryEnd);
    }
    if (parts.drive.size() > kDriveLimit || parts.directory.size() > kComponentLimit ||
        parts.baseName.size() > kComponentLimit || parts.extension.size() > kComponentLimit) {
        return std::nullopt;
    }
    return parts;
}

namespace {

std::optional<CompanionPath> companionPathOf(const ImagePathParts& parts) {
    const std::size_t length =
        parts.drive.size() + parts.directory.size() + parts.baseName.size() + kPaletteExtension.size();
    if (length >= kDerivedPathUnits) {
        return std::nullopt;
    }
    CompanionPath path{};
    auto out = path.begin();
    for (const std::u16string_view piece : {parts.drive, parts.directory, parts.baseName, kPaletteExtension}) {
        out = std::copy(piece.begin(), piece.end(), out);
    }
    *out = 0;
    return path;
}

}  // namespace

std::optional<CompanionPath> companionPalettePath(const KovaChar* imagePath) {
    const auto parts = splitImagePath(imagePath);
    if (!parts) {
        return std::nullopt;
    }
    return companionPathOf(*parts);
}

void loadCompanionPalette(void* bitmap, const KovaChar* imagePath) {
    const auto path = companionPalettePath(imagePath);
    if (!path) {
        kernelDefaultPalette(bitmap);
        return;
    }
    KernelFile file(kernelOpen(path->data(), KOVA_OPEN_READ_ONLY, KOVA_PERMIT_READ),
                    KernelFile::ZeroOnUnwind::IsAFile);
    if (file.get() == KOVA_NO_FILE) {
        kernelDefaultPalette(bitmap);
        return;
    }
    const FileHandle handle = file.get();
    std::array<uint8_t, kPalHeaderBytes> header{};
    if (kernelRead(handle, header.data(), kPalHeaderBytes) != kPalHeaderBytes || !palHeaderAccepted(header.data())) {
        file.close();
        return;
    }
    std::array<uint8_t, kPalColours * kPalEntryBytes> entries{};
    const bool complete = walkPaletteBlocks(
        [&](uint32_t colour) {
            return kernelRead(handle, entries.data() + colour * kPalEntryBytes, kPalEntryBytes) == kPalEntryBytes;
        },
        [&] {
            uint8_t filler = 0;
            return kernelRead(handle, &filler, 1) == 1;
        },
        false);
    file.close();
    if (!complete) {
        return;  // a file that ends before entry 255 is refused like a wrong header
    }
    KernelBuffer quads;
    if (!quads.allocate(4, kPalColours, __LINE__)) {
        return;
    }
    for (uint32_t colour = 0; colour < kPalColours; ++colour) {
        // Each component is u16 LE; only its low byte is a colour value.
        const uint8_t* entry = entries.data() + colour * kPalEntryBytes;
        uint8_t* quad = quads.get() + colour * 4;
        quad[0] = entry[4];  // blue
        quad[1] = entry[2];  // green
        quad[2] = entry[0];  // red
        quad[3] = 0;
    }
    kernelSetPalette(bitmap, reinterpret_cast<const PaletteQuad*>(quads.get()),
                     kova::loadField<uint32_t>(bitmap, BITMAP_PALETTE_PARAMETER));
    quads.release(__LINE__);
}

ResultCode saveCompanionPalette(const KovaChar* imagePath, const void* paletteBlock) {
    if (paletteBlock == nullptr) {
        return RESULT_OPEN_FAILED;
    }
    const auto parts = splitImagePath(imagePath);
    if (!parts || isPaletteExtension(parts->extension)) {
        return RESULT_OPEN_FAILED;  // the companion of x.PAL would be the image itself
    }
    const auto path = companionPathOf(*parts);
    if (!path) {
        return RESULT_OPEN_FAILED;
    }
    KernelFile file(kernelOpen(path->data(), KOVA_OPEN_READ_WRITE | KOVA_OPEN_CREATE, KOVA_PERMIT_WRITE),
                    KernelFile::ZeroOnUnwind::IsAFile);
    if (file.get() == KOVA_NO_FILE) {
        return RESULT_OPEN_FAILED;
    }
    const FileHandle handle = file.get();
    const auto* quads = static_cast<const uint8_t*>(paletteBlock) + PALETTE_BLOCK_QUADS;
    // A palette file never changes the result of a save, so the write results
    // are not looked at.
    kernelWrite(handle, kPalHeader.data(), kPalHeaderBytes);
    walkPaletteBlocks(
        [&](uint32_t colour) {
            const uint8_t* quad = quads + colour * 4;
            const uint8_t entry[kPalEntryBytes] = {quad[2], 0, quad[1], 0, quad[0], 0};
            kernelWrite(handle, entry, kPalEntryBytes);
            return true;
        },
        [&] {
            const uint8_t filler = 0;
            kernelWrite(handle, &filler, 1);
            return true;
        },
        true);
    file.close();
    return RESULT_SUCCESS;
}

}  // namespace drhalo
