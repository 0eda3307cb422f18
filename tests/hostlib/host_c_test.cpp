// The host library's C interface, as a C host or a WebAssembly page uses
// it: handles, integers and byte buffers, every result freed.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "drhalo/host.h"
#include "drhalo/host.hpp"
#include "drhalo/records.hpp"
#include "toolkit.hpp"

namespace {

using halotest::Bytes;
using halotest::CutBuilder;

// unique_ptr skips its deleter for a null pointer, so a call that returned no result never reaches
// drhalo_result_free. Wrapping each result at once also gets it freed when an ASSERT leaves the
// test early.
struct ResultFree {
    void operator()(drhalo_result* result) const { drhalo_result_free(result); }
};
using Result = std::unique_ptr<drhalo_result, ResultFree>;
struct ModuleFree {
    void operator()(drhalo_module* module) const { drhalo_module_free(module); }
};
using Module = std::unique_ptr<drhalo_module, ModuleFree>;

// Flattens the palette to three bytes an entry in red, green, blue order, the form in which the C
// calls take and return colours. Copying field by field keeps the outcome independent of how
// PaletteQuad is laid out in memory.
Bytes rgbOf(const halotest::Palette& palette) {
    Bytes rgb;
    for (const PaletteQuad& quad : palette) {
        rgb.insert(rgb.end(), {quad.red, quad.green, quad.blue});
    }
    return rgb;
}

class HostC : public halotest::KernelTest {
protected:
    // The test framework builds a new fixture for each test, so each loads the module anew.
    // Results are locals of the test body and are therefore freed before this member releases the
    // module.
    Module module{drhalo_module_load(halotest::Module::path(), nullptr)};
};

TEST_F(HostC, ModulesLoadedLinkedOrRefused) {
    ASSERT_NE(module, nullptr);
    // A null path still gives a module, so null is not an error here, and the null second argument
    // shows that the error result is optional.
    Module beside(drhalo_module_load(nullptr, nullptr));
    EXPECT_NE(beside, nullptr);
    Module linked(drhalo_module_linked());
    EXPECT_NE(linked, nullptr);
    drhalo_result* error = nullptr;
    EXPECT_EQ(drhalo_module_load("/no/such/module.so", &error), nullptr);
    // The failed load hands over a result that the caller must free. It can be wrapped only after
    // the call, which is what fills in the pointer.
    Result why(error);
    ASSERT_NE(why, nullptr);
    EXPECT_EQ(drhalo_result_status(why.get()), DRHALO_MODULE);
    // rfind with position 0 matches only at the start, so this is a prefix test and whatever
    // follows the prefix is left open.
    EXPECT_EQ(std::string(drhalo_result_message(why.get())).rfind("cannot load the CUT filter module: ", 0), 0u);
}

TEST_F(HostC, ProbeLoadAndSaveInMemory) {
    const halotest::Palette palette = halotest::testPalette(3);
    const Bytes rgb = rgbOf(palette);
    const Bytes indices{1, 1, 1, 2, 0, 3};
    Result saved(drhalo_save_memory(module.get(), 3, 2, indices.data(), rgb.data()));
    // This must be an ASSERT, because the lines below do pointer arithmetic on the result's
    // buffers, which a failed save need not have.
    ASSERT_EQ(drhalo_result_status(saved.get()), DRHALO_OK) << drhalo_result_description(saved.get());
    // The bytes are copied out of the result, so the later probes and loads work on memory that
    // the test itself owns.
    const Bytes cut(drhalo_result_cut(saved.get()), drhalo_result_cut(saved.get()) + drhalo_result_cut_size(saved.get()));
    const Bytes pal(drhalo_result_pal(saved.get()), drhalo_result_pal(saved.get()) + drhalo_result_pal_size(saved.get()));
    EXPECT_EQ(pal, halotest::palFileBytes(palette));

    Result probed(drhalo_probe_memory(module.get(), cut.data(), cut.size(), pal.data(), pal.size()));
    ASSERT_EQ(drhalo_result_status(probed.get()), DRHALO_OK);
    EXPECT_EQ(drhalo_result_width(probed.get()), 3u);
    EXPECT_EQ(drhalo_result_height(probed.get()), 2u);
    EXPECT_EQ(drhalo_result_bits_per_pixel(probed.get()), 8u);
    // The image size is not the pixel count: 3 x 2 is 6, yet 8 is expected. The index buffer of a
    // load is read by width times height instead.
    EXPECT_EQ(drhalo_result_image_size(probed.get()), 8u);
    EXPECT_EQ(drhalo_result_palette_status(probed.get()), DRHALO_PALETTE_FOUND);
    // A probe reports the header facts and the palette status but carries no pixels, so its index
    // pointer is null.
    EXPECT_EQ(drhalo_result_indices(probed.get()), nullptr);

    Result loaded(drhalo_load_memory(module.get(), cut.data(), cut.size(), pal.data(), pal.size(),
                                     DRHALO_DEFAULT_MAX_PIXELS, nullptr, 0));
    ASSERT_EQ(drhalo_result_status(loaded.get()), DRHALO_OK);
    EXPECT_EQ(Bytes(drhalo_result_indices(loaded.get()), drhalo_result_indices(loaded.get()) + 6), indices);
    // A palette is 768 bytes, 256 entries of three bytes each.
    EXPECT_EQ(Bytes(drhalo_result_palette(loaded.get()), drhalo_result_palette(loaded.get()) + 768), rgb);
    EXPECT_EQ(drhalo_result_rows_loaded(loaded.get()), 2u);

    // Without the PAL bytes: grey; with colours given: those.
    Result grey(drhalo_load_memory(module.get(), cut.data(), cut.size(), nullptr, 0, 0, nullptr, 0));
    EXPECT_EQ(drhalo_result_palette_status(grey.get()), DRHALO_PALETTE_MISSING);
    // In the grey palette an entry's value equals its index: entry 200 starts at byte 3 * 200 =
    // 600 and holds 200.
    EXPECT_EQ(drhalo_result_palette(grey.get())[3 * 200], 200);
    Result given(drhalo_load_memory(module.get(), cut.data(), cut.size(), nullptr, 0, 0, rgb.data(), 0));
    EXPECT_EQ(drhalo_result_palette_status(given.get()), DRHALO_PALETTE_GIVEN);
    EXPECT_EQ(Bytes(drhalo_result_palette(given.get()), drhalo_result_palette(given.get()) + 768), rgb);
}

TEST_F(HostC, FailuresCarryTheirSentenceCodeAndRow) {
    // The image is 2 pixels wide. In each row the high bit marks a run and the low bits its
    // length, so 0x82 fills a row, while 0x83 in the middle one gives 3 pixels and overruns it.
    const Bytes bad = CutBuilder(2, 3).row({0x82, 1, 0}).row({0x83, 2, 0}).row({0x82, 3, 0}).bytes();
    Result refused(drhalo_load_memory(module.get(), bad.data(), bad.size(), nullptr, 0, 0, nullptr, 0));
    EXPECT_EQ(drhalo_result_status(refused.get()), DRHALO_BAD_ROW);
    EXPECT_EQ(drhalo_result_code(refused.get()), RESULT_BAD_ROW);
    // Rows count from 0, so the middle one of three is row 1.
    EXPECT_EQ(drhalo_result_row(refused.get()), 1);
    EXPECT_STREQ(drhalo_result_description(refused.get()),
                 "row 1 of 3 does not decode: its packets are malformed or give more than the width of 2 pixels "
                 "(RESULT_BAD_ROW)");

    Result partial(
        drhalo_load_memory(module.get(), bad.data(), bad.size(), nullptr, 0, 0, nullptr, DRHALO_KEEP_PARTIAL));
    // With DRHALO_KEEP_PARTIAL the same bytes succeed, keeping the one row before the bad one. The
    // status alone no longer tells of the fault, so a host must also look at the damage.
    EXPECT_EQ(drhalo_result_status(partial.get()), DRHALO_OK);
    EXPECT_EQ(drhalo_result_rows_loaded(partial.get()), 1u);
    EXPECT_EQ(drhalo_result_damage(partial.get()), DRHALO_BAD_ROW);
    EXPECT_NE(std::string(drhalo_result_damage_message(partial.get())).find("row 1 of 3"), std::string::npos);

    // The limit of 5 is below the 6 pixels of the image, and that is reported instead of the bad
    // row. No row is involved, hence -1 below. The earlier loads passed 0 and were not refused, so
    // 0 does not mean a limit of no pixels.
    Result tooLarge(drhalo_load_memory(module.get(), bad.data(), bad.size(), nullptr, 0, 5, nullptr, 0));
    EXPECT_EQ(drhalo_result_status(tooLarge.get()), DRHALO_TOO_LARGE);
    EXPECT_STREQ(drhalo_result_message(tooLarge.get()), "2 x 3 is 6 pixels, more than the limit of 5");
    EXPECT_EQ(drhalo_result_row(tooLarge.get()), -1);

    Result missing(drhalo_probe_file(module.get(), "/no/such/image.cut"));
    EXPECT_EQ(drhalo_result_status(missing.get()), DRHALO_OPEN_FAILED);
    // A null module is answered with a result carrying a status, not with a null result.
    Result noModule(drhalo_probe_file(nullptr, "x.cut"));
    EXPECT_EQ(drhalo_result_status(noModule.get()), DRHALO_UNSUPPORTED);
}

TEST_F(HostC, FilesRowByRowAndSavedToDisk) {
    halotest::TempDir dir;
    const std::string path = (dir / "rows.cut").string();
    const halotest::Palette palette = halotest::testPalette(8);
    const Bytes rgb = rgbOf(palette);
    // Each of the four rows has its own value, so a row that is lost or out of order shows up in
    // the pixels.
    const Bytes indices{4, 4, 5, 5, 6, 6, 7, 7};
    Result saved(drhalo_save_file(module.get(), path.c_str(), 2, 4, indices.data(), rgb.data()));
    ASSERT_EQ(drhalo_result_status(saved.get()), DRHALO_OK) << drhalo_result_description(saved.get());

    struct Seen {
        std::vector<std::string> events;
        Bytes pixels;
        Bytes colours;
    } seen;
    // Neither lambda captures anything, which is what lets it convert to a plain C function
    // pointer. Their shared state travels through the context pointer instead.
    const auto begin = [](void* context, uint32_t width, uint32_t height, const uint8_t* colours,
                          int32_t status) -> int32_t {
        auto& into = *static_cast<Seen*>(context);
        into.events.push_back("begin " + std::to_string(width) + "x" + std::to_string(height) + " " +
                              std::to_string(status));
        into.colours.assign(colours, colours + 768);
        return 1;
    };
    const auto row = [](void* context, uint32_t index, const uint8_t* pixels, uint32_t width) -> int32_t {
        auto& into = *static_cast<Seen*>(context);
        into.events.push_back("row " + std::to_string(index));
        into.pixels.insert(into.pixels.end(), pixels, pixels + width);
        // Returning 0 asks the load to stop. Rows 0 and 1 return 1 and row 2 returns 0, so row 3
        // is never delivered.
        return index < 2 ? 1 : 0;
    };
    Result rows(drhalo_load_file_rows(module.get(), path.c_str(), 0, 0, begin, row, &seen));
    EXPECT_EQ(drhalo_result_status(rows.get()), DRHALO_STOPPED);
    // The row whose callback stopped the load is not counted: three rows were seen, but only two
    // count as loaded.
    EXPECT_EQ(drhalo_result_rows_loaded(rows.get()), 2u);
    EXPECT_EQ(seen.events, (std::vector<std::string>{"begin 2x4 0", "row 0", "row 1", "row 2"}));
    EXPECT_EQ(seen.pixels, (Bytes{4, 4, 5, 5, 6, 6}));
    EXPECT_EQ(seen.colours, rgb);

    Result whole(drhalo_load_file(module.get(), path.c_str(), 0, nullptr, 0));
    ASSERT_EQ(drhalo_result_status(whole.get()), DRHALO_OK);
    // The save wrote the palette beside the image, under the same stem with the extension PAL in
    // capitals, and the load found it there without being told.
    EXPECT_EQ(std::string(drhalo_result_palette_file(whole.get())), (dir / "rows.PAL").string());
    EXPECT_EQ(Bytes(drhalo_result_indices(whole.get()), drhalo_result_indices(whole.get()) + 8), indices);
}

// Each status by the name that every language of the library gives its
// kind, and nothing for what is no error kind.
TEST_F(HostC, EveryStatusHasItsKindsName) {
    EXPECT_EQ(drhalo_error_kind_name(DRHALO_OK), nullptr);
    // DRHALO_EXISTS is taken as the last status, here and as the end of the loop below. A status
    // added after it means changing both places.
    EXPECT_EQ(drhalo_error_kind_name(DRHALO_EXISTS + 1), nullptr);
    EXPECT_EQ(drhalo_error_kind_name(-1), nullptr);
    EXPECT_STREQ(drhalo_error_kind_name(DRHALO_NOT_CUT), "not_cut");
    EXPECT_STREQ(drhalo_error_kind_name(DRHALO_TOO_LARGE), "too_large");
    for (int32_t status = DRHALO_NOT_CUT; status <= DRHALO_EXISTS; ++status) {
        SCOPED_TRACE(status);
        // Statuses run one ahead of the C++ enumeration, since DRHALO_OK has no kind of its own.
        // Both lists must therefore keep the same order without gaps.
        const auto kind = static_cast<drhalo::ErrorKind>(status - 1);
        ASSERT_NE(drhalo_error_kind_name(status), nullptr);
        EXPECT_STREQ(drhalo_error_kind_name(status), drhalo::kindName(kind));
    }
    // And what a failure carries, named.
    Result refused(drhalo_probe_memory(module.get(), nullptr, 0, nullptr, 0));
    EXPECT_STREQ(drhalo_error_kind_name(drhalo_result_status(refused.get())), "not_cut");
}

// The safe write: the image and its palette in place together, or, with
// DRHALO_KEEP_EXISTING, refused where they are there already.
TEST_F(HostC, SavedInPlaceOrKeptWhereAsked) {
    halotest::TempDir dir;
    const std::string path = (dir / "placed.cut").string();
    const Bytes rgb = rgbOf(halotest::testPalette(4));
    const Bytes indices{1, 2, 3, 4};
    Result saved(drhalo_save_file_in_place(module.get(), path.c_str(), 2, 2, indices.data(), rgb.data(), 0));
    ASSERT_EQ(drhalo_result_status(saved.get()), DRHALO_OK) << drhalo_result_description(saved.get());
    // These pixels differ from the first save's, so the reload at the end would reveal an
    // overwrite even if the status claimed a refusal.
    const Bytes other{9, 9, 9, 9};
    Result kept(drhalo_save_file_in_place(module.get(), path.c_str(), 2, 2, other.data(), rgb.data(),
                                          DRHALO_KEEP_EXISTING | DRHALO_SYNC));
    EXPECT_EQ(drhalo_result_status(kept.get()), DRHALO_EXISTS);
    // The refusal names the file that stood in the way, here the image itself.
    EXPECT_STREQ(drhalo_result_file(kept.get()), path.c_str());
    Result whole(drhalo_load_file(module.get(), path.c_str(), 0, nullptr, 0));
    ASSERT_EQ(drhalo_result_status(whole.get()), DRHALO_OK);
    EXPECT_EQ(drhalo_result_palette_status(whole.get()), DRHALO_PALETTE_FOUND);
    EXPECT_EQ(Bytes(drhalo_result_indices(whole.get()), drhalo_result_indices(whole.get()) + 4), indices);
}

}  // namespace
