// The CUT plugin as Qt programs meet it, through QImageReader, QImageWriter
// and QImage, with QT_PLUGIN_PATH naming the build tree's plugin folder
// unless the environment names another.
// Built and run once for Qt 5 and once for Qt 6.
#include <QBuffer>
#include <QCoreApplication>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QMutex>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "desktop_test.hpp"

namespace {

namespace fs = std::filesystem;

// What the plugin and Qt logged, kept for the tests to read rather than
// printed: the plugin's refusals are its only way to say why.
QMutex loggedMutex;
std::string logged;

// Qt may call the handler from whichever thread logs, hence the lock around the append. Each
// message ends in a newline, so several refusals stay apart in one string.
void keepMessage(QtMsgType, const QMessageLogContext&, const QString& message) {
    QMutexLocker lock(&loggedMutex);
    logged += message.toStdString() + "\n";
}

// Hands over the text gathered so far and leaves the log empty under the same lock, so a later
// search finds only messages logged after this call.
std::string takeLogged() {
    QMutexLocker lock(&loggedMutex);
    return std::exchange(logged, std::string());
}
using desktoptest::Bytes;
using desktoptest::RgbImage;

// Gives the packed form that the comparisons use: three bytes a pixel, rows directly after one
// another.
RgbImage rgbOf(const QImage& image) {
    const QImage rgb = image.convertToFormat(QImage::Format_RGB888);
    RgbImage out{static_cast<uint32_t>(rgb.width()), static_cast<uint32_t>(rgb.height()), {}};
    for (int y = 0; y < rgb.height(); ++y) {
        const uchar* row = rgb.constScanLine(y);
        // QImage pads scan lines to a multiple of four bytes, so the rows are copied one at a time
        // and without their padding: at 37 pixels wide, 111 of the 112 bytes are taken.
        out.pixels.insert(out.pixels.end(), row, row + 3 * rgb.width());
    }
    return out;
}

QString qpath(const fs::path& path) {
    return QString::fromStdString(path.string());
}

QByteArray qbytes(const Bytes& bytes) {
    // The length is passed because CUT data is full of zero bytes, at which a plain C string would
    // end.
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()));
}

// What a read gave: the image, or nothing.
QImage readFile(const fs::path& path) {
    QImageReader reader(qpath(path));
    return reader.read();
}

// Reads the same bytes without a file name. The format is named outright, so this tests the
// decoding and not the recognition by content.
QImage readBuffer(const Bytes& bytes) {
    QByteArray data = qbytes(bytes);
    // QBuffer works on the caller's array and keeps no copy, so data has to be declared first and
    // outlive it.
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "cut");
    return reader.read();
}

class QtPlugin : public ::testing::Test {
protected:
    // The log is global to the process. Emptying it here keeps one test from finding the refusals
    // of the test before it.
    void SetUp() override { takeLogged(); }
    halotest::TempDir dir;
};

