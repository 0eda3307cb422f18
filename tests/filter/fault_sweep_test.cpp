// Fault sweeps across the three entry points: every allocation failing,
// every kernel call and every callback throwing, every read cut short or
// failing, every seek failing, every write cut short, and every single-byte
// change and truncation of small sound CUT and PAL files. Each case must end
// in a documented result with nothing held: no kernel block, no handle but
// the host's own.
//
// What each case expects is taken from a clean run of the same operation
// (its rows, its calls and the handles they went to), never written out.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "toolkit.hpp"

namespace {

using halotest::Bytes;
using halotest::CutBuilder;
using halotest::Palette;
using kova::test::Call;
using kova::test::Fault;
using kova::test::InjectedFault;
using kova::test::Op;

const std::u16string kImagePath = halotest::memPath(u"sweep/image.cut");
const std::u16string kPalettePath = halotest::memPath(u"sweep/image.PAL");
const std::u16string kSavePath = halotest::memPath(u"sweep/saved.cut");
const std::u16string kSavePalettePath = halotest::memPath(u"sweep/saved.PAL");

// A host's own exception, thrown from its callbacks.
struct HostError : std::runtime_error {
    HostError() : std::runtime_error("host callback failed") {}
};

// Small sound CUT files, between them every kind of packet: runs and
// literals, an empty run, an empty literal, both terminators, a short row
// and a row of the terminator alone.
struct SoundFile {
    const char* name;
    Bytes bytes;
    bool passesProbe = true;  // a row of the terminator alone fails the probe's framing walk
};

std::vector<SoundFile> soundFiles() {
    return {
        {"3x2 runs and a literal", CutBuilder(3, 2).row({0x82, 0x05, 0x81, 0x06, 0x00}).row({0x03, 0x07, 0x08, 0x09, 0x00}).bytes()},
        {"5x3 short row, terminator 80, empty packets",
         CutBuilder(5, 3)
             .row({0x83, 0x01, 0x02, 0x02, 0x03, 0x00})
             .row({0x81, 0x07, 0x80, 0x09, 0x80})
             .row({0x05, 0x09, 0x08, 0x07, 0x06, 0x05, 0x00, 0x00})
             .bytes()},
        {"4x1 a literal and a run", CutBuilder(4, 1).row({0x02, 0x01, 0x02, 0x82, 0x03, 0x00}).bytes()},
        {"2x3 with a row of the terminator alone",
         CutBuilder(2, 3).row({0x02, 0x0A, 0x0B, 0x00}).row({0x80}).row({0x82, 0x0C, 0x00}).bytes(), false},
    };
}

// The outcome of one call of an entry point.
struct Outcome {
    ResultCode result = 0;
    bool threw = false;              // an exception reached the host
    std::vector<Bytes> rows;         // load: rows delivered
    uint32_t paletteState = 0;       // load: the bitmap's palette state
    Palette palette{};               // load: the bitmap's palette
    std::vector<std::string> events; // save: the callbacks in order
    Bytes info;                      // probe: the FileInfo
    std::size_t handlesDuring = 0;   // probe: handles open before the host closes its own
    std::vector<Call> log;           // the kernel calls, in a clean run
};

std::string where(Op op, uint32_t nth, const char* fault) {
    return std::string(kova::test::opName(op)) + " call " + std::to_string(nth) + " " + fault;
}

// Nothing held after a case: no block, no handle.
void expectNothingHeld() {
    const auto blocks = kova::test::liveBlocks();
    EXPECT_TRUE(blocks.empty()) << blocks.size() << " blocks left, the first from line "
                                << (blocks.empty() ? 0 : blocks.front().line);
    EXPECT_EQ(kova::test::openHandleCount(), 0u) << "handles left open";
}

// The kernel calls of one run, in order, with the count of each operation.
struct CleanRun {
    Outcome outcome;
    std::vector<Call> log;
};

class FaultSweep : public halotest::KernelTest {
protected:
    // fltInfo on `file` as a host makes it: opened, probed, closed. `arm`
    // runs after the host's open, so that only the probe's calls count.
    Outcome probeFile(const Bytes& file, const std::function<void()>& arm = {}) {
        Outcome out;
        const FileHandle handle = openMemory(kImagePath, file);
        EXPECT_GT(handle, 0);
        kova::test::reset();
        armAndLog(arm);
        ++runs_;
        try {
            out.result = halotest::probe(handle, out.info);
        } catch (const InjectedFault&) {
            out.threw = true;
        }
        out.handlesDuring = kova::test::openHandleCount();
        takeLog(out);
        kernelClose(handle);
        return out;
    }

