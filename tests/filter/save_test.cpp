// fltSave through the module, as a host calls it: the order of work, every
// failure exit, the bytes of the file, and what each exit leaves behind.

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "toolkit.hpp"

namespace halotest {
namespace {

using kova::test::Call;
using kova::test::Fault;
using kova::test::Op;

// Written by beginCallback into the saver's context slot and expected back in the row and end
// callbacks. Both 32-bit halves are non-zero, so a saver that carried the context through a 32-bit
// variable would fail the comparison.
constexpr uint64_t kContextValue = 0xC0DE0000C0DE0001ull;
// Placed in the request by buildRecords and compared in the begin and row callbacks. The end
// callback receives neither user data value, which is why it has to find its host through
// currentHost.
constexpr uint64_t kUserData2 = 0x0123456789ABCDEFull;
// The value in the request when fltSave starts. Begin sees it through a pointer, and row 0
// receives it unless begin or the test has put another value there first.
constexpr int32_t kInitialCallbackValue = 17;

// An exception of the host's own, thrown from its callbacks.
struct HostError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The arguments of one begin call. beginCallback fills this by position, so the order of the
// fields must match that initialiser list. callbackValueSeen holds what callbackValue pointed to
// on entry, before onBegin can change it; the pointers themselves are kept for comparing addresses
// with those that the end callback gets.
struct BeginArgs {
    void* bitmap = nullptr;
    uint64_t* contextSlot = nullptr;
    uint32_t bitsPerPixel = 0;
    int32_t* callbackValue = nullptr;
    int32_t callbackValueSeen = 0;
    void** rowBufferSlot = nullptr;
    int32_t one = 0;
    uint64_t userData = 0;
    uint64_t userData2 = 0;
    void** paletteBlockSlot = nullptr;
};

// The arguments of one row call, filled by position in rowCallback. Unlike begin and end, a row
// gets the context and the callback value by value, so no extra field is needed to preserve what
// they were at the time of the call.
struct RowArgs {
    void* bitmap = nullptr;
    uint64_t context = 0;
    uint8_t* rowBuffer = nullptr;
    uint32_t rowIndex = 0;
    int32_t one = 0;
    int32_t callbackValue = 0;
    uint64_t userData = 0;
    uint64_t userData2 = 0;
    void* paletteBlock = nullptr;
};

// The arguments of one end call, filled by position in endCallback. contextSeen is read through
// contextSlot during the call, because the slot belongs to the saver and is not to be read once
// fltSave has returned.
struct EndArgs {
    void* bitmap = nullptr;
    uint64_t* contextSlot = nullptr;
    uint64_t contextSeen = 0;
    int32_t* callbackValue = nullptr;
    void** rowBufferSlot = nullptr;
    void** paletteBlockSlot = nullptr;
};

// Kernel calls made since the last reset: where a callback falls in the log.
std::size_t kernelCallsSoFar() {
    // The sum over the kinds of kernel call equals the number of log entries made so far, provided
    // counting and logging start at the same point, as run arranges. A callback that notes the
    // value n therefore falls just before log entry n.
    std::size_t calls = 0;
    for (int op = 0; op < kova::test::kOpCount; ++op) {
        calls += kova::test::callCount(static_cast<Op>(op));
    }
    return calls;
}

// The kinds of call for which timeline compares call.handle with the companion's handle. Open is
// left out because the handle it yields is in call.result, and Alloc, Free and ConvertBitmap do
// not work on a file.
bool takesHandle(Op op) {
    return op == Op::Close || op == Op::Read || op == Op::Write || op == Op::Seek;
}

// Looks among the in-memory files first and on disk second, so the same checks serve both kinds of
// path. An empty optional means that no file exists, while empty Bytes mean a file that was
// created and holds nothing; the failure table depends on that difference.
std::optional<Bytes> fileAt(const std::u16string& path) {
    if (auto memory = halotest::memoryFile(path)) {
        return memory;
    }
    const std::filesystem::path native(path);
    if (!std::filesystem::exists(native)) {
        return std::nullopt;
    }
    return readFileBytes(native);
}

// One save as a host makes it: the request, the bitmap, the row buffer and
// the palette block, with each callback's arguments recorded and the
// callbacks placed among the kernel's calls.
class SaveHost {
public:
    // The bitmap's dimensions start out as the image's. A test may then change widthField or
    // height before run, so that the bitmap claims another size while the row callback goes on
    // serving rows of image_.
    SaveHost(std::u16string path, Image image) : path_(std::move(path)), image_(std::move(image)) {
        widthField = image_.width;
        height = image_.height;
    }
    // Not copyable: the request holds the addresses of this object, its path and its bitmap, and a
    // copy's request would still point into the original.
    SaveHost(const SaveHost&) = delete;
    SaveHost& operator=(const SaveHost&) = delete;

    // The host's records.
    uint32_t widthField = 0;
    int32_t height = 0;
    // With layout 1 the save makes no ConvertBitmap call; the tests use 0, 2 and 0xFFFFFFFF to
    // bring one about.
    uint32_t layout = 1;
    uint32_t bitsPerPixel = 8;
    // When false, beginCallback stores null in the palette block slot. The save still succeeds,
    // but no companion file is written.
    bool handBackPalette = true;
    // The callbacks' behaviour; any of them may throw.
    std::function<int32_t(int32_t* callbackValue)> onBegin;  // result, 1 when empty
    std::function<int32_t(uint32_t rowIndex)> onRow;         // result, 1 when empty
    // Runs after the end call has been recorded. It has no result of its own, since endCallback
    // returns RESULT_SUCCESS unless this throws.
    std::function<void(int32_t* callbackValue)> onEnd;
    // Kernel faults armed for the save.
    std::vector<std::tuple<Op, uint32_t, Fault>> faults;
    // What the kernel's bitmap conversion does beyond setting the layout.
    std::function<void(void* bitmap)> onConvert;

    // Runs fltSave; an exception from it is collected with the log, then
    // passed on.
    ResultCode run() {
        // The order matters. The records are rebuilt from the public fields, so edits made to the
        // bitmap or the request before run are lost. Faults are armed after the reset, from which
        // their call numbers count. No kernel call may come between reset and startLog, or the
        // positions taken by note would no longer match the log's indices.
        buildRecords();
        kova::test::reset();
        for (const auto& [op, nth, fault] : faults) {
            kova::test::injectFault(op, nth, fault);
        }
        kova::test::setConvertAction(onConvert);
        kova::test::startLog();
        try {
            result_ = Module::get().fltSave(request_.data());
        } catch (...) {
            // Without this the log of a save that throws would be lost, and timeline could not
            // show how it ended. The bare rethrow keeps the exception's type, which the tests
            // catch as HostError or InjectedFault.
            log_ = kova::test::takeLog();
            throw;
        }
        log_ = kova::test::takeLog();
        return result_;
    }

