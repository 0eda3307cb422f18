/*
 * Builds the byte records that the filter's entry points take and turns its plain callbacks into
 * calls on C++ handlers. callInfo, callLoad and callSave each fill a request on the stack, store
 * their fields at fixed offsets and pass it to the entry. A handler travels through the filter as
 * an integer address, which the static callbacks turn back into a reference. The requests hold
 * addresses and not copies, so paths, bitmaps and handlers must live until the call returns. The
 * remaining functions build bitmap and palette records and convert between palette forms.
 */
#include "drhalo/records.hpp"

#include <cstring>

#include "packed.hpp"

namespace drhalo::records {
namespace {

// `callbackContext` is the handler's address as loadRequest stored it, so the handler must be
// alive for each row. Its return value goes to the filter as it is.
int32_t onLoadRow(uint64_t callbackContext, void* bitmap, uint8_t* rowBuffer, uint32_t rowFlags, uint32_t rowIndex,
                  int32_t rowCount, uint64_t userData) {
    const auto& handler = *reinterpret_cast<const LoadRowHandler*>(static_cast<uintptr_t>(callbackContext));
    return handler(LoadRow{bitmap, rowBuffer, rowFlags, rowIndex, rowCount, userData});
}

// `value` must be an address made by addressValue from a live SaveHandler; nothing here can check
// it.
SaveHandler& handlerAt(uint64_t value) {
    return *reinterpret_cast<SaveHandler*>(static_cast<uintptr_t>(value));
}

int32_t onSaveBegin(void* bitmap, uint64_t* contextSlot, uint32_t bitsPerPixel, int32_t* callbackValue,
                    void** rowBufferSlot, int32_t one, uint64_t userData, uint64_t userData2, void** paletteBlockSlot) {
    // The context slot carries the handler to the row and end callbacks.
    *contextSlot = userData;
    return handlerAt(userData).begin(
        SaveBegin{bitmap, bitsPerPixel, callbackValue, rowBufferSlot, one, userData2, paletteBlockSlot});
}

// The handler comes from `context`, which onSaveBegin filled, so a begin call has to come first.
int32_t onSaveRow(void* bitmap, uint64_t context, uint8_t* rowBuffer, uint32_t rowIndex, int32_t one,
                  int32_t callbackValue, uint64_t /*userData*/, uint64_t userData2, void* paletteBlock) {
    return handlerAt(context).row(SaveRow{bitmap, rowBuffer, rowIndex, one, callbackValue, userData2, paletteBlock});
}

// The end handler has no say in the result: the filter is told success in every case.
int32_t onSaveEnd(void* bitmap, uint64_t* contextSlot, int32_t* callbackValue, void** rowBufferSlot,
                  void** paletteBlockSlot) {
    handlerAt(*contextSlot).end(SaveEnd{bitmap, callbackValue, rowBufferSlot, paletteBlockSlot});
    return RESULT_SUCCESS;
}

// Goes through uintptr_t so that a 32-bit address widens with zeros and survives the way back.
uint64_t addressValue(const void* pointer) {
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(pointer));
}

}  // namespace

// Fields not stored here stay zero, including the palette's 256 entries; the palette state says
// that there is none yet. `widthField` is stored exactly as given.
Bytes makeBitmap(uint32_t widthField, int32_t height, uint32_t layout, uint32_t paletteParameter) {
    Bytes bitmap(BITMAP_RECORD_SIZE, 0);
    kova::storeField<uint32_t>(bitmap.data(), BITMAP_STRUCTURE_SIZE, BITMAP_RECORD_SIZE);
    kova::storeField<uint32_t>(bitmap.data(), BITMAP_WIDTH, widthField);
    kova::storeField<int32_t>(bitmap.data(), BITMAP_HEIGHT, height);
    kova::storeField<uint32_t>(bitmap.data(), BITMAP_PALETTE_PARAMETER, paletteParameter);
    kova::storeField<uint32_t>(bitmap.data(), BITMAP_LAYOUT, layout);
    kova::storeField<uint32_t>(bitmap.data(), BITMAP_PALETTE_STATE, BITMAP_PALETTE_NONE);
    return bitmap;
}

// Copied as bytes, so `bitmap` needs no particular alignment, but it must reach to the end of the
// palette.
Quads bitmapPalette(const uint8_t* bitmap) {
    Quads quads{};
    std::memcpy(quads.data(), bitmap + BITMAP_PALETTE, sizeof quads);
    return quads;
}

uint32_t bitmapPaletteState(const uint8_t* bitmap) {
    return kova::loadField<uint32_t>(bitmap, BITMAP_PALETTE_STATE);
}

// Only the entries change; the palette state field keeps its value.
void setBitmapPalette(uint8_t* bitmap, const Quads& quads) {
    std::memcpy(bitmap + BITMAP_PALETTE, quads.data(), sizeof quads);
}

Quads greyQuads() {
    Quads quads{};
    for (int i = 0; i < 256; ++i) {
        const auto level = static_cast<uint8_t>(i);
        quads[i] = PaletteQuad{level, level, level, 0};
    }
    return quads;
}

// Quads run blue, green, red, so the channels change places: red 255, 0, 0 becomes the quad 0, 0,
// 255, 0.
Quads toQuads(const Colours& colours) {
    Quads quads{};
    for (std::size_t i = 0; i < colours.size(); ++i) {
        quads[i] = PaletteQuad{colours[i].blue, colours[i].green, colours[i].red, 0};
    }
    return quads;
}