    // fltLoad of kImagePath; `onRow` may refuse or throw.
    Outcome loadFile(const std::function<void()>& arm = {},
                     const std::function<int32_t(uint32_t)>& onRow = {}) {
        kova::test::reset();
        armAndLog(arm);
        ++runs_;
        halotest::LoadOutcome load = halotest::loadImage(kImagePath, onRow);
        Outcome out;
        takeLog(out);
        out.result = load.result;
        out.rows = std::move(load.rows);
        out.paletteState = halotest::bitmapPaletteState(load.bitmap);
        out.palette = halotest::bitmapPalette(load.bitmap);
        return out;
    }

    // fltSave of `image` to kSavePath, both files new.
    Outcome saveFile(const halotest::Image& image, const halotest::SaveHooks& hooks = {},
                     const std::function<void()>& arm = {}) {
        halotest::clearMemoryFiles();
        kova::test::reset();
        armAndLog(arm);
        ++runs_;
        Outcome out;
        auto events = std::make_shared<std::vector<std::string>>();
        halotest::SaveHooks recorded = hooks;
        // The hooks see each callback; a throwing hook throws from inside it.
        recorded.begin = [events, hooks] {
            events->push_back("begin");
            return hooks.begin ? hooks.begin() : RESULT_SUCCESS;
        };
        recorded.row = [events, hooks](uint32_t row) {
            events->push_back("row " + std::to_string(row));
            return hooks.row ? hooks.row(row) : RESULT_SUCCESS;
        };
        recorded.endChangesValue = [events, hooks](int32_t* value) {
            events->push_back("end");
            if (hooks.endChangesValue) {
                hooks.endChangesValue(value);
            }
        };
        try {
            out.result = halotest::saveImage(kSavePath, image, recorded).result;
        } catch (const InjectedFault&) {
            out.threw = true;
        } catch (const HostError&) {
            out.threw = true;
        }
        takeLog(out);
        out.events = *events;
        return out;
    }

    // Runs an operation with no fault and keeps its kernel calls.
    template <typename Run>
    CleanRun cleanRun(Run&& run) {
        logNext_ = true;
        CleanRun clean;
        clean.outcome = run();
        logNext_ = false;
        clean.log = std::move(clean.outcome.log);
        return clean;
    }

    // Each sound file in memory, without and with a PAL file (colours from
    // `paletteSeed`), handed to `sweep` with its clean load.
    template <typename Sweep>
    void forEachLoadSubject(uint32_t paletteSeed, Sweep&& sweep) {
        for (const bool withPalette : {false, true}) {
            for (const SoundFile& file : soundFiles()) {
                SCOPED_TRACE(std::string(file.name) + (withPalette ? ", with a PAL file" : ", no PAL file"));
                halotest::clearMemoryFiles();
                halotest::putMemoryFile(kImagePath, file.bytes);
                if (withPalette) {
                    putPalette(halotest::testPalette(paletteSeed));
                }
                const CleanRun clean = cleanRun([&] { return loadFile(); });
                ASSERT_EQ(clean.outcome.result, RESULT_SUCCESS);
                sweep(clean, withPalette);
            }
        }
    }

    // The (op, nth) of every call in a clean run's log, for the ops given.
    static std::vector<std::pair<Call, uint32_t>> callsOf(const std::vector<Call>& log, std::set<Op> ops) {
        std::map<Op, uint32_t> seen;
        std::vector<std::pair<Call, uint32_t>> calls;
        for (const Call& call : log) {
            const uint32_t nth = ++seen[call.op];
            if (ops.count(call.op) != 0) {
                calls.emplace_back(call, nth);
            }
        }
        return calls;
    }

