#include "host_text.hpp"

#include "drhalo/host.hpp"
#include "utf16.hpp"

namespace drhalo {

std::optional<std::u16string> utf8ToUtf16(std::string_view text) {
    return kova::text::utf8ToUtf16(text);
}

std::string utf16ToUtf8(std::u16string_view text) {
    std::string out;
    kova::text::utf16ToUtf8(text, out, 0xFFFD);
    return out;
}

std::string resultName(ResultCode code) {
    switch (code) {
        case RESULT_SUCCESS:
            return "RESULT_SUCCESS";
        case RESULT_NO_MEMORY:
            return "RESULT_NO_MEMORY";
        case RESULT_ENCODE_FAILED:
            return "RESULT_ENCODE_FAILED";
        case RESULT_BAD_ROW:
            return "RESULT_BAD_ROW";
        case RESULT_INVALID_FILE:
            return "RESULT_INVALID_FILE";
        case RESULT_OPEN_FAILED:
            return "RESULT_OPEN_FAILED";
        case RESULT_BAD_BITS_PER_PIXEL:
            return "RESULT_BAD_BITS_PER_PIXEL";
        default:
            return "result " + std::to_string(code);
    }
}

std::string resultMeaning(ResultCode code) {
    switch (code) {
        case RESULT_SUCCESS:
            return "done";
        case RESULT_NO_MEMORY:
            return "out of memory";
        case RESULT_ENCODE_FAILED:
            return "a row does not fit the 65,535 bytes of a CUT row record";
        case RESULT_BAD_ROW:
            return "a row record is empty, cut short or does not decode";
        case RESULT_INVALID_FILE:
            return "not a CUT file";
        case RESULT_OPEN_FAILED:
            return "cannot open or create the file";
        case RESULT_BAD_BITS_PER_PIXEL:
            return "a CUT image has 8 bits per pixel";
        default:
            return "the filter failed";
    }
}

std::string groupDigits(uint64_t value) {
    const std::string digits = std::to_string(value);
    std::string grouped;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) {
            grouped.push_back(',');
        }
        grouped.push_back(digits[i]);
    }
    return grouped;
}

std::string describeSize(uint32_t width, uint32_t height) {
    return std::to_string(width) + " x " + std::to_string(height);
}

std::string overPixelLimit(uint32_t width, uint32_t height, uint64_t limit) {
    return describeSize(width, height) + " is " + groupDigits(uint64_t{width} * height) +
           " pixels, more than the limit of " + groupDigits(limit);
}

}  // namespace drhalo
