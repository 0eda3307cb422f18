// fltInfo on arbitrary files, served through the kernel's memory files and
// opened as a host opens them. The result is checked against a model of the
// probe: the header, the framing of every row record (its byte count and
// the count of its first packet), and the first row decoded in full. On
// success the FileInfo holds the header's dimensions and the handle lies
// behind the first record; on failure not one byte of the FileInfo changed.
// Either way the host's handle is still open and nothing else is held.
//
// Input: the file's bytes.

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_support.hpp"
#include "host_records.h"
#include "kova.h"
#include "drhalo_exports.h"

namespace {

const std::u16string kPath = halofuzz::memPath(u"info.cut");
constexpr uint8_t kSentinel = 0xC3;

struct Expected {
    bool sound = false;
    uint16_t width = 0;
    uint16_t height = 0;
    uint32_t firstRecordEnd = 0;
};

Expected modelProbe(const uint8_t* file, std::size_t size) {
    Expected want;
    if (size < 6) {
        return want;
    }
    const uint16_t width = halofuzz::le16(file);
    const uint16_t height = halofuzz::le16(file + 2);
    if (width == 0 || height == 0 || halofuzz::le16(file + 4) != 0) {
        return want;
    }
    // Each record needs its count and its first packet byte in the file; its
    // other bytes are sought over and need not be there.
    std::size_t at = 6;
    for (uint32_t row = 0; row < height; ++row) {
        if (at + 3 > size) {
            return want;
        }
        const uint16_t byteCount = halofuzz::le16(file + at);
        if (byteCount == 0 || (file[at + 2] & 0x7F) == 0) {
            return want;
        }
        at += 2u + byteCount;
    }
    const uint16_t firstCount = halofuzz::le16(file + 6);
    std::vector<uint8_t> pixels;
    if (8u + firstCount > size || !halofuzz::modelDecode(file + 8, firstCount, width, pixels)) {
        return want;
    }
    return Expected{true, width, height, 8u + firstCount};
}

template <typename T>
T field(const std::vector<uint8_t>& record, std::size_t offset) {
    T value;
    std::memcpy(&value, record.data() + offset, sizeof value);
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    halofuzz::resetKernel();
    halofuzz::memoryFolder().borrow(u"info.cut", {data, size});
    const FileHandle handle = kernelOpen(kPath.c_str(), KOVA_OPEN_READ_ONLY, KOVA_PERMIT_READ);
    halofuzz::check(handle > 0, "the memory file did not open");

    std::vector<uint8_t> info(FILE_INFO_SIZE, kSentinel);
    std::array<uint8_t, INFO_REQUEST_SIZE> request{};
    void* infoAddress = info.data();
    std::memcpy(request.data() + INFO_REQUEST_FILE_HANDLE, &handle, sizeof handle);
    std::memcpy(request.data() + INFO_REQUEST_FILE_INFO, &infoAddress, sizeof infoAddress);
    const std::array<uint8_t, INFO_REQUEST_SIZE> requestBefore = request;

    const ResultCode result = fltInfo(request.data());
    const Expected want = modelProbe(data, size);

    halofuzz::check(result == RESULT_SUCCESS || result == RESULT_INVALID_FILE, "fltInfo gave an undocumented result");
    halofuzz::check((result == RESULT_SUCCESS) == want.sound, "fltInfo and the model disagree on the file");
    halofuzz::check(request == requestBefore, "fltInfo wrote into its InfoRequest");
    halofuzz::check(kova::test::openHandleCount() == 1, "the host's handle is not open after the probe");
    if (result == RESULT_SUCCESS) {
        halofuzz::check(field<uint32_t>(info, FILE_INFO_FORMAT_ID) == 108, "formatId is not 108");
        halofuzz::check(field<uint32_t>(info, FILE_INFO_WIDTH) == want.width, "width is not the header's");
        halofuzz::check(field<uint32_t>(info, FILE_INFO_HEIGHT) == want.height, "height is not the header's");
        halofuzz::check(field<uint32_t>(info, FILE_INFO_BITS_PER_PIXEL) == 8, "bitsPerPixel is not 8");
        const uint64_t rowBytes = (uint64_t{want.width} + 3) / 4 * 4;
        halofuzz::check(field<uint64_t>(info, FILE_INFO_IMAGE_SIZE) == rowBytes * want.height,
                        "imageSize is not the padded rows times the height");
        halofuzz::check(std::memcmp(info.data() + FILE_INFO_COMPRESSION, u"None", 10) == 0,
                        "compression is not \"None\"");
        halofuzz::check(field<int32_t>(info, FILE_INFO_FLAG_1100) == 1 && field<int32_t>(info, FILE_INFO_FLAG_1104) == 0,
                        "the fields at 1100 and 1104 are not 1 and 0");
        halofuzz::check(kernelSeek(handle, 0, KOVA_SEEK_CUR) == want.firstRecordEnd,
                        "the handle is not behind the first row record");
        // Only the named fields are written.
        std::vector<bool> written(FILE_INFO_SIZE, false);
        const std::pair<std::size_t, std::size_t> fields[] = {
            {FILE_INFO_FORMAT_ID, 4}, {FILE_INFO_WIDTH, 4},       {FILE_INFO_HEIGHT, 4},
            {FILE_INFO_BITS_PER_PIXEL, 4}, {FILE_INFO_IMAGE_SIZE, 8}, {FILE_INFO_COMPRESSION, 10},
            {FILE_INFO_FLAG_1100, 4}, {FILE_INFO_FLAG_1104, 4}};
        for (const auto& [offset, length] : fields) {
            for (std::size_t i = 0; i < length; ++i) {
                written[offset + i] = true;
            }
        }
        for (std::size_t i = 0; i < info.size(); ++i) {
            halofuzz::check(written[i] || info[i] == kSentinel, "fltInfo wrote a byte outside its fields");
        }
    } else {
        for (const uint8_t byte : info) {
            halofuzz::check(byte == kSentinel, "a failed probe wrote into the FileInfo");
        }
    }
    kernelClose(handle);
    halofuzz::checkNothingHeld();
    return 0;
}
