// JPEG, through libjpeg (libjpeg-turbo): decoded whole to RGB, or to grey
// for a one-channel file; CMYK and YCCK files are brought to RGB here,
// Adobe's inverted form included. A file that ends early is an error, not
// an image with a grey bottom. The orientation that a camera may record in
// EXIF is not applied: the rows stand as stored.
//
// libjpeg reports errors by longjmp; each call into it is made from a small
// wrapper that holds nothing with a destructor between its setjmp and the
// call, so that the jump skips none.

#include <cstdio>

#include <jpeglib.h>
#include <jerror.h>

#include <csetjmp>
#include <new>

#include "format_entries.hpp"

namespace imageio {
namespace {

constexpr std::size_t kInputBufferBytes = 1 << 16;

struct JpegErrors {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void onJpegError(j_common_ptr info) {
    auto* errors = reinterpret_cast<JpegErrors*>(info->err);
    (*info->err->format_message)(info, errors->message);
    std::longjmp(errors->jump, 1);
}

void onJpegMessage(j_common_ptr, int) {}  // warnings of damage that libjpeg mends stay quiet

// The bytes come from a ByteSource, a buffer at a time; the end of the
// bytes before the end of the image is an error.
struct JpegInput {
    jpeg_source_mgr manager;
    ByteSource* source;
    JOCTET buffer[kInputBufferBytes];
};

void initSource(j_decompress_ptr) {}
void termSource(j_decompress_ptr) {}

boolean fillInput(j_decompress_ptr info) {
    auto* input = reinterpret_cast<JpegInput*>(info->src);
    const std::size_t got = input->source->read(input->buffer, sizeof input->buffer);
    if (got == 0) {
        info->err->msg_code = JERR_INPUT_EOF;
        (*info->err->error_exit)(reinterpret_cast<j_common_ptr>(info));
    }
    input->manager.next_input_byte = input->buffer;
    input->manager.bytes_in_buffer = got;
    return TRUE;
}

void skipInput(j_decompress_ptr info, long count) {
    auto* input = reinterpret_cast<JpegInput*>(info->src);
    while (count > 0 && static_cast<std::size_t>(count) > input->manager.bytes_in_buffer) {
        count -= static_cast<long>(input->manager.bytes_in_buffer);
        fillInput(info);
    }
    if (count > 0) {
        input->manager.next_input_byte += count;
        input->manager.bytes_in_buffer -= static_cast<std::size_t>(count);
    }
}

bool create(jpeg_decompress_struct* info, JpegErrors* errors) {
    if (setjmp(errors->jump)) {
        return false;
    }
    jpeg_create_decompress(info);
    return true;
}

bool readHeader(jpeg_decompress_struct* info, JpegErrors* errors) {
    if (setjmp(errors->jump)) {
        return false;
    }
    jpeg_read_header(info, TRUE);
    switch (info->jpeg_color_space) {
        case JCS_GRAYSCALE:
            info->out_color_space = JCS_GRAYSCALE;
            break;
        case JCS_CMYK:
        case JCS_YCCK:
            info->out_color_space = JCS_CMYK;
            break;
        default:
            info->out_color_space = JCS_RGB;
            break;
    }
    return true;
}

bool startDecompress(jpeg_decompress_struct* info, JpegErrors* errors) {
    if (setjmp(errors->jump)) {
        return false;
    }
    jpeg_start_decompress(info);
    return true;
}

bool readRows(jpeg_decompress_struct* info, JpegErrors* errors, uint8_t* pixels, std::size_t rowBytes) {
    if (setjmp(errors->jump)) {
        return false;
    }
    while (info->output_scanline < info->output_height) {
        JSAMPROW row = pixels + info->output_scanline * rowBytes;
        jpeg_read_scanlines(info, &row, 1);
    }
    return true;
}

struct Decompressor {
    jpeg_decompress_struct info{};
    JpegErrors errors{};
    JpegInput input{};
    bool created = false;
    ~Decompressor() {
        if (created) {
            jpeg_destroy_decompress(&info);
        }
    }
};

std::string jpegError(const Decompressor& d) {
    if (d.input.source->failed()) {
        return d.input.source->failure();
    }
    if (d.info.err->msg_code == JERR_INPUT_EOF) {
        return "truncated: the file ends before its last row";
    }
    return std::string("damaged JPEG file: ") + d.errors.message;
}

}  // namespace

std::unique_ptr<ImageReader> openJpeg(ByteSource source, const SizeCheck& check, std::string& error) {
    // Large (the input buffer), so on the heap.
    const auto d = std::make_unique<Decompressor>();
    d->info.err = jpeg_std_error(&d->errors.manager);
    d->errors.manager.error_exit = onJpegError;
    d->errors.manager.emit_message = onJpegMessage;
    if (!create(&d->info, &d->errors)) {
        error = std::string("cannot decode JPEG: ") + d->errors.message;
        return nullptr;
    }
    d->created = true;
    d->input.source = &source;
    d->input.manager.init_source = initSource;
    d->input.manager.fill_input_buffer = fillInput;
    d->input.manager.skip_input_data = skipInput;
    d->input.manager.resync_to_restart = jpeg_resync_to_restart;
    d->input.manager.term_source = termSource;
    d->info.src = &d->input.manager;
    if (!readHeader(&d->info, &d->errors)) {
        error = jpegError(*d);
        return nullptr;
    }
    ImageHeader header;
    header.width = d->info.image_width;
    header.height = d->info.image_height;
    header.kind = d->info.out_color_space == JCS_GRAYSCALE ? PixelKind::Grey : PixelKind::Rgb;
    if (!check(header.width, header.height, error)) {
        return nullptr;
    }
    if (!startDecompress(&d->info, &d->errors)) {
        error = jpegError(*d);
        return nullptr;
    }
    const std::size_t decodedChannels = static_cast<std::size_t>(d->info.output_components);
    const std::size_t rowBytes = std::size_t{d->info.output_width} * decodedChannels;
    std::vector<uint8_t> pixels;
    try {
        pixels.resize(rowBytes * d->info.output_height);
    } catch (const std::bad_alloc&) {
        error = "out of memory for an image of " + std::to_string(header.width) + " x " + std::to_string(header.height);
        return nullptr;
    }
    if (!readRows(&d->info, &d->errors, pixels.data(), rowBytes)) {
        error = jpegError(*d);
        return nullptr;
    }
    if (d->info.out_color_space == JCS_CMYK) {
        // Adobe's files store CMYK inverted (0 is full ink), others as is.
        const bool inverted = d->info.saw_Adobe_marker != 0;
        const std::size_t count = std::size_t{header.width} * header.height;
        for (std::size_t i = 0; i < count; ++i) {
            const uint8_t* cmyk = &pixels[4 * i];
            uint32_t c = cmyk[0], m = cmyk[1], y = cmyk[2], k = cmyk[3];
            if (!inverted) {
                c = 255 - c;
                m = 255 - m;
                y = 255 - y;
                k = 255 - k;
            }
            pixels[3 * i] = static_cast<uint8_t>((c * k + 127) / 255);
            pixels[3 * i + 1] = static_cast<uint8_t>((m * k + 127) / 255);
            pixels[3 * i + 2] = static_cast<uint8_t>((y * k + 127) / 255);
        }
        pixels.resize(count * 3);
    }
    return std::make_unique<DecodedImage>(std::move(header), std::move(pixels));
}

}  // namespace imageio
