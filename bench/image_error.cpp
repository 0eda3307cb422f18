// The error of a reduced image against its original, for the quality table:
// PSNR over the red, green and blue samples, and the mean and 95th
// percentile of the CIE 1976 colour difference (CIELAB, D65) per pixel.
// Usage: image_error ORIGINAL.ppm REDUCED.ppm   (8-bit binary PPMs of one size)
// Prints: psnr=DB deltaE=MEAN deltaE95=P95

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Main fills two of these through readPpm and demands equal dimensions, so that one index names
// the same sample in both. It then makes two passes: over the samples for the squared error behind
// PSNR, and over the pixels through lab, which calls linear per channel, for the colour distances.
// Bad usage, an unreadable file or a size mismatch ends with status 2 before either pass.
struct Ppm {
    unsigned width = 0;
    unsigned height = 0;
    std::vector<unsigned char> samples;
};

bool readPpm(const char* path, Ppm& image) {
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    unsigned maxval = 0;
    // Header fields with comments ("# ...") between them, as GraphicsMagick writes.
    const auto field = [&in](unsigned& value) {
        // Loops because several comment lines may follow one another; each turn skips white space,
        // then drops one line that starts with '#'.
        while (in >> std::ws && in.peek() == '#') {
            in.ignore(1 << 20, '\n');
        }
        return static_cast<bool>(in >> value);
    };
    if (!(in >> magic) || magic != "P6" || !field(image.width) || !field(image.height) || !field(maxval) ||
        maxval != 255) {
        std::fprintf(stderr, "image_error: %s: not an 8-bit binary PPM\n", path);
        return false;
    }
    // Exactly one white-space byte parts the maxval from the samples. Skipping white space here
    // instead would swallow leading samples that happen to have values such as 10 or 32.
    in.get();
    image.samples.resize(std::size_t{image.width} * image.height * 3);
    if (!in.read(reinterpret_cast<char*>(image.samples.data()), static_cast<std::streamsize>(image.samples.size()))) {
        std::fprintf(stderr, "image_error: %s: truncated\n", path);
        return false;
    }
    return true;
}

double linear(unsigned char level) {
    const double c = level / 255.0;
    // The sRGB curve undone: level 10 (0.0392) takes the straight part and gives about 0.0030,
    // while level 11 (0.0431) already takes the power.
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

void lab(const unsigned char* rgb, double out[3]) {
    const double r = linear(rgb[0]), g = linear(rgb[1]), b = linear(rgb[2]);
    // Each row is divided by its white value, so 255, 255, 255 gives 1, 1, 1 and hence L 100 with
    // a and b at 0.
    const double xyz[3] = {(0.4124564 * r + 0.3575761 * g + 0.1804375 * b) / 0.95047,
                           0.2126729 * r + 0.7151522 * g + 0.0721750 * b,
                           (0.0193339 * r + 0.1191920 * g + 0.9503041 * b) / 1.08883};
    double f[3];
    for (int i = 0; i < 3; ++i) {
        constexpr double d = 6.0 / 29.0;
        // Both branches meet at 6/29 where the ratio is d cubed. Black takes the straight one:
        // 4/29, and 116 * 4/29 - 16 is L 0.
        f[i] = xyz[i] > d * d * d ? std::cbrt(xyz[i]) : xyz[i] / (3 * d * d) + 4.0 / 29.0;
    }
    out[0] = 116 * f[1] - 16;
    out[1] = 500 * (f[0] - f[1]);
    out[2] = 200 * (f[1] - f[2]);
}

}  // namespace

int main(int argc, char** argv) {
    Ppm original;
    Ppm reduced;
    if (argc != 3 || !readPpm(argv[1], original) || !readPpm(argv[2], reduced)) {
        if (argc != 3) {
            std::fprintf(stderr, "usage: image_error ORIGINAL.ppm REDUCED.ppm\n");
        }
        return 2;
    }
    if (original.width != reduced.width || original.height != reduced.height) {
        std::fprintf(stderr, "image_error: the images differ in size\n");
        return 2;
    }
    double squares = 0;
    for (std::size_t i = 0; i < original.samples.size(); ++i) {
        const double d = static_cast<double>(original.samples[i]) - reduced.samples[i];
        squares += d * d;
    }
    const std::size_t pixels = std::size_t{original.width} * original.height;
    std::vector<double> differences(pixels);
    double sum = 0;
    for (std::size_t p = 0; p < pixels; ++p) {
        double a[3];
        double b[3];
        lab(&original.samples[3 * p], a);
        lab(&reduced.samples[3 * p], b);
        differences[p] = std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) +
                                   (a[2] - b[2]) * (a[2] - b[2]));
        sum += differences[p];
    }
    // Ascending order makes the percentile a plain index: of 1000 pixels, the element at 950 is
    // printed.
    std::sort(differences.begin(), differences.end());
    const double mse = squares / static_cast<double>(original.samples.size());
    // Identical images have no finite PSNR, so 99 stands in for it. An error of 1 in every sample
    // gives an mse of 1, or 48.13 dB.
    const double psnr = mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
    std::printf("psnr=%.2f deltaE=%.2f deltaE95=%.2f\n", psnr, sum / static_cast<double>(pixels),
                differences[std::min(pixels - 1, pixels * 95 / 100)]);
    return 0;
}
