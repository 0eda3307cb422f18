// The file-cut plug-in in GIMP itself: GIMP 2.10 headless in batch mode
// (gimp -i -d -f -b) runs Script-Fu on a private copy of a profile whose
// plug-in path puts the build tree's plug-in first. What GIMP opens is
// saved with GIMP's own PNG plug-in and compared with halocut's PNG of the
// same file; what it exports is compared byte for byte with the host
// library's save of the same indices and palette.
#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "desktop_test.hpp"
#include "drhalo/colours.hpp"
#include "drhalo/host.hpp"
#include "toolkit.hpp"

namespace {

namespace fs = std::filesystem;
using desktoptest::filterModule;
using halotest::Bytes;
using halotest::CutBuilder;
using halotest::readFileBytes;
using halotest::writeFileBytes;

// ---- GIMP -------------------------------------------------------------------

// Procedures for the tests' scripts. Each step that fails says so with
// GIMP's message on its standard error, and the next step still runs.
constexpr char kPrelude[] = R"scm(
(define (layer-of image) (aref (cadr (gimp-image-get-layers image)) 0))
(define (report out item)
  (let ((port (open-output-file out))) (write item port) (close-output-port port)))
(define (facts image)
  (let ((layers (gimp-image-get-layers image)))
    (list (car (gimp-image-base-type image)) (car layers) (car (gimp-item-get-name (layer-of image)))
          (car (gimp-image-get-colormap image)) (car (gimp-image-width image)) (car (gimp-image-height image)))))
(define (save-png image out)
  (file-png-save RUN-NONINTERACTIVE image (layer-of image) out out 0 9 0 0 0 0 0))
(define (open-cut in out)
  (catch (gimp-message (string-append "step failed: open " in))
    (let ((image (car (gimp-file-load RUN-NONINTERACTIVE in in))))
      (report (string-append out ".txt") (facts image))
      (save-png image (string-append out ".png"))
      (gimp-image-delete image))))
(define (open-thumbnail in size out)
  (catch (gimp-message (string-append "step failed: thumbnail " in))
    (let* ((answer (file-cut-load-thumb in size)) (image (car answer)))
      (report (string-append out ".txt") (append (facts image) (cdr answer)))
      (save-png image (string-append out ".png"))
      (gimp-image-delete image))))
(define (export in out)
  (catch (gimp-message (string-append "step failed: export " in))
    (let ((image (car (gimp-file-load RUN-NONINTERACTIVE in in))))
      (file-cut-save RUN-NONINTERACTIVE image (layer-of image) out out)
      (gimp-image-delete image))))
)scm";

// A Script-Fu string literal.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
        }
        out.push_back(c);
    }
    return out + "\"";
}

struct GimpRun {
    int status = -1;
    std::string log;  // standard output and error: GIMP's messages and the scripts' errors
};

