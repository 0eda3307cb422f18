// The Qt image-format plugin for Dr. Halo CUT images (key "cut"), built
// for Qt 5 and for Qt 6 from this one source; a thin layer on the host
// library.
#pragma once

#include <QImageIOHandler>
#include <QImageIOPlugin>

#include <optional>

#include "drhalo/host.hpp"

// Reads a CUT image from its device: a QFile opened by name is read by that
// name, so that the companion PAL file beside it gives the colours; any
// other device (a QBuffer, a socket, a QFile on a descriptor) is read as
// bytes and shows in the grey default. Writes CUT + PAL to a QFile opened
// by name: indexed images as they are, others with at most 256 colours.
class CutHandler : public QImageIOHandler {
public:
    bool canRead() const override;
    bool read(QImage* image) override;
    bool write(const QImage& image) override;
    QVariant option(ImageOption option) const override;
    bool supportsOption(ImageOption option) const override;

    // The header and the framing of every row record check out, from the
    // device's content alone and without moving it: a CUT header has no
    // magic number, so nothing less tells a CUT file from another.
    static bool canRead(QIODevice* device);

private:
    // The probe of the device's image, once; nullopt when it is not a CUT
    // image.
    const std::optional<drhalo::Info>& info() const;
    mutable std::optional<std::optional<drhalo::Info>> info_;
};

class CutPlugin : public QImageIOPlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QImageIOHandlerFactoryInterface_iid FILE "cut.json")
public:
    Capabilities capabilities(QIODevice* device, const QByteArray& format) const override;
    QImageIOHandler* create(QIODevice* device, const QByteArray& format = QByteArray()) const override;
};
