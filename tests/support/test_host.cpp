/*
 * Loads the module under test once per process and drives its exports through request blocks laid
 * out byte by byte, so that tests get plain values back. loadImage and saveImage put callbacks and
 * the address of a context on their own stack into a request; while the export runs, those
 * callbacks deliver or supply rows and note what they saw in the outcome. The builders and
 * generators make the CUT files, palettes, bitmaps and pixels that tests feed in. Memory files
 * share one folder that lives as long as the process, and KernelTest empties it and checks for
 * leaks around each test.
 */
#include "test_host.hpp"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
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
    // Room for the longest path Windows allows, so the program's own path is not cut short.
    std::wstring self(32768, L'\0');
    const DWORD length = GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
    self.resize(length);
    // The + 1 keeps the separator. With none found, npos + 1 wraps to 0 and the bare DLL name is
    // left to the loader's own search.
    return self.substr(0, self.find_last_of(L"\\/") + 1) + L"drhalo.dll";
}

}  // namespace

const char* Module::path() {
    // Static, because the caller receives a bare pointer into this string.
    static const std::string narrow = std::filesystem::path(moduleBesideProgram()).string();
    return narrow.c_str();
}

// The static is initialised once, even with several threads calling. If loading throws, it stays
// uninitialised and the next call tries again. The library is never freed, so the entry pointers
// hold until the process ends.
const Module& Module::get() {
    static const Module module = [] {
        const HMODULE handle = LoadLibraryW(moduleBesideProgram().c_str());
        if (handle == nullptr) {
            throw std::runtime_error("cannot load the module: error " + std::to_string(GetLastError()));
        }
        // GetProcAddress gives a generic FARPROC; the exports' own types are
        // the host's to know.
        const auto entry = [handle](const char* name) {
            return reinterpret_cast<void*>(GetProcAddress(handle, name));
        };
        Module m;
        m.fltInfo = reinterpret_cast<FilterEntry>(entry("fltInfo"));
        m.fltLoad = reinterpret_cast<FilterEntry>(entry("fltLoad"));
        m.fltSave = reinterpret_cast<FilterEntry>(entry("fltSave"));
        m.KOVA_Load = reinterpret_cast<KovaLoadEntry>(entry("KOVA_Load"));
        // Checked together here, so callers may use the four entries without a null test of their
        // own.
        if (!m.fltInfo || !m.fltLoad || !m.fltSave || !m.KOVA_Load) {
            throw std::runtime_error("the module lacks an export");
        }
        return m;
    }();
    return module;
}
#else
const char* Module::path() {
    return DRHALO_MODULE_PATH;
}

// Loaded once and never closed, as on Windows; a throw leaves the static unset and the next call
// tries again.
const Module& Module::get() {
    static const Module module = [] {
        // RTLD_NOW resolves the module's symbols at once, so an unresolved one fails here with a
        // message and not in the middle of a test. RTLD_LOCAL keeps its symbols from serving
        // libraries loaded later.
        void* handle = dlopen(DRHALO_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            throw std::runtime_error(std::string("cannot load the module: ") + dlerror());
        }
        Module m;
        m.fltInfo = reinterpret_cast<FilterEntry>(dlsym(handle, "fltInfo"));
        m.fltLoad = reinterpret_cast<FilterEntry>(dlsym(handle, "fltLoad"));
        m.fltSave = reinterpret_cast<FilterEntry>(dlsym(handle, "fltSave"));
        m.KOVA_Load = reinterpret_cast<KovaLoadEntry>(dlsym(handle, "KOVA_Load"));
        if (!m.fltInfo || !m.fltLoad || !m.fltSave || !m.KOVA_Load) {
            throw std::runtime_error("the module lacks an export");
        }
        return m;
    }();
    return module;
}
#endif

// Throws on text that is not UTF-8, so a mistyped test path stops the test instead of naming some
// other file.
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
    // string() gives a std::string here, so this picks the overload above and does not call
    // itself.
    return u16(path.string());
