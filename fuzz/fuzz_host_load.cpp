// The host library's load of a CUT image, and optionally its PAL file,
// handed over as bytes: loadImage, the row-by-row load and the probe on the
// same bytes through the linked filter. Whatever the bytes, every call ends
// in a value or an Error with a sentence, and they agree: a whole image has
// width x height indices and the rows that the row-by-row load delivers; a
// file the probe passes fails a load only at a row. Nothing may be held
// afterwards: no block, no handle, no memory folder.
//
// Input: the CUT file, then the PAL file, then 4 option bytes: the PAL
// file's length (u16 LE, taken from the end of what precedes), a number n,
// and flags: bit 0 a PAL file is there, bit 1 keep a damaged file's rows,
// bit 2 the row-by-row load stops at row n, bit 3 a pixel limit of
// 64 x (n + 1).
// Shorter inputs are a CUT file alone.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "drhalo/host.hpp"
#include "fuzz_support.hpp"

namespace {

struct Input {
    std::span<const uint8_t> cut;
    std::optional<std::span<const uint8_t>> pal;
    drhalo::LoadOptions options;
    std::optional<uint32_t> stopAt;
};

Input splitInput(const uint8_t* data, std::size_t size) {
    Input input;
    input.cut = {data, size};
    if (size < 4) {
        return input;
    }
    const uint8_t flags = data[size - 1];
    const uint8_t number = data[size - 2];
    const std::size_t body = size - 4;
    const std::size_t palBytes = (flags & 1) != 0 ? std::min<std::size_t>(halofuzz::le16(data + size - 4), body) : 0;
    input.cut = {data, body - palBytes};
    if ((flags & 1) != 0) {
        input.pal = std::span<const uint8_t>(data + body - palBytes, palBytes);
    }
    input.options.keepPartial = (flags & 2) != 0;
    if ((flags & 4) != 0) {
        input.stopAt = number;
    }
    // The fuzzer's memory budget: never more than 16 Mi pixels.
    input.options.maxPixels = (flags & 8) != 0 ? 64u * (number + 1u) : uint64_t{1} << 24;
    return input;
}

bool sentenceGiven(const drhalo::Error& error) {
    return !error.message.empty() && !error.describe().empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The library makes and removes memory folders of its own; the harness
    // has none.
    kova::test::reset();
    const Input input = splitInput(data, size);
    const drhalo::Module module = drhalo::Module::linked();
    const drhalo::Source source = input.pal ? drhalo::Source::memory(input.cut, *input.pal)
                                            : drhalo::Source::memory(input.cut);

    const auto image = drhalo::loadImage(module, source, input.options);
    if (image) {
        halofuzz::check(image->indices.size() == std::size_t{image->width} * image->height,
                        "an image whose indices are not width x height");
        halofuzz::check(image->damage || image->rowsLoaded == image->height, "a whole image with rows missing");
        halofuzz::check(image->rowsLoaded <= image->height, "more rows than the height");
        halofuzz::check(!image->damage || input.options.keepPartial, "damage handed back unasked");
        halofuzz::check(input.pal || image->paletteStatus == drhalo::PaletteStatus::Missing,
                        "a palette found without PAL bytes");
        halofuzz::check(input.options.maxPixels == 0 ||
                            uint64_t{image->width} * image->height <= input.options.maxPixels,
                        "an image over the pixel limit");
    } else {
        halofuzz::check(sentenceGiven(image.error()), "a failed load without a sentence");
    }

    std::vector<uint8_t> rows;
    uint32_t begun = 0;
    uint32_t nextRow = 0;
    drhalo::Colours began{};
    const auto loaded = drhalo::load(
        module, source, input.options,
        [&](const drhalo::Info&, const drhalo::Colours& colours) {
            ++begun;
            began = colours;
            return true;
        },
        [&](uint32_t rowIndex, std::span<const uint8_t> row) {
            halofuzz::check(rowIndex == nextRow++, "rows out of order");
            if (input.stopAt && rowIndex == *input.stopAt) {
                return false;
            }
            rows.insert(rows.end(), row.begin(), row.end());
            return true;
        });
    halofuzz::check(begun <= 1, "the load began twice");
    halofuzz::check(loaded || sentenceGiven(loaded.error()), "a failed row-by-row load without a sentence");
    if (image && !image->damage) {
        halofuzz::check(begun == 1 && began == image->palette, "the row-by-row load saw other colours");
        if (loaded) {
            halofuzz::check(rows == image->indices, "the row-by-row load delivered other rows");
        } else {
            halofuzz::check(loaded.error().kind == drhalo::ErrorKind::Stopped, "a whole image fails row by row");
            halofuzz::check(rows.size() <= image->indices.size() &&
                                std::equal(rows.begin(), rows.end(), image->indices.begin()),
                            "the rows before a stop differ");
        }
    }

    const auto info = drhalo::probe(module, source);
    halofuzz::check(info || sentenceGiven(info.error()), "a failed probe without a sentence");
    if (info && !image) {
        const drhalo::ErrorKind kind = image.error().kind;
        halofuzz::check(kind == drhalo::ErrorKind::BadRow || kind == drhalo::ErrorKind::Truncated ||
                            kind == drhalo::ErrorKind::TooLarge,
                        "a file the probe passes fails the load other than at a row or the limit");
    }
    if (info && image) {
        halofuzz::check(info->width == image->width && info->height == image->height,
                        "the probe and the load give other dimensions");
    }

    // Where the layout ends, as a host fed the bytes in pieces finds it: the
    // same at once and in pieces, and the bytes up to it load as the whole.
    drhalo::LayoutEnd whole;
    const std::optional<uint64_t> end = whole.find(input.cut);
    drhalo::LayoutEnd pieces;
    std::optional<uint64_t> foundInPieces;
    for (std::size_t have = 0; have < input.cut.size() && !foundInPieces;) {
        have = std::min(input.cut.size(), have + 7);
        foundInPieces = pieces.find(input.cut.first(have));
    }
    halofuzz::check(end == foundInPieces, "the layout's end found in pieces differs");
    // And as a host reading a stream finds it, asking for needed() bytes at
    // each step: the same end, with no byte after it read.
    drhalo::LayoutEnd stream;
    std::size_t read = 0;
    std::optional<uint64_t> foundInStream;
    while (!(foundInStream = stream.find(input.cut.first(read))) && stream.needed() <= input.cut.size()) {
        halofuzz::check(stream.needed() > read, "the layout needs no more bytes, and finds no end");
        read = static_cast<std::size_t>(stream.needed());
    }
    halofuzz::check(end == foundInStream, "the layout's end found as a stream differs");
    halofuzz::check(!end || read == *end, "a stream is read past the layout's end");
    if (end) {
        halofuzz::check(*end <= input.cut.size(), "the layout ends past the bytes");
        const auto kept = input.cut.first(static_cast<std::size_t>(*end));
        const auto cut = drhalo::loadImage(module,
                                           input.pal ? drhalo::Source::memory(kept, *input.pal)
                                                     : drhalo::Source::memory(kept),
                                           input.options);
        halofuzz::check(cut.ok() == image.ok(), "the bytes up to the layout's end load otherwise than the whole");
        if (cut && image) {
            halofuzz::check(cut->indices == image->indices && cut->rowsLoaded == image->rowsLoaded,
                            "the bytes up to the layout's end give other rows");
        } else if (!cut && !image) {
            halofuzz::check(cut.error().message == image.error().message,
                            "the bytes up to the layout's end fail otherwise");
        }
    }

    halofuzz::checkNothingHeld();
    halofuzz::check(kova::test::memoryFolderCount() == 0, "a memory folder is left");
    return 0;
}
