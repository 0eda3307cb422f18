// Text at the host boundary: the host library's conversions between UTF-8
// names and the kernel's UTF-16, its words for the filter's result codes,
// and JSON strings for --json.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "drhalo/host.hpp"
#include "host_text.hpp"

namespace halocut {

using drhalo::groupDigits;
using drhalo::resultMeaning;
using drhalo::resultName;
using drhalo::utf16ToUtf8;
using drhalo::utf8ToUtf16;

// `text` as a JSON string literal, quotes included. Bytes that are not UTF-8
// are written as U+FFFD, so that the output always parses.
std::string jsonString(std::string_view text);

}  // namespace halocut