#endif
}

namespace {

// Made on first use and kept for the whole process. KernelTest's count of memory folders relies on
// there being this one and no second.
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

// A refusal throws, since a test that went on without its input would fail later for a misleading
// reason.
void putMemoryFile(const std::u16string& path, const Bytes& bytes) {
    if (kovaMemoryPut(path.c_str(), bytes.data(), bytes.size()) != 0) {
        throw std::runtime_error("the kernel refuses a memory file");
    }
}

// An empty optional is how headerWidth learns that a path must be looked for on disk.
std::optional<Bytes> memoryFile(const std::u16string& path) {
    return drhalo::MemoryFolder::getPath(path);
}

void clearMemoryFiles() {
    testFolder().clear();
}

// The header is three 16-bit words, low byte first: a width of 300 (0x012C) is written as 2C 01.
CutBuilder::CutBuilder(uint16_t width, uint16_t height, uint16_t reserved) {
    for (const uint16_t field : {width, height, reserved}) {
        bytes_.push_back(static_cast<uint8_t>(field));
        bytes_.push_back(static_cast<uint8_t>(field >> 8));
    }
}

// Writes a record whose count matches its packets. The count has 16 bits, so the packets must not
// exceed 65535 bytes.
CutBuilder& CutBuilder::row(const Bytes& packets) {
    return rawRow(static_cast<uint16_t>(packets.size()), packets);
}

// The count is written as given and not compared with the bytes, so a test can make a record that
// claims more or less than it holds.
CutBuilder& CutBuilder::rawRow(uint16_t byteCount, const Bytes& bytes) {
    bytes_.push_back(static_cast<uint8_t>(byteCount));
    bytes_.push_back(static_cast<uint8_t>(byteCount >> 8));
    return append(bytes);
}

// Adds bytes with no count before them, for tails and fragments that are not records.
CutBuilder& CutBuilder::append(const Bytes& bytes) {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return *this;
}

// Entries take 6 bytes and none straddles a 512-byte block. The first block loses 40 bytes to the
// header and holds 78 entries, ending at 40 + 6 * 78 = 508; the next two hold 85 each, 510 bytes.
// So colour 77 is at 502, colour 78 at 512, colour 163 at 1024, and colour 255 at 1536 + 6 * 7 =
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
    // Four blocks of 512 bytes. The last entry ends at 1584, and what no entry covers stays zero.
    Bytes file(2048, 0);
    const uint8_t header[20] = {0x41, 0x48, 0xE3, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00,
                                0x00, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00};
    std::memcpy(file.data(), header, sizeof header);
    for (uint32_t i = 0; i < 256; ++i) {
        uint8_t* entry = file.data() + palEntryOffset(i);
        // Each level fills the low byte of a 16-bit word; the odd offsets keep the zero they were
        // created with.
        entry[0] = palette[i].red;
        entry[2] = palette[i].green;
        entry[4] = palette[i].blue;
    }
    return file;
}

// The standard fixes the output of mt19937, so a seed gives the same palette with every library.
Palette testPalette(uint32_t seed) {
    Palette palette{};
    std::mt19937 random(seed);
    for (auto& quad : palette) {
        // Braces evaluate their elements left to right, which fixes which field gets which draw.
        // In a call with parentheses the order would be the compiler's choice.
        quad = PaletteQuad{static_cast<uint8_t>(random()), static_cast<uint8_t>(random()),
                           static_cast<uint8_t>(random()), 0};
    }
    // Entry 1 is the same for every seed, so a test can expect it without repeating the draws.
    palette[1] = PaletteQuad{0x12, 0x34, 0x56, 0};
    return palette;
}

Palette greyPalette() {
    Palette palette{};
    for (int i = 0; i < 256; ++i) {
        const auto level = static_cast<uint8_t>(i);
        palette[i] = PaletteQuad{level, level, level, 0};
    }
    return palette;
}

