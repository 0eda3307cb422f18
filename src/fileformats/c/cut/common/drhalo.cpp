// fltInfo, fltLoad and fltSave: the filter's entry points for CUT images.

#include "drhalo.hpp"

#include <array>
#include <cstring>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

#include "codec.hpp"
#include "drhalo_exports.h"
#include "host_records.h"
#include "kernel_owners.hpp"
#include "packed.hpp"
#include "palette.hpp"

namespace drhalo {
namespace {

// The probe, the loader and the saver all open files with the C runtime's
// flag values.
constexpr uint32_t kReadAccess = KOVA_OPEN_READ_ONLY;
constexpr uint32_t kWriteAccess = KOVA_OPEN_READ_WRITE | KOVA_OPEN_CREATE;

// Reads the header at offset 0. The seek's result is not looked at: a read
// that fails to deliver 6 bytes tells the same.
bool readHeader(FileHandle handle, CutHeader& header) {
    std::array<uint8_t, kCutHeaderBytes> bytes{};
    kernelSeek(handle, 0, KOVA_SEEK_SET);
    if (kernelRead(handle, bytes.data(), kCutHeaderBytes) != kCutHeaderBytes) {
        return false;
    }
    header = parseCutHeader(bytes.data());
    return true;
}

uint16_t readRowByteCount(FileHandle handle, uint32_t& delivered) {
    std::array<uint8_t, kRowCountBytes> bytes{};
    delivered = kernelRead(handle, bytes.data(), kRowCountBytes);
    return cutRowByteCount(bytes.data());
}

uint32_t rowFlagsOf(uint32_t rowIndex, uint32_t height) {
    uint32_t flags = ROW_FLAG_ALWAYS;
    if (rowIndex == 0) {
        flags |= ROW_FLAG_FIRST;
    }
    if (rowIndex + 1 == height) {
        flags |= ROW_FLAG_LAST;
    }
    return flags;
}

ResultCode runLoad(const void* request) {
    const auto* path = kova::loadField<const KovaChar*>(request, LOAD_REQUEST_PATH);
    auto* bitmap = kova::loadField<void*>(request, LOAD_REQUEST_BITMAP);
    const auto rowCallback = kova::loadField<LoadRowCallback>(request, LOAD_REQUEST_ROW_CALLBACK);
    const auto userData = kova::loadField<uint64_t>(request, LOAD_REQUEST_USER_DATA);
    const auto callbackContext = kova::loadField<uint64_t>(request, LOAD_REQUEST_CALLBACK_CONTEXT);

    const FileHandle handle = kernelOpen(path, kReadAccess, KOVA_PERMIT_READ);
    if (handle == KOVA_NO_FILE) {
        return RESULT_OPEN_FAILED;
    }
    if (handle == 0) {
        return RESULT_INVALID_FILE;
    }
    KernelFile file(handle);
    CutHeader header;
    if (!readHeader(handle, header) || !cutHeaderAccepted(header)) {
        file.close();
        return RESULT_INVALID_FILE;
    }
    KernelBuffer row;
    if (!row.allocate(header.width, 1, __LINE__)) {
        file.close();
        return RESULT_NO_MEMORY;
    }
    loadCompanionPalette(bitmap, path);

    KernelBuffer packets;
    const auto finish = [&](ResultCode result) {
        row.release(__LINE__);
        packets.release(__LINE__);
        file.close();
        return result;
    };
    for (uint16_t rowIndex = 0; rowIndex < header.height; ++rowIndex) {
        uint32_t delivered = 0;
        const uint16_t byteCount = readRowByteCount(handle, delivered);
        // A record cut short by the end of the file is refused: its stale
        // count or unread bytes must never be decoded and handed on.
        if (delivered != kRowCountBytes || byteCount == 0) {
            return finish(RESULT_BAD_ROW);
        }
        if (!packets.allocate(byteCount, 1, __LINE__)) {
            return finish(RESULT_NO_MEMORY);
        }
        if (kernelRead(handle, packets.get(), byteCount) != byteCount ||
            !decodeCutRow(byteCount, packets.get(), row.get(), header.width)) {
            return finish(RESULT_BAD_ROW);
        }
        const int32_t accepted = rowCallback(callbackContext, bitmap, row.get(), rowFlagsOf(rowIndex, header.height),
                                             rowIndex, 1, userData);
        if (accepted != RESULT_SUCCESS) {
            return finish(accepted);
        }
        packets.release(__LINE__);
    }
    return finish(RESULT_SUCCESS);
}

// Brackets what SaveBeginCallback set up: SaveEndCallback runs exactly once,
// on every way out after a successful begin, an exception included.
class SaveEndBracket {
public:
    SaveEndBracket(SaveEndCallback callback, void* bitmap, uint64_t* context, int32_t* callbackValue,
                   void** rowBuffer, void** paletteBlock)
        : callback_(callback),
          bitmap_(bitmap),
          context_(context),
          callbackValue_(callbackValue),
          rowBuffer_(rowBuffer),
          paletteBlock_(paletteBlock) {}
    SaveEndBracket(const SaveEndBracket&) = delete;
    SaveEndBracket& operator=(const SaveEndBracket&) = delete;
    ~SaveEndBracket() {
        try {
            run();
        } catch (...) {
        }
    }

