// JPEG in a build without libjpeg (Windows, where Debian ships none for the
// tool to link): JPEG files are refused in words.

#include "image_input.hpp"

namespace halocut {

bool jpegSupported() {
    return false;
}

std::unique_ptr<ImageReader> decodeJpeg(ByteSource /*source*/, const SizeCheck& /*check*/, std::string& error) {
    error = "this build of halocut has no JPEG support";
    return nullptr;
}

}  // namespace halocut