// Fields not written here stay zero. The width goes in unchecked, so a bitmap may state one that
// its image does not have.
Bytes makeBitmap(uint32_t widthField, int32_t height, uint32_t layout, uint32_t paletteParameter) {
    Bytes bitmap(BITMAP_RECORD_SIZE, 0);
    const uint32_t size = BITMAP_RECORD_SIZE;
    // Copied as bytes, here and in the requests below, because an offset into a byte vector
    // promises no alignment for a wider type.
    std::memcpy(bitmap.data() + BITMAP_STRUCTURE_SIZE, &size, 4);
    std::memcpy(bitmap.data() + BITMAP_WIDTH, &widthField, 4);
    std::memcpy(bitmap.data() + BITMAP_HEIGHT, &height, 4);
    std::memcpy(bitmap.data() + BITMAP_PALETTE_PARAMETER, &paletteParameter, 4);
    std::memcpy(bitmap.data() + BITMAP_LAYOUT, &layout, 4);
    return bitmap;
}

// Copies the palette area whole, so PaletteQuad must have the record's own layout, and the bitmap
// must be a full record such as makeBitmap returns.
Palette bitmapPalette(const Bytes& bitmap) {
    Palette palette{};
    std::memcpy(palette.data(), bitmap.data() + BITMAP_PALETTE, sizeof palette);
    return palette;
}

uint32_t bitmapPaletteState(const Bytes& bitmap) {
    uint32_t state = 0;
    std::memcpy(&state, bitmap.data() + BITMAP_PALETTE_STATE, 4);
    return state;
}

// Both blocks start with non-zero filler: request fields not set here do not pass for zero, and
// bytes of info that still hold the sentinel were probably not written by the module.
ResultCode probe(FileHandle handle, Bytes& info, uint8_t sentinel) {
    Bytes request(INFO_REQUEST_SIZE, 0x5A);
    info.assign(FILE_INFO_SIZE, sentinel);
    // Taken after assign, which may move the vector's storage.
    void* infoAddress = info.data();
    std::memcpy(request.data() + INFO_REQUEST_FILE_HANDLE, &handle, sizeof handle);
    std::memcpy(request.data() + INFO_REQUEST_FILE_INFO, &infoAddress, sizeof infoAddress);
    return Module::get().fltInfo(request.data());
}

namespace {

// Borrows everything from loadImage's stack, so it is valid only while fltLoad runs.
struct LoadContext {
    LoadOutcome* outcome;
    const std::function<int32_t(uint32_t)>* onRow;
    uint32_t width;
};

// The context travels through the module as an integer and is turned back into a pointer here. The
// row is copied at once, so the outcome does not depend on what happens to the buffer after the
// callback returns.
int32_t collectRow(uint64_t callbackContext, void* bitmap, uint8_t* rowBuffer, uint32_t rowFlags, uint32_t rowIndex,
                   int32_t rowCount, uint64_t userData) {
    auto* context = reinterpret_cast<LoadContext*>(callbackContext);
    EXPECT_EQ(userData, 0xFEEDFACECAFEBEEFull);
    EXPECT_EQ(rowCount, 1);
    EXPECT_EQ(bitmap, context->outcome->bitmap.data());
    // The callback is told no width, so the length comes from the file's header as read before the
    // load. A width of 0 records an empty row.
    context->outcome->rows.emplace_back(rowBuffer, rowBuffer + context->width);
    context->outcome->rowFlags.push_back(rowFlags);
    context->outcome->rowIndices.push_back(rowIndex);
    context->outcome->paletteStateAtRow.push_back(bitmapPaletteState(context->outcome->bitmap));
    // An empty std::function would throw when called, so it counts as success. A result from the
    // test's own function goes back to the module unchanged, which lets a test stop a load at a
    // chosen row.
    return *context->onRow ? (*context->onRow)(rowIndex) : RESULT_SUCCESS;
}

// On Windows the only use below is compiled out, hence maybe_unused.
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
        if (!std::filesystem::is_regular_file(name, error)) {
            return 0;
        }
        std::ifstream file(name, std::ios::binary);
        char header[2] = {0, 0};
        if (file.read(header, 2)) {
            // char may be signed; the conversion to uint8_t restores the byte, so one read as -56
            // is stored as 200.
            bytes.assign(header, header + 2);
        }
    }
    // Low byte first: 2C 01 is 300. A file that is missing or shorter than two bytes gives 0.
    return bytes.size() >= 2 ? static_cast<uint32_t>(bytes[0] | (bytes[1] << 8)) : 0;
}

}  // namespace

