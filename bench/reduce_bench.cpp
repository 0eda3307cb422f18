// The colour reduction of a picture in memory, natively, as the C interface
// gives it to the browser page (drhalo_reduce: pixels to indices and
// palette, with a progress told after every band of rows), on one thread:
// the figure that web/bench/reduce_bench.mjs sets the page's worker beside,
// on the same pixels.
//
// Usage: reduce_bench PIXELS.rgb WIDTH HEIGHT [--benchmark_...]
//   PIXELS.rgb: WIDTH x HEIGHT pixels of red, green, blue, rows unpadded.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "drhalo/colours.h"

namespace {

struct Choice {
    const char* name;
    uint32_t colours;
    bool dither;
    bool vga;
};

constexpr Choice kChoices[] = {
    {"256 colours, dithered", 256, true, false},
    {"256 colours", 256, false, false},
    {"16 colours, dithered", 16, true, false},
    {"VGA palette, dithered", 256, true, true},
};

int32_t goOn(void* context, uint32_t done, uint32_t) {
    *static_cast<uint32_t*>(context) = done;
    return 1;
}

void benchReduce(benchmark::State& state, const std::vector<uint8_t>& pixels, uint32_t width, uint32_t height,
                 const Choice& choice) {
    uint32_t told = 0;
    for (auto _ : state) {
        const std::unique_ptr<drhalo_reduction, decltype(&drhalo_reduction_free)> reduction(
            drhalo_reduce(pixels.data(), width, height, 3, choice.colours, choice.dither ? 1 : 0,
                          choice.vga ? drhalo_vga_palette() : nullptr, choice.vga ? 256 : 0, goOn, &told),
            drhalo_reduction_free);
        if (!reduction || drhalo_reduction_status(reduction.get()) != DRHALO_REDUCED) {
            state.SkipWithError("the reduction failed");
            return;
        }
        benchmark::DoNotOptimize(drhalo_reduction_indices(reduction.get()));
    }
    state.counters["pixels"] = static_cast<double>(width) * height;
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * width * height);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (argc != 4) {
        std::fprintf(stderr, "usage: reduce_bench PIXELS.rgb WIDTH HEIGHT [--benchmark_...]\n");
        return 2;
    }
    const auto width = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
    const auto height = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10));
    std::vector<uint8_t> pixels(std::size_t{width} * height * 3);
    const std::unique_ptr<std::FILE, decltype(&std::fclose)> file(std::fopen(argv[1], "rb"), std::fclose);
    if (!file || pixels.empty() || std::fread(pixels.data(), 1, pixels.size(), file.get()) != pixels.size()) {
        std::fprintf(stderr, "reduce_bench: %s: not %u x %u RGB pixels\n", argv[1], width, height);
        return 1;
    }
    for (const Choice& choice : kChoices) {
        benchmark::RegisterBenchmark(choice.name, [&pixels, width, height, &choice](benchmark::State& state) {
            benchReduce(state, pixels, width, height, choice);
        })->Unit(benchmark::kMillisecond)->UseRealTime();
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
