// fltLoad through the module: the rows a host's callback receives, the kernel
// calls of a load and their order, every way a load ends, and what is left
// behind (nothing) after failures, exceptions and a cancelled thread.

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "toolkit.hpp"

namespace {

using halotest::Bytes;
using halotest::CutBuilder;
using halotest::Palette;
using kova::test::Call;
using kova::test::Fault;
using kova::test::Op;

const std::u16string kImagePath = halotest::memPath(u"load/photo.cut");
const std::u16string kPalettePath = halotest::memPath(u"load/photo.PAL");
constexpr char16_t kFilterPath[] = u"src/fileformats/c/cut/common/drhalo";

// What one row callback received.
struct RowCall {
    void* bitmap = nullptr;
    const uint8_t* buffer = nullptr;
    uint32_t flags = 0;
    uint32_t index = 0;
    int32_t count = 0;
    uint64_t userData = 0;
    Bytes row;
    uint32_t paletteState = 0;
    Palette palette{};
};

// A host: its bitmap, a LoadRequest built by the host library's records
// (every byte that no field takes 0x77) and a row callback that records
// each call; the callback context the request carries is the host's own. With `traceCalls`
// the kernel calls are turned into lines, with a "row i" line where each
// callback ran.
class Host {
public:
    Host(std::u16string path, uint32_t width) : path_(std::move(path)), width_(width) {}

    std::function<int32_t(const RowCall&)> onRow;
    bool traceCalls = false;
    uint64_t userData = 0x0123456789ABCDEFull;
    Bytes bitmap = halotest::makeBitmap(0, 0, 1, 0x5150);
    std::vector<RowCall> calls;
    std::vector<std::string> trace;

    ResultCode load() {
        const drhalo::records::LoadRowHandler handler = [this](const drhalo::records::LoadRow& row) {
            return rowCallback(row);
        };
        auto request = drhalo::records::loadRequest({path_.c_str(), bitmap.data(), userData, 0x77}, handler);
        const auto requestBefore = request;
        if (traceCalls) {
            kova::test::startLog();
        }
        const ResultCode result = halotest::Module::get().fltLoad(request.data());
        if (traceCalls) {
            traceLog(kova::test::takeLog());
        }
        EXPECT_EQ(request, requestBefore) << "the loader writes nothing into the request";
        return result;
    }

    std::vector<Bytes> rows() const {
        std::vector<Bytes> rows;
        for (const RowCall& call : calls) {
            rows.push_back(call.row);
        }
        return rows;
    }

    std::vector<uint32_t> flags() const {
        std::vector<uint32_t> flags;
        for (const RowCall& call : calls) {
            flags.push_back(call.flags);
        }
        return flags;
    }

private:
    int32_t rowCallback(const drhalo::records::LoadRow& row) {
        if (traceCalls) {
            traceLog(kova::test::takeLog());
            trace.push_back("row " + std::to_string(row.rowIndex));
        }
        RowCall call;
        call.bitmap = row.bitmap;
        call.buffer = row.rowBuffer;
        call.flags = row.rowFlags;
        call.index = row.rowIndex;
        call.count = row.rowCount;
        call.userData = row.userData;
        call.row.assign(row.rowBuffer, row.rowBuffer + width_);
        call.paletteState = halotest::bitmapPaletteState(bitmap);
        call.palette = halotest::bitmapPalette(bitmap);
        EXPECT_EQ(row.bitmap, bitmap.data());
        EXPECT_EQ(row.rowCount, 1);
        EXPECT_EQ(row.userData, userData);
        calls.push_back(call);
        const int32_t result = onRow ? onRow(calls.back()) : RESULT_SUCCESS;
        if (traceCalls) {
            kova::test::startLog();
        }
        return result;
    }

    // One line per kernel call: files named by what they hold, blocks by the
    // order of their allocation.
    void traceLog(const std::vector<Call>& log) {
        for (const Call& call : log) {
            switch (call.op) {
                case Op::Open: {
                    const std::string name = call.path == path_ ? "image" : "palette";
                    if (call.result != KOVA_NO_FILE) {
                        files_[call.result] = name;
                    }
                    trace.push_back("open " + name + " " + std::to_string(call.flags) + " " +
                                    std::to_string(call.permissions) + (call.result == KOVA_NO_FILE ? " fails" : ""));
                    break;
                }
                case Op::Close:
                    trace.push_back("close " + files_[call.handle]);
                    break;
                case Op::Read:
                    trace.push_back("read " + files_[call.handle] + " " + std::to_string(call.count));
                    break;
                case Op::Seek:
                    trace.push_back("seek " + files_[call.handle] + " " + std::to_string(call.offset) + " " +
                                    std::to_string(call.origin));
                    break;
                case Op::Alloc:
                    EXPECT_EQ(call.path, kFilterPath);
                    EXPECT_GT(call.line, 0);
                    // By allocation, not by address: a heap may hand a freed
                    // block's address to the next allocation.
                    blocks_[call.pointer] = ++allocations_;
                    trace.push_back("alloc " + std::to_string(call.count) + "x" + std::to_string(call.size));
                    break;
                case Op::Free:
                    EXPECT_EQ(call.path, kFilterPath);
                    EXPECT_GT(call.line, 0);
                    trace.push_back("free block " + std::to_string(blocks_[call.pointer]));
                    break;
                default:
                    trace.push_back(kova::test::opName(call.op));
            }
        }
    }

