// Text at the filter's boundary: UTF-8 names of the file system to the
// kernel's UTF-16 and back.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace drhalo {

// Strict UTF-8 to UTF-16: nothing for bytes that are not UTF-8 (an overlong
// form, an encoded surrogate, a stray continuation byte), since such a name
// has no UTF-16 form that the kernel could turn back into the same bytes.
std::optional<std::u16string> utf8ToUtf16(std::string_view text);

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string utf16ToUtf8(std::u16string_view text);

}  // namespace drhalo
