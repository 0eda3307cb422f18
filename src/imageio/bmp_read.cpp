// BMP, decoded whole: 1-, 4- and 8-bit palette images, 16-, 24- and 32-bit
// colour, uncompressed or with bit-field masks, bottom-up or top-down.
//
// Layout, little-endian: file header of 14 bytes ("BM" at 0, the pixel
// data's offset: u32 at 10); the info header at 14, its size first (u32):
// 12 (OS/2 1.x: width, height, planes, bits as u16 at 18, 20, 22, 24), or
// 40 and its longer forms 52, 56, 64, 108, 124 (width s32 at 18, height s32
// at 22 (negative: top row first), planes u16 at 26, bits u16 at 28,
// compression u32 at 30, colours used u32 at 46; red, green, blue and alpha
// masks u32 at 54, 58, 62, 66 where the header holds them, or after a
// 40-byte header for bit-field compression). The palette follows the info
// header: 4 bytes an entry (blue, green, red, unused), 3 for OS/2 1.x. Each
// row is padded to 4 bytes; palette indices are packed from the top bit.

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

#include "format_entries.hpp"

namespace imageio {
namespace {

constexpr uint32_t kFileHeaderBytes = 14;
constexpr uint32_t kCompressionNone = 0;
constexpr uint32_t kCompressionRle8 = 1;
constexpr uint32_t kCompressionRle4 = 2;
constexpr uint32_t kCompressionBitFields = 3;
constexpr uint32_t kCompressionAlphaBitFields = 6;

uint16_t u16At(const std::vector<uint8_t>& bytes, std::size_t at) {
    return static_cast<uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}
uint32_t u32At(const std::vector<uint8_t>& bytes, std::size_t at) {
    return bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16) | (uint32_t{bytes[at + 3]} << 24);
}
int32_t s32At(const std::vector<uint8_t>& bytes, std::size_t at) {
    const uint32_t value = u32At(bytes, at);
    int32_t signedValue = 0;
    std::memcpy(&signedValue, &value, sizeof value);
    return signedValue;
}

// One channel of a bit-field pixel: where its bits are and how to bring
// them to 8 bits.
struct Channel {
    uint32_t mask = 0;
    uint32_t shift = 0;
    uint32_t largest = 0;  // the field's largest value; 0 for a channel the file has not

