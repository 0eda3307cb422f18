// Loads of CUT files named on the command line, layer by layer: fltLoad
// itself (through the host library's record layer, its row callback only
// touching the row), the host library's load() row by row (probe, palette
// and fltLoad), and its loadImage() into a whole image. The figures beside
// which bench/python_bench.py puts the Python package's reads of the same
// files.
//
// Usage: file_bench FILE.cut... [--benchmark_...]

#include <benchmark/benchmark.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "drhalo/host.hpp"
#include "drhalo/records.hpp"

namespace {

const drhalo::Module& filterModule() {
    static const drhalo::Module module = [] {
        drhalo::Result<drhalo::Module> loaded = drhalo::Module::load();
        if (!loaded) {
            std::fprintf(stderr, "file_bench: %s\n", loaded.error().describe().c_str());
            std::exit(1);
        }
        return loaded.value();
    }();
    return module;
}

// The kernel takes UTF-16 paths; the benchmark's are ASCII.
std::u16string widen(const std::string& path) { return std::u16string(path.begin(), path.end()); }

void reportPixels(benchmark::State& state, const drhalo::Info& info) {
    const double pixels = static_cast<double>(info.width) * info.height;
    state.counters["pixels"] = pixels;
    state.SetBytesProcessed(static_cast<int64_t>(static_cast<double>(state.iterations()) * pixels));
}

void benchFltLoad(benchmark::State& state, const std::string& path, const drhalo::Info& info) {
    const std::u16string widePath = widen(path);
    uint64_t touched = 0;
    uint32_t rows = 0;
    const drhalo::records::LoadRowHandler handler = [&](const drhalo::records::LoadRow& row) {
        touched += row.rowBuffer[0] + row.rowBuffer[info.width - 1];
        ++rows;
        return int32_t{RESULT_SUCCESS};
    };
    for (auto _ : state) {
        drhalo::records::Bytes bitmap = drhalo::records::makeBitmap(info.width, static_cast<int32_t>(info.height));
        rows = 0;
        const ResultCode result = drhalo::records::callLoad(
            filterModule().entries().fltLoad, drhalo::records::LoadCall{widePath.c_str(), bitmap.data()}, handler);
        if (result != RESULT_SUCCESS || rows != info.height) {
            state.SkipWithError("fltLoad failed");
            return;
        }
    }
    benchmark::DoNotOptimize(touched);
    reportPixels(state, info);
}

// A fresh image of `bytes` for each load, as a host that keeps the image
// has: from the allocator, uninitialised, or (hugePages, for an image of at
// least one) aligned to 2 MiB and asked for in huge pages, as the Python
// package allocates its arrays.
class FreshImage {
public:
    FreshImage(std::size_t bytes, bool hugePages) : hugePages_(hugePages && bytes >= kHuge) {
        if (!hugePages_) {
            data_ = new uint8_t[bytes];
            return;
        }
        const std::size_t rounded = (bytes + kHuge - 1) / kHuge * kHuge;
        data_ = static_cast<uint8_t*>(::operator new(rounded, std::align_val_t{kHuge}));
        madvise(data_, rounded, MADV_HUGEPAGE);
    }
    FreshImage(const FreshImage&) = delete;
    FreshImage& operator=(const FreshImage&) = delete;
    ~FreshImage() {
        if (hugePages_) {
            ::operator delete(data_, std::align_val_t{kHuge});
        } else {
            delete[] data_;
        }
    }
    uint8_t* data() const { return data_; }

private:
    static constexpr std::size_t kHuge = std::size_t{2} << 20;
    bool hugePages_;
    uint8_t* data_ = nullptr;
};

// fltLoad as a C++ host that keeps the image does it: each row copied out
// of the filter's row buffer into a fresh image of its own, which is what
// halocut.read and Pillow hand back too.
void benchFltLoadKept(benchmark::State& state, const std::string& path, const drhalo::Info& info, bool hugePages) {
    const std::u16string widePath = widen(path);
    const std::size_t width = info.width;
    for (auto _ : state) {
        const FreshImage image(width * info.height, hugePages);
        uint32_t rows = 0;
        const drhalo::records::LoadRowHandler handler = [&](const drhalo::records::LoadRow& row) {
            if (row.rowIndex >= info.height) {
                return int32_t{RESULT_INVALID_FILE};
            }
            std::memcpy(image.data() + width * row.rowIndex, row.rowBuffer, width);
            ++rows;
            return int32_t{RESULT_SUCCESS};
        };
        drhalo::records::Bytes bitmap = drhalo::records::makeBitmap(info.width, static_cast<int32_t>(info.height));
        const ResultCode result = drhalo::records::callLoad(
            filterModule().entries().fltLoad, drhalo::records::LoadCall{widePath.c_str(), bitmap.data()}, handler);
        if (result != RESULT_SUCCESS || rows != info.height) {
            state.SkipWithError("fltLoad failed");
            return;
        }
        benchmark::DoNotOptimize(image.data());
    }
    reportPixels(state, info);
}

void benchHostLoad(benchmark::State& state, const std::string& path, const drhalo::Info& info) {
    const drhalo::Source source = drhalo::Source::file(path);
    uint64_t touched = 0;
    const drhalo::LoadBegin begin = [](const drhalo::Info&, const drhalo::Colours&) { return true; };
    const drhalo::LoadRow row = [&](uint32_t, std::span<const uint8_t> pixels) {
        touched += pixels.front() + pixels.back();
        return true;
    };
    for (auto _ : state) {
        drhalo::Result<uint32_t> loaded = drhalo::load(filterModule(), source, {}, begin, row);
        if (!loaded || loaded.value() != info.height) {
            state.SkipWithError("load() failed");
            return;
        }
    }
    benchmark::DoNotOptimize(touched);
    reportPixels(state, info);
}

void benchLoadImage(benchmark::State& state, const std::string& path, const drhalo::Info& info) {
    const drhalo::Source source = drhalo::Source::file(path);
    for (auto _ : state) {
        drhalo::Result<drhalo::Image> loaded = drhalo::loadImage(filterModule(), source);
        if (!loaded) {
            state.SkipWithError("loadImage() failed");
            return;
        }
        benchmark::DoNotOptimize(loaded.value().indices.data());
    }
    reportPixels(state, info);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    for (int i = 1; i < argc; ++i) {
        const std::string path = argv[i];
        drhalo::Result<drhalo::Info> info = drhalo::probe(filterModule(), drhalo::Source::file(path));
        if (!info) {
            std::fprintf(stderr, "file_bench: %s: %s\n", path.c_str(), info.error().describe().c_str());
            return 1;
        }
        benchmark::RegisterBenchmark(("fltLoad/" + path).c_str(), benchFltLoad, path, info.value())
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("fltLoadKept/" + path).c_str(), benchFltLoadKept, path, info.value(), false)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("fltLoadKeptHuge/" + path).c_str(), benchFltLoadKept, path, info.value(), true)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("load/" + path).c_str(), benchHostLoad, path, info.value())
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("loadImage/" + path).c_str(), benchLoadImage, path, info.value())
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
