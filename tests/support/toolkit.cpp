/*
 * Gives the tests their shared fixtures: the loaded module's entries, a memory folder, builders
 * for file bytes, palettes and images, and helpers for temporary files. loadImage and saveImage
 * drive the module through callbacks and record what arrives in an outcome, while hooks let a test
 * choose the results handed back. The module and the memory folder are function-local statics,
 * made on first use and shared by later tests. KernelTest clears the memory files around each test
 * and checks that no blocks or handles are left.
 */
#include "toolkit.hpp"

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>
#include <utility>

#include "drhalo/memory_folder.hpp"
#include "utf16.hpp"

namespace halotest {

#if defined(_WIN32)
namespace {

// Windows looks for a module's DLLs beside the program first; the build puts
// drhalo.dll and kova.dll beside the test programs, as an installed host
// keeps them, so the build tree's own path of the module is not needed.
std::wstring moduleBesideProgram() {
    std::wstring self(32768, L'\0');
    const DWORD length = GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
    self.resize(length);
    // The separator is kept by the + 1. With no separator, npos + 1 wraps to 0 and the bare DLL
    // name remains.
    return self.substr(0, self.find_last_of(L"\\/") + 1) + L"drhalo.dll";
}

}  // namespace

const char* Module::path() {
    // Static, so the returned pointer stays valid after the call. The text is UTF-8, because the
    // path's narrow string would depend on the code page.
    static const std::string narrow = [] {
        const std::u8string utf8 = std::filesystem::path(moduleBesideProgram()).u8string();
        return std::string(utf8.begin(), utf8.end());
    }();
    return narrow.c_str();
}
#else
const char* Module::path() {
    return DRHALO_MODULE_PATH;
}
#endif

// Loads the module on the first call. If loading throws, the static stays uninitialised and the
// next call tries again.
const drhalo::Module& Module::host() {
    static const drhalo::Module module = [] {
        auto loaded = drhalo::Module::load(path());
        if (!loaded) {
            throw std::runtime_error(loaded.error().describe());
        }
        return std::move(loaded).value();
    }();
    return module;
}

// Copies the host's entries into the base part of the test-side Module. The host static is
// complete before this one, so it is destroyed after it and the entries do not outlive the loaded
// module.
const Module& Module::get() {
    static const Module module = [] {
        Module entries;
        static_cast<drhalo::Module::Entries&>(entries) = host().entries();
        return entries;
    }();
    return module;
}

// Throws on malformed UTF-8 instead of replacing characters, so a test cannot go on with a
// different path from the one it named.
std::u16string u16(const std::string& utf8) {
    auto wide = kova::text::utf8ToUtf16(utf8);
    if (!wide) {
        throw std::invalid_argument("a test path that is not UTF-8: " + utf8);
    }
    return std::move(*wide);
}

std::u16string u16(const std::filesystem::path& path) {
#if defined(_WIN32)
    // Windows paths are UTF-16 already; the narrow form would go through the
    // ANSI code page.
    return path.u16string();
#else
    return u16(path.string());
#endif
}

namespace {

// One folder serves the whole process. KernelTest::TearDown expects exactly this one to remain, so
// a test's own folders must be gone by then.
const drhalo::MemoryFolder& testFolder() {
    static const drhalo::MemoryFolder folder = [] {
        auto made = drhalo::MemoryFolder::create();
        if (!made) {
            throw std::runtime_error("the kernel makes no memory folder");
        }
        return std::move(*made);
    }();
    return folder;
}

}  // namespace

std::u16string memPath(std::u16string_view name) {
    return testFolder().path(name);
}

// Throws on refusal, so a test does not run on without its input.
void putMemoryFile(const std::u16string& path, const Bytes& bytes) {
    if (kovaMemoryPut(path.c_str(), bytes.data(), bytes.size()) != 0) {
        throw std::runtime_error("the kernel refuses a memory file");
    }
}

std::optional<Bytes> memoryFile(const std::u16string& path) {
    return drhalo::MemoryFolder::getPath(path);
}

void clearMemoryFiles() {
    testFolder().clear();
}

// Writes three 16-bit fields, low byte first: a width of 300 (0x012C) becomes 2C 01. The header is
// six bytes, and rows follow it directly.
CutBuilder::CutBuilder(uint16_t width, uint16_t height, uint16_t reserved) {
    for (const uint16_t field : {width, height, reserved}) {
        bytes_.push_back(static_cast<uint8_t>(field));
        bytes_.push_back(static_cast<uint8_t>(field >> 8));
    }
}

// The count is the true size cut to 16 bits, so `packets` must stay below 65536 bytes for the two
// to agree.
CutBuilder& CutBuilder::row(const Bytes& packets) {
    return rawRow(static_cast<uint16_t>(packets.size()), packets);
}

// The count is written as given, independent of `bytes`, so a test can make a row whose count is
// wrong: rawRow(5, {1, 2}) writes 05 00 01 02.
CutBuilder& CutBuilder::rawRow(uint16_t byteCount, const Bytes& bytes) {
    bytes_.push_back(static_cast<uint8_t>(byteCount));
    bytes_.push_back(static_cast<uint8_t>(byteCount >> 8));
    return append(bytes);
}

CutBuilder& CutBuilder::append(const Bytes& bytes) {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return *this;
}

// Entries take six bytes and none crosses a 512-byte boundary. The first block starts its entries
// at 40 and holds 78, the last ending at 508; the next two hold 85 each, ending 2 bytes short of
// the boundary. So colour 77 is at 502, colour 78 at 512, colour 163 at 1024 and colour 255 at
// 1578.
uint32_t palEntryOffset(uint32_t colour) {
    if (colour < 78) {
        return 40 + 6 * colour;
    }
    if (colour < 163) {
        return 512 + 6 * (colour - 78);
    }
    if (colour < 248) {
        return 1024 + 6 * (colour - 163);
    }
    return 1536 + 6 * (colour - 248);
}

Bytes palFileBytes(const Palette& palette) {
    Bytes file(2048, 0);
    const uint8_t header[20] = {0x41, 0x48, 0xE3, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00,
                                0x00, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00};
    std::memcpy(file.data(), header, sizeof header);
    for (uint32_t i = 0; i < 256; ++i) {
        // Each component is a 16-bit value, low byte first; the bytes at 1, 3 and 5 keep the zero
        // from the fill. Bytes 20 to 39, between the header and the first entry, stay zero too.
        uint8_t* entry = file.data() + palEntryOffset(i);
        entry[0] = palette[i].red;
        entry[2] = palette[i].green;
        entry[4] = palette[i].blue;
    }
    return file;
}

Palette testPalette(uint32_t seed) {
    Palette palette{};
    // The standard fixes mt19937's output, so a seed gives the same palette on every platform.
    // Braced initialisers are evaluated left to right, which fixes the order of the draws as well.
    std::mt19937 random(seed);
    for (auto& quad : palette) {
        quad = PaletteQuad{static_cast<uint8_t>(random()), static_cast<uint8_t>(random()),
                           static_cast<uint8_t>(random()), 0};
    }
    // Entry 1 does not depend on the seed, so a test can compare it with known values.
    palette[1] = PaletteQuad{0x12, 0x34, 0x56, 0};
    return palette;
}

Palette greyPalette() {
    return drhalo::records::greyQuads();
}

Bytes makeBitmap(uint32_t widthField, int32_t height, uint32_t layout, uint32_t paletteParameter) {
    return drhalo::records::makeBitmap(widthField, height, layout, paletteParameter);
}

// Only the pointer is passed on, not the size, so `bitmap` must be a whole bitmap such as
// makeBitmap returns.
Palette bitmapPalette(const Bytes& bitmap) {
    return drhalo::records::bitmapPalette(bitmap.data());
}

uint32_t bitmapPaletteState(const Bytes& bitmap) {
    return drhalo::records::bitmapPaletteState(bitmap.data());
}

ResultCode probe(FileHandle handle, Bytes& info, uint8_t sentinel) {
    // Filled beforehand, so that bytes the call leaves alone still show the sentinel and can be
    // told from written ones.
    info.assign(FILE_INFO_SIZE, sentinel);
    return drhalo::records::callInfo(Module::get().fltInfo, handle, info.data(), 0x5A);
}

namespace {

constexpr uint64_t kLoadUserData = 0xFEEDFACECAFEBEEFull;

// Windows builds the path from the UTF-16 text directly and has no call to this, hence
// maybe_unused.
[[maybe_unused]] std::string utf8(const std::u16string& text) {
    std::string out;
    kova::text::utf16ToUtf8(text, out, 0xFFFD);
    return out;
}

// The width of the rows a load delivers: the header's. Read past the kernel,
// so that a fault sweep's count of the load's own calls is not disturbed.
uint32_t headerWidth(const std::u16string& path) {
    Bytes bytes;
    if (auto memory = memoryFile(path)) {
        bytes = std::move(*memory);
    } else {
#if defined(_WIN32)
        const std::filesystem::path name(path);
#else
        const std::filesystem::path name(utf8(path));
#endif
        // Only a regular file: opening a FIFO would wait for a writer.
        std::error_code error;
        // The error_code form does not throw: a missing file, like a FIFO or a folder, gives width
        // 0.
        if (!std::filesystem::is_regular_file(name, error)) {
            return 0;
        }
        std::ifstream file(name, std::ios::binary);
        char header[2] = {0, 0};
        if (file.read(header, 2)) {
            bytes.assign(header, header + 2);
        }
    }
    // Low byte first, so 2C 01 is 300. Fewer than two bytes give 0, and loadImage then records its
    // rows as empty.
    return bytes.size() >= 2 ? static_cast<uint32_t>(bytes[0] | (bytes[1] << 8)) : 0;
}

}  // namespace

// The width is read from the file before the load starts, because the row callback needs it to
// know how many bytes to copy. Rows, flags, indices and palette states are pushed together, so the
// same position in each list belongs to the same callback.
LoadOutcome loadImage(const std::u16string& path, const std::function<int32_t(uint32_t)>& onRow) {
    LoadOutcome outcome;
    outcome.bitmap = makeBitmap(0, 0);
    const uint32_t width = headerWidth(path);
    const drhalo::records::LoadRowHandler collect = [&](const drhalo::records::LoadRow& row) {
        EXPECT_EQ(row.userData, kLoadUserData);
        EXPECT_EQ(row.rowCount, 1);
        // The bitmap's storage must not move while the load runs: the call holds its raw pointer
        // and this check compares against it.
        EXPECT_EQ(row.bitmap, outcome.bitmap.data());
        // Copies `width` bytes, so the delivered buffer must hold at least that many.
        outcome.rows.emplace_back(row.rowBuffer, row.rowBuffer + width);
        outcome.rowFlags.push_back(row.rowFlags);
        outcome.rowIndices.push_back(row.rowIndex);
        // Noted at each row, so a test can see whether the palette state was set before the first
        // row or changed later.
        outcome.paletteStateAtRow.push_back(bitmapPaletteState(outcome.bitmap));
        // What `onRow` returns goes back as the callback's result, which lets a test answer a
        // chosen row with an error.
        return onRow ? onRow(row.rowIndex) : int32_t{RESULT_SUCCESS};
    };
    const drhalo::records::LoadCall call{path.c_str(), outcome.bitmap.data(), kLoadUserData, 0x77};
    outcome.result = drhalo::records::callLoad(Module::get().fltLoad, call, collect);
    return outcome;
}

// Joins the rows in delivery order with no padding, the layout of Image::pixels, so the two can be
// compared directly.
Bytes joinRows(const std::vector<Bytes>& rows) {
    Bytes pixels;
    for (const Bytes& row : rows) {
        pixels.insert(pixels.end(), row.begin(), row.end());
    }
    return pixels;
}

// `kind` picks the pattern: 0 is noise, 1 long runs, 2 a regular gradient and anything else a
// mixture. The same arguments give the same image. `height` must not be negative, as it is cast to
// an unsigned size.
Image randomImage(uint32_t width, int32_t height, uint32_t seed, int kind) {
    Image image;
    image.width = width;
    image.height = height;
    image.palette = testPalette(seed);
    image.pixels.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    std::mt19937 random(seed);
    for (int32_t y = 0; y < height; ++y) {
        uint8_t* row = image.pixels.data() + static_cast<std::size_t>(y) * width;
        uint32_t x = 0;
        while (x < width) {
            switch (kind) {
                case 0:
                    row[x++] = static_cast<uint8_t>(random());
                    break;
                case 1: {
                    // Runs of 1 to 400 pixels, cut at the end of the row. With only four values,
                    // neighbouring runs can share one and merge into a longer run.
                    const uint32_t length = 1 + random() % 400;
                    const auto value = static_cast<uint8_t>(random() % 4);
                    for (uint32_t k = 0; k < length && x < width; ++k) {
                        row[x++] = value;
                    }
                    break;
                }
                case 2:
                    // Bands seven pixels wide, rising by one from band to band and from row to
                    // row: x = 14 in row 3 gives 2 + 3 = 5. No random number is drawn.
                    row[x] = static_cast<uint8_t>((x / 7 + static_cast<uint32_t>(y)) & 0xFF);
                    ++x;
                    break;
                default: {
                    // Paint-like: short runs, pairs and stretches of detail.
                    const uint32_t choice = random() % 4;
                    // Choice 0 gives 1 to 3 separate random pixels, choice 1 a pair, and choices 2
                    // and 3 a run of 3 to 42.
                    const uint32_t length = choice == 0 ? 1 + random() % 3 : choice == 1 ? 2 : 3 + random() % 40;
                    // Drawn for choice 0 too, where it goes unused; skipping it there would shift
                    // the later draws and change the image a seed stands for.
                    const auto value = static_cast<uint8_t>(random() % 16);
                    for (uint32_t k = 0; k < length && x < width; ++k) {
                        row[x++] = choice == 0 ? static_cast<uint8_t>(random()) : value;
                    }
                    break;
                }
            }
        }
    }
    return image;
}

namespace {

constexpr uint64_t kSaveUserData2 = 0x0123456789ABCDEFull;

// Hands the image's rows to the filter, with the hooks' results, and notes
// each callback.
class ImageSaver : public drhalo::records::SaveHandler {
public:
    // Keeps references to all three arguments, so they must outlive the saver. The two buffers are
    // sized here and not resized later, so the pointers handed out in begin stay valid for the
    // whole save.
    ImageSaver(const Image& image, const SaveHooks& hooks, SaveOutcome& outcome)
        : image_(image),
          hooks_(hooks),
          outcome_(outcome),
          rowBuffer_(image.width + 16, 0),
          paletteBlock_(drhalo::records::paletteBlock(image.palette, 0xEE)) {}