    static bool of(uint32_t mask, Channel& channel) {
        channel = Channel{};
        if (mask == 0) {
            return true;
        }
        channel.mask = mask;
        channel.shift = static_cast<uint32_t>(std::countr_zero(mask));
        const uint32_t field = mask >> channel.shift;
        if ((field & (field + 1)) != 0) {
            return false;  // not one run of bits
        }
        channel.largest = field;
        return true;
    }
    uint8_t level(uint32_t pixel) const {
        if (largest == 0) {
            return 0;
        }
        const uint64_t value = (pixel & mask) >> shift;
        return static_cast<uint8_t>((value * 255 + largest / 2) / largest);
    }
};

// Reads the file in order, counting what it took.
class Bytes {
public:
    explicit Bytes(ByteSource& source) : source_(source) {}
    bool take(std::vector<uint8_t>& into, std::size_t count, std::string& error, const char* what) {
        into.resize(count);
        const std::size_t got = count == 0 ? 0 : source_.read(into.data(), count);
        consumed_ += got;
        if (got != count) {
            error = source_.failed() ? source_.failure() : std::string("truncated: the file ends inside ") + what;
            return false;
        }
        return true;
    }
    // Passes over `count` bytes, a buffer at a time: an offset in the header
    // may be anything, and the file must hold it before it costs memory.
    bool skip(uint64_t count, std::string& error, const char* what) {
        std::vector<uint8_t> buffer(static_cast<std::size_t>(std::min<uint64_t>(count, 1 << 16)));
        while (count > 0) {
            if (!take(buffer, static_cast<std::size_t>(std::min<uint64_t>(count, buffer.size())), error, what)) {
                return false;
            }
            count -= buffer.size();
        }
        return true;
    }
    uint64_t consumed() const { return consumed_; }

private:
    ByteSource& source_;
    uint64_t consumed_ = 0;
};

// Run-length rows, bottom row first: pairs of a count and an index (RLE8)
// or two indices taken in turn (RLE4); a zero count is an escape: 0 ends
// the row, 1 the image, 2 moves right and up by the next two bytes, 3 or
// more is that many indices as they stand, padded to an even byte count.
// Pixels that no code reaches stay index 0; runs past the row's end or
// codes past the top row are dropped.
bool decodeRunLength(ByteSource& source, uint32_t bits, uint32_t width, uint32_t height, std::vector<uint8_t>& pixels,
                     std::string& error) {
    std::vector<uint8_t> buffer(1 << 16);
    std::size_t at = 0;
    std::size_t end = 0;
    const auto next = [&]() -> int {
        if (at == end) {
            end = source.read(buffer.data(), buffer.size());
            at = 0;
            if (end == 0) {
                return -1;
            }
        }
        return buffer[at++];
    };
    uint64_t x = 0;
    uint64_t row = 0;  // counted from the bottom
    const auto put = [&](uint32_t index) {
        if (x < width && row < height) {
            pixels[std::size_t{height - 1 - static_cast<uint32_t>(row)} * width + x] = static_cast<uint8_t>(index);
        }
        ++x;
    };
    for (;;) {
        const int count = next();
        const int value = next();
        if (count < 0 || value < 0) {
            error = source.failed() ? source.failure() : "truncated: the pixel data end before the image's end";
            return false;
        }
        if (count > 0) {
            for (int i = 0; i < count; ++i) {
                put(bits == 8 ? static_cast<uint32_t>(value) : (i % 2 == 0 ? value >> 4 : value & 15));
            }
            continue;
        }
        if (value == 0) {
            x = 0;
            ++row;
        } else if (value == 1) {
            return true;
        } else if (value == 2) {
            const int right = next();
            const int up = next();
            if (right < 0 || up < 0) {
                error = source.failed() ? source.failure() : "truncated: the pixel data end before the image's end";
                return false;
            }
            x += static_cast<uint32_t>(right);
            row += static_cast<uint32_t>(up);
        } else {
            const int bytes = bits == 8 ? value : (value + 1) / 2;
            int byte = 0;
            for (int i = 0; i < value; ++i) {
                if (bits == 8 || i % 2 == 0) {
                    byte = next();
                    if (byte < 0) {
                        error = source.failed() ? source.failure() : "truncated: the pixel data end before the image's end";
                        return false;
                    }
                }
                put(bits == 8 ? static_cast<uint32_t>(byte) : (i % 2 == 0 ? byte >> 4 : byte & 15));
            }
            if (bytes % 2 != 0 && next() < 0) {
                error = source.failed() ? source.failure() : "truncated: the pixel data end before the image's end";
                return false;
            }
        }
        if (row > height) {
            return true;  // past the top row: nothing more can show
        }
    }
}

}  // namespace

