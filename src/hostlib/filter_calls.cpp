/*
 * Drives the filter's info, load and save entries and turns what they return into an Info, a
 * LoadRun or an Error. A load goes through the probe, then runLoad, then loadFailure: the probe
 * fills the Info whose width and height size the bitmap, the run settles the palette status in
 * that Info and counts the rows, and loadFailure reads the outcome from the run. A save feeds rows
 * through RowSaver and then starts a load of its own to compare the palette. An exception from a
 * row callback becomes a stop with a reason, except a thread cancellation, which passes on.
 */
#include "filter_calls.hpp"

#include <array>
#include <cstring>
#include <exception>
#include <new>
#include <span>
#include <utility>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

#include "cut_layout.hpp"
#include "diagnosis.hpp"
#include "sentences.hpp"
#include "text.hpp"

namespace drhalo {
namespace {

// What a row callback returns to stop a load or a save: not
// RESULT_SUCCESS, and none of the filter's own codes.
constexpr int32_t kCallerStopped = 0;

// A kernel file handle, closed once on the way out.
class KernelFile {
public:
    explicit KernelFile(FileHandle handle) : handle_(handle) {}
    // A copy would close the same handle a second time.
    KernelFile(const KernelFile&) = delete;
    KernelFile& operator=(const KernelFile&) = delete;
    ~KernelFile() {
        if (handle_ != KOVA_NO_FILE) {
            kernelClose(handle_);
        }
    }
    bool isOpen() const { return handle_ != KOVA_NO_FILE; }
    FileHandle get() const { return handle_; }

private:
    FileHandle handle_;
};

FileHandle openForReading(const std::u16string& path) {
    return kernelOpen(path.c_str(), KOVA_OPEN_READ_ONLY, KOVA_PERMIT_READ);
}

// The palette that the filter's palette step left in the bitmap.
void settlePalette(LoadRun& run, const LoadOptions& options, bool companionRefused, Info& info) {
    // Reads what the filter wrote into the bitmap, so it may run only after the palette step: at
    // the first row, or once fltLoad has returned.
    switch (records::bitmapPaletteState(run.bitmap.data())) {
        case BITMAP_PALETTE_SET:
            info.paletteStatus = PaletteStatus::Found;
            break;
        case BITMAP_PALETTE_DEFAULT:
            // The filter saw no companion in either case; only the caller of runLoad knows that
            // one exists and was held back.
            info.paletteStatus = companionRefused ? PaletteStatus::Invalid : PaletteStatus::Missing;
            break;
        default:
            info.paletteStatus = PaletteStatus::Invalid;  // there, but refused: the bitmap keeps its grey
            break;
    }
    run.colours = records::toColours(records::bitmapPalette(run.bitmap.data()));
    // Comes last, so that the caller's palette replaces both the status and the colours found
    // above. The bitmap itself is not changed.
    if (options.palette) {
        info.paletteStatus = PaletteStatus::Given;
        run.colours = *options.palette;
    }
}

// The toolkit's side of fltSave, as the library plays it: a row buffer and
// a palette block of its own, each row asked of the caller's SaveRow.
class RowSaver : public records::SaveHandler {
public:
    // Keeps a reference to `source`, which must outlive the saver. The row buffer holds one byte
    // per pixel.
    RowSaver(const SaveRow& source, uint32_t width, const Colours& palette)
        : source_(source), width_(width), row_(width, 0), block_(records::paletteBlock(records::toQuads(palette))) {}

    // Lends the filter pointers into this object, so the saver must stay alive and its buffers
    // unresized until fltSave returns.
    int32_t begin(const records::SaveBegin& call) override {
        *call.rowBufferSlot = row_.data();
        *call.paletteBlockSlot = block_.data();
        return RESULT_SUCCESS;
    }

    // An empty SaveRow, one that returns false and one that throws all end in the same stop; only
    // a throw sets a reason.
    int32_t row(const records::SaveRow& call) override {
        try {
            if (source_ && source_(call.rowIndex, std::span<uint8_t>(call.rowBuffer, width_))) {
                return RESULT_SUCCESS;
            }
#if defined(__GLIBCXX__)
        } catch (abi::__forced_unwind&) {
            // Must be caught ahead of the catch-all: glibc aborts the process when a cancellation
            // is swallowed.
            throw;
#endif
        } catch (const std::exception& failure) {
            reason_ = failure.what();
        } catch (...) {
            reason_ = sentences::kAnException;
        }
        stopped_ = true;
        stoppedAt_ = call.rowIndex;
        return kCallerStopped;
    }