    int32_t begin(const drhalo::records::SaveBegin& call) override {
        EXPECT_EQ(call.bitsPerPixel, 8u);
        EXPECT_EQ(call.one, 1);
        EXPECT_EQ(call.userData2, kSaveUserData2);
        outcome_.events.push_back("begin");
        *call.rowBufferSlot = rowBuffer_.data();
        *call.paletteBlockSlot = hooks_.noPalette ? nullptr : paletteBlock_.data();
        // Runs before the result is chosen, so a test can change the value and still have begin
        // fail.
        if (hooks_.beginChangesValue) {
            hooks_.beginChangesValue(call.callbackValue);
        }
        return hooks_.begin ? hooks_.begin() : int32_t{RESULT_SUCCESS};
    }

    int32_t row(const drhalo::records::SaveRow& call) override {
        EXPECT_EQ(call.one, 1);
        EXPECT_EQ(call.userData2, kSaveUserData2);
        // The row and palette pointers must come back just as begin gave them, including null when
        // the hooks withhold the palette.
        EXPECT_EQ(call.rowBuffer, rowBuffer_.data());
        EXPECT_EQ(call.paletteBlock, hooks_.noPalette ? nullptr : paletteBlock_.data());
        outcome_.events.push_back("row " + std::to_string(call.rowIndex));
        // An index at or past the height is still noted in the events, but nothing is copied,
        // which keeps the read inside the image's pixels.
        if (call.rowIndex < static_cast<uint32_t>(image_.height)) {
            std::memcpy(call.rowBuffer, image_.pixels.data() + static_cast<std::size_t>(call.rowIndex) * image_.width,
                        image_.width);
        }
        return hooks_.row ? hooks_.row(call.rowIndex) : int32_t{RESULT_SUCCESS};
    }

