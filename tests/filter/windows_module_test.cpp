// The Windows module as the system loader and a toolkit see it: its exports
// by ordinal, its kernel imports bound by ordinal, the DLL entry routine,
// C++ exceptions crossing between the DLLs, and the companion PAL file found
// by Windows path rules (drive letters, both separators, case-blind names).

#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "toolkit.hpp"

namespace {

using halotest::Bytes;
using halotest::CutBuilder;
using kova::test::Fault;
using kova::test::Op;

HMODULE filterModule() {
    halotest::Module::get();
    const HMODULE module = GetModuleHandleW(L"drhalo.dll");
    EXPECT_NE(module, nullptr);
    return module;
}

HMODULE kernelModule() {
    const HMODULE module = GetModuleHandleW(L"kova.dll");
    EXPECT_NE(module, nullptr);
    return module;
}

void* byOrdinal(HMODULE module, WORD ordinal) {
    return reinterpret_cast<void*>(GetProcAddress(module, MAKEINTRESOURCEA(ordinal)));
}

void* byName(HMODULE module, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(module, name));
}

// The headers of a module the loader has mapped.
const IMAGE_NT_HEADERS64* ntHeaders(HMODULE module) {
    const auto* base = reinterpret_cast<const uint8_t*>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    return reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
}

TEST(WindowsModule, ExportsTheFourEntryPointsByNameAndOrdinal) {
    const HMODULE module = filterModule();
    const struct {
        WORD ordinal;
        const char* name;
    } exports[] = {{1, "fltInfo"}, {2, "fltLoad"}, {3, "fltSave"}, {4, "KOVA_Load"}};
    for (const auto& entry : exports) {
        void* named = byName(module, entry.name);
        EXPECT_NE(named, nullptr) << entry.name;
        EXPECT_EQ(byOrdinal(module, entry.ordinal), named) << entry.name << " @" << entry.ordinal;
    }
    EXPECT_EQ(byOrdinal(module, 5), nullptr);
    for (const char* hidden : {"DllMain", "DllMainCRTStartup", "moduleEntry", "probeCutFile", "kernelOpen"}) {
        EXPECT_EQ(byName(module, hidden), nullptr) << hidden;
    }
    EXPECT_EQ(ntHeaders(module)->FileHeader.Machine, IMAGE_FILE_MACHINE_AMD64);
}

// The kernel operations: each one's ordinal, and a harmless call of it
// through a bare address, so that the kernel's log tells which operation an
// ordinal reached.
struct KernelOperation {
    const char* name;
    WORD ordinal;
    Op op;
    void (*call)(FARPROC address);
};

template <typename Function>
Function as(FARPROC address) {
    return reinterpret_cast<Function>(reinterpret_cast<void*>(address));
}

const KernelOperation kKernelOperations[] = {
    {"kernelOpen", 184, Op::Open, [](FARPROC f) { as<decltype(&kernelOpen)>(f)(halotest::memPath(u"absent").c_str(), 0, 0x100); }},
    {"kernelClose", 183, Op::Close, [](FARPROC f) { as<decltype(&kernelClose)>(f)(-5); }},
    {"kernelRead", 185, Op::Read, [](FARPROC f) { char b; as<decltype(&kernelRead)>(f)(-5, &b, 1); }},
    {"kernelWrite", 188, Op::Write, [](FARPROC f) { char b = 0; as<decltype(&kernelWrite)>(f)(-5, &b, 1); }},
    {"kernelSeek", 187, Op::Seek, [](FARPROC f) { as<decltype(&kernelSeek)>(f)(-5, 0, 0); }},
    {"kernelAlloc", 135, Op::Alloc,
     [](FARPROC f) { kernelFree(as<decltype(&kernelAlloc)>(f)(1, 1, 1, u"test"), 1, u"test"); }},
    {"kernelFree", 137, Op::Free, [](FARPROC f) { as<decltype(&kernelFree)>(f)(nullptr, 1, u"test"); }},
    {"kernelSetPalette", 216, Op::SetPalette,
     [](FARPROC f) { as<decltype(&kernelSetPalette)>(f)(nullptr, nullptr, 0); }},
    {"kernelDefaultPalette", 39, Op::DefaultPalette,
     [](FARPROC f) { as<decltype(&kernelDefaultPalette)>(f)(nullptr); }},
    {"kernelConvertBitmap", 8, Op::ConvertBitmap,
     [](FARPROC f) { as<decltype(&kernelConvertBitmap)>(f)(nullptr, nullptr, 0, 1); }},
    {"kernelModuleLoad", 1402, Op::ModuleLoad,
     [](FARPROC f) { as<decltype(&kernelModuleLoad)>(f)(nullptr, 1, 2, 3); }},
};

