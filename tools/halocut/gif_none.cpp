// GIF in a build without giflib (Windows, where Debian ships none for the
// tool to link): GIF files are refused, in words, both ways.

#include "image_input.hpp"
#include "image_output.hpp"

namespace halocut {
namespace {

constexpr const char* kNoGifSupport = "this build of halocut has no GIF support";

class NoGifWriter final : public IndexedImageWriter {
public:
    bool begin(std::FILE*, uint32_t, uint32_t, const drhalo::Colours&) override {
        error_ = kNoGifSupport;
        return false;
    }
    bool writeRow(const uint8_t*) override { return false; }
    bool finish() override { return false; }
};

}  // namespace

bool gifSupported() {
    return false;
}

std::unique_ptr<ImageReader> decodeGif(ByteSource /*source*/, const SizeCheck& /*check*/, std::string& error) {
    error = kNoGifSupport;
    return nullptr;
}

std::unique_ptr<IndexedImageWriter> makeGifWriter() {
    return std::make_unique<NoGifWriter>();
}

}  // namespace halocut
