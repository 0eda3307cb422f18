// The CUT loader as programs meet it: through GdkPixbuf itself, with the
// build tree's loaders.cache (GDK_PIXBUF_MODULE_FILE) and MIME database
// (XDG_DATA_HOME), unless the environment names others (an installed tree's,
// say). Every way of loading
// gives the pixels of halocut's PNG of the same file: with the PAL where
// GdkPixbuf hands the loader the file, grey where it hands over bytes only.
#include <gio/gio.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop_test.hpp"

namespace {

namespace fs = std::filesystem;
using desktoptest::Bytes;
using desktoptest::RgbImage;

struct PixbufUnref {
    void operator()(GdkPixbuf* pixbuf) const { g_object_unref(pixbuf); }
};
using Pixbuf = std::unique_ptr<GdkPixbuf, PixbufUnref>;

// A load's pixbuf, or the error it set.
struct Loaded {
    Pixbuf pixbuf;
    std::string error;  // "" when none was set
};

Loaded loaded(GdkPixbuf* pixbuf, GError* error) {
    Loaded result{Pixbuf(pixbuf), error != nullptr ? error->message : ""};
    g_clear_error(&error);
    return result;
}

RgbImage rgbOf(GdkPixbuf* pixbuf) {
    RgbImage image{static_cast<uint32_t>(gdk_pixbuf_get_width(pixbuf)),
                   static_cast<uint32_t>(gdk_pixbuf_get_height(pixbuf)), {}};
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
    for (uint32_t y = 0; y < image.height; ++y) {
        const guchar* row = pixels + static_cast<size_t>(y) * stride;
        for (uint32_t x = 0; x < image.width; ++x) {
            image.pixels.insert(image.pixels.end(), row + x * channels, row + x * channels + 3);
        }
    }
    return image;
}

Loaded fromFile(const fs::path& path) {
    GError* error = nullptr;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(path.c_str(), &error);
    return loaded(pixbuf, error);
}

Loaded fromFileAtItsSize(const fs::path& path) {
    gint width = 0;
    gint height = 0;
    if (gdk_pixbuf_get_file_info(path.c_str(), &width, &height) == nullptr) {
        width = height = 16;  // a file GdkPixbuf cannot size must fail to load too
    }
    GError* error = nullptr;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file_at_size(path.c_str(), width, height, &error);
    return loaded(pixbuf, error);
}

// A GdkPixbufLoader for the MIME type, as eog creates one, fed `piece`
// bytes at a time (0: the whole file at once).
Loaded fromLoader(const Bytes& bytes, size_t piece) {
    GError* error = nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_mime_type("image/x-halo-cut", &error);
    if (loader == nullptr) {
        return loaded(nullptr, error);
    }
    bool written = true;
    const size_t step = piece == 0 ? std::max<size_t>(bytes.size(), 1) : piece;
    for (size_t at = 0; at < bytes.size() && written; at += step) {
        written = gdk_pixbuf_loader_write(loader, bytes.data() + at, std::min(step, bytes.size() - at), &error);
    }
    // A failed write has closed the loader already; closing again does nothing.
    const bool closed = gdk_pixbuf_loader_close(loader, written ? &error : nullptr);
    GdkPixbuf* pixbuf = nullptr;
    if (written && closed) {
        pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
        if (pixbuf != nullptr) {
            g_object_ref(pixbuf);
        }
    }
    g_object_unref(loader);
    return loaded(pixbuf, error);
}

// The ways in: whether the loader learns the file's path there, and whether
// GdkPixbuf picks the loader by the file's content and name (rather than
// being told the type, as eog tells it). A stream without a type never
// reaches this loader: a CUT file has no content to know it by.
struct Way {
    const char* name;
    std::function<Loaded(const fs::path&)> load;
    bool findsPalette;
    bool sniffs;
};

std::vector<Way> ways() {
    const auto pieces = [](size_t piece) {
        return [piece](const fs::path& path) { return fromLoader(halotest::readFileBytes(path), piece); };
    };
    return {
        {"gdk_pixbuf_new_from_file", fromFile, true, true},
        {"gdk_pixbuf_new_from_file_at_size", fromFileAtItsSize, false, true},
        {"GdkPixbufLoader, 1 byte at a time", pieces(1), false, false},
        {"GdkPixbufLoader, 100 bytes at a time", pieces(100), false, false},
        {"GdkPixbufLoader, the whole file at once", pieces(0), false, false},
    };
}

// Every warning GdkPixbuf or GLib gives ("Bug! loader ... didn't set an
// error", a critical from a bad call) fails the test that caused it.
class PixbufLoader : public ::testing::Test {
protected:
    void SetUp() override {
        handler_ = g_log_set_default_handler(
            [](const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer data) {
                if ((level & (G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR)) != 0) {
                    auto* self = static_cast<PixbufLoader*>(data);
                    std::lock_guard<std::mutex> lock(self->mutex_);
                    self->warnings_.push_back(std::string(domain != nullptr ? domain : "") + ": " + message);
                }
            },
            this);
    }
    void TearDown() override {
        g_log_set_default_handler(handler_, nullptr);
        for (const std::string& warning : warnings_) {
            ADD_FAILURE() << "logged: " << warning;
        }
    }