    void end(const drhalo::records::SaveEnd& call) override {
        outcome_.events.push_back("end");
        if (hooks_.endChangesValue) {
            hooks_.endChangesValue(call.callbackValue);
        }
    }

private:
    const Image& image_;
    const SaveHooks& hooks_;
    SaveOutcome& outcome_;
    Bytes rowBuffer_;
    Bytes paletteBlock_;
};

}  // namespace

// Runs one save and returns its result with the callbacks in the order they came, such as "begin",
// "row 0", "end". The saver writes into `outcome` by reference during the call.
SaveOutcome saveImage(const std::u16string& path, const Image& image, const SaveHooks& hooks) {
    SaveOutcome outcome;
    ImageSaver saver(image, hooks, outcome);
    // Zero in `widthField` means the image's own width, so the hooks cannot ask for a width field
    // of 0. An override changes the bitmap only; the saver still copies rows of the image's width.
    Bytes bitmap = makeBitmap(hooks.widthField != 0 ? hooks.widthField : image.width, image.height, hooks.layout);
    drhalo::records::SaveCall call;
    call.path = path.c_str();
    call.bitmap = bitmap.data();
    call.bitsPerPixel = hooks.bitsPerPixel;
    call.callbackValue = hooks.callbackValue;
    call.userData2 = kSaveUserData2;
    call.requestFill = 0x33;
    outcome.result = drhalo::records::callSave(Module::get().fltSave, call, saver, &outcome.callbackValueAfter);
    return outcome;
}

#if defined(_WIN32)
TempDir::TempDir() {
    // No mkdtemp: try fresh random names until one is created, not found.
    std::random_device seed;
    std::mt19937_64 random(seed());
    for (int attempt = 0; attempt < 100; ++attempt) {
        const auto candidate = std::filesystem::temp_directory_path() / ("halotest-" + std::to_string(random()));
        std::error_code error;
        // True only when the folder is new; a taken name gives false and leads to another attempt.
        // Other errors do the same, so an unwritable place ends in the throw after 100 attempts.
        if (std::filesystem::create_directory(candidate, error)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary directory");
}
#else
TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "halotest-XXXXXX").string();
    // mkdtemp replaces the X characters in place and creates the folder in the same step, so
    // `pattern` must be writable and holds the final name afterwards.
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot create a temporary directory");
    }
    path_ = pattern;
}
#endif

