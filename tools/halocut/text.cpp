/*
 * Builds a quoted JSON string from arbitrary bytes by decoding one code point at a time, escaping
 * quotes, backslashes and control characters, and encoding the rest as UTF-8 again.
 */
#include "text.hpp"

#include <cstdio>

#include "utf16.hpp"

namespace halocut {
namespace {

using kova::text::appendUtf8;
using kova::text::decodeUtf8;

constexpr uint32_t kReplacement = 0xFFFD;

}  // namespace

std::string jsonString(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        uint32_t code = kReplacement;
        // The loop header has no increment, so a successful decode has to move i past the sequence
        // itself.
        if (const auto decoded = decodeUtf8(text, i)) {
            code = *decoded;
        } else {
            ++i;  // a byte that starts no UTF-8 sequence stands for itself
        }
        switch (code) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (code < 0x20) {
                    // Code 0x1f becomes a backslash, u and 001f: six characters plus the
                    // terminator, 7 of the 8 bytes.
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(code));
                    out += escaped;
                } else {
                    appendUtf8(out, code);
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace halocut