    halotest::TempDir dir;

private:
    GLogFunc handler_ = nullptr;
    std::mutex mutex_;
    std::vector<std::string> warnings_;
};

// GdkPixbuf asks GIO for the type by content first and by name only when
// that guess is uncertain: a variant that sniffs as another type never
// reaches this loader by gdk_pixbuf_new_from_file.
bool reachesLoaderByName(const Bytes& bytes) {
    gboolean uncertain = FALSE;
    gchar* type = g_content_type_guess(nullptr, bytes.data(), bytes.size(), &uncertain);
    const bool byName = uncertain || g_strcmp0(type, "text/plain") == 0;
    g_free(type);
    return byName;
}

TEST_F(PixbufLoader, EveryWayGivesHalocutsPixelsWithThePaletteWhereThePathIsKnown) {
    desktoptest::writeCutFile(dir / "colours.cut", 38, 23, 5);
    desktoptest::writeCutFile(dir / "plain.cut", 38, 23, 5, false);
    fs::copy_file(fs::path(HALO_SOURCE_DIR) / "samples/sample.cut", dir / "sample.cut");
    fs::copy_file(fs::path(HALO_SOURCE_DIR) / "samples/sample.PAL", dir / "sample.PAL");
    fs::copy_file(fs::path(HALO_SOURCE_DIR) / "samples/sample.cut", dir / "sample grey.cut");
    struct Subject {
        const char* file;
        const char* greyTwin;  // the same image without its PAL file
    };
    for (const Subject subject : {Subject{"colours.cut", "plain.cut"}, Subject{"sample.cut", "sample grey.cut"},
                                  Subject{"plain.cut", "plain.cut"}}) {
        const RgbImage withPalette = desktoptest::halocutPixels(dir / subject.file, dir / "want.png");
        const RgbImage grey = desktoptest::halocutPixels(dir / subject.greyTwin, dir / "want grey.png");
        ASSERT_EQ(withPalette.width, grey.width);
        ASSERT_TRUE(reachesLoaderByName(halotest::readFileBytes(dir / subject.file)));
        for (const Way& way : ways()) {
            SCOPED_TRACE(std::string(subject.file) + " through " + way.name);
            const Loaded result = way.load(dir / subject.file);
            ASSERT_TRUE(result.pixbuf) << result.error;
            const RgbImage& want = way.findsPalette ? withPalette : grey;
            const RgbImage have = rgbOf(result.pixbuf.get());
            EXPECT_EQ(have, want) << desktoptest::difference(have, want);
        }
    }
}

// A loader fed hundreds of megabytes after the last row keeps none of them,
// and a device named as an image is not read at all.
TEST_F(PixbufLoader, NothingAfterTheRowsIsKeptAndNoDeviceIsRead) {
    const Bytes sound = halotest::readFileBytes(fs::path(HALO_SOURCE_DIR) / "samples/sample.cut");
    rusage before {};
    getrusage(RUSAGE_SELF, &before);
    GError* error = nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_mime_type("image/x-halo-cut", &error);
    ASSERT_NE(loader, nullptr) << (error != nullptr ? error->message : "");
    EXPECT_TRUE(gdk_pixbuf_loader_write(loader, sound.data(), sound.size(), &error));
    const Bytes tail(1 << 20, 0x5A);
    constexpr int kTailMiB = 256;
    for (int mib = 0; mib < kTailMiB; ++mib) {
        ASSERT_TRUE(gdk_pixbuf_loader_write(loader, tail.data(), tail.size(), &error));
    }
    ASSERT_TRUE(gdk_pixbuf_loader_close(loader, &error)) << error->message;
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    ASSERT_NE(pixbuf, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(pixbuf), 160);
    EXPECT_EQ(gdk_pixbuf_get_height(pixbuf), 100);
    g_object_unref(loader);
    rusage after {};
    getrusage(RUSAGE_SELF, &after);
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 32 * 1024) << "KiB more at the peak";

