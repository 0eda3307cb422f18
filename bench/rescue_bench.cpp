// The rescue of damaged CUT files, measured two ways.
//
// Speed (Google Benchmark, the default): the rescue of a damaged file (cut
// short, a sector zeroed, bytes lost) and of a sound one against a plain
// load of the undamaged file of the same size, each through loadImage on
// bytes in memory; and the rescue, or refusal, of 1 MB of 0x80 bytes, the
// search's worst case.
//
// Recovery (--recovery [--seeds N] [--no-gm] [--verbose]): a seeded set of damaged files
// (every damage of the tests' table, on photo-like and paint-like images),
// each rescued, and converted by `gm convert FILE.cut ppm:FILE.ppm` as a black box:
// the rows whose records the damage left intact that come back exactly at
// their row, for both, by damage and overall; with the files on which the
// rescue gives fewer such rows than gm, or misses a complete row of a file
// cut short; --verbose names every file of which the rescue misses a row.

#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cut_damage.hpp"
#include "drhalo/host.hpp"

namespace {

using namespace halotest::damage;
namespace fs = std::filesystem;

// Main runs one of two modes over the same four generated pictures, which pictureOf makes on
// demand and keeps. The speed mode registers timed loads of sound and damaged bytes and leaves the
// running to Google Benchmark. The recovery mode damages each picture in many seeded ways, loads
// the result with the rescue on, optionally hands the same bytes to gm, and has intactRowsBack
// score both against the original indices before it prints a table. This module is loaded once and
// used by both modes; a failed load exits the process, so callers need no check of their own.
const drhalo::Module& filterModule() {
    static const drhalo::Module module = [] {
        drhalo::Result<drhalo::Module> loaded = drhalo::Module::load();
        if (!loaded) {
            std::fprintf(stderr, "rescue_bench: %s\n", loaded.error().describe().c_str());
            std::exit(1);
        }
        return loaded.value();
    }();
    return module;
}

// The name serves as the cache key in pictureOf as well as the label in the output, so two kinds
// must not share one: the second would silently get the first one's picture.
struct Kind {
    const char* name;
    Look look;
    uint32_t width;
    uint32_t height;
};

const Kind kKinds[] = {
    {"photo 640x480", Look::Photo, 640, 480},
    {"paint 640x480", Look::Paint, 640, 480},
    {"photo 320x200", Look::Photo, 320, 200},
    {"paint 320x200", Look::Paint, 320, 200},
};

// The returned reference stays good for the rest of the run, since a std::map does not move its
// elements when others are added. The benchmarks registered below rely on that.
const Picture& pictureOf(const Kind& kind) {
    static std::map<std::string, Picture> made;
    auto found = made.find(kind.name);
    if (found == made.end()) {
        found = made.emplace(kind.name, makePicture(filterModule(), kind.look, kind.width, kind.height, 0xBEEF)).first;
    }
    return found->second;
}

// ---- speed -------------------------------------------------------------------

void load(benchmark::State& state, const Bytes& bytes, bool rescue, uint32_t pixels) {
    drhalo::LoadOptions options;
    options.rescue = rescue;
    for (auto _ : state) {
        auto image = drhalo::loadImage(filterModule(), drhalo::Source::memory(bytes), options);
        // A refused rescue ends this benchmark with the error's text, so that the quick way out is
        // not reported as the time of a rescue.
        if (!image.ok() && rescue) {
            state.SkipWithError(image.error().describe().c_str());
            return;
        }
        benchmark::DoNotOptimize(image);
    }
    state.counters["pixels"] = pixels;
    // Throughput counts one byte per pixel of the picture, not the bytes of the file, so a
    // shortened file and the sound one are on the same scale: 640x480 counts 307200 per iteration.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * pixels);
}

// Registers five benchmarks per kind, two on the sound file and three on damaged ones, and then
// the single refusal case. Nothing is timed here; the lambdas run later from main, so whatever
// they hold must outlive this function.
void registerSpeed() {
    for (const Kind& kind : kKinds) {
        const Picture& picture = pictureOf(kind);
        const uint32_t pixels = kind.width * kind.height;
        const std::string name = std::string(kind.name);
        benchmark::RegisterBenchmark((name + "/plain load, sound").c_str(),
                                     [&picture, pixels](benchmark::State& s) { load(s, picture.cut, false, pixels); });
        benchmark::RegisterBenchmark((name + "/rescue, sound").c_str(),
                                     [&picture, pixels](benchmark::State& s) { load(s, picture.cut, true, pixels); });
        for (const Damage damage : {Damage::SectorZeroed, Damage::Deleted, Damage::Cut}) {
            // Local to this turn of the loop, so the lambda below captures it by value, whereas
            // the picture lives in pictureOf's static map and can be captured by reference. The
            // fixed seed of 1 keeps the damage the same from run to run.
            const Damaged damaged = applyDamage(picture, damage, 1);
            benchmark::RegisterBenchmark((name + "/rescue, " + damageName(damage)).c_str(),
                                         [damaged, pixels](benchmark::State& s) { load(s, damaged.bytes, true, pixels); });
        }
    }
    // Static because the lambda, which captures nothing, reads it after this function has
    // returned.
    static const Bytes eighty(std::size_t{1} << 20, 0x80);
    benchmark::RegisterBenchmark("1 MB of 0x80/rescue (refused)", [](benchmark::State& state) {
        drhalo::LoadOptions options;
        options.rescue = true;
        // Unlike load, this loop does not look at the result: a refusal is the expected outcome,
        // and its cost is what is measured.
        for (auto _ : state) {
            auto image = drhalo::loadImage(filterModule(), drhalo::Source::memory(eighty), options);
            benchmark::DoNotOptimize(image);
        }
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(eighty.size()));
    })->Unit(benchmark::kMillisecond);
}

