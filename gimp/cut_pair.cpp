/*
 * Writes an image and its palette to two temporary files in the target's folder, then renames them
 * over their final names. The folder has to be the target's own, since a rename does not cross
 * file systems. Two Temporary objects own the names from creation on, so an early return deletes
 * whatever has not been moved yet. One save call fills both files, and the palette is moved before
 * the image.
 */
#include "cut_pair.hpp"

#include <fcntl.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace filecut {
namespace {

// A temporary file of ours, removed unless it was renamed into place.
class Temporary {
public:
    Temporary() = default;
    explicit Temporary(std::string path) : path_(std::move(path)) {}
    // The exchange leaves the source empty, so two owners never delete the same file.
    Temporary(Temporary&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    // The swap hands the old name to the expiring right side, whose destructor deletes that file.
    // A retry in the loop below thus removes the image of the attempt before.
    Temporary& operator=(Temporary&& other) noexcept {
        std::swap(path_, other.path_);
        return *this;
    }
    ~Temporary() {
        if (!path_.empty()) {
            g_unlink(path_.c_str());
        }
    }
    const std::string& path() const { return path_; }
    void renamed() { path_.clear(); }

private:
    std::string path_;
};

drhalo::Error failure(drhalo::ErrorKind kind, const std::string& sentence, const std::string& file = {}) {
    drhalo::Error error;
    error.kind = kind;
    error.message = sentence;
    error.file = file;
    return error;
}

}  // namespace

drhalo::Result<void> saveThroughTemporaryNames(const drhalo::Module& module, const std::string& path, uint32_t width,
                                               uint32_t height, const drhalo::Colours& colours,
                                               const drhalo::SaveRow& row) {
    if (auto size = drhalo::checkSaveSize(width, height); !size) {
        return size.error();
    }
    gchar* folderName = g_path_get_dirname(path.c_str());
    const std::string folder = folderName;
    g_free(folderName);
    // Both names are made ours (created, empty, with the usual permissions)
    // before the filter writes them, so that no other file is overwritten.
    Temporary image;
    Temporary palette;
    for (int attempt = 0; palette.path().empty(); ++attempt) {
        std::string name = folder + G_DIR_SEPARATOR_S ".file-cut-XXXXXX.cut";
        // Fills in the XXXXXX within `name` itself, which from here on holds the real file name.
        const int descriptor = g_mkstemp_full(name.data(), O_WRONLY, 0666);
        if (descriptor < 0) {
            return failure(drhalo::ErrorKind::OpenFailed,
                           "cannot create a file in the folder " + folder + ": " + std::strerror(errno));
        }
        close(descriptor);
        image = Temporary(name);
        // Same stem as the image, because the save below is given the image's name alone.
        const std::string paletteName = name.substr(0, name.size() - 3) + "PAL";
        // O_EXCL refuses a palette that already exists. EEXIST then sends the loop round with a
        // new random name, for 101 attempts at most; another error ends it at once.
        const int paletteDescriptor = g_open(paletteName.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
        if (paletteDescriptor >= 0) {
            close(paletteDescriptor);
            palette = Temporary(paletteName);
        } else if (errno != EEXIST || attempt == 100) {
            return failure(drhalo::ErrorKind::OpenFailed,
                           "cannot create a file in the folder " + folder + ": " + std::strerror(errno));
        }
    }
    if (auto saved = drhalo::save(module, image.path(), width, height, colours, row); !saved) {
        return saved.error();
    }
    // The palette first: the image never stands beside a palette that is
    // not its own for longer than the one rename between them.
    const std::string finalPalette = drhalo::companionPalette(path);
    if (g_rename(palette.path().c_str(), finalPalette.c_str()) != 0) {
        return failure(drhalo::ErrorKind::WriteFailed,
                       "cannot rename the palette file into place: " + std::string(std::strerror(errno)),
                       finalPalette);
    }
    palette.renamed();
    if (g_rename(image.path().c_str(), path.c_str()) != 0) {
        // Kept first, because g_unlink may change errno before the message is built.
        const int cause = errno;
        g_unlink(finalPalette.c_str());  // the new palette, without its image
        return failure(drhalo::ErrorKind::WriteFailed,
                       "cannot rename the image file into place: " + std::string(std::strerror(cause)));
    }
    image.renamed();
    return {};
}

}  // namespace filecut
