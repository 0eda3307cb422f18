/*
 * Supplies the desktop tests with CUT files, sound and damaged, and with the pixels they should
 * give. Expected pixels come by two routes: halocut is run as a child process and its PNG read
 * back, or the library decodes the bytes in memory. Both end in an RgbImage of packed RGB rows,
 * which tests compare with what a plugin produced. Files are made through one shared module that
 * is loaded on first use. Several helpers report a failure to the running test and carry on, so
 * they are to be called from within a test.
 */
#include "desktop_test.hpp"

#include <fcntl.h>
#include <png.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>

namespace desktoptest {

// Compares only as far as both images have pixels, so differing sizes are reported without reading
// past either. With a wanted width of 4, byte 17 is pixel 5, reported as (1, 1), channel 2.
std::string difference(const RgbImage& have, const RgbImage& want) {
    std::ostringstream out;
    out << "have " << have.width << " x " << have.height << ", want " << want.width << " x " << want.height;
    for (size_t i = 0; i < have.pixels.size() && i < want.pixels.size(); ++i) {
        if (have.pixels[i] != want.pixels[i]) {
            const size_t pixel = i / 3;
            out << "; first difference at pixel (" << pixel % std::max<uint32_t>(want.width, 1) << ", "
                << pixel / std::max<uint32_t>(want.width, 1) << "), channel " << i % 3 << ": have "
                << int{have.pixels[i]} << ", want " << int{want.pixels[i]};
            break;
        }
    }
    return out.str();
}

std::optional<RgbImage> readPngFile(const fs::path& path, std::string& error) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_file(&png, path.c_str()) == 0) {
        error = png.message;
        return std::nullopt;
    }
    // Has to be set before PNG_IMAGE_SIZE, which works out the buffer from the format: 37 x 23 in
    // RGB takes 37 * 3 * 23 = 2,553 bytes.
    png.format = PNG_FORMAT_RGB;
    RgbImage image{png.width, png.height, Bytes(PNG_IMAGE_SIZE(png))};
    // A row stride of 0 asks libpng for rows without padding, the layout that RgbImage comparisons
    // rely on.
    if (png_image_finish_read(&png, nullptr, image.pixels.data(), 0, nullptr) == 0) {
        error = png.message;
        png_image_free(&png);
        return std::nullopt;
    }
    return image;
}

// A failed read is recorded against the test and gives an empty image, so the caller goes on and
// its comparison fails as well.
RgbImage readPng(const fs::path& path) {
    std::string error;
    std::optional<RgbImage> image = readPngFile(path, error);
    if (!image) {
        ADD_FAILURE() << path << ": " << error;
        return {};
    }
    return *image;
}

RgbImage rgbOf(const drhalo::Image& image) {
    RgbImage rgb{image.width, image.height, {}};
    rgb.pixels.reserve(image.indices.size() * 3);
    for (uint8_t index : image.indices) {
        // An index is one byte and the palette has 256 entries, so no index can fall outside it.
        const drhalo::Colour& colour = image.palette[index];
        rgb.pixels.insert(rgb.pixels.end(), {colour.red, colour.green, colour.blue});
    }
    return rgb;
}

// Loaded once, on the first call. If loading throws, the static stays uninitialised and the next
// call tries again.
const drhalo::Module& filterModule() {
    static const drhalo::Module module = [] {
        drhalo::Result<drhalo::Module> loaded = drhalo::Module::load();
        if (!loaded) {
            throw std::runtime_error(loaded.error().describe());
        }
        return loaded.value();
    }();
    return module;
}

namespace {

// A file that cannot be opened gives an empty string, as when the child failed before creating its
// output.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs a program to its end with output going to files, so a long output cannot block it as a full
// pipe would. Both argument lists are built before the fork, which leaves the child little more
// than system calls.
ProgramRun run(const std::vector<std::string>& argv, const fs::path& cwd, const std::vector<std::string>& extraEnvironment) {
    halotest::TempDir capture;
    const std::string outPath = (capture / "stdout").string();
    const std::string errPath = (capture / "stderr").string();
    // execvpe wants writable char pointers, so the words are copied. The pointers refer into these
    // strings, which must not change afterwards.
    std::vector<std::string> words = argv;
    std::vector<char*> pointers;
    for (std::string& word : words) {
        pointers.push_back(word.data());
    }
    pointers.push_back(nullptr);
    std::vector<std::string> environment = extraEnvironment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view variable(*entry);
        // Compares the names before the equals sign, so an inherited LD_PRELOAD is left out when
        // the caller supplies its own.
        const bool replaced = std::any_of(extraEnvironment.begin(), extraEnvironment.end(), [&](const std::string& extra) {
            return variable.substr(0, variable.find('=')) == std::string_view(extra).substr(0, extra.find('='));
        });
        if (!replaced) {
            environment.emplace_back(*entry);
        }
    }
    // Pointers are taken only once the list is complete, since growing the vector could move the
    // strings.
    std::vector<char*> environmentPointers;
    for (std::string& entry : environment) {
        environmentPointers.push_back(entry.data());
    }
    environmentPointers.push_back(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        const int in = ::open("/dev/null", O_RDONLY);
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0 || ::chdir(cwd.c_str()) != 0) {
            // _exit skips the exit handlers and stream buffers copied from the parent, which would
            // otherwise run or be flushed a second time.
            _exit(127);
        }
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::execvpe(pointers[0], pointers.data(), environmentPointers.data());
        _exit(127);
    }
    ProgramRun result;
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child) {
        return result;
    }
    // Death by a signal becomes 128 plus its number, as in a shell: signal 11 gives 139.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = slurp(outPath);
    result.err = slurp(errPath);
    return result;
}

}  // namespace