    // Arms the case's faults on a fresh count, so that the nth call of an
    // operation is the subject's own nth.
    void armAndLog(const std::function<void()>& arm) {
        if (arm) {
            arm();
        }
        if (logNext_) {
            kova::test::startLog();
        }
    }

    void takeLog(Outcome& out) {
        if (logNext_) {
            out.log = kova::test::takeLog();
        }
        kova::test::reset();
    }

    bool logNext_ = false;
    std::size_t runs_ = 0;  // entry point calls made, reported with the test

    void TearDown() override {
        RecordProperty("entry_point_calls", static_cast<int>(runs_));
        KernelTest::TearDown();
    }

    void putPalette(const Palette& palette) { halotest::putMemoryFile(kPalettePath, halotest::palFileBytes(palette)); }
};

// A delivered row list must be a prefix of the sound file's rows: no row is
// made up, none is skipped.
void expectPrefixOf(const std::vector<Bytes>& rows, const std::vector<Bytes>& all) {
    ASSERT_LE(rows.size(), all.size());
    EXPECT_EQ(rows, std::vector<Bytes>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(rows.size())));
}

bool untouchedInfo(const Bytes& info) {
    for (const uint8_t byte : info) {
        if (byte != 0xA5) {
            return false;
        }
    }
    return true;
}

halotest::Image saveSubject() {
    return halotest::randomImage(9, 4, 77, 3);
}

// ---------------------------------------------------------------------------
// Allocation failures.

TEST_F(FaultSweep, EveryAllocationOfAProbeFailing) {
    for (const SoundFile& file : soundFiles()) {
        SCOPED_TRACE(file.name);
        const CleanRun clean = cleanRun([&] { return probeFile(file.bytes); });
        ASSERT_EQ(clean.outcome.result, file.passesProbe ? RESULT_SUCCESS : RESULT_INVALID_FILE);
        if (!file.passesProbe) {
            continue;
        }
        const auto allocations = callsOf(clean.log, {Op::Alloc});
        ASSERT_FALSE(allocations.empty());
        for (const auto& [call, nth] : allocations) {
            SCOPED_TRACE(where(Op::Alloc, nth, "fails"));
            const Outcome out = probeFile(file.bytes, [n = nth] { kova::test::injectFault(Op::Alloc, n, Fault::Fail); });
            EXPECT_EQ(out.result, RESULT_INVALID_FILE);
            EXPECT_TRUE(untouchedInfo(out.info));
            EXPECT_EQ(out.handlesDuring, 1u) << "the probe closed or opened a handle";
            expectNothingHeld();
        }
    }
}

// The row buffer or a packet buffer failing ends the load with no memory,
// after the rows before it; the palette's own buffer failing leaves the
// palette alone and the load goes on.
TEST_F(FaultSweep, EveryAllocationOfALoadFailing) {
    forEachLoadSubject(9, [&](const CleanRun& clean, bool withPalette) {
        for (const auto& [call, nth] : callsOf(clean.log, {Op::Alloc})) {
            SCOPED_TRACE(where(Op::Alloc, nth, "fails"));
            const bool paletteBuffer = call.count * call.size == 1024 && withPalette;
            const Outcome out = loadFile([n = nth] { kova::test::injectFault(Op::Alloc, n, Fault::Fail); });
            if (paletteBuffer) {
                EXPECT_EQ(out.result, RESULT_SUCCESS);
                EXPECT_EQ(out.rows, clean.outcome.rows);
                EXPECT_EQ(out.paletteState, uint32_t{BITMAP_PALETTE_NONE});
            } else {
                EXPECT_EQ(out.result, RESULT_NO_MEMORY);
                EXPECT_LT(out.rows.size(), clean.outcome.rows.size());
                expectPrefixOf(out.rows, clean.outcome.rows);
            }
            expectNothingHeld();
        }
    });
}

