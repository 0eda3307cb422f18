// The module as a host sees it: its dynamic symbol table, KOVA_Load's
// forwarding to the kernel, and the entry routine.

#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "module_entry.hpp"
#include "toolkit.hpp"

namespace {

using halotest::Bytes;

// The defined global symbols of an ELF64 shared object's dynamic table.
std::set<std::string> exportedSymbols(const Bytes& image) {
    std::set<std::string> names;
    // Headers are copied out with memcpy because the byte buffer gives no alignment promise for
    // ELF structures.
    Elf64_Ehdr header;
    std::memcpy(&header, image.data(), sizeof header);
    for (unsigned i = 0; i < header.e_shnum; ++i) {
        Elf64_Shdr section;
        std::memcpy(&section, image.data() + header.e_shoff + i * header.e_shentsize, sizeof section);
        if (section.sh_type != SHT_DYNSYM) {
            continue;
        }
        // The symbol table's sh_link holds the section index of its string table, so names are
        // resolved through that section and not through a lookup by name.
        Elf64_Shdr strings;
        std::memcpy(&strings, image.data() + header.e_shoff + section.sh_link * header.e_shentsize, sizeof strings);
        for (std::size_t offset = 0; offset + sizeof(Elf64_Sym) <= section.sh_size; offset += sizeof(Elf64_Sym)) {
            Elf64_Sym symbol;
            std::memcpy(&symbol, image.data() + section.sh_offset + offset, sizeof symbol);
            const unsigned binding = ELF64_ST_BIND(symbol.st_info);
            // Undefined entries are imports, and the reserved symbol 0 is undefined too. Weak
            // symbols count as exports because other modules can bind to them.
            if (symbol.st_shndx == SHN_UNDEF || (binding != STB_GLOBAL && binding != STB_WEAK)) {
                continue;
            }
            names.insert(reinterpret_cast<const char*>(image.data() + strings.sh_offset + symbol.st_name));
        }
    }
    return names;
}

TEST(Module, ExportsExactlyTheFourEntryPoints) {
    const Bytes image = halotest::readFileBytes(halotest::Module::path());
    // These two assertions must precede exportedSymbols, which reads an ELF header from the start
    // of the image without checking for one.
    ASSERT_GT(image.size(), sizeof(Elf64_Ehdr));
    ASSERT_EQ(std::memcmp(image.data(), ELFMAG, SELFMAG), 0);
    const std::set<std::string> want = {"fltInfo", "fltLoad", "fltSave", "KOVA_Load"};
    // Comparing whole sets makes an extra export fail as surely as a missing one.
    EXPECT_EQ(exportedSymbols(image), want);
}

TEST(Module, EntryRoutineSucceedsForEveryReason) {
    // Process detach, process attach, thread attach, thread detach, and a
    // reason no platform sends.
    for (const uint32_t reason : {0u, 1u, 2u, 3u, 99u}) {
        EXPECT_EQ(drhalo::moduleEntry(nullptr, reason, nullptr), 1) << "reason " << reason;
    }
}

class KovaLoad : public halotest::KernelTest {};

TEST_F(KovaLoad, ForwardsItsOwnAddressAndTheOtherArgumentsUnchanged) {
    const auto& module = halotest::Module::get();
    // The last value needs more than 32 bits: passed through an int it would come back as
    // 0x12345678. Zero and a negative value show that no result is treated specially.
    for (const intptr_t kernelResult : {intptr_t{1}, intptr_t{0}, intptr_t{-42}, intptr_t{0x7FFFFFFF12345678}}) {
        kova::test::setModuleLoadResult(kernelResult);
        // The address of this local is a decoy. The kernel must receive the address of KOVA_Load
        // in its place, while the other three arguments pass through.
        int ignoredFirst = 0;
        const intptr_t result =
            module.KOVA_Load(&ignoredFirst, 0x1111222233334444u, uintptr_t(-1), 0xABCDu);
        EXPECT_EQ(result, kernelResult);
        const auto call = kova::test::lastModuleLoad();
        EXPECT_EQ(call.moduleExport, reinterpret_cast<const void*>(module.KOVA_Load));
        EXPECT_EQ(call.argument2, 0x1111222233334444u);
        EXPECT_EQ(call.argument3, uintptr_t(-1));
        EXPECT_EQ(call.argument4, 0xABCDu);
    }
    // One kernel call for each of the four results, so a forward is neither repeated nor skipped.
    EXPECT_EQ(kova::test::lastModuleLoad().calls, 4u);
}

}  // namespace