    std::u16string path_;
    uint32_t width_;
    std::map<FileHandle, std::string> files_;
    std::map<const void*, int> blocks_;
    int allocations_ = 0;
};


// A row stored as literal packets of up to 127 pixels and the terminator:
// an encoding of its own, so that the loader's rows are checked against the
// pixels rather than against another decoder.
Bytes literalRow(const uint8_t* pixels, uint32_t width) {
    Bytes packets;
    for (uint32_t x = 0; x < width;) {
        const uint32_t length = width - x < 127 ? width - x : 127;
        packets.push_back(static_cast<uint8_t>(length));
        packets.insert(packets.end(), pixels + x, pixels + x + length);
        x += length;
    }
    packets.push_back(0x00);
    return packets;
}

Bytes literalImage(const halotest::Image& image) {
    CutBuilder cut(static_cast<uint16_t>(image.width), static_cast<uint16_t>(image.height));
    for (int32_t y = 0; y < image.height; ++y) {
        cut.row(literalRow(image.pixels.data() + static_cast<std::size_t>(y) * image.width, image.width));
    }
    return cut.bytes();
}

std::vector<Bytes> rowsOf(const halotest::Image& image) {
    std::vector<Bytes> rows;
    for (int32_t y = 0; y < image.height; ++y) {
        const uint8_t* row = image.pixels.data() + static_cast<std::size_t>(y) * image.width;
        rows.emplace_back(row, row + image.width);
    }
    return rows;
}

class Load : public halotest::KernelTest {
protected:
    void putImage(const Bytes& bytes) { halotest::putMemoryFile(kImagePath, bytes); }
    void putPalette(const Palette& palette) {
        halotest::putMemoryFile(kPalettePath, halotest::palFileBytes(palette));
    }
};

// Rows arrive top row first, each with its index, the flags of its place and
// the loader's one row buffer; the request's fields reach the callback from
// their packed offsets.
TEST_F(Load, DeliversEveryRowWithItsFlags) {
    struct Case {
        uint16_t height;
        std::vector<uint32_t> flags;
    };
    const Case cases[] = {{1, {15}}, {2, {7, 11}}, {3, {7, 3, 11}}, {5, {7, 3, 3, 3, 11}}};
    for (const Case& c : cases) {
        SCOPED_TRACE("height " + std::to_string(c.height));
        const halotest::Image image = halotest::randomImage(37, c.height, c.height, 0);
        putImage(literalImage(image));
        Host host(kImagePath, image.width);
        ASSERT_EQ(host.load(), RESULT_SUCCESS);
        EXPECT_EQ(host.rows(), rowsOf(image));
        EXPECT_EQ(host.flags(), c.flags);
        for (uint32_t i = 0; i < host.calls.size(); ++i) {
            EXPECT_EQ(host.calls[i].index, i);
            EXPECT_EQ(host.calls[i].buffer, host.calls[0].buffer) << "one row buffer serves every row";
        }
    }
}

// Rows that write fewer pixels than the width, or none, leave the previous
// row's bytes in place; before the first row the buffer holds the kernel's
// zeroes.
TEST_F(Load, ShortAndEmptyRowsKeepThePreviousRowsBytes) {
    putImage(CutBuilder(6, 9)
                 .row({0x82, 0x01, 0x00})              // 01 01, the rest as allocated
                 .row({0x86, 0x02, 0x00})              // 02 x 6
                 .row({0x83, 0x03, 0x00})              // 03 03 03 over row 1
                 .row({0x00})                          // the terminator alone
                 .row({0x80})                          // the other terminator alone
                 .row({0x00, 0x00})                    // an empty literal
                 .row({0x80, 0x09, 0x80})              // an empty run
                 .row({0x01, 0x80, 0x81, 0xFF, 0x00})  // data bytes are never controls
                 .row({0x06, 1, 2, 3, 4, 5, 6, 0x00})
                 .bytes());
    Host host(kImagePath, 6);
    ASSERT_EQ(host.load(), RESULT_SUCCESS);
    const std::vector<Bytes> want = {
        {1, 1, 0, 0, 0, 0},  // the kernel's zeroes after the first row's pixels
        {2, 2, 2, 2, 2, 2},
        {3, 3, 3, 2, 2, 2},
        {3, 3, 3, 2, 2, 2},
        {3, 3, 3, 2, 2, 2},
        {3, 3, 3, 2, 2, 2},
        {3, 3, 3, 2, 2, 2},
        {0x80, 0xFF, 3, 2, 2, 2},
        {1, 2, 3, 4, 5, 6},
    };
    EXPECT_EQ(host.rows(), want);
    EXPECT_EQ(host.flags(), (std::vector<uint32_t>{7, 3, 3, 3, 3, 3, 3, 3, 11}));
}

TEST_F(Load, AnImageOfTerminatorsOnlyDeliversZeroRows) {
    putImage(CutBuilder(3, 2).row({0x80}).row({0x00}).bytes());
    Host host(kImagePath, 3);
    ASSERT_EQ(host.load(), RESULT_SUCCESS);
    EXPECT_EQ(host.rows(), (std::vector<Bytes>{{0, 0, 0}, {0, 0, 0}}));
    EXPECT_EQ(host.flags(), (std::vector<uint32_t>{7, 11}));
}

// The kernel calls of a whole load, in order: no seek after the header, two
// reads per row, one packet buffer per row released after its callback, the
// row buffer released before the file is closed.
TEST_F(Load, KernelCallsOfALoad) {
    const std::vector<Bytes> rows = {{0x84, 1, 0}, {0x02, 1, 2, 0x82, 3, 0x00}, {0x80}};
    CutBuilder cut(4, 3);
    for (const Bytes& row : rows) {
        cut.row(row);
    }
    putImage(cut.bytes());
    Host host(kImagePath, 4);
    host.traceCalls = true;
    ASSERT_EQ(host.load(), RESULT_SUCCESS);
    std::vector<std::string> want = {"open image 0 256", "seek image 0 0",           "read image 6",
                                     "alloc 4x1",        "open palette 0 256 fails", "kernelDefaultPalette"};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        want.insert(want.end(), {"read image 2", "alloc " + std::to_string(rows[i].size()) + "x1",
                                 "read image " + std::to_string(rows[i].size()), "row " + std::to_string(i),
                                 "free block " + std::to_string(i + 2)});
    }
    want.insert(want.end(), {"free block 1", "close image"});
    EXPECT_EQ(host.trace, want);
}

