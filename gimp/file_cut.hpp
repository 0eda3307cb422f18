// The file-cut plug-in's parts: GIMP's procedures (plugin.cpp) call the
// open (load.cpp) and the export (save.cpp), each of which reaches the
// filter through the host library.
#pragma once

#include <libgimp/gimp.h>

#include <cstdint>
#include <string>

#include "drhalo/host.hpp"

namespace filecut {

// The filter module, loaded once from beside the host library; the Error
// says why when it cannot be.
const drhalo::Result<drhalo::Module>& filterModule();

// A GIMP image owned until it is handed to GIMP: deleted when a load fails
// after making it, or when an export's flattened copy is done with.
class OwnedImage {
public:
    explicit OwnedImage(gint32 id = -1) : id_(id) {}
    OwnedImage(const OwnedImage&) = delete;
    OwnedImage& operator=(const OwnedImage&) = delete;
    OwnedImage(OwnedImage&& other) noexcept : id_(other.release()) {}
    OwnedImage& operator=(OwnedImage&& other) noexcept;
    ~OwnedImage();
    gint32 get() const { return id_; }
    gint32 release();

private:
    gint32 id_;
};

// A CUT file opened as an INDEXED image of one layer. `thumbnailSize` 0
// opens it whole, with GIMP's messages about its palette and its damage;
// any other opens it scaled down to at most that many pixels a side (every
// Nth row and column) and says nothing. Fails with the reason in `error`.
struct Opened {
    gint32 image = -1;
    uint32_t width = 0;   // the file's, also for a thumbnail
    uint32_t height = 0;
};
bool openCut(const std::string& path, uint32_t thumbnailSize, Opened& opened, std::string& error);

// `drawable` of `image` written to `path` as CUT + PAL. Interactive runs have
// gone through GIMP's export helper already; `warnAboutAlpha` is for those
// that have not, whose alpha is dropped. Fails with the reason in `error`,
// before anything is written where the image cannot be.
bool exportCut(gint32 image, gint32 drawable, const std::string& path, bool warnAboutAlpha, std::string& error);

}  // namespace filecut