    for (const char* device : {"/dev/zero", "/dev/urandom"}) {
        SCOPED_TRACE(device);
        fs::create_symlink(device, dir / (fs::path(device).filename().string() + ".cut"));
        const Loaded result = fromFile(dir / (fs::path(device).filename().string() + ".cut"));
        EXPECT_FALSE(result.pixbuf);
        EXPECT_FALSE(result.error.empty());
    }
}

TEST_F(PixbufLoader, AScaledLoadKeepsTheAspect) {
    fs::copy_file(fs::path(HALO_SOURCE_DIR) / "samples/sample.cut", dir / "sample.cut");
    GError* error = nullptr;
    const Loaded result = loaded(gdk_pixbuf_new_from_file_at_size((dir / "sample.cut").c_str(), 40, 40, &error), error);
    ASSERT_TRUE(result.pixbuf) << result.error;
    EXPECT_EQ(gdk_pixbuf_get_width(result.pixbuf.get()), 40);
    EXPECT_EQ(gdk_pixbuf_get_height(result.pixbuf.get()), 25);
}

// A file whose framing is sound but whose third row does not decode: its
// size is known from the probe, and only a load finds the bad row.
Bytes badThirdRow() {
    return halotest::CutBuilder(6, 4)
        .row({0x86, 1, 0})
        .row({0x86, 2, 0})
        .row({0x87, 3, 0})  // 7 pixels in a row of 6
        .row({0x86, 4, 0})
        .bytes();
}

TEST_F(PixbufLoader, SizesAreAnsweredWithoutDecoding) {
    halotest::writeFileBytes(dir / "bad row.cut", badThirdRow());
    gint width = 0;
    gint height = 0;
    GdkPixbufFormat* format = gdk_pixbuf_get_file_info((dir / "bad row.cut").c_str(), &width, &height);
    ASSERT_NE(format, nullptr);
    gchar* name = gdk_pixbuf_format_get_name(format);
    EXPECT_STREQ(name, "cut");
    g_free(name);
    EXPECT_EQ(width, 6);
    EXPECT_EQ(height, 4);

    const Loaded load = fromFile(dir / "bad row.cut");
    EXPECT_FALSE(load.pixbuf);
    EXPECT_NE(load.error.find("RESULT_BAD_ROW"), std::string::npos) << load.error;

    // A size query through a loader, as file managers make it: the size is
    // told, nothing is prepared, and closing is no failure.
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_mime_type("image/x-halo-cut", nullptr);
    ASSERT_NE(loader, nullptr);
    struct Seen {
        int width = -1, height = -1;
        bool prepared = false;
    } seen;
    g_signal_connect(loader, "size-prepared", G_CALLBACK(+[](GdkPixbufLoader* self, gint w, gint h, gpointer data) {
                         auto* seen = static_cast<Seen*>(data);
                         seen->width = w;
                         seen->height = h;
                         gdk_pixbuf_loader_set_size(self, 0, 0);
                     }),
                     &seen);
    g_signal_connect(loader, "area-prepared", G_CALLBACK(+[](GdkPixbufLoader*, gpointer data) {
                         static_cast<Seen*>(data)->prepared = true;
                     }),
                     &seen);
    const Bytes bytes = badThirdRow();
    GError* error = nullptr;
    EXPECT_TRUE(gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), &error));
    EXPECT_TRUE(gdk_pixbuf_loader_close(loader, &error)) << (error != nullptr ? error->message : "");
    g_clear_error(&error);
    EXPECT_EQ(seen.width, 6);
    EXPECT_EQ(seen.height, 4);
    EXPECT_FALSE(seen.prepared);
    EXPECT_EQ(gdk_pixbuf_loader_get_pixbuf(loader), nullptr);
    g_object_unref(loader);
}

TEST_F(PixbufLoader, DamagedTruncatedAndOversizedFilesGiveErrorsInEveryWay) {
    std::vector<desktoptest::Variant> variants;
    for (const desktoptest::Variant& file : desktoptest::sweepFiles()) {
        for (desktoptest::Variant& variant : desktoptest::faultVariants(file.bytes)) {
            const bool truncated = variant.bytes.size() < file.bytes.size();
            variant.name = file.name + ", " + variant.name;
            if (truncated) {
                EXPECT_FALSE(desktoptest::libraryVerdict(variant.bytes)) << variant.name;
            }
            variants.push_back(std::move(variant));
        }
    }
    variants.push_back({"65,535 x 5,000 in 25 KB", desktoptest::oversizedCut()});
    EXPECT_FALSE(desktoptest::libraryVerdict(variants.back().bytes));

    size_t refused = 0;
    for (const desktoptest::Variant& variant : variants) {
        const fs::path path = dir / "variant.cut";
        halotest::writeFileBytes(path, variant.bytes);
        const std::optional<RgbImage> verdict = desktoptest::libraryVerdict(variant.bytes);
        refused += verdict ? 0 : 1;
        for (const Way& way : ways()) {
            if (way.sniffs && !reachesLoaderByName(variant.bytes)) {
                continue;
            }
            SCOPED_TRACE(variant.name + " through " + way.name);
            const Loaded result = way.load(path);
            if (verdict) {
                ASSERT_TRUE(result.pixbuf) << result.error;
                EXPECT_EQ(rgbOf(result.pixbuf.get()), *verdict);
            } else {
                EXPECT_FALSE(result.pixbuf);
                EXPECT_FALSE(result.error.empty());
            }
        }
    }
    EXPECT_GT(refused, variants.size() / 2);  // the sweep is mostly of broken files
}