// The loader's failure table, row by row: the result, and what is released
// in which order before it returns.
TEST_F(Load, EachFailureReleasesWhatItHeld) {
    struct Case {
        const char* name;
        Bytes file;
        std::function<void()> arm;  // faults to inject, may be empty
        ResultCode want;
        bool paletteStep;               // the row buffer was held, so the palette step ran
        std::vector<std::string> tail;  // the last calls of the load
        std::size_t rowsDelivered;
    };
    const Bytes good = {0x83, 5, 0};
    const Case cases[] = {
        {"a header cut short", {3, 0, 2, 0, 0}, {}, RESULT_INVALID_FILE, false, {"read image 6", "close image"}, 0},
        {"an empty file", {}, {}, RESULT_INVALID_FILE, false, {"read image 6", "close image"}, 0},
        {"width 0",
         CutBuilder(0, 1).row(good).bytes(),
         {},
         RESULT_INVALID_FILE,
         false,
         {"read image 6", "close image"},
         0},
        {"height 0",
         CutBuilder(3, 0).row(good).bytes(),
         {},
         RESULT_INVALID_FILE,
         false,
         {"read image 6", "close image"},
         0},
        {"reserved not 0",
         CutBuilder(3, 1, 2).row(good).bytes(),
         {},
         RESULT_INVALID_FILE,
         false,
         {"read image 6", "close image"},
         0},
        {"no row buffer",
         CutBuilder(3, 1).row(good).bytes(),
         [] { kova::test::injectFault(Op::Alloc, 1, Fault::Fail); },
         RESULT_NO_MEMORY,
         false,
         {"read image 6", "alloc 3x1", "close image"},
         0},
        {"a first byte count of 0",
         CutBuilder(3, 2).rawRow(0, good).row(good).bytes(),
         {},
         RESULT_BAD_ROW,
         true,
         {"kernelDefaultPalette", "read image 2", "free block 1", "close image"},
         0},
        {"a later byte count of 0",
         CutBuilder(3, 3).row(good).row(good).rawRow(0, good).bytes(),
         {},
         RESULT_BAD_ROW,
         true,
         {"row 1", "free block 3", "read image 2", "free block 1", "close image"},
         2},
        {"no packet buffer",
         CutBuilder(3, 3).row(good).row(good).row(good).bytes(),
         [] { kova::test::injectFault(Op::Alloc, 3, Fault::Fail); },
         RESULT_NO_MEMORY,
         true,
         {"row 0", "free block 2", "read image 2", "alloc 3x1", "free block 1", "close image"},
         1},
        {"a row that does not decode",
         CutBuilder(3, 3).row(good).row({0x83, 5, 0x01}).row(good).bytes(),
         {},
         RESULT_BAD_ROW,
         true,
         {"row 0", "free block 2", "read image 2", "alloc 3x1", "read image 3", "free block 1", "free block 3",
          "close image"},
         1},
        {"a row wider than the image after two rows",
         CutBuilder(3, 4).row(good).row(good).row({0x82, 1, 0x02, 2, 3, 0}).row(good).bytes(),
         {},
         RESULT_BAD_ROW,
         true,
         {"row 1", "free block 3", "read image 2", "alloc 6x1", "read image 6", "free block 1", "free block 4",
          "close image"},
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kova::test::reset();
        putImage(c.file);
        if (c.arm) {
            c.arm();
        }
        Host host(kImagePath, 3);
        host.traceCalls = true;
        EXPECT_EQ(host.load(), c.want);
        EXPECT_EQ(host.calls.size(), c.rowsDelivered);
        ASSERT_GE(host.trace.size(), c.tail.size());
        EXPECT_EQ(
            std::vector<std::string>(host.trace.end() - static_cast<std::ptrdiff_t>(c.tail.size()), host.trace.end()),
            c.tail);
        EXPECT_EQ(kova::test::callCount(Op::DefaultPalette), c.paletteStep ? 1u : 0u);
        EXPECT_TRUE(kova::test::liveBlocks().empty());
        EXPECT_EQ(kova::test::openHandleCount(), 0u);
    }
}

TEST_F(Load, AFileThatCannotBeOpenedIsOpenFailed) {
    Host host(u"/no/such/directory/photo.cut", 3);
    host.traceCalls = true;
    EXPECT_EQ(host.load(), RESULT_OPEN_FAILED);
    EXPECT_EQ(host.trace, (std::vector<std::string>{"open image 0 256 fails"}));
    EXPECT_TRUE(host.calls.empty());
    EXPECT_EQ(halotest::bitmapPaletteState(host.bitmap), uint32_t{BITMAP_PALETTE_NONE});

    kova::test::reset();
    putImage(CutBuilder(1, 1).row({0x81, 1, 0}).bytes());
    kova::test::injectFault(Op::Open, 1, Fault::Fail);
    Host refused(kImagePath, 1);
    EXPECT_EQ(refused.load(), RESULT_OPEN_FAILED);
    EXPECT_TRUE(refused.calls.empty());
    EXPECT_EQ(kova::test::callCount(Op::Read), 0u);
}

// A kernel may hand out handle 0, which the loader takes for no file: nothing
// is read, nothing allocated, no palette step, and the handle is not closed.
TEST_F(Load, HandleZeroIsAnInvalidFile) {
    putImage(CutBuilder(1, 1).row({0x81, 1, 0}).bytes());
    kova::test::injectFault(Op::Open, 1, Fault::ZeroHandle);
    Host host(kImagePath, 1);
    host.traceCalls = true;
    EXPECT_EQ(host.load(), RESULT_INVALID_FILE);
    EXPECT_EQ(host.trace, (std::vector<std::string>{"open image 0 256"}));
    EXPECT_TRUE(host.calls.empty());
    EXPECT_EQ(halotest::bitmapPaletteState(host.bitmap), uint32_t{BITMAP_PALETTE_NONE});
    EXPECT_EQ(kernelClose(0), 0) << "the loader left handle 0 alone";
}

// Files on disk one after another, each without a palette file: the failed
// palette open must not take any other file's descriptor with it.
TEST_F(Load, DiskFilesOneAfterAnotherWithoutPaletteFiles) {
    halotest::TempDir dir;
    std::vector<halotest::Image> images;
    for (uint32_t i = 0; i < 3; ++i) {
        images.push_back(halotest::randomImage(200 + i, 6, 40 + i, 0));
        halotest::writeFileBytes(dir / ("plain" + std::to_string(i) + ".cut"), literalImage(images.back()));
    }
    for (int round = 0; round < 2; ++round) {
        for (uint32_t i = 0; i < images.size(); ++i) {
            SCOPED_TRACE("round " + std::to_string(round) + ", file " + std::to_string(i));
            Host host(halotest::u16(dir / ("plain" + std::to_string(i) + ".cut")), images[i].width);
            EXPECT_EQ(host.load(), RESULT_SUCCESS);
            EXPECT_EQ(host.rows(), rowsOf(images[i]));
            EXPECT_EQ(halotest::bitmapPaletteState(host.bitmap), uint32_t{BITMAP_PALETTE_DEFAULT});
        }
    }
}

// Any value but 1 from the callback ends the load at once and is its result:
// the rows after it are not read, and the row buffer, then the packet
// buffer, then the file are released.
TEST_F(Load, ACallbackRefusalIsReturnedUnchanged) {
    const halotest::Image image = halotest::randomImage(5, 4, 9, 0);
    putImage(literalImage(image));
    for (const int32_t refusal : {0, 2, -1, -7, -9, INT32_MAX, INT32_MIN}) {
        for (const uint32_t refusingRow : {0u, 2u, 3u}) {
            SCOPED_TRACE("callback returns " + std::to_string(refusal) + " on row " + std::to_string(refusingRow));
            kova::test::reset();
            Host host(kImagePath, image.width);
            host.traceCalls = true;
            host.onRow = [&](const RowCall& call) { return call.index == refusingRow ? refusal : RESULT_SUCCESS; };
            EXPECT_EQ(host.load(), refusal);
            ASSERT_EQ(host.calls.size(), refusingRow + 1);
            const std::vector<Bytes> all = rowsOf(image);
            EXPECT_EQ(host.rows(), std::vector<Bytes>(all.begin(), all.begin() + refusingRow + 1));
            EXPECT_EQ(kova::test::callCount(Op::Read), 1 + 2 * (refusingRow + 1));
            const std::vector<std::string> tail = {"row " + std::to_string(refusingRow), "free block 1",
                                                   "free block " + std::to_string(refusingRow + 2), "close image"};
            ASSERT_GE(host.trace.size(), tail.size());
            EXPECT_EQ(std::vector<std::string>(host.trace.end() - 4, host.trace.end()), tail);
            EXPECT_TRUE(kova::test::liveBlocks().empty());
            EXPECT_EQ(kova::test::openHandleCount(), 0u);
        }
    }
}

// Readers stop after `height` records: whatever follows is never read.
TEST_F(Load, BytesAfterTheLastRowAreIgnored) {
    const halotest::Image image = halotest::randomImage(9, 3, 4, 3);
    const Bytes file = literalImage(image);
    const Bytes trailers[] = {{0x00, 0x00}, {0xFF}, {0x03, 0x00, 0x85, 0x07, 0x00}, Bytes(300, 0xEE)};
    for (const Bytes& trailer : trailers) {
        SCOPED_TRACE(trailer.size());
        kova::test::reset();
        Bytes withTrailer = file;
        withTrailer.insert(withTrailer.end(), trailer.begin(), trailer.end());
        putImage(withTrailer);
        Host host(kImagePath, image.width);
        EXPECT_EQ(host.load(), RESULT_SUCCESS);
        EXPECT_EQ(host.rows(), rowsOf(image));
        EXPECT_EQ(kova::test::callCount(Op::Read), 1u + 2u * 3u);
    }
}

// The companion palette is in the bitmap before the first row is handed
// over; a missing one gives the grey ramp, an unsound one leaves the bitmap's
// palette alone, and neither changes the result. A failure after the palette
// step leaves the palette installed.
TEST_F(Load, InstallsTheCompanionPaletteBeforeTheFirstRow) {
    const Palette colours = halotest::testPalette(7);
    Bytes unsound = halotest::palFileBytes(colours);
    unsound[6] = 0x0B;  // not a palette file
    struct Case {
        const char* name;
        std::function<void()> put;
        uint32_t wantState;
        Palette wantPalette;
    };
    const Case cases[] = {
        {"a palette file", [&] { putPalette(colours); }, BITMAP_PALETTE_SET, colours},
        {"no palette file", [] {}, BITMAP_PALETTE_DEFAULT, halotest::greyPalette()},
        {"an unsound palette file", [&] { halotest::putMemoryFile(kPalettePath, unsound); }, BITMAP_PALETTE_NONE,
         Palette{}},
    };
    for (const Case& c : cases) {
        for (const bool laterRowFails : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (laterRowFails ? ", a later row fails" : ""));
            halotest::clearMemoryFiles();
            kova::test::reset();
            c.put();
            CutBuilder cut(2, 3);
            cut.row({0x82, 1, 0}).row({0x82, 2, 0}).row(laterRowFails ? Bytes{0x83, 3, 0} : Bytes{0x82, 3, 0});
            putImage(cut.bytes());
            Host host(kImagePath, 2);
            EXPECT_EQ(host.load(), laterRowFails ? RESULT_BAD_ROW : RESULT_SUCCESS);
            ASSERT_FALSE(host.calls.empty());
            for (const RowCall& call : host.calls) {
                EXPECT_EQ(call.paletteState, c.wantState);
                EXPECT_EQ(0, std::memcmp(call.palette.data(), c.wantPalette.data(), sizeof(Palette)));
            }
            EXPECT_EQ(halotest::bitmapPaletteState(host.bitmap), c.wantState);
            const Palette after = halotest::bitmapPalette(host.bitmap);
            EXPECT_EQ(0, std::memcmp(after.data(), c.wantPalette.data(), sizeof(Palette)));
        }
    }
}