// ---- recovery ------------------------------------------------------------------

// The distinct colours the files are given, so that gm's RGB maps back to
// indices: none is grey, so that a reader that ignores the palette shows.
drhalo::Colours benchPalette() {
    drhalo::Colours colours{};
    for (uint32_t i = 0; i < 256; ++i) {
        // Red equals the index, so all 256 colours differ, and none can be grey because i = 255 -
        // i has no whole solution. Index 127, for example, becomes 127, 128, 121.
        colours[i] = drhalo::Colour{static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i),
                                    static_cast<uint8_t>((i * 7) & 0xFF)};
    }
    return colours;
}

// No height is kept: intactRowsBack checks each row against the number of indices instead.
struct GmPicture {
    uint32_t width = 0;
    std::vector<uint8_t> indices;
};

// gm's picture of the file `cut` as indices, through the colours (or the
// grey ramp, where gm took none); nothing when gm refuses the file.
std::optional<GmPicture> gmIndices(const fs::path& cut, const drhalo::Colours& colours) {
    const fs::path ppm = fs::path(cut).replace_extension(".ppm");
    // Every damaged file is written under the same name, so a picture left by the previous
    // conversion would otherwise pass the check below and be credited to a file that gm refused.
    fs::remove(ppm);
    const std::string command =
        "gm convert '" + cut.string() + "' 'ppm:" + ppm.string() + "' >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    // A non-zero status counts as a refusal even if gm left some output, and so does a zero status
    // without a file.
    if (status != 0 || !fs::exists(ppm)) {
        return std::nullopt;
    }
    std::ifstream in(ppm, std::ios::binary);
    std::string magic;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t maximum = 0;
    in >> magic >> width >> height >> maximum;
    // Steps over the one white-space byte after the maximum, so that the read starts on the first
    // sample.
    in.get();
    if (magic != "P6" || maximum != 255) {
        return std::nullopt;
    }
    std::vector<uint8_t> rgb(std::size_t{width} * height * 3);
    in.read(reinterpret_cast<char*>(rgb.data()), static_cast<std::streamsize>(rgb.size()));
    std::map<uint32_t, uint8_t> index;
    for (uint32_t i = 0; i < 256; ++i) {
        // The key packs the colour as 0xRRGGBB: index 1, which is 1, 254, 7, is filed under
        // 0x01FE07.
        index.emplace((colours[i].red << 16) | (colours[i].green << 8) | colours[i].blue, static_cast<uint8_t>(i));
    }
    std::vector<uint8_t> indices(std::size_t{width} * height);
    for (std::size_t p = 0; p < indices.size(); ++p) {
        const uint8_t r = rgb[3 * p];
        const uint8_t g = rgb[3 * p + 1];
        const uint8_t b = rgb[3 * p + 2];
        const auto found = index.find((uint32_t{r} << 16) | (uint32_t{g} << 8) | b);
        // A pixel of neither the palette nor grey matches no row.
        indices[p] = found != index.end() ? found->second : (r == g && g == b ? r : 0);
    }
    return GmPicture{width, std::move(indices)};
}

