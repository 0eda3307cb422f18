// fltLoad on arbitrary files, with and without an arbitrary companion PAL
// file, both served through the kernel's memory files. A model of the load
// steps along with the row callback: every row delivered must be the row the
// model decodes, with the rest of the buffer kept from the row before, and
// with its index, flags and arguments; the palette must be installed before
// the first row, from the PAL file when it is sound, the default when there
// is none, and not at all when it is unsound; the result must be the one the
// model reaches. Nothing may be held afterwards.
//
// Input: the CUT file, then the PAL file, then 4 option bytes: the PAL
// file's length (u16 LE, taken from the end of what precedes), a row index,
// and flags: bit 0 a PAL file is there, bit 1 the callback refuses that row,
// bit 2 it refuses with 2 rather than 0. Shorter inputs are a CUT file alone.

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "drhalo_exports.h"
#include "fuzz_support.hpp"
#include "host_records.h"
#include "kova.h"

namespace {

const std::u16string kPath = halofuzz::memPath(u"load.cut");
constexpr uint64_t kUserData = 0x1122334455667788ull;
constexpr uint32_t kPaletteParameter = 0x5EED;

struct Input {
    const uint8_t* cut = nullptr;
    std::size_t cutBytes = 0;
    const uint8_t* pal = nullptr;
    std::size_t palBytes = 0;
    bool hasPalette = false;
    bool refuses = false;
    uint32_t refusedRow = 0;
    int32_t refusal = 0;
};

Input splitInput(const uint8_t* data, std::size_t size) {
    Input input;
    input.cut = data;
    input.cutBytes = size;
    if (size < 4) {
        return input;
    }
    const uint8_t flags = data[size - 1];
    const std::size_t body = size - 4;
    input.hasPalette = (flags & 1) != 0;
    input.refuses = (flags & 2) != 0;
    input.refusal = (flags & 4) != 0 ? 2 : 0;
    input.refusedRow = data[size - 2];
    input.palBytes = input.hasPalette ? std::min<std::size_t>(halofuzz::le16(data + size - 4), body) : 0;
    input.cutBytes = body - input.palBytes;
    input.pal = data + input.cutBytes;
    return input;
}

// The load, one row record at a time, as the format's rules read it.
struct LoadModel {
    const Input* input = nullptr;
    uint16_t width = 0;
    uint16_t height = 0;
    std::size_t at = 6;
    uint32_t rowsDone = 0;
    std::vector<uint8_t> row;  // the loader's row buffer: new kernel memory is zeroed

    bool headerSound() {
        if (input->cutBytes < 6) {
            return false;
        }
        width = halofuzz::le16(input->cut);
        height = halofuzz::le16(input->cut + 2);
        row.assign(width, 0);
        return width != 0 && height != 0 && halofuzz::le16(input->cut + 4) == 0;
    }