LoadOutcome loadImage(const std::u16string& path, const std::function<int32_t(uint32_t)>& onRow) {
    LoadOutcome outcome;
    outcome.bitmap = makeBitmap(0, 0);
    LoadContext context{&outcome, &onRow, headerWidth(path)};
    // Filler, so that a field the module reads but this function does not set holds junk rather
    // than a harmless zero.
    Bytes request(LOAD_REQUEST_SIZE, 0x77);
    const KovaChar* pathAddress = path.c_str();
    void* bitmapAddress = outcome.bitmap.data();
    // A named variable gives memcpy an address to copy from, and its type makes the compiler check
    // collectRow's signature.
    const LoadRowCallback callback = collectRow;
    const uint64_t userData = 0xFEEDFACECAFEBEEFull;
    const uint64_t callbackContext = reinterpret_cast<uint64_t>(&context);
    // The fixed 8 bytes assume 64-bit pointers.
    std::memcpy(request.data() + LOAD_REQUEST_PATH, &pathAddress, 8);
    std::memcpy(request.data() + LOAD_REQUEST_BITMAP, &bitmapAddress, 8);
    std::memcpy(request.data() + LOAD_REQUEST_ROW_CALLBACK, &callback, 8);
    std::memcpy(request.data() + LOAD_REQUEST_USER_DATA, &userData, 8);
    std::memcpy(request.data() + LOAD_REQUEST_CALLBACK_CONTEXT, &callbackContext, 8);
    outcome.result = Module::get().fltLoad(request.data());
    return outcome;
}


// Joins the rows in the order they were delivered; rowIndices has to be checked separately.
Bytes joinRows(const std::vector<Bytes>& rows) {
    Bytes pixels;
    for (const Bytes& row : rows) {
        pixels.insert(pixels.end(), row.begin(), row.end());
    }
    return pixels;
}

