/*
 * Converts names between UTF-8 and UTF-16, handing the work in both directions to kova::text.
 */
#include "text.hpp"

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

}  // namespace drhalo
