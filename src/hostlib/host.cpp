// probe, load and save for every host: the source opened for the filter
// (held as memory files), the records built through records.hpp,
// and each failure turned into one Error with its sentence.

#include <array>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <span>
#include <utility>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

#include "drhalo/host.hpp"
#include "drhalo/memory_folder.hpp"
#include "drhalo/records.hpp"
#include "host_paths.hpp"
#include "host_platform.hpp"
#include "host_text.hpp"
#include "packed.hpp"

namespace drhalo {
namespace {

constexpr uint32_t kMaxCutDimension = 65535;
constexpr uint32_t kCutHeaderBytes = 6;
// The names of a memory image and its palette inside their folder: the
// filter derives the one from the other.
constexpr char16_t kMemoryImage[] = u"image.cut";
constexpr char16_t kMemoryPalette[] = u"image.PAL";
// What a row callback returns to stop a load or a save: not
// RESULT_SUCCESS, and none of the filter's own codes.
constexpr int32_t kHostStopped = 0;

Error makeError(ErrorKind kind, ResultCode code, std::string message, std::optional<uint32_t> row = std::nullopt) {
    return Error{kind, code, std::move(message), row, {}};
}

Error outOfMemory() {
    return makeError(ErrorKind::NoMemory, 0, "out of memory");
}

// Runs `work`, which may throw only for want of memory or from the
// standard library: nothing leaves the interface as an exception.
template <typename T, typename Work>
Result<T> guarded(Work&& work) {
    try {
        return work();
#if defined(__GLIBCXX__)
    } catch (abi::__forced_unwind&) {
        throw;  // a cancelled thread ends; that is not an error
#endif
    } catch (const std::bad_alloc&) {
        return outOfMemory();
    } catch (const std::exception& failure) {
        return makeError(ErrorKind::NoMemory, 0, std::string("the host library failed: ") + failure.what());
    }
}

// A kernel file handle, closed once on the way out.
class KernelFile {
public:
    explicit KernelFile(FileHandle handle) : handle_(handle) {}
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

// Exactly `count` bytes at `offset`, through the kernel.
bool readAt(FileHandle handle, uint64_t offset, uint8_t* bytes, uint32_t count) {
    return kernelSeek(handle, static_cast<int64_t>(offset), KOVA_SEEK_SET) == static_cast<int64_t>(offset) &&
           kernelRead(handle, bytes, count) == count;
}

struct Diagnosis {
    ErrorKind kind;
    std::string message;
};

// Says where a file that the filter refused goes wrong, by walking its
// framing as CUT readers do: the header, then each row record's byte count
// and first packet. `failedRow`: the row at which a load stopped. Reads
// through the kernel, so memory images are diagnosed like files.
Diagnosis diagnoseCut(FileHandle handle, std::optional<uint32_t> failedRow) {
    // Plain values from here on: compared in the loop, an empty optional's
    // bytes were read by the optimised code before its flag, which memcheck
    // reports as a jump on uninitialised memory.
    const bool loadStopped = failedRow.has_value();
    const uint32_t stoppedAt = loadStopped ? *failedRow : UINT32_MAX;
    std::array<uint8_t, kCutHeaderBytes> header{};
    if (!readAt(handle, 0, header.data(), kCutHeaderBytes)) {
        const int64_t size = kernelSeek(handle, 0, KOVA_SEEK_END);
        return {ErrorKind::NotCut, "not a CUT file: " + (size >= 0 ? std::to_string(size) + " bytes is" : "it is") +
                                       " too short for the 6-byte header"};
    }
    const uint32_t width = kova::loadLe16(header.data());
    const uint32_t height = kova::loadLe16(header.data() + 2);
    const uint32_t reserved = kova::loadLe16(header.data() + 4);
    if (reserved != 0) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%04X", reserved);
        return {ErrorKind::NotCut, std::string("not a CUT file: the header's reserved word is ") + hex + ", not 0"};
    }
    if (width == 0 || height == 0) {
        return {ErrorKind::NotCut, "not a CUT file: the header gives a width or height of 0"};
    }
    const std::string ofHeight = " of " + std::to_string(height);
    const std::string noDecode = " does not decode: its packets are malformed or give more than the width of " +
                                 std::to_string(width) + " pixels";
    uint64_t offset = kCutHeaderBytes;
    for (uint32_t row = 0; row < height; ++row) {
        std::array<uint8_t, 3> start{};
        if (!readAt(handle, offset, start.data(), 2)) {
            return {ErrorKind::Truncated, "truncated: the file ends before row " + std::to_string(row) + ofHeight};
        }
        const uint32_t byteCount = kova::loadLe16(start.data());
        if (byteCount == 0) {
            return {ErrorKind::BadRow, "row " + std::to_string(row) + ofHeight + " has a byte count of 0"};
        }
        uint8_t last = 0;
        if (!readAt(handle, offset + 1 + byteCount, &last, 1)) {
            return {ErrorKind::Truncated, "truncated: the file ends inside row " + std::to_string(row) + ofHeight};
        }
        if (loadStopped && stoppedAt == row) {
            return {ErrorKind::BadRow, "row " + std::to_string(row) + ofHeight + noDecode};
        }
        readAt(handle, offset + 2, start.data() + 2, 1);
        if (!loadStopped && (start[2] & 0x7F) == 0) {
            return {ErrorKind::BadRow, "row " + std::to_string(row) + ofHeight +
                                           " begins with an empty packet, which CUT readers refuse"};
        }
        offset += 2 + uint64_t{byteCount};
    }
    if (!loadStopped) {
        return {ErrorKind::BadRow, "row 0" + ofHeight + noDecode};
    }
    return {ErrorKind::NotCut, "not a CUT file"};
}

// A source as the filter is to see it: a memory folder holding the image
// and its companion palette as the filter is to find them, and what became
// of the companion.
struct Opened {
    std::u16string filterPath;
    CompanionFile companion;
    // The companion is there but not given to the filter (a FIFO, a device,
    // a folder, a file that cannot be opened): it counts as not valid.
    bool companionRefused = false;
    std::optional<MemoryFolder> folder;
};

// An image file as the filter reads it: the file that was opened and looked
// at, whatever its name holds by the time the filter opens it, with the
// header read here, so that the probe and the load see one image however the
// file changes meanwhile. The rows are read from the file as it stands, and
// only as far as the filter needs them. Its companion is given the same way
// when it is a regular file. The folder's fixed names take any path the
// system can open, whatever its length or spelling.
std::optional<Error> openFiles(const std::string& path, Opened& opened) {
    platform::InputFile image;
    if (auto unreadable = openImageFile(path, image)) {
        return unreadable;
    }
    std::array<uint8_t, kCutHeaderBytes> header{};
    if (!image.readAt(0, header.data(), header.size())) {
        return makeError(ErrorKind::NotCut, RESULT_INVALID_FILE,
                         "not a CUT file: " + std::to_string(image.size()) +
                             " bytes is too short for the 6-byte header");
    }
    opened.folder = MemoryFolder::create();
    if (!opened.folder || !opened.folder->putSystemFile(kMemoryImage, image.native(), header)) {
        return outOfMemory();
    }
    image.release();  // the kernel's now
    opened.companion = findCompanion(path);
    if (opened.companion.exists) {
        platform::InputFile palette;
        const bool isOpen = opened.companion.readable() && palette.open(opened.companion.path);
        if (!isOpen && opened.companion.readable() && platform::tooManyOpenFiles(platform::lastError())) {
            // Not a palette that is not valid: one that this process may not
            // open now.
            Error error = makeError(ErrorKind::OpenFailed, 0,
                                    "cannot open the palette file: " + platform::errorText(platform::lastError()));
            error.file = opened.companion.path;
            return error;
        }
        const bool given = isOpen && palette.kind() == platform::FileKind::Regular &&
                           opened.folder->putSystemFile(kMemoryPalette, palette.native());
        if (given) {
            palette.release();
        }
        // One that went meanwhile is missing, as if it had never been there.
        opened.companionRefused = !given && platform::kindOf(opened.companion.path).has_value();
    }
    opened.filterPath = opened.folder->path(kMemoryImage);
    return std::nullopt;
}

Result<Opened> openSource(const Source& source) {
    Opened opened;
    if (source.isFile()) {
        if (auto failure = openFiles(source.name(), opened)) {
            return std::move(*failure);
        }
        return opened;
    }
    opened.folder = MemoryFolder::create();
    if (!opened.folder || !opened.folder->borrow(kMemoryImage, source.cutBytes()) ||
        (source.palBytes() && !opened.folder->borrow(kMemoryPalette, *source.palBytes()))) {
        return outOfMemory();
    }
    opened.filterPath = opened.folder->path(kMemoryImage);
    opened.companion = CompanionFile{"", source.palBytes().has_value()};
    return opened;
}

struct Probed {
    Info info;
    std::optional<Error> damage;  // the probe's refusal, when the load goes on for keepPartial
};

// The header against the pixel limit, then fltInfo. With `keepPartial`, a
// file whose header is sound but whose rows are cut short or damaged gets
// its Info from the header, and the refusal is kept as its damage.
Result<Probed> probeOpened(const Module& module, const Opened& opened, uint64_t maxPixels, bool keepPartial) {
    KernelFile file(openForReading(opened.filterPath));
    if (!file.isOpen()) {
        return makeError(ErrorKind::OpenFailed, RESULT_OPEN_FAILED, "the kernel cannot open the file");
    }
    std::array<uint8_t, kCutHeaderBytes> header{};
    const bool headerRead = readAt(file.get(), 0, header.data(), kCutHeaderBytes);
    const uint32_t width = kova::loadLe16(header.data());
    const uint32_t height = kova::loadLe16(header.data() + 2);
    const bool headerSound = headerRead && width != 0 && height != 0 && kova::loadLe16(header.data() + 4) == 0;
    const uint64_t pixels = uint64_t{width} * height;
    if (headerSound && maxPixels != 0 && pixels > maxPixels) {
        return makeError(ErrorKind::TooLarge, 0, overPixelLimit(width, height, maxPixels));
    }
    std::array<uint8_t, FILE_INFO_SIZE> fileInfo{};
    ResultCode probed = RESULT_INVALID_FILE;
    try {
        probed = records::callInfo(module.entries().fltInfo, file.get(), fileInfo.data());
    } catch (const std::bad_alloc&) {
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
        Diagnosis diagnosis = diagnoseCut(file.get(), std::nullopt);
        Error refusal = makeError(diagnosis.kind, probed, std::move(diagnosis.message));
        const bool damaged = diagnosis.kind == ErrorKind::Truncated || diagnosis.kind == ErrorKind::BadRow;
        if (!keepPartial || !headerSound || !damaged) {
            return refusal;
        }
        // What fltInfo reports of a sound file.
        info.width = width;
        info.height = height;
        info.bitsPerPixel = 8;
        info.imageSize = paddedImageSize(width, height);
        info.compression = "None";
        result.damage = std::move(refusal);
    }
    info.paletteFile = opened.companion.path;
    return result;
}

// What one fltLoad delivered.
struct LoadRun {
    ResultCode result = 0;
    uint32_t rowsDelivered = 0;
    bool stopped = false;      // the caller's callback asked to stop, or threw
    std::string stopReason;    // what it threw
    bool begun = false;
    Colours colours{};
    records::Bytes bitmap;
};

// The palette that the filter's palette step left in the bitmap.
// `companionRefused`: a companion there but not given to the filter.
void settlePalette(LoadRun& run, const LoadOptions& options, bool companionRefused, Info& info) {
    switch (records::bitmapPaletteState(run.bitmap.data())) {
        case BITMAP_PALETTE_SET:
            info.paletteStatus = PaletteStatus::Found;
            break;
        case BITMAP_PALETTE_DEFAULT:
            info.paletteStatus = companionRefused ? PaletteStatus::Invalid : PaletteStatus::Missing;
            break;
        default:
            info.paletteStatus = PaletteStatus::Invalid;  // there, but refused: the bitmap keeps its grey
            break;
    }
    run.colours = records::toColours(records::bitmapPalette(run.bitmap.data()));
    if (options.palette) {
        info.paletteStatus = PaletteStatus::Given;
        run.colours = *options.palette;
    }
}

// fltLoad of `filterPath`; `begin` before the first row, once the palette is
// known, then `row` for each row. Either may be null.
LoadRun runLoad(const Module& module, const std::u16string& filterPath, Info& info, const LoadOptions& options,
                const LoadBegin* begin, const LoadRow* row, bool companionRefused = false) {
    LoadRun run;
    run.bitmap = records::makeBitmap(info.width, static_cast<int32_t>(info.height));
    // What an image shows when its palette file is there but not taken.
    records::setBitmapPalette(run.bitmap.data(), records::greyQuads());
    const uint32_t width = info.width;
    const records::LoadRowHandler handler = [&](const records::LoadRow& call) -> int32_t {
        try {
            if (!run.begun) {
                run.begun = true;
                settlePalette(run, options, companionRefused, info);
                if (begin != nullptr && *begin && !(*begin)(info, run.colours)) {
                    run.stopped = true;
                    return kHostStopped;
                }
            }
            if (row != nullptr && *row && !(*row)(call.rowIndex, std::span<const uint8_t>(call.rowBuffer, width))) {
                run.stopped = true;
                return kHostStopped;
            }
#if defined(__GLIBCXX__)
        } catch (abi::__forced_unwind&) {
            throw;
#endif
        } catch (const std::exception& failure) {
            run.stopped = true;
            run.stopReason = failure.what();
            return kHostStopped;
        } catch (...) {
            run.stopped = true;
            run.stopReason = "an exception";
            return kHostStopped;
        }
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

// The Error for a load that did not deliver every row; nothing when it did.
std::optional<Error> loadFailure(const LoadRun& run, const std::u16string& filterPath) {
    if (run.stopped) {
        return makeError(ErrorKind::Stopped, 0,
                         run.stopReason.empty() ? "stopped by the caller"
                                                : "stopped: a callback failed: " + run.stopReason,
                         run.rowsDelivered);
    }
    switch (run.result) {
        case RESULT_SUCCESS:
            return std::nullopt;
        case RESULT_BAD_ROW: {
            KernelFile file(openForReading(filterPath));
            if (!file.isOpen()) {
                break;
            }
            Diagnosis diagnosis = diagnoseCut(file.get(), run.rowsDelivered);
            return makeError(diagnosis.kind, run.result, std::move(diagnosis.message), run.rowsDelivered);
        }
        case RESULT_NO_MEMORY:
            return makeError(ErrorKind::NoMemory, run.result, resultMeaning(run.result), run.rowsDelivered);
        case RESULT_OPEN_FAILED:
            return makeError(ErrorKind::OpenFailed, run.result, resultMeaning(run.result));
        default:
            break;
    }
    return makeError(run.result == RESULT_BAD_ROW ? ErrorKind::BadRow : ErrorKind::NotCut, run.result,
                     resultMeaning(run.result), run.rowsDelivered);
}

// Why a save failed, in words: the filter's codes mean other things here
// than for a load.
Error saveFailure(ResultCode code) {
    switch (code) {
        case RESULT_OPEN_FAILED:
            return makeError(ErrorKind::OpenFailed, code, "cannot create the file");
        case RESULT_ENCODE_FAILED:
            return makeError(ErrorKind::TooLarge, code,
                             "a row does not fit the 65,535 bytes of a CUT row record (a row this wide must have "
                             "some runs of equal pixels)");
        case RESULT_INVALID_FILE:
            return makeError(ErrorKind::WriteFailed, code, "the file could not be written in full (is the disk full?)");
        case RESULT_NO_MEMORY:
            return makeError(ErrorKind::NoMemory, code, resultMeaning(code));
        default:
            return makeError(ErrorKind::Unsupported, code, resultMeaning(code));
    }
}

// The host's side of fltSave: a row buffer and a palette block of its own,
// each row asked of the caller's SaveRow.
class RowSaver : public records::SaveHandler {
public:
    RowSaver(const SaveRow& source, uint32_t width, const Colours& palette)
        : source_(source), width_(width), row_(width, 0), block_(records::paletteBlock(records::toQuads(palette))) {}

    int32_t begin(const records::SaveBegin& call) override {
        *call.rowBufferSlot = row_.data();
        *call.paletteBlockSlot = block_.data();
        return RESULT_SUCCESS;
    }

    int32_t row(const records::SaveRow& call) override {
        try {
            if (source_ && source_(call.rowIndex, std::span<uint8_t>(call.rowBuffer, width_))) {
                return RESULT_SUCCESS;
            }
#if defined(__GLIBCXX__)
        } catch (abi::__forced_unwind&) {
            throw;
#endif
        } catch (const std::exception& failure) {
            reason_ = failure.what();
        } catch (...) {
            reason_ = "an exception";
        }
        stopped_ = true;
        stoppedAt_ = call.rowIndex;
        return kHostStopped;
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

// fltSave to `filterPath`, then a check that the companion palette, which
// the filter does not report on, reads back as written.
Result<void> saveTo(const Module& module, const std::u16string& filterPath, const std::string& paletteName,
                    uint32_t width, uint32_t height, const Colours& palette, const SaveRow& row) {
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
        return makeError(ErrorKind::Stopped, 0,
                         saver.reason().empty() ? "stopped by the caller"
                                                : "stopped: a callback failed: " + saver.reason(),
                         saver.stoppedAt());
    }
    if (result != RESULT_SUCCESS) {
        return saveFailure(result);
    }
    Info info;
    info.width = width;
    info.height = height;
    const LoadBegin stop = [](const Info&, const Colours&) { return false; };
    const LoadRun check = runLoad(module, filterPath, info, LoadOptions{}, &stop, nullptr);
    if (info.paletteStatus != PaletteStatus::Found || check.colours != palette) {
        Error error = makeError(ErrorKind::WriteFailed, 0, "the palette file could not be written in full");
        error.file = paletteName;
        return error;
    }
    return {};
}

SaveRow rowsOf(const Image& image) {
    return [&image](uint32_t rowIndex, std::span<uint8_t> row) {
        std::memcpy(row.data(), image.indices.data() + std::size_t{rowIndex} * image.width, row.size());
        return true;
    };
}

Result<void> checkImage(const Image& image) {
    if (image.indices.size() != uint64_t{image.width} * image.height) {
        return makeError(ErrorKind::Unsupported, 0,
                         "the image holds " + groupDigits(image.indices.size()) + " indices, not " +
                             describeSize(image.width, image.height));
    }
    return {};
}

}  // namespace

std::string Error::describe() const {
    return code != 0 ? message + " (" + resultName(code) + ")" : message;
}

Colours greyColours() {
    return records::toColours(records::greyQuads());
}

std::string companionPalette(const std::string& imagePath) {
    return findCompanion(imagePath).path;
}

const char* statusWord(PaletteStatus status) {
    switch (status) {
        case PaletteStatus::Found:
            return "found";
        case PaletteStatus::Invalid:
            return "invalid";
        case PaletteStatus::Given:
            return "given";
        case PaletteStatus::Missing:
            break;
    }
    return "missing";
}

std::string describePalette(PaletteStatus status, const std::string& paletteFile) {
    const std::string shown = paletteFile.empty() ? "the PAL bytes" : paletteFile;
    switch (status) {
        case PaletteStatus::Found:
            return paletteFile.empty() ? "palette from the PAL bytes" : "palette " + paletteFile;
        case PaletteStatus::Invalid:
            return (paletteFile.empty() ? "the PAL bytes are" : "palette " + paletteFile + " is") +
                   std::string(" not a valid PAL file: grey default used");
        case PaletteStatus::Given:
            return "palette given by the caller";
        case PaletteStatus::Missing:
            break;
    }
    return paletteFile.empty() ? "no palette: grey default used"
                               : "no palette file (" + paletteFile + "): grey default used";
}

Source Source::file(std::string path) {
    Source source;
    source.name_ = std::move(path);
    return source;
}

Source Source::memory(std::span<const uint8_t> cut, std::optional<std::span<const uint8_t>> pal, std::string name) {
    Source source;
    source.isMemory_ = true;
    source.name_ = std::move(name);
    source.cut_ = cut;
    source.pal_ = pal;
    return source;
}

Result<Info> probe(const Module& module, const Source& source) {
    return guarded<Info>([&]() -> Result<Info> {
        auto opened = openSource(source);
        if (!opened) {
            return opened.error();
        }
        auto probed = probeOpened(module, opened.value(), 0, false);
        if (!probed) {
            return probed.error();
        }
        // The palette step of a load, stopped at the first row, says whether
        // the filter finds the companion palette and takes it.
        Info info = probed->info;
        const LoadBegin stop = [](const Info&, const Colours&) { return false; };
        runLoad(module, opened->filterPath, info, LoadOptions{}, &stop, nullptr, opened->companionRefused);
        return info;
    });
}

Result<uint32_t> load(const Module& module, const Source& source, const LoadOptions& options,
                      const LoadBegin& begin, const LoadRow& row) {
    return guarded<uint32_t>([&]() -> Result<uint32_t> {
        auto opened = openSource(source);
        if (!opened) {
            return opened.error();
        }
        auto probed = probeOpened(module, opened.value(), options.maxPixels, options.keepPartial);
        if (!probed) {
            return probed.error();
        }
        Info info = probed->info;
        const LoadRun run =
            runLoad(module, opened->filterPath, info, options, &begin, &row, opened->companionRefused);
        if (auto failure = loadFailure(run, opened->filterPath)) {
            return std::move(*failure);
        }
        if (probed->damage) {
            return *probed->damage;
        }
        return run.rowsDelivered;
    });
}

Result<Image> loadImage(const Module& module, const Source& source, const LoadOptions& options) {
    return guarded<Image>([&]() -> Result<Image> {
        auto opened = openSource(source);
        if (!opened) {
            return opened.error();
        }
        auto probed = probeOpened(module, opened.value(), options.maxPixels, options.keepPartial);
        if (!probed) {
            return probed.error();
        }
        Info info = probed->info;
        Image image;
        image.width = info.width;
        image.height = info.height;
        const uint64_t bytes = uint64_t{info.width} * info.height;
        if (bytes > image.indices.max_size()) {
            return outOfMemory();
        }
        image.indices.assign(static_cast<std::size_t>(bytes), 0);
        const LoadRow copy = [&image](uint32_t rowIndex, std::span<const uint8_t> row) {
            std::memcpy(image.indices.data() + std::size_t{rowIndex} * image.width, row.data(), row.size());
            return true;
        };
        const LoadRun run =
            runLoad(module, opened->filterPath, info, options, nullptr, &copy, opened->companionRefused);
        image.palette = run.colours;
        image.paletteStatus = info.paletteStatus;
        image.paletteFile = info.paletteFile;
        image.rowsLoaded = run.rowsDelivered;
        std::optional<Error> failure = loadFailure(run, opened->filterPath);
        if (!failure) {
            failure = probed->damage;
        }
        if (failure) {
            const bool damaged = failure->kind == ErrorKind::Truncated || failure->kind == ErrorKind::BadRow;
            if (!options.keepPartial || !damaged) {
                return std::move(*failure);
            }
            image.damage = std::move(failure);
        }
        return image;
    });
}

std::optional<uint64_t> LayoutEnd::find(std::span<const uint8_t> prefix) {
    if (!end_ && offset_ == 0 && prefix.size() >= kCutHeaderBytes) {
        const uint32_t width = kova::loadLe16(prefix.data());
        rowsLeft_ = kova::loadLe16(prefix.data() + 2);
        offset_ = kCutHeaderBytes;
        if (width == 0 || rowsLeft_ == 0 || kova::loadLe16(prefix.data() + 4) != 0) {
            end_ = kCutHeaderBytes;  // refused on its header alone
        }
    }
    while (!end_ && offset_ != 0 && offset_ + 2 <= prefix.size()) {
        const uint32_t byteCount = kova::loadLe16(prefix.data() + offset_);
        offset_ += 2;
        if (byteCount == 0) {
            end_ = offset_;  // the load ends at this record
            break;
        }
        offset_ += byteCount;
        if (--rowsLeft_ == 0) {
            end_ = offset_;
        }
    }
    if (end_ && prefix.size() >= *end_) {
        return end_;
    }
    return std::nullopt;
}

uint64_t LayoutEnd::needed() const {
    if (end_) {
        return *end_;
    }
    return offset_ == 0 ? kCutHeaderBytes : offset_ + 2;
}

Result<void> checkSaveSize(uint32_t width, uint32_t height) {
    if (width > kMaxCutDimension || height > kMaxCutDimension) {
        return makeError(ErrorKind::TooLarge, 0,
                         describeSize(width, height) + " is too large for a CUT image (at most 65535 x 65535)");
    }
    if (width == 0 || height == 0) {
        return makeError(ErrorKind::Unsupported, 0,
                         describeSize(width, height) + " holds no pixels, and a CUT image holds at least one");
    }
    return {};
}

Result<void> save(const Module& module, const std::string& path, uint32_t width, uint32_t height,
                  const Colours& palette, const SaveRow& row) {
    return guarded<void>([&]() -> Result<void> {
        if (lowerExtension(path) == "pal") {
            return makeError(ErrorKind::Unsupported, 0,
                             "a CUT image cannot take the extension .PAL, which names its palette file");
        }
        if (!filterCanTake(path)) {
            return makeError(ErrorKind::Unsupported, 0,
                             "the filter cannot write to this path: it is not UTF-8, or too long for the filter's "
                             "259-character palette path");
        }
        return saveTo(module, utf8ToUtf16(path).value_or(std::u16string()), companionName(path), width, height,
                      palette, row);
    });
}

Result<void> saveImage(const Module& module, const std::string& path, const Image& image) {
    if (auto fits = checkImage(image); !fits) {
        return fits.error();
    }
    return save(module, path, image.width, image.height, image.palette, rowsOf(image));
}

Result<SavedBytes> saveToMemory(const Module& module, uint32_t width, uint32_t height, const Colours& palette,
                                const SaveRow& row) {
    return guarded<SavedBytes>([&]() -> Result<SavedBytes> {
        auto folder = MemoryFolder::create();
        if (!folder) {
            return outOfMemory();
        }
        auto saved = saveTo(module, folder->path(kMemoryImage), "image.PAL", width, height, palette, row);
        if (!saved) {
            return saved.error();
        }
        auto cut = folder->get(kMemoryImage);
        auto pal = folder->get(kMemoryPalette);
        if (!cut || !pal) {
            return outOfMemory();
        }
        return SavedBytes{std::move(*cut), std::move(*pal)};
    });
}

Result<SavedBytes> saveImageToMemory(const Module& module, const Image& image) {
    if (auto fits = checkImage(image); !fits) {
        return fits.error();
    }
    return saveToMemory(module, image.width, image.height, image.palette, rowsOf(image));
}

}  // namespace drhalo
