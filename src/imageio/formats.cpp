// The table of formats: each entry's signature stands in every build; its
// reader and writer where the build found the codec library that they need
// (IMAGEIO_WITH_PNG, IMAGEIO_WITH_JPEG, IMAGEIO_WITH_GIF).

#include <algorithm>
#include <initializer_list>

#include "format_entries.hpp"

namespace imageio {
namespace {

bool startsWith(std::span<const uint8_t> head, std::initializer_list<uint8_t> bytes) {
    return head.size() >= bytes.size() && std::equal(bytes.begin(), bytes.end(), head.begin());
}

bool isPng(std::span<const uint8_t> head) {
    return startsWith(head, {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'});
}

bool isJpeg(std::span<const uint8_t> head) {
    return startsWith(head, {0xFF, 0xD8, 0xFF});
}

bool isGif(std::span<const uint8_t> head) {
    return startsWith(head, {'G', 'I', 'F', '8', '7', 'a'}) || startsWith(head, {'G', 'I', 'F', '8', '9', 'a'});
}

// "BM" alone could be a CUT image 19,778 pixels wide: a BMP also has two
// zero reserved words, where such a CUT image would have a first row record
// of no bytes.
bool isBmp(std::span<const uint8_t> head) {
    return startsWith(head, {'B', 'M'}) && head.size() >= 10 && head[6] == 0 && head[7] == 0 && head[8] == 0 &&
           head[9] == 0;
}

// "P1" to "P7" and a separator: every Netpbm kind, so that the reader can
// name the ones it does not read.
bool isPnm(std::span<const uint8_t> head) {
    return head.size() >= 3 && head[0] == 'P' && head[1] >= '1' && head[1] <= '7' &&
           (head[2] == ' ' || head[2] == '\t' || head[2] == '\n' || head[2] == '\r' || head[2] == '#');
}

const Format kFormats[] = {
    {.name = "PNG",
     .extension = "png",
     .asPalette = "a palette PNG",
     .sniff = isPng,
#if defined(IMAGEIO_WITH_PNG)
     .open = openPng,
     .makeWriter = makePngWriter,
     .writeRgb = writeRgbPng,
#endif
    },
    // Written only: what is read of Netpbm is the PNM entry's.
    {.name = "PPM", .extension = "ppm", .makeWriter = makePpmWriter, .writesBlocks = true},
    {.name = "JPEG",
     .sniff = isJpeg,
#if defined(IMAGEIO_WITH_JPEG)
     .open = openJpeg,
#endif
    },
    {.name = "GIF",
     .extension = "gif",
     .asPalette = "a GIF",
     .sniff = isGif,
#if defined(IMAGEIO_WITH_GIF)
     .open = openGif,
     .makeWriter = makeGifWriter,
#endif
    },
    {.name = "BMP", .extension = "bmp", .sniff = isBmp, .open = openBmp, .makeWriter = makeBmpWriter},
    {.name = "PNM", .variants = "P5, P6", .sniff = isPnm, .open = openPnm},
};

}  // namespace

std::span<const Format> formats() {
    return kFormats;
}

const Format* formatOfSignature(std::span<const uint8_t> head) {
    for (const Format& format : kFormats) {
        if (format.sniff != nullptr && format.sniff(head)) {
            return &format;
        }
    }
    return nullptr;
}

const Format* formatOfExtension(std::string_view extension) {
    for (const Format& format : kFormats) {
        if (format.isWritten() && format.extension == extension) {
            return &format;
        }
    }
    return nullptr;
}

const Format* formatNamed(std::string_view name) {
    for (const Format& format : kFormats) {
        if (format.name == name) {
            return &format;
        }
    }
    return nullptr;
}

}  // namespace imageio