// The palette goes to the bitmap of the request with the bitmap's palette
// parameter, and the loader itself writes nothing into the bitmap.
TEST_F(Load, LeavesTheBitmapToTheKernel) {
    putPalette(halotest::testPalette(3));
    putImage(CutBuilder(2, 1).row({0x82, 1, 0}).bytes());
    Host host(kImagePath, 2);
    const Bytes before = host.bitmap;
    kova::test::startLog();
    ASSERT_EQ(host.load(), RESULT_SUCCESS);
    const std::vector<Call> log = kova::test::takeLog();
    int setPalette = 0;
    for (const Call& call : log) {
        if (call.op == Op::SetPalette) {
            ++setPalette;
            EXPECT_EQ(call.pointer, host.bitmap.data());
            EXPECT_EQ(call.flags, 0x5150u);
        }
    }
    EXPECT_EQ(setPalette, 1);
    EXPECT_TRUE(std::equal(before.begin(), before.begin() + BITMAP_PALETTE_STATE, host.bitmap.begin()));
}

// A row record that the file ends inside is refused, never decoded from a
// stale count or unread buffer bytes: the rows before it are delivered,
// everything is released and the file closed.
TEST_F(Load, ARowRecordCutShortIsABadRow) {
    const Bytes row = {0x02, 0x09, 0x08, 0x00};  // the same count the stale one would be
    struct Case {
        const char* name;
        Bytes file;
        std::size_t rowsDelivered;
    };
    const Case cases[] = {
        {"the file ends before the first count", CutBuilder(2, 1).bytes(), 0},
        {"the file ends before a later count", CutBuilder(2, 2).row(row).bytes(), 1},
        {"the file ends inside a count", CutBuilder(2, 2).row(row).append({0x04}).bytes(), 1},
        {"the file ends inside the first row's packets", CutBuilder(2, 1).rawRow(4, {0x02, 0x09}).bytes(), 0},
        {"the file ends inside a later row's packets", CutBuilder(2, 3).row(row).row(row).rawRow(4, {0x02}).bytes(), 2},
        {"the file ends just before a terminator", CutBuilder(2, 2).row(row).rawRow(4, {0x02, 0x07, 0x06}).bytes(), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        putImage(c.file);
        Host host(kImagePath, 2);
        EXPECT_EQ(host.load(), RESULT_BAD_ROW);
        EXPECT_EQ(host.rows(), std::vector<Bytes>(c.rowsDelivered, Bytes{0x09, 0x08}));
        EXPECT_TRUE(kova::test::liveBlocks().empty());
        EXPECT_EQ(kova::test::openHandleCount(), 0u);
    }
}

// Every prefix of a sound file: a result code, only the rows whose records
// lie wholly inside the prefix, exactly as stored, and nothing left behind.
TEST_F(Load, TruncatedAtEveryLength) {
    const std::vector<Bytes> records = {
        {0x85, 0x01, 0x00}, {0x02, 0x07, 0x08, 0x83, 0x09, 0x00}, {0x00},
        {0x81, 0x04, 0x80}, {0x05, 1, 2, 3, 4, 5, 0x80},          {0x80, 0x11, 0x82, 0x06, 0x00}};
    const std::vector<Bytes> pixels = {{1, 1, 1, 1, 1}, {7, 8, 9, 9, 9}, {7, 8, 9, 9, 9},
                                       {4, 8, 9, 9, 9}, {1, 2, 3, 4, 5}, {6, 6, 3, 4, 5}};
    CutBuilder cut(5, static_cast<uint16_t>(records.size()));
    std::vector<std::size_t> recordEnds;
    for (const Bytes& record : records) {
        cut.row(record);
        recordEnds.push_back(cut.bytes().size());
    }
    const Bytes& file = cut.bytes();
    for (std::size_t length = 0; length <= file.size(); ++length) {
        SCOPED_TRACE("first " + std::to_string(length) + " bytes");
        putImage(Bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(length)));
        Host host(kImagePath, 5);
        const ResultCode result = host.load();
        std::size_t whole = 0;
        while (whole < recordEnds.size() && recordEnds[whole] <= length) {
            ++whole;
        }
        const ResultCode want = length < 6               ? RESULT_INVALID_FILE
                                : whole < records.size() ? RESULT_BAD_ROW
                                                         : RESULT_SUCCESS;
        EXPECT_EQ(result, want);
        EXPECT_EQ(host.rows(), std::vector<Bytes>(pixels.begin(), pixels.begin() + static_cast<std::ptrdiff_t>(whole)));
        EXPECT_TRUE(kova::test::liveBlocks().empty());
        EXPECT_EQ(kova::test::openHandleCount(), 0u);
    }
}