class WindowsKernelTest : public halotest::KernelTest {};

TEST_F(WindowsKernelTest, KernelOperationsAreReachableByOrdinalOnly) {
    const HMODULE kernel = kernelModule();
    for (const KernelOperation& operation : kKernelOperations) {
        SCOPED_TRACE(std::string(operation.name) + " @" + std::to_string(operation.ordinal));
        EXPECT_EQ(byName(kernel, operation.name), nullptr) << "exported by name";
        const FARPROC address = GetProcAddress(kernel, MAKEINTRESOURCEA(operation.ordinal));
        ASSERT_NE(address, nullptr);
        kova::test::startLog();
        operation.call(address);
        const auto log = kova::test::takeLog();
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.front().op, operation.op) << "reached " << kova::test::opName(log.front().op);
    }
}

// What the loader bound the filter's kernel imports to: for each import, its
// ordinal (0 when imported by name) and the address in its table slot.
std::vector<std::pair<WORD, void*>> kernelImports(HMODULE module) {
    const auto* base = reinterpret_cast<const uint8_t*>(module);
    const IMAGE_DATA_DIRECTORY& directory =
        ntHeaders(module)->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    std::vector<std::pair<WORD, void*>> imports;
    for (auto* descriptor = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + directory.VirtualAddress);
         descriptor->Name != 0; ++descriptor) {
        if (lstrcmpiA(reinterpret_cast<const char*>(base + descriptor->Name), "kova.dll") != 0) {
            continue;
        }
        const auto* lookup = reinterpret_cast<const IMAGE_THUNK_DATA64*>(base + descriptor->OriginalFirstThunk);
        const auto* bound = reinterpret_cast<const IMAGE_THUNK_DATA64*>(base + descriptor->FirstThunk);
        for (; lookup->u1.Ordinal != 0; ++lookup, ++bound) {
            const bool ordinal = IMAGE_SNAP_BY_ORDINAL64(lookup->u1.Ordinal);
            imports.emplace_back(ordinal ? static_cast<WORD>(IMAGE_ORDINAL64(lookup->u1.Ordinal)) : WORD{0},
                                 reinterpret_cast<void*>(bound->u1.Function));
        }
    }
    return imports;
}

TEST(WindowsModule, LoaderBindsEveryKernelImportByOrdinal) {
    const auto imports = kernelImports(filterModule());
    std::set<WORD> ordinals;
    for (const auto& [ordinal, address] : imports) {
        ASSERT_NE(ordinal, 0) << "a kernel operation imported by name";
        EXPECT_EQ(address, byOrdinal(kernelModule(), ordinal)) << "ordinal " << ordinal;
        ordinals.insert(ordinal);
    }
    std::set<WORD> expected;
    for (const KernelOperation& operation : kKernelOperations) {
        expected.insert(operation.ordinal);
    }
    EXPECT_EQ(ordinals, expected);
}

TEST(WindowsModule, EntryRoutineSucceedsForThreadsComingAndGoing) {
    // The process attach already succeeded, or LoadLibraryW would have failed.
    // The thread reasons reach DllMain through the run-time start-up code at
    // the image's entry point, as the loader calls it.
    const HMODULE module = filterModule();
    using Entry = BOOL(WINAPI*)(HINSTANCE, DWORD, LPVOID);
    const auto* base = reinterpret_cast<const uint8_t*>(module);
    const auto entry = reinterpret_cast<Entry>(
        reinterpret_cast<uintptr_t>(base + ntHeaders(module)->OptionalHeader.AddressOfEntryPoint));
    for (const DWORD reason : {DWORD{DLL_THREAD_ATTACH}, DWORD{DLL_THREAD_DETACH}}) {
        EXPECT_EQ(entry(module, reason, nullptr), TRUE) << "reason " << reason;
    }
    // And a thread that starts and ends while the module is loaded.
    const HANDLE thread = CreateThread(
        nullptr, 0, [](LPVOID) -> DWORD { return 7; }, nullptr, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    ASSERT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, 7u);
    CloseHandle(thread);
}