// A stream that gives a CUT file and then bytes without end.
class Endless : public QIODevice {
public:
    // Opened in the constructor, since QImageReader reads from the device as it is handed over.
    explicit Endless(Bytes start) : start_(std::move(start)) { open(QIODevice::ReadOnly); }
    bool isSequential() const override { return true; }

protected:
    qint64 readData(char* data, qint64 size) override {
        // Every request is filled completely, and at_ runs on past the end of start_. A reader
        // that waits for the end of the stream would therefore not return.
        for (qint64 i = 0; i < size; ++i, ++at_) {
            data[i] = at_ < start_.size() ? static_cast<char>(start_[at_]) : char{0x5A};
        }
        return size;
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    Bytes start_;
    std::size_t at_ = 0;
};

// A stream is read only as far as a CUT file's layout goes, however long it
// runs on; a device named as an image is not read at all.
TEST_F(QtPlugin, NothingIsReadAfterTheRowsAndNoDeviceIsRead) {
    Endless endless(halotest::readFileBytes(fs::path(HALO_SOURCE_DIR) / "samples/sample.cut"));
    QImageReader stream(&endless, "cut");
    const QImage image = stream.read();
    EXPECT_EQ(image.width(), 160);
    EXPECT_EQ(image.height(), 100);
    for (const char* device : {"/dev/zero", "/dev/urandom"}) {
        SCOPED_TRACE(device);
        // The link carries the .cut suffix, as in zero.cut, so the name looks like an image while
        // the target is a character device.
        const fs::path link = dir / (fs::path(device).filename().string() + ".cut");
        fs::create_symlink(device, link);
        QImageReader reader(qpath(link), "cut");
        EXPECT_TRUE(reader.read().isNull());
    }
    takeLogged();
}

TEST_F(QtPlugin, IsFoundForTheKeyAndTheMimeType) {
    EXPECT_TRUE(QImageReader::supportedImageFormats().contains("cut"));
    EXPECT_TRUE(QImageWriter::supportedImageFormats().contains("cut"));
    EXPECT_TRUE(QImageReader::supportedMimeTypes().contains("image/x-halo-cut"));
    EXPECT_EQ(QImageReader::imageFormatsForMimeType("image/x-halo-cut"), QList<QByteArray>{"cut"});
}

// Each file has a twin with the same pixels and no PAL beside it. halocut's output for the file
// gives the expected colours, and its output for the twin gives the expected greys.
TEST_F(QtPlugin, ReadsHalocutsPixelsWithThePaletteFromAFileAndGreyFromABuffer) {
    desktoptest::writeCutFile(dir / "colours.cut", 37, 23, 5);
    desktoptest::writeCutFile(dir / "plain.cut", 37, 23, 5, false);
    fs::copy_file(fs::path(HALO_SOURCE_DIR) / "samples/sample.cut", dir / "SAMPLE.CUT");
    fs::copy_file(fs::path(HALO_SOURCE_DIR) / "samples/sample.PAL", dir / "SAMPLE.PAL");
    fs::copy_file(fs::path(HALO_SOURCE_DIR) / "samples/sample.cut", dir / "grey.cut");
    for (auto [file, greyTwin] : {std::pair{"colours.cut", "plain.cut"}, std::pair{"SAMPLE.CUT", "grey.cut"}}) {
        SCOPED_TRACE(file);
        const RgbImage withPalette = desktoptest::halocutPixels(dir / file, dir / "want.png");
        const RgbImage grey = desktoptest::halocutPixels(dir / greyTwin, dir / "grey.png");

        const QImage fromFile = readFile(dir / file);
        ASSERT_FALSE(fromFile.isNull());
        EXPECT_EQ(fromFile.format(), QImage::Format_Indexed8);
        EXPECT_EQ(rgbOf(fromFile), withPalette) << desktoptest::difference(rgbOf(fromFile), withPalette);

        // These are the bytes of the file that does have a palette, yet the grey twin is what must
        // come out: a buffer has no name through which to find the PAL.
        const QImage fromBuffer = readBuffer(halotest::readFileBytes(dir / file));
        ASSERT_FALSE(fromBuffer.isNull());
        EXPECT_EQ(rgbOf(fromBuffer), grey) << desktoptest::difference(rgbOf(fromBuffer), grey);
    }
}

// Dolphin's thumbnailer and any reader told to decide by content ask with
// no format: the plugin must know a CUT file by its content, and know what
// is not one.
TEST_F(QtPlugin, KnowsACutFileByItsContent) {
    desktoptest::writeCutFile(dir / "image.cut", 20, 9, 3);
    // The .data suffix gives no hint of the format, so only the content can lead to the plugin.
    fs::copy_file(dir / "image.cut", dir / "image.data");
    QImageReader reader(qpath(dir / "image.data"));
    reader.setDecideFormatFromContent(true);
    EXPECT_EQ(reader.format(), "cut");
    const QImage image = reader.read();
    ASSERT_FALSE(image.isNull()) << reader.errorString().toStdString();
    EXPECT_EQ(image.size(), QSize(20, 9));

    QByteArray data = qbytes(halotest::readFileBytes(dir / "image.cut"));
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    EXPECT_EQ(QImageReader::imageFormat(&buffer), "cut");
    // Recognition must leave the position at the start, or a read that follows would begin in the
    // middle of the header.
    EXPECT_EQ(buffer.pos(), 0);

    // A PNG is PNG's, and bytes that only look like a header are nobody's.
    QImage png(5, 5, QImage::Format_RGB32);
    png.fill(Qt::red);
    ASSERT_TRUE(png.save(qpath(dir / "red.png")));
    EXPECT_EQ(QImageReader::imageFormat(qpath(dir / "red.png")), "png");
    // The header claims 20 x 9, a believable size, but the seven letters after it cannot frame
    // nine rows. The length 13 (6 + 7) is given because the header contains zero bytes.
    QByteArray headerOnly("\x14\x00\x09\x00\x00\x00garbage", 13);
    QBuffer other(&headerOnly);
    other.open(QIODevice::ReadOnly);
    EXPECT_EQ(QImageReader::imageFormat(&other), "");
}

TEST_F(QtPlugin, SizeAndFormatAreAnsweredWithoutDecoding) {
    // The row records are framed correctly and only the third one's content is wrong. Size and
    // format can thus be answered from header and framing, and the fault shows up only when read
    // decodes the row.
    halotest::writeFileBytes(dir / "bad row.cut", halotest::CutBuilder(6, 4)
                                                      .row({0x86, 1, 0})
                                                      .row({0x86, 2, 0})
                                                      .row({0x87, 3, 0})  // 7 pixels in a row of 6
                                                      .row({0x86, 4, 0})
                                                      .bytes());
    QImageReader reader(qpath(dir / "bad row.cut"));
    EXPECT_TRUE(reader.supportsOption(QImageIOHandler::Size));
    EXPECT_EQ(reader.size(), QSize(6, 4));
    EXPECT_EQ(reader.imageFormat(), QImage::Format_Indexed8);
    EXPECT_TRUE(reader.read().isNull());
    EXPECT_NE(takeLogged().find("RESULT_BAD_ROW"), std::string::npos);
}

// Does not assume that each variant is broken: a changed pixel value still decodes. The library's
// verdict on the same bytes decides whether an image or a refusal is due, and which pixels.
TEST_F(QtPlugin, DamagedTruncatedAndOversizedFilesGiveErrors) {
    std::vector<desktoptest::Variant> variants;
    for (const desktoptest::Variant& file : desktoptest::sweepFiles()) {
        for (desktoptest::Variant& variant : desktoptest::faultVariants(file.bytes)) {
            variant.name = file.name + ", " + variant.name;
            variants.push_back(std::move(variant));
        }
    }
    variants.push_back({"65,535 x 5,000 in 25 KB", desktoptest::oversizedCut()});
    for (const desktoptest::Variant& variant : variants) {
        SCOPED_TRACE(variant.name);
        const std::optional<RgbImage> verdict = desktoptest::libraryVerdict(variant.bytes);
        // The same name is overwritten for each variant and no PAL is put beside it, so the read
        // by name must give the same grey image as the buffer.
        halotest::writeFileBytes(dir / "variant.cut", variant.bytes);
        for (const QImage& image : {readFile(dir / "variant.cut"), readBuffer(variant.bytes)}) {
            if (verdict) {
                ASSERT_FALSE(image.isNull());
                EXPECT_EQ(rgbOf(image), *verdict);
            } else {
                EXPECT_TRUE(image.isNull());
            }
        }
    }
}

// Qt's own allocation limit stands above the file's claims.
TEST_F(QtPlugin, HonoursQtsAllocationLimit) {
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    // At one byte a pixel the image takes 2,400,000 bytes, more than 2 MB (2,097,152) and far less
    // than 64 MB, so only the limit differs between the two reads.
    desktoptest::writeCutFile(dir / "big.cut", 2000, 1200, 1);
    const int limit = QImageReader::allocationLimit();
    QImageReader::setAllocationLimit(2);  // MB: under the 2,400,000 pixels
    EXPECT_TRUE(readFile(dir / "big.cut").isNull());
    QImageReader::setAllocationLimit(64);
    EXPECT_FALSE(readFile(dir / "big.cut").isNull());
    // The limit holds for the whole process, so the former value is put back for the tests that
    // follow.
    QImageReader::setAllocationLimit(limit);
#else
    GTEST_SKIP() << "Qt 5 has no image allocation limit";
#endif
}

TEST_F(QtPlugin, SaveWritesTheImageAndItsPalette) {
    // Indexed, as it is.
    QImage indexed(19, 7, QImage::Format_Indexed8);
    QVector<QRgb> table;
    for (int i = 0; i < 256; ++i) {
        // The three channels run differently, so swapped channels would show. Green wraps: entry
        // 100 gives 300 & 0xFF = 44.
        table.append(qRgb(i, (i * 3) & 0xFF, 255 - i));
    }
    indexed.setColorTable(table);
    for (int y = 0; y < indexed.height(); ++y) {
        for (int x = 0; x < indexed.width(); ++x) {
            // The largest value is 18 * 11 + 6 * 5 = 228, inside the table of 256 entries. The
            // width of 19 also makes the scan lines padded.
            indexed.setPixel(x, y, static_cast<uint>((x * 11 + y * 5) & 0xFF));
        }
    }
    // True colour with few colours, and grey.
    QImage few(23, 5, QImage::Format_ARGB32);
    for (int y = 0; y < few.height(); ++y) {
        for (int x = 0; x < few.width(); ++x) {
            // At most 23 * 5 = 115 colours, within the 256 that a CUT can hold. Alpha depends on
            // the column alone, so it adds no further colours.
            few.setPixel(x, y, qRgba(x * 10, y * 40, 7, x % 2 == 0 ? 255 : 128));
        }
    }
    QImage grey(8, 8, QImage::Format_Grayscale8);
    for (int y = 0; y < grey.height(); ++y) {
        std::memset(grey.scanLine(y), y * 30, static_cast<size_t>(grey.width()));
    }
    struct Case {
        const char* name;
        QImage image;
    };
    for (const Case& c : {Case{"indexed", indexed}, Case{"few colours", few}, Case{"grey", grey}}) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir / (std::string(c.name) + ".cut");
        // No format is passed: Qt chooses the plugin by the .cut suffix.
        ASSERT_TRUE(c.image.save(qpath(path)));
        ASSERT_TRUE(fs::exists(fs::path(path).replace_extension(".PAL")));
        // The colours of the image with its alpha left out, as a CUT keeps them.
        const RgbImage want = rgbOf(c.image.convertToFormat(QImage::Format_ARGB32).convertToFormat(QImage::Format_RGB32));
        // The saved file is read back twice, by halocut and by the plugin itself, so an error that
        // the plugin's writer and reader share would still be noticed.
        EXPECT_EQ(desktoptest::halocutPixels(path, dir / "back.png"), want);
        EXPECT_EQ(rgbOf(readFile(path)), want);
    }
}