ProgramRun runProgram(const std::vector<std::string>& argv, const fs::path& cwd) {
    return run(argv, cwd, {});
}

ProgramRun runSystemProgram(const std::vector<std::string>& argv) {
    const std::string preload = HALO_SANITIZER_PRELOAD;
    if (preload.empty()) {
        return run(argv, fs::current_path(), {});
    }
    // The preload goes to the child alone and replaces inherited values of both variables; leak
    // detection is off for it.
    return run(argv, fs::current_path(), {"LD_PRELOAD=" + preload, "ASAN_OPTIONS=detect_leaks=0"});
}

RgbImage halocutPixels(const fs::path& cut, const fs::path& png) {
    const ProgramRun run = runProgram({HALOCUT_PATH, "convert", "-f", "-q", cut.string(), png.string()});
    if (run.status != 0) {
        ADD_FAILURE() << "halocut convert " << cut << ": " << run.err;
        return {};
    }
    return readPng(png);
}

void writeCutFile(const fs::path& path, uint32_t width, uint32_t height, uint32_t seed, bool withPalette) {
    drhalo::Image image;
    image.width = width;
    image.height = height;
    image.indices.resize(static_cast<size_t>(width) * height);
    // With width 37 and seed 5, pixel 40 gets 13 * 7 + 5 + 0 = 96.
    for (size_t i = 0; i < image.indices.size(); ++i) {
        // Runs and changes both, every index in use on larger images.
        image.indices[i] = static_cast<uint8_t>(((i / 3) * 7 + seed + (i % width) / 5) & 0xFF);
    }
    for (uint32_t i = 0; i < 256; ++i) {
        image.palette[i] = drhalo::Colour{static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i),
                                          static_cast<uint8_t>((i * 37 + seed) & 0xFF)};
    }
    drhalo::Result<void> saved = drhalo::saveImage(filterModule(), path.string(), image);
    // The assertion returns from this function only; the calling test goes on, and the palette
    // step below is skipped.
    ASSERT_TRUE(saved.ok()) << path << ": " << saved.error().describe();
    if (!withPalette) {
        fs::path pal = path;
        fs::remove(pal.replace_extension(".PAL"));
    }
}

// Claims 327,675,000 pixels in about 25 KB: each row is framed correctly but holds a run of a
// single pixel.
Bytes oversizedCut() {
    halotest::CutBuilder huge(65535, 5000);
    for (int row = 0; row < 5000; ++row) {
        huge.row(Bytes{0x81, 0x07, 0x00});
    }
    return huge.bytes();
}

// Gives each shorter prefix, the empty one included, and up to three changes of each byte. A byte
// of 0x05 becomes 0x00, 0xFF and 0x06; 0xFF plus one wraps to 0x00.
std::vector<Variant> faultVariants(const Bytes& sound) {
    std::vector<Variant> variants;
    for (size_t length = 0; length < sound.size(); ++length) {
        variants.push_back({"first " + std::to_string(length) + " bytes",
                            Bytes(sound.begin(), sound.begin() + static_cast<std::ptrdiff_t>(length))});
    }
    for (size_t at = 0; at < sound.size(); ++at) {
        for (uint8_t value : {uint8_t{0x00}, uint8_t{0xFF}, static_cast<uint8_t>(sound[at] + 1)}) {
            if (value == sound[at]) {
                continue;
            }
            Bytes changed = sound;
            changed[at] = value;
            variants.push_back({"byte " + std::to_string(at) + " set to " + std::to_string(value), changed});
        }
    }
    return variants;
}

std::vector<Variant> sweepFiles() {
    std::vector<Variant> files;
    for (auto [width, height] : {std::pair{7u, 3u}, std::pair{2u, 5u}}) {
        drhalo::Image image;
        image.width = width;
        image.height = height;
        for (uint32_t i = 0; i < width * height; ++i) {
            // The cast wraps large values: i = 20 gives 260, stored as 4.
            image.indices.push_back(static_cast<uint8_t>(i < width ? 9 : i * 13));  // a run, then literals
        }
        drhalo::Result<drhalo::SavedBytes> saved = drhalo::saveImageToMemory(filterModule(), image);
        if (!saved) {
            ADD_FAILURE() << saved.error().describe();
            continue;
        }
        files.push_back({std::to_string(width) + "x" + std::to_string(height) + " as the filter writes it",
                         saved->cut});
    }
    files.push_back({"3x2 runs and a literal",
                     halotest::CutBuilder(3, 2).row({0x82, 0x05, 0x81, 0x06, 0x00}).row({0x03, 0x07, 0x08, 0x09, 0x00}).bytes()});
    return files;
}

// Bytes in memory have no PAL beside them, so the verdict is in the default grey; nullopt means
// the library refuses them.
std::optional<RgbImage> libraryVerdict(const Bytes& bytes) {
    drhalo::Result<drhalo::Image> image = drhalo::loadImage(filterModule(), drhalo::Source::memory(bytes));
    if (!image) {
        return std::nullopt;
    }
    return rgbOf(image.value());
}

}  // namespace desktoptest