// GIMP in batch mode in `dir`, running the prelude and then `script`, on a
// copy of the profile of its own. `limit`: HALO_MAX_PIXELS for the run.
GimpRun runGimp(const fs::path& dir, const std::string& script, const std::optional<std::string>& limit = {}) {
    const fs::path profile = dir / ".gimp-profile";
    fs::copy(HALO_GIMP_PROFILE, profile, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    setenv("GIMP2_DIRECTORY", profile.c_str(), 1);
    // In a sanitized build the plug-in is checked by AddressSanitizer and
    // UndefinedBehaviorSanitizer, but not for leaks: GEGL's start loads
    // every operation's module, whose allocations it keeps to the end, from
    // code that is unloaded by then and cannot be told from ours.
    const char* given = std::getenv("ASAN_OPTIONS");
    const std::string sanitizer = given != nullptr ? given : "";
    setenv("ASAN_OPTIONS", (sanitizer + ":detect_leaks=0").c_str(), 1);
    if (limit) {
        setenv("HALO_MAX_PIXELS", limit->c_str(), 1);
    } else {
        unsetenv("HALO_MAX_PIXELS");
    }
    const desktoptest::ProgramRun run = desktoptest::runProgram(
        {HALO_GIMP_PROGRAM, "-i", "-d", "-f", "-b", std::string("(begin ") + kPrelude + script + ")", "-b",
         "(gimp-quit 0)"},
        dir);
    fs::remove_all(profile);
    setenv("ASAN_OPTIONS", sanitizer.c_str(), 1);
    const GimpRun result{run.status, run.out + run.err};
    // A plug-in that crashed or that a sanitizer stopped.
    for (const char* fault : {"ERROR: AddressSanitizer", "runtime error:", "file-cut: fatal error", "crashed"}) {
        EXPECT_EQ(result.log.find(fault), std::string::npos) << result.log;
    }
    return result;
}

std::string openCut(const std::string& in, const std::string& out) {
    return "(open-cut " + quoted(in) + " " + quoted(out) + ")\n";
}
std::string exportCut(const std::string& in, const std::string& out) {
    return "(export " + quoted(in) + " " + quoted(out) + ")\n";
}

// GIMP's report of a procedure that failed with `sentence`.
std::string failure(const std::string& procedure, const std::string& sentence) {
    return "error for procedure '" + procedure + "':\n" + sentence;
}

std::string contents(const fs::path& path) {
    const Bytes bytes = fs::exists(path) ? readFileBytes(path) : Bytes{};
    return std::string(bytes.begin(), bytes.end());
}

// What the facts procedure reports of an INDEXED image of one layer.
std::string indexedFacts(const std::string& layerName, uint32_t width, uint32_t height) {
    return "(2 1 " + quoted(layerName) + " 768 " + std::to_string(width) + " " + std::to_string(height) + ")";
}

// ---- PNG files ----------------------------------------------------------------

// A palette PNG as its indices and colours, as written.
struct IndexedPng {
    uint32_t width = 0;
    uint32_t height = 0;
    Bytes indices;
    Bytes colours;  // 3 bytes an entry
    bool operator==(const IndexedPng&) const = default;
};

std::optional<IndexedPng> readIndexedPng(const fs::path& path) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_file(&png, path.c_str()) == 0) {
        ADD_FAILURE() << path << ": " << png.message;
        return std::nullopt;
    }
    if ((png.format & PNG_FORMAT_FLAG_COLORMAP) == 0) {
        png_image_free(&png);
        ADD_FAILURE() << path << ": not a palette PNG";
        return std::nullopt;
    }
    png.format = PNG_FORMAT_RGB_COLORMAP;
    IndexedPng image{png.width, png.height, Bytes(PNG_IMAGE_SIZE(png)), Bytes(PNG_IMAGE_COLORMAP_SIZE(png))};
    if (png_image_finish_read(&png, nullptr, image.indices.data(), 0, image.colours.data()) == 0) {
        ADD_FAILURE() << path << ": " << png.message;
        png_image_free(&png);
        return std::nullopt;
    }
    image.colours.resize(3 * size_t{png.colormap_entries});
    return image;
}

// A PNG of `format` (PNG_FORMAT_RGB, _RGBA, _GRAY, or _RGB_COLORMAP with
// `colourMap`) from its pixels, row by row.
void writePng(const fs::path& path, uint32_t width, uint32_t height, png_uint_32 format, const Bytes& pixels,
              const Bytes& colourMap = {}) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    png.width = width;
    png.height = height;
    png.format = format;
    png.colormap_entries = static_cast<png_uint_32>(colourMap.size() / 3);
    ASSERT_NE(png_image_write_to_file(&png, path.c_str(), 0, pixels.data(), 0,
                                      colourMap.empty() ? nullptr : colourMap.data()),
              0)
        << path << ": " << png.message;
}

// What the host library writes for `indices` and `palette`.
drhalo::SavedBytes librarySave(uint32_t width, uint32_t height, const Bytes& indices, const drhalo::Colours& palette) {
    drhalo::Image image;
    image.width = width;
    image.height = height;
    image.indices = indices;
    image.palette = palette;
    drhalo::Result<drhalo::SavedBytes> saved = drhalo::saveImageToMemory(filterModule(), image);
    EXPECT_TRUE(saved.ok()) << saved.error().describe();
    return saved ? saved.value() : drhalo::SavedBytes{};
}