TEST_F(FaultSweep, EveryAllocationOfASaveFailing) {
    const halotest::Image image = saveSubject();
    const CleanRun clean = cleanRun([&] { return saveFile(image); });
    ASSERT_EQ(clean.outcome.result, RESULT_SUCCESS);
    const auto allocations = callsOf(clean.log, {Op::Alloc});
    ASSERT_FALSE(allocations.empty());
    for (const auto& [call, nth] : allocations) {
        SCOPED_TRACE(where(Op::Alloc, nth, "fails"));
        const Outcome out = saveFile(image, {}, [n = nth] { kova::test::injectFault(Op::Alloc, n, Fault::Fail); });
        EXPECT_EQ(out.result, RESULT_NO_MEMORY);
        EXPECT_EQ(out.events, (std::vector<std::string>{"begin", "end"}));
        EXPECT_EQ(halotest::memoryFile(kSavePath).value_or(Bytes{1}), Bytes{}) << "bytes were written";
        EXPECT_FALSE(halotest::memoryFile(kSavePalettePath).has_value());
        expectNothingHeld();
    }
}

// ---------------------------------------------------------------------------
// Exceptions.

// The load's guard turns an exception from any kernel call into an invalid
// file, wherever it comes from: the image, the palette step, a release.
TEST_F(FaultSweep, EveryKernelCallOfALoadThrowing) {
    forEachLoadSubject(4, [&](const CleanRun& clean, bool /*withPalette*/) {
        for (const auto& [call, nth] : callsOf(clean.log, {Op::Open, Op::Close, Op::Read, Op::Seek, Op::Alloc,
                                                           Op::Free, Op::SetPalette, Op::DefaultPalette})) {
            SCOPED_TRACE(where(call.op, nth, "throws"));
            const Outcome out = loadFile([op = call.op, n = nth] { kova::test::injectFault(op, n, Fault::Throw); });
            EXPECT_EQ(out.result, RESULT_INVALID_FILE);
            expectPrefixOf(out.rows, clean.outcome.rows);
            expectNothingHeld();
        }
    });
}

TEST_F(FaultSweep, EveryRowCallbackOfALoadThrowing) {
    for (const SoundFile& file : soundFiles()) {
        SCOPED_TRACE(file.name);
        halotest::putMemoryFile(kImagePath, file.bytes);
        const Outcome clean = loadFile();
        ASSERT_EQ(clean.result, RESULT_SUCCESS);
        for (uint32_t failing = 0; failing < clean.rows.size(); ++failing) {
            SCOPED_TRACE("row " + std::to_string(failing) + " throws");
            const Outcome out = loadFile({}, [failing](uint32_t row) -> int32_t {
                if (row == failing) {
                    throw HostError();
                }
                return RESULT_SUCCESS;
            });
            EXPECT_EQ(out.result, RESULT_INVALID_FILE);
            EXPECT_EQ(out.rows.size(), failing + 1u) << "rows after the throwing one were delivered";
            expectPrefixOf(out.rows, clean.rows);
            expectNothingHeld();
        }
    }
}

// fltInfo has no guard: the exception reaches the host, the host's handle is
// still open and every buffer of the probe is released.
TEST_F(FaultSweep, EveryKernelCallOfAProbeThrowing) {
    for (const SoundFile& file : soundFiles()) {
        SCOPED_TRACE(file.name);
        const CleanRun clean = cleanRun([&] { return probeFile(file.bytes); });
        ASSERT_EQ(clean.outcome.result, file.passesProbe ? RESULT_SUCCESS : RESULT_INVALID_FILE);
        if (!file.passesProbe) {
            continue;
        }
        const auto calls = callsOf(clean.log, {Op::Read, Op::Seek, Op::Alloc, Op::Free});
        ASSERT_FALSE(calls.empty());
        for (const auto& [call, nth] : calls) {
            SCOPED_TRACE(where(call.op, nth, "throws"));
            const Outcome out = probeFile(file.bytes, [op = call.op, n = nth] { kova::test::injectFault(op, n, Fault::Throw); });
            EXPECT_TRUE(out.threw) << "the exception did not reach the host";
            EXPECT_TRUE(untouchedInfo(out.info));
            EXPECT_EQ(out.handlesDuring, 1u);
            expectNothingHeld();
        }
    }
}

