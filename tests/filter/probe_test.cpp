// fltInfo through the module: what a host learns about an open CUT file, what
// the probe asks of the kernel on the way, and what it leaves behind.

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "drhalo.hpp"
#include "toolkit.hpp"

namespace {

using halotest::Bytes;
using halotest::CutBuilder;
using kova::test::Call;
using kova::test::Fault;
using kova::test::Op;

const std::u16string kProbePath = halotest::memPath(u"probe.cut");
constexpr char16_t kFilterPath[] = u"src/fileformats/c/cut/common/drhalo";

template <typename T>
T infoField(const Bytes& info, std::size_t offset) {
    T value;
    std::memcpy(&value, info.data() + offset, sizeof value);
    return value;
}

// The bytes of a FileInfo that fltInfo writes: each field, and of the
// compression text only "None" and its terminating zero.
std::vector<bool> writtenBytes() {
    std::vector<bool> written(FILE_INFO_SIZE, false);
    const auto mark = [&](std::size_t offset, std::size_t length) {
        for (std::size_t i = 0; i < length; ++i) {
            written[offset + i] = true;
        }
    };
    mark(FILE_INFO_FORMAT_ID, 4);
    mark(FILE_INFO_WIDTH, 4);
    mark(FILE_INFO_HEIGHT, 4);
    mark(FILE_INFO_BITS_PER_PIXEL, 4);
    mark(FILE_INFO_IMAGE_SIZE, 8);
    mark(FILE_INFO_COMPRESSION, 5 * sizeof(char16_t));
    mark(FILE_INFO_FLAG_1100, 4);
    mark(FILE_INFO_FLAG_1104, 4);
    return written;
}

// The offsets of the FileInfo that no longer hold `sentinel` although fltInfo
// must not write them (all of them, when `written` is empty: a failed probe).
std::vector<std::size_t> strayBytes(const Bytes& info, uint8_t sentinel, const std::vector<bool>& written) {
    std::vector<std::size_t> stray;
    for (std::size_t i = 0; i < info.size(); ++i) {
        if ((written.empty() || !written[i]) && info[i] != sentinel) {
            stray.push_back(i);
        }
    }
    return stray;
}

// A row of `width` pixels of one value, as run packets and the terminator.
Bytes runRow(uint32_t width, uint8_t value) {
    Bytes packets;
    while (width > 0) {
        const uint32_t run = width < 127 ? width : 127;
        packets.push_back(static_cast<uint8_t>(0x80 | run));
        packets.push_back(value);
        width -= run;
    }
    packets.push_back(0x00);
    return packets;
}

// A file of `height` rows of `width` pixels.
Bytes solidImage(uint16_t width, uint16_t height) {
    CutBuilder cut(width, height);
    for (uint32_t y = 0; y < height; ++y) {
        cut.row(runRow(width, static_cast<uint8_t>(y)));
    }
    return cut.bytes();
}

// The calls of `op` in a probe's log. The host's own open comes before the
// log, so the nth of them is also the kernel's nth call of `op` since reset.
uint32_t callsOf(const std::vector<Call>& log, Op op) {
    uint32_t calls = 0;
    for (const Call& call : log) {
        calls += call.op == op ? 1 : 0;
    }
    return calls;
}

class Probe : public halotest::KernelTest {
protected:
    struct Run {
        ResultCode result = 0;
        Bytes info;
        std::vector<Call> log;
        int64_t positionAfter = -1;
    };