std::unique_ptr<ImageReader> openBmp(ByteSource source, const SizeCheck& check, std::string& error) {
    Bytes in(source);
    std::vector<uint8_t> head;
    if (!in.take(head, kFileHeaderBytes + 4, error, "its header")) {
        return nullptr;
    }
    if (head[0] != 'B' || head[1] != 'M') {
        error = "not a BMP file";
        return nullptr;
    }
    const uint32_t dataOffset = u32At(head, 10);
    const uint32_t infoBytes = u32At(head, 14);
    if (infoBytes != 12 && infoBytes != 40 && infoBytes != 52 && infoBytes != 56 && infoBytes != 64 &&
        infoBytes != 108 && infoBytes != 124) {
        error = "damaged BMP file: an info header of " + std::to_string(infoBytes) + " bytes";
        return nullptr;
    }
    std::vector<uint8_t> info;
    if (!in.take(info, infoBytes - 4, error, "its header")) {
        return nullptr;
    }
    head.insert(head.end(), info.begin(), info.end());  // offsets below count from the file's start
    const bool os2 = infoBytes == 12;
    int64_t width = 0;
    int64_t height = 0;
    uint32_t planes = 0;
    uint32_t bits = 0;
    uint32_t compression = kCompressionNone;
    uint32_t coloursUsed = 0;
    if (os2) {
        width = u16At(head, 18);
        height = u16At(head, 20);
        planes = u16At(head, 22);
        bits = u16At(head, 24);
    } else {
        width = s32At(head, 18);
        height = s32At(head, 22);
        planes = u16At(head, 26);
        bits = u16At(head, 28);
        compression = u32At(head, 30);
        coloursUsed = u32At(head, 46);
    }
    const bool topDown = height < 0;
    height = height < 0 ? -height : height;
    if (width <= 0 || height <= 0 || width > UINT32_MAX || height > UINT32_MAX || planes != 1) {
        error = "damaged BMP file: a size of " + std::to_string(width) + " x " + std::to_string(height) + " and " +
                std::to_string(planes) + " planes";
        return nullptr;
    }
    const bool runLength = compression == kCompressionRle8 || compression == kCompressionRle4;
    if (runLength && (topDown || bits != (compression == kCompressionRle8 ? 8u : 4u))) {
        error = "damaged BMP file: run-length compression of " + std::to_string(bits) + "-bit rows" +
                (topDown ? ", top row first" : "");
        return nullptr;
    }
    const bool bitFields = compression == kCompressionBitFields || compression == kCompressionAlphaBitFields;
    const bool supported = (compression == kCompressionNone && (bits == 1 || bits == 4 || bits == 8 || bits == 16 ||
                                                                bits == 24 || bits == 32)) ||
                           (bitFields && (bits == 16 || bits == 32) && infoBytes != 64) || (runLength && !os2);
    if (!supported) {
        error = "BMP of " + std::to_string(bits) + " bits per pixel with compression " + std::to_string(compression) +
                " is not read: halocut reads 1-, 4- and 8-bit palette BMP (also run-length compressed) and 16-, 24- "
                "and 32-bit colour";
        return nullptr;
    }

    ImageHeader header;
    header.width = static_cast<uint32_t>(width);
    header.height = static_cast<uint32_t>(height);

    // The masks: in the header where it is long enough, else after it.
    Channel red;
    Channel green;
    Channel blue;
    Channel alpha;
    if (bits == 16 || bits == 32) {
        uint32_t masks[4] = {bits == 16 ? 0x7C00u : 0xFF0000u, bits == 16 ? 0x03E0u : 0xFF00u,
                             bits == 16 ? 0x001Fu : 0xFFu, 0};
        if (bitFields) {
            const uint32_t count = compression == kCompressionAlphaBitFields ? 4 : 3;
            if (infoBytes == 40) {
                std::vector<uint8_t> extra;
                if (!in.take(extra, 4 * count, error, "its colour masks")) {
                    return nullptr;
                }
                head.insert(head.end(), extra.begin(), extra.end());
            }
            // Red, green, blue, then alpha where the header (or what follows
            // a 40-byte one) holds a fourth mask. Without bit-field
            // compression the fourth byte of a 32-bit pixel is unused,
            // whatever a mask in the header says.
            const std::size_t held = std::min<std::size_t>(4, (head.size() - 54) / 4);
            for (std::size_t i = 0; i < held; ++i) {
                masks[i] = u32At(head, 54 + 4 * i);
            }
        }
        if (!Channel::of(masks[0], red) || !Channel::of(masks[1], green) || !Channel::of(masks[2], blue) ||
            !Channel::of(masks[3], alpha) || (masks[0] | masks[1] | masks[2]) == 0) {
            error = "damaged BMP file: colour masks that are not runs of bits";
            return nullptr;
        }
        header.kind = alpha.largest != 0 ? PixelKind::RgbAlpha : PixelKind::Rgb;
    } else if (bits == 24) {
        header.kind = PixelKind::Rgb;
    } else {
        header.kind = PixelKind::Palette;
        const uint32_t entries = 1u << bits;
        const uint32_t given = coloursUsed == 0 || coloursUsed > entries ? entries : coloursUsed;
        const uint32_t entryBytes = os2 ? 3 : 4;
        // A palette that would run into the pixel data is as long as the
        // space before them; a file that gives fewer is read with black
        // after its last entry.
        const uint64_t room = dataOffset > in.consumed() ? (dataOffset - in.consumed()) / entryBytes : 0;
        const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(given, room));
        std::vector<uint8_t> entriesBytes;
        if (!in.take(entriesBytes, std::size_t{count} * entryBytes, error, "its palette")) {
            return nullptr;
        }
        for (uint32_t i = 0; i < count; ++i) {
            const uint8_t* e = &entriesBytes[std::size_t{i} * entryBytes];
            header.palette[i] = drhalo::Colour{e[2], e[1], e[0]};
        }
        header.paletteSize = count;
    }
    if (dataOffset < in.consumed()) {
        error = "damaged BMP file: its pixel data start at " + std::to_string(dataOffset) + ", inside its headers";
        return nullptr;
    }
    if (!check(header.width, header.height, error)) {
        return nullptr;
    }
    if (!in.skip(dataOffset - in.consumed(), error, "the space before its pixel data")) {
        return nullptr;
    }

    const uint64_t rowBytes = (uint64_t{header.width} * bits + 31) / 32 * 4;
    const uint32_t channels = channelsOf(header.kind);
    std::vector<uint8_t> pixels;
    std::vector<uint8_t> stored;
    try {
        pixels.resize(std::size_t{header.width} * header.height * channels);
        stored.resize(runLength ? 0 : rowBytes);
    } catch (const std::bad_alloc&) {
        error = "out of memory for an image of " + std::to_string(header.width) + " x " + std::to_string(header.height);
        return nullptr;
    }
    if (runLength) {
        if (!decodeRunLength(source, bits, header.width, header.height, pixels, error)) {
            return nullptr;
        }
        return std::make_unique<DecodedImage>(std::move(header), std::move(pixels));
    }
    for (uint32_t k = 0; k < header.height; ++k) {
        const std::size_t got = source.read(stored.data(), stored.size());
        if (got != stored.size()) {
            error = source.failed() ? source.failure()
                                    : "truncated: the pixel data end inside row " + std::to_string(k + 1) + " of " +
                                          std::to_string(header.height) + " as stored";
            return nullptr;
        }
        const uint32_t y = topDown ? k : header.height - 1 - k;
        uint8_t* out = pixels.data() + std::size_t{y} * header.width * channels;
        for (uint32_t x = 0; x < header.width; ++x) {
            switch (bits) {
                case 1:
                case 4:
                case 8: {
                    const uint32_t bit = x * bits;
                    const uint32_t shift = 8 - bits - bit % 8;
                    out[x] = static_cast<uint8_t>((stored[bit / 8] >> shift) & ((1u << bits) - 1));
                    break;
                }
                case 24:
                    out[3 * x] = stored[3 * x + 2];
                    out[3 * x + 1] = stored[3 * x + 1];
                    out[3 * x + 2] = stored[3 * x];
                    break;
                default: {
                    const uint32_t pixel = bits == 16 ? uint32_t{u16At(stored, 2 * std::size_t{x})}
                                                      : u32At(stored, 4 * std::size_t{x});
                    uint8_t* p = out + std::size_t{x} * channels;
                    p[0] = red.level(pixel);
                    p[1] = green.level(pixel);
                    p[2] = blue.level(pixel);
                    if (channels == 4) {
                        p[3] = alpha.level(pixel);
                    }
                    break;
                }
            }
        }
    }
    return std::make_unique<DecodedImage>(std::move(header), std::move(pixels));
}

}  // namespace imageio
