#include "cut_p.h"

#include <QColor>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QSize>
#include <QVariant>
#include <QtGlobal>

#include <cstring>
#include <span>
#include <string>
#include <utility>

#include "drhalo/colours.hpp"
#include "filter_module.hpp"

namespace {

// The most bytes looked at to tell a CUT image by its content when there is
// no file name to probe by: canRead must not read the whole of a huge
// stream into memory on a guess.
constexpr qint64 kLargestPeek = qint64{256} << 20;

void warn(const std::string& sentence) {
    qWarning("CUT image: %s", sentence.c_str());
}

const drhalo::Module* filterModule() {
    const drhalo::Result<drhalo::Module>& module = halodesktop::filterModule();
    if (!module) {
        warn(module.error().describe());
        return nullptr;
    }
    return &module.value();
}

// The path of the file behind `device` when Qt opened it by a name that
// reaches the file system (not a resource, not a descriptor), so that the
// host library finds the companion PAL file beside it.
std::optional<std::string> fileNameOf(QIODevice* device) {
    auto* file = qobject_cast<QFile*>(device);
    if (file == nullptr || file->isSequential()) {
        return std::nullopt;
    }
    const QString name = file->fileName();
    if (name.isEmpty() || name.startsWith(QLatin1Char(':')) || !QFileInfo(name).isFile()) {
        return std::nullopt;
    }
    return QFile::encodeName(name).toStdString();
}

std::span<const uint8_t> bytesOf(const QByteArray& bytes) {
    return {reinterpret_cast<const uint8_t*>(bytes.constData()), static_cast<size_t>(bytes.size())};
}

// The device's remaining content, without moving it.
QByteArray peekAll(QIODevice* device) {
    qint64 available = device->isSequential() ? device->bytesAvailable() : device->size() - device->pos();
    return device->peek(qBound(qint64{0}, available, kLargestPeek));
}

// The device's bytes as far as the layout of the CUT file goes: nothing
// after the last row record is read, however much follows (a device such
// as /dev/zero never ends).
QByteArray readLayout(QIODevice* device) {
    QByteArray bytes;
    drhalo::LayoutEnd layout;
    for (QByteArray piece; !(piece = device->read(qint64{1} << 16)).isEmpty();) {
        bytes.append(piece);
        const auto end = layout.find(bytesOf(bytes));
        if (end) {
            bytes.truncate(static_cast<decltype(bytes.size())>(*end));
            break;
        }
    }
    return bytes;
}

drhalo::Result<drhalo::Info> probeDevice(const drhalo::Module& module, QIODevice* device) {
    if (std::optional<std::string> path = fileNameOf(device); path && device->pos() == 0) {
        return drhalo::probe(module, drhalo::Source::file(*path));
    }
    const QByteArray bytes = peekAll(device);
    return drhalo::probe(module, drhalo::Source::memory(bytesOf(bytes)));
}

drhalo::Colours coloursOf(const QVector<QRgb>& table) {
    drhalo::Colours colours{};
    for (int i = 0; i < table.size() && i < static_cast<int>(colours.size()); ++i) {
        colours[static_cast<size_t>(i)] = drhalo::Colour{static_cast<uint8_t>(qRed(table[i])),
                                                         static_cast<uint8_t>(qGreen(table[i])),
                                                         static_cast<uint8_t>(qBlue(table[i]))};
    }
    return colours;
}

// An image as CUT indices and colours: indexed images as they are, grey
// ones index for grey level, any other with its exact colours when there
// are at most 256. Alpha has no place in a CUT image: the colours are kept.
struct Indexed {
    QImage indices;  // Format_Indexed8 or Format_Grayscale8: one byte a pixel
    drhalo::Colours colours{};
};

std::optional<Indexed> indexedOf(const QImage& image) {
    switch (image.format()) {
    case QImage::Format_Indexed8:
        return Indexed{image, coloursOf(image.colorTable())};
    case QImage::Format_Mono:
    case QImage::Format_MonoLSB: {
        QImage eight = image.convertToFormat(QImage::Format_Indexed8);
        return Indexed{eight, coloursOf(eight.colorTable())};
    }
    case QImage::Format_Grayscale8:
        return Indexed{image, drhalo::greyColours()};
    default:
        break;
    }
    const QImage rgba = image.convertToFormat(QImage::Format_RGBA8888);
    if (rgba.isNull()) {
        warn("not enough memory to convert the image");
        return std::nullopt;
    }
    // Rows of RGBA8888 are 4 * width bytes, already a multiple of 4: no padding.
    drhalo::ExactIndexing exact = drhalo::indexExactly(
        std::span<const uint8_t>(rgba.constBits(), static_cast<size_t>(rgba.sizeInBytes())),
        static_cast<uint32_t>(rgba.width()), static_cast<uint32_t>(rgba.height()), drhalo::PixelLayout::Rgba);
    if (!exact.image) {
        warn("the image has " + std::to_string(exact.distinct) +
             " colours, and a CUT image holds 256 at most: reduce them first");
        return std::nullopt;
    }
    QImage indices(rgba.width(), rgba.height(), QImage::Format_Grayscale8);
    if (indices.isNull()) {
        warn("not enough memory to convert the image");
        return std::nullopt;
    }
    for (int y = 0; y < indices.height(); ++y) {
        std::memcpy(indices.scanLine(y), exact.image->indices.data() + static_cast<size_t>(y) * indices.width(),
                    static_cast<size_t>(indices.width()));
    }
    return Indexed{std::move(indices), exact.image->palette};
}

}  // namespace

