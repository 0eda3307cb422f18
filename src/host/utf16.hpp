// The host hands paths over as UTF-16; file systems, terminals and JSON want
// UTF-8. One conversion for the kernel, the reference host and the tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kova::text {

inline void appendUtf8(std::string& out, uint32_t code) {
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

// Appends the UTF-8 form of `text` to `out`. An unpaired surrogate has no
// UTF-8 form: it becomes `replacement`, or with a replacement of 0 the
// conversion fails there (a path holding one names no file).
inline bool utf16ToUtf8(std::u16string_view text, std::string& out, uint32_t replacement = 0) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        uint32_t code = text[i];
        if (code >= 0xD800 && code <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            code = 0x10000 + ((code - 0xD800) << 10) + (text[i + 1] - 0xDC00u);
            ++i;
        } else if (code >= 0xD800 && code <= 0xDFFF) {
            if (replacement == 0) {
                return false;
            }
            code = replacement;
        }
        appendUtf8(out, code);
    }
    return true;
}

}  // namespace kova::text