// The intact rows (untouched records, within the original height) that
// `indices` (of `width`) holds exactly at their own rows.
uint32_t intactRowsBack(const Picture& picture, const Damaged& damaged, const std::vector<uint8_t>& indices,
                        uint32_t width, uint32_t* intact) {
    uint32_t back = 0;
    *intact = 0;
    // A header height of 0 tells nothing, so the original height counts; otherwise the smaller of
    // the two does. For a picture of 200 rows, headers of 0, 300 and 150 give 200, 200 and 150
    // rows to judge.
    const uint32_t rows = std::min(picture.height, damaged.headerHeight == 0 ? picture.height : damaged.headerHeight);
    for (uint32_t r = 0; r < rows; ++r) {
        if (damaged.touched.count(r) != 0) {
            continue;
        }
        // Counted before the comparison, so the total depends only on the damage and not on the
        // reader. That makes it the common denominator for the rescue and gm.
        ++*intact;
        const std::size_t at = std::size_t{r} * width;
        // A picture of another width scores no rows at all. The bounds test has to come before
        // std::equal, as a reader may return fewer rows than the original has: row 3 at width 320
        // needs indices 960 to 1279 to exist.
        if (width == picture.width && at + width <= indices.size() &&
            std::equal(indices.begin() + static_cast<std::ptrdiff_t>(at),
                       indices.begin() + static_cast<std::ptrdiff_t>(at + width),
                       picture.indices.begin() + static_cast<std::ptrdiff_t>(std::size_t{r} * picture.width))) {
            ++back;
        }
    }
    return back;
}

