/*
 * Turns the text of a compression choice into its number: "7" gives 7, while "10" is refused
 * although kSmallest is 10.
 */
#include "imageio/indexed_writer.hpp"

namespace imageio {

std::optional<CompressionLevel> parseCompressionLevel(std::string_view text) {
    if (text == "auto") {
        return CompressionLevel{};
    }
    if (text == "smallest") {
        return CompressionLevel{CompressionLevel::kSmallest};
    }
    if (text.size() == 1 && text[0] >= '0' && text[0] <= '9') {
        return CompressionLevel{text[0] - '0'};
    }
    return std::nullopt;
}

}  // namespace imageio
