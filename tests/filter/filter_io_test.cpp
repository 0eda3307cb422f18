// What the filter's calls cost the operating system through the kernel's
// buffering. The probe's framing walk reads 3 bytes of each row record and
// seeks over the rest: over records of any length, up to the longest of
// 65,537 bytes, it must make one system call per read window rather than one
// per record, and read the file about once. The saver's two writes per row must reach
// the system gathered, and the file must hold exactly what was written, in
// order, however the writes and reads of a handle interleave.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <algorithm>
#include <string>
#include <vector>

#include "codec.hpp"
#include "toolkit.hpp"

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

class FilterIo : public halotest::KernelTest {};

TEST_F(FilterIo, SystemCallsAndBytesReadFollowTheRecordLengths) {
    struct Case {
        const char* name;
        Bytes file;
        uint16_t height;
        uint64_t maxReadCalls;
        uint64_t maxBytesRead;
    };
    // Long records: no two neighbours equal, about 6 KB per row.
    const Bytes longRows = cutFile(6000, 300, [](uint32_t x, uint32_t y) { return uint8_t(x * 7 + y); });
    // The longest records: 65,535 pixels, a stretch of equal ones in each so
    // that the record fits its 16-bit count.
    const Bytes longestRows = cutFile(65535, 40, [](uint32_t x, uint32_t y) {
        return x < 1024 ? uint8_t(y) : uint8_t(x * 7 + y);
    });
    // Short records: one colour per row, 54 bytes per row.
    const Bytes shortRows = cutFile(3000, 3000, [](uint32_t, uint32_t y) { return uint8_t(y); });
    // The walk's system reads: the windows of 256 bytes to 512 KiB that it
    // grows through, then one per largest window; and the probe's reads of
    // the header and the first row again.
    const auto readCalls = [](const Bytes& file) { return 12 + file.size() / (512 * 1024) + 3; };
    const auto bytesRead = [](const Bytes& file, uint16_t width) { return file.size() + 256 + 2 + 3u * width; };
    const std::vector<Case> cases = {
        {"long records", longRows, 300, readCalls(longRows), bytesRead(longRows, 6000)},
        {"the longest records", longestRows, 40, readCalls(longestRows), bytesRead(longestRows, 65535)},
        {"short records", shortRows, 3000, readCalls(shortRows), bytesRead(shortRows, 3000)},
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

TEST_F(FilterIo, SaveWritesReachTheSystemGatheredAndInOrder) {
    // Rows of every length class: runs, noise, and the two mixed.
    halotest::Image image = halotest::randomImage(3000, 400, 5, 0);
    for (int32_t y = 0; y < image.height; y += 3) {
        std::memset(image.pixels.data() + static_cast<std::size_t>(y) * image.width, y & 0xFF, image.width);
    }
    halotest::TempDir dir;
    const std::filesystem::path path = dir / "saved.cut";
    kova::test::reset();
    ASSERT_EQ(halotest::saveImage(halotest::u16(path), image).result, RESULT_SUCCESS);
    const kova::test::IoCounters io = kova::test::ioCounters();

    const Bytes want = cutFile(3000, 400, [&](uint32_t x, uint32_t y) { return image.pixels[y * 3000u + x]; });
    EXPECT_EQ(halotest::readFileBytes(path), want);
    EXPECT_EQ(io.bytesWritten, want.size() + 2048) << "the image and its palette file, each byte once";
#if defined(__linux__)
    // 801 writes of the image and the palette file's own, over space the
    // file system reserves ahead. Elsewhere the kernel has no reservation
    // and writes each one through, so that a full disk shows at once.
    EXPECT_LE(io.writeCalls, 40u);
#endif
    // Nothing of the reservation is left past the end of the file.
    EXPECT_LE(std::filesystem::file_size(path), want.size());
}

TEST_F(FilterIo, GatheredWritesAreSeenByReadsSeeksAndTheFileInOrder) {
    halotest::TempDir dir;
    const std::filesystem::path path = dir / "mixed.bin";
    halotest::writeFileBytes(path, Bytes(100, 0x11));
    const FileHandle handle =
        kernelOpen(halotest::u16(path).c_str(), KOVA_OPEN_READ_WRITE | KOVA_OPEN_CREATE, KOVA_PERMIT_WRITE);
    ASSERT_NE(handle, KOVA_NO_FILE);
    Bytes model(100, 0x11);
    const auto write = [&](int64_t at, const Bytes& bytes) {
        ASSERT_EQ(kernelSeek(handle, at, KOVA_SEEK_SET), at);
        ASSERT_EQ(kernelWrite(handle, bytes.data(), static_cast<uint32_t>(bytes.size())), bytes.size());
        if (model.size() < at + bytes.size()) {
            model.resize(at + bytes.size(), 0);
        }
        std::copy(bytes.begin(), bytes.end(), model.begin() + at);
    };
    const auto expectRead = [&](int64_t at, std::size_t count) {
        Bytes got(count);
        ASSERT_EQ(kernelSeek(handle, at, KOVA_SEEK_SET), at);
        ASSERT_EQ(kernelRead(handle, got.data(), static_cast<uint32_t>(count)), count);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), model.begin() + at)) << "read at " << at;
    };
    write(0, {1, 2});
    write(2, Bytes(500, 3));
    expectRead(0, 502);  // written a moment ago, never passed to the system yet
    write(50, {9, 9, 9});  // back inside what was written
    write(5000, {7});      // far ahead: the gap reads as zeros
    EXPECT_EQ(kernelSeek(handle, 0, KOVA_SEEK_END), 5001) << "the end counts gathered bytes";
    expectRead(0, 5001);
    write(5001, Bytes(300 * 1024, 4));  // longer than the gathering buffer
    write(10, {5});
    kernelClose(handle);
    EXPECT_EQ(halotest::readFileBytes(path), model);
}

}  // namespace