TEST_F(WindowsKernelTest, KovaLoadPassesTheExportedAddressAcross) {
    // The address the kernel sees is the one a host gets from the export
    // table, not a thunk of the module's own.
    kova::test::setModuleLoadResult(-123456789);
    const intptr_t result = halotest::Module::get().KOVA_Load(reinterpret_cast<const void*>(0x1111), 0x2222,
                                                              0xFFFFFFFFFFFFFFFFull, 0x8000000000000000ull);
    EXPECT_EQ(result, -123456789);
    const kova::test::ModuleLoadCall call = kova::test::lastModuleLoad();
    EXPECT_EQ(call.calls, 1u);
    EXPECT_EQ(call.moduleExport, byName(filterModule(), "KOVA_Load"));
    EXPECT_EQ(call.argument2, 0x2222u);
    EXPECT_EQ(call.argument3, 0xFFFFFFFFFFFFFFFFull);
    EXPECT_EQ(call.argument4, 0x8000000000000000ull);
}

// Each DLL carries its own copy of the C++ runtime: an exception thrown in
// kova.dll or in the host must still unwind through drhalo.dll, run its
// destructors and be caught by type where it is caught.
TEST_F(WindowsKernelTest, ExceptionsCrossBetweenTheDlls) {
    const Bytes image = CutBuilder(3, 2).row({0x03, 1, 2, 3, 0x00}).row({0x03, 4, 5, 6, 0x00}).bytes();
    const std::u16string path = halotest::memPath(u"cross.cut");
    for (const Op op : {Op::Open, Op::Read, Op::Alloc, Op::SetPalette, Op::DefaultPalette}) {
        SCOPED_TRACE(kova::test::opName(op));
        kova::test::reset();
        halotest::clearMemoryFiles();
        halotest::putMemoryFile(path, image);
        if (op != Op::DefaultPalette) {
            // With a companion palette the load installs it; without, the default.
            halotest::putMemoryFile(halotest::memPath(u"cross.PAL"), halotest::palFileBytes(halotest::testPalette()));
        }
        kova::test::injectFault(op, 1, Fault::Throw);
        EXPECT_EQ(halotest::loadImage(path).result, RESULT_INVALID_FILE);
        EXPECT_TRUE(kova::test::liveBlocks().empty());
        EXPECT_EQ(kova::test::openHandleCount(), 0u);
    }

    kova::test::reset();
    halotest::putMemoryFile(path, image);
    const auto outcome = halotest::loadImage(path, [](uint32_t row) -> int32_t {
        if (row == 1) {
            throw std::runtime_error("host callback");
        }
        return RESULT_SUCCESS;
    });
    EXPECT_EQ(outcome.result, RESULT_INVALID_FILE);
    EXPECT_EQ(outcome.rows.size(), 2u);

    // The probe has no guard: the kernel's own exception type reaches the host.
    kova::test::reset();
    halotest::putMemoryFile(path, image);
    const FileHandle handle = kernelOpen(path.c_str(), KOVA_OPEN_READ_ONLY, KOVA_PERMIT_READ);
    ASSERT_NE(handle, KOVA_NO_FILE);
    kova::test::injectFault(Op::Alloc, 1, Fault::Throw);
    Bytes info;
    EXPECT_THROW(halotest::probe(handle, info), kova::test::InjectedFault);
    EXPECT_TRUE(kova::test::liveBlocks().empty());
    kernelClose(handle);
}