// fltSave has no guard either: the exception reaches the host after the
// owners released the encode buffer and closed both files, and once begin
// has succeeded, end runs exactly once on the way out.
TEST_F(FaultSweep, EveryKernelCallOfASaveThrowing) {
    const halotest::Image image = saveSubject();
    const CleanRun clean = cleanRun([&] { return saveFile(image); });
    ASSERT_EQ(clean.outcome.result, RESULT_SUCCESS);
    const auto calls = callsOf(clean.log, {Op::Open, Op::Close, Op::Write, Op::Alloc, Op::Free, Op::ConvertBitmap});
    ASSERT_FALSE(calls.empty());
    for (const auto& [call, nth] : calls) {
        SCOPED_TRACE(where(call.op, nth, "throws"));
        const Outcome out = saveFile(image, {}, [op = call.op, n = nth] { kova::test::injectFault(op, n, Fault::Throw); });
        EXPECT_TRUE(out.threw);
        const bool began = !out.events.empty();
        EXPECT_EQ(std::count(out.events.begin(), out.events.end(), "end"), began ? 1 : 0);
        if (began) {
            EXPECT_EQ(out.events.back(), "end") << "a callback ran after end";
        }
        expectNothingHeld();
    }
}

TEST_F(FaultSweep, EveryCallbackOfASaveThrowing) {
    const halotest::Image image = saveSubject();
    struct Case {
        std::string name;
        halotest::SaveHooks hooks;
        bool endRuns;
    };
    std::vector<Case> cases;
    halotest::SaveHooks begin;
    begin.begin = []() -> int32_t { throw HostError(); };
    cases.push_back({"begin throws", begin, false});
    for (int32_t failing = 0; failing < image.height; ++failing) {
        halotest::SaveHooks row;
        row.row = [failing](uint32_t index) -> int32_t {
            if (index == static_cast<uint32_t>(failing)) {
                throw HostError();
            }
            return RESULT_SUCCESS;
        };
        cases.push_back({"row " + std::to_string(failing) + " throws", row, true});
    }
    halotest::SaveHooks end;
    end.endChangesValue = [](int32_t*) { throw HostError(); };
    cases.push_back({"end throws", end, true});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome out = saveFile(image, c.hooks);
        EXPECT_TRUE(out.threw);
        EXPECT_EQ(std::count(out.events.begin(), out.events.end(), "end"), c.endRuns ? 1 : 0);
        expectNothingHeld();
    }
}

// ---------------------------------------------------------------------------
// Reads, seeks and writes that fail or come up short.

// A failed read anywhere fails the probe. A short read or a failed seek may
// leave the probe looking at other bytes, but the result is still one of its
// two, a success still reports the file's own header, and the host's handle
// stays open.
TEST_F(FaultSweep, ProbeReadsShortOrFailingAndSeeksFailing) {
    for (const SoundFile& file : soundFiles()) {
        SCOPED_TRACE(file.name);
        const CleanRun clean = cleanRun([&] { return probeFile(file.bytes); });
        ASSERT_EQ(clean.outcome.result, file.passesProbe ? RESULT_SUCCESS : RESULT_INVALID_FILE);
        if (!file.passesProbe) {
            continue;
        }
        for (const auto& [call, nth] : callsOf(clean.log, {Op::Read, Op::Seek})) {
            std::vector<Fault> faults = {Fault::Fail};
            if (call.op == Op::Read) {
                faults.push_back(Fault::Short);
            }
            for (const Fault fault : faults) {
                SCOPED_TRACE(where(call.op, nth, fault == Fault::Short ? "short" : "fails"));
                const Outcome out = probeFile(file.bytes, [op = call.op, n = nth, fault] { kova::test::injectFault(op, n, fault); });
                EXPECT_TRUE(out.result == RESULT_SUCCESS || out.result == RESULT_INVALID_FILE) << out.result;
                if (call.op == Op::Read && fault == Fault::Fail) {
                    EXPECT_EQ(out.result, RESULT_INVALID_FILE);
                }
                if (out.result == RESULT_SUCCESS) {
                    EXPECT_EQ(0, std::memcmp(out.info.data() + FILE_INFO_WIDTH, clean.outcome.info.data() + FILE_INFO_WIDTH, 8));
                } else {
                    EXPECT_TRUE(untouchedInfo(out.info));
                }
                EXPECT_EQ(out.handlesDuring, 1u);
                expectNothingHeld();
            }
        }
    }
}

