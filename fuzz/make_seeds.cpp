// Writes the harnesses' seed inputs: small files of every kind of row
// record, short and cut rows, both terminators, empty packets, PAL files
// sound and unsound, and image paths at the limits of the path rule.
// Usage: fuzz_make_seeds DIR (writes DIR/<harness>/<seed>).

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Low byte first; bits above the lowest 16 are dropped. 65017 (0xFDF9) becomes F9 FD.
Bytes le16(uint32_t value) {
    return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
}

Bytes repeat(const Bytes& unit, std::size_t times) {
    Bytes out;
    for (std::size_t i = 0; i < times; ++i) {
        out = out + unit;
    }
    return out;
}

// Values wrap at 256 and neighbours always differ, so a row made this way holds no run.
Bytes counting(uint32_t from, uint32_t count) {
    Bytes out;
    for (uint32_t i = 0; i < count; ++i) {
        out.push_back(static_cast<uint8_t>(from + i));
    }
    return out;
}

// A CUT file: header (width, height, reserved), then the records as given.
Bytes cut(uint32_t width, uint32_t height, const std::vector<Bytes>& records, uint32_t reserved = 0) {
    Bytes file = le16(width) + le16(height) + le16(reserved);
    for (const Bytes& packets : records) {
        // The count covers the packets and their terminator, not its own two bytes: 82 05 81 06 00
        // is preceded by 05 00. Seeds with a wrong or missing count append their bytes after the
        // call.
        file = file + le16(static_cast<uint32_t>(packets.size())) + packets;
    }
    return file;
}

// A PAL file as a writer makes it: header, the entries block by block, 2,048
// bytes. Colour i is (r, g, b) = (i, 255 - i, i * 7).
Bytes pal() {
    Bytes file(2048, 0);
    const Bytes header = {0x41, 0x48, 0xE3, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00,
                          0x00, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00};
    std::copy(header.begin(), header.end(), file.begin());
    for (uint32_t i = 0; i < 256; ++i) {
        // An entry takes 6 bytes and never straddles a 512-byte block. The first block holds 78
        // after 40 header bytes (ending at 508), the next two 85 each (510 bytes), the last 8.
        // Colour 77 starts at 502, colour 78 at 512 and colour 255 at 1578, so the entries end at
        // 1584.
        const uint32_t at = i < 78 ? 40 + 6 * i : i < 163 ? 512 + 6 * (i - 78) : i < 248 ? 1024 + 6 * (i - 163)
                                                                                       : 1536 + 6 * (i - 248);
        file[at] = static_cast<uint8_t>(i);
        file[at + 2] = static_cast<uint8_t>(255 - i);
        file[at + 4] = static_cast<uint8_t>(i * 7);
    }
    return file;
}

// The load harness's 4 option bytes: PAL length, refused row, flags.
Bytes options(std::size_t palBytes, uint8_t refusedRow, uint8_t flags) {
    // Image and palette are joined without a mark before these bytes, so the length tells where
    // the palette starts. 2048 is written 00 08.
    return le16(static_cast<uint32_t>(palBytes)) + Bytes{refusedRow, flags};
}

Bytes utf16(const std::u16string& text) {
    Bytes out;
    for (const char16_t unit : text) {
        out = out + le16(unit);
    }
    return out;
}