drhalo::Image libraryLoad(const fs::path& cut, bool keepPartial = false) {
    drhalo::LoadOptions options;
    options.keepPartial = keepPartial;
    drhalo::Result<drhalo::Image> image = drhalo::loadImage(filterModule(), drhalo::Source::file(cut.string()), options);
    EXPECT_TRUE(image.ok()) << cut << ": " << image.error().describe();
    return image ? image.value() : drhalo::Image{};
}

// The files in `dir` that a script left, but the profile's.
std::vector<std::string> filesIn(const fs::path& dir) {
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

class GimpTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(HALO_GIMP_PROGRAM)) {
            GTEST_SKIP() << HALO_GIMP_PROGRAM << " is not installed";
        }
    }
    halotest::TempDir dir;
};

// ---- opening --------------------------------------------------------------------

TEST_F(GimpTest, OpensAnIndexedImageOfOneLayerWithHalocutsPixelsAndPalette) {
    struct Case {
        std::string name;
        uint32_t width;
        uint32_t height;
        bool withPalette;
    };
    // Bands of 64 tile rows: images of less than one, of several and of a
    // part of one more; a row of 5,000 pixels; a name spelt in capitals.
    const std::vector<Case> cases = {
        {"sample.cut", 160, 100, true}, {"bands.cut", 300, 130, true}, {"grey.cut", 90, 64, false},
        {"dot.cut", 1, 1, true},        {"wide.cut", 5000, 3, true},   {"CAPITALS.CUT", 33, 65, true},
    };
    std::string script;
    for (const Case& c : cases) {
        if (c.name == "sample.cut") {
            fs::copy(fs::path(HALO_SOURCE_DIR) / "samples/sample.cut", dir / c.name);
            fs::copy(fs::path(HALO_SOURCE_DIR) / "samples/sample.PAL", dir / "sample.PAL");
        } else {
            desktoptest::writeCutFile(dir / c.name, c.width, c.height, c.width, c.withPalette);
        }
        script += openCut(c.name, c.name + ".gimp");
    }
    const GimpRun run = runGimp(dir.path(), script);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(contents(dir / (c.name + ".gimp.txt")), indexedFacts(c.name, c.width, c.height)) << run.log;
        desktoptest::halocutPixels(dir / c.name, dir / (c.name + ".halocut.png"));
        const std::optional<IndexedPng> gimp = readIndexedPng(dir / (c.name + ".gimp.png"));
        const std::optional<IndexedPng> halocut = readIndexedPng(dir / (c.name + ".halocut.png"));
        ASSERT_TRUE(gimp && halocut);
        EXPECT_EQ(gimp->width, c.width);
        EXPECT_EQ(gimp->height, c.height);
        EXPECT_TRUE(*gimp == *halocut) << "GIMP's PNG differs from halocut's";
    }
    // The image without a PAL file has the grey palette, and GIMP says so.
    EXPECT_NE(run.log.find("no palette file (grey.PAL): grey default used; an export writes the indices back"),
              std::string::npos)
        << run.log;
    EXPECT_EQ(run.log.find("step failed"), std::string::npos) << run.log;
}

TEST_F(GimpTest, ThumbnailTakesEveryNthRowAndColumnAndGivesTheFullSize) {
    desktoptest::writeCutFile(dir / "big.cut", 300, 130, 7);
    const GimpRun run = runGimp(dir.path(), "(open-thumbnail \"big.cut\" 64 \"thumb\")");
    // 300 / 64 rounded up: every 5th row and column, 60 x 26.
    EXPECT_EQ(contents(dir / "thumb.txt"), "(2 1 \"big.cut\" 768 60 26 300 130)") << run.log;
    const drhalo::Image full = libraryLoad(dir / "big.cut");
    const std::optional<IndexedPng> thumbnail = readIndexedPng(dir / "thumb.png");
    ASSERT_TRUE(thumbnail);
    ASSERT_EQ(thumbnail->indices.size(), size_t{60} * 26);
    for (uint32_t y = 0; y < 26; ++y) {
        for (uint32_t x = 0; x < 60; ++x) {
            ASSERT_EQ(thumbnail->indices[y * 60 + x], full.indices[(y * 5) * 300 + x * 5]) << x << ", " << y;
        }
    }
}