// Each kernel call of a load failing in turn gives the code of the step it
// serves: the image's reads, the row and packet buffers, the open. The seek to
// the start and the palette step's calls change nothing (the handle is at the
// start already; the palette never changes the result). Nothing is left.
TEST_F(Load, EveryKernelFailureGivesItsStepsCode) {
    putPalette(halotest::testPalette(5));
    const halotest::Image image = halotest::randomImage(6, 3, 5, 3);
    putImage(literalImage(image));

    kova::test::startLog();
    Host clean(kImagePath, image.width);
    ASSERT_EQ(clean.load(), RESULT_SUCCESS);
    const std::vector<Call> log = kova::test::takeLog();
    ASSERT_FALSE(log.empty());
    ASSERT_EQ(log[0].op, Op::Open);
    const FileHandle imageHandle = log[0].result;

    std::map<Op, uint32_t> seen;
    for (const Call& call : log) {
        const uint32_t nth = ++seen[call.op];
        ResultCode want = RESULT_SUCCESS;
        const bool onImage = call.handle == imageHandle;
        switch (call.op) {
            case Op::Open:
                want = nth == 1 ? RESULT_OPEN_FAILED : RESULT_SUCCESS;
                break;
            case Op::Read:
                want = !onImage ? RESULT_SUCCESS : call.count == 6 && nth == 1 ? RESULT_INVALID_FILE : RESULT_BAD_ROW;
                break;
            case Op::Alloc:
                want = call.count == 4 && call.size == 256 ? RESULT_SUCCESS : RESULT_NO_MEMORY;
                break;
            default:
                break;  // a failed seek, close, free or palette call is not looked at
        }
        std::vector<Fault> faults = {Fault::Fail};
        if (call.op == Op::Read) {
            faults.push_back(Fault::Short);
        }
        for (const Fault fault : faults) {
            SCOPED_TRACE(std::string(kova::test::opName(call.op)) + " call " + std::to_string(nth) +
                         (fault == Fault::Short ? " short" : " fails"));
            kova::test::reset();
            kova::test::injectFault(call.op, nth, fault);
            Host host(kImagePath, image.width);
            EXPECT_EQ(host.load(), want);
            const std::vector<Bytes> all = rowsOf(image);
            ASSERT_LE(host.calls.size(), all.size());
            EXPECT_EQ(host.rows(),
                      std::vector<Bytes>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(host.calls.size())));
            EXPECT_TRUE(kova::test::liveBlocks().empty());
            EXPECT_EQ(kova::test::openHandleCount(), 0u);
        }
    }
}