// Puts each seed in a folder named after its harness. A failed write is remembered and the
// remaining seeds are still tried.
class Writer {
public:
    explicit Writer(std::filesystem::path root) : root_(std::move(root)) {}
    void put(const std::string& harness, const std::string& name, const Bytes& bytes) {
        const auto dir = root_ / harness;
        // An existing folder is fine. A failure here throws and, uncaught, ends the program,
        // unlike a failed write below.
        std::filesystem::create_directories(dir);
        // Binary mode keeps the 0x0A in the PAL header from becoming two bytes on Windows;
        // truncation drops the tail of a longer file of the same name.
        std::ofstream file(dir / name, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (!file) {
            std::fprintf(stderr, "cannot write %s\n", (dir / name).string().c_str());
            ok_ = false;
        }
        ++count_;
    }
    bool ok() const { return ok_; }
    int count() const { return count_; }

private:
    std::filesystem::path root_;
    bool ok_ = true;
    int count_ = 0;
};

void decodeSeeds(Writer& out) {
    struct Seed {
        const char* name;
        uint32_t capacity;
        Bytes packets;
    };
    // A set top bit marks a run: the low 7 bits are its length, the next byte its value. A clear
    // one marks that many literal bytes. "mixed" is 3 pixels of 0x10, then 20 30 30, then 4 of
    // 0x40, an empty literal and the terminator: 10 pixels of 16. In "capacity-65535-overflow" 516
    // runs of 127 give 65532 pixels, and the 517th crosses the limit.
    const Seed seeds[] = {
        {"byte-count-zero", 4, {}},
        {"terminator-00", 4, {0x00}},
        {"terminator-80", 4, {0x80}},
        {"empty-literal", 4, {0x00, 0x00}},
        {"empty-literal-terminator-80", 4, {0x00, 0x80}},
        {"empty-run", 4, {0x80, 0x05, 0x00}},
        {"run-eats-terminator", 4, {0x80, 0x00}},
        {"run-3-of-4", 4, {0x83, 0x05, 0x00}},
        {"run-fills-capacity", 4, {0x84, 0x05, 0x00}},
        {"run-past-capacity", 4, {0x85, 0x05, 0x00}},
        {"run-127", 127, {0xFF, 0x07, 0x00}},
        {"run-127-capacity-126", 126, {0xFF, 0x07, 0x00}},
        {"literal-127", 127, Bytes{0x7F} + counting(1, 127) + Bytes{0x00}},
        {"literal-data-80", 4, {0x01, 0x80, 0x00}},
        {"literal-then-empty", 4, {0x02, 0x01, 0x02, 0x00, 0x00}},
        {"literal-eats-terminator", 4, {0x03, 0x01, 0x02, 0x00}},
        {"last-byte-01", 4, {0x02, 0x01, 0x02, 0x01}},
        {"last-byte-7f", 4, {0x81, 0x05, 0x7F}},
        {"last-byte-81", 4, {0x02, 0x01, 0x02, 0x81}},
        {"last-byte-ff", 4, {0xFF}},
        {"capacity-0-empty", 0, {0x00, 0x00}},
        {"capacity-0-run", 0, {0x81, 0x05, 0x00}},
        {"capacity-65535-overflow", 65535, repeat({0xFF, 0x07}, 517) + Bytes{0x00}},
        {"mixed", 16, {0x83, 0x10, 0x03, 0x20, 0x30, 0x30, 0x84, 0x40, 0x00, 0x00}},
    };
    for (const Seed& seed : seeds) {
        // The packets follow the capacity without a byte count, so "byte-count-zero" is just 04
        // 00.
        out.put("decode_row", seed.name, le16(seed.capacity) + seed.packets);
    }
}

void encodeSeeds(Writer& out) {
    struct Seed {
        const char* name;
        Bytes row;
    };
    // Lengths cluster around 127, the most a 7-bit count holds: 128 equal pixels need two packets,
    // and 253 is 127 + 126. counting(1, 126) ends at 0x7E, so the EE EE after it is a separate
    // pair.
    const Seed rows[] = {
        {"one-pixel", {0x05}},
        {"two-equal", {0x05, 0x05}},
        {"two-different", {0x05, 0x06}},
        {"run-then-one", {0x05, 0x05, 0x06}},
        {"closing-pair", {0x01, 0x02, 0x03, 0x03}},
        {"closing-triple", {0x01, 0x02, 0x03, 0x03, 0x03}},
        {"pair-inside-literal", {0x01, 0x02, 0x02, 0x03, 0x04}},
        {"runs-and-literals", {0x05, 0x05, 0x05, 0x05, 0x07, 0x08, 0x09, 0x09}},
        {"run-126", repeat({0x09}, 126)},
        {"run-127", repeat({0x09}, 127)},
        {"run-128", repeat({0x09}, 128)},
        {"run-253", repeat({0x09}, 253)},
        {"run-127-then-other", repeat({0x09}, 127) + Bytes{0xAA}},
        {"other-then-run-126", Bytes{0xAA} + repeat({0x09}, 126)},
        {"literal-126", counting(1, 126)},
        {"literal-127", counting(1, 127)},
        {"literal-128", counting(1, 128)},
        {"literal-253", counting(1, 253)},
        {"literal-126-then-pair", counting(1, 126) + Bytes{0xEE, 0xEE}},
    };
    for (const Seed& seed : rows) {
        // The leading byte tells the two forms apart: 0x00 before a row stored as it is, 0x01
        // before a width and a pattern.
        out.put("encode_row", seed.name, Bytes{0x00} + seed.row);
    }
    // Repeated patterns for the widest rows.
    out.put("encode_row", "wide-65017-no-equal-neighbours", Bytes{0x01} + le16(65017) + Bytes{0x01, 0x02});
    // Width and pattern keep the seed at 5 bytes. With literals of 126 pixels, 65018 pixels take
    // 517 count bytes and a terminator: 65536, one more than a 16-bit byte count holds. 65017 come
    // to exactly 65535.
    out.put("encode_row", "wide-65018-no-equal-neighbours", Bytes{0x01} + le16(65018) + Bytes{0x01, 0x02});
    out.put("encode_row", "wide-65535-runs", Bytes{0x01} + le16(65535) + Bytes{0x07});
    // 21845 is 5 x 4369, so the pattern fits a whole number of times; its closing 0x03 keeps the
    // runs of 0x01 apart.
    out.put("encode_row", "wide-21845-mixed", Bytes{0x01} + le16(21845) + Bytes{0x01, 0x01, 0x01, 0x02, 0x03});
}

// CUT files shared by the probe and load harnesses.
std::vector<std::pair<std::string, Bytes>> cutFiles() {
    // Faults inside a row sit in its packets; broken record structure is appended after cut().
    // "cut-inside-row" declares 5 bytes and holds one; "cut-inside-count" has one byte of two.
    // "short-rows" gives 4, 2 and 8 pixels for a width of 8, while "literal-127-run-127" fills its
    // 254 exactly.
    return {
        {"three-by-two", cut(3, 2, {{0x82, 0x05, 0x81, 0x06, 0x00}, {0x03, 0x07, 0x08, 0x09, 0x00}})},
        {"one-by-one", cut(1, 1, {{0x01, 0x05, 0x00}})},
        {"terminator-80", cut(2, 2, {{0x82, 0x01, 0x80}, {0x02, 0x03, 0x04, 0x80}})},
        {"short-rows", cut(8, 3, {{0x84, 0x01, 0x00}, {0x02, 0x09, 0x09, 0x00}, {0x88, 0x02, 0x00}})},
        {"later-row-terminator-only", cut(4, 3, {{0x84, 0x01, 0x00}, {0x00}, {0x80}})},
        {"first-row-empty-literal", cut(2, 1, {{0x00, 0x82, 0x01, 0x00}})},
        {"empty-run-inside", cut(4, 1, {{0x82, 0x01, 0x80, 0x07, 0x82, 0x02, 0x00}})},
        {"empty-literal-before-terminator", cut(2, 2, {{0x82, 0x05, 0x00, 0x00}, {0x82, 0x06, 0x00, 0x00}})},
        {"row-too-long", cut(2, 2, {{0x82, 0x01, 0x00}, {0x83, 0x01, 0x00}})},
        {"first-row-too-long", cut(2, 1, {{0x83, 0x01, 0x00}})},
        {"later-row-unsound", cut(2, 2, {{0x82, 0x01, 0x00}, {0x82, 0x01, 0x01}})},
        {"byte-count-zero", cut(2, 2, {{0x82, 0x01, 0x00}}) + le16(0)},
        {"missing-row", cut(2, 3, {{0x82, 0x01, 0x00}, {0x82, 0x02, 0x00}})},
        {"cut-inside-row", cut(4, 2, {{0x84, 0x01, 0x00}}) + le16(5) + Bytes{0x84}},
        {"cut-inside-count", cut(4, 2, {{0x84, 0x01, 0x00}}) + Bytes{0x03}},
        {"bytes-after-rows", cut(2, 1, {{0x82, 0x01, 0x00}}) + Bytes{0xDE, 0xAD, 0xBE, 0xEF}},
        {"reserved-not-zero", cut(2, 1, {{0x82, 0x01, 0x00}}, 1)},
        {"width-zero", cut(0, 1, {{0x01, 0x01, 0x00}})},
        {"height-zero", cut(2, 0, {})},
        {"header-only", cut(2, 1, {})},
        {"literal-127-run-127", cut(254, 2, {Bytes{0x7F} + counting(0, 127) + Bytes{0xFF, 0x33, 0x00},
                                             Bytes{0xFF, 0x44, 0x7F} + counting(9, 127) + Bytes{0x00}})},
        {"wide-short-row", cut(65535, 2, {{0x81, 0x01, 0x00}, {0x82, 0x02, 0x00}})},
        {"empty", {}},
    };
}

void cutSeeds(Writer& out) {
    // The host library's load takes the same input as the filter's.
    const auto load = [&out](const std::string& name, const Bytes& bytes) {
        out.put("load", name, bytes);
        out.put("host_load", name, bytes);
    };
    // The names become file names, so they must differ from one another and from the load names
    // below, or a later seed overwrites an earlier one.
    for (const auto& [name, file] : cutFiles()) {
        out.put("info", name, file);
        load(name, file);
    }
    const Bytes image = cut(3, 3, {{0x83, 0x01, 0x00}, {0x03, 0x02, 0x03, 0x04, 0x00}, {0x81, 0x09, 0x82, 0x08, 0x00}});
    const Bytes palette = pal();
    load("with-pal", image + palette + options(palette.size(), 0, 1));
    // The byte left out is the high byte of colour 255's last component, the smallest cut into the
    // entries.
    load("pal-truncated-1583", image + Bytes(palette.begin(), palette.begin() + 1583) + options(1583, 0, 1));
    load("pal-1584", image + Bytes(palette.begin(), palette.begin() + 1584) + options(1584, 0, 1));
    Bytes wrongType = palette;
    wrongType[6] = 0x0B;
    load("pal-wrong-type", image + wrongType + options(wrongType.size(), 0, 1));
    load("pal-header-only", image + Bytes(palette.begin(), palette.begin() + 40) + options(40, 0, 1));
    // Flag 1 goes with palette bytes and flag 2 with a refusal. 6 adds 4 for the refusal with 2; 3
    // joins palette and refusal.
    load("callback-refuses-row-1-with-0", image + options(0, 1, 2));
    load("callback-refuses-row-2-with-2", image + options(0, 2, 6));
    load("callback-refuses-row-0-with-pal", image + palette + options(palette.size(), 0, 3));
}

void paletteSeeds(Writer& out) {
    const Bytes palette = pal();
    // The first byte again tells the forms apart: 0x00 or 0x02 before PAL bytes, 0x01 before a
    // UTF-16 path.
    out.put("palette", "sound", Bytes{0x00} + palette);
    out.put("palette", "sound-allocation-fails", Bytes{0x02} + palette);
    out.put("palette", "exactly-1584", Bytes{0x00} + Bytes(palette.begin(), palette.begin() + 1584));
    out.put("palette", "truncated-1583", Bytes{0x00} + Bytes(palette.begin(), palette.begin() + 1583));
    out.put("palette", "header-39", Bytes{0x00} + Bytes(palette.begin(), palette.begin() + 39));
    Bytes highBytes = palette;
    // Components start at even offsets, so the odd ones are their high bytes and filler; the low
    // bytes keep their values. Starting at 41 spares the header.
    for (std::size_t i = 41; i < highBytes.size(); i += 2) {
        highBytes[i] = 0x01;  // components stored as 0x01xx, filler non-zero
    }
    out.put("palette", "high-bytes-and-filler", Bytes{0x00} + highBytes);
    for (const std::size_t offset : {0, 1, 6, 7}) {
        Bytes wrong = palette;
        // XOR with a non-zero mask changes the byte whatever it held: 0x41 becomes 0x61, 0x00
        // becomes 0x20.
        wrong[offset] ^= 0x20;
        out.put("palette", "wrong-header-byte-" + std::to_string(offset), Bytes{0x00} + wrong);
    }
    out.put("palette", "empty", Bytes{0x00});

    const std::u16string paths[] = {
        u"C:\\images\\photo.cut", u"C:\\images\\photo", u"C:\\images\\photo.tar.cut", u"C:\\img.old\\photo",
        u"C:/images/.cut",        u"C:photo.cut",       u"photo.",                   u"",
        u"a:b:c/d.e\\f",          u"..\\..",            u"\\\\server\\share\\x.cut",
    };
    int index = 0;
    for (const std::u16string& path : paths) {
        // Numbered by position, path-0 to path-10, so a path inserted in the middle renames those
        // after it. path-7 is the empty path, a lone 0x01.
        out.put("palette", "path-" + std::to_string(index++), Bytes{0x01} + utf16(path));
    }
    // At the limits: a base name of 255 and 256, a directory of 255 and 256,
    // a companion path of 259 and 260 characters.
    out.put("palette", "path-base-255", Bytes{0x01} + utf16(std::u16string(255, u'b') + u".cut"));
    out.put("palette", "path-base-256", Bytes{0x01} + utf16(std::u16string(256, u'b') + u".cut"));
    out.put("palette", "path-directory-255", Bytes{0x01} + utf16(std::u16string(254, u'd') + u"\\x.cut"));
    // The separator counts: 255 letters and the backslash make 256.
    out.put("palette", "path-directory-256", Bytes{0x01} + utf16(std::u16string(255, u'd') + u"\\x.cut"));
    // 2 + 200 + 1 + 52 + 4 = 259. Directory and base name stay below their own limits, so the
    // total length alone is at its limit.
    out.put("palette", "path-companion-259",
            Bytes{0x01} + utf16(u"C:" + std::u16string(200, u'd') + u"\\" + std::u16string(52, u'b') + u".cut"));
    out.put("palette", "path-companion-260",
            Bytes{0x01} + utf16(u"C:" + std::u16string(200, u'd') + u"\\" + std::u16string(53, u'b') + u".cut"));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    Writer out(argv[1]);
    decodeSeeds(out);
    encodeSeeds(out);
    cutSeeds(out);
    paletteSeeds(out);
    std::printf("%d seeds written\n", out.count());
    // 1 means a file could not be written, 2 above a wrong call.
    return out.ok() ? 0 : 1;
}