// What the host library's rescue makes of `cut`.
drhalo::Image libraryRescue(const fs::path& cut) {
    drhalo::LoadOptions options;
    options.rescue = true;
    drhalo::Result<drhalo::Image> image = drhalo::loadImage(filterModule(), drhalo::Source::file(cut.string()), options);
    EXPECT_TRUE(image.ok()) << cut << ": " << image.error().describe();
    EXPECT_TRUE(image.ok() && image->rescue.has_value()) << cut << ": no report";
    return image && image->rescue ? image.value() : drhalo::Image{};
}

TEST_F(GimpTest, DamagedFilesOpenThroughTheRescueWithItsReportAsWarning) {
    desktoptest::writeCutFile(dir / "whole.cut", 120, 90, 3);
    const Bytes whole = readFileBytes(dir / "whole.cut");
    const drhalo::Image sound = libraryLoad(dir / "whole.cut");
    // Where each row record of the sound file lies: [first byte, end).
    std::vector<std::pair<size_t, size_t>> records;
    for (size_t at = 6; records.size() < sound.height; at = records.back().second) {
        records.emplace_back(at, at + 2 + (whole[at] | (size_t{whole[at + 1]} << 8)));
    }
    struct Case {
        std::string name;
        Bytes bytes;
        size_t damageFirst, damageEnd;  // the bytes of the sound file damaged; 0, 0 for a file of its own
        bool lastRowBack;               // the last row's record is intact
    };
    // Cut short inside a row after the first band; bytes zeroed across
    // row records in the middle; a row record whose packets give more
    // pixels than the width, with sound ones after it.
    const size_t cut = whole.size() * 4 / 5;
    const size_t zeroFirst = whole.size() / 2;
    const size_t zeroEnd = zeroFirst + 200;
    Bytes zeroed = whole;
    std::fill(zeroed.begin() + static_cast<std::ptrdiff_t>(zeroFirst), zeroed.begin() + static_cast<std::ptrdiff_t>(zeroEnd),
              uint8_t{0});
    CutBuilder badRow(8, 7);
    badRow.row({0x88, 0x05, 0x00}).row({0x84, 0x06, 0x00}).row({0x89, 0x07, 0x00});
    badRow.row({0x88, 0x08, 0x00}).row({0x88, 0x09, 0x00}).row({0x88, 0x0A, 0x00}).row({0x88, 0x0B, 0x00});
    const std::vector<Case> cases = {
        {"short.cut", Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut)), cut, whole.size(), false},
        {"zeroed.cut", zeroed, zeroFirst, zeroEnd, true},
        {"badrow.cut", badRow.bytes(), 0, 0, true},
    };
    std::string script;
    for (const Case& c : cases) {
        writeFileBytes(dir / c.name, c.bytes);
        if (c.damageEnd != 0) {
            fs::copy(dir / "whole.PAL", (dir / c.name).replace_extension(".PAL"));
        }
        script += openCut(c.name, c.name) + "(open-thumbnail " + quoted(c.name) + " 2 " + quoted(c.name + ".thumb") + ")\n";
    }
    const GimpRun run = runGimp(dir.path(), script);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path cut = dir / c.name;
        // The load's own sentence for the damage, where it stops.
        const drhalo::Image partial = libraryLoad(cut, true);
        ASSERT_TRUE(partial.damage.has_value()) << "the damage is not one";
        const drhalo::Image rescued = libraryRescue(cut);
        ASSERT_TRUE(rescued.rescue.has_value());
        const drhalo::RescueReport& report = *rescued.rescue;
        ASSERT_LT(report.rowsExact, report.height) << "the rescue saw no damage";

        EXPECT_EQ(contents(dir / (c.name + ".txt")), indexedFacts(c.name, rescued.width, rescued.height)) << run.log;
        const std::optional<IndexedPng> gimp = readIndexedPng(dir / (c.name + ".png"));
        ASSERT_TRUE(gimp);
        EXPECT_EQ(gimp->indices, rescued.indices) << "GIMP's image is not the rescue's";
        ASSERT_EQ(report.rows.size(), rescued.height);
        // More than the rows before the damage: an intact row after it is there.
        if (c.lastRowBack) {
            EXPECT_EQ(report.rows.back(), drhalo::RescuedRow::Exact);
        }
        // Every row whose record the damage left alone is the sound file's,
        // at its own row.
        for (uint32_t y = 0; c.damageEnd != 0 && y < rescued.height; ++y) {
            if (records[y].second <= c.damageFirst || records[y].first >= c.damageEnd) {
                EXPECT_EQ(report.rows[y], drhalo::RescuedRow::Exact) << "row " << y;
                ASSERT_TRUE(std::equal(rescued.indices.begin() + y * 120, rescued.indices.begin() + (y + 1) * 120,
                                       sound.indices.begin() + y * 120))
                    << "row " << y << " is not the sound file's";
            }
        }
        const std::string warning = c.name + " is damaged: " + partial.damage->describe() +
                                    ". Opened through the rescue: " + drhalo::describeRescue(report);
        EXPECT_NE(run.log.find(warning), std::string::npos) << warning << "\n" << run.log;
        // The thumbnail: every Nth row and column of the rescued image, and
        // no warning of its own.
        const uint32_t step = (std::max(rescued.width, rescued.height) + 1) / 2;
        const std::optional<IndexedPng> thumbnail = readIndexedPng(dir / (c.name + ".thumb.png"));
        ASSERT_TRUE(thumbnail) << run.log;
        ASSERT_EQ(thumbnail->indices.size(), size_t{thumbnail->width} * thumbnail->height);
        for (uint32_t y = 0; y < thumbnail->height; ++y) {
            for (uint32_t x = 0; x < thumbnail->width; ++x) {
                ASSERT_EQ(thumbnail->indices[y * thumbnail->width + x],
                          rescued.indices[size_t{y} * step * rescued.width + x * step])
                    << x << ", " << y;
            }
        }
        EXPECT_EQ(run.log.find(warning), run.log.rfind(warning)) << "the thumbnail warned too";
    }
}