// In a load, a short or failed read of the header is an invalid file, of a
// row record a bad row; of the PAL file it leaves the palette alone and the
// load goes on. The seek to the start cannot fail a load that is at the start.
TEST_F(FaultSweep, LoadReadsShortOrFailingAndSeeksFailing) {
    for (const SoundFile& file : soundFiles()) {
        SCOPED_TRACE(file.name);
        halotest::clearMemoryFiles();
        halotest::putMemoryFile(kImagePath, file.bytes);
        putPalette(halotest::testPalette(6));
        const CleanRun clean = cleanRun([&] { return loadFile(); });
        ASSERT_EQ(clean.outcome.result, RESULT_SUCCESS);
        ASSERT_EQ(clean.log.front().op, Op::Open);
        const FileHandle image = clean.log.front().result;
        bool headerRead = false;
        for (const auto& [call, nth] : callsOf(clean.log, {Op::Read, Op::Seek})) {
            const bool isHeader = call.op == Op::Read && call.handle == image && !headerRead;
            headerRead = headerRead || isHeader;
            std::vector<Fault> faults = {Fault::Fail};
            if (call.op == Op::Read) {
                faults.push_back(Fault::Short);
            }
            for (const Fault fault : faults) {
                SCOPED_TRACE(where(call.op, nth, fault == Fault::Short ? "short" : "fails"));
                const Outcome out = loadFile([op = call.op, n = nth, fault] { kova::test::injectFault(op, n, fault); });
                if (call.op == Op::Seek || call.handle != image) {
                    EXPECT_EQ(out.result, RESULT_SUCCESS);
                    EXPECT_EQ(out.rows, clean.outcome.rows);
                    if (call.op == Op::Read) {
                        EXPECT_EQ(out.paletteState, uint32_t{BITMAP_PALETTE_NONE});
                    }
                } else {
                    EXPECT_EQ(out.result, isHeader ? RESULT_INVALID_FILE : RESULT_BAD_ROW);
                    EXPECT_LT(out.rows.size(), clean.outcome.rows.size());
                    expectPrefixOf(out.rows, clean.outcome.rows);
                }
                expectNothingHeld();
            }
        }
    }
}

// A write of the image that comes up short or fails ends the save as failed:
// a host must not take a cut file for a saved one. The PAL file's writes are
// not looked at. Either way end runs once and both files are closed.
TEST_F(FaultSweep, SaveWritesShortOrFailing) {
    const halotest::Image image = saveSubject();
    const CleanRun clean = cleanRun([&] { return saveFile(image); });
    ASSERT_EQ(clean.outcome.result, RESULT_SUCCESS);
    ASSERT_EQ(clean.log.front().op, Op::Open);
    const FileHandle imageHandle = clean.log.front().result;
    const auto writes = callsOf(clean.log, {Op::Write});
    ASSERT_FALSE(writes.empty());
    for (const auto& [call, nth] : writes) {
        for (const Fault fault : {Fault::Short, Fault::Fail}) {
            SCOPED_TRACE(where(Op::Write, nth, fault == Fault::Short ? "short" : "fails"));
            const Outcome out = saveFile(image, {}, [n = nth, fault] { kova::test::injectFault(Op::Write, n, fault); });
            EXPECT_FALSE(out.threw);
            EXPECT_EQ(out.result, call.handle == imageHandle ? RESULT_INVALID_FILE : RESULT_SUCCESS);
            EXPECT_EQ(std::count(out.events.begin(), out.events.end(), "end"), 1);
            EXPECT_EQ(out.events.back(), "end");
            expectNothingHeld();
        }
    }
}

