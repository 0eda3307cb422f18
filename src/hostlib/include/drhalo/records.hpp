// The host library's lowest layer: the one piece of code that builds the
// filter's packed request records and turns its C callbacks into C++ calls.
// host.hpp is written on it; so are the tests that check the filter's
// records byte by byte. Other hosts want host.hpp.
//
// Every field is moved with memcpy at its byte offset (packed.hpp). Nothing
// here catches: an exception from a handler passes into the filter, whose
// load guard turns it into RESULT_INVALID_FILE, and out of fltSave and
// fltInfo to the caller.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "drhalo/host.hpp"
#include "drhalo/host_export.h"
#include "host_records.h"
#include "kova.h"

namespace drhalo {

// The filter's four exports.
struct Module::Entries {
    FilterEntry fltInfo = nullptr;
    FilterEntry fltLoad = nullptr;
    FilterEntry fltSave = nullptr;
    KovaLoadEntry KOVA_Load = nullptr;
};

namespace records {

using Bytes = std::vector<uint8_t>;
using Quads = std::array<PaletteQuad, 256>;

// ---- BitmapRecord ----------------------------------------------------------

// A BitmapRecord of the kernel's full size, its palette state none and its
// palette all 0.
DRHALO_HOST_API Bytes makeBitmap(uint32_t widthField, int32_t height, uint32_t layout = 1,
                                 uint32_t paletteParameter = 0);
// The 256 quads that the kernel installed, and the state it left
// (BITMAP_PALETTE_*).
DRHALO_HOST_API Quads bitmapPalette(const uint8_t* bitmap);
DRHALO_HOST_API uint32_t bitmapPaletteState(const uint8_t* bitmap);
DRHALO_HOST_API void setBitmapPalette(uint8_t* bitmap, const Quads& quads);

// Index i as grey (i, i, i, 0).
DRHALO_HOST_API Quads greyQuads();
// Host colours to quads and back.
DRHALO_HOST_API Quads toQuads(const Colours& colours);
DRHALO_HOST_API Colours toColours(const Quads& quads);

// ---- fltInfo -----------------------------------------------------------------

// What fltInfo writes into a FileInfo.
struct FileInfoFields {
    uint32_t formatId = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t bitsPerPixel = 0;
    uint64_t imageSize = 0;
    std::u16string compression;  // up to the terminating zero, at most 20 units
};

// fltInfo on the host's open `handle`. `fileInfo` (FILE_INFO_SIZE bytes) is
// the record it fills; the InfoRequest's other bytes are `requestFill`.
DRHALO_HOST_API ResultCode callInfo(FilterEntry fltInfo, FileHandle handle, uint8_t* fileInfo,
                                    uint8_t requestFill = 0);
DRHALO_HOST_API FileInfoFields readFileInfo(const uint8_t* fileInfo);

// ---- fltLoad -----------------------------------------------------------------

// One LoadRowCallback call, as the filter made it.
struct LoadRow {
    void* bitmap = nullptr;
    uint8_t* rowBuffer = nullptr;
    uint32_t rowFlags = 0;
    uint32_t rowIndex = 0;
    int32_t rowCount = 0;
    uint64_t userData = 0;
};
// Its result is the callback's: RESULT_SUCCESS to go on.
using LoadRowHandler = std::function<int32_t(const LoadRow& row)>;

struct LoadCall {
    const KovaChar* path = nullptr;  // zero-terminated UTF-16
    void* bitmap = nullptr;
    uint64_t userData = 0;           // handed to each row unchanged
    uint8_t requestFill = 0;         // the LoadRequest's bytes that no field takes
};

// The LoadRequest for `call`, with the callback and its context pointing at
// `handler`, which must outlive every use of the record.
DRHALO_HOST_API std::array<uint8_t, LOAD_REQUEST_SIZE> loadRequest(const LoadCall& call,
                                                                   const LoadRowHandler& handler);
// fltLoad of that request.
DRHALO_HOST_API ResultCode callLoad(FilterEntry fltLoad, const LoadCall& call, const LoadRowHandler& handler);

// ---- fltSave -----------------------------------------------------------------

// The arguments of the three save callbacks. The slots are the saver's; a
// begin handler that goes on must fill rowBufferSlot and paletteBlockSlot.
struct SaveBegin {
    void* bitmap = nullptr;
    uint32_t bitsPerPixel = 0;
    int32_t* callbackValue = nullptr;
    void** rowBufferSlot = nullptr;
    int32_t one = 0;
    uint64_t userData2 = 0;
    void** paletteBlockSlot = nullptr;
};
struct SaveRow {
    void* bitmap = nullptr;
    uint8_t* rowBuffer = nullptr;
    uint32_t rowIndex = 0;
    int32_t one = 0;
    int32_t callbackValue = 0;
    uint64_t userData2 = 0;
    void* paletteBlock = nullptr;
};
struct SaveEnd {
    void* bitmap = nullptr;
    int32_t* callbackValue = nullptr;
    void** rowBufferSlot = nullptr;
    void** paletteBlockSlot = nullptr;
};

// What a host does at each save callback. begin and row return the
// callback's result (RESULT_SUCCESS to go on); end's is not looked at.
class SaveHandler {
public:
    virtual ~SaveHandler() = default;
    virtual int32_t begin(const SaveBegin& call) = 0;
    virtual int32_t row(const SaveRow& call) = 0;
    virtual void end(const SaveEnd& call) { (void)call; }
};

struct SaveCall {
    const KovaChar* path = nullptr;  // zero-terminated UTF-16
    void* bitmap = nullptr;
    uint32_t bitsPerPixel = 8;
    int32_t callbackValue = 0;
    uint64_t userData2 = 0;          // handed to begin and each row unchanged
    uint8_t requestFill = 0;
};

// fltSave with the three callbacks going to `handler` (the request's
// userData and the context slot carry it). `callbackValueAfter`, when given,
// receives the request's callbackValue after the call.
DRHALO_HOST_API ResultCode callSave(FilterEntry fltSave, const SaveCall& call, SaveHandler& handler,
                                    int32_t* callbackValueAfter = nullptr);

// A palette block for SaveBeginCallback: `toolkitBytes` in its first 8 bytes,
// then the quads.
DRHALO_HOST_API Bytes paletteBlock(const Quads& quads, uint8_t toolkitBytes = 0);

}  // namespace records
}  // namespace drhalo