// A header that the probe refuses but whose rows are sound: the rescue
// mends it, and GIMP opens the rows the rescue gives.
TEST_F(GimpTest, HeadersTheRescueMendsOpenThroughIt) {
    desktoptest::writeCutFile(dir / "whole.cut", 40, 30, 5);
    const drhalo::Image sound = libraryLoad(dir / "whole.cut");
    const Bytes whole = readFileBytes(dir / "whole.cut");
    struct Case {
        std::string name;
        size_t at;  // the header's byte set to 0x07, the one after it to 0
    };
    const std::vector<Case> cases = {{"reserved.cut", 4}, {"no-width.cut", 0}, {"no-height.cut", 2}};
    std::string script;
    for (const Case& c : cases) {
        Bytes bytes = whole;
        bytes[c.at] = c.at == 4 ? 0x07 : 0x00;
        bytes[c.at + 1] = 0x00;
        writeFileBytes(dir / c.name, bytes);
        fs::copy(dir / "whole.PAL", (dir / c.name).replace_extension(".PAL"));
        script += openCut(c.name, c.name);
    }
    const GimpRun run = runGimp(dir.path(), script);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path cut = dir / c.name;
        const drhalo::Result<drhalo::Image> refused =
            drhalo::loadImage(filterModule(), drhalo::Source::file(cut.string()));
        ASSERT_FALSE(refused.ok());
        ASSERT_EQ(refused.error().kind, drhalo::ErrorKind::NotCut);
        const drhalo::Image rescued = libraryRescue(cut);
        ASSERT_EQ(rescued.width, sound.width);
        ASSERT_EQ(rescued.height, sound.height);
        EXPECT_EQ(rescued.indices, sound.indices) << "the rescue lost rows of a sound body";
        EXPECT_EQ(contents(dir / (c.name + ".txt")), indexedFacts(c.name, rescued.width, rescued.height)) << run.log;
        const std::optional<IndexedPng> gimp = readIndexedPng(dir / (c.name + ".png"));
        ASSERT_TRUE(gimp) << run.log;
        EXPECT_EQ(gimp->indices, sound.indices) << "GIMP's image is not the sound file's";
        const std::string warning = c.name + " is damaged: " + refused.error().describe() +
                                    ". Opened through the rescue: " + drhalo::describeRescue(*rescued.rescue);
        EXPECT_NE(run.log.find(warning), std::string::npos) << warning << "\n" << run.log;
    }
}

