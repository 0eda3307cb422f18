// Whole operations through the real kernel and the built module, loaded by
// the host library as a host loads it: fltInfo, fltLoad and fltSave on
// square images of each content kind, called with the library's records,
// and the library's own probe, load and save of the same files (what a
// host pays over the bare entry points), beside plain read/write of the
// same bytes and the memcpy or encode of the same pixels, in the same
// binary.
//
// Images are made of a pool of distinct rows, cycled; the CUT files are
// written once by fltSave into a temporary directory and then stay in the
// page cache, so that the figures are the filter's and the kernel's, not the
// disk's.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench_content.hpp"
#include "codec.hpp"
#include "drhalo/host.hpp"
#include "drhalo/records.hpp"
#include "host_records.h"
#include "kova.h"
#include "kova_test.h"

namespace {

using halobench::Content;
namespace fs = std::filesystem;

constexpr uint32_t kPoolRows = 64;
constexpr uint32_t kChunkBytes = 128 * 1024;

namespace records = drhalo::records;

const drhalo::Module& hostModule() {
    static const drhalo::Module module = [] {
        auto loaded = drhalo::Module::load(DRHALO_MODULE_PATH);
        if (!loaded) {
            std::fprintf(stderr, "%s\n", loaded.error().describe().c_str());
            std::exit(1);
        }
        return std::move(loaded).value();
    }();
    return module;
}

const drhalo::Module::Entries& entries() {
    return hostModule().entries();
}

template <typename T>
T load(const void* record, size_t offset) {
    T value;
    std::memcpy(&value, static_cast<const uint8_t*>(record) + offset, sizeof value);
    return value;
}

// The kernel's paths are UTF-16; the temporary directory's is plain ASCII.
std::u16string widen(const std::string& narrow) {
    return std::u16string(narrow.begin(), narrow.end());
}

class Scratch {
public:
    Scratch() {
        std::string pattern = (fs::temp_directory_path() / "halo-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            std::exit(1);
        }
        path_ = pattern;
    }
    ~Scratch() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    static Scratch& get() {
        static Scratch scratch;
        return scratch;
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// A width x height image whose row y is pool row y % kPoolRows.
struct Image {
    uint32_t width = 0;
    uint32_t height = 0;
    Content content = Content::Noise;
    std::vector<std::vector<uint8_t>> pool;

    Image(uint32_t side, Content kind) : width(side), height(side), content(kind) {
        for (uint32_t i = 0; i < kPoolRows; ++i) {
            pool.push_back(halobench::makeRow(width, content, i));
        }
    }
    const uint8_t* row(uint32_t y) const { return pool[y % kPoolRows].data(); }
    std::vector<uint8_t> bitmap() const { return records::makeBitmap(width, static_cast<int32_t>(height)); }
    std::string name() const {
        return std::string(halobench::contentName(content)) + "-" + std::to_string(width) + ".cut";
    }
};

// What the save callbacks work with: the host's row buffer and palette block.
class SaveHost : public records::SaveHandler {
public:
    explicit SaveHost(const Image& image)
        : image_(image), rowBuffer_(image.width), paletteBlock_(records::paletteBlock(records::greyQuads())) {}
    int32_t begin(const records::SaveBegin& call) override {
        *call.rowBufferSlot = rowBuffer_.data();
        *call.paletteBlockSlot = paletteBlock_.data();
        return RESULT_SUCCESS;
    }
    int32_t row(const records::SaveRow& call) override {
        std::memcpy(call.rowBuffer, image_.row(call.rowIndex), image_.width);
        return RESULT_SUCCESS;
    }

private:
    const Image& image_;
    std::vector<uint8_t> rowBuffer_;
    std::vector<uint8_t> paletteBlock_;
};

ResultCode saveImage(const Image& image, const std::u16string& path) {
    SaveHost host(image);
    std::vector<uint8_t> bitmap = image.bitmap();
    records::SaveCall call;
    call.path = path.c_str();
    call.bitmap = bitmap.data();
    return records::callSave(entries().fltSave, call, host);
}

// The load callback only touches the row, as a host that hands the row on
// in place would.
struct LoadHost {
    uint32_t width = 0;
    uint64_t touched = 0;
    uint32_t rows = 0;
};

ResultCode loadImage(const Image& image, const std::u16string& path, LoadHost& host) {
    host.width = image.width;
    std::vector<uint8_t> bitmap = image.bitmap();
    const records::LoadRowHandler onRow = [&host](const records::LoadRow& row) {
        host.touched += row.rowBuffer[0] + row.rowBuffer[host.width - 1];
        ++host.rows;
        return int32_t{RESULT_SUCCESS};
    };
    return records::callLoad(entries().fltLoad, {path.c_str(), bitmap.data()}, onRow);
}

// The host opens the file, the probe reads it, the host closes it.
ResultCode probeImage(const std::u16string& path, std::vector<uint8_t>& fileInfo) {
    const FileHandle handle = kernelOpen(path.c_str(), KOVA_OPEN_READ_ONLY, KOVA_PERMIT_READ);
    if (handle == KOVA_NO_FILE) {
        return RESULT_OPEN_FAILED;
    }
    const ResultCode result = records::callInfo(entries().fltInfo, handle, fileInfo.data());
    kernelClose(handle);
    return result;
}

// One image and its CUT file per kind and size, made on first use.
struct Fixture {
    std::unique_ptr<Image> image;
    std::string path;
    std::u16string widePath;
    uint64_t fileBytes = 0;
};

const Fixture& fixture(uint32_t side, Content content) {
    static std::map<std::pair<uint32_t, Content>, Fixture> made;
    Fixture& entry = made[{side, content}];
    if (!entry.image) {
        entry.image = std::make_unique<Image>(side, content);
        entry.path = (Scratch::get().path() / entry.image->name()).string();
        entry.widePath = widen(entry.path);
        if (saveImage(*entry.image, entry.widePath) != RESULT_SUCCESS) {
            std::fprintf(stderr, "cannot write %s\n", entry.path.c_str());
            std::exit(1);
        }
        entry.fileBytes = fs::file_size(entry.path);
    }
    return entry;
}

void reportSizes(benchmark::State& state, const Fixture& made) {
    const double pixels = static_cast<double>(made.image->width) * made.image->height;
    state.counters["pixels"] = pixels;
    state.counters["file_bytes"] = static_cast<double>(made.fileBytes);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * pixels));
}

void benchInfo(benchmark::State& state, uint32_t side, Content content) {
    const Fixture& made = fixture(side, content);
    std::vector<uint8_t> fileInfo(FILE_INFO_SIZE);
    for (auto _ : state) {
        if (probeImage(made.widePath, fileInfo) != RESULT_SUCCESS) {
            state.SkipWithError("fltInfo refused the file");
            return;
        }
    }
    if (load<uint32_t>(fileInfo.data(), FILE_INFO_HEIGHT) != side) {
        state.SkipWithError("fltInfo reported another height");
    }
    // What one probe costs the operating system: the counters only count.
    const kova::test::IoCounters before = kova::test::ioCounters();
    probeImage(made.widePath, fileInfo);
    const kova::test::IoCounters after = kova::test::ioCounters();
    state.counters["os_reads"] = static_cast<double>(after.readCalls - before.readCalls);
    state.counters["os_bytes_read"] = static_cast<double>(after.bytesRead - before.bytesRead);
    reportSizes(state, made);
}

void benchLoad(benchmark::State& state, uint32_t side, Content content) {
    const Fixture& made = fixture(side, content);
    LoadHost host;
    for (auto _ : state) {
        host.rows = 0;
        if (loadImage(*made.image, made.widePath, host) != RESULT_SUCCESS || host.rows != side) {
            state.SkipWithError("fltLoad failed");
            return;
        }
    }
    benchmark::DoNotOptimize(host.touched);
    const kova::test::IoCounters before = kova::test::ioCounters();
    loadImage(*made.image, made.widePath, host);
    const kova::test::IoCounters after = kova::test::ioCounters();
    state.counters["os_reads"] = static_cast<double>(after.readCalls - before.readCalls);
    reportSizes(state, made);
}

void benchSave(benchmark::State& state, uint32_t side, Content content) {
    const Fixture& made = fixture(side, content);
    const std::u16string path = widen((Scratch::get().path() / ("saved-" + made.image->name())).string());
    for (auto _ : state) {
        if (saveImage(*made.image, path) != RESULT_SUCCESS) {
            state.SkipWithError("fltSave failed");
            return;
        }
    }
    const kova::test::IoCounters before = kova::test::ioCounters();
    saveImage(*made.image, path);
    const kova::test::IoCounters after = kova::test::ioCounters();
    state.counters["os_writes"] = static_cast<double>(after.writeCalls - before.writeCalls);
    reportSizes(state, made);
}

// The host library's probe of the same file: fltInfo, and the companion
// palette looked for beside it.
void benchHostProbe(benchmark::State& state, uint32_t side, Content content) {
    const Fixture& made = fixture(side, content);
    const drhalo::Source source = drhalo::Source::file(made.path);
    for (auto _ : state) {
        const auto probed = drhalo::probe(hostModule(), source);
        if (!probed || probed->height != side) {
            state.SkipWithError("the library's probe failed");
            return;
        }
    }
    reportSizes(state, made);
}

// The host library's row-by-row load of the same file, its row callback
// touching each row as the bare load's does; the probe, the pixel limit and
// the palette's status come with it.
void benchHostLoad(benchmark::State& state, uint32_t side, Content content) {
    const Fixture& made = fixture(side, content);
    const drhalo::Source source = drhalo::Source::file(made.path);
    const drhalo::LoadOptions options;
    uint64_t touched = 0;
    const auto begin = [](const drhalo::Info&, const drhalo::Colours&) { return true; };
    const auto row = [&touched](uint32_t, std::span<const uint8_t> pixels) {
        touched += pixels.front() + pixels.back();
        return true;
    };
    for (auto _ : state) {
        const auto loaded = drhalo::load(hostModule(), source, options, begin, row);
        if (!loaded || loaded.value() != side) {
            state.SkipWithError("the library's load failed");
            return;
        }
    }
    benchmark::DoNotOptimize(touched);
    reportSizes(state, made);
}

// The host library's save of the same rows, with the check of the palette
// file after it.
void benchHostSave(benchmark::State& state, uint32_t side, Content content) {
    const Fixture& made = fixture(side, content);
    const std::string path = (Scratch::get().path() / ("host-" + made.image->name())).string();
    const drhalo::Colours grey = drhalo::greyColours();
    const Image& image = *made.image;
    const auto row = [&image](uint32_t rowIndex, std::span<uint8_t> pixels) {
        std::memcpy(pixels.data(), image.row(rowIndex), image.width);
        return true;
    };
    for (auto _ : state) {
        if (!drhalo::save(hostModule(), path, side, side, grey, row)) {
            state.SkipWithError("the library's save failed");
            return;
        }
    }
    reportSizes(state, made);
}

// The load's physical limit: read the file with plain read() in large
// chunks, and copy every row's pixels once.
void benchReadAndCopy(benchmark::State& state, uint32_t side, Content content) {
    const Fixture& made = fixture(side, content);
    std::vector<uint8_t> chunk(kChunkBytes);
    std::vector<uint8_t> rowBuffer(side);
    for (auto _ : state) {
        const int file = ::open(made.path.c_str(), O_RDONLY | O_CLOEXEC);
        uint64_t total = 0;
        for (ssize_t got; (got = ::read(file, chunk.data(), chunk.size())) > 0;) {
            total += static_cast<uint64_t>(got);
        }
        ::close(file);
        if (total != made.fileBytes) {
            state.SkipWithError("short read");
            return;
        }
        for (uint32_t y = 0; y < side; ++y) {
            std::memcpy(rowBuffer.data(), made.image->row(y), side);
            benchmark::ClobberMemory();
        }
    }
    reportSizes(state, made);
}

// The save's limit: encode every row, and write the file's bytes with plain
// write() in large chunks, over a file of that size as fltSave does.
void benchEncodeAndWrite(benchmark::State& state, uint32_t side, Content content) {
    const Fixture& made = fixture(side, content);
    const std::string path = (Scratch::get().path() / ("plain-" + made.image->name())).string();
    const uint32_t capacity = 3 * side + 1;
    std::vector<uint8_t> packets(capacity);
    std::vector<uint8_t> chunk(kChunkBytes, 0x5A);
    for (auto _ : state) {
        for (uint32_t y = 0; y < side; ++y) {
            uint16_t byteCount = 0;
            if (!drhalo::encodeCutRow(static_cast<uint16_t>(side), made.image->row(y), packets.data(), capacity,
                                      &byteCount)) {
                state.SkipWithError("a row did not encode");
                return;
            }
            benchmark::DoNotOptimize(byteCount);
            benchmark::ClobberMemory();
        }
        const int file = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        for (uint64_t left = made.fileBytes; left > 0;) {
            const auto step = static_cast<size_t>(std::min<uint64_t>(left, chunk.size()));
            if (::write(file, chunk.data(), step) != static_cast<ssize_t>(step)) {
                state.SkipWithError("short write");
                ::close(file);
                return;
            }
            left -= step;
        }
        ::close(file);
    }
    reportSizes(state, made);
}

// What a walk of one system call per record costs at least: a plain pread()
// of the 3 bytes the probe looks at in each record, at offsets known ahead.
void benchPreadPerRecord(benchmark::State& state, uint32_t side, Content content) {
    const Fixture& made = fixture(side, content);
    std::vector<off_t> offsets;
    {
        const int file = ::open(made.path.c_str(), O_RDONLY | O_CLOEXEC);
        off_t at = 6;
        for (uint32_t y = 0; y < side; ++y) {
            uint8_t count[2] = {};
            if (::pread(file, count, 2, at) != 2) {
                break;
            }
            offsets.push_back(at);
            at += 2 + (count[0] | count[1] << 8);
        }
        ::close(file);
    }
    uint8_t bytes[3];
    for (auto _ : state) {
        const int file = ::open(made.path.c_str(), O_RDONLY | O_CLOEXEC);
        for (const off_t at : offsets) {
            if (::pread(file, bytes, 3, at) != 3) {
                state.SkipWithError("short read");
                break;
            }
        }
        ::close(file);
    }
    reportSizes(state, made);
}

// The saver's own pattern with plain system calls: encode each row, then
// pwrite() its 2-byte count and its record, two calls per row.
void benchEncodeAndRowWrites(benchmark::State& state, uint32_t side, Content content) {
    const Fixture& made = fixture(side, content);
    const std::string path = (Scratch::get().path() / ("rows-" + made.image->name())).string();
    const uint32_t capacity = 3 * side + 1;
    std::vector<uint8_t> packets(capacity);
    for (auto _ : state) {
        const int file = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        off_t at = 0;
        const uint8_t header[6] = {};
        at += ::pwrite(file, header, 6, at);
        for (uint32_t y = 0; y < side; ++y) {
            uint16_t byteCount = 0;
            drhalo::encodeCutRow(static_cast<uint16_t>(side), made.image->row(y), packets.data(), capacity,
                                 &byteCount);
            const uint8_t count[2] = {static_cast<uint8_t>(byteCount), static_cast<uint8_t>(byteCount >> 8)};
            at += ::pwrite(file, count, 2, at);
            at += ::pwrite(file, packets.data(), byteCount, at);
        }
        ::close(file);
    }
    reportSizes(state, made);
}

constexpr Content kContents[] = {Content::Noise, Content::LongRuns, Content::Mixed, Content::Alternating};
// Every kind at 8192 x 8192; noise and paint-like rows also at the other
// sizes, to show how the cost grows with the pixels.
constexpr uint32_t kMainSide = 8192;
constexpr uint32_t kScaleSides[] = {1024, 4096, 8192, 16384};

void registerSet(uint32_t side, Content content) {
    const std::string suffix = std::string("/") + halobench::contentName(content) + "/" + std::to_string(side);
    // Whole-image operations run in milliseconds: a handful of iterations
    // gives a steady figure.
    const auto shape = [](benchmark::internal::Benchmark* benchmark) {
        benchmark->Unit(benchmark::kMillisecond)->UseRealTime();
    };
    shape(benchmark::RegisterBenchmark(("fltInfo" + suffix).c_str(), benchInfo, side, content));
    shape(benchmark::RegisterBenchmark(("host::probe" + suffix).c_str(), benchHostProbe, side, content));
    shape(benchmark::RegisterBenchmark(("pread-per-record" + suffix).c_str(), benchPreadPerRecord, side, content));
    shape(benchmark::RegisterBenchmark(("fltLoad" + suffix).c_str(), benchLoad, side, content));
    shape(benchmark::RegisterBenchmark(("host::load" + suffix).c_str(), benchHostLoad, side, content));
    shape(benchmark::RegisterBenchmark(("read+memcpy" + suffix).c_str(), benchReadAndCopy, side, content));
    shape(benchmark::RegisterBenchmark(("fltSave" + suffix).c_str(), benchSave, side, content));
    shape(benchmark::RegisterBenchmark(("host::save" + suffix).c_str(), benchHostSave, side, content));
    shape(benchmark::RegisterBenchmark(("encode+write" + suffix).c_str(), benchEncodeAndWrite, side, content));
    shape(benchmark::RegisterBenchmark(("encode+pwrite-per-row" + suffix).c_str(), benchEncodeAndRowWrites, side,
                                       content));
}

void registerAll() {
    for (const Content content : kContents) {
        registerSet(kMainSide, content);
    }
    for (const Content content : {Content::Noise, Content::Mixed}) {
        for (const uint32_t side : kScaleSides) {
            if (side != kMainSide) {
                registerSet(side, content);
            }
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
