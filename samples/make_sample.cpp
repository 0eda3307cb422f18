// Draws the sample image, a small landscape in 256 colours, as an 8-bit
// palette PNG; halocut turns it into samples/sample.cut and sample.PAL
// (samples/regenerate.sh). Usage: make_sample OUT.png

#include <png.h>

#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <vector>

namespace {

constexpr int kWidth = 160;
constexpr int kHeight = 100;

// Colours 0-63 sky, 64-127 hills, 128-191 sun, 192-255 water.
std::vector<png_color> samplePalette() {
    // Each formula stays within a byte at i = 63: the largest red outside the constant 255 is 103,
    // and the sun's green ends at 140 + 94 = 234.
    std::vector<png_color> palette(256);
    for (int i = 0; i < 64; ++i) {
        palette[i] = png_color{static_cast<png_byte>(40 + i), static_cast<png_byte>(90 + i * 2),
                               static_cast<png_byte>(150 + i)};
        palette[64 + i] = png_color{static_cast<png_byte>(20 + i / 2), static_cast<png_byte>(70 + i * 2),
                                    static_cast<png_byte>(30 + i / 3)};
        palette[128 + i] = png_color{255, static_cast<png_byte>(140 + i * 3 / 2), static_cast<png_byte>(i * 2)};
        palette[192 + i] = png_color{static_cast<png_byte>(10 + i / 2), static_cast<png_byte>(40 + i),
                                     static_cast<png_byte>(90 + i * 2)};
    }
    return palette;
}

// Returns the palette index for one pixel, with y growing downwards. The first band that matches
// wins: water, hill, sun, then sky. The hill line stays between y = 49 and 75, so hills always
// meet the water at 82.
png_byte pixelAt(int x, int y) {
    const double sunX = 118, sunY = 30, sunRadius = 14;
    const double sunDistance = std::hypot(x - sunX, y - sunY);
    const double hill = 62 + 8 * std::sin(x / 17.0) + 5 * std::sin(x / 7.0 + 1);
    if (y >= 82) {
        // At y = 99 the sum is at most 51 + 4 = 55, so the index ends at 247. The (x + y) % 5 term
        // shifts by one per row, which slants the ripples.
        return static_cast<png_byte>(192 + ((y - 82) * 3 + (x + y) % 5) % 64);  // water, rippled
    }
    if (y >= hill) {
        // The remainder keeps deep hillsides inside 64-127: 22 rows below the hill line gives 66 %
        // 64 = 2, so the shading starts over at index 66.
        return static_cast<png_byte>(64 + static_cast<int>((y - hill) * 3) % 64);
    }
    if (sunDistance < sunRadius) {
        // The distance is strictly below the radius, so the index runs from 128 at the centre to
        // at most 190; a distance of 7 gives 128 + 31 = 159.
        return static_cast<png_byte>(128 + static_cast<int>(sunDistance * 63 / sunRadius));
    }
    return static_cast<png_byte>(y * 63 / 82);
}

bool writeSample(std::FILE* file, png_bytep* rows, const png_color* palette) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports an error in the calls below by jumping back here, with a nonzero result. The
    // structs are freed on both ways out; the file stays open for the caller to close.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, kWidth, kHeight, 8, PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_PLTE(png, info, palette, 256);
    png_write_info(png, info);
    png_write_image(png, rows);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_sample OUT.png\n");
        return 2;
    }
    std::vector<png_byte> pixels(kWidth * kHeight);
    std::vector<png_bytep> rows(kHeight);
    for (int y = 0; y < kHeight; ++y) {
        // The row pointers point into `pixels`, which must not be resized or freed before the
        // image is written.
        rows[y] = pixels.data() + y * kWidth;
        for (int x = 0; x < kWidth; ++x) {
            rows[y][x] = pixelAt(x, y);
        }
    }
    std::FILE* file = std::fopen(argv[1], "wb");
    if (file == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    const std::vector<png_color> palette = samplePalette();
    const bool written = writeSample(file, rows.data(), palette.data());
    // fclose comes first so that the file is closed even after a failed write; its result also
    // catches buffered bytes that could not be stored.
    if (std::fclose(file) != 0 || !written) {
        std::fprintf(stderr, "make_sample: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
