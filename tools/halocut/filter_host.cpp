/*
 * Drives the filter module's entry points from the host's side: it loads the module, probes a
 * file, loads one row by row into a sink and saves one row by row from a source. Each operation
 * fills a zeroed byte block at fixed offsets and passes its address to the module, which calls
 * back here for the rows. A context on the stack of loadFile or saveFile crosses that boundary as
 * a 64-bit integer, and the callbacks cast it back to reach the sink, the source and the buffers.
 * A refused row sets the context's stopped flag, which is copied into the outcome once the entry
 * point has returned.
 */
#include "filter_host.hpp"

#include <cstring>
#include <exception>
#include <utility>

#include "packed.hpp"
#include "text.hpp"

#ifndef HALOCUT_MODULE_FROM_BIN
// A path relative to the program's own directory, which FilterModule::load() puts in front of each
// candidate. A build may define another.
#define HALOCUT_MODULE_FROM_BIN "../lib/libdrhalo.so"
#endif

namespace halocut {
namespace {

// What a row callback returns to stop a load or a save: not RESULT_SUCCESS,
// and not one of the filter's own codes, so that the host can tell the two
// apart in the entry point's result.
constexpr int32_t kHostStopped = 0;

// Lives on loadFile's stack for one fltLoad call. It borrows the sink and the bitmap, so both must
// outlive that call.
struct LoadContext {
    const RowSink* sink;
    HostBitmap* bitmap;
    uint32_t rowsDelivered = 0;
    bool stopped = false;
};

// Runs inside fltLoad, once for a row that the module hands over. A std::exception from the sink
// is turned into a refusal here, so that it does not unwind through the module's frames.
int32_t onLoadRow(uint64_t callbackContext, void* /*bitmap*/, uint8_t* rowBuffer, uint32_t /*rowFlags*/,
                  uint32_t rowIndex, int32_t /*rowCount*/, uint64_t /*userData*/) {
    auto* context = reinterpret_cast<LoadContext*>(static_cast<uintptr_t>(callbackContext));
    bool go = false;
    try {
        go = (*context->sink)(rowBuffer, rowIndex, *context->bitmap);
    } catch (const std::exception&) {
        go = false;
    }
    if (!go) {
        context->stopped = true;
        return kHostStopped;
    }
    // Counted only after the sink has accepted the row: if rows 0 to 4 are taken and row 5 is
    // refused, the count stays at 5.
    ++context->rowsDelivered;
    return RESULT_SUCCESS;
}

// Owns the two buffers that onSaveBegin lends to the module. They must not be resized while
// fltSave runs, since the module works with their raw addresses.
struct SaveContext {
    const RowSource* source;
    std::vector<uint8_t> rowBuffer;
    std::vector<uint8_t> paletteBlock;
    bool stopped = false;
};

// Connects the save to its context: saveFile put the context's address in the request's user data,
// and copying it into the context slot is what lets onSaveRow find it again as contextValue.
int32_t onSaveBegin(void* /*bitmap*/, uint64_t* contextSlot, uint32_t /*bitsPerPixel*/, int32_t* /*callbackValue*/,
                    void** rowBufferSlot, int32_t /*one*/, uint64_t userData, uint64_t /*userData2*/,
                    void** paletteBlockSlot) {
    auto* context = reinterpret_cast<SaveContext*>(static_cast<uintptr_t>(userData));
    *contextSlot = userData;
    *rowBufferSlot = context->rowBuffer.data();
    *paletteBlockSlot = context->paletteBlock.data();
    return RESULT_SUCCESS;
}

// Lets the source write the row's indices straight into the buffer it is given. As in a load, a
// std::exception counts as a refusal, and the stopped flag tells the caller that the host ended
// the save.
int32_t onSaveRow(void* /*bitmap*/, uint64_t contextValue, uint8_t* rowBuffer, uint32_t rowIndex, int32_t /*one*/,
                  int32_t /*callbackValue*/, uint64_t /*userData*/, uint64_t /*userData2*/, void* /*paletteBlock*/) {
    auto* context = reinterpret_cast<SaveContext*>(static_cast<uintptr_t>(contextValue));
    bool filled = false;
    try {
        filled = (*context->source)(rowBuffer, rowIndex);
    } catch (const std::exception&) {
        filled = false;
    }
    if (!filled) {
        context->stopped = true;
        return kHostStopped;
    }
    return RESULT_SUCCESS;
}

// The buffers belong to the save's context and outlive the call: nothing to
// release here.
int32_t onSaveEnd(void* /*bitmap*/, uint64_t* /*contextSlot*/, int32_t* /*callbackValue*/, void** /*rowBufferSlot*/,
                  void** /*paletteBlockSlot*/) {
    return RESULT_SUCCESS;
}

}  // namespace

// Tries the candidates in order. One that cannot be opened is passed over, but one that opens
// without all three exports ends the search. Judge success by the returned optional, not by the
// error text, which may still hold the reason of an earlier candidate when a later one loads.
std::optional<FilterModule> FilterModule::load(std::string& error) {
    const std::string directory = platform::programDirectory();
    error.clear();
    for (const std::string& relative : platform::moduleCandidates(HALOCUT_MODULE_FROM_BIN)) {
        // The two strings are joined with nothing between them, so the separator has to come from
        // one of them.
        const std::string candidate = directory + relative;
        FilterModule module;
        std::string reason;
        if (!module.library_.open(candidate, reason)) {
            // Keeps the first reason only: when candidates A and B both fail, the caller reads why
            // A did.
            if (error.empty()) {
                error = reason;
            }
            continue;
        }
        module.path_ = candidate;
        module.fltInfo = reinterpret_cast<FilterEntry>(module.library_.symbol("fltInfo"));
        module.fltLoad = reinterpret_cast<FilterEntry>(module.library_.symbol("fltLoad"));
        module.fltSave = reinterpret_cast<FilterEntry>(module.library_.symbol("fltSave"));
        if (module.fltInfo == nullptr || module.fltLoad == nullptr || module.fltSave == nullptr) {
            error = candidate + " lacks one of the exports fltInfo, fltLoad, fltSave";
            return std::nullopt;
        }
        return module;
    }
    return std::nullopt;
}

// The entry pointers are copied and not cleared in the source object. They point into the library
// whose ownership moves along, so only the new object may be called through afterwards.
FilterModule::FilterModule(FilterModule&& other) noexcept
    : fltInfo(other.fltInfo),
      fltLoad(other.fltLoad),
      fltSave(other.fltSave),
      library_(std::move(other.library_)),
      path_(std::move(other.path_)) {}

// Fills info only when fltInfo succeeds; on every failure the caller's values stay as they were.
ResultCode probeFile(const FilterModule& module, const std::u16string& path, ProbeInfo& info) {
    const FileHandle handle = kernelOpen(path.c_str(), KOVA_OPEN_READ_ONLY, KOVA_PERMIT_READ);
    if (handle == KOVA_NO_FILE) {
        return RESULT_OPEN_FAILED;
    }
    // Created after the check for KOVA_NO_FILE, so only a real handle is closed, and closed on
    // each way out, an exception from the allocations below included.
    struct Closer {
        FileHandle handle;
        ~Closer() { kernelClose(handle); }
    } closer{handle};
    std::vector<uint8_t> request(INFO_REQUEST_SIZE, 0);
    std::vector<uint8_t> fileInfo(FILE_INFO_SIZE, 0);
    kova::storeField<FileHandle>(request.data(), INFO_REQUEST_FILE_HANDLE, handle);
    // The request holds the raw address of fileInfo, which therefore must not be resized before
    // fltInfo returns.
    kova::storeField<void*>(request.data(), INFO_REQUEST_FILE_INFO, fileInfo.data());
    const ResultCode result = module.fltInfo(request.data());
    if (result != RESULT_SUCCESS) {
        return result;
    }
    info.width = kova::loadField<uint32_t>(fileInfo.data(), FILE_INFO_WIDTH);
    info.height = kova::loadField<uint32_t>(fileInfo.data(), FILE_INFO_HEIGHT);
    info.bitsPerPixel = kova::loadField<uint32_t>(fileInfo.data(), FILE_INFO_BITS_PER_PIXEL);
    info.imageSize = kova::loadField<uint64_t>(fileInfo.data(), FILE_INFO_IMAGE_SIZE);
    std::u16string compression;
    // Ends at the first zero unit or at the field's full length, so a name that fills the field
    // needs no terminator. Units are two bytes wide: unit 3 is read at offset 6 of the field.
    for (int i = 0; i < FILE_INFO_COMPRESSION_UNITS; ++i) {
        const auto unit = kova::loadField<char16_t>(fileInfo.data(), FILE_INFO_COMPRESSION + 2 * i);
        if (unit == 0) {
            break;
        }
        compression.push_back(unit);
    }
    info.compression = utf16ToUtf8(compression);
    return result;
}

// Entry i has the value i in its three colour bytes and 0 in the fourth, so entry 128 is {128,
// 128, 128, 0}.
Palette greyPalette() {
    Palette grey{};
    for (int i = 0; i < 256; ++i) {
        const auto level = static_cast<uint8_t>(i);
        grey[i] = PaletteQuad{level, level, level, 0};
    }
    return grey;
}

// The record starts zeroed, so fields not set here read as 0. The state says that no palette is
// installed although the grey ramp is already in place for palette() to return.
HostBitmap::HostBitmap(uint32_t width, int32_t height) : bytes_(BITMAP_RECORD_SIZE, 0) {
    kova::storeField<uint32_t>(bytes_.data(), BITMAP_STRUCTURE_SIZE, BITMAP_RECORD_SIZE);
    kova::storeField<uint32_t>(bytes_.data(), BITMAP_WIDTH, width);
    kova::storeField<int32_t>(bytes_.data(), BITMAP_HEIGHT, height);
    kova::storeField<uint32_t>(bytes_.data(), BITMAP_LAYOUT, 1);
    kova::storeField<uint32_t>(bytes_.data(), BITMAP_PALETTE_STATE, BITMAP_PALETTE_NONE);
    const Palette grey = greyPalette();
    std::memcpy(bytes_.data() + BITMAP_PALETTE, grey.data(), sizeof grey);
}

// Copies bytes because the palette sits at a byte offset in the record; the result does not follow
// later changes to it.
Palette HostBitmap::palette() const {
    Palette palette{};
    std::memcpy(palette.data(), bytes_.data() + BITMAP_PALETTE, sizeof palette);
    return palette;
}

uint32_t HostBitmap::paletteState() const {
    return kova::loadField<uint32_t>(bytes_.data(), BITMAP_PALETTE_STATE);
}

// The request carries plain addresses of the path, the bitmap record and the local context, which
// all stay valid until fltLoad returns. A failed load may have delivered rows already, so read
// rowsDelivered along with the result.
LoadOutcome loadFile(const FilterModule& module, const std::u16string& path, HostBitmap& bitmap,
                     const RowSink& sink) {
    LoadContext context{&sink, &bitmap};
    std::vector<uint8_t> request(LOAD_REQUEST_SIZE, 0);
    kova::storeField<const KovaChar*>(request.data(), LOAD_REQUEST_PATH, path.c_str());
    kova::storeField<void*>(request.data(), LOAD_REQUEST_BITMAP, bitmap.record());
    kova::storeField<LoadRowCallback>(request.data(), LOAD_REQUEST_ROW_CALLBACK, &onLoadRow);
    kova::storeField<uint64_t>(request.data(), LOAD_REQUEST_CALLBACK_CONTEXT,
                               static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&context)));
    LoadOutcome outcome;
    outcome.result = module.fltLoad(request.data());
    outcome.rowsDelivered = context.rowsDelivered;
    outcome.stopped = context.stopped;
    return outcome;
}

