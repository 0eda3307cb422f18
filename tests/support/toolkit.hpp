// A small host for the tests: the module loaded by dlopen as a toolkit loads
// it, packed requests built at their offsets, CUT and PAL files built in code,
// and a fixture that checks the kernel is left with no block and no handle.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "drhalo/records.hpp"
#include "drhalo_exports.h"
#include "host_records.h"
#include "kova.h"
#include "kova_test.h"

namespace halotest {

using Bytes = std::vector<uint8_t>;

// Windows' names: '\' a separator, a drive, case not told apart.
#if defined(_WIN32)
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif
using Palette = drhalo::records::Quads;

// The filter module's four exports, loaded once per process by the host
// library from the module the build made, as a toolkit loads it.
struct Module : drhalo::Module::Entries {
    static const Module& get();
    static const drhalo::Module& host();
    static const char* path();
};

std::u16string u16(const std::string& utf8);
std::u16string u16(const std::filesystem::path& path);

// The tests' folder of the kernel's memory files, one per process:
// memPath(u"image.cut") is "mem:N/image.cut".
std::u16string memPath(std::u16string_view name);
// A copy of `bytes` as the memory file at the full path `path`.
void putMemoryFile(const std::u16string& path, const Bytes& bytes);
std::optional<Bytes> memoryFile(const std::u16string& path);
// Removes every file of the tests' folder.
void clearMemoryFiles();

// CUT file bytes: a header, then row records appended in order.
class CutBuilder {
public:
    CutBuilder(uint16_t width, uint16_t height, uint16_t reserved = 0);
    // A record holding `packets` (terminator included), byte count = size.
    CutBuilder& row(const Bytes& packets);
    // A record with a byte count that need not match the bytes that follow.
    CutBuilder& rawRow(uint16_t byteCount, const Bytes& bytes);
    // Bytes after the records.
    CutBuilder& append(const Bytes& bytes);
    const Bytes& bytes() const { return bytes_; }

private:
    Bytes bytes_;
};

// The 2,048 bytes of a PAL file as the filter writes it from `palette`.
Bytes palFileBytes(const Palette& palette);
// Offset of entry i in a PAL file.
uint32_t palEntryOffset(uint32_t colour);
// A palette whose colours differ from each other and from the grey ramp.
Palette testPalette(uint32_t seed = 1);
Palette greyPalette();

// A BitmapRecord of the kernel's full size.
Bytes makeBitmap(uint32_t widthField, int32_t height, uint32_t layout = 1, uint32_t paletteParameter = 0);
Palette bitmapPalette(const Bytes& bitmap);
uint32_t bitmapPaletteState(const Bytes& bitmap);

// fltInfo on an open handle; `info` receives the FileInfo (its bytes start
// as `sentinel`, so that untouched bytes can be checked).
ResultCode probe(FileHandle handle, Bytes& info, uint8_t sentinel = 0xA5);

// What a load delivered to its row callback.
struct LoadOutcome {
    ResultCode result = 0;
    std::vector<Bytes> rows;
    std::vector<uint32_t> rowFlags;
    std::vector<uint32_t> rowIndices;
    std::vector<uint32_t> paletteStateAtRow;  // the bitmap's palette state at each callback
    Bytes bitmap;
};
// fltLoad of `path`. `onRow` (may be empty) decides each callback's result.
LoadOutcome loadImage(const std::u16string& path, const std::function<int32_t(uint32_t rowIndex)>& onRow = {});

// An image to save: `pixels` holds height rows of `width` bytes.
struct Image {
    uint32_t width = 0;
    int32_t height = 0;
    Bytes pixels;
    Palette palette{};
};
// Content kinds: 0 noise, 1 long runs, 2 gradient, 3 paint-like mixed rows.
Image randomImage(uint32_t width, int32_t height, uint32_t seed, int kind);
// What a save did with its callbacks.
struct SaveOutcome {
    ResultCode result = 0;
    std::vector<std::string> events;  // "begin", "row 0", ..., "end"
    int32_t callbackValueAfter = 0;
};
struct SaveHooks {
    std::function<int32_t()> begin;                  // default: 1
    std::function<int32_t(uint32_t rowIndex)> row;   // default: 1
    bool noPalette = false;                          // begin hands back no palette block
    uint32_t bitsPerPixel = 8;
    uint32_t layout = 1;
    uint32_t widthField = 0;                         // 0: image.width
    int32_t callbackValue = 0;
    std::function<void(int32_t* callbackValue)> beginChangesValue;
    std::function<void(int32_t* callbackValue)> endChangesValue;
};
SaveOutcome saveImage(const std::u16string& path, const Image& image, const SaveHooks& hooks = {});

// Fills every row into one buffer: the pixels of a successful load.
Bytes joinRows(const std::vector<Bytes>& rows);

// A temporary directory, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

Bytes readFileBytes(const std::filesystem::path& path);
void writeFileBytes(const std::filesystem::path& path, const Bytes& bytes);

// Names as the host library and halocut take them: a path in UTF-8, and
// text files by such a name (the ones that tests of files write and read).
std::string utf8(const std::filesystem::path& path);
std::filesystem::path fromUtf8(const std::string& text);
void writeText(const std::string& path, const std::string& text);
std::string readText(const std::string& path);
// The names in a folder, in UTF-8, as the system lists them.
std::set<std::string> namesIn(const std::filesystem::path& folder);

// Resets the kernel's test control and the tests' memory files before each test, and
// fails a test that leaves a block allocated or a handle open.
class KernelTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Opens a memory file at `path` holding `bytes` for reading.
    FileHandle openMemory(const std::u16string& path, const Bytes& bytes);
};

}  // namespace halotest