// ---------------------------------------------------------------------------
// Damaged files.

// Every byte of each sound file replaced by each of its 255 other values:
// probe and load each give one of their codes and hold nothing afterwards. A
// file that passes the probe has a first row that the load delivers; a load
// that succeeds delivers every row of the header's height.
TEST_F(FaultSweep, EverySingleByteChangeOfACutFile) {
    for (const SoundFile& file : soundFiles()) {
        SCOPED_TRACE(file.name);
        for (std::size_t at = 0; at < file.bytes.size(); ++at) {
            for (int value = 0; value < 256; ++value) {
                if (value == file.bytes[at]) {
                    continue;
                }
                Bytes changed = file.bytes;
                changed[at] = static_cast<uint8_t>(value);
                SCOPED_TRACE("byte " + std::to_string(at) + " = " + std::to_string(value));
                const Outcome probed = probeFile(changed);
                ASSERT_TRUE(probed.result == RESULT_SUCCESS || probed.result == RESULT_INVALID_FILE) << probed.result;
                expectNothingHeld();
                halotest::putMemoryFile(kImagePath, changed);
                const Outcome loaded = loadFile();
                ASSERT_TRUE(loaded.result == RESULT_SUCCESS || loaded.result == RESULT_BAD_ROW ||
                            loaded.result == RESULT_INVALID_FILE)
                    << loaded.result;
                const uint32_t height = changed[2] | (changed[3] << 8);
                if (probed.result == RESULT_SUCCESS) {
                    EXPECT_GE(loaded.rows.size(), 1u) << "the probe passed a first row that the load refused";
                }
                if (loaded.result == RESULT_SUCCESS) {
                    EXPECT_EQ(loaded.rows.size(), height);
                }
                expectNothingHeld();
                if (HasFatalFailure()) {
                    return;
                }
            }
        }
    }
}

// Every prefix of each sound file: the probe gives one of its codes, and
// fails while the first record is not whole (later records are only sought
// over, so a prefix that cuts one of them may pass); the load never succeeds,
// and delivers only rows of the whole file, in order.
TEST_F(FaultSweep, EveryTruncationOfACutFile) {
    for (const SoundFile& file : soundFiles()) {
        SCOPED_TRACE(file.name);
        halotest::putMemoryFile(kImagePath, file.bytes);
        const Outcome whole = loadFile();
        ASSERT_EQ(whole.result, RESULT_SUCCESS);
        const std::size_t firstRecordEnd = 8u + (file.bytes[6] | (file.bytes[7] << 8));
        for (std::size_t length = 0; length < file.bytes.size(); ++length) {
            SCOPED_TRACE("first " + std::to_string(length) + " bytes");
            const Bytes cut(file.bytes.begin(), file.bytes.begin() + static_cast<std::ptrdiff_t>(length));
            const Outcome probed = probeFile(cut);
            EXPECT_TRUE(probed.result == RESULT_SUCCESS || probed.result == RESULT_INVALID_FILE) << probed.result;
            if (length < firstRecordEnd || !file.passesProbe) {
                EXPECT_EQ(probed.result, RESULT_INVALID_FILE);
            }
            expectNothingHeld();
            halotest::putMemoryFile(kImagePath, cut);
            const Outcome loaded = loadFile();
            EXPECT_EQ(loaded.result, length < 6 ? RESULT_INVALID_FILE : RESULT_BAD_ROW);
            expectPrefixOf(loaded.rows, whole.rows);
            expectNothingHeld();
        }
    }
}