TEST_F(GimpTest, FilesWithNoCutStructureFailWithTheSentence) {
    struct Case {
        std::string name;
        Bytes bytes;
    };
    const std::vector<Case> cases = {
        {"jpeg.cut", Bytes{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00, 0x01, 0x01, 0x00, 0x00, 0x01}},
        {"tiny.cut", Bytes{0x04, 0x00}},
        {"header-only.cut", CutBuilder(4, 2).bytes()},
        {"first-row.cut", CutBuilder(4, 2).row({0x89, 0x01, 0x00}).row({0x84, 0x01, 0x00}).bytes()},
    };
    std::string script;
    for (const Case& c : cases) {
        writeFileBytes(dir / c.name, c.bytes);
        script += openCut(c.name, c.name);
    }
    const GimpRun run = runGimp(dir.path(), script);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        drhalo::LoadOptions options;
        options.keepPartial = true;
        drhalo::Result<drhalo::Image> refused =
            drhalo::loadImage(filterModule(), drhalo::Source::file((dir / c.name).string()), options);
        ASSERT_FALSE(refused.ok() && !refused->damage);
        const std::string sentence = refused ? refused->damage->describe() : refused.error().describe();
        EXPECT_NE(run.log.find(failure("gimp-file-load", sentence)), std::string::npos)
            << sentence << "\n" << run.log;
        EXPECT_NE(run.log.find("step failed: open " + c.name), std::string::npos) << run.log;
        EXPECT_FALSE(fs::exists(dir / (c.name + ".txt")));
    }
}

TEST_F(GimpTest, ThePixelLimitIsTheHostLibrarysAndRaisedThroughTheEnvironment) {
    writeFileBytes(dir / "huge.cut", desktoptest::oversizedCut());
    desktoptest::writeCutFile(dir / "small.cut", 20, 10, 1);
    const GimpRun defaults = runGimp(dir.path(), openCut("huge.cut", "huge"));
    EXPECT_NE(defaults.log.find("\n65535 x 5000 is 327,675,000 pixels, more than the limit of 268,435,456 (start GIMP "
                                "with HALO_MAX_PIXELS=N in its environment to raise it, or HALO_MAX_PIXELS=0 for no "
                                "limit)"),
              std::string::npos)
        << defaults.log;
    EXPECT_FALSE(fs::exists(dir / "huge.txt"));

    struct Case {
        std::string limit;
        bool opens;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"199", false, "20 x 10 is 200 pixels, more than the limit of 199"},
        {"200", true, ""},
        {"0", true, ""},
        {"many", false, "HALO_MAX_PIXELS needs a number of pixels (0 for no limit), not 'many'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("HALO_MAX_PIXELS=" + c.limit);
        fs::remove(dir / "small.txt");
        const GimpRun run = runGimp(dir.path(), openCut("small.cut", "small"), c.limit);
        EXPECT_EQ(fs::exists(dir / "small.txt"), c.opens) << run.log;
        EXPECT_NE(run.log.find(c.message), std::string::npos) << run.log;
    }
}

// ---- exporting --------------------------------------------------------------------