#if defined(DRHALO_STRUCTURED_GUARD)
// What the platform raises as an exception in the host's row callback ends
// the load with RESULT_INVALID_FILE, and the host goes on. The load's frames
// are unwound without their destructors, so what it held stays with the
// kernel; the test hands that back itself.
TEST_F(WindowsKernelTest, StructuredExceptionsInTheCallbackEndTheLoad) {
    const Bytes image = CutBuilder(3, 3)
                            .row({0x03, 1, 2, 3, 0x00})
                            .row({0x03, 4, 5, 6, 0x00})
                            .row({0x83, 7, 0x00})
                            .bytes();
    const std::u16string path = halotest::memPath(u"fault.cut");
    const struct {
        const char* name;
        void (*raise)();
    } cases[] = {
        {"access violation", [] { *static_cast<volatile int*>(nullptr) = 1; }},
        {"integer division by zero",
         [] {
             volatile int dividend = 100;
             volatile int zero = 0;
             volatile int quotient = dividend / zero;
             (void)quotient;
         }},
        {"another runtime's exception", [] { RaiseException(0xE04D5343, 0, 0, nullptr); }},
        {"a non-continuable exception", [] { RaiseException(0xC0000025, EXCEPTION_NONCONTINUABLE, 0, nullptr); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kova::test::reset();
        halotest::clearMemoryFiles();
        halotest::putMemoryFile(path, image);
        halotest::putMemoryFile(halotest::memPath(u"fault.PAL"), halotest::palFileBytes(halotest::testPalette()));
        kova::test::startLog();
        const auto outcome = halotest::loadImage(path, [&c](uint32_t row) -> int32_t {
            if (row == 1) {
                c.raise();
            }
            return RESULT_SUCCESS;
        });
        const auto log = kova::test::takeLog();
        EXPECT_EQ(outcome.result, RESULT_INVALID_FILE);
        EXPECT_EQ(outcome.rows.size(), 2u);

        // Hand back what the unwound load held: at most the image file, its
        // row buffer and its packet buffer.
        std::set<FileHandle> open;
        for (const auto& call : log) {
            if (call.op == Op::Open && call.result != KOVA_NO_FILE) {
                open.insert(call.result);
            } else if (call.op == Op::Close) {
                open.erase(call.handle);
            }
        }
        EXPECT_LE(open.size(), 1u);
        for (const FileHandle handle : open) {
            kernelClose(handle);
        }
        const auto blocks = kova::test::liveBlocks();
        EXPECT_LE(blocks.size(), 2u);
        for (const auto& block : blocks) {
            kernelFree(const_cast<void*>(block.address), 1, u"test");
        }

        // The next load of the same file goes through whole.
        const auto again = halotest::loadImage(path);
        EXPECT_EQ(again.result, RESULT_SUCCESS);
        EXPECT_EQ(halotest::joinRows(again.rows), Bytes({1, 2, 3, 4, 5, 6, 7, 7, 7}));
    }
}
#endif

// --- companion paths on a real Windows file system

std::set<std::wstring> namesIn(const std::filesystem::path& directory) {
    std::set<std::wstring> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        names.insert(entry.path().filename().wstring());
    }
    return names;
}

std::u16string withSlashes(std::u16string path) {
    for (char16_t& unit : path) {
        if (unit == u'\\') {
            unit = u'/';
        }
    }
    return path;
}

class WindowsPaths : public halotest::KernelTest {
protected:
    halotest::TempDir dir_;
    std::u16string dirPath_ = halotest::u16(dir_.path());  // C:\...\halotest-N
};

TEST_F(WindowsPaths, TempDirectoryIsOnADriveWithBackslashes) {
    ASSERT_GE(dirPath_.size(), 3u);
    EXPECT_EQ(dirPath_[1], u':');
    EXPECT_EQ(dirPath_[2], u'\\');
}

TEST_F(WindowsPaths, SaveWritesThePalFileBesideTheImage) {
    // Each way of naming the image: the PAL file appears beside it under its
    // base name with ".PAL", and holds the saved palette.
    const struct {
        std::u16string path;
        std::wstring folder;  // below the temporary folder, where both files land
        std::wstring image;
        std::wstring palette;
    } cases[] = {
        {dirPath_ + u"\\x.cut", L"", L"x.cut", L"x.PAL"},
        {withSlashes(dirPath_) + u"/forward.cut", L"", L"forward.cut", L"forward.PAL"},
        {dirPath_ + u"/mixed.cut", L"", L"mixed.cut", L"mixed.PAL"},
        {dirPath_ + u"\\UPPER.CUT", L"", L"UPPER.CUT", L"UPPER.PAL"},
        {dirPath_ + u"\\two.dots.cut", L"", L"two.dots.cut", L"two.dots.PAL"},
        {dirPath_ + u"\\noextension", L"", L"noextension", L"noextension.PAL"},
        {u"\\\\?\\" + dirPath_ + u"\\verbatim.cut", L"", L"verbatim.cut", L"verbatim.PAL"},
        {dirPath_ + u"\\img.old\\photo", L"img.old", L"photo", L"photo.PAL"},
        {withSlashes(dirPath_) + u"/dot/.cut", L"dot", L".cut", L".PAL"},
        // Windows drops a name's trailing dot: "photo." is the file photo.
        {dirPath_ + u"\\trailing\\photo.", L"trailing", L"photo", L"photo.PAL"},
    };
    uint32_t seed = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::filesystem::path(c.path).string());
        const std::filesystem::path folder = dir_.path() / c.folder;
        std::filesystem::create_directories(folder);
        const halotest::Image image = halotest::randomImage(9, 4, seed++, 3);
        ASSERT_EQ(halotest::saveImage(c.path, image).result, RESULT_SUCCESS);
        const std::set<std::wstring> names = namesIn(folder);
        EXPECT_EQ(names.count(c.image), 1u);
        ASSERT_EQ(names.count(c.palette), 1u);
        EXPECT_EQ(halotest::readFileBytes(folder / c.palette), halotest::palFileBytes(image.palette));
        // And Windows finds it under any case of its name: X.PAL for x.cut.
        std::wstring shouted = (folder / c.palette).wstring();
        CharUpperBuffW(shouted.data(), static_cast<DWORD>(shouted.size()));
        EXPECT_NE(GetFileAttributesW(shouted.c_str()), INVALID_FILE_ATTRIBUTES)
            << "no " << std::filesystem::path(shouted).string();

        const auto loaded = halotest::loadImage(c.path);
        ASSERT_EQ(loaded.result, RESULT_SUCCESS);
        EXPECT_EQ(halotest::joinRows(loaded.rows), image.pixels);
        EXPECT_EQ(halotest::bitmapPaletteState(loaded.bitmap), static_cast<uint32_t>(BITMAP_PALETTE_SET));
        EXPECT_EQ(std::memcmp(halotest::bitmapPalette(loaded.bitmap).data(), image.palette.data(),
                              sizeof image.palette),
                  0);
    }
}

