// The host side of the filter boundary, as the toolkit's file layer has it:
// the module opened with dlopen and its exports found with dlsym (on Windows
// LoadLibraryExW and GetProcAddress), the packed
// records built at their byte offsets, and the callbacks that move rows.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host_records.h"
#include "kova.h"
#include "platform.hpp"

namespace halocut {

using Palette = std::array<PaletteQuad, 256>;

// The CUT filter module, loaded once per run. Move-only; unloaded on the way out.
class FilterModule {
public:
    // Loads the module that was installed beside this program: `lib/` next to
    // `bin/` (on Windows the program's own folder), in the build tree and
    // once installed. Nothing, with the reason
    // in `error`, when it is missing or lacks an export.
    static std::optional<FilterModule> load(std::string& error);

    FilterModule(FilterModule&& other) noexcept;
    FilterModule& operator=(FilterModule&&) = delete;
    FilterModule(const FilterModule&) = delete;
    ~FilterModule() = default;

    FilterEntry fltInfo = nullptr;
    FilterEntry fltLoad = nullptr;
    FilterEntry fltSave = nullptr;
    const std::string& path() const { return path_; }

private:
    FilterModule() = default;
    platform::Library library_;
    std::string path_;
};

// What fltInfo reports of a CUT file.
struct ProbeInfo {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t bitsPerPixel = 0;
    uint64_t imageSize = 0;
    std::string compression;
};

// fltInfo on the file at `path`, through a handle that the host opens with
// the kernel and closes again. RESULT_OPEN_FAILED when the kernel cannot open
// the file; otherwise what fltInfo returned.
ResultCode probeFile(const FilterModule& module, const std::u16string& path, ProbeInfo& info);

// The host's bitmap record: the filter reads its size fields, the kernel
// installs the palette into it. It starts with the grey ramp, which is what
// an image shows when its palette file is there but cannot be read.
class HostBitmap {
public:
    HostBitmap(uint32_t width, int32_t height);
    void* record() { return bytes_.data(); }
    Palette palette() const;
    // BITMAP_PALETTE_NONE (the file was there but not a palette), _SET or
    // _DEFAULT (no palette file).
    uint32_t paletteState() const;

private:
    std::vector<uint8_t> bytes_;
};

Palette greyPalette();

// Receives each decoded row of a load: `width` indices, valid during the
// call. Returns false to stop the load (with `stopped` set in the outcome).
using RowSink = std::function<bool(const uint8_t* row, uint32_t rowIndex, HostBitmap& bitmap)>;

struct LoadOutcome {
    ResultCode result = 0;
    uint32_t rowsDelivered = 0;
    bool stopped = false;  // the sink asked to stop
};

// fltLoad of `path` into `bitmap`, each row to `sink`, top row first.
LoadOutcome loadFile(const FilterModule& module, const std::u16string& path, HostBitmap& bitmap,
                     const RowSink& sink);

// Fills `row` (width bytes) with the indices of row `rowIndex`; rows are asked
// for in order. Returns false to end the save (with `stopped` set).
using RowSource = std::function<bool(uint8_t* row, uint32_t rowIndex)>;

struct SaveOutcome {
    ResultCode result = 0;
    bool stopped = false;  // the source failed
};

// fltSave of a width x height image to `path` (and, by the filter, its
// companion palette file) with `palette`, each row from `source`.
SaveOutcome saveFile(const FilterModule& module, const std::u16string& path, uint32_t width, uint32_t height,
                     const Palette& palette, const RowSource& source);

}  // namespace halocut