    // Probes `file` as a host would: opened by the host, probed, closed.
    Run probeFile(const Bytes& file, uint8_t sentinel = 0xA5) {
        Run run;
        const FileHandle handle = openMemory(kProbePath, file);
        EXPECT_GT(handle, 0);
        kova::test::startLog();
        run.result = halotest::probe(handle, run.info, sentinel);
        run.log = kova::test::takeLog();
        run.positionAfter = kernelSeek(handle, 0, KOVA_SEEK_CUR);
        kernelClose(handle);
        return run;
    }
};

// Every field that fltInfo fills, and nothing else of the record, for images
// whose rows pad to 4 bytes in different ways.
TEST_F(Probe, FillsTheFileInfoAndNothingElse) {
    struct Case {
        uint16_t width;
        uint16_t height;
    };
    const Case cases[] = {{1, 1}, {5, 3}, {4, 2}, {640, 2}, {641, 3}, {127, 1}, {1000, 7}};
    const std::vector<bool> written = writtenBytes();
    for (const Case& c : cases) {
        for (const uint8_t sentinel : {uint8_t{0xA5}, uint8_t{0x5A}}) {
            SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height) + ", sentinel " +
                         std::to_string(sentinel));
            const Run run = probeFile(solidImage(c.width, c.height), sentinel);
            ASSERT_EQ(run.result, RESULT_SUCCESS);
            EXPECT_EQ(infoField<uint32_t>(run.info, FILE_INFO_FORMAT_ID), 108u);
            EXPECT_EQ(infoField<uint32_t>(run.info, FILE_INFO_WIDTH), c.width);
            EXPECT_EQ(infoField<uint32_t>(run.info, FILE_INFO_HEIGHT), c.height);
            EXPECT_EQ(infoField<uint32_t>(run.info, FILE_INFO_BITS_PER_PIXEL), 8u);
            const uint64_t paddedRow = (uint64_t{c.width} + 3) / 4 * 4;
            EXPECT_EQ(infoField<uint64_t>(run.info, FILE_INFO_IMAGE_SIZE), paddedRow * c.height);
            EXPECT_EQ(infoField<int32_t>(run.info, FILE_INFO_FLAG_1100), 1);
            EXPECT_EQ(infoField<int32_t>(run.info, FILE_INFO_FLAG_1104), 0);
            std::u16string compression(5, u'\0');
            std::memcpy(compression.data(), run.info.data() + FILE_INFO_COMPRESSION, 5 * sizeof(char16_t));
            EXPECT_EQ(compression, std::u16string(u"None", 5));
            EXPECT_EQ(strayBytes(run.info, sentinel, written), std::vector<std::size_t>{});
        }
    }
}

// The largest image: its size is the 64-bit product of a 65536-byte padded
// row and 65535 rows, with the field's upper half written too. Only the first
// row is decoded, so it alone needs all 65535 pixels.
TEST_F(Probe, LargestImageSizeIsFullWidth) {
    CutBuilder cut(0xFFFF, 0xFFFF);
    cut.row(runRow(0xFFFF, 1));
    for (uint32_t y = 1; y < 0xFFFF; ++y) {
        cut.row({0x81, 2, 0x00});
    }
    const Run run = probeFile(cut.bytes());
    ASSERT_EQ(run.result, RESULT_SUCCESS);
    EXPECT_EQ(infoField<uint32_t>(run.info, FILE_INFO_WIDTH), 65535u);
    EXPECT_EQ(infoField<uint32_t>(run.info, FILE_INFO_HEIGHT), 65535u);
    EXPECT_EQ(infoField<uint64_t>(run.info, FILE_INFO_IMAGE_SIZE), uint64_t{65536} * 65535u);
    EXPECT_EQ(infoField<uint64_t>(run.info, FILE_INFO_IMAGE_SIZE), 4294901760u);
}

