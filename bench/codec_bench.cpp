// The row codec against the machine's own limits: decodeCutRow and
// encodeCutRow on rows of each content kind, beside memcpy and memset of the
// same row sizes in the same binary. Figures are bytes of pixels per second.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_content.hpp"
#include "codec.hpp"

namespace {

using halobench::Content;

constexpr uint32_t kWidths[] = {320, 4096, 65535};
constexpr Content kContents[] = {Content::Noise, Content::LongRuns, Content::Mixed, Content::Alternating};

// Distinct rows, cycled: about 1 MiB of pixels, far more packets than a
// branch predictor can learn (a small pool of short rows is learnt, and
// flatters the mixed kinds), and still inside the outer caches for the codec
// and the baselines alike.
uint32_t poolRows(uint32_t width) {
    return std::max<uint32_t>((1u << 20) / width, 4);
}

// The saver's encode buffer: 3 x width + 1 holds any row's record.
uint32_t encodeCapacity(uint32_t width) {
    return 3 * width + 1;
}

struct RowPool {
    uint32_t width = 0;
    std::vector<std::vector<uint8_t>> rows;
    std::vector<std::vector<uint8_t>> records;  // each row's packets, terminator included

    RowPool(uint32_t rowWidth, Content content) : width(rowWidth) {
        std::vector<uint8_t> packets(encodeCapacity(width));
        for (uint32_t i = 0; i < poolRows(width); ++i) {
            rows.push_back(halobench::makeRow(width, content, i));
            uint16_t byteCount = 0;
            if (drhalo::encodeCutRow(static_cast<uint16_t>(width), rows.back().data(), packets.data(),
                                     encodeCapacity(width), &byteCount)) {
                records.emplace_back(packets.begin(), packets.begin() + byteCount);
            }
        }
    }
    bool complete() const { return records.size() == rows.size(); }
    double recordBytesPerPixel() const {
        double total = 0;
        for (const auto& record : records) {
            total += static_cast<double>(record.size() + 2);
        }
        return total / (static_cast<double>(width) * static_cast<double>(records.size()));
    }
};

void decodeRows(benchmark::State& state, uint32_t width, Content content) {
    const RowPool pool(width, content);
    if (!pool.complete()) {
        state.SkipWithError("a row did not encode");
        return;
    }
    std::vector<uint8_t> rowBuffer(width);
    size_t next = 0;
    for (auto _ : state) {
        const auto& record = pool.records[next];
        next = next + 1 == pool.records.size() ? 0 : next + 1;
        const int32_t decoded = drhalo::decodeCutRow(static_cast<uint16_t>(record.size()), record.data(),
                                                     rowBuffer.data(), static_cast<uint16_t>(width));
        benchmark::DoNotOptimize(decoded);
        benchmark::ClobberMemory();
    }
    // The last row decoded must be the row that was encoded.
    const size_t last = (next + pool.records.size() - 1) % pool.records.size();
    if (rowBuffer != pool.rows[last]) {
        state.SkipWithError("a decoded row differs from its source");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * width);
    state.counters["file_bytes_per_pixel"] = pool.recordBytesPerPixel();
}

void encodeRows(benchmark::State& state, uint32_t width, Content content) {
    const RowPool pool(width, content);
    if (!pool.complete()) {
        state.SkipWithError("a row did not encode");
        return;
    }
    std::vector<uint8_t> packets(encodeCapacity(width));
    size_t next = 0;
    for (auto _ : state) {
        uint16_t byteCount = 0;
        const int32_t encoded = drhalo::encodeCutRow(static_cast<uint16_t>(width), pool.rows[next].data(),
                                                     packets.data(), encodeCapacity(width), &byteCount);
        next = next + 1 == pool.rows.size() ? 0 : next + 1;
        benchmark::DoNotOptimize(encoded);
        benchmark::DoNotOptimize(byteCount);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * width);
    state.counters["file_bytes_per_pixel"] = pool.recordBytesPerPixel();
}

// The physical limits: copying a row out of the same pool, and filling one.
void copyRows(benchmark::State& state, uint32_t width) {
    const RowPool pool(width, Content::Noise);
    std::vector<uint8_t> rowBuffer(width);
    size_t next = 0;
    for (auto _ : state) {
        std::memcpy(rowBuffer.data(), pool.rows[next].data(), width);
        next = next + 1 == pool.rows.size() ? 0 : next + 1;
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * width);
}

void fillRows(benchmark::State& state, uint32_t width) {
    std::vector<uint8_t> rowBuffer(width);
    uint8_t value = 0;
    for (auto _ : state) {
        std::memset(rowBuffer.data(), value++, width);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * width);
}

void registerAll() {
    for (const uint32_t width : kWidths) {
        const std::string size = std::to_string(width);
        benchmark::RegisterBenchmark(("memcpy/" + size).c_str(), copyRows, width);
        benchmark::RegisterBenchmark(("memset/" + size).c_str(), fillRows, width);
        for (const Content content : kContents) {
            const std::string kind = halobench::contentName(content);
            benchmark::RegisterBenchmark(("decodeCutRow/" + kind + "/" + size).c_str(), decodeRows, width, content);
            benchmark::RegisterBenchmark(("encodeCutRow/" + kind + "/" + size).c_str(), encodeRows, width, content);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    registerAll();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