TEST_F(PixbufLoader, LoadsOnManyThreadsAtOnce) {
    desktoptest::writeCutFile(dir / "a.cut", 61, 17, 1);
    desktoptest::writeCutFile(dir / "b.cut", 13, 40, 2);
    const RgbImage wantA = desktoptest::halocutPixels(dir / "a.cut", dir / "a.png");
    const RgbImage wantB = desktoptest::halocutPixels(dir / "b.cut", dir / "b.png");
    std::vector<std::thread> threads;
    std::vector<int> wrong(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                const bool a = (i + t) % 2 == 0;
                const Loaded result = fromFile(dir / (a ? "a.cut" : "b.cut"));
                if (!result.pixbuf || rgbOf(result.pixbuf.get()) != (a ? wantA : wantB)) {
                    ++wrong[static_cast<size_t>(t)];
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong, std::vector<int>(8, 0));
}

TEST_F(PixbufLoader, TheTypeIsKnownByTheNameInAnyCaseAndThePaletteIsNotClaimed) {
    const Bytes bytes = halotest::readFileBytes(fs::path(HALO_SOURCE_DIR) / "samples/sample.cut");
    for (const char* name : {"photo.cut", "PHOTO.CUT", "Photo.Cut"}) {
        gchar* type = g_content_type_guess(name, bytes.data(), bytes.size(), nullptr);
        EXPECT_STREQ(type, "image/x-halo-cut") << name;
        g_free(type);
    }
    gchar* palette = g_content_type_guess("photo.PAL", nullptr, 0, nullptr);
    EXPECT_STRNE(palette, "image/x-halo-cut");
    g_free(palette);

    GSList* formats = gdk_pixbuf_get_formats();
    GdkPixbufFormat* cut = nullptr;
    for (GSList* item = formats; item != nullptr; item = item->next) {
        auto* format = static_cast<GdkPixbufFormat*>(item->data);
        gchar* name = gdk_pixbuf_format_get_name(format);
        if (g_strcmp0(name, "cut") == 0) {
            cut = format;
        }
        g_free(name);
    }
    g_slist_free(formats);
    ASSERT_NE(cut, nullptr) << "the loader is not in GDK_PIXBUF_MODULE_FILE";
    // A save through GdkPixbuf could not write the PAL file.
    EXPECT_FALSE(gdk_pixbuf_format_is_writable(cut));
}

// The thumbnailer that GNOME runs for GdkPixbuf's types makes a CUT
// thumbnail through this loader: from the bytes, so in grey.
TEST_F(PixbufLoader, GdkPixbufThumbnailerMakesAThumbnail) {
    fs::copy_file(fs::path(HALO_SOURCE_DIR) / "samples/sample.cut", dir / "sample.cut");
    fs::copy_file(fs::path(HALO_SOURCE_DIR) / "samples/sample.PAL", dir / "sample.PAL");
    const desktoptest::ProgramRun run = desktoptest::runSystemProgram(
        {"gdk-pixbuf-thumbnailer", "-s", "64", (dir / "sample.cut").string(), (dir / "thumb.png").string()});
    ASSERT_EQ(run.status, 0) << run.err;
    const RgbImage thumbnail = desktoptest::readPng(dir / "thumb.png");
    EXPECT_EQ(thumbnail.width, 64u);
    EXPECT_EQ(thumbnail.height, 40u);
    bool grey = true;
    for (size_t i = 0; i + 2 < thumbnail.pixels.size(); i += 3) {
        grey = grey && thumbnail.pixels[i] == thumbnail.pixels[i + 1] && thumbnail.pixels[i] == thumbnail.pixels[i + 2];
    }
    EXPECT_TRUE(grey);
}

}  // namespace

int main(int argc, char** argv) {
    // Before GLib first looks: both are read once.
    setenv("GDK_PIXBUF_MODULE_FILE", HALO_LOADERS_CACHE, 0);
    setenv("XDG_DATA_HOME", HALO_XDG_DATA_HOME, 0);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