TEST_F(GimpTest, AnOpenedImageExportsAsTheHostLibrarySavesItsIndicesAndPalette) {
    fs::copy(fs::path(HALO_SOURCE_DIR) / "samples/sample.cut", dir / "sample.cut");
    fs::copy(fs::path(HALO_SOURCE_DIR) / "samples/sample.PAL", dir / "sample.PAL");
    desktoptest::writeCutFile(dir / "bands.cut", 257, 131, 5);
    desktoptest::writeCutFile(dir / "grey.cut", 40, 70, 9, false);
    // An export over a pair whose palette is spelt .pal replaces that one.
    writeFileBytes(dir / "over.cut", Bytes{1, 2, 3});
    writeFileBytes(dir / "over.pal", Bytes{4, 5, 6});
    const GimpRun run = runGimp(dir.path(), exportCut("sample.cut", "sample-out.cut") +
                                                exportCut("bands.cut", "bands-out.cut") +
                                                exportCut("grey.cut", "grey-out.cut") + exportCut("bands.cut", "over.cut"));
    EXPECT_EQ(run.log.find("step failed"), std::string::npos) << run.log;
    for (auto [in, out, pal] : {std::tuple{"sample.cut", "sample-out.cut", "sample-out.PAL"},
                                std::tuple{"bands.cut", "bands-out.cut", "bands-out.PAL"},
                                std::tuple{"grey.cut", "grey-out.cut", "grey-out.PAL"},
                                std::tuple{"bands.cut", "over.cut", "over.pal"}}) {
        SCOPED_TRACE(out);
        const drhalo::Image image = libraryLoad(dir / in);
        const drhalo::SavedBytes want = librarySave(image.width, image.height, image.indices, image.palette);
        EXPECT_EQ(readFileBytes(dir / out), want.cut);
        EXPECT_EQ(readFileBytes(dir / pal), want.pal);
    }
    // Nothing but the outputs: no temporary file left, no second palette.
    EXPECT_EQ(filesIn(dir.path()),
              (std::vector<std::string>{"bands-out.PAL", "bands-out.cut", "bands.PAL", "bands.cut", "grey-out.PAL",
                                        "grey-out.cut", "grey.cut", "over.cut", "over.pal", "sample-out.PAL",
                                        "sample-out.cut", "sample.PAL", "sample.cut"}));
}

// Pixels of `count` colours, each different, in runs of three.
Bytes rgbPixels(uint32_t pixels, uint32_t count, bool alpha) {
    Bytes bytes;
    for (uint32_t i = 0; i < pixels; ++i) {
        const uint32_t colour = (i / 3) % count;
        bytes.insert(bytes.end(), {static_cast<uint8_t>(colour * 7), static_cast<uint8_t>(colour / 5),
                                   static_cast<uint8_t>(255 - colour)});
        if (alpha) {
            bytes.push_back(i % 4 == 0 ? 128 : 255);
        }
    }
    return bytes;
}

TEST_F(GimpTest, RgbImagesOfAtMost256ColoursAreIndexedExactlyAndOthersRefused) {
    constexpr uint32_t kWidth = 61;
    constexpr uint32_t kHeight = 70;  // bands of 64 rows: the second pass reads the first band again
    const Bytes exact = rgbPixels(kWidth * kHeight, 256, false);
    const Bytes translucent = rgbPixels(kWidth * kHeight, 40, true);
    writePng(dir / "exact.png", kWidth, kHeight, PNG_FORMAT_RGB, exact);
    writePng(dir / "translucent.png", kWidth, kHeight, PNG_FORMAT_RGBA, translucent);
    writePng(dir / "many.png", kWidth, kHeight, PNG_FORMAT_RGB, rgbPixels(kWidth * kHeight, 257, false));
    const GimpRun run = runGimp(dir.path(), exportCut("exact.png", "exact.cut") +
                                                exportCut("translucent.png", "translucent.cut") +
                                                exportCut("many.png", "many.cut"));

    for (auto [name, pixels, layout] : {std::tuple{"exact", &exact, drhalo::PixelLayout::Rgb},
                                        std::tuple{"translucent", &translucent, drhalo::PixelLayout::Rgba}}) {
        SCOPED_TRACE(name);
        drhalo::ExactIndexing indexed = drhalo::indexExactly(*pixels, kWidth, kHeight, layout);
        ASSERT_TRUE(indexed.image);
        const drhalo::SavedBytes want = librarySave(kWidth, kHeight, indexed.image->indices, indexed.image->palette);
        EXPECT_EQ(readFileBytes(dir / (std::string(name) + ".cut")), want.cut) << run.log;
        EXPECT_EQ(readFileBytes(dir / (std::string(name) + ".PAL")), want.pal);
    }
    EXPECT_NE(run.log.find("Transparency lost: a CUT image has no alpha; the colours are written as they are."),
              std::string::npos)
        << run.log;
    EXPECT_NE(run.log.find(failure("file-cut-save",
                                   "the image has 257 colours, and a CUT image holds 256 at most: convert it to "
                                   "indexed first (Image > Mode > Indexed, or gimp-image-convert-indexed in a script)")),
              std::string::npos)
        << run.log;
    EXPECT_FALSE(fs::exists(dir / "many.cut"));
    EXPECT_FALSE(fs::exists(dir / "many.PAL"));
}