TempDir::~TempDir() {
    std::error_code ignored;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ignored);
}

// A file that cannot be opened gives empty bytes, the same as an empty file.
Bytes readFileBytes(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void writeFileBytes(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::string utf8(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// The inverse of utf8(path): going through char8_t marks the text as UTF-8, so the result does not
// depend on the code page.
std::filesystem::path fromUtf8(const std::string& text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

void writeText(const std::string& path, const std::string& text) {
    std::ofstream out(fromUtf8(path), std::ios::binary);
    out << text;
    // ASSERT_TRUE returns from this function only; the calling test goes on after the failure is
    // recorded.
    ASSERT_TRUE(out.good()) << path;
}

std::string readText(const std::string& path) {
    std::ifstream in(fromUtf8(path), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Lists one level, files and folders alike, without descending. The set sorts the names, as
// directory order is unspecified. A missing folder throws.
std::set<std::string> namesIn(const std::filesystem::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.insert(utf8(entry.path().filename()));
    }
    return names;
}

void KernelTest::SetUp() {
    // Makes sure the shared folder exists before the test body, even for a test that uses no
    // memory file; otherwise the count of 1 in TearDown could fail.
    testFolder();
    kova::test::reset();
    clearMemoryFiles();
}

void KernelTest::TearDown() {
    // The leftovers are read before the reset and the clearing below. The checks are EXPECT, not
    // ASSERT, so one failure neither hides the others nor skips the cleanup for the next test.
    const auto blocks = kova::test::liveBlocks();
    EXPECT_TRUE(blocks.empty()) << blocks.size() << " kernel blocks left, the first allocated at line "
                                << (blocks.empty() ? 0 : blocks.front().line);
    EXPECT_EQ(kova::test::openHandleCount(), 0u) << "kernel handles left open";
    EXPECT_EQ(kova::test::memoryFolderCount(), 1u) << "memory folders left besides the tests' own";
    kova::test::reset();
    clearMemoryFiles();
}

// The caller must close the handle before the test ends, or TearDown reports it as left open.
FileHandle KernelTest::openMemory(const std::u16string& path, const Bytes& bytes) {
    putMemoryFile(path, bytes);
    return kernelOpen(path.c_str(), KOVA_OPEN_READ_ONLY, KOVA_PERMIT_READ);
}

}  // namespace halotest