// The colour component that byte `at` of a PAL file holds the low byte of,
// as the index of the component in a palette of quads; none for the header,
// high bytes and filler.
std::optional<std::size_t> quadByteAt(std::size_t at) {
    for (uint32_t colour = 0; colour < 256; ++colour) {
        const uint32_t entry = halotest::palEntryOffset(colour);
        // red, green and blue at 0, 2 and 4 of the entry; quads hold blue,
        // green, red.
        for (const auto& [offset, quadByte] : {std::pair{0u, 2u}, std::pair{2u, 1u}, std::pair{4u, 0u}}) {
            if (at == entry + offset) {
                return colour * 4u + quadByte;
            }
        }
    }
    return std::nullopt;
}

// Every truncation of a sound PAL file, and every bit of each of its bytes
// flipped, and each byte set to 00 and FF: the load's result never changes.
// A cut file or a wrong identifier or type leaves the palette alone; any
// other change reaches exactly the colour component that the byte holds.
TEST_F(FaultSweep, EveryTruncationAndByteChangeOfAPalFile) {
    const Palette palette = halotest::testPalette(12);
    const Bytes sound = halotest::palFileBytes(palette);
    const SoundFile image = soundFiles().front();
    halotest::putMemoryFile(kImagePath, image.bytes);
    halotest::putMemoryFile(kPalettePath, sound);
    const Outcome clean = loadFile();
    ASSERT_EQ(clean.result, RESULT_SUCCESS);
    ASSERT_EQ(clean.paletteState, uint32_t{BITMAP_PALETTE_SET});

    // Bytes the reader consumes: the header, the entries and the filler up to
    // the last entry.
    std::size_t consumed = 0;
    for (std::size_t length = 0; length < sound.size(); ++length) {
        SCOPED_TRACE("first " + std::to_string(length) + " bytes");
        halotest::putMemoryFile(kPalettePath, Bytes(sound.begin(), sound.begin() + static_cast<std::ptrdiff_t>(length)));
        const Outcome out = loadFile();
        EXPECT_EQ(out.result, RESULT_SUCCESS);
        EXPECT_EQ(out.rows, clean.rows);
        if (out.paletteState == BITMAP_PALETTE_SET) {
            EXPECT_EQ(0, std::memcmp(out.palette.data(), clean.palette.data(), sizeof(Palette)));
            consumed = consumed == 0 ? length : consumed;
        } else {
            EXPECT_EQ(out.paletteState, uint32_t{BITMAP_PALETTE_NONE});
            EXPECT_EQ(consumed, 0u) << "a shorter file was accepted than this one";
        }
        expectNothingHeld();
    }
    EXPECT_EQ(consumed, halotest::palEntryOffset(255) + 6u) << "the shortest file accepted is not the one ending with entry 255";

    for (std::size_t at = 0; at < sound.size(); ++at) {
        std::set<uint8_t> values = {0x00, 0xFF};
        for (int bit = 0; bit < 8; ++bit) {
            values.insert(static_cast<uint8_t>(sound[at] ^ (1u << bit)));
        }
        values.erase(sound[at]);
        for (const uint8_t value : values) {
            SCOPED_TRACE("byte " + std::to_string(at) + " = " + std::to_string(value));
            Bytes changed = sound;
            changed[at] = value;
            halotest::putMemoryFile(kPalettePath, changed);
            const Outcome out = loadFile();
            ASSERT_EQ(out.result, RESULT_SUCCESS);
            EXPECT_EQ(out.rows, clean.rows);
            const bool identifying = at == 0 || at == 1 || at == 6 || at == 7;
            if (identifying) {
                EXPECT_EQ(out.paletteState, uint32_t{BITMAP_PALETTE_NONE});
            } else {
                ASSERT_EQ(out.paletteState, uint32_t{BITMAP_PALETTE_SET});
                Palette want = clean.palette;
                if (const auto component = quadByteAt(at)) {
                    reinterpret_cast<uint8_t*>(want.data())[*component] = value;
                }
                EXPECT_EQ(0, std::memcmp(out.palette.data(), want.data(), sizeof(Palette)));
            }
            expectNothingHeld();
        }
    }
}

}  // namespace