// Kind 0 is noise, 1 long runs of four values, 2 a regular pattern that ignores the seed, and any
// other kind a paint-like mix. The height must not be negative, as it is converted to an unsigned
// size.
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
                    // Runs of 1 to 400 pixels, cut at the row's end. Neighbours may draw the same
                    // value and merge into a longer run.
                    const uint32_t length = 1 + random() % 400;
                    const auto value = static_cast<uint8_t>(random() % 4);
                    for (uint32_t k = 0; k < length && x < width; ++k) {
                        row[x++] = value;
                    }
                    break;
                }
                case 2:
                    // Steps of seven pixels, shifted by one value per row: row 0 starts with seven
                    // 0s and then seven 1s, row 1 with seven 1s.
                    row[x] = static_cast<uint8_t>((x / 7 + static_cast<uint32_t>(y)) & 0xFF);
                    ++x;
                    break;
                default: {
                    // Paint-like: short runs, pairs and stretches of detail.
                    const uint32_t choice = random() % 4;
                    // One time in four 1 to 3 separate random pixels, one in four a pair,
                    // otherwise a run of 3 to 42.
                    const uint32_t length = choice == 0 ? 1 + random() % 3 : choice == 1 ? 2 : 3 + random() % 40;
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

// Owns the two buffers whose addresses beginSave hands to the module, so neither vector may be
// resized before fltSave returns.
struct SaveContext {
    const Image* image;
    const SaveHooks* hooks;
    SaveOutcome* outcome;
    Bytes rowBuffer;
    Bytes paletteBlock;
};

// userData carries the SaveContext. Storing it in the context slot is what lets saveRow and
// endSave find it again. The slots are filled before the hooks run, so they are set even when a
// hook returns a failure.
int32_t beginSave(void* /*bitmap*/, uint64_t* contextSlot, uint32_t bitsPerPixel, int32_t* callbackValue,
                  void** rowBufferSlot, int32_t one, uint64_t userData, uint64_t userData2, void** paletteBlockSlot) {
    auto* context = reinterpret_cast<SaveContext*>(userData);
    EXPECT_EQ(bitsPerPixel, 8u);
    EXPECT_EQ(one, 1);
    EXPECT_EQ(userData2, 0x0123456789ABCDEFull);
    context->outcome->events.push_back("begin");
    *contextSlot = userData;
    *rowBufferSlot = context->rowBuffer.data();
    *paletteBlockSlot = context->hooks->noPalette ? nullptr : context->paletteBlock.data();
    // The hook gets the module's own pointer, so a test can change the value while the save is
    // under way.
    if (context->hooks->beginChangesValue) {
        context->hooks->beginChangesValue(callbackValue);
    }
    return context->hooks->begin ? context->hooks->begin() : RESULT_SUCCESS;
}

// Supplies whichever row the module asks for and notes the request, so the events show the order
// of rows and any asked for twice.
int32_t saveRow(void* /*bitmap*/, uint64_t contextValue, uint8_t* rowBuffer, uint32_t rowIndex, int32_t one,
                int32_t /*callbackValue*/, uint64_t /*userData*/, uint64_t userData2, void* paletteBlock) {
    auto* context = reinterpret_cast<SaveContext*>(contextValue);
    EXPECT_EQ(one, 1);
    EXPECT_EQ(userData2, 0x0123456789ABCDEFull);
    EXPECT_EQ(rowBuffer, context->rowBuffer.data());
    EXPECT_EQ(paletteBlock, context->hooks->noPalette ? nullptr : context->paletteBlock.data());
    context->outcome->events.push_back("row " + std::to_string(rowIndex));
    const Image& image = *context->image;
    // A row past the image is noted but not copied: the events reveal it, and nothing is read
    // beyond the pixels.
    if (rowIndex < static_cast<uint32_t>(image.height)) {
        std::memcpy(rowBuffer, image.pixels.data() + static_cast<std::size_t>(rowIndex) * image.width, image.width);
    }
    // Asked after the copy, so a hook that fails a row does so with the buffer already filled.
    return context->hooks->row ? context->hooks->row(rowIndex) : RESULT_SUCCESS;
}

// Receives the address of the slot, not its value as saveRow does, so it reads the context through
// it. The event tells a test whether the module still ended a save that had failed.
int32_t endSave(void* /*bitmap*/, uint64_t* contextSlot, int32_t* callbackValue, void** /*rowBufferSlot*/,
                void** /*paletteBlockSlot*/) {
    auto* context = reinterpret_cast<SaveContext*>(*contextSlot);
    context->outcome->events.push_back("end");
    if (context->hooks->endChangesValue) {
        context->hooks->endChangesValue(callbackValue);
    }
    return RESULT_SUCCESS;
}

}  // namespace