// Goes through every kind, damage and seed, adding each file's result to the tally of its damage
// and to the overall one. Shortfalls are listed after the table but do not change the return
// value, which is 0.
int runRecovery(uint32_t seeds, bool withGm, bool verbose) {
    const Damage damages[] = {Damage::Cut,          Damage::PacketByte,   Damage::CountByte,    Damage::TerminatorByte,
                              Damage::SectorZeroed, Damage::SectorRandom, Damage::Deleted,      Damage::Inserted,
                              Damage::WidthSmaller, Damage::HeightLarger, Damage::HeightZero,   Damage::Reserved,
                              Damage::TwoDamages};
    const drhalo::Colours colours = benchPalette();
    // A picture of one pixel, saved only to obtain the palette file's bytes; its CUT data is not
    // used. Both readers are given this same palette.
    drhalo::Image paletteImage;
    paletteImage.width = 1;
    paletteImage.height = 1;
    paletteImage.indices = {0};
    paletteImage.palette = colours;
    const Bytes pal = drhalo::saveImageToMemory(filterModule(), paletteImage).value().pal;
    // The process id keeps runs at the same time from overwriting each other's damaged file.
    const fs::path dir = fs::temp_directory_path() / ("rescue_bench." + std::to_string(getpid()));
    fs::create_directories(dir);
    // The fields count in two units: files, gmRefused and rescueRefused are files, while intact,
    // rescued and gm are rows.
    struct Tally {
        uint64_t files = 0, intact = 0, rescued = 0, gm = 0, gmRefused = 0, rescueRefused = 0;
    };
    std::map<std::string, Tally> byDamage;
    Tally all;
    std::vector<std::string> shortfalls;
    for (const Kind& kind : kKinds) {
        const Picture& picture = pictureOf(kind);
        for (const Damage damage : damages) {
            for (uint32_t seed = 1; seed <= seeds; ++seed) {
                // Depends on the seed number alone, so a seed named in the output can be
                // reproduced: 1 gives 1000020 and 2 gives 2000023. The ull suffix makes the
                // product 64 bits wide, which matters from seeds of about 4300 on.
                const Damaged damaged = applyDamage(picture, damage, seed * 1000003ull + 17);
                Tally& tally = byDamage[damageName(damage)];
                uint32_t intact = 0;
                uint32_t rescued = 0;
                const auto image = drhalo::loadImage(filterModule(), drhalo::Source::memory(damaged.bytes, pal),
                                                     [] {
                                                         drhalo::LoadOptions options;
                                                         options.rescue = true;
                                                         return options;
                                                     }());
                if (image) {
                    rescued = intactRowsBack(picture, damaged, image->indices, image->width, &intact);
                } else {
                    // Called only for the intact count: with no indices and a width of 0 no row
                    // can match, so a refused file still adds its intact rows to the total and
                    // lowers the percentage.
                    intactRowsBack(picture, damaged, {}, 0, &intact);
                    ++tally.rescueRefused;
                    ++all.rescueRefused;
                }
                uint32_t gm = 0;
                if (withGm) {
                    const fs::path cut = dir / "damaged.cut";
                    // The stream is a temporary, closed and flushed at the end of the statement,
                    // so the file is complete before gm is started. The palette below is written
                    // the same way, beside it and under the same stem.
                    std::ofstream(cut, std::ios::binary)
                        .write(reinterpret_cast<const char*>(damaged.bytes.data()),
                               static_cast<std::streamsize>(damaged.bytes.size()));
                    std::ofstream(dir / "damaged.PAL", std::ios::binary)
                        .write(reinterpret_cast<const char*>(pal.data()), static_cast<std::streamsize>(pal.size()));
                    if (const auto seen = gmIndices(cut, colours)) {
                        uint32_t ignored = 0;
                        gm = intactRowsBack(picture, damaged, seen->indices, seen->width, &ignored);
                    } else {
                        ++tally.gmRefused;
                        ++all.gmRefused;
                    }
                }
                // Row counts go to both tallies in one place, so the last line of the table is the
                // sum of the others. The refusals were added to both where they occurred.
                for (Tally* t : {&tally, &all}) {
                    ++t->files;
                    t->intact += intact;
                    t->rescued += rescued;
                    t->gm += gm;
                }
                if (verbose && rescued < intact) {
                    std::printf("%s %s seed %u (%s): %u of %u intact rows back: %s\n", kind.name, damageName(damage),
                                seed, damaged.what.c_str(), rescued, intact,
                                image ? drhalo::describeRescue(*image->rescue).c_str() : "refused");
                }
                // A file cut short is held to the stricter rule that every intact row must come
                // back, whatever gm managed. With --no-gm the gm count stays 0, so only such files
                // can be listed.
                const bool truncatedShort = damage == Damage::Cut && rescued != intact;
                if (rescued < gm || truncatedShort) {
                    shortfalls.push_back(std::string(kind.name) + " " + damageName(damage) + " seed " +
                                         std::to_string(seed) + " (" + damaged.what + "): rescue " +
                                         std::to_string(rescued) + ", gm " + std::to_string(gm) + " of " +
                                         std::to_string(intact));
                }
            }
        }
    }
    fs::remove_all(dir);
    const auto percent = [](uint64_t part, uint64_t whole) {
        char text[32];
        // Nothing to recover counts as full recovery, which also avoids a division by zero; 950 of
        // 1000 gives "95.00 %".
        std::snprintf(text, sizeof text, "%.2f %%", whole == 0 ? 100.0 : 100.0 * static_cast<double>(part) / whole);
        return std::string(text);
    };
    std::printf("| damage | files | intact rows | rescue: back exactly | gm convert: back exactly | rescue refused | gm refused |\n");
    std::printf("|---|---|---|---|---|---|---|\n");
    const auto line = [&](const std::string& name, const Tally& t) {
        std::printf("| %s | %llu | %llu | %llu (%s) | %llu (%s) | %llu | %llu |\n", name.c_str(),
                    static_cast<unsigned long long>(t.files), static_cast<unsigned long long>(t.intact),
                    static_cast<unsigned long long>(t.rescued), percent(t.rescued, t.intact).c_str(),
                    static_cast<unsigned long long>(t.gm), withGm ? percent(t.gm, t.intact).c_str() : "-",
                    static_cast<unsigned long long>(t.rescueRefused), static_cast<unsigned long long>(t.gmRefused));
    };
    // Follows the array and not the map, whose order is alphabetical, so the table keeps the order
    // in which the damages are listed above. With --seeds 0 the lookup creates an empty tally and
    // the line still prints.
    for (const Damage damage : damages) {
        line(damageName(damage), byDamage[damageName(damage)]);
    }
    line("all", all);
    std::printf("\nfiles where the rescue gives fewer intact rows than gm, or misses a complete row of a cut file: %zu\n",
                shortfalls.size());
    for (const std::string& shortfall : shortfalls) {
        std::printf("  %s\n", shortfall.c_str());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Recognised only as the first argument. This mode returns before the benchmark library is
    // initialised, so its options are parsed by hand here.
    if (argc >= 2 && std::strcmp(argv[1], "--recovery") == 0) {
        uint32_t seeds = 25;
        bool withGm = true;
        bool verbose = false;
        for (int i = 2; i < argc; ++i) {
            // The value is taken by advancing i, so the loop does not meet it again as an option;
            // a trailing --seeds without a value leaves the default of 25.
            if (std::strcmp(argv[i], "--seeds") == 0 && i + 1 < argc) {
                seeds = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
            } else if (std::strcmp(argv[i], "--no-gm") == 0) {
                withGm = false;
            } else if (std::strcmp(argv[i], "--verbose") == 0) {
                verbose = true;
            }
        }
        return runRecovery(seeds, withGm, verbose);
    }
    // Registration has to come before the run below, which covers only the benchmarks known by
    // then. It also makes all the pictures and damaged files up front, outside the timed loops.
    registerSpeed();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