    // The callbacks and the kernel calls in the order they happened. Calls on
    // the companion file appear as one "palette" event; failed opens and
    // allocations say so.
    std::vector<std::string> timeline() const {
        // Merges two records: log_, in call order, and events_, where each callback carries the
        // number of kernel calls made before it. In a plain save the open is entry 0 and begin is
        // noted at 1, so the loop emits "open" at index 0, then flushes "begin" at index 1 ahead
        // of the allocation found there.
        std::vector<std::string> out;
        std::size_t next = 0;
        const auto flush = [&](std::size_t callsBefore) {
            while (next < events_.size() && events_[next].first <= callsBefore) {
                out.push_back(events_[next++].second);
            }
        };
        // An optional and not a reserved number, because 0 can be a real handle here. It is set
        // when a path other than the image's opens and cleared on that file's close, so a later
        // call on a reused handle number is not swallowed as the companion's.
        std::optional<FileHandle> paletteHandle;
        for (std::size_t i = 0; i < log_.size(); ++i) {
            flush(i);
            const Call& call = log_[i];
            // Drops the companion's reads, writes, seeks and close, as the single "palette" event
            // at its open stands for them. The count of companion writes thus has no influence on
            // the expected lists.
            if (paletteHandle && takesHandle(call.op) && call.handle == *paletteHandle) {
                if (call.op == Op::Close) {
                    paletteHandle.reset();
                }
                continue;
            }
            switch (call.op) {
                case Op::Open:
                    if (call.path == path_) {
                        out.push_back(call.result == KOVA_NO_FILE ? "open failed" : "open");
                    } else if (call.result == KOVA_NO_FILE) {
                        out.push_back("palette open failed");
                    } else {
                        paletteHandle = call.result;
                        out.push_back("palette");
                    }
                    break;
                case Op::Write:
                    out.push_back("write " + std::to_string(call.count));
                    break;
                case Op::Alloc:
                    // Gives count by size: the encode buffer of a row of 4 pixels shows as "alloc
                    // 13x1", from 3 x 4 + 1 elements of one byte.
                    out.push_back("alloc " + std::to_string(call.count) + "x" + std::to_string(call.size) +
                                  (call.result ? "" : " failed"));
                    break;
                case Op::Free:
                    out.push_back("free");
                    break;
                case Op::Close:
                    out.push_back("close");
                    break;
                case Op::ConvertBitmap:
                    out.push_back("convert");
                    break;
                default:
                    // Another kind of call, such as a read or seek on the image, appears under its
                    // own name, so an unexpected one breaks an exact comparison instead of passing
                    // unnoticed.
                    out.push_back(kova::test::opName(call.op));
                    break;
            }
        }
        // The loop flushes up to the last index only. With one logged call, a callback noted at
        // position 1 is not reached at index 0, so what remains is emitted here.
        flush(SIZE_MAX);
        return out;
    }

    // Only the callbacks.
    std::vector<std::string> callbacks() const {
        std::vector<std::string> out;
        for (const auto& event : events_) {
            out.push_back(event.second);
        }
        return out;
    }

    const std::vector<Call>& log() const { return log_; }
    // Keeps the order of the log, so entry nth - 1 is the call that a fault armed with that nth
    // would hit. For Open, entry 0 is the image and entry 1 the companion.
    std::vector<Call> logOf(Op op) const {
        std::vector<Call> calls;
        std::copy_if(log_.begin(), log_.end(), std::back_inserter(calls), [op](const Call& c) { return c.op == op; });
        return calls;
    }
    const std::vector<BeginArgs>& begins() const { return begins_; }
    const std::vector<RowArgs>& rows() const { return rows_; }
    const std::vector<EndArgs>& ends() const { return ends_; }
    // Reads the field in the live request block, which shows what the saver stored back there. The
    // block is a byte vector, hence memcpy and not a cast to int32_t.
    int32_t requestCallbackValue() const {
        int32_t value = 0;
        std::memcpy(&value, request_.data() + SAVE_REQUEST_CALLBACK_VALUE, 4);
        return value;
    }
    // Meant for use inside a callback, while fltSave still holds the block. Called before run it
    // has no effect, as buildRecords fills the request anew.
    void setRequestCallbackValue(int32_t value) {
        std::memcpy(request_.data() + SAVE_REQUEST_CALLBACK_VALUE, &value, 4);
    }
    // Writable so that a callback can change the dimensions in the middle of a save. The address
    // is that of the buffer made by buildRecords, so take it after run has begun.
    Bytes& bitmap() { return bitmap_; }
    const Bytes& request() const { return request_; }
    const Bytes& paletteBlock() const { return paletteBlock_; }
    const Bytes& rowBuffer() const { return rowBuffer_; }
    std::optional<Bytes> file() const { return fileAt(path_); }
    const std::u16string& path() const { return path_; }

private:
    void buildRecords() {
        // Exactly one row, so that a read past it is caught by the address
        // sanitizer.
        const uint32_t rowBytes = std::max({image_.width, widthField & 0xFFFFu, 1u});
        // The size covers the image's row, the low 16 bits of the claimed width and at least one
        // byte. For a 4-pixel image with widthField 70000 that is max(4, 4464, 1) = 4464 bytes.
        // The 0xCD fill makes pixels taken before the row callback has filled the buffer stand
        // out.
        rowBuffer_.assign(rowBytes, 0xCD);
        paletteBlock_.assign(PALETTE_BLOCK_SIZE, 0xEE);
        std::memcpy(paletteBlock_.data() + PALETTE_BLOCK_QUADS, image_.palette.data(), sizeof image_.palette);
        // Built from widthField, height and layout, not from image_, which is how a test presents
        // dimensions that differ from the rows it serves.
        bitmap_ = makeBitmap(widthField, height, layout);
        // Bytes of the request that are not set below stay 0x33, so a saver that read a wrong
        // offset would get a conspicuous value and not a harmless zero.
        request_.assign(SAVE_REQUEST_SIZE, 0x33);
        const KovaChar* pathAddress = path_.c_str();
        void* bitmapAddress = bitmap_.data();
        // The begin and row callbacks are static functions; they get back to this object by
        // casting the user data to a SaveHost pointer.
        const uint64_t userData = reinterpret_cast<uint64_t>(this);
        const SaveBeginCallback begin = beginCallback;
        const SaveEndCallback end = endCallback;
        const SaveRowCallback row = rowCallback;
        std::memcpy(request_.data() + SAVE_REQUEST_PATH, &pathAddress, 8);
        std::memcpy(request_.data() + SAVE_REQUEST_BITMAP, &bitmapAddress, 8);
        std::memcpy(request_.data() + SAVE_REQUEST_BITS_PER_PIXEL, &bitsPerPixel, 4);
        std::memcpy(request_.data() + SAVE_REQUEST_CALLBACK_VALUE, &kInitialCallbackValue, 4);
        std::memcpy(request_.data() + SAVE_REQUEST_USER_DATA, &userData, 8);
        std::memcpy(request_.data() + SAVE_REQUEST_USER_DATA2, &kUserData2, 8);
        std::memcpy(request_.data() + SAVE_REQUEST_BEGIN_CALLBACK, &begin, 8);
        std::memcpy(request_.data() + SAVE_REQUEST_END_CALLBACK, &end, 8);
        std::memcpy(request_.data() + SAVE_REQUEST_ROW_CALLBACK, &row, 8);
    }

    // Must be called on entry to a callback, before anything there makes a kernel call, or the
    // event would be placed too late in the timeline.
    void note(std::string what) { events_.emplace_back(kernelCallsSoFar(), std::move(what)); }

    // Plays the host's begin. It records the arguments first, so that they survive an onBegin that
    // throws or refuses, then fills the saver's three slots and lets onBegin decide the result.
    // The slots are filled even when the result is a refusal.
    static int32_t beginCallback(void* bitmap, uint64_t* contextSlot, uint32_t bitsPerPixel, int32_t* callbackValue,
                                 void** rowBufferSlot, int32_t one, uint64_t userData, uint64_t userData2,
                                 void** paletteBlockSlot) {
        auto* host = reinterpret_cast<SaveHost*>(userData);
        host->note("begin");
        host->begins_.push_back(BeginArgs{bitmap, contextSlot, bitsPerPixel, callbackValue, *callbackValue,
                                          rowBufferSlot, one, userData, userData2, paletteBlockSlot});
        *contextSlot = kContextValue;
        *rowBufferSlot = host->rowBuffer_.data();
        *paletteBlockSlot = host->handBackPalette ? host->paletteBlock_.data() : nullptr;
        return host->onBegin ? host->onBegin(callbackValue) : RESULT_SUCCESS;
    }