bool exists(const std::u16string& verbatim) {
    return GetFileAttributesW(reinterpret_cast<const wchar_t*>(verbatim.c_str())) != INVALID_FILE_ATTRIBUTES;
}

TEST_F(WindowsPaths, VerbatimPathsKeepTheCompanionLimits) {
    // Folders reached through the \\?\ prefix, as Windows needs beyond 260
    // characters: the companion is written while drive, folder and name fit
    // its limits (a folder of at most 255 characters, a companion path of at
    // most 259), and none is tried past them; the image is saved either way.
    const std::u16string root = u"\\\\?\\" + dirPath_ + u"\\";
    const struct {
        std::vector<std::size_t> folders;  // name lengths of nested folders
        bool companion;
    } cases[] = {
        {{250 - root.size() - 1}, true},   // folder of 250 characters, companion of 257
        {{252 - root.size() - 1}, true},   // companion of 259
        {{253 - root.size() - 1}, false},  // companion of 260
        {{256 - root.size() - 1}, false},  // folder of 256
        {{120, 120, 120}, false},          // folder beyond 260
    };
    char16_t letter = u'a';
    for (const auto& c : cases) {
        std::u16string folder = root;
        std::vector<std::u16string> made;
        for (const std::size_t length : c.folders) {
            folder += std::u16string(length, letter) + u"\\";
            ASSERT_TRUE(CreateDirectoryW(reinterpret_cast<const wchar_t*>(folder.c_str()), nullptr));
            made.push_back(folder);
        }
        ++letter;
        SCOPED_TRACE("folder of " + std::to_string(folder.size()) + " characters");
        const halotest::Image image = halotest::randomImage(7, 2, letter, 3);
        const std::u16string imagePath = folder + u"img.cut";
        const std::u16string palettePath = folder + u"img.PAL";
        EXPECT_EQ(halotest::saveImage(imagePath, image).result, RESULT_SUCCESS);
        EXPECT_TRUE(exists(imagePath));
        EXPECT_EQ(exists(palettePath), c.companion);
        const auto loaded = halotest::loadImage(imagePath);
        EXPECT_EQ(loaded.result, RESULT_SUCCESS);
        EXPECT_EQ(halotest::bitmapPaletteState(loaded.bitmap),
                  static_cast<uint32_t>(c.companion ? BITMAP_PALETTE_SET : BITMAP_PALETTE_DEFAULT));
        // Beyond 260 characters only the verbatim form reaches them.
        DeleteFileW(reinterpret_cast<const wchar_t*>(imagePath.c_str()));
        DeleteFileW(reinterpret_cast<const wchar_t*>(palettePath.c_str()));
        for (auto it = made.rbegin(); it != made.rend(); ++it) {
            EXPECT_TRUE(RemoveDirectoryW(reinterpret_cast<const wchar_t*>(it->c_str())));
        }
    }
}