// An exception from any kernel call of a load, or from the host's callback,
// ends the load with RESULT_INVALID_FILE; the host sees no exception, and no
// block or handle is left.
TEST_F(Load, ExceptionsBecomeAnInvalidFileWithNothingHeld) {
    const halotest::Image image = halotest::randomImage(6, 3, 11, 0);
    for (const bool withPalette : {true, false}) {
        halotest::clearMemoryFiles();
        putImage(literalImage(image));
        if (withPalette) {
            putPalette(halotest::testPalette(2));
        }
        kova::test::reset();
        Host clean(kImagePath, image.width);
        ASSERT_EQ(clean.load(), RESULT_SUCCESS);
        std::map<Op, uint32_t> calls;
        for (int op = 0; op < kova::test::kOpCount; ++op) {
            calls[static_cast<Op>(op)] = kova::test::callCount(static_cast<Op>(op));
        }
        EXPECT_EQ(calls[withPalette ? Op::SetPalette : Op::DefaultPalette], 1u);
        for (const auto& [op, count] : calls) {
            for (uint32_t nth = 1; nth <= count; ++nth) {
                SCOPED_TRACE(std::string(kova::test::opName(op)) + " throws at call " + std::to_string(nth) +
                             (withPalette ? "" : ", no palette file"));
                kova::test::reset();
                kova::test::injectFault(op, nth, Fault::Throw);
                Host host(kImagePath, image.width);
                ResultCode result = 0;
                EXPECT_NO_THROW(result = host.load());
                EXPECT_EQ(result, RESULT_INVALID_FILE);
                EXPECT_TRUE(kova::test::liveBlocks().empty());
                EXPECT_EQ(kova::test::openHandleCount(), 0u);
            }
        }
    }

    struct NotAnException {};
    const std::vector<std::pair<const char*, std::function<void()>>> throwers = {
        {"a std::runtime_error", [] { throw std::runtime_error("host failure"); }},
        {"an int", [] { throw 7; }},
        {"a type of the host's own", [] { throw NotAnException{}; }},
        {"a kernel fault", [] { throw kova::test::InjectedFault("host"); }},
    };
    for (const auto& [name, thrower] : throwers) {
        for (const uint32_t throwingRow : {0u, 2u}) {
            SCOPED_TRACE(std::string(name) + " thrown on row " + std::to_string(throwingRow));
            Host host(kImagePath, image.width);
            host.onRow = [&, thrower = thrower](const RowCall& call) {
                if (call.index == throwingRow) {
                    thrower();
                }
                return RESULT_SUCCESS;
            };
            ResultCode result = 0;
            EXPECT_NO_THROW(result = host.load());
            EXPECT_EQ(result, RESULT_INVALID_FILE);
            EXPECT_EQ(host.calls.size(), throwingRow + 1);
            EXPECT_TRUE(kova::test::liveBlocks().empty());
            EXPECT_EQ(kova::test::openHandleCount(), 0u);
        }
    }
}