// The fourth byte of each quad is dropped, so a trip through Colours and back sets it to 0.
Colours toColours(const Quads& quads) {
    Colours colours{};
    for (std::size_t i = 0; i < quads.size(); ++i) {
        colours[i] = Colour{quads[i].red, quads[i].green, quads[i].blue};
    }
    return colours;
}

ResultCode callInfo(FilterEntry fltInfo, FileHandle handle, uint8_t* fileInfo, uint8_t requestFill) {
    std::array<uint8_t, INFO_REQUEST_SIZE> request;
    // Filled first, so that every byte without a stored field holds a value the caller chose.
    request.fill(requestFill);
    kova::storeField<FileHandle>(request.data(), INFO_REQUEST_FILE_HANDLE, handle);
    kova::storeField<void*>(request.data(), INFO_REQUEST_FILE_INFO, fileInfo);
    return fltInfo(request.data());
}

FileInfoFields readFileInfo(const uint8_t* fileInfo) {
    FileInfoFields fields;
    fields.formatId = kova::loadField<uint32_t>(fileInfo, FILE_INFO_FORMAT_ID);
    fields.width = kova::loadField<uint32_t>(fileInfo, FILE_INFO_WIDTH);
    fields.height = kova::loadField<uint32_t>(fileInfo, FILE_INFO_HEIGHT);
    fields.bitsPerPixel = kova::loadField<uint32_t>(fileInfo, FILE_INFO_BITS_PER_PIXEL);
    fields.imageSize = kova::loadField<uint64_t>(fileInfo, FILE_INFO_IMAGE_SIZE);
    for (int i = 0; i < FILE_INFO_COMPRESSION_UNITS; ++i) {
        // Units are two bytes wide, hence 2 * i. Reading stops at a zero unit or at the field's
        // end, so a completely filled field needs no terminator.
        const auto unit = kova::loadField<char16_t>(fileInfo, FILE_INFO_COMPRESSION + 2 * i);
        if (unit == 0) {
            break;
        }
        fields.compression.push_back(unit);
    }
    return fields;
}

std::array<uint8_t, LOAD_REQUEST_SIZE> loadRequest(const LoadCall& call, const LoadRowHandler& handler) {
    std::array<uint8_t, LOAD_REQUEST_SIZE> request;
    request.fill(call.requestFill);
    kova::storeField<const KovaChar*>(request.data(), LOAD_REQUEST_PATH, call.path);
    kova::storeField<void*>(request.data(), LOAD_REQUEST_BITMAP, call.bitmap);
    kova::storeField<LoadRowCallback>(request.data(), LOAD_REQUEST_ROW_CALLBACK, &onLoadRow);
    kova::storeField<uint64_t>(request.data(), LOAD_REQUEST_USER_DATA, call.userData);
    // The handler has a slot of its own here, which leaves the user data free for the caller. The
    // returned array keeps only the handler's address.
    kova::storeField<uint64_t>(request.data(), LOAD_REQUEST_CALLBACK_CONTEXT, addressValue(&handler));
    return request;
}

ResultCode callLoad(FilterEntry fltLoad, const LoadCall& call, const LoadRowHandler& handler) {
    auto request = loadRequest(call, handler);
    return fltLoad(request.data());
}

ResultCode callSave(FilterEntry fltSave, const SaveCall& call, SaveHandler& handler, int32_t* callbackValueAfter) {
    std::array<uint8_t, SAVE_REQUEST_SIZE> request;
    request.fill(call.requestFill);
    kova::storeField<const KovaChar*>(request.data(), SAVE_REQUEST_PATH, call.path);
    kova::storeField<void*>(request.data(), SAVE_REQUEST_BITMAP, call.bitmap);
    kova::storeField<uint32_t>(request.data(), SAVE_REQUEST_BITS_PER_PIXEL, call.bitsPerPixel);
    kova::storeField<int32_t>(request.data(), SAVE_REQUEST_CALLBACK_VALUE, call.callbackValue);
    // The first user data slot is taken by the handler, so a caller's own value travels in
    // userData2.
    kova::storeField<uint64_t>(request.data(), SAVE_REQUEST_USER_DATA, addressValue(&handler));
    kova::storeField<uint64_t>(request.data(), SAVE_REQUEST_USER_DATA2, call.userData2);
    kova::storeField<SaveBeginCallback>(request.data(), SAVE_REQUEST_BEGIN_CALLBACK, &onSaveBegin);
    kova::storeField<SaveEndCallback>(request.data(), SAVE_REQUEST_END_CALLBACK, &onSaveEnd);
    kova::storeField<SaveRowCallback>(request.data(), SAVE_REQUEST_ROW_CALLBACK, &onSaveRow);
    // The request is a local array, so its address is good only until this call returns.
    const ResultCode result = fltSave(request.data());
    // The value is read back from the request, where the filter may have changed it, and whatever
    // the result code was; null skips this.
    if (callbackValueAfter != nullptr) {
        *callbackValueAfter = kova::loadField<int32_t>(request.data(), SAVE_REQUEST_CALLBACK_VALUE);
    }
    return result;
}

// Every byte outside the quads holds `toolkitBytes`, so a caller can tell those bytes from the
// palette.
Bytes paletteBlock(const Quads& quads, uint8_t toolkitBytes) {
    Bytes block(PALETTE_BLOCK_SIZE, toolkitBytes);
    std::memcpy(block.data() + PALETTE_BLOCK_QUADS, quads.data(), sizeof quads);
    return block;
}

}  // namespace drhalo::records
