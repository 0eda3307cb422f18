// Text and numbers at the host boundary: UTF-8 names of the file system to
// the kernel's UTF-16 and back, the words for the filter's result codes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kova.h"

namespace drhalo {

// Strict UTF-8 to UTF-16: nothing for bytes that are not UTF-8 (an overlong
// form, an encoded surrogate, a stray continuation byte), since such a name
// has no UTF-16 form that the kernel could turn back into the same bytes.
std::optional<std::u16string> utf8ToUtf16(std::string_view text);

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string utf16ToUtf8(std::u16string_view text);

// What a failed load, probe or save means to a person, in words.
std::string resultMeaning(ResultCode code);

// What fltInfo reports as the image size of an 8-bit image: each row
// padded to a multiple of 4 bytes, times the height.
inline uint64_t paddedImageSize(uint32_t width, uint32_t height) {
    return uint64_t{(width + 3u) & ~3u} * height;
}

// 1234567 -> "1,234,567".
std::string groupDigits(uint64_t value);

// "W x H".
std::string describeSize(uint32_t width, uint32_t height);

// "W x H is N pixels, more than the limit of M".
std::string overPixelLimit(uint32_t width, uint32_t height, uint64_t limit);

}  // namespace drhalo
