// Text in halocut's reports: the host library's words for numbers and the
// filter's result codes, and JSON strings for --json.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "drhalo/host.hpp"

namespace halocut {

using drhalo::groupDigits;
using drhalo::resultName;

// `text` as a JSON string literal, quotes included. Bytes that are not UTF-8
// are written as U+FFFD, so that the output always parses.
std::string jsonString(std::string_view text);

}  // namespace halocut