    // Plays the host's row callback: it records the arguments, copies the row of image_ into the
    // host's own buffer and then asks onRow for the result. The copy goes to rowBuffer_ and not
    // through the rowBuffer argument, so a wrong pointer from the saver shows up in the recorded
    // arguments and does not get written to.
    static int32_t rowCallback(void* bitmap, uint64_t context, uint8_t* rowBuffer, uint32_t rowIndex, int32_t one,
                               int32_t callbackValue, uint64_t userData, uint64_t userData2, void* paletteBlock) {
        auto* host = reinterpret_cast<SaveHost*>(userData);
        host->note("row " + std::to_string(rowIndex));
        host->rows_.push_back(
            RowArgs{bitmap, context, rowBuffer, rowIndex, one, callbackValue, userData, userData2, paletteBlock});
        const Image& image = host->image_;
        // A bitmap may claim more rows than image_ has. An index past the image is still recorded,
        // but copies nothing, so pixels is not read beyond its end.
        if (rowIndex < static_cast<uint32_t>(image.height)) {
            std::memcpy(host->rowBuffer_.data(), image.pixels.data() + std::size_t{rowIndex} * image.width,
                        image.width);
        }
        return host->onRow ? host->onRow(rowIndex) : RESULT_SUCCESS;
    }

    // Plays the host's end callback. It notes and records the call before onEnd runs, so an end
    // that throws still counts as having run once.
    static int32_t endCallback(void* bitmap, uint64_t* contextSlot, int32_t* callbackValue, void** rowBufferSlot,
                               void** paletteBlockSlot) {
        // Must point to the host whose save is running. SaveTest::host sets it, which means that
        // the host made last is the one to run.
        SaveHost* host = currentHost;
        host->note("end");
        host->ends_.push_back(EndArgs{bitmap, contextSlot, *contextSlot, callbackValue, rowBufferSlot, paletteBlockSlot});
        if (host->onEnd) {
            host->onEnd(callbackValue);
        }
        return RESULT_SUCCESS;
    }

public:
    // The host whose save is running; the end callback has no user data.
    static inline SaveHost* currentHost = nullptr;

private:
    std::u16string path_;
    Image image_;
    Bytes rowBuffer_;
    Bytes paletteBlock_;
    Bytes bitmap_;
    Bytes request_;
    ResultCode result_ = 0;
    std::vector<Call> log_;
    // Pairs of the number of kernel calls made before a callback and the callback's name, in the
    // order they happened. run does not clear this list nor the argument lists below it, so a
    // SaveHost serves a single save and the tests make a new one for each.
    std::vector<std::pair<std::size_t, std::string>> events_;
    std::vector<BeginArgs> begins_;
    std::vector<RowArgs> rows_;
    std::vector<EndArgs> ends_;
};

// An image of the given rows, all of one width, with a test palette.
Image imageOf(const std::vector<Bytes>& rows, uint32_t seed = 3) {
    // The width is that of the first row, and the rows are joined without padding, since
    // rowCallback finds row y at y x width. A row of another length would shift those after it.
    // With no rows both dimensions are 0, and HeightZeroWritesTheHeaderAloneAndSucceeds then sets
    // the width itself.
    Image image;
    image.width = rows.empty() ? 0 : static_cast<uint32_t>(rows.front().size());
    image.height = static_cast<int32_t>(rows.size());
    image.palette = testPalette(seed);
    for (const Bytes& row : rows) {
        image.pixels.insert(image.pixels.end(), row.begin(), row.end());
    }
    return image;
}

Bytes paletteBytes(const Palette& palette) {
    // Takes the quads as they lie in memory, the reserved byte included, so two palettes that
    // differ only there compare as different.
    Bytes bytes(sizeof palette);
    std::memcpy(bytes.data(), palette.data(), sizeof palette);
    return bytes;
}

// A row in which no two neighbours are equal: the encoder's worst case.
Bytes alternatingRow(uint32_t width) {
    Bytes row(width);
    for (uint32_t x = 0; x < width; ++x) {
        row[x] = static_cast<uint8_t>(x % 2 == 0 ? 0x11 : 0x22);
    }
    return row;
}

// The longest record of a row of n pixels: n + ceil((n - 1) / 126) + 1.
uint32_t worstCaseRecord(uint32_t n) {
    // The division rounds up. For 3 pixels it gives 3 + 127 / 126 + 1 = 5, the size of row 1 in
    // the three by two example. For one pixel the formula would give 2, but the record takes 3
    // bytes, hence the separate case.
    return n == 1 ? 3 : n + (n - 1 + 125) / 126 + 1;
}

// Where each row record of a CUT file ends, header first.
std::vector<std::size_t> recordEnds(const Bytes& file) {
    // Entry i is the offset after i whole records, so a file of r records gives r + 1 entries. The
    // file must hold at least its header, as the height is read without a check.
    std::vector<std::size_t> ends{6};
    const uint32_t height = file[2] | (file[3] << 8);
    std::size_t offset = 6;
    for (uint32_t row = 0; row < height && offset + 2 <= file.size(); ++row) {
        // Each record is a 16-bit count, low byte first, followed by that many bytes. In the three
        // by two example the counts 3 and 5 give 6 + 2 + 3 = 11 and 11 + 2 + 5 = 18. An end can
        // lie past a file cut inside a record, so callers compare the last one with the file's
        // size.
        offset += 2 + (file[offset] | (file[offset + 1] << 8));
        ends.push_back(offset);
    }
    return ends;
}

// The first `count` events of `events`, then `tail`.
std::vector<std::string> prefixThen(const std::vector<std::string>& events, std::size_t count,
                                    const std::vector<std::string>& tail) {
    // count must not exceed the number of events. Callers pass the index of an event plus one,
    // which keeps that event as the last before the tail.
    std::vector<std::string> out(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(count));
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

std::size_t indexOf(const std::vector<std::string>& events, const std::string& event, std::size_t occurrence = 1) {
    // occurrence counts from 1 and goes down only on a match, because the comparison comes first
    // in the condition. When nothing matches, the test is marked as failed but goes on, and the
    // result is the size of the list.
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (events[i] == event && --occurrence == 0) {
            return i;
        }
    }
    ADD_FAILURE() << "no event " << event;
    return events.size();
}

std::size_t indexOfNth(const std::vector<std::string>& events, const std::string& prefix, std::size_t nth) {
    for (std::size_t i = 0; i < events.size(); ++i) {
        // rfind with position 0 can match only at the start, so this tests for a prefix. With
        // "write " and nth 3 on a full save it finds the data of row 0: the first match is the
        // header and the second that row's count.
        if (events[i].rfind(prefix, 0) == 0 && --nth == 0) {
            return i;
        }
    }
    ADD_FAILURE() << "no event " << nth << " starting " << prefix;
    return events.size();
}

class SaveTest : public KernelTest {
protected:
    void TearDown() override {
        // The pointer would otherwise outlive the host, which the test's unique_ptr has destroyed
        // by now.
        SaveHost::currentHost = nullptr;
        KernelTest::TearDown();
    }

    // A host for `image` at `path`, current for the end callback.
    std::unique_ptr<SaveHost> host(const std::u16string& path, const Image& image) {
        auto made = std::make_unique<SaveHost>(path, image);
        // A later call takes over the end callback, so a reference host has to be run before the
        // next host is made.
        SaveHost::currentHost = made.get();
        return made;
    }