// A thread cancelled inside the row callback ends as a cancelled thread: the
// unwinding passes through the loader's guard, which releases the file and
// the buffers on the way and does not turn the cancellation into a result.
struct CancelledLoad {
    std::u16string path;
    uint32_t width = 0;
    std::atomic<bool> loadReturned{false};
    std::atomic<int> rowsSeen{0};
};

void* loadAndCancel(void* argument) {
    auto* run = static_cast<CancelledLoad*>(argument);
    Host host(run->path, run->width);
    host.onRow = [run](const RowCall& call) {
        run->rowsSeen.fetch_add(1);
        if (call.index == 1) {
            pthread_cancel(pthread_self());
            pthread_testcancel();
        }
        return RESULT_SUCCESS;
    };
    host.load();
    run->loadReturned = true;
    return nullptr;
}

TEST_F(Load, ACancelledThreadIsCancelledAndReleasesEverything) {
    const halotest::Image image = halotest::randomImage(8, 4, 21, 0);
    halotest::TempDir dir;
    halotest::writeFileBytes(dir / "cancel.cut", literalImage(image));
    putImage(literalImage(image));
    for (const std::u16string& path : {kImagePath, halotest::u16(dir / "cancel.cut")}) {
        SCOPED_TRACE(path == kImagePath ? "a memory file" : "a file on disk");
        CancelledLoad run;
        run.path = path;
        run.width = image.width;
        pthread_t thread;
        ASSERT_EQ(pthread_create(&thread, nullptr, loadAndCancel, &run), 0);
        void* exitValue = nullptr;
        ASSERT_EQ(pthread_join(thread, &exitValue), 0);
        EXPECT_EQ(exitValue, PTHREAD_CANCELED);
        EXPECT_FALSE(run.loadReturned) << "fltLoad returned from a cancelled thread";
        EXPECT_EQ(run.rowsSeen, 2);
        EXPECT_TRUE(kova::test::liveBlocks().empty());
        EXPECT_EQ(kova::test::openHandleCount(), 0u);
    }
}

