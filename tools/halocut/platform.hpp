// The hosts' system layer (src/platform/system.hpp), which halocut shares
// with the host library, by the name halocut's code gives it.
#pragma once

#include "system.hpp"

namespace halocut {

namespace platform = drhalo::platform;

}  // namespace halocut
