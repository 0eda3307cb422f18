// The table of formats: each format told by its first bytes, and nothing
// else taken for one (a CUT image least of all); outputs found by their
// extension; and every entry that names a reader or writer has it in a build
// with all the codec libraries.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "image_cases.hpp"

namespace {

using imageiotest::Bytes;

Bytes text(const std::string& bytes) {
    return Bytes(bytes.begin(), bytes.end());
}

TEST(Formats, EachFormatIsToldByItsFirstBytes) {
    struct Case {
        const char* name;
        Bytes head;
        const char* format;  // null: none
    };
    const Case cases[] = {
        {"PNG", {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13}, "PNG"},
        {"PNG with its line ends translated", {0x89, 'P', 'N', 'G', '\n', 0x1A, '\n'}, nullptr},
        {"JPEG", {0xFF, 0xD8, 0xFF, 0xE0}, "JPEG"},
        {"GIF87a", text("GIF87a"), "GIF"},
        {"GIF89a", text("GIF89a"), "GIF"},
        {"GIF of an unknown version", text("GIF88a"), nullptr},
        {"BMP", {'B', 'M', 0x36, 0, 0, 0, 0, 0, 0, 0, 0x36, 0}, "BMP"},
        // A CUT image 19,778 (0x4D42) pixels wide: its reserved word, then a
        // row record of no bytes where a BMP has its reserved words.
        {"a CUT image that starts BM", {'B', 'M', 1, 0, 0, 0, 5, 0, 0x81, 7}, nullptr},
        {"BMP, too short to tell", {'B', 'M', 0, 0, 0, 0, 0, 0, 0}, nullptr},
        {"PGM", text("P5\n"), "PNM"},
        {"PPM with a comment", text("P6#"), "PNM"},
        {"ASCII PBM, named to be refused by the reader", text("P1 "), "PNM"},
        {"PAM", text("P7\n"), "PNM"},
        {"P8", text("P8\n"), nullptr},
        {"P5 without a separator", text("P5x"), nullptr},
        {"a CUT header", {0x40, 0x01, 0xC8, 0x00, 0, 0}, nullptr},
        {"nothing", {}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const imageio::Format* format = imageio::formatOfSignature(c.head);
        if (c.format == nullptr) {
            EXPECT_EQ(format, nullptr) << "taken for " << format->name;
        } else {
            ASSERT_NE(format, nullptr);
            EXPECT_EQ(format->name, c.format);
        }
    }
}

TEST(Formats, OutputsAreFoundByExtensionAndEachEntryIsWhole) {
    std::set<std::string_view> extensions;
    for (const imageio::Format& format : imageio::formats()) {
        SCOPED_TRACE(std::string(format.name));
        EXPECT_EQ(imageio::formatNamed(format.name), &format);
        if (format.isWritten()) {
            EXPECT_TRUE(extensions.insert(format.extension).second) << "two formats write ." << format.extension;
            EXPECT_EQ(imageio::formatOfExtension(format.extension), &format);
        }
        // Read and written where this build has the codec library, and
        // only there.
        const bool inBuild = std::string_view(HALO_IMAGEIO_MISSING).find(format.name) == std::string_view::npos;
        EXPECT_EQ(format.open != nullptr, format.isRead() && inBuild);
        EXPECT_EQ(format.makeWriter != nullptr, format.isWritten() && inBuild);
        EXPECT_TRUE(format.asPalette.empty() || format.isRead()) << "a palette from a format that is not read";
    }
    EXPECT_EQ(imageio::formatOfExtension("cut"), nullptr);
    EXPECT_EQ(imageio::formatOfExtension("PNG"), nullptr) << "extensions are asked in lower case";
    EXPECT_EQ(imageio::formatOfExtension("jpg"), nullptr) << "JPEG is only read";
    EXPECT_EQ(imageio::formatNamed("CUT"), nullptr);
}

}  // namespace