SaveOutcome saveImage(const std::u16string& path, const Image& image, const SaveHooks& hooks) {
    SaveOutcome outcome;
    // The row buffer has 16 bytes beyond the image's width. The palette block is filled with 0xEE,
    // so outside the quads copied next it holds no plausible zeros.
    SaveContext context{&image, &hooks, &outcome, Bytes(image.width + 16, 0), Bytes(PALETTE_BLOCK_SIZE, 0xEE)};
    std::memcpy(context.paletteBlock.data() + PALETTE_BLOCK_QUADS, image.palette.data(), sizeof image.palette);
    // A non-zero widthField makes the bitmap state a width other than the image's; the row buffer
    // and saveRow keep to the image's own.
    Bytes bitmap = makeBitmap(hooks.widthField != 0 ? hooks.widthField : image.width, image.height, hooks.layout);
    Bytes request(SAVE_REQUEST_SIZE, 0x33);
    const KovaChar* pathAddress = path.c_str();
    void* bitmapAddress = bitmap.data();
    const uint64_t userData = reinterpret_cast<uint64_t>(&context);
    const uint64_t userData2 = 0x0123456789ABCDEFull;
    const SaveBeginCallback begin = beginSave;
    const SaveEndCallback end = endSave;
    const SaveRowCallback row = saveRow;
    std::memcpy(request.data() + SAVE_REQUEST_PATH, &pathAddress, 8);
    std::memcpy(request.data() + SAVE_REQUEST_BITMAP, &bitmapAddress, 8);
    std::memcpy(request.data() + SAVE_REQUEST_BITS_PER_PIXEL, &hooks.bitsPerPixel, 4);
    std::memcpy(request.data() + SAVE_REQUEST_CALLBACK_VALUE, &hooks.callbackValue, 4);
    std::memcpy(request.data() + SAVE_REQUEST_USER_DATA, &userData, 8);
    std::memcpy(request.data() + SAVE_REQUEST_USER_DATA2, &userData2, 8);
    std::memcpy(request.data() + SAVE_REQUEST_BEGIN_CALLBACK, &begin, 8);
    std::memcpy(request.data() + SAVE_REQUEST_END_CALLBACK, &end, 8);
    std::memcpy(request.data() + SAVE_REQUEST_ROW_CALLBACK, &row, 8);
    outcome.result = Module::get().fltSave(request.data());
    // Read back from the request, to show what the field holds after the hooks and the module have
    // had their turn.
    std::memcpy(&outcome.callbackValueAfter, request.data() + SAVE_REQUEST_CALLBACK_VALUE, 4);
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
        // False both for a name already taken and for an error; either way another name is tried,
        // up to 100 times.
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
    // mkdtemp writes the chosen name over the X's, so it needs a writable string, which then holds
    // the folder's path.
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot create a temporary directory");
    }
    path_ = pattern;
}
#endif

// The error_code form, since an exception leaving a destructor would end the whole test program. A
// folder that cannot be removed is left behind silently.
TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

// A file that cannot be opened reads as empty, so a test that must tell the two apart has to check
// that it exists.
Bytes readFileBytes(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The stream closes on return, so the bytes have left its buffer before the test opens the path.
void writeFileBytes(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void KernelTest::SetUp() {
    // Creates the folder even for a test that uses no memory files, because TearDown expects
    // exactly one.
    testFolder();
    kova::test::reset();
    clearMemoryFiles();
}

void KernelTest::TearDown() {
    // The leaks are counted before the reset and the clearing below. The checks are EXPECTs, so
    // one failure neither hides the others nor skips the clean-up for the next test.
    const auto blocks = kova::test::liveBlocks();
    EXPECT_TRUE(blocks.empty()) << blocks.size() << " kernel blocks left, the first allocated at line "
                                << (blocks.empty() ? 0 : blocks.front().line);
    EXPECT_EQ(kova::test::openHandleCount(), 0u) << "kernel handles left open";
    EXPECT_EQ(kova::test::memoryFolderCount(), 1u) << "memory folders left besides the tests' own";
    kova::test::reset();
    clearMemoryFiles();
}

// The caller owns the handle and must close it, or TearDown reports it as left open. The open is
// not checked here.
FileHandle KernelTest::openMemory(const std::u16string& path, const Bytes& bytes) {
    putMemoryFile(path, bytes);
    return kernelOpen(path.c_str(), KOVA_OPEN_READ_ONLY, KOVA_PERMIT_READ);
}

}  // namespace halotest
