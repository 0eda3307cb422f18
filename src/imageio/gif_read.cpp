// GIF, through giflib: the first frame only, with its colour table (its
// own, or the file's) kept as the palette, entry for entry. A first frame
// that covers part of the logical screen is placed on it, the rest in the
// background colour; a frame that reaches past the screen is taken alone.
// A transparent index, from the frame's graphic control extension, is
// reported as that entry's alpha.

#include <gif_lib.h>

#include <memory>
#include <new>

#include "format_entries.hpp"

namespace imageio {
namespace {

constexpr int kGraphicControl = 0xF9;

// giflib reads through this; running out of bytes is kept, since giflib
// then reports whichever structure it was reading as missing.
struct GifInput {
    ByteSource* source = nullptr;
    bool ended = false;
};

// giflib takes a count short of what it asked for as a failed read, so a short read is passed on
// as it is. The ended flag stays set once raised, for gifError to look at after the call has
// failed.
int readGif(GifFileType* gif, GifByteType* into, int count) {
    auto* input = static_cast<GifInput*>(gif->UserData);
    if (count <= 0) {
        return 0;
    }
    const std::size_t got = input->source->read(into, static_cast<std::size_t>(count));
    input->ended = input->ended || got < static_cast<std::size_t>(count);
    return static_cast<int>(got);
}

// Closing frees giflib's own state and any colour tables it holds; the ByteSource behind UserData
// is left alone.
struct GifCloser {
    void operator()(GifFileType* gif) const {
        int ignored = 0;
        DGifCloseFile(gif, &ignored);
    }
};

// Turns a failure into its sentence, the surest cause first. A read error also comes back short
// and so sets ended; asking the source before the flag keeps a disk error from being called a
// truncated file.
std::string gifError(int code, const GifInput& input) {
    if (input.source->failed()) {
        return input.source->failure();
    }
    if (input.ended || code == D_GIF_ERR_READ_FAILED || code == D_GIF_ERR_EOF_TOO_SOON) {
        return "truncated: the file ends inside its first image";
    }
    // GifErrorString gives null for a code it does not know, and a std::string must not be built
    // from null.
    const char* words = GifErrorString(code);
    return std::string("damaged GIF file: ") + (words != nullptr ? words : "unknown error");
}

}  // namespace

// Walks the records up to the first image, settles palette and size, asks the check, then decodes
// every row into one buffer. Each early return leaves its sentence in error, and the deleter
// closes the giflib handle.
std::unique_ptr<ImageReader> openGif(ByteSource source, const SizeCheck& check, std::string& error) {
    int code = 0;
    // Declared before the handle, so that it outlives it: giflib keeps this address as UserData
    // and reads through it until the last row.
    GifInput input{&source};
    const std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&input, readGif, &code));
    if (!gif) {
        // When opening fails there is no handle whose Error could be asked, so the reason comes
        // through code.
        error = code == D_GIF_ERR_NOT_GIF_FILE ? "not a GIF file" : gifError(code, input);
        return nullptr;
    }
    int transparent = -1;
    GifRecordType record = UNDEFINED_RECORD_TYPE;
    // Extensions in front of the first image are read through, a terminator before any image is an
    // error, and an image descriptor ends the loop with its contents still unread.
    do {
        if (DGifGetRecordType(gif.get(), &record) == GIF_ERROR) {
            error = gifError(gif->Error, input);
            return nullptr;
        }
        if (record == EXTENSION_RECORD_TYPE) {
            int kind = 0;
            GifByteType* block = nullptr;
            if (DGifGetExtension(gif.get(), &kind, &block) == GIF_ERROR) {
                error = gifError(gif->Error, input);
                return nullptr;
            }
            // Graphic control: size 4, flags (bit 0: a transparent index), delay u16, index.
            if (kind == kGraphicControl && block != nullptr && block[0] >= 4 && (block[1] & 1) != 0) {
                // block[0] is the length, so the data start at block[1]: flags there, delay in 2
                // and 3, index in 4. The length test above makes sure that byte 4 belongs to the
                // block.
                transparent = block[4];
            }
            // Every remaining sub-block has to be taken, up to the null that marks the end;
            // otherwise the next record type would be read from the middle of this extension.
            while (block != nullptr) {
                if (DGifGetExtensionNext(gif.get(), &block) == GIF_ERROR) {
                    error = gifError(gif->Error, input);
                    return nullptr;
                }
            }
        } else if (record == TERMINATE_RECORD_TYPE) {
            error = "damaged GIF file: it holds no image";
            return nullptr;
        }
    } while (record != IMAGE_DESC_RECORD_TYPE);
    // Fills gif->Image, the frame's own colour table included, and readies the decoder for the
    // DGifGetLine calls below.
    if (DGifGetImageDesc(gif.get()) == GIF_ERROR) {
        error = gifError(gif->Error, input);
        return nullptr;
    }
    const GifImageDesc& frame = gif->Image;
    const ColorMapObject* colours = frame.ColorMap != nullptr ? frame.ColorMap : gif->SColorMap;
    // The upper bound keeps the copy below within the palette's 256 entries.
    if (colours == nullptr || colours->ColorCount <= 0 || colours->ColorCount > 256) {
        error = "damaged GIF file: its first image has no colour table";
        return nullptr;
    }
    if (frame.Width <= 0 || frame.Height <= 0) {
        error = "damaged GIF file: a first image of " + std::to_string(frame.Width) + " x " +
                std::to_string(frame.Height);
        return nullptr;
    }
    // On a screen 100 wide, a frame 50 wide at Left 60 would end at 110, so it is taken alone and
    // the image becomes 50 wide.
    const bool onScreen = frame.Left >= 0 && frame.Top >= 0 && frame.Left + frame.Width <= gif->SWidth &&
                          frame.Top + frame.Height <= gif->SHeight;
    ImageHeader header;
    header.kind = PixelKind::Palette;
    header.width = static_cast<uint32_t>(onScreen ? gif->SWidth : frame.Width);
    header.height = static_cast<uint32_t>(onScreen ? gif->SHeight : frame.Height);
    header.paletteSize = static_cast<uint32_t>(colours->ColorCount);
    for (int i = 0; i < colours->ColorCount; ++i) {
        header.palette[static_cast<std::size_t>(i)] =
            drhalo::Colour{colours->Colors[i].Red, colours->Colors[i].Green, colours->Colors[i].Blue};
    }
    // The index is one byte, so it fits the 256 alpha entries even where it lies past the colours
    // the file gives.
    if (transparent >= 0) {
        header.paletteAlpha[static_cast<std::size_t>(transparent)] = 0;
    }
    // Must come before the buffers below, whose size the file decides.
    if (!check(header.width, header.height, error)) {
        return nullptr;
    }
    std::vector<uint8_t> pixels;
    std::vector<GifPixelType> line;
    try {
        // A background index past the colour table falls back to entry 0, so that the fill names a
        // colour the file gives.
        const int background = gif->SBackGroundColor < colours->ColorCount ? gif->SBackGroundColor : 0;
        pixels.assign(std::size_t{header.width} * header.height, static_cast<uint8_t>(background));
        line.resize(static_cast<std::size_t>(frame.Width));
    } catch (const std::bad_alloc&) {
        error = "out of memory for an image of " + std::to_string(header.width) + " x " + std::to_string(header.height);
        return nullptr;
    }
    const uint32_t left = onScreen ? static_cast<uint32_t>(frame.Left) : 0;
    const uint32_t top = onScreen ? static_cast<uint32_t>(frame.Top) : 0;
    // Decodes the next stored row and puts it at row y of the frame. With a header width of 100,
    // left 10 and top 5, row 2 starts at pixel (5 + 2) * 100 + 10 = 710.
    const auto frameRow = [&](uint32_t y) {
        if (DGifGetLine(gif.get(), line.data(), frame.Width) == GIF_ERROR) {
            error = gifError(gif->Error, input);
            return false;
        }
        std::copy(line.begin(), line.end(), pixels.begin() + static_cast<std::ptrdiff_t>((top + y) * std::size_t{header.width} + left));
        return true;
    };
    const auto height = static_cast<uint32_t>(frame.Height);
    if (frame.Interlace) {
        // Four passes: every 8th row from 0, every 8th from 4, every 4th from 2, every 2nd from 1.
        constexpr uint32_t kStart[4] = {0, 4, 2, 1};
        constexpr uint32_t kStep[4] = {8, 8, 4, 2};
        // Rows come from the file in pass order, so this order decides where each lands. A frame
        // 10 high is stored as rows 0, 8, then 4, then 2, 6, then 1, 3, 5, 7, 9; a pass that
        // starts past the last row takes none.
        for (int pass = 0; pass < 4; ++pass) {
            for (uint32_t y = kStart[pass]; y < height; y += kStep[pass]) {
                if (!frameRow(y)) {
                    return nullptr;
                }
            }
        }
    } else {
        for (uint32_t y = 0; y < height; ++y) {
            if (!frameRow(y)) {
                return nullptr;
            }
        }
    }
    // The pixels move into the reader, which needs neither giflib nor the source any more; both
    // are closed on return.
    return std::make_unique<DecodedImage>(std::move(header), std::move(pixels));
}

}  // namespace imageio