    // Four pixels by three rows of different kinds: a run, a literal, runs.
    static Image smallImage() { return imageOf({{7, 7, 7, 7}, {1, 2, 3, 4}, {9, 9, 5, 5}}); }
};

// Fixes the whole sequence on a small image: the buffer of 3 x 3 + 1 = 10 bytes is allocated
// before the header is written, each row is a write of its count and one of its data, and the
// companion is written after the last row but before the end callback, with the buffer still
// allocated and the image open.
TEST_F(SaveTest, ThreeByTwoExampleIsWrittenByteForByteInTheOrderOfWork) {
    const Image image = imageOf({{5, 5, 5}, {1, 2, 3}});
    auto save = host(halotest::memPath(u"example.cut"), image);
    ASSERT_EQ(save->run(), RESULT_SUCCESS);

    // In the records a byte with the top bit set starts a run, so 0x83 0x05 is three fives, while
    // 0x03 is followed by three literal pixels. The count in front includes the terminator: 1 + 1
    // + 1 = 3 for row 0 and 1 + 3 + 1 = 5 for row 1.
    const Bytes want = {
        0x03, 0x00, 0x02, 0x00, 0x00, 0x00,        // header: width 3, height 2, reserved 0
        0x03, 0x00, 0x83, 0x05, 0x00,              // row 0: 3 bytes, a run of 3 fives, terminator
        0x05, 0x00, 0x03, 0x01, 0x02, 0x03, 0x00,  // row 1: 5 bytes, a literal of 3, terminator
    };
    EXPECT_EQ(save->file(), want);
    EXPECT_EQ(save->timeline(), (std::vector<std::string>{"open", "begin", "alloc 10x1", "write 6", "row 0", "write 2",
                                                          "write 3", "row 1", "write 2", "write 5", "palette", "end",
                                                          "free", "close"}));

    const auto opens = save->logOf(Op::Open);
    ASSERT_EQ(opens.size(), 2u);
    EXPECT_EQ(opens[0].flags, 0x102u);
    EXPECT_EQ(opens[0].permissions, 0x80u);
    EXPECT_EQ(opens[1].path, halotest::memPath(u"example.PAL"));
    EXPECT_EQ(fileAt(halotest::memPath(u"example.PAL")), palFileBytes(image.palette));

    // One encode buffer, allocated with the filter's name and reused by every
    // row; the header and the counts come from elsewhere.
    const auto allocs = save->logOf(Op::Alloc);
    ASSERT_EQ(allocs.size(), 1u);
    EXPECT_EQ(allocs[0].path, u"src/fileformats/c/cut/common/drhalo");
    const auto frees = save->logOf(Op::Free);
    ASSERT_EQ(frees.size(), 1u);
    // The same address must come back, with the same name, or the block allocated for encoding
    // would not be the one released.
    EXPECT_EQ(frees[0].pointer, allocs[0].pointer);
    EXPECT_EQ(frees[0].path, u"src/fileformats/c/cut/common/drhalo");
    std::vector<const void*> imageWrites;
    // The handle separates the image's writes from the companion's. What is left is header, count
    // 0, data 0, count 1, data 1, so indices 2 and 4 are the row data and must both come from the
    // encode buffer.
    for (const Call& write : save->logOf(Op::Write)) {
        if (write.handle == opens[0].result) {
            imageWrites.push_back(write.pointer);
        }
    }
    ASSERT_EQ(imageWrites.size(), 5u);
    EXPECT_EQ(imageWrites[2], allocs[0].pointer);
    EXPECT_EQ(imageWrites[4], allocs[0].pointer);
}

TEST_F(SaveTest, CallbacksReceiveTheirArgumentsAndSlotsStayTheSaversOwn) {
    const Image image = imageOf({{5, 5, 5}, {1, 2, 3}, {4, 4, 6}});
    auto save = host(halotest::memPath(u"arguments.cut"), image);
    // The host changes the request's value between rows: each row reads it
    // afresh.
    save->onRow = [&](uint32_t rowIndex) {
        // Row i leaves 1000 + i in the request for the row after it. The three rows therefore
        // receive 17, 1000 and 1001; a saver that read the field once would pass 17 throughout.
        save->setRequestCallbackValue(static_cast<int32_t>(1000 + rowIndex));
        return RESULT_SUCCESS;
    };
    ASSERT_EQ(save->run(), RESULT_SUCCESS);
    void* bitmap = save->bitmap().data();

    ASSERT_EQ(save->begins().size(), 1u);
    const BeginArgs& begin = save->begins()[0];
    EXPECT_EQ(begin.bitmap, bitmap);
    EXPECT_NE(begin.contextSlot, nullptr);
    EXPECT_EQ(begin.bitsPerPixel, 8u);
    EXPECT_EQ(begin.callbackValueSeen, kInitialCallbackValue);
    // A copy of the saver's, not the request's own field.
    EXPECT_NE(static_cast<const void*>(begin.callbackValue),
              static_cast<const void*>(save->request().data() + SAVE_REQUEST_CALLBACK_VALUE));
    EXPECT_NE(begin.rowBufferSlot, nullptr);
    EXPECT_EQ(begin.one, 1);
    EXPECT_EQ(begin.userData, reinterpret_cast<uint64_t>(save.get()));
    EXPECT_EQ(begin.userData2, kUserData2);
    EXPECT_NE(begin.paletteBlockSlot, nullptr);

    ASSERT_EQ(save->rows().size(), 3u);
    for (uint32_t i = 0; i < 3; ++i) {
        SCOPED_TRACE("row " + std::to_string(i));
        const RowArgs& row = save->rows()[i];
        EXPECT_EQ(row.bitmap, bitmap);
        EXPECT_EQ(row.context, kContextValue);
        EXPECT_EQ(row.rowBuffer, save->rowBuffer().data());
        EXPECT_EQ(row.rowIndex, i);
        EXPECT_EQ(row.one, 1);
        EXPECT_EQ(row.callbackValue, i == 0 ? kInitialCallbackValue : static_cast<int32_t>(1000 + i - 1));
        EXPECT_EQ(row.userData, reinterpret_cast<uint64_t>(save.get()));
        EXPECT_EQ(row.userData2, kUserData2);
        EXPECT_EQ(row.paletteBlock, save->paletteBlock().data());
    }

    ASSERT_EQ(save->ends().size(), 1u);
    const EndArgs& end = save->ends()[0];
    EXPECT_EQ(end.bitmap, bitmap);
    // End must get the very slots that begin filled, not copies, so that the host can find and
    // release what it stored there.
    EXPECT_EQ(end.contextSlot, begin.contextSlot);
    EXPECT_EQ(end.contextSeen, kContextValue);
    EXPECT_EQ(end.callbackValue, begin.callbackValue);
    EXPECT_EQ(end.rowBufferSlot, begin.rowBufferSlot);
    EXPECT_EQ(end.paletteBlockSlot, begin.paletteBlockSlot);
}

TEST_F(SaveTest, CallbackValueFromBeginIsStoredBackWhateverItsResult) {
    // Mixes success with refusals, among them 0 and 2, to show that begin's result comes back from
    // fltSave unchanged, and that the callback value is stored even when the save goes no further.
    for (const int32_t beginResult : std::initializer_list<int32_t>{RESULT_SUCCESS, 0, RESULT_ENCODE_FAILED, 2,
                                                                    RESULT_NO_MEMORY}) {
        SCOPED_TRACE("begin gives " + std::to_string(beginResult));
        halotest::clearMemoryFiles();
        auto save = host(halotest::memPath(u"value.cut"), smallImage());
        save->onBegin = [beginResult](int32_t* callbackValue) {
            *callbackValue = 4242;
            return beginResult;
        };
        // What the end callback does to the copy stays the saver's.
        save->onEnd = [](int32_t* callbackValue) { *callbackValue = -77; };
        EXPECT_EQ(save->run(), beginResult);
        EXPECT_EQ(save->requestCallbackValue(), 4242);
        // The end callback belongs to a begin that succeeded. After a refusal it must not run, so
        // the host has to clean up within begin itself.
        EXPECT_EQ(save->ends().size(), beginResult == RESULT_SUCCESS ? 1u : 0u);
        // Rows read the request, which already holds the stored value.
        for (const RowArgs& row : save->rows()) {
            EXPECT_EQ(row.callbackValue, 4242);
        }
    }
}

// Layout 1 is written as it is, and other values lead to exactly one conversion. Its place is
// checked too: directly after begin, which may still change the bitmap, and directly before the
// allocation, whose size depends on the converted width of 4 (3 x 4 + 1 = 13).
TEST_F(SaveTest, LayoutStepConvertsOnlyOtherLayoutsBeforeTheAllocation) {
    for (const uint32_t layout : {1u, 0u, 2u, 0xFFFFFFFFu}) {
        SCOPED_TRACE("layout " + std::to_string(layout));
        auto save = host(halotest::memPath(u"layout.cut"), smallImage());
        save->layout = layout;
        ASSERT_EQ(save->run(), RESULT_SUCCESS);
        const auto converts = save->logOf(Op::ConvertBitmap);
        if (layout == 1) {
            EXPECT_TRUE(converts.empty());
            continue;
        }
        ASSERT_EQ(converts.size(), 1u);
        // The stand-in kernel converts only when the first argument is null.
        EXPECT_EQ(converts[0].result, 1);
        EXPECT_EQ(converts[0].pointer, save->bitmap().data());
        EXPECT_EQ(converts[0].size, uint64_t{BITMAP_RECORD_SIZE});
        EXPECT_EQ(converts[0].origin, 1);
        const auto events = save->timeline();
        EXPECT_EQ(indexOf(events, "convert"), indexOf(events, "begin") + 1);
        EXPECT_EQ(indexOf(events, "alloc 13x1"), indexOf(events, "convert") + 1);
    }
}

// Overwrites the two fields in the raw bitmap record, for changes made while a save is running.
void setDimensions(void* bitmap, uint32_t width, int32_t height) {
    std::memcpy(static_cast<uint8_t*>(bitmap) + BITMAP_WIDTH, &width, 4);
    std::memcpy(static_cast<uint8_t*>(bitmap) + BITMAP_HEIGHT, &height, 4);
}

// Width and height come from the bitmap as the layout step leaves it, and
// are taken once: changes during the rows are not seen.
TEST_F(SaveTest, DimensionsAreTakenOnceAfterTheLayoutStep) {
    const Image image = smallImage();
    for (const uint32_t layout : {1u, 0u}) {
        SCOPED_TRACE("layout " + std::to_string(layout));
        halotest::clearMemoryFiles();
        auto save = host(halotest::memPath(u"dimensions.cut"), image);
        // The starting size of 9 x 8 is wrong on purpose. With layout 1 begin corrects it to 4 x
        // 3; with layout 0 begin leaves 6 x 5 and the conversion sets 4 x 3. A saver that read the
        // size too early would use one of the wrong pairs.
        save->widthField = 9;
        save->height = 8;
        save->layout = layout;
        // With layout 1 begin leaves the image's size; otherwise the
        // conversion does, after begin has left another.
        save->onBegin = [&, layout](int32_t*) {
            setDimensions(save->bitmap().data(), layout == 1 ? image.width : 6, layout == 1 ? image.height : 5);
            return RESULT_SUCCESS;
        };
        save->onConvert = [&](void* bitmap) { setDimensions(bitmap, image.width, image.height); };
        save->onRow = [&](uint32_t rowIndex) {
            if (rowIndex == 0) {
                // Claims 2 x 7 after the header has been written. A saver that read the fields
                // again would ask for rows 3 to 6 or encode 2 pixels a row.
                setDimensions(save->bitmap().data(), 2, 7);
            }
            return RESULT_SUCCESS;
        };
        ASSERT_EQ(save->run(), RESULT_SUCCESS);
        EXPECT_EQ(save->callbacks(), (std::vector<std::string>{"begin", "row 0", "row 1", "row 2", "end"}));
        ASSERT_EQ(save->logOf(Op::Alloc).size(), 1u);
        EXPECT_EQ(save->logOf(Op::Alloc)[0].count, 13u);

        const auto loaded = loadImage(halotest::memPath(u"dimensions.cut"));
        ASSERT_EQ(loaded.result, RESULT_SUCCESS);
        EXPECT_EQ(joinRows(loaded.rows), image.pixels);
    }
}

TEST_F(SaveTest, HeightZeroWritesTheHeaderAloneAndSucceeds) {
    for (const uint32_t width : {1u, 300u, 65535u}) {
        SCOPED_TRACE("width " + std::to_string(width));
        Image image = imageOf({});
        // imageOf gives width 0 for an empty list, which the saver refuses, so a valid width is
        // set here before the host copies the image.
        image.width = width;
        auto save = host(halotest::memPath(u"empty.cut"), image);
        ASSERT_EQ(save->run(), RESULT_SUCCESS);
        // Zero rows leave a header whose last four bytes are 0. A width of 300 gives 0x2C 0x01 and
        // an allocation of 901 bytes, although no row is ever encoded. The companion palette is
        // written all the same.
        const Bytes want = {static_cast<uint8_t>(width), static_cast<uint8_t>(width >> 8), 0, 0, 0, 0};
        EXPECT_EQ(save->file(), want);
        EXPECT_EQ(save->timeline(), (std::vector<std::string>{"open", "begin", "alloc " + std::to_string(3 * width + 1) + "x1",
                                                              "write 6", "palette", "end", "free", "close"}));
        EXPECT_EQ(fileAt(halotest::memPath(u"empty.PAL")), palFileBytes(image.palette));
        halotest::clearMemoryFiles();
    }
}

// Each exit of the failure table: its result, the callbacks and releases in
// their order, and what the file holds.
TEST_F(SaveTest, FailureTableRowByRow) {
    const Image image = smallImage();
    // One complete save supplies the expected values below: a failed save must produce a prefix of
    // this file and a prefix of these events, followed by its own clean-up.
    auto reference = host(halotest::memPath(u"reference.cut"), image);
    ASSERT_EQ(reference->run(), RESULT_SUCCESS);
    const Bytes full = *reference->file();
    const std::vector<std::string> fullEvents = reference->timeline();
    // Four entries for three rows, starting with the header. ends[i] is thus also the length of a
    // file in which row i failed, since the rows before it are whole.
    const std::vector<std::size_t> ends = recordEnds(full);
    ASSERT_EQ(ends.size(), 4u);
    std::vector<uint32_t> writeSizes;
    // Includes the companion's writes at the back. The cases below use the first seven sizes,
    // which belong to the image.
    for (const Call& write : reference->logOf(Op::Write)) {
        writeSizes.push_back(static_cast<uint32_t>(write.count));
    }

    struct Case {
        std::string name;
        std::function<void(SaveHost&)> setup;
        ResultCode want;
        std::vector<std::string> wantEvents;
        std::optional<std::size_t> wantFileBytes;  // a prefix of the full file; none: never created
    };
    // The wrong depths end the save before the file is opened. 0x108 has 8 in its low byte, so a
    // check of that byte alone would accept it. When the allocation fails, end still runs because
    // begin succeeded, but there is no block to free.
    std::vector<Case> cases = {
        {"bits per pixel 24", [](SaveHost& h) { h.bitsPerPixel = 24; }, RESULT_BAD_BITS_PER_PIXEL, {}, std::nullopt},
        {"bits per pixel 0", [](SaveHost& h) { h.bitsPerPixel = 0; }, RESULT_BAD_BITS_PER_PIXEL, {}, std::nullopt},
        {"bits per pixel 0x108", [](SaveHost& h) { h.bitsPerPixel = 0x108; }, RESULT_BAD_BITS_PER_PIXEL, {},
         std::nullopt},
        {"open fails", [](SaveHost& h) { h.faults = {{Op::Open, 1, Fault::Fail}}; }, RESULT_OPEN_FAILED,
         {"open failed"}, std::nullopt},
        {"allocation fails", [](SaveHost& h) { h.faults = {{Op::Alloc, 1, Fault::Fail}}; }, RESULT_NO_MEMORY,
         {"open", "begin", "alloc 13x1 failed", "end", "close"}, 0},
    };
    // A refusal in begin is passed on as it stands. The image has been opened by then, so it
    // exists with 0 bytes and is closed, without an end callback.
    for (const int32_t refusal : std::initializer_list<int32_t>{0, RESULT_ENCODE_FAILED, 2, RESULT_INVALID_FILE}) {
        cases.push_back({"begin gives " + std::to_string(refusal),
                         [refusal](SaveHost& h) { h.onBegin = [refusal](int32_t*) { return refusal; }; }, refusal,
                         {"open", "begin", "close"}, 0});
    }
    // Row callback failures, with values that are not passed on.
    const int32_t rowFailures[] = {0, 2, RESULT_NO_MEMORY};
    // Whatever a row callback returns other than success, the save gives RESULT_INVALID_FILE. The
    // events stop right after the failing row, and the file ends with the row before it: the
    // header alone when row 0 fails.
    for (uint32_t failing = 0; failing < 3; ++failing) {
        const int32_t value = rowFailures[failing];
        cases.push_back({"row " + std::to_string(failing) + " gives " + std::to_string(value),
                         [failing, value](SaveHost& h) {
                             h.onRow = [failing, value](uint32_t row) { return row == failing ? value : 1; };
                         },
                         RESULT_INVALID_FILE,
                         prefixThen(fullEvents, indexOf(fullEvents, "row " + std::to_string(failing)) + 1,
                                    {"end", "free", "close"}),
                         ends[failing]});
    }
    // A write that stores less than asked, header or row, ends the save.
    const std::size_t imageWrites = 1 + 2 * 3;
    // The total size of the image writes before the nth, which is what the file holds if the nth
    // stores nothing. It is raised after both kinds of fault have used it.
    std::size_t writtenBefore = 0;
    for (uint32_t nth = 1; nth <= imageWrites; ++nth) {
        for (const Fault fault : {Fault::Short, Fault::Fail}) {
            // A short write stores one byte less than asked. For write 2, the 2-byte count of row
            // 0, the file holds 6 + 1 = 7 bytes when it is short and 6 when it fails.
            const uint32_t asked = writeSizes[nth - 1];
            cases.push_back({"write " + std::to_string(nth) + (fault == Fault::Short ? " short" : " fails"),
                             [nth, fault](SaveHost& h) { h.faults = {{Op::Write, nth, fault}}; }, RESULT_INVALID_FILE,
                             prefixThen(fullEvents, indexOfNth(fullEvents, "write ", nth) + 1, {"end", "free", "close"}),
                             writtenBefore + (fault == Fault::Short ? asked - 1 : 0)});
        }
        writtenBefore += writeSizes[nth - 1];
    }
    // Dimensions a CUT header cannot hold: refused after the layout step,
    // before the allocation, with nothing written.
    const std::vector<std::pair<uint32_t, int32_t>> unwritable = {
        {0, 3}, {0x10000, 3}, {70000, 3}, {0xFFFFFFFF, 3}, {4, -1}, {4, INT32_MIN}, {4, 65536}};
    // The header has 16 bits for each dimension, so 65535 is the largest either can be. Width 0 is
    // refused while height 0 is not. Each pair is tried with and without a conversion, to show
    // that the check follows the layout step in both.
    for (const auto& [widthField, height] : unwritable) {
        for (const uint32_t layout : {1u, 0u}) {
            std::vector<std::string> events = {"open", "begin", "end", "close"};
            if (layout != 1) {
                // Position 2 lies after "open" and "begin", where the conversion takes place.
                events.insert(events.begin() + 2, "convert");
            }
            cases.push_back({"bitmap " + std::to_string(widthField) + " x " + std::to_string(height) + " layout " +
                                 std::to_string(layout),
                             [widthField, height, layout](SaveHost& h) {
                                 h.widthField = widthField;
                                 h.height = height;
                                 h.layout = layout;
                             },
                             RESULT_ENCODE_FAILED, events, 0});
        }
    }

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A file left by the case before would make "never created" fail, or lend its bytes to a
        // save that wrote nothing.
        halotest::clearMemoryFiles();
        auto save = host(halotest::memPath(u"failure.cut"), image);
        c.setup(*save);
        EXPECT_EQ(save->run(), c.want);
        EXPECT_EQ(save->timeline(), c.wantEvents);
        const auto file = save->file();
        if (c.wantFileBytes) {
            // Created but empty, with 0 expected bytes, is a different outcome from not created at
            // all, which is the other branch.
            ASSERT_TRUE(file.has_value());
            EXPECT_EQ(*file, Bytes(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(*c.wantFileBytes)));
        } else {
            EXPECT_FALSE(file.has_value());
        }
        // A failed save writes no companion palette.
        EXPECT_FALSE(fileAt(halotest::memPath(u"failure.PAL")).has_value());
        EXPECT_TRUE(kova::test::liveBlocks().empty());
        EXPECT_EQ(kova::test::openHandleCount(), 0u);
    }
}

// Covers two limits: the buffer size 3 x width + 1, which passes 16 bits at width 21845, and the
// 16-bit count of a record, which a row can exceed from width 65018 on if it compresses badly.
// Such a row ends the save, while wide rows that compress well go through.
TEST_F(SaveTest, WidthsAtTheEncodeBufferAndRecordLimits) {
    struct Case {
        std::string name;
        std::vector<Bytes> rows;
        std::optional<uint32_t> failingRow;  // the row that does not fit a record
    };
    // Changes value once per 1000 pixels, so a row of 65018 pixels holds 66 long stretches and its
    // record stays far below the 16-bit limit.
    const auto runs = [](uint32_t width, uint8_t seed) {
        Bytes row(width);
        for (uint32_t x = 0; x < width; ++x) {
            row[x] = static_cast<uint8_t>(seed + x / 1000);
        }
        return row;
    };
    const Bytes noise21845 = randomImage(21845, 1, 9, 0).pixels;
    const std::vector<Case> cases = {
        // 3 x 21845 + 1 is the first count past 16 bits.
        {"21845 noise", {noise21845, alternatingRow(21845)}, std::nullopt},
        {"65017 worst case", {alternatingRow(65017)}, std::nullopt},
        {"65018 runs", {runs(65018, 1), runs(65018, 2)}, std::nullopt},
        {"65535 runs", {runs(65535, 3)}, std::nullopt},
        {"65018 worst case on row 0", {alternatingRow(65018), runs(65018, 4)}, 0},
        {"65018 worst case on row 1", {runs(65018, 5), alternatingRow(65018), runs(65018, 6)}, 1},
        {"65535 worst case on row 2", {runs(65535, 6), runs(65535, 7), alternatingRow(65535)}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        halotest::clearMemoryFiles();
        const Image image = imageOf(c.rows);
        auto save = host(halotest::memPath(u"wide.cut"), image);
        EXPECT_EQ(save->run(), c.failingRow ? RESULT_ENCODE_FAILED : RESULT_SUCCESS);
        const auto allocs = save->logOf(Op::Alloc);
        ASSERT_EQ(allocs.size(), 1u);
        // The ull suffix makes this a 64-bit sum, like the recorded count. For width 21845 it is
        // 65536, which a saver using 16 bits would turn into 0.
        EXPECT_EQ(allocs[0].count, 3ull * image.width + 1);
        EXPECT_EQ(allocs[0].size, 1u);
        const Bytes file = save->file().value_or(Bytes{});
        const auto ends = recordEnds(file);
        // Starts at 1 because ends[0] is the end of the header. Subtracting 2 removes the count
        // itself, leaving the length that the count states.
        for (std::size_t row = 1; row < ends.size(); ++row) {
            const std::size_t recordBytes = ends[row] - ends[row - 1] - 2;
            EXPECT_LE(recordBytes, worstCaseRecord(image.width)) << "row " << row - 1;
        }
        if (!c.failingRow) {
            EXPECT_EQ(ends.back(), file.size());
            const auto loaded = loadImage(halotest::memPath(u"wide.cut"));
            ASSERT_EQ(loaded.result, RESULT_SUCCESS);
            EXPECT_TRUE(joinRows(loaded.rows) == image.pixels);
            continue;
        }
        // The rows before the one that does not fit are whole; nothing of it.
        const uint32_t failedRow = *c.failingRow;
        // With row 1 failing there are two entries, the header and row 0. Together with the next
        // check this shows that not even the count of the failed row was written.
        EXPECT_EQ(ends.size(), std::size_t{failedRow} + 1);
        EXPECT_EQ(ends.back(), file.size());
        const auto events = save->timeline();
        // Nothing lies between the failing row and the end callback: no write, and no "palette"
        // event either.
        EXPECT_EQ(std::vector<std::string>(events.end() - 4, events.end()),
                  (std::vector<std::string>{"row " + std::to_string(failedRow), "end", "free", "close"}));
    }
}

TEST_F(SaveTest, WorstCaseRowOf65017PixelsFillsItsRecordExactly) {
    const Image image = imageOf({alternatingRow(65017)});
    auto save = host(halotest::memPath(u"limit.cut"), image);
    ASSERT_EQ(save->run(), RESULT_SUCCESS);
    const Bytes file = *save->file();
    ASSERT_GE(file.size(), 8u);
    // 65017 + 516 + 1 = 65534 still fits the 16-bit count. One pixel more adds a further control
    // byte as well, and 65018 + 517 + 1 = 65536 does not fit, so 65017 is the widest row that can
    // be saved whatever its pixels are.
    EXPECT_EQ(uint32_t(file[6] | (file[7] << 8)), worstCaseRecord(65017));
    EXPECT_EQ(worstCaseRecord(65017), 65534u);
}

TEST_F(SaveTest, HandleZeroIsWrittenThroughAndClosedOnSuccess) {
    const Image image = smallImage();
    auto save = host(halotest::memPath(u"zero.cut"), image);
    // Makes the image's open yield handle 0, which is valid because KOVA_NO_FILE is what marks a
    // failed open. A saver testing for non-zero would treat the file as missing.
    save->faults = {{Op::Open, 1, Fault::ZeroHandle}};
    ASSERT_EQ(save->run(), RESULT_SUCCESS);
    ASSERT_EQ(save->logOf(Op::Open)[0].result, 0);
    std::size_t imageWrites = 0;
    for (const Call& write : save->logOf(Op::Write)) {
        // Counts the writes on handle 0 alone, leaving out the companion's: one for the header and
        // two for each of three rows.
        imageWrites += write.handle == 0 ? 1 : 0;
    }
    EXPECT_EQ(imageWrites, 1u + 2u * 3u);
    EXPECT_EQ(save->log().back().op, Op::Close);
    EXPECT_EQ(save->log().back().handle, 0);
    EXPECT_EQ(save->log().back().result, 0);

    const auto loaded = loadImage(halotest::memPath(u"zero.cut"));
    ASSERT_EQ(loaded.result, RESULT_SUCCESS);
    EXPECT_EQ(joinRows(loaded.rows), image.pixels);
    EXPECT_EQ(paletteBytes(bitmapPalette(loaded.bitmap)), paletteBytes(image.palette));
}

// On the failure exits a handle of 0 stands for no file and is left alone.
TEST_F(SaveTest, HandleZeroIsLeftOpenOnTheFailureExits) {
    struct Case {
        std::string name;
        std::function<void(SaveHost&)> setup;
        ResultCode want;
    };
    const std::vector<Case> cases = {
        {"begin refuses", [](SaveHost& h) { h.onBegin = [](int32_t*) { return 0; }; }, 0},
        {"allocation fails", [](SaveHost& h) { h.faults.emplace_back(Op::Alloc, 1, Fault::Fail); }, RESULT_NO_MEMORY},
        {"row 1 fails", [](SaveHost& h) { h.onRow = [](uint32_t row) { return row == 1 ? 0 : 1; }; },
         RESULT_INVALID_FILE},
        {"short write", [](SaveHost& h) { h.faults.emplace_back(Op::Write, 2, Fault::Short); }, RESULT_INVALID_FILE},
        {"width 0", [](SaveHost& h) { h.widthField = 0; }, RESULT_ENCODE_FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        halotest::clearMemoryFiles();
        auto save = host(halotest::memPath(u"zero.cut"), smallImage());
        // Set before the case's setup, which must add its own fault with emplace_back; assigning
        // the list there would drop this one.
        save->faults = {{Op::Open, 1, Fault::ZeroHandle}};
        c.setup(*save);
        EXPECT_EQ(save->run(), c.want);
        EXPECT_TRUE(save->logOf(Op::Close).empty());
        EXPECT_TRUE(kova::test::liveBlocks().empty());
        // The handle that the saver left alone is still open, so the test closes it here, and the
        // next case starts with none open.
        EXPECT_EQ(kova::test::openHandleCount(), 1u);
        EXPECT_EQ(kernelClose(0), 0);
    }
}

TEST_F(SaveTest, FullDeviceEndsTheSaveAsAFailedWrite) {
    // This device accepts an open but fails writes for lack of space. Systems without it skip the
    // test.
    if (!std::filesystem::exists("/dev/full")) {
        GTEST_SKIP() << "no /dev/full";
    }
    auto save = host(u"/dev/full", smallImage());
    EXPECT_EQ(save->run(), RESULT_INVALID_FILE);
    EXPECT_EQ(save->timeline(), (std::vector<std::string>{"open", "begin", "alloc 13x1", "write 6", "end", "free",
                                                          "close"}));
    EXPECT_FALSE(std::filesystem::exists("/dev/full.PAL"));
}

// Whatever becomes of the companion file, the image is saved.
TEST_F(SaveTest, PaletteFileFailuresDoNotChangeTheResult) {
    const Image image = smallImage();
    TempDir dir;
    // The same image saved without a fault, on disk like the cases, gives the bytes that each case
    // must still produce.
    auto reference = host(u16(dir / "reference.cut"), image);
    ASSERT_EQ(reference->run(), RESULT_SUCCESS);
    const Bytes full = *reference->file();

    struct Case {
        std::string name;
        std::function<void(SaveHost&, const std::filesystem::path& imagePath)> setup;
        bool paletteWritten;
        std::string folder = "";  // where the image goes, under its own folder
    };
    // The first write on the companion file comes after the header and the
    // three rows' two writes each.
    static constexpr uint32_t firstPaletteWrite = 1 + 2 * 3 + 1;
    // The second open is the companion's, and the eighth write is its first. A true in the last
    // column says only that a companion file exists, not that its content is complete.
    const std::vector<Case> cases = {
        {"companion open fails", [](SaveHost& h, auto&) { h.faults = {{Op::Open, 2, Fault::Fail}}; }, false},
        {"companion header write fails",
         [](SaveHost& h, auto&) { h.faults = {{Op::Write, firstPaletteWrite, Fault::Fail}}; }, true},
        {"companion writes short",
         [](SaveHost& h, auto&) {
             // Arms a long row of consecutive faults, so that the companion's writes come up short
             // one after another and not just the first.
             for (uint32_t nth = firstPaletteWrite; nth < firstPaletteWrite + 300; ++nth) {
                 h.faults.emplace_back(Op::Write, nth, Fault::Short);
             }
         },
         true},
        {"a folder holds the companion name",
         [](SaveHost&, const std::filesystem::path& imagePath) {
             // Takes the companion's name with a directory, so the file cannot be created there.
             std::filesystem::create_directory(std::filesystem::path(imagePath).replace_extension(".PAL"));
         },
         false},
        {"no palette block", [](SaveHost& h, auto&) { h.handBackPalette = false; }, false},
#if !defined(_WIN32)
        // A folder path beyond 255 characters has no companion path, and no
        // shortened one is tried. (Windows reaches such folders only by the
        // \\?\ prefix: the Windows module's own tests cover that.)
        {"folder path too long for a companion", [](SaveHost&, auto&) {}, false,
         std::string(120, 'a') + "/" + std::string(120, 'b') + "/" + std::string(120, 'c')},
#endif
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A folder for each case, so that the count of files below sees nothing from the others.
        const auto caseDir = dir / ("case" + std::to_string(index++));
        const auto folder = caseDir / c.folder;
        std::filesystem::create_directories(folder);
        const auto imagePath = folder / "image.cut";
        auto palettePath = imagePath;
        palettePath.replace_extension(".PAL");
        auto save = host(u16(imagePath), image);
        // Comes after the folders have been made, as one case creates a directory beside the
        // image.
        c.setup(*save, imagePath);
        EXPECT_EQ(save->run(), RESULT_SUCCESS);
        EXPECT_EQ(readFileBytes(imagePath), full);
        EXPECT_EQ(save->callbacks(), (std::vector<std::string>{"begin", "row 0", "row 1", "row 2", "end"}));
        EXPECT_EQ(std::filesystem::is_regular_file(palettePath), c.paletteWritten);
        std::size_t filesMade = 0;
        // Walks the whole case folder, so a companion written under another name or in a parent
        // folder would be counted too. Directories are not counted, which leaves out the one that
        // holds the companion's name.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(caseDir)) {
            filesMade += entry.is_regular_file() ? 1 : 0;
        }
        EXPECT_EQ(filesMade, c.paletteWritten ? 2u : 1u);
        EXPECT_TRUE(kova::test::liveBlocks().empty());
        EXPECT_EQ(kova::test::openHandleCount(), 0u);
    }
}

TEST_F(SaveTest, ImageNamedLikeItsPaletteIsNeverClobbered) {
    const Image image = imageOf({{5, 5, 5}, {1, 2, 3}, {8, 8, 8}});
    TempDir reference;
    // Saved under an ordinary extension, this gives the bytes that the image must have whatever
    // its name is.
    ASSERT_EQ(saveImage(u16(reference / "photo.cut"), image).result, RESULT_SUCCESS);
    const Bytes want = readFileBytes(reference / "photo.cut");

    // For the first name, replacing the extension gives the image's own path, and where file names
    // ignore case the same holds for the other two. Writing a palette there would destroy the
    // image just saved, so no companion is expected for any of the three.
    for (const std::string name : {"photo.PAL", "photo.pal", "photo.Pal"}) {
        SCOPED_TRACE(name);
        TempDir dir;
        const auto path = dir / name;
        const auto saved = saveImage(u16(path), image);
        EXPECT_EQ(saved.result, RESULT_SUCCESS);
        EXPECT_EQ(saved.events, (std::vector<std::string>{"begin", "row 0", "row 1", "row 2", "end"}));
        EXPECT_EQ(readFileBytes(path), want);
        // Nothing else was created beside it.
        const auto entries = std::distance(std::filesystem::directory_iterator(dir.path()),
                                           std::filesystem::directory_iterator());
        // On a file system that tells case apart, a "photo.PAL" written beside "photo.pal" would
        // be a second entry and fail here.
        EXPECT_EQ(entries, 1);

        Bytes info;
        const FileHandle handle = kernelOpen(u16(path).c_str(), KOVA_OPEN_READ_ONLY, KOVA_PERMIT_READ);
        ASSERT_NE(handle, KOVA_NO_FILE);
        EXPECT_EQ(probe(handle, info), RESULT_SUCCESS);
        kernelClose(handle);
        const auto loaded = loadImage(u16(path));
        ASSERT_EQ(loaded.result, RESULT_SUCCESS);
        EXPECT_EQ(joinRows(loaded.rows), image.pixels);
    }
}

TEST_F(SaveTest, CallbackExceptionsPassToTheHostWithNothingHeld) {
    struct Case {
        std::string name;
        std::function<void(SaveHost&)> setup;
        std::vector<std::string> wantCallbacks;
        std::optional<std::size_t> rowsWhole;  // rows in the file; none: not even a header
        std::vector<std::string> wantLast;     // how the save ended, in order
    };
    // Shows what clean-up follows from the point of the throw. If begin throws, the file is closed
    // without an end callback. If a row throws, end still runs and the buffer is freed. If end
    // itself throws, the palette has already been written, and the free and close still follow.
    const std::vector<Case> cases = {
        {"begin throws", [](SaveHost& h) { h.onBegin = [](int32_t*) -> int32_t { throw HostError("begin"); }; },
         {"begin"}, std::nullopt, {"open", "begin", "close"}},
        {"row 0 throws",
         [](SaveHost& h) {
             // A throw expression may stand as one branch of the conditional, which then takes the
             // type of the other branch, int.
             h.onRow = [](uint32_t row) -> int32_t { return row == 0 ? throw HostError("row") : 1; };
         },
         {"begin", "row 0", "end"}, 0, {"row 0", "end", "free", "close"}},
        {"row 2 throws",
         [](SaveHost& h) {
             h.onRow = [](uint32_t row) -> int32_t { return row == 2 ? throw HostError("row") : 1; };
         },
         {"begin", "row 0", "row 1", "row 2", "end"}, 2, {"row 2", "end", "free", "close"}},
        {"end throws", [](SaveHost& h) { h.onEnd = [](int32_t*) { throw HostError("end"); }; },
         {"begin", "row 0", "row 1", "row 2", "end"}, 3, {"palette", "end", "free", "close"}},
        // The exception in flight is the row's; end still runs once.
        {"row 1 and end throw",
         [](SaveHost& h) {
             h.onRow = [](uint32_t row) -> int32_t { return row == 1 ? throw HostError("row") : 1; };
             h.onEnd = [](int32_t*) { throw HostError("end"); };
         },
         {"begin", "row 0", "row 1", "end"}, 1, {"row 1", "end", "free", "close"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        halotest::clearMemoryFiles();
        auto save = host(halotest::memPath(u"thrown.cut"), smallImage());
        c.setup(*save);
        std::string what;
        try {
            save->run();
            ADD_FAILURE() << "no exception reached the host";
        } catch (const HostError& error) {
            // Only the host's own type is caught, so an exception that was replaced by another on
            // its way out would fail the test.
            what = error.what();
        }
        // The case names begin with the text of the expected exception. In the last case both a
        // row and end throw, and "row" must arrive, not "end".
        EXPECT_EQ(what, c.name.substr(0, what.size()));
        EXPECT_EQ(save->callbacks(), c.wantCallbacks);
        const auto events = save->timeline();
        ASSERT_GE(events.size(), c.wantLast.size());
        EXPECT_EQ(std::vector<std::string>(events.end() - static_cast<std::ptrdiff_t>(c.wantLast.size()), events.end()),
                  c.wantLast);
        const Bytes file = save->file().value_or(Bytes{});
        if (c.rowsWhole) {
            // The header counts as one entry, so rowsWhole 0 means a file that holds the header
            // and nothing more.
            EXPECT_EQ(recordEnds(file).size(), *c.rowsWhole + 1);
            EXPECT_EQ(recordEnds(file).back(), file.size());
        } else {
            EXPECT_TRUE(file.empty());
        }
        EXPECT_TRUE(kova::test::liveBlocks().empty());
        EXPECT_EQ(kova::test::openHandleCount(), 0u);
    }
}

// Every kernel call of a save, in turn, throws: the exception reaches the
// host, SaveEndCallback has run once if begin had succeeded, and nothing is
// left allocated or open.
TEST_F(SaveTest, KernelExceptionsPassToTheHostWithNothingHeld) {
    auto reference = host(halotest::memPath(u"sweep.cut"), smallImage());
    // Layout 0 brings a conversion into the save, so that ConvertBitmap has a call to fail.
    reference->layout = 0;
    ASSERT_EQ(reference->run(), RESULT_SUCCESS);
    for (const Op op : {Op::Open, Op::ConvertBitmap, Op::Alloc, Op::Write, Op::Free, Op::Close}) {
        // The count comes from the complete save and includes the calls on the companion file, so
        // faults there are tried as well.
        const std::size_t calls = reference->logOf(op).size();
        ASSERT_GT(calls, 0u) << kova::test::opName(op);
        for (uint32_t nth = 1; nth <= calls; ++nth) {
            SCOPED_TRACE(std::string(kova::test::opName(op)) + " call " + std::to_string(nth));
            auto save = host(halotest::memPath(u"sweep.cut"), smallImage());
            save->layout = 0;
            save->faults = {{op, nth, Fault::Throw}};
            EXPECT_THROW(save->run(), kova::test::InjectedFault);
            const bool began = !save->begins().empty();
            // Begin is reached unless the image's own open throws. The second open is the
            // companion's, long after begin, so end has to run in that case too.
            EXPECT_EQ(began, !(op == Op::Open && nth == 1));
            EXPECT_EQ(save->ends().size(), began ? 1u : 0u);
            // Stops at the first block or handle left behind, as it would otherwise also show up
            // in the iterations that follow. This must hold even when the call that throws is the
            // Free or the Close itself.
            ASSERT_TRUE(kova::test::liveBlocks().empty());
            ASSERT_EQ(kova::test::openHandleCount(), 0u);
        }
    }
}

}  // namespace
}  // namespace halotest