    bool stopped() const { return stopped_; }
    uint32_t stoppedAt() const { return stoppedAt_; }
    const std::string& reason() const { return reason_; }

private:
    const SaveRow& source_;
    uint32_t width_;
    records::Bytes row_;
    records::Bytes block_;
    bool stopped_ = false;
    uint32_t stoppedAt_ = 0;
    std::string reason_;
};

}  // namespace

Result<Probed> probeOpened(const Module& module, const OpenedSource& opened, uint64_t maxPixels, bool keepPartial) {
    KernelFile file(openForReading(opened.filterPath));
    if (!file.isOpen()) {
        return sentences::kernelCannotOpen();
    }
    const CutHeader header = opened.hasHeader ? parseCutHeader(opened.header.data()) : CutHeader{};
    const bool headerSound = opened.hasHeader && cutHeaderAccepted(header);
    // Checked before the filter sees the file. With a limit of 50,000, a 300 x 200 image (60,000
    // pixels) is refused; a product equal to the limit passes. An unsound header skips this and is
    // left for fltInfo to refuse.
    if (headerSound && maxPixels != 0 && uint64_t{header.width} * header.height > maxPixels) {
        return sentences::overPixelLimitError(header.width, header.height, maxPixels);
    }
    std::array<uint8_t, FILE_INFO_SIZE> fileInfo{};
    ResultCode probed = RESULT_INVALID_FILE;
    try {
        probed = records::callInfo(module.entries().fltInfo, file.get(), fileInfo.data());
    } catch (const std::bad_alloc&) {
        // bad_alloc is also a std::exception, so without this clause first, want of memory would
        // be reported as a bad file.
        throw;
    } catch (const std::exception&) {
        probed = RESULT_INVALID_FILE;  // fltInfo lets the kernel's exceptions pass: the probe failed
    }
    Probed result;
    Info& info = result.info;
    if (probed == RESULT_SUCCESS) {
        const records::FileInfoFields fields = records::readFileInfo(fileInfo.data());
        info.width = fields.width;
        info.height = fields.height;
        info.bitsPerPixel = fields.bitsPerPixel;
        info.imageSize = fields.imageSize;
        info.compression = utf16ToUtf8(fields.compression);
    } else {
        // The handle can be used again wherever fltInfo left its position, since the diagnosis
        // seeks before it reads.
        Error refusal = sentences::refusal(diagnoseCut(file.get(), std::nullopt), probed);
        const bool damaged = refusal.kind == ErrorKind::Truncated || refusal.kind == ErrorKind::BadRow;
        if (!keepPartial || !headerSound || !damaged) {
            return refusal;
        }
        // What fltInfo reports of a sound file.
        info.width = header.width;
        info.height = header.height;
        info.bitsPerPixel = kCutBitsPerPixel;
        info.imageSize = cutImageSize(header.width, header.height);
        info.compression = "None";
        result.damage = std::move(refusal);
    }
    info.paletteFile = opened.companion.path;
    return result;
}

LoadRun runLoad(const Module& module, const std::u16string& filterPath, Info& info, const LoadOptions& options,
                const LoadBegin* begin, const LoadRow* row, bool companionRefused) {
    LoadRun run;
    // The size comes from `info`, so the caller must have filled in width and height beforehand.
    run.bitmap = records::makeBitmap(info.width, static_cast<int32_t>(info.height));
    // What an image shows when its palette file is there but not taken.
    records::setBitmapPalette(run.bitmap.data(), records::greyQuads());
    const uint32_t width = info.width;
    const records::LoadRowHandler handler = [&](const records::LoadRow& call) -> int32_t {
        try {
            // The first row is the earliest point at which the palette is known. If `begin`
            // refuses, row 0 is not handed over and the count stays 0.
            if (!run.begun) {
                run.begun = true;
                settlePalette(run, options, companionRefused, info);
                if (begin != nullptr && *begin && !(*begin)(info, run.colours)) {
                    run.stopped = true;
                    return kCallerStopped;
                }
            }
            if (row != nullptr && *row && !(*row)(call.rowIndex, std::span<const uint8_t>(call.rowBuffer, width))) {
                run.stopped = true;
                return kCallerStopped;
            }
#if defined(__GLIBCXX__)
        } catch (abi::__forced_unwind&) {
            throw;
#endif
        } catch (const std::exception& failure) {
            run.stopped = true;
            run.stopReason = failure.what();
            return kCallerStopped;
        } catch (...) {
            run.stopped = true;
            run.stopReason = sentences::kAnException;
            return kCallerStopped;
        }
        // Counted only once the row is accepted, so the count is also the index of the row that
        // failed: after rows 0 to 4 it is 5, and loadFailure passes 5 to the diagnosis.
        ++run.rowsDelivered;
        return RESULT_SUCCESS;
    };
    run.result = records::callLoad(module.entries().fltLoad, records::LoadCall{filterPath.c_str(), run.bitmap.data()},
                                   handler);
    if (!run.begun) {
        settlePalette(run, options, companionRefused, info);  // the palette step ran, or not, before any row
    }
    return run;
}

std::optional<Error> loadFailure(const LoadRun& run, const std::u16string& filterPath) {
    // Tested before the filter's code, which would otherwise blame the file for a stop that the
    // caller asked for.
    if (run.stopped) {
        return sentences::stopped(run.stopReason, run.rowsDelivered);
    }
    switch (run.result) {
        case RESULT_SUCCESS:
            return std::nullopt;
        case RESULT_BAD_ROW: {
            KernelFile file(openForReading(filterPath));
            if (!file.isOpen()) {
                break;
            }
            return sentences::refusal(diagnoseCut(file.get(), run.rowsDelivered), run.result, run.rowsDelivered);
        }
        case RESULT_NO_MEMORY:
            return sentences::loadFailed(ErrorKind::NoMemory, run.result, run.rowsDelivered);
        case RESULT_OPEN_FAILED:
            return sentences::loadFailed(ErrorKind::OpenFailed, run.result);
        default:
            break;
    }
    // RESULT_BAD_ROW gets here only when the file could not be opened again for a diagnosis.
    return sentences::loadFailed(run.result == RESULT_BAD_ROW ? ErrorKind::BadRow : ErrorKind::NotCut, run.result,
                                 run.rowsDelivered);
}

Result<void> saveTo(const Module& module, const std::u16string& filterPath, const std::string& paletteName,
                    uint32_t width, uint32_t height, const Colours& palette, const SaveRow& row) {
    // Bounds both sides before anything is allocated, which also keeps the height within int32_t
    // below.
    if (auto size = checkSaveSize(width, height); !size) {
        return size.error();
    }
    RowSaver saver(row, width, palette);
    records::Bytes bitmap = records::makeBitmap(width, static_cast<int32_t>(height));
    ResultCode result = RESULT_INVALID_FILE;
    try {
        result = records::callSave(module.entries().fltSave, records::SaveCall{filterPath.c_str(), bitmap.data()},
                                   saver);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception&) {
        // fltSave lets the kernel's exceptions pass; the save has failed,
        // and its owners have released what it held.
        result = RESULT_INVALID_FILE;
    }
    if (saver.stopped()) {
        // The filter's RESULT_INVALID_FILE says only that a row was refused.
        return sentences::stopped(saver.reason(), saver.stoppedAt());
    }
    if (result != RESULT_SUCCESS) {
        return sentences::saveFailed(result);
    }
    Info info;
    info.width = width;
    info.height = height;
    const LoadBegin stop = [](const Info&, const Colours&) { return false; };
    // This run is expected to end as stopped, so its result is not examined. The empty LoadOptions
    // matter: a given palette would replace the one read back, and the comparison would prove
    // nothing.
    const LoadRun check = runLoad(module, filterPath, info, LoadOptions{}, &stop, nullptr);
    if (info.paletteStatus != PaletteStatus::Found || check.colours != palette) {
        return sentences::paletteNotWritten(paletteName);
    }
    return {};
}

// The returned function refers to `image`, which must outlive it, and copies without a bounds
// check, so checkImage has to pass first. At width 100, row 3 starts at index 300.
SaveRow rowsOf(const Image& image) {
    return [&image](uint32_t rowIndex, std::span<uint8_t> row) {
        std::memcpy(row.data(), image.indices.data() + std::size_t{rowIndex} * image.width, row.size());
        return true;
    };
}

Result<void> checkImage(const Image& image) {
    // Multiplied in 64 bits: in 32 bits, 65,536 x 65,536 would wrap to 0 and match an image with
    // no indices.
    if (image.indices.size() != uint64_t{image.width} * image.height) {
        return sentences::indicesNotWidthTimesHeight(image.indices.size(), image.width, image.height);
    }
    return {};
}

}  // namespace drhalo
