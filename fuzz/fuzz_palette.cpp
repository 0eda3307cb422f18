// The companion palette: the reader on arbitrary PAL files, and the path
// rule on arbitrary image paths.
//
// Input: a mode byte, then the subject.
// - Mode bit 0 clear: the rest is a PAL file beside the memory image "pal.cut".
//   Bit 1 set makes the kernel refuse the palette's allocation. The bitmap
//   must hold the file's colours when the file is sound and left alone
//   otherwise (also when the allocation fails); the file is closed.
// - Mode bit 0 set: the rest is an image path in UTF-16 LE units, ending at
//   the first zero unit. The companion path must be drive + directory + base
//   name + ".PAL" by Windows rules, or none when a component or the result is
//   too long: never a shortened path, which could name another file.

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "host_records.h"
#include "palette.hpp"

namespace {

const std::u16string kImagePath = halofuzz::memPath(u"pal.cut");
constexpr uint32_t kPaletteParameter = 0xABCD;

std::optional<std::u16string> modelCompanionPath(const std::u16string& path) {
    std::u16string drive;
    std::u16string rest = path;
    if (path.size() >= 2 && path[1] == u':') {
        drive = path.substr(0, 2);
        rest = path.substr(2);
    }
    std::size_t directoryEnd = 0;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] == u'\\' || rest[i] == u'/') {
            directoryEnd = i + 1;
        }
    }
    std::size_t dot = std::u16string::npos;
    for (std::size_t i = directoryEnd; i < rest.size(); ++i) {
        if (rest[i] == u'.') {
            dot = i;
        }
    }
    const std::u16string directory = rest.substr(0, directoryEnd);
    const std::u16string baseName =
        dot == std::u16string::npos ? rest.substr(directoryEnd) : rest.substr(directoryEnd, dot - directoryEnd);
    const std::size_t extension = dot == std::u16string::npos ? 0 : rest.size() - dot;
    if (directory.size() > 255 || baseName.size() > 255 || extension > 255) {
        return std::nullopt;
    }
    std::u16string companion = drive + directory + baseName + u".PAL";
    if (companion.size() > 259) {
        return std::nullopt;
    }
    return companion;
}

void checkPath(const uint8_t* data, std::size_t size) {
    std::u16string path;
    for (std::size_t i = 0; i + 1 < size; i += 2) {
        const auto unit = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
        if (unit == 0) {
            break;
        }
        path.push_back(unit);
    }
    const auto got = drhalo::companionPalettePath(path.c_str());
    const auto want = modelCompanionPath(path);
    halofuzz::check(got.has_value() == want.has_value(), "a companion path where none is due, or none where one is");
    if (got) {
        const std::u16string gotPath(got->data());
        halofuzz::check(gotPath == *want, "the companion path is not drive + directory + base name + \".PAL\"");
        halofuzz::check(gotPath.size() < got->size(), "the companion path is not terminated inside its buffer");
    }
}

void checkReader(const uint8_t* data, std::size_t size, bool failAllocation) {
    halofuzz::resetKernel();
    halofuzz::memoryFolder().borrow(u"pal.PAL", {data, size});
    if (failAllocation) {
        kova::test::injectFault(kova::test::Op::Alloc, 1, kova::test::Fault::Fail);
    }
    std::vector<uint8_t> bitmap(BITMAP_RECORD_SIZE, 0);
    const uint32_t structureSize = BITMAP_RECORD_SIZE;
    std::memcpy(bitmap.data() + BITMAP_STRUCTURE_SIZE, &structureSize, 4);
    std::memcpy(bitmap.data() + BITMAP_PALETTE_PARAMETER, &kPaletteParameter, 4);
    const std::vector<uint8_t> before = bitmap;

    drhalo::loadCompanionPalette(bitmap.data(), kImagePath.c_str());

    const halofuzz::PaletteModel untouched{};
    const halofuzz::PaletteModel sound = halofuzz::modelPalette(true, data, size);
    halofuzz::check((failAllocation ? untouched : sound).heldBy(bitmap.data()),
                    "the bitmap's palette is not the file's colours, or it changed for an unsound file");
    halofuzz::check(std::memcmp(bitmap.data(), before.data(), BITMAP_PALETTE_STATE) == 0,
                    "the reader changed the bitmap's own fields");
    halofuzz::check(kova::test::callCount(kova::test::Op::Open) == 1 && kova::test::callCount(kova::test::Op::Close) == 1,
                    "the PAL file was not opened and closed exactly once");
    halofuzz::checkNothingHeld();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    if ((data[0] & 1) != 0) {
        checkPath(data + 1, size - 1);
    } else {
        checkReader(data + 1, size - 1, (data[0] & 2) != 0);
    }
    return 0;
}
