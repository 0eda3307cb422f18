// The Qt handler on arbitrary bytes in a QBuffer, as Qt programs that read
// from memory use it: canRead and the Size option, which must leave the
// device where it was, then read. The answers must be the host library's for
// the same bytes: a CUT image by content exactly when the probe takes it,
// its size, and the same image in grey, or a refusal.
//
// Input: the CUT file. Built with Qt 5, whose limit is the library's own
// (Qt 6 applies its allocation limit as well).
#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QtGlobal>

#include <span>

#include "cut_p.h"
#include "drhalo/host.hpp"
#include "fuzz_support.hpp"

namespace {

constexpr uint64_t kLargestImage = uint64_t{1} << 22;

// The handler's refusals go to Qt's log: kept out of the fuzzer's output.
void dropMessage(QtMsgType, const QMessageLogContext&, const QString&) {}

bool sameImage(const QImage& image, const drhalo::Image& want) {
    if (image.format() != QImage::Format_Indexed8 || image.width() != static_cast<int>(want.width) ||
        image.height() != static_cast<int>(want.height) || image.colorCount() != 256) {
        return false;
    }
    for (int i = 0; i < 256; ++i) {
        const drhalo::Colour& colour = want.palette[static_cast<std::size_t>(i)];
        if (image.color(i) != qRgb(colour.red, colour.green, colour.blue)) {
            return false;
        }
    }
    for (int y = 0; y < image.height(); ++y) {
        const uchar* row = image.constScanLine(y);
        for (int x = 0; x < image.width(); ++x) {
            if (row[x] != want.indices[static_cast<std::size_t>(y) * want.width + static_cast<std::size_t>(x)]) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        qInstallMessageHandler(dropMessage);
        return true;
    }();
    (void)quiet;
    const std::span<const uint8_t> bytes(data, size);
    const drhalo::Module module = drhalo::Module::linked();
    const drhalo::Result<drhalo::Info> probed = drhalo::probe(module, drhalo::Source::memory(bytes));
    // Images of millions of pixels would be slow to fuzz, not different.
    if (probed && uint64_t{probed->width} * probed->height > kLargestImage) {
        return 0;
    }
    const drhalo::Result<drhalo::Image> want = drhalo::loadImage(module, drhalo::Source::memory(bytes));

    QByteArray content(reinterpret_cast<const char*>(data), static_cast<int>(size));
    QBuffer buffer(&content);
    buffer.open(QIODevice::ReadOnly);
    CutHandler handler;
    handler.setDevice(&buffer);
    halofuzz::check(CutHandler::canRead(&buffer) == probed.ok(), "canRead disagrees with the probe");
    const QVariant size_ = handler.option(QImageIOHandler::Size);
    halofuzz::check(buffer.pos() == 0, "canRead or Size moved the device");
    halofuzz::check(size_.isValid() == probed.ok(), "Size answered for what the probe refuses");
    if (probed.ok()) {
        halofuzz::check(size_.toSize() == QSize(static_cast<int>(probed->width), static_cast<int>(probed->height)), "Size");
    }
    QImage image;
    const bool read = handler.read(&image);
    halofuzz::check(read == want.ok(), "read disagrees with the library");
    if (read) {
        halofuzz::check(sameImage(image, want.value()), "read's image");
    }
    halofuzz::checkNothingHeld();
    return 0;
}