// Loads of different files at once, on several threads, each with its own
// palette file or none: every thread gets its own rows and palette.
TEST_F(Load, SeveralFilesAtOnceOnSeveralThreads) {
    halotest::TempDir dir;
    struct File {
        std::u16string path;
        halotest::Image image;
        bool hasPalette;
    };
    std::vector<File> files;
    for (uint32_t i = 0; i < 6; ++i) {
        File file;
        file.image =
            halotest::randomImage(50 + 31 * i, static_cast<int32_t>(20 + 7 * i), 100 + i, static_cast<int>(i % 4));
        file.hasPalette = i % 2 == 0;
        const std::string base = "image" + std::to_string(i);
        if (i < 3) {
            halotest::writeFileBytes(dir / (base + ".cut"), literalImage(file.image));
            if (file.hasPalette) {
                halotest::writeFileBytes(dir / (base + ".PAL"), halotest::palFileBytes(file.image.palette));
            }
            file.path = halotest::u16(dir / (base + ".cut"));
        } else {
            file.path = halotest::memPath(u"threads/") + halotest::u16(base) + u".cut";
            halotest::putMemoryFile(file.path, literalImage(file.image));
            if (file.hasPalette) {
                halotest::putMemoryFile(halotest::memPath(u"threads/") + halotest::u16(base) + u".PAL",
                                          halotest::palFileBytes(file.image.palette));
            }
        }
        files.push_back(std::move(file));
    }

    constexpr int kThreads = 4;
    constexpr int kRounds = 15;
    std::vector<std::string> failures[kThreads];
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                const File& file = files[static_cast<std::size_t>(t + round) % files.size()];
                Host host(file.path, file.image.width);
                const ResultCode result = host.load();
                const Palette wantPalette = file.hasPalette ? file.image.palette : halotest::greyPalette();
                const Palette palette = halotest::bitmapPalette(host.bitmap);
                if (result != RESULT_SUCCESS || host.rows() != rowsOf(file.image) ||
                    std::memcmp(palette.data(), wantPalette.data(), sizeof(Palette)) != 0) {
                    failures[t].push_back("round " + std::to_string(round) + ": result " + std::to_string(result));
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(failures[t], std::vector<std::string>{}) << "thread " << t;
    }
}

}  // namespace