    // The callback's result is not looked at: the host releases what it set
    // up, and the save's outcome is already decided.
    void run() {
        if (callback_ != nullptr) {
            std::exchange(callback_, nullptr)(bitmap_, context_, callbackValue_, rowBuffer_, paletteBlock_);
        }
    }

private:
    SaveEndCallback callback_;
    void* bitmap_;
    uint64_t* context_;
    int32_t* callbackValue_;
    void** rowBuffer_;
    void** paletteBlock_;
};

bool writeAll(FileHandle handle, const void* bytes, uint32_t byteCount) {
    return kernelWrite(handle, bytes, byteCount) == byteCount;
}

ResultCode runSave(void* request) {
    if (kova::loadField<uint32_t>(request, SAVE_REQUEST_BITS_PER_PIXEL) != kCutBitsPerPixel) {
        return RESULT_BAD_BITS_PER_PIXEL;
    }
    const auto* path = kova::loadField<const KovaChar*>(request, SAVE_REQUEST_PATH);
    auto* bitmap = kova::loadField<void*>(request, SAVE_REQUEST_BITMAP);
    const FileHandle handle = kernelOpen(path, kWriteAccess, KOVA_PERMIT_WRITE);
    if (handle == KOVA_NO_FILE) {
        return RESULT_OPEN_FAILED;
    }
    KernelFile file(handle);

    int32_t callbackValue = kova::loadField<int32_t>(request, SAVE_REQUEST_CALLBACK_VALUE);
    uint64_t context = 0;
    void* rowBufferAddress = nullptr;
    void* paletteBlock = nullptr;
    const auto userData = kova::loadField<uint64_t>(request, SAVE_REQUEST_USER_DATA);
    const auto userData2 = kova::loadField<uint64_t>(request, SAVE_REQUEST_USER_DATA2);
    const auto begin = kova::loadField<SaveBeginCallback>(request, SAVE_REQUEST_BEGIN_CALLBACK);
    const int32_t began = begin(bitmap, &context, kCutBitsPerPixel, &callbackValue, &rowBufferAddress, 1, userData,
                                userData2, &paletteBlock);
    kova::storeField<int32_t>(request, SAVE_REQUEST_CALLBACK_VALUE, callbackValue);
    if (began != RESULT_SUCCESS) {
        file.closeUnlessZero();
        return began;
    }

    // Destroyed in reverse: SaveEndCallback first, then the encode buffer,
    // then the file.
    KernelBuffer encoded;
    SaveEndBracket end(kova::loadField<SaveEndCallback>(request, SAVE_REQUEST_END_CALLBACK), bitmap, &context,
                       &callbackValue, &rowBufferAddress, &paletteBlock);
    const auto finish = [&](ResultCode result) {
        end.run();
        encoded.release(__LINE__);
        if (result == RESULT_SUCCESS) {
            file.close();
        } else {
            file.closeUnlessZero();
        }
        return result;
    };

    if (kova::loadField<uint32_t>(bitmap, BITMAP_LAYOUT) != 1) {
        kernelConvertBitmap(nullptr, bitmap, kova::loadField<uint32_t>(bitmap, BITMAP_STRUCTURE_SIZE), 1);
    }
    const uint32_t widthField = kova::loadField<uint32_t>(bitmap, BITMAP_WIDTH);
    const uint32_t width = widthField & 0xFFFFu;
    const int32_t height = kova::loadField<int32_t>(bitmap, BITMAP_HEIGHT);
    // The header holds 16 bits of each dimension: anything else would be
    // stored as a different image. A row of no pixels has no record at all;
    // a height of 0 is written as it is.
    if (width == 0 || height < 0 ||
        judgeCutSize(widthField, static_cast<uint32_t>(height)) == CutSizeVerdict::TooLarge) {
        return finish(RESULT_ENCODE_FAILED);
    }
    // 3 x width + 1 holds the longest record of any row; 196,606 bytes at
    // width 65,535, so the count is never cut to 16 bits.
    const uint32_t encodeCapacity = 3u * width + 1u;
    if (!encoded.allocate(encodeCapacity, 1, __LINE__)) {
        return finish(RESULT_NO_MEMORY);
    }
    std::array<uint8_t, kCutHeaderBytes> headerBytes{};
    kova::storeLe16(headerBytes.data(), static_cast<uint16_t>(width));
    kova::storeLe16(headerBytes.data() + 2, static_cast<uint16_t>(height));
    // A short write (a full disk) is a failed save, never a success.
    if (!writeAll(handle, headerBytes.data(), kCutHeaderBytes)) {
        return finish(RESULT_INVALID_FILE);
    }
    const auto rowCallback = kova::loadField<SaveRowCallback>(request, SAVE_REQUEST_ROW_CALLBACK);
    auto* rowBuffer = static_cast<uint8_t*>(rowBufferAddress);
    for (int32_t rowIndex = 0; rowIndex < height; ++rowIndex) {
        const int32_t filled = rowCallback(bitmap, context, rowBuffer, static_cast<uint32_t>(rowIndex), 1,
                                           kova::loadField<int32_t>(request, SAVE_REQUEST_CALLBACK_VALUE), userData,
                                           userData2, paletteBlock);
        if (filled != RESULT_SUCCESS) {
            return finish(RESULT_INVALID_FILE);
        }
        uint16_t byteCount = 0;
        if (!encodeCutRow(static_cast<uint16_t>(width), rowBuffer, encoded.get(), encodeCapacity, &byteCount)) {
            return finish(RESULT_ENCODE_FAILED);
        }
        std::array<uint8_t, kRowCountBytes> countBytes{};
        kova::storeLe16(countBytes.data(), byteCount);
        if (!writeAll(handle, countBytes.data(), kRowCountBytes) || !writeAll(handle, encoded.get(), byteCount)) {
            return finish(RESULT_INVALID_FILE);
        }
    }
    // The palette file does not change the outcome of the save.
    saveCompanionPalette(path, paletteBlock);
    return finish(RESULT_SUCCESS);
}

}  // namespace

int32_t probeCutFile(FileHandle handle, CutHeader& header) {
    if (handle == 0) {
        return 0;
    }
    if (!readHeader(handle, header) || !cutHeaderAccepted(header)) {
        return 0;
    }
    // The framing walk: every record must be there, non-empty, and begin with
    // a packet that produces pixels. Only 3 bytes of each are read.
    for (uint16_t rowIndex = 0; rowIndex < header.height; ++rowIndex) {
        uint32_t delivered = 0;
        const uint16_t byteCount = readRowByteCount(handle, delivered);
        if (delivered == 0 || byteCount == 0) {
            return 0;
        }
        uint8_t firstControl = 0;
        if (kernelRead(handle, &firstControl, 1) == 0 || !cutPacketProducesPixels(firstControl)) {
            return 0;
        }
        if (kernelSeek(handle, int64_t{byteCount} - 1, KOVA_SEEK_CUR) <= 0) {
            return 0;
        }
    }
    // The first row, read and decoded in full, with the width read again.
    if (!readHeader(handle, header)) {
        return 0;
    }
    KernelBuffer row;
    if (!row.allocate(header.width, 1, __LINE__)) {
        return 0;
    }
    uint32_t delivered = 0;
    const uint16_t byteCount = readRowByteCount(handle, delivered);
    if (delivered != kRowCountBytes) {
        row.release(__LINE__);
        return 0;
    }
    KernelBuffer packets;
    if (!packets.allocate(byteCount, 1, __LINE__)) {
        row.release(__LINE__);
        return 0;
    }
    const bool decoded = kernelRead(handle, packets.get(), byteCount) == byteCount &&
                         decodeCutRow(byteCount, packets.get(), row.get(), header.width) == 1;
    packets.release(__LINE__);
    row.release(__LINE__);
    return decoded ? 1 : 0;
}

}  // namespace drhalo

