// find_on_screen SCREEN.png IMAGE.png: is IMAGE shown, pixel for pixel, on
// the captured SCREEN? Prints where (exit 0), or how many of the image's
// colours the screen shows at all (exit 1), so that a failure says whether
// the window showed nothing of it, other colours or a scaled copy.
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "desktop_test.hpp"

namespace {

using desktoptest::RgbImage;

bool shownAt(const RgbImage& screen, const RgbImage& image, uint32_t left, uint32_t top) {
    const size_t rowBytes = size_t{image.width} * 3;
    for (uint32_t y = 0; y < image.height; ++y) {
        const uint8_t* shown = &screen.pixels[((size_t{top} + y) * screen.width + left) * 3];
        if (std::memcmp(shown, &image.pixels[y * rowBytes], rowBytes) != 0) {
            return false;
        }
    }
    return true;
}

std::set<uint32_t> coloursOf(const RgbImage& image) {
    std::set<uint32_t> colours;
    for (size_t i = 0; i + 2 < image.pixels.size(); i += 3) {
        colours.insert(uint32_t{image.pixels[i]} << 16 | uint32_t{image.pixels[i + 1]} << 8 | image.pixels[i + 2]);
    }
    return colours;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: find_on_screen SCREEN.png IMAGE.png\n");
        return 2;
    }
    std::string error;
    const std::optional<RgbImage> screen = desktoptest::readPngFile(argv[1], error);
    const std::optional<RgbImage> image = screen ? desktoptest::readPngFile(argv[2], error) : std::nullopt;
    if (!screen || !image) {
        std::fprintf(stderr, "find_on_screen: %s\n", error.c_str());
        return 2;
    }
    for (uint32_t top = 0; image->height <= screen->height && top <= screen->height - image->height; ++top) {
        for (uint32_t left = 0; image->width <= screen->width && left <= screen->width - image->width; ++left) {
            if (shownAt(*screen, *image, left, top)) {
                std::printf("shown at %u,%u\n", left, top);
                return 0;
            }
        }
    }
    const std::set<uint32_t> wanted = coloursOf(*image);
    const std::set<uint32_t> shown = coloursOf(*screen);
    size_t found = 0;
    for (uint32_t colour : wanted) {
        found += shown.count(colour);
    }
    std::printf("not shown; the screen has %zu of the image's %zu colours\n", found, wanted.size());
    return 1;
}