// Saves 8 bits per pixel, hence a row buffer of one byte per pixel: a width of 320 gives 320
// bytes. The height must fit in int32_t, the type of the bitmap record's field.
SaveOutcome saveFile(const FilterModule& module, const std::u16string& path, uint32_t width, uint32_t height,
                     const Palette& palette, const RowSource& source) {
    SaveContext context{&source, std::vector<uint8_t>(width, 0), std::vector<uint8_t>(PALETTE_BLOCK_SIZE, 0)};
    // The colours reach the module through this block, which onSaveBegin hands over; the bitmap
    // record made below keeps its grey ramp.
    std::memcpy(context.paletteBlock.data() + PALETTE_BLOCK_QUADS, palette.data(), sizeof palette);
    HostBitmap bitmap(width, static_cast<int32_t>(height));
    std::vector<uint8_t> request(SAVE_REQUEST_SIZE, 0);
    kova::storeField<const KovaChar*>(request.data(), SAVE_REQUEST_PATH, path.c_str());
    kova::storeField<void*>(request.data(), SAVE_REQUEST_BITMAP, bitmap.record());
    kova::storeField<uint32_t>(request.data(), SAVE_REQUEST_BITS_PER_PIXEL, 8);
    kova::storeField<uint64_t>(request.data(), SAVE_REQUEST_USER_DATA,
                               static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&context)));
    kova::storeField<SaveBeginCallback>(request.data(), SAVE_REQUEST_BEGIN_CALLBACK, &onSaveBegin);
    kova::storeField<SaveEndCallback>(request.data(), SAVE_REQUEST_END_CALLBACK, &onSaveEnd);
    kova::storeField<SaveRowCallback>(request.data(), SAVE_REQUEST_ROW_CALLBACK, &onSaveRow);
    SaveOutcome outcome;
    try {
        outcome.result = module.fltSave(request.data());
    } catch (...) {
        // fltSave lets exceptions from the kernel pass; the save has failed,
        // and its owners have released what it held.
        outcome.result = RESULT_INVALID_FILE;
    }
    // Read after both ways out of the try block, so a refusal by the source is reported even if
    // fltSave ended in an exception.
    outcome.stopped = context.stopped;
    return outcome;
}

}  // namespace halocut