extern "C" {

ResultCode fltInfo(void* request) {
    const auto handle = kova::loadField<FileHandle>(request, INFO_REQUEST_FILE_HANDLE);
    drhalo::CutHeader header;
    if (!drhalo::probeCutFile(handle, header)) {
        return RESULT_INVALID_FILE;
    }
    auto* info = kova::loadField<void*>(request, INFO_REQUEST_FILE_INFO);
    kova::storeField<uint32_t>(info, FILE_INFO_FORMAT_ID, drhalo::kCutFormatId);
    kova::storeField<uint32_t>(info, FILE_INFO_WIDTH, header.width);
    kova::storeField<uint32_t>(info, FILE_INFO_HEIGHT, header.height);
    kova::storeField<uint32_t>(info, FILE_INFO_BITS_PER_PIXEL, drhalo::kCutBitsPerPixel);
    kova::storeField<int32_t>(info, FILE_INFO_FLAG_1104, 0);
    kova::storeField<int32_t>(info, FILE_INFO_FLAG_1100, 1);
    kova::storeField<uint64_t>(info, FILE_INFO_IMAGE_SIZE, drhalo::cutImageSize(header.width, header.height));
    constexpr KovaChar kCompression[] = u"None";
    std::memcpy(static_cast<uint8_t*>(info) + FILE_INFO_COMPRESSION, kCompression, sizeof kCompression);
    return RESULT_SUCCESS;
}

// Every exception that escapes the load, from the kernel, the palette step or
// the host's callback, becomes RESULT_INVALID_FILE: the host never sees one.
// The unwinding that ends a cancelled thread is not an error and goes on.
// That unwinding carries no C++ object, so its handler's reference is bound
// to null by the runtime's design; nothing reads through it, and the
// sanitizers' null check must not take it for a fault.
#if defined(__GLIBCXX__)
__attribute__((no_sanitize("null")))
#endif
#if defined(DRHALO_STRUCTURED_GUARD)
// On Windows the exported fltLoad is the structured-exception scope of
// load_guard_win32.c, around this.
ResultCode drhaloLoadCatchingCxx(void* request) {
#else
ResultCode fltLoad(void* request) {
#endif
    try {
        return drhalo::runLoad(request);
#if defined(__GLIBCXX__)
    } catch (abi::__forced_unwind&) {
        throw;
#endif
    } catch (...) {
        return RESULT_INVALID_FILE;
    }
}

// No guard here: an exception from a callback or the kernel passes to the
// host, after the owners have released what the save held.
ResultCode fltSave(void* request) {
    return drhalo::runSave(request);
}

}  // extern "C"