    // Decodes the next record into `row`; false when it is missing, cut
    // short, empty or unsound.
    bool nextRow() {
        const std::size_t size = input->cutBytes;
        if (at + 2 > size) {
            return false;
        }
        const uint16_t byteCount = halofuzz::le16(input->cut + at);
        if (byteCount == 0 || at + 2 + byteCount > size) {
            return false;
        }
        std::vector<uint8_t> pixels;
        if (!halofuzz::modelDecode(input->cut + at + 2, byteCount, width, pixels)) {
            return false;
        }
        std::copy(pixels.begin(), pixels.end(), row.begin());
        at += 2u + byteCount;
        ++rowsDone;
        return true;
    }
};

struct Host {
    LoadModel model;
    halofuzz::PaletteModel palette;
    std::vector<uint8_t> bitmap;
    bool refusedByCallback = false;
};

int32_t onRow(uint64_t callbackContext, void* bitmap, uint8_t* rowBuffer, uint32_t rowFlags, uint32_t rowIndex,
              int32_t rowCount, uint64_t userData) {
    auto* host = reinterpret_cast<Host*>(callbackContext);
    halofuzz::check(bitmap == host->bitmap.data(), "the callback got another bitmap");
    halofuzz::check(userData == kUserData, "the callback got another userData");
    halofuzz::check(rowCount == 1, "rowCount is not 1");
    halofuzz::check(!host->refusedByCallback, "a row was delivered after the callback refused one");
    halofuzz::check(rowIndex == host->model.rowsDone, "rows out of order");
    halofuzz::check(host->palette.heldBy(host->bitmap.data()),
                    "the palette at the row is not the PAL file's, the default or left alone as due");
    halofuzz::check(host->model.nextRow(), "a row was delivered that the model refuses");
    uint32_t wantFlags = ROW_FLAG_ALWAYS | (rowIndex == 0 ? uint32_t{ROW_FLAG_FIRST} : 0u);
    if (rowIndex + 1 == host->model.height) {
        wantFlags |= ROW_FLAG_LAST;
    }
    halofuzz::check(rowFlags == wantFlags, "wrong rowFlags");
    // All `width` bytes are read: AddressSanitizer sees a shorter buffer.
    halofuzz::check(std::memcmp(rowBuffer, host->model.row.data(), host->model.width) == 0,
                    "a delivered row differs from the model's");
    const Input& input = *host->model.input;
    if (input.refuses && rowIndex == input.refusedRow) {
        host->refusedByCallback = true;
        return input.refusal;
    }
    return RESULT_SUCCESS;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    halofuzz::resetKernel();
    const Input input = splitInput(data, size);
    halofuzz::memoryFolder().borrow(u"load.cut", {input.cut, input.cutBytes});
    if (input.hasPalette) {
        halofuzz::memoryFolder().borrow(u"load.PAL", {input.pal, input.palBytes});
    }

    Host host;
    host.model.input = &input;
    host.palette = halofuzz::modelPalette(input.hasPalette, input.pal, input.palBytes);
    host.bitmap.assign(BITMAP_RECORD_SIZE, 0);
    const uint32_t structureSize = BITMAP_RECORD_SIZE;
    std::memcpy(host.bitmap.data() + BITMAP_STRUCTURE_SIZE, &structureSize, 4);
    std::memcpy(host.bitmap.data() + BITMAP_PALETTE_PARAMETER, &kPaletteParameter, 4);
    const std::vector<uint8_t> bitmapBefore = host.bitmap;

    std::array<uint8_t, LOAD_REQUEST_SIZE> request{};
    request.fill(0x6B);
    const KovaChar* path = kPath.c_str();
    void* bitmapAddress = host.bitmap.data();
    const LoadRowCallback callback = onRow;
    const auto context = reinterpret_cast<uint64_t>(&host);
    std::memcpy(request.data() + LOAD_REQUEST_PATH, &path, 8);
    std::memcpy(request.data() + LOAD_REQUEST_BITMAP, &bitmapAddress, 8);
    std::memcpy(request.data() + LOAD_REQUEST_ROW_CALLBACK, &callback, 8);
    std::memcpy(request.data() + LOAD_REQUEST_USER_DATA, &kUserData, 8);
    std::memcpy(request.data() + LOAD_REQUEST_CALLBACK_CONTEXT, &context, 8);
    const std::array<uint8_t, LOAD_REQUEST_SIZE> requestBefore = request;

    const bool headerSound = host.model.headerSound();
    const ResultCode result = fltLoad(request.data());
    halofuzz::check(request == requestBefore, "fltLoad wrote into its LoadRequest");

    ResultCode want = RESULT_SUCCESS;
    if (!headerSound) {
        want = RESULT_INVALID_FILE;
        halofuzz::check(host.model.rowsDone == 0, "rows were delivered from a file with an unsound header");
    } else if (host.refusedByCallback) {
        want = input.refusal;
    } else {
        // Finish the model where the loader stopped: the next record must be
        // the one it refused, or there must be none.
        while (host.model.rowsDone < host.model.height) {
            if (!host.model.nextRow()) {
                want = RESULT_BAD_ROW;
                break;
            }
            halofuzz::fail("the loader stopped before a row that the model decodes");
        }
    }
    halofuzz::check(result == want, "fltLoad's result is not the model's");

    // The loader writes nothing into the bitmap; the kernel installs the
    // palette, and only once the header has passed.
    const halofuzz::PaletteModel untouched{};
    const halofuzz::PaletteModel& wantPalette = headerSound ? host.palette : untouched;
    halofuzz::check(wantPalette.heldBy(host.bitmap.data()),
                    "the bitmap's palette after the load is not the one due");
    halofuzz::check(std::memcmp(host.bitmap.data(), bitmapBefore.data(), BITMAP_PALETTE_STATE) == 0,
                    "the load changed the bitmap's own fields");
    halofuzz::checkNothingHeld();
    return 0;
}