TEST_F(WindowsPaths, DriveRelativePathUsesTheDrivesCurrentDirectory) {
    // "C:name.cut" names a file in drive C's current directory; its
    // companion "C:name.PAL" must land in the same directory.
    const std::filesystem::path before = std::filesystem::current_path();
    ASSERT_TRUE(SetCurrentDirectoryW(dir_.path().c_str()));
    const std::u16string path = dirPath_.substr(0, 2) + u"relative.cut";
    const halotest::Image image = halotest::randomImage(5, 3, 41, 0);
    const ResultCode result = halotest::saveImage(path, image).result;
    SetCurrentDirectoryW(before.c_str());
    ASSERT_EQ(result, RESULT_SUCCESS);
    const std::set<std::wstring> names = namesIn(dir_.path());
    EXPECT_EQ(names.count(L"relative.cut"), 1u);
    ASSERT_EQ(names.count(L"relative.PAL"), 1u);
    EXPECT_EQ(halotest::readFileBytes(dir_.path() / L"relative.PAL"), halotest::palFileBytes(image.palette));
}

TEST_F(WindowsPaths, PalFileIsFoundWhateverTheCaseOfItsName) {
    // The derived name says ".PAL"; Windows matches names without regard to
    // case, so a lower-case photo.pal written by another program serves an
    // image named in capitals too.
    const halotest::Image image = halotest::randomImage(6, 2, 77, 3);
    CutBuilder cut(6, 2);
    for (std::size_t y = 0; y < 2; ++y) {
        // One literal packet of the row's six pixels, then the terminator.
        Bytes packets(8, 0x00);
        packets[0] = 0x06;
        std::memcpy(packets.data() + 1, image.pixels.data() + y * 6, 6);
        cut.row(packets);
    }
    halotest::writeFileBytes(dir_.path() / L"photo.cut", cut.bytes());
    halotest::writeFileBytes(dir_.path() / L"photo.pal", halotest::palFileBytes(image.palette));

    for (const std::u16string name : {u"\\photo.cut", u"\\PHOTO.CUT", u"\\Photo.Cut"}) {
        SCOPED_TRACE(std::filesystem::path(name).string());
        const auto loaded = halotest::loadImage(dirPath_ + name);
        ASSERT_EQ(loaded.result, RESULT_SUCCESS);
        EXPECT_EQ(halotest::joinRows(loaded.rows), image.pixels);
        EXPECT_EQ(halotest::bitmapPaletteState(loaded.bitmap), static_cast<uint32_t>(BITMAP_PALETTE_SET));
        EXPECT_EQ(std::memcmp(halotest::bitmapPalette(loaded.bitmap).data(), image.palette.data(),
                              sizeof image.palette),
                  0);
    }

    // A save over the image rewrites that same photo.pal rather than adding a
    // photo.PAL beside it.
    const halotest::Image other = halotest::randomImage(6, 2, 78, 0);
    ASSERT_EQ(halotest::saveImage(dirPath_ + u"\\photo.cut", other).result, RESULT_SUCCESS);
    EXPECT_EQ(namesIn(dir_.path()), (std::set<std::wstring>{L"photo.cut", L"photo.pal"}));
    EXPECT_EQ(halotest::readFileBytes(dir_.path() / L"photo.pal"), halotest::palFileBytes(other.palette));
}

TEST_F(WindowsPaths, MissingPalFileGivesTheDefaultPalette) {
    const halotest::Image image = halotest::randomImage(4, 2, 5, 1);
    const std::u16string path = dirPath_ + u"\\alone.cut";
    ASSERT_EQ(halotest::saveImage(path, image).result, RESULT_SUCCESS);
    ASSERT_TRUE(DeleteFileW((dir_.path() / L"alone.PAL").c_str()));
    const auto loaded = halotest::loadImage(path);
    ASSERT_EQ(loaded.result, RESULT_SUCCESS);
    EXPECT_EQ(halotest::joinRows(loaded.rows), image.pixels);
    EXPECT_EQ(halotest::bitmapPaletteState(loaded.bitmap), static_cast<uint32_t>(BITMAP_PALETTE_DEFAULT));
}

}  // namespace
