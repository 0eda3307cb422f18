// The GIF writer, through giflib: a logical screen the size of the image,
// its 256 colours as the global colour table, one image, rows as they come.

#include <gif_lib.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "format_entries.hpp"

namespace imageio {
namespace {

// A count short of the one asked for makes giflib report a failed write; errno then still holds
// the reason for failed().
int writeGif(GifFileType* gif, const GifByteType* bytes, int count) {
    auto* file = static_cast<std::FILE*>(gif->UserData);
    return count <= 0 ? 0 : static_cast<int>(std::fwrite(bytes, 1, static_cast<std::size_t>(count), file));
}

struct MapDeleter {
    void operator()(ColorMapObject* map) const { GifFreeMapObject(map); }
};

// Calls go begin, then writeRow once for each row, top first, then finish. A writer dropped before
// finish closes its giflib handle in the destructor, which may still write to the file, so the
// caller's file must be open until then.
class GifWriter final : public IndexedImageWriter {
public:
    ~GifWriter() override { close(); }

    bool begin(std::FILE* file, uint32_t width, uint32_t height, const drhalo::Colours& palette) override {
        // GIF stores width and height in 16 bits each.
        if (width > 65535 || height > 65535) {
            error_ = "too large for a GIF file (at most 65535 x 65535)";
            return false;
        }
        int code = 0;
        gif_ = EGifOpen(file, writeGif, &code);
        if (gif_ == nullptr) {
            return failed(code);
        }
        std::vector<GifColorType> colours(256);
        for (std::size_t i = 0; i < 256; ++i) {
            colours[i] = GifColorType{palette[i].red, palette[i].green, palette[i].blue};
        }
        const std::unique_ptr<ColorMapObject, MapDeleter> map(GifMakeMapObject(256, colours.data()));
        // False picks the GIF87a signature, enough for a file without extensions. It has to be set
        // before the screen descriptor, which writes the signature.
        EGifSetGifVersion(gif_, false);
        const int w = static_cast<int>(width);
        const int h = static_cast<int>(height);
        // 8 is the bits of colour resolution and 0 the background index. The image is given no
        // table of its own, so its indices refer to the global one.
        if (!map || EGifPutScreenDesc(gif_, w, h, 8, 0, map.get()) == GIF_ERROR ||
            EGifPutImageDesc(gif_, 0, 0, w, h, false, nullptr) == GIF_ERROR) {
            return failed(gif_->Error);
        }
        // The row's length is kept as this buffer's size, which writeRow uses for both its copy
        // and its pixel count.
        row_.resize(width);
        return true;
    }

    bool writeRow(const uint8_t* indices) override {
        // EGifPutLine wants a pointer it may write through, and the caller's indices are const.
        std::memcpy(row_.data(), indices, row_.size());
        if (EGifPutLine(gif_, row_.data(), static_cast<int>(row_.size())) == GIF_ERROR) {
            return failed(gif_->Error);
        }
        return true;
    }

    bool finish() override {
        int code = 0;
        // Closing writes the trailer and frees the handle, so the error comes through code. gif_
        // is nulled first, or the destructor would close the handle a second time.
        const bool closed = EGifCloseFile(std::exchange(gif_, nullptr), &code) != GIF_ERROR;
        return closed || failed(code);
    }

private:
    // Errors are dropped here: the destructor has nobody to tell.
    void close() {
        if (gif_ != nullptr) {
            int ignored = 0;
            EGifCloseFile(std::exchange(gif_, nullptr), &ignored);
        }
    }
    // Always false, so that a caller can return its result directly. errno is read only for a
    // failed write, where it gives the system's reason.
    bool failed(int code) {
        if (code == E_GIF_ERR_WRITE_FAILED) {
            error_ = std::string("cannot write: ") + std::strerror(errno);
        } else {
            const char* words = GifErrorString(code);
            error_ = std::string("cannot write the GIF file: ") + (words != nullptr ? words : "unknown error");
        }
        return false;
    }

    GifFileType* gif_ = nullptr;
    std::vector<GifPixelType> row_;
};

}  // namespace

// Neither the compression level nor the thread count changes how a GIF is written.
std::unique_ptr<IndexedImageWriter> makeGifWriter(const WriterOptions& /*options*/) {
    return std::make_unique<GifWriter>();
}

}  // namespace imageio