bool CutHandler::canRead(QIODevice* device) {
    if (device == nullptr || !device->isReadable()) {
        return false;
    }
    const drhalo::Module* module = filterModule();
    return module != nullptr && probeDevice(*module, device).ok();
}

bool CutHandler::canRead() const {
    if (!canRead(device())) {
        return false;
    }
    setFormat("cut");
    return true;
}

const std::optional<drhalo::Info>& CutHandler::info() const {
    if (!info_) {
        info_.emplace();
        if (const drhalo::Module* module = filterModule(); module != nullptr && device() != nullptr) {
            drhalo::Result<drhalo::Info> probed = probeDevice(*module, device());
            if (probed) {
                info_->emplace(std::move(probed.value()));
            }
        }
    }
    return *info_;
}

bool CutHandler::read(QImage* image) {
    const drhalo::Module* module = filterModule();
    if (module == nullptr || device() == nullptr) {
        return false;
    }
    std::optional<std::string> path = fileNameOf(device());
    // A device or a FIFO opened by its name is not read: it may never end.
    if (const auto* file = qobject_cast<QFile*>(device()); !path && file != nullptr && !file->fileName().isEmpty() &&
                                                           QFileInfo::exists(file->fileName()) &&
                                                           !QFileInfo(file->fileName()).isFile()) {
        return false;
    }
    QByteArray bytes;
    if (!path) {
        bytes = readLayout(device());
    }
    const drhalo::Source source =
        path ? drhalo::Source::file(*path) : drhalo::Source::memory(bytesOf(bytes), std::nullopt, "image.cut");

    drhalo::LoadOptions options;
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    // Qt's own allocation limit (QImageReader::setAllocationLimit) decides
    // how large an image may be; the image is allocated through it below.
    options.maxPixels = 0;
#endif
    QImage result;
    bool tooLarge = false;
    auto begin = [&](const drhalo::Info& info, const drhalo::Colours& palette) {
        const QSize size(static_cast<int>(info.width), static_cast<int>(info.height));
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
        if (!QImageIOHandler::allocateImage(size, QImage::Format_Indexed8, &result)) {
            tooLarge = true;
            return false;
        }
#else
        result = QImage(size, QImage::Format_Indexed8);
        if (result.isNull()) {
            tooLarge = true;
            return false;
        }
#endif
        QVector<QRgb> table;
        table.reserve(static_cast<int>(palette.size()));
        for (const drhalo::Colour& colour : palette) {
            table.append(qRgb(colour.red, colour.green, colour.blue));
        }
        result.setColorTable(table);
        return true;
    };
    auto row = [&](uint32_t rowIndex, std::span<const uint8_t> indices) {
        std::memcpy(result.scanLine(static_cast<int>(rowIndex)), indices.data(), indices.size());
        return true;
    };
    drhalo::Result<uint32_t> loaded = drhalo::load(*module, source, options, begin, row);
    if (tooLarge) {
        warn("the image is too large to allocate (Qt's image allocation limit)");
        return false;
    }
    if (!loaded) {
        warn(loaded.error().describe());
        return false;
    }
    *image = std::move(result);
    return true;
}

bool CutHandler::write(const QImage& image) {
    const drhalo::Module* module = filterModule();
    if (module == nullptr) {
        return false;
    }
    std::optional<std::string> path = fileNameOf(device());
    if (!path) {
        // The colours go to a PAL file beside the image, which needs the
        // image's own name: a buffer or a stream has none.
        warn("a CUT image is written to a named file only, for its PAL file beside it");
        return false;
    }
    if (image.isNull()) {
        warn("there is no image to write");
        return false;
    }
    std::optional<Indexed> indexed = indexedOf(image);
    if (!indexed) {
        return false;
    }
    const QImage& indices = indexed->indices;
    drhalo::Result<void> saved = drhalo::save(
        *module, *path, static_cast<uint32_t>(indices.width()), static_cast<uint32_t>(indices.height()),
        indexed->colours, [&](uint32_t rowIndex, std::span<uint8_t> row) {
            std::memcpy(row.data(), indices.constScanLine(static_cast<int>(rowIndex)), row.size());
            return true;
        });
    if (!saved) {
        warn(saved.error().describe());
        return false;
    }
    return true;
}

QVariant CutHandler::option(ImageOption option) const {
    switch (option) {
    case Size:
        if (const std::optional<drhalo::Info>& probed = info()) {
            return QSize(static_cast<int>(probed->width), static_cast<int>(probed->height));
        }
        return {};
    case ImageFormat:
        return QImage::Format_Indexed8;
    default:
        return {};
    }
}

bool CutHandler::supportsOption(ImageOption option) const {
    return option == Size || option == ImageFormat;
}

QImageIOPlugin::Capabilities CutPlugin::capabilities(QIODevice* device, const QByteArray& format) const {
    if (format == "cut") {
        return Capabilities(CanRead | CanWrite);
    }
    if (!format.isEmpty() || device == nullptr || !device->isOpen()) {
        return {};
    }
    // By content only (Qt asks so when it is to decide the format itself).
    return CutHandler::canRead(device) ? Capabilities(CanRead) : Capabilities();
}

QImageIOHandler* CutPlugin::create(QIODevice* device, const QByteArray& format) const {
    auto* handler = new CutHandler;
    handler->setDevice(device);
    handler->setFormat(format);
    return handler;
}