TEST_F(GimpTest, GreyImagesAreWrittenWithTheGreyPaletteAndIndexedOnesExactly) {
    constexpr uint32_t kWidth = 17;
    constexpr uint32_t kHeight = 9;
    Bytes levels;
    for (uint32_t i = 0; i < kWidth * kHeight; ++i) {
        levels.push_back(static_cast<uint8_t>(i * 11));
    }
    writePng(dir / "grey.png", kWidth, kHeight, PNG_FORMAT_GRAY, levels);
    // An indexed image of 16 colours: the rest of the palette is black.
    Bytes map;
    drhalo::Colours colours{};
    for (uint32_t i = 0; i < 16; ++i) {
        colours[i] = drhalo::Colour{static_cast<uint8_t>(i * 16), static_cast<uint8_t>(200 - i), static_cast<uint8_t>(i * 3)};
        map.insert(map.end(), {colours[i].red, colours[i].green, colours[i].blue});
    }
    Bytes indices;
    for (uint32_t i = 0; i < kWidth * kHeight; ++i) {
        indices.push_back(static_cast<uint8_t>((i / 2) % 16));
    }
    writePng(dir / "sixteen.png", kWidth, kHeight, PNG_FORMAT_RGB_COLORMAP, indices, map);
    const GimpRun run =
        runGimp(dir.path(), exportCut("grey.png", "grey.cut") + exportCut("sixteen.png", "sixteen.cut"));

    const drhalo::SavedBytes grey = librarySave(kWidth, kHeight, levels, drhalo::greyColours());
    EXPECT_EQ(readFileBytes(dir / "grey.cut"), grey.cut) << run.log;
    EXPECT_EQ(readFileBytes(dir / "grey.PAL"), grey.pal);
    const drhalo::SavedBytes sixteen = librarySave(kWidth, kHeight, indices, colours);
    EXPECT_EQ(readFileBytes(dir / "sixteen.cut"), sixteen.cut) << run.log;
    EXPECT_EQ(readFileBytes(dir / "sixteen.PAL"), sixteen.pal);
}

TEST_F(GimpTest, SizesThatNoCutFileHoldsAreRefusedBeforeAnythingIsWritten) {
    const GimpRun run = runGimp(dir.path(), R"scm(
(let* ((image (car (gimp-image-new 65536 2 GRAY)))
       (layer (car (gimp-layer-new image 65536 2 GRAY-IMAGE "wide" 100 LAYER-MODE-NORMAL))))
  (gimp-image-insert-layer image layer 0 0)
  (catch (gimp-message "step failed: export wide")
    (file-cut-save RUN-NONINTERACTIVE image layer "wide.cut" "wide.cut"))
  (gimp-image-delete image))
)scm");
    EXPECT_NE(run.log.find(failure("file-cut-save", "65536 x 2 is too large for a CUT image (at most 65535 x 65535)")),
              std::string::npos)
        << run.log;
    EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{});
}

}  // namespace
