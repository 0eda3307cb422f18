// PNG in a build without libpng (Windows, where Debian ships none for the
// tool to link, unless one was built for it): every PNG file is refused with
// kNoPngSupport. The
// commands refuse PNG conversions before they reach these; they stand so that
// the rest of the tool is the same in every build.

#include "png_io.hpp"

namespace halocut {

bool pngSupported() {
    return false;
}

PngReader::~PngReader() = default;

uint32_t PngReader::channels() const {
    return 1;
}

bool PngReader::open(const std::string& /*path*/) {
    error_ = kNoPngSupport;
    return false;
}

bool PngReader::open(ByteSource /*source*/) {
    error_ = kNoPngSupport;
    return false;
}

bool PngReader::rewind() {
    error_ = kNoPngSupport;
    return false;
}

bool PngReader::start() {
    error_ = kNoPngSupport;
    return false;
}

bool PngReader::readRow(uint8_t* /*row*/) {
    error_ = kNoPngSupport;
    return false;
}

PngWriter::PngWriter() = default;
PngWriter::~PngWriter() = default;

bool PngWriter::begin(std::FILE* /*file*/, uint32_t /*width*/, uint32_t /*height*/, const Palette& /*palette*/,
                      PngLevel /*level*/, unsigned /*threads*/) {
    error_ = kNoPngSupport;
    return false;
}

bool PngWriter::writeRow(const uint8_t* /*indices*/) {
    error_ = kNoPngSupport;
    return false;
}

bool PngWriter::finish() {
    error_ = kNoPngSupport;
    return false;
}

bool writeRgbPng(std::FILE* /*file*/, uint32_t /*width*/, uint32_t /*height*/, const std::vector<uint8_t>& /*rgb*/,
                 std::string& error) {
    error = kNoPngSupport;
    return false;
}

}  // namespace halocut
