// What the probe costs the operating system through the kernel's buffering:
// the framing walk reads 3 bytes of each row record and seeks over the rest.
// Over long records it must read a small part of the file, one system call
// per record at most; over short records it must not pay a system call per
// record.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "codec.hpp"
#include "test_host.hpp"

namespace {

using halotest::Bytes;

// A CUT file of `height` rows of `width` pixels, each row made by `pixel`.
template <typename Pixel>
Bytes cutFile(uint16_t width, uint16_t height, Pixel pixel) {
    halotest::CutBuilder builder(width, height);
    Bytes row(width);
    Bytes packets(3u * width + 1);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            row[x] = pixel(x, y);
        }
        uint16_t byteCount = 0;
        EXPECT_EQ(drhalo::encodeCutRow(width, row.data(), packets.data(), static_cast<uint32_t>(packets.size()),
                                       &byteCount),
                  1);
        builder.row(Bytes(packets.begin(), packets.begin() + byteCount));
    }
    return builder.bytes();
}

class ProbeIo : public halotest::KernelTest {};

TEST_F(ProbeIo, SystemCallsAndBytesReadFollowTheRecordLengths) {
    struct Case {
        const char* name;
        Bytes file;
        uint16_t height;
        uint64_t maxReadCalls;
        uint64_t maxBytesRead;
    };
    // Long records: no two neighbours equal, about 6 KB per row.
    const Bytes longRows = cutFile(6000, 300, [](uint32_t x, uint32_t y) { return uint8_t(x * 7 + y); });
    // Short records: one colour per row, 54 bytes per row.
    const Bytes shortRows = cutFile(3000, 3000, [](uint32_t, uint32_t y) { return uint8_t(y); });
    const std::vector<Case> cases = {
        // One call per record and a few for the first row; a few hundred
        // bytes per record, not the records themselves.
        {"long records", longRows, 300, 300 + 8, longRows.size() / 10},
        // Read through: a few dozen calls for 3000 records.
        {"short records", shortRows, 3000, 40, 2 * shortRows.size()},
    };
    halotest::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path path = dir / (std::string(c.name) + ".cut");
        halotest::writeFileBytes(path, c.file);
        const FileHandle handle = kernelOpen(halotest::u16(path).c_str(), KOVA_OPEN_READ_ONLY, KOVA_PERMIT_READ);
        ASSERT_NE(handle, KOVA_NO_FILE);
        kova::test::reset();
        Bytes info;
        EXPECT_EQ(halotest::probe(handle, info), RESULT_SUCCESS);
        const kova::test::IoCounters io = kova::test::ioCounters();
        kernelClose(handle);
        uint32_t height = 0;
        std::memcpy(&height, info.data() + FILE_INFO_HEIGHT, 4);
        EXPECT_EQ(height, c.height);
        EXPECT_LE(io.readCalls, c.maxReadCalls) << "for " << c.height << " records";
        EXPECT_LE(io.bytesRead, c.maxBytesRead) << "of a file of " << c.file.size() << " bytes";
        EXPECT_GE(io.bytesRead, 8u + c.height * 3u) << "the walk reads 3 bytes of every record";
    }
}

}  // namespace
