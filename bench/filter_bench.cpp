// Whole operations through the real kernel and the built module, loaded with
// dlopen as a host loads it: fltInfo, fltLoad and fltSave on square images of
// each content kind, beside plain read/write of the same bytes and the
// memcpy or encode of the same pixels, in the same binary.
//
// Images are made of a pool of distinct rows, cycled; the CUT files are
// written once by fltSave into a temporary directory and then stay in the
// page cache, so that the figures are the filter's and the kernel's, not the
// disk's.

#include <benchmark/benchmark.h>
#include <dlfcn.h>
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
#include "drhalo_exports.h"
#include "host_records.h"
#include "kova.h"
#include "kova_test.h"

namespace {

using halobench::Content;
namespace fs = std::filesystem;

constexpr uint32_t kPoolRows = 64;
constexpr uint32_t kChunkBytes = 128 * 1024;

struct Module {
    void* library = nullptr;
    FilterEntry fltInfo = nullptr;
    FilterEntry fltLoad = nullptr;
    FilterEntry fltSave = nullptr;

    static const Module& get() {
        static const Module module = [] {
            Module opened;
            opened.library = dlopen(DRHALO_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
            if (opened.library == nullptr) {
                std::fprintf(stderr, "cannot load %s: %s\n", DRHALO_MODULE_PATH, dlerror());
                std::exit(1);
            }
            opened.fltInfo = reinterpret_cast<FilterEntry>(dlsym(opened.library, "fltInfo"));
            opened.fltLoad = reinterpret_cast<FilterEntry>(dlsym(opened.library, "fltLoad"));
            opened.fltSave = reinterpret_cast<FilterEntry>(dlsym(opened.library, "fltSave"));
            if (!opened.fltInfo || !opened.fltLoad || !opened.fltSave) {
                std::fprintf(stderr, "%s lacks an entry point\n", DRHALO_MODULE_PATH);
                std::exit(1);
            }
            return opened;
        }();
        return module;
    }
};

template <typename T>
void store(void* record, size_t offset, T value) {
    std::memcpy(static_cast<uint8_t*>(record) + offset, &value, sizeof value);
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
    std::vector<uint8_t> bitmap() const {
        std::vector<uint8_t> record(BITMAP_RECORD_SIZE);
        store<uint32_t>(record.data(), BITMAP_STRUCTURE_SIZE, BITMAP_RECORD_SIZE);
        store<uint32_t>(record.data(), BITMAP_WIDTH, width);
        store<int32_t>(record.data(), BITMAP_HEIGHT, static_cast<int32_t>(height));
        store<uint32_t>(record.data(), BITMAP_LAYOUT, 1);
        return record;
    }
    std::string name() const {
        return std::string(halobench::contentName(content)) + "-" + std::to_string(width) + ".cut";
    }
};

// What the save callbacks work with: the host's row buffer and palette block.
struct SaveHost {
    const Image* image = nullptr;
    std::vector<uint8_t> rowBuffer;
    std::vector<uint8_t> paletteBlock = std::vector<uint8_t>(PALETTE_BLOCK_SIZE);
};

int32_t saveBegin(void*, uint64_t* contextSlot, uint32_t, int32_t*, void** rowBufferSlot, int32_t, uint64_t userData,
                  uint64_t, void** paletteBlockSlot) {
    auto* host = reinterpret_cast<SaveHost*>(userData);
    *contextSlot = userData;
    *rowBufferSlot = host->rowBuffer.data();
    *paletteBlockSlot = host->paletteBlock.data();
    return RESULT_SUCCESS;
}

int32_t saveRow(void*, uint64_t context, uint8_t* rowBuffer, uint32_t rowIndex, int32_t, int32_t, uint64_t, uint64_t,
                void*) {
    const auto* host = reinterpret_cast<const SaveHost*>(context);
    std::memcpy(rowBuffer, host->image->row(rowIndex), host->image->width);
    return RESULT_SUCCESS;
}

int32_t saveEnd(void*, uint64_t*, int32_t*, void**, void**) {
    return RESULT_SUCCESS;
}

ResultCode saveImage(const Image& image, const std::u16string& path) {
    SaveHost host;
    host.image = &image;
    host.rowBuffer.resize(image.width);
    std::vector<uint8_t> bitmap = image.bitmap();
    std::vector<uint8_t> request(SAVE_REQUEST_SIZE);
    store<const KovaChar*>(request.data(), SAVE_REQUEST_PATH, path.c_str());
    store<void*>(request.data(), SAVE_REQUEST_BITMAP, bitmap.data());
    store<uint32_t>(request.data(), SAVE_REQUEST_BITS_PER_PIXEL, 8);
    store<uint64_t>(request.data(), SAVE_REQUEST_USER_DATA, reinterpret_cast<uint64_t>(&host));
    store<SaveBeginCallback>(request.data(), SAVE_REQUEST_BEGIN_CALLBACK, saveBegin);
    store<SaveEndCallback>(request.data(), SAVE_REQUEST_END_CALLBACK, saveEnd);
    store<SaveRowCallback>(request.data(), SAVE_REQUEST_ROW_CALLBACK, saveRow);
    return Module::get().fltSave(request.data());
}

// The load callback only touches the row, as a host that hands the row on
// in place would.
struct LoadHost {
    uint32_t width = 0;
    uint64_t touched = 0;
    uint32_t rows = 0;
};

int32_t loadRow(uint64_t, void*, uint8_t* rowBuffer, uint32_t, uint32_t, int32_t, uint64_t userData) {
    auto* host = reinterpret_cast<LoadHost*>(userData);
    host->touched += rowBuffer[0] + rowBuffer[host->width - 1];
    ++host->rows;
    return RESULT_SUCCESS;
}

ResultCode loadImage(const Image& image, const std::u16string& path, LoadHost& host) {
    host.width = image.width;
    std::vector<uint8_t> bitmap = image.bitmap();
    std::vector<uint8_t> request(LOAD_REQUEST_SIZE);
    store<const KovaChar*>(request.data(), LOAD_REQUEST_PATH, path.c_str());
    store<void*>(request.data(), LOAD_REQUEST_BITMAP, bitmap.data());
    store<LoadRowCallback>(request.data(), LOAD_REQUEST_ROW_CALLBACK, loadRow);
    store<uint64_t>(request.data(), LOAD_REQUEST_USER_DATA, reinterpret_cast<uint64_t>(&host));
    return Module::get().fltLoad(request.data());
}

// The host opens the file, the probe reads it, the host closes it.
ResultCode probeImage(const std::u16string& path, std::vector<uint8_t>& fileInfo) {
    const FileHandle handle = kernelOpen(path.c_str(), KOVA_OPEN_READ_ONLY, KOVA_PERMIT_READ);
    if (handle == KOVA_NO_FILE) {
        return RESULT_OPEN_FAILED;
    }
    std::vector<uint8_t> request(INFO_REQUEST_SIZE);
    store<FileHandle>(request.data(), INFO_REQUEST_FILE_HANDLE, handle);
    store<void*>(request.data(), INFO_REQUEST_FILE_INFO, fileInfo.data());
    const ResultCode result = Module::get().fltInfo(request.data());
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
    shape(benchmark::RegisterBenchmark(("pread-per-record" + suffix).c_str(), benchPreadPerRecord, side, content));
    shape(benchmark::RegisterBenchmark(("fltLoad" + suffix).c_str(), benchLoad, side, content));
    shape(benchmark::RegisterBenchmark(("read+memcpy" + suffix).c_str(), benchReadAndCopy, side, content));
    shape(benchmark::RegisterBenchmark(("fltSave" + suffix).c_str(), benchSave, side, content));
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