// Files that pass although they look odd: the probe tests the framing of every
// row but decodes only the first, and never looks past the last record.
TEST_F(Probe, AcceptsWhatOnlyALoadWouldRefuse) {
    struct Case {
        const char* name;
        Bytes file;
    };
    const Case cases[] = {
        {"a later row that does not decode",
         CutBuilder(4, 3).row({0x84, 1, 0}).row({0x85, 2, 0}).row({0x81, 3, 0x01}).bytes()},
        {"a first row shorter than the width", CutBuilder(9, 1).row({0x81, 1, 0}).bytes()},
        {"bytes after the last record", CutBuilder(2, 1).row({0x82, 1, 0}).append({0, 0, 0, 0, 0x00, 0x80}).bytes()},
        {"the last record's packets cut short", CutBuilder(4, 2).row({0x84, 1, 0}).rawRow(40, {0x84, 2}).bytes()},
        {"a terminator of 0x80", CutBuilder(2, 1).row({0x82, 1, 0x80}).bytes()},
        {"a later row of one empty literal after pixels",
         CutBuilder(2, 2).row({0x82, 1, 0}).row({0x01, 7, 0x00, 0}).bytes()},
        {"a row of exactly the width", CutBuilder(3, 1).row({0x03, 7, 8, 9, 0}).bytes()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Run run = probeFile(c.file);
        EXPECT_EQ(run.result, RESULT_SUCCESS);
        EXPECT_TRUE(kova::test::liveBlocks().empty());
    }
}

// Every way a file fails the probe: RESULT_INVALID_FILE, the FileInfo left
// exactly as the host filled it, both buffers released, the handle open.
TEST_F(Probe, RefusesEveryUnsoundFile) {
    struct Case {
        const char* name;
        Bytes file;
    };
    const Bytes goodRow = {0x82, 5, 0};
    const Case cases[] = {
        {"an empty file", {}},
        {"a header cut short", {1, 0, 1, 0, 0}},
        {"a header and no rows", CutBuilder(1, 1).bytes()},
        {"width 0", CutBuilder(0, 1).row(goodRow).bytes()},
        {"height 0", CutBuilder(2, 0).row(goodRow).bytes()},
        {"reserved 1", CutBuilder(2, 1, 1).row(goodRow).bytes()},
        {"reserved 0x8000", CutBuilder(2, 1, 0x8000).row(goodRow).bytes()},
        {"fewer records than the height", CutBuilder(2, 3).row(goodRow).row(goodRow).bytes()},
        {"the file ends inside a byte count", CutBuilder(2, 2).row(goodRow).append({3}).bytes()},
        {"the file ends after a byte count", CutBuilder(2, 2).row(goodRow).append({3, 0}).bytes()},
        {"a first byte count of 0", CutBuilder(2, 1).rawRow(0, goodRow).bytes()},
        {"a later byte count of 0", CutBuilder(2, 2).row(goodRow).rawRow(0, goodRow).bytes()},
        {"a first row of the terminator alone", CutBuilder(2, 1).row({0x00}).bytes()},
        {"a first row of the 0x80 terminator alone", CutBuilder(2, 1).row({0x80}).bytes()},
        {"a first row opening with an empty literal", CutBuilder(2, 1).row({0x00, 0x82, 5, 0}).bytes()},
        {"a first row opening with an empty run", CutBuilder(2, 1).row({0x80, 9, 0x82, 5, 0}).bytes()},
        {"a later row of the terminator alone", CutBuilder(2, 3).row(goodRow).row(goodRow).row({0x00}).bytes()},
        {"a later row opening with an empty run", CutBuilder(2, 2).row(goodRow).row({0x80, 9, 0x82, 5, 0}).bytes()},
        {"a first row of more pixels than the width", CutBuilder(4, 1).row({0x85, 5, 0}).bytes()},
        {"a first row overflowing over two packets",
         CutBuilder(4, 2).row({0x83, 5, 0x02, 1, 2, 0}).row(goodRow).bytes()},
        {"a first row ending in a count", CutBuilder(2, 1).row({0x82, 5, 0x01}).bytes()},
        {"a first row whose run takes the terminator", CutBuilder(2, 1).row({0x81, 5, 0x81, 0x00}).bytes()},
        {"a first row whose literal takes the terminator", CutBuilder(4, 1).row({0x03, 1, 2, 0}).bytes()},
        {"a first row cut short by the end of the file", CutBuilder(4, 1).rawRow(5, {0x84, 1}).bytes()},
        {"a first row cut short, more rows claimed", CutBuilder(4, 2).rawRow(5, {0x84, 1, 0}).bytes()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Run run = probeFile(c.file);
        EXPECT_EQ(run.result, RESULT_INVALID_FILE);
        EXPECT_EQ(strayBytes(run.info, 0xA5, {}), std::vector<std::size_t>{});
        EXPECT_TRUE(kova::test::liveBlocks().empty());
        std::map<const void*, int> held;
        for (const Call& call : run.log) {
            EXPECT_NE(call.op, Op::Close) << "the host's handle is the host's to close";
            if (call.op == Op::Alloc && call.pointer != nullptr) {
                ++held[call.pointer];
            } else if (call.op == Op::Free) {
                --held[call.pointer];
            }
        }
        for (const auto& [block, balance] : held) {
            EXPECT_EQ(balance, 0) << "block " << block << " allocated and freed unevenly";
        }
    }
}

// The shortest file that passes is 11 bytes: no first row of 1 or 2 bytes can
// both open with a counted packet and decode.
TEST_F(Probe, NoFileUnderElevenBytesPasses) {
    for (uint32_t byteCount = 1; byteCount <= 2; ++byteCount) {
        for (uint32_t tail = 0; tail < 0x10000; ++tail) {
            const Bytes row = {static_cast<uint8_t>(tail), static_cast<uint8_t>(tail >> 8)};
            // A 1-byte record is followed by one byte the probe must ignore.
            const Bytes file = CutBuilder(255, 1).rawRow(static_cast<uint16_t>(byteCount), row).bytes();
            ASSERT_EQ(file.size(), 10u);
            const FileHandle handle = openMemory(kProbePath, file);
            Bytes info;
            const ResultCode result = halotest::probe(handle, info);
            kernelClose(handle);
            ASSERT_EQ(result, RESULT_INVALID_FILE) << "byte count " << byteCount << ", bytes " << std::hex << tail;
        }
    }
    // One more byte is enough.
    EXPECT_EQ(probeFile(CutBuilder(255, 1).row({0x81, 0x00, 0x00}).bytes()).result, RESULT_SUCCESS);
}

TEST_F(Probe, HandleZeroFailsWithoutAnyKernelCall) {
    Bytes info;
    kova::test::startLog();
    EXPECT_EQ(halotest::probe(0, info), RESULT_INVALID_FILE);
    EXPECT_TRUE(kova::test::takeLog().empty());
    EXPECT_EQ(strayBytes(info, 0xA5, {}), std::vector<std::size_t>{});
}

// One line per kernel call, with blocks named by the order of their
// allocation, so that a wrong sequence prints readably.
std::vector<std::string> describe(const std::vector<Call>& log) {
    std::vector<std::string> lines;
    std::map<const void*, int> blockNumber;
    for (const Call& call : log) {
        switch (call.op) {
            case Op::Read:
                lines.push_back("read " + std::to_string(call.count));
                break;
            case Op::Seek:
                lines.push_back("seek " + std::to_string(call.offset) +
                                (call.origin == KOVA_SEEK_SET ? " set" : " cur"));
                break;
            case Op::Alloc:
                blockNumber.emplace(call.pointer, static_cast<int>(blockNumber.size()) + 1);
                lines.push_back("alloc " + std::to_string(call.count) + "x" + std::to_string(call.size));
                break;
            case Op::Free:
                lines.push_back("free block " + std::to_string(blockNumber[call.pointer]));
                break;
            default:
                lines.push_back(kova::test::opName(call.op));
        }
    }
    return lines;
}

// The probe's kernel calls in order: a header read, 3 bytes of each record and
// a seek over the rest, then the header again and the first row in full, its
// packet buffer released before its row buffer.
TEST_F(Probe, WalksTheFramingAndReadsOnlyTheFirstRowInFull) {
    const uint16_t width = 300;
    std::vector<Bytes> rows = {runRow(width, 1), {0x81, 2, 0}, runRow(width, 3), {0x02, 4, 5, 0x00, 0x00}};
    Bytes literal = {0x7F};
    for (int i = 0; i < 127; ++i) {
        literal.push_back(static_cast<uint8_t>(i));
    }
    literal.push_back(0x80);
    rows.push_back(literal);
    CutBuilder cut(width, static_cast<uint16_t>(rows.size()));
    for (const Bytes& row : rows) {
        cut.row(row);
    }
    cut.append({9, 9, 9, 9, 9, 9, 9, 9});

    const FileHandle handle = openMemory(kProbePath, cut.bytes());
    // The host's handle need not stand at the start.
    kernelSeek(handle, 17, KOVA_SEEK_SET);
    Bytes info;
    kova::test::startLog();
    ASSERT_EQ(halotest::probe(handle, info), RESULT_SUCCESS);
    const std::vector<Call> log = kova::test::takeLog();

    std::vector<std::string> want = {"seek 0 set", "read 6"};
    for (const Bytes& row : rows) {
        want.insert(want.end(), {"read 2", "read 1", "seek " + std::to_string(row.size() - 1) + " cur"});
    }
    want.insert(want.end(), {"seek 0 set", "read 6", "alloc " + std::to_string(width) + "x1", "read 2",
                             "alloc " + std::to_string(rows[0].size()) + "x1", "read " + std::to_string(rows[0].size()),
                             "free block 2", "free block 1"});
    EXPECT_EQ(describe(log), want);

    for (const Call& call : log) {
        if (call.op == Op::Read || call.op == Op::Seek) {
            EXPECT_EQ(call.handle, handle);
        }
        if (call.op == Op::Alloc || call.op == Op::Free) {
            EXPECT_EQ(call.path, kFilterPath);
            EXPECT_GT(call.line, 0);
        }
    }

    // The handle stays open, just behind the first record.
    EXPECT_EQ(kova::test::openHandleCount(), 1u);
    EXPECT_EQ(kernelSeek(handle, 0, KOVA_SEEK_CUR), static_cast<int64_t>(8 + rows[0].size()));
    uint8_t next[2] = {0, 0};
    EXPECT_EQ(kernelRead(handle, next, 2), 2u);
    EXPECT_EQ(next[0] | (next[1] << 8), static_cast<int>(rows[1].size()));
    EXPECT_EQ(kernelClose(handle), 0);
}

TEST_F(Probe, LeavesTheHandleBehindTheFirstRecord) {
    for (const uint16_t firstRowWidth : {uint16_t{1}, uint16_t{200}, uint16_t{5000}}) {
        SCOPED_TRACE(firstRowWidth);
        const Bytes firstRow = runRow(firstRowWidth, 7);
        const Run run = probeFile(CutBuilder(5000, 2).row(firstRow).row({0x81, 1, 0}).bytes());
        ASSERT_EQ(run.result, RESULT_SUCCESS);
        EXPECT_EQ(run.positionAfter, static_cast<int64_t>(8 + firstRow.size()));
    }
}

// The header that probeCutFile hands back is the file's own.
TEST_F(Probe, ProbeCutFileFillsTheHeader) {
    const FileHandle handle = openMemory(kProbePath, CutBuilder(0x1234, 2).row({0x81, 1, 0}).row({0x81, 2, 0}).bytes());
    drhalo::CutHeader header{9, 9, 9};
    EXPECT_EQ(drhalo::probeCutFile(handle, header), 1);
    EXPECT_EQ(header.width, 0x1234);
    EXPECT_EQ(header.height, 2);
    EXPECT_EQ(header.reserved, 0);
    kernelClose(handle);
    EXPECT_EQ(drhalo::probeCutFile(0, header), 0);
}

// Every failing kernel call of a probe, one at a time: the probe fails (only a
// failed seek to the start may go unnoticed, when the handle is there
// already), never with another code, and holds nothing afterwards.
TEST_F(Probe, EveryKernelFailureIsAnInvalidFile) {
    const Bytes file = CutBuilder(6, 3).row({0x86, 1, 0}).row({0x02, 1, 2, 0}).row({0x83, 3, 0x80}).bytes();
    struct Armed {
        Op op;
        Fault fault;
    };
    const Armed armed[] = {
        {Op::Read, Fault::Fail}, {Op::Read, Fault::Short}, {Op::Seek, Fault::Fail}, {Op::Alloc, Fault::Fail}};
    const Run clean = probeFile(file);
    ASSERT_EQ(clean.result, RESULT_SUCCESS);
    for (const Armed& a : armed) {
        const uint32_t calls = callsOf(clean.log, a.op);
        ASSERT_GT(calls, 0u);
        for (uint32_t nth = 1; nth <= calls; ++nth) {
            SCOPED_TRACE(std::string(kova::test::opName(a.op)) + (a.fault == Fault::Fail ? " fails" : " is short") +
                         " at call " + std::to_string(nth));
            kova::test::reset();
            kova::test::injectFault(a.op, nth, a.fault);
            const Run run = probeFile(file);
            const bool seekToStart = a.op == Op::Seek && nth == 1;
            EXPECT_EQ(run.result, seekToStart ? RESULT_SUCCESS : RESULT_INVALID_FILE);
            if (run.result != RESULT_SUCCESS) {
                EXPECT_EQ(strayBytes(run.info, 0xA5, {}), std::vector<std::size_t>{});
            }
            EXPECT_TRUE(kova::test::liveBlocks().empty());
            EXPECT_EQ(kova::test::openHandleCount(), 0u);
        }
    }
}

// fltInfo has no exception guard: an exception from the kernel reaches the
// host, with the probe's buffers released and the FileInfo untouched.
TEST_F(Probe, KernelExceptionsReachTheHostWithNothingHeld) {
    const Bytes file = CutBuilder(6, 2).row({0x86, 1, 0}).row({0x02, 1, 2, 0}).bytes();
    const Run clean = probeFile(file);
    ASSERT_EQ(clean.result, RESULT_SUCCESS);
    for (const Op op : {Op::Read, Op::Seek, Op::Alloc, Op::Free}) {
        const uint32_t calls = callsOf(clean.log, op);
        ASSERT_GT(calls, 0u);
        for (uint32_t nth = 1; nth <= calls; ++nth) {
            SCOPED_TRACE(std::string(kova::test::opName(op)) + " throws at call " + std::to_string(nth));
            kova::test::reset();
            const FileHandle handle = openMemory(kProbePath, file);
            kova::test::injectFault(op, nth, Fault::Throw);
            Bytes info;
            EXPECT_THROW(halotest::probe(handle, info), kova::test::InjectedFault);
            EXPECT_EQ(strayBytes(info, 0xA5, {}), std::vector<std::size_t>{});
            EXPECT_TRUE(kova::test::liveBlocks().empty());
            EXPECT_EQ(kova::test::openHandleCount(), 1u);
            kernelClose(handle);
        }
    }
}

}  // namespace