TEST_F(QtPlugin, SaveFailsClearlyWhereACutImageCannotBeWritten) {
    QImage many(300, 1, QImage::Format_RGB32);
    for (int x = 0; x < many.width(); ++x) {
        // Gives 300 different colours: red wraps after 255 and green then steps up, so x = 256 is
        // (0, 1, 0) and not the (0, 0, 0) of x = 0.
        many.setPixel(x, 0, qRgb(x & 0xFF, x >> 8, 0));
    }
    EXPECT_FALSE(many.save(qpath(dir / "many.cut")));
    // The refusal must come before a palette is written, or a PAL without its image would be left
    // behind.
    EXPECT_FALSE(fs::exists(dir / "many.PAL"));
    EXPECT_NE(takeLogged().find("300 colours"), std::string::npos);

    // One pixel more than the 65,535 that a 16-bit width field can hold. With a single colour in
    // the table, the width is the only ground for refusal.
    QImage wide(65536, 1, QImage::Format_Indexed8);
    wide.setColorTable({qRgb(0, 0, 0)});
    wide.fill(0);
    EXPECT_FALSE(wide.save(qpath(dir / "wide.cut")));
    EXPECT_NE(takeLogged().find("65536 x 1"), std::string::npos);

    // A buffer has no name to put the PAL file beside.
    QImage small(2, 2, QImage::Format_Indexed8);
    small.setColorTable({qRgb(1, 2, 3)});
    small.fill(0);
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    // The format has to be named here, as a buffer has no suffix to choose it by.
    EXPECT_FALSE(small.save(&buffer, "cut"));
    EXPECT_NE(takeLogged().find("named file"), std::string::npos);
}

}  // namespace

int main(int argc, char** argv) {
    // Has to come before the application object and the first use of an image plugin, because Qt
    // reads the variable when it sets up its library paths. The last argument, 0, keeps a value
    // that is already set.
    setenv("QT_PLUGIN_PATH", HALO_QT_PLUGIN_PATH, 0);
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // Installed before the application object, so that messages from Qt's start are kept too.
    qInstallMessageHandler(keepMessage);
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
