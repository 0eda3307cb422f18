// Where a CUT image comes from, as the filter is to see it: a folder of the
// kernel's memory files holding the image and its companion palette under
// the names the filter derives one from the other. A file on disk is opened
// once, here, and handed to the kernel as it was opened; bytes in memory are
// lent to it.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "cut_layout.hpp"
#include "drhalo/host.hpp"
#include "drhalo/memory_folder.hpp"
#include "paths.hpp"

namespace drhalo {

// The names of an image and its palette inside their folder: the filter
// derives the one from the other.
constexpr char16_t kMemoryImage[] = u"image.cut";
constexpr char16_t kMemoryPalette[] = u"image.PAL";

struct OpenedSource {
    // The image's path for the filter: "mem:N/image.cut".
    std::u16string filterPath;
    CompanionFile companion;
    // The companion is there but not given to the filter (a FIFO, a device,
    // a folder, a file that cannot be opened): it counts as not valid.
    bool companionRefused = false;
    // The image's first bytes as they were read when it was opened; `hasHeader`
    // false when it holds fewer.
    std::array<uint8_t, kCutHeaderBytes> header{};
    bool hasHeader = false;
    std::optional<MemoryFolder> folder;
};

// The source opened, or why it cannot be: a file that cannot be opened or
// is no regular file, one shorter than a header, no memory for the folder.
Result<OpenedSource> openSource(const Source& source);

// The image's bytes, all of them, as the filter would read them: through
// the kernel, from the file that was opened. Nothing when they cannot be
// read.
std::optional<std::vector<uint8_t>> readImageBytes(const OpenedSource& opened);

// The bytes of a memory source, borrowed by `opened` until now, copied into
// the kernel's own memory files under the same names.
bool keepSourceBytes(const Source& source, const OpenedSource& opened);

}  // namespace drhalo
