// The host library: one way for every program to reach the CUT filter.
//
// It loads the filter module (or uses one linked into the program), builds
// the packed records, moves rows through the callbacks, finds the companion
// palette and turns result codes into sentences a person can read. halocut,
// the Python package, the desktop loaders and the browser build all go
// through it; none of them touches the filter's records themselves.
//
// Nothing here throws across the interface: every operation reports through
// Result<T>, whose Error carries the filter's result code and a sentence.
// An exception thrown by a caller's callback ends the operation with
// ErrorKind::Stopped. One Module may be used by many threads at once.
//
// Link drhalo::host (libdrhalo-host.so) or drhalo::host_static, and for
// Module::linked() drhalo::linked as well; C hosts have drhalo/host.h.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "drhalo/colour.hpp"
#include "drhalo/host_export.h"
#include "kova.h"

namespace drhalo {

// ---- errors ---------------------------------------------------------------

// What went wrong, for programs that act on it; the sentence is for people.
enum class ErrorKind {
    NotCut,         // not a CUT file at all (header or framing refused by the probe)
    Truncated,      // the file ends before or inside a row record
    BadRow,         // a row record that does not decode
    TooLarge,       // more pixels than the caller's limit, or than a CUT image holds
    NoMemory,       // an allocation failed
    OpenFailed,     // the file cannot be opened or created (the system's reason in the sentence)
    NotRegular,     // a FIFO, socket, device or folder where a file was expected
    WriteFailed,    // a save could not be written in full
    Stopped,        // the caller's row callback or row source asked to stop
    Unsupported,    // a request this build cannot do (no such colour count, say)
    Module,         // the filter module cannot be loaded, or lacks an export
    Exists,         // an output's name is taken, and the caller asked not to replace it
};

// The kind's name: "not_cut", "truncated", "bad_row", "too_large",
// "no_memory", "open_failed", "not_regular", "write_failed", "stopped",
// "unsupported", "module", "exists". The one spelling of every language the
// library speaks: C's drhalo_error_kind_name, Python's CutError.kind.
DRHALO_HOST_API const char* kindName(ErrorKind kind);

struct Error {
    ErrorKind kind = ErrorKind::NotCut;
    ResultCode code = 0;              // the filter's result code; 0 when no filter call gave one
    std::string message;              // "truncated: the file ends inside row 75 of 100"
    std::optional<uint32_t> row;      // the row at which a load stopped, where known
    // The file the sentence is about when it is not the one the call was
    // given: the companion palette that a save could not write, or that a
    // load could not open for want of a free descriptor. "" otherwise.
    std::string file;

    // The sentence with the result code's name where there is one:
    // "truncated: the file ends inside row 75 of 100 (RESULT_INVALID_FILE)".
    DRHALO_HOST_API std::string describe() const;
};

// "RESULT_BAD_ROW", or "result N" for a code the filter does not define.
DRHALO_HOST_API std::string resultName(ResultCode code);

// The library's words for numbers and sizes, for hosts whose own sentences
// stand beside the library's: 1234567 -> "1,234,567"; "W x H"; "W x H is N
// pixels, more than the limit of M".
DRHALO_HOST_API std::string groupDigits(uint64_t value);
DRHALO_HOST_API std::string describeSize(uint32_t width, uint32_t height);
DRHALO_HOST_API std::string overPixelLimit(uint32_t width, uint32_t height, uint64_t limit);

// A value or the Error that stands in its place.
template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::move(value)) {}
    Result(Error error) : state_(std::move(error)) {}
    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    const Error& error() const { return std::get<1>(state_); }

private:
    std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : error_(std::move(error)) {}
    bool ok() const { return !error_; }
    explicit operator bool() const { return ok(); }
    const Error& error() const { return *error_; }

private:
    std::optional<Error> error_;
};

// ---- the module -----------------------------------------------------------

// The filter module: loaded at run time (dlopen; LoadLibraryExW on Windows)
// or linked into the program. A cheap, copyable handle to a shared module,
// unloaded when the last copy goes; usable from many threads at once.
class DRHALO_HOST_API Module {
public:
    // The module installed beside the host library itself (lib/libdrhalo.so
    // next to lib/libdrhalo-host.so; in the build tree the same), so that a
    // program linking the library needs no path.
    static Result<Module> load();
    // The module at `path` (UTF-8).
    static Result<Module> load(const std::string& path);
    // The filter linked into this program (the drhalo::linked library), for
    // targets that cannot load code at run time and for embedding. Calling
    // it without linking that library fails at link time.
    static Module linked();

    // Where the module was loaded from; "" when linked.
    const std::string& path() const;
    bool isLinked() const;

    struct Entries;  // the module's entry points, for the library's own use
    const Entries& entries() const;

private:
    struct Shared;
    explicit Module(std::shared_ptr<const Shared> shared);
    // A Module over entry points linked into the program (linked() is built
    // on it, in a library of its own).
    static Module fromLinked(const Entries& entries);
    std::shared_ptr<const Shared> shared_;
};

// ---- images and where they come from ---------------------------------------

// Index i as grey (i, i, i): what CUT readers show without a palette file.
DRHALO_HOST_API Colours greyColours();

enum class PaletteStatus {
    Found,    // the companion PAL file was there and taken
    Invalid,  // there, but not a PAL file (or not a regular file): grey used
    Missing,  // no companion file (or none given with bytes): grey used
    Given,    // the caller supplied the colours (LoadOptions::palette)
};
// "found", "invalid", "missing", "given".
DRHALO_HOST_API const char* statusWord(PaletteStatus status);
// The palette in words, as the probe found it: "palette X.PAL", "palette
// X.PAL is not a valid PAL file: grey default used", "no palette file
// (X.PAL): grey default used". `paletteFile` "" stands for PAL bytes given
// in memory.
DRHALO_HOST_API std::string describePalette(PaletteStatus status, const std::string& paletteFile);

// The companion palette file of the image at `imagePath` (UTF-8), for a
// host that writes the image's files itself: the one that readers find
// there now (NAME.PAL, then NAME.pal), which a new palette should replace,
// or else NAME.PAL, the name the filter gives it.
DRHALO_HOST_API std::string companionPalette(const std::string& imagePath);

// A CUT image to read: a file by its UTF-8 path, whose companion palette is
// looked for beside it (NAME.PAL, then NAME.pal); or bytes in memory, with
// the PAL's bytes if the caller has them. Memory images never touch the disk.
class DRHALO_HOST_API Source {
public:
    static Source file(std::string path);
    // The spans are borrowed: they must stay valid during the call that uses
    // the Source. `name` is used in sentences only.
    static Source memory(std::span<const uint8_t> cut, std::optional<std::span<const uint8_t>> pal = std::nullopt,
                         std::string name = "image.cut");

    bool isFile() const { return !isMemory_; }
    const std::string& name() const { return name_; }  // the path, or the given name
    std::span<const uint8_t> cutBytes() const { return cut_; }
    std::optional<std::span<const uint8_t>> palBytes() const { return pal_; }

private:
    Source() = default;
    bool isMemory_ = false;
    std::string name_;
    std::span<const uint8_t> cut_;
    std::optional<std::span<const uint8_t>> pal_;
};

// What the probe reports: fltInfo's description, and the companion palette.
struct Info {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t bitsPerPixel = 0;
    uint64_t imageSize = 0;       // rows padded to 4 bytes, times height
    std::string compression;      // "None"
    std::string paletteFile;      // where the companion is, or the ".PAL" name it would have; "" for memory
    PaletteStatus paletteStatus = PaletteStatus::Missing;
};

// The largest image loaded unless the caller says otherwise: 256 Mi pixels
// (16384 x 16384). 0 in LoadOptions::maxPixels means no limit.
constexpr uint64_t kDefaultMaxPixels = uint64_t{1} << 28;

struct LoadOptions {
    // Checked against the header before anything in proportion to the
    // image is allocated.
    uint64_t maxPixels = kDefaultMaxPixels;
    // Colours to use in place of the companion palette (status Given).
    std::optional<Colours> palette;
    // loadImage: on a damaged or truncated file, hand back the rows that
    // decoded (Image::rowsLoaded, Image::damage) instead of the error.
    bool keepPartial = false;
    // Recover what a damaged file still holds (Image::rescue says what): every
    // intact row record at its own row, the pixels of a broken one up to its
    // fault, and `fill` where no record gives a pixel. A sound file gives the
    // plain load's image; a file with no CUT structure is refused as before.
    bool rescue = false;
    uint8_t fill = 0;
};

// ---- rescue ------------------------------------------------------------------

// How a row of a rescued image came back.
enum class RescuedRow : uint8_t { Exact = 0, Partial = 1, Filled = 2 };
// How the rows after a gap were placed: "in order" when no gap hid rows;
// from the end when the file ends on a complete record (its last record is
// the last row); else by the gap's size against the mean record size.
enum class RowPlacement : uint8_t { InOrder = 0, FromEnd = 1, BySize = 2 };
// Bytes of the file, inclusive offsets.
struct ByteRange {
    uint64_t first = 0;
    uint64_t last = 0;
};
// What a rescue recovered.
struct RescueReport {
    uint32_t width = 0, height = 0;  // of the rescued image
    uint32_t rowsExact = 0, rowsPartial = 0, rowsFilled = 0;
    std::vector<RescuedRow> rows;    // one per row of the rescued image
    std::vector<ByteRange> skipped;  // bytes no row was taken from
    RowPlacement placement = RowPlacement::InOrder;
    // The header's own values where the rescue replaced them; nothing where kept.
    std::optional<uint16_t> headerWidth, headerHeight, headerReserved;
};
// The report in words, without a lead naming the file: "rescued 470 of 480
// rows exactly, 1 in part (row 10), 9 filled (rows 11–19); bytes
// 3,012–3,523 skipped", with what of the header was replaced and how rows
// were placed, when that happened.
DRHALO_HOST_API std::string describeRescue(const RescueReport& report);
// The same fields as one JSON object: {"width":W,"height":H,"rows_exact":N,
// "rows_partial":N,"rows_filled":N,"partial_rows":[[first,last],...],
// "filled_rows":[[first,last],...],"skipped":[[first,last],...],
// "placement":"in order"|"from the end"|"by size","replaced":{...}}, where
// "replaced" holds the header's replaced fields ("width", "height",
// "reserved") with their old values.
DRHALO_HOST_API std::string rescueJson(const RescueReport& report);

// A whole image: height rows of width indices, and its 256 colours.
struct Image {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> indices;  // width * height, row 0 first
    Colours palette{};
    PaletteStatus paletteStatus = PaletteStatus::Missing;
    std::string paletteFile;
    uint32_t rowsLoaded = 0;       // height, or fewer for a partial load
    std::optional<Error> damage;   // why a partial load ended early
    std::optional<RescueReport> rescue;  // set whenever LoadOptions::rescue was
};

// fltInfo, then the companion palette's status.
DRHALO_HOST_API Result<Info> probe(const Module& module, const Source& source);

// Called once before the first row, with the probe's Info and the colours
// that the filter installed. Return false to end the load (ErrorKind::Stopped).
using LoadBegin = std::function<bool(const Info& info, const Colours& palette)>;
// Each decoded row, top row first: `row` holds width indices, valid during
// the call. Return false to end the load (ErrorKind::Stopped).
using LoadRow = std::function<bool(uint32_t rowIndex, std::span<const uint8_t> row)>;

// Row by row. The result is the number of rows delivered.
DRHALO_HOST_API Result<uint32_t> load(const Module& module, const Source& source, const LoadOptions& options,
                      const LoadBegin& begin, const LoadRow& row);
// Whole, into an Image.
DRHALO_HOST_API Result<Image> loadImage(const Module& module, const Source& source, const LoadOptions& options = {});
// An Image held whole, handed over as load() hands over its rows: `begin`
// with its Info and colours, then each row. For a host that needs the whole
// image's result (a rescue's report) and writes the image row by row.
DRHALO_HOST_API Result<uint32_t> deliverRows(const Image& image, const LoadBegin& begin, const LoadRow& row);

// Why the file at `path` (UTF-8) cannot be read as an image, in words: the
// system's reason, or what the name holds instead of a regular file (a
// folder, a FIFO, a device); nothing when it can. For a host that opens a
// file itself and wants the library's sentence for it.
DRHALO_HOST_API std::optional<Error> unreadableFile(const std::string& path);

// A CUT image opened and probed once, for hosts whose open and load are two
// steps (Pillow's open and load, a loader's size and its pixels): the file
// and its companion palette are opened once and held, and every load is
// fltLoad of what was probed, under the probe's verdict. load() is open()
// and then one load. Movable, not copyable; one load at a time.
class DRHALO_HOST_API ProbedImage {
public:
    // The probe of `source` under `options` (the pixel limit against the
    // header, then fltInfo): the Error of load() for a file it refuses. With
    // keepPartial, a file whose header is sound but whose rows are cut
    // short or damaged opens with its Info from the header, and damage()
    // says what the probe found.
    static Result<ProbedImage> open(const Module& module, const Source& source, const LoadOptions& options = {});
    ProbedImage(ProbedImage&& other) noexcept;
    ProbedImage& operator=(ProbedImage&& other) noexcept;
    ProbedImage(const ProbedImage&) = delete;
    ProbedImage& operator=(const ProbedImage&) = delete;
    ~ProbedImage();

    // What the probe says; the palette's status is settled by a load, and
    // until the first one is Missing (Given with LoadOptions::palette).
    const Info& info() const;
    // The probe's refusal that keepPartial kept; nothing for a sound file.
    const std::optional<Error>& damage() const;
    // Row by row, as load() after its probe: `begin` with the Info and the
    // colours, then each row. The result is the rows delivered, or the
    // Error of the load (the kept damage after the rows before it).
    Result<uint32_t> load(const LoadBegin& begin, const LoadRow& row) const;
    // The bytes of a memory Source, borrowed until now, copied so that the
    // caller's buffers may go before the loads; nothing to do for a file.
    Result<void> keepBytes();

private:
    struct State;
    explicit ProbedImage(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// Where a CUT file's layout ends, found from its first bytes as they arrive:
// for hosts that are handed a file in pieces (a loader fed by its toolkit)
// and need keep no byte after the last row record, however many follow.
class DRHALO_HOST_API LayoutEnd {
public:
    // The number of bytes the layout takes (the header and the row records,
    // or as far as a load can go: the header alone where it is refused, a
    // row's byte count where it is 0), once `prefix`, the file's first bytes,
    // holds them all; nothing while more are needed. `prefix` is the same
    // bytes, longer or not, at each call.
    std::optional<uint64_t> find(std::span<const uint8_t> prefix);
    // How long a prefix the next find() needs to go further: the header,
    // then through the next row record's byte count, then the layout's end.
    // Never past the layout's end, so that a host reading a stream up to
    // this many bytes at a time consumes nothing after the image.
    uint64_t needed() const;

private:
    uint64_t offset_ = 0;  // the next row record's, once the header is read
    uint32_t rowsLeft_ = 0;
    std::optional<uint64_t> end_;
};

// ---- saving -----------------------------------------------------------------

// Refuses, in words, a size that no CUT image holds: a width or height of 0
// or over 65,535. save() checks this itself; a caller may ask before it
// prepares anything.
DRHALO_HOST_API Result<void> checkSaveSize(uint32_t width, uint32_t height);

// Fills `row` (width bytes) with the indices of row `rowIndex`; rows are
// asked for in order. Return false to end the save (ErrorKind::Stopped).
using SaveRow = std::function<bool(uint32_t rowIndex, std::span<uint8_t> row)>;

// A CUT image and its PAL file as bytes, for callers that have no file.
struct SavedBytes {
    std::vector<uint8_t> cut;
    std::vector<uint8_t> pal;
};

// fltSave to the file at `path` (UTF-8), which the filter creates, and its
// companion PAL file beside it (NAME.PAL). The caller decides about
// existing files and temporary names; a save that fails says so, and the
// PAL file that the filter could not write counts as a failure.
DRHALO_HOST_API Result<void> save(const Module& module, const std::string& path, uint32_t width, uint32_t height,
                  const Colours& palette, const SaveRow& row);
DRHALO_HOST_API Result<void> saveImage(const Module& module, const std::string& path, const Image& image);

// The same into memory: nothing touches the disk.
DRHALO_HOST_API Result<SavedBytes> saveToMemory(const Module& module, uint32_t width, uint32_t height, const Colours& palette,
                                const SaveRow& row);
DRHALO_HOST_API Result<SavedBytes> saveImageToMemory(const Module& module, const Image& image);

// ---- saving in place: temporary names, renamed together --------------------------

struct OutputOptions {
    // Replace what is at the final names. Without, an output whose name is
    // taken fails (ErrorKind::Exists), also when the file appears while the
    // output is being written.
    bool replace = true;
    // Flush the files to the disk before the renames, and the folder after.
    // Done in any case when they replace a file, so that a crash cannot lose
    // the old file with the new one; a new output is otherwise left to the
    // system's own write-back, as cp leaves it.
    bool sync = false;
};

// The files of one output, an image alone or a CUT image with its PAL file:
// each written under a temporary name in its destination folder and renamed
// into place by commit(), the palette first and the image last, so that a
// failed or abandoned write never destroys what was there and leaves
// nothing behind. Every failure names its file in Error::file.
//
// The temporary names are registered for drhalo::platform's removal on a
// termination signal; a program that ends by Ctrl-C (halocut) leaves none.
class DRHALO_HOST_API OutputFiles {
public:
    // Checks that the outputs may be written (the folder there, the image's
    // name no folder, no file at either final name unless `options.replace`)
    // and reserves their temporary names. `withPalette`: `path` is a CUT
    // image, and its companion palette goes beside it: replacing the one
    // that readers find there now (NAME.PAL or NAME.pal, in the spelling it
    // has), else as NAME.PAL.
    static Result<OutputFiles> create(const std::string& path, bool withPalette, const OutputOptions& options = {});
    OutputFiles(OutputFiles&& other) noexcept;
    OutputFiles& operator=(OutputFiles&& other) noexcept;
    OutputFiles(const OutputFiles&) = delete;
    OutputFiles& operator=(const OutputFiles&) = delete;
    // Removes the temporary files that were not renamed into place.
    ~OutputFiles();

    const std::string& path() const;         // the image's final name
    const std::string& palettePath() const;  // the palette's; "" without one
    // Where the writer writes: the temporary image, and the temporary
    // palette named from it by the filter's rule.
    const std::string& temporaryPath() const;
    const std::string& temporaryPalettePath() const;
    // The path to hand to the filter for temporaryPath(): short and UTF-8
    // whatever the destination folder's name (through the folder's handle
    // where the filter could not take the path itself).
    const std::string& filterPath() const;

    // Renames the temporary files into place: the palette (an existing one
    // exchanged, so that it can be put back), then the image; when the
    // image's rename fails, the palette is put back or removed. Other
    // processes committing into the same folder wait their turn. `sync`:
    // as OutputOptions::sync, for a caller that decides at the end.
    Result<void> commit(bool sync = false);

private:
    struct State;
    explicit OutputFiles(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// The safe write of a CUT image: save() to the temporary names of an
// OutputFiles, the palette checked, then both renamed into place together.
// A failure leaves the files that were there as they were.
DRHALO_HOST_API Result<void> saveInPlace(const Module& module, const std::string& path, uint32_t width,
                                         uint32_t height, const Colours& palette, const SaveRow& row,
                                         const OutputOptions& options = {});
DRHALO_HOST_API Result<void> saveImageInPlace(const Module& module, const std::string& path, const Image& image,
                                              const OutputOptions& options = {});
// Bytes made already (by saveToMemory, say) written the same way: `cut` to
// `path` and, when given, `pal` to its companion palette beside it. With
// `cut` null, `pal` alone replaces the companion of the image at `path`
// (for a host whose toolkit writes the image itself).
DRHALO_HOST_API Result<void> writeInPlace(const std::string& path, std::optional<std::span<const uint8_t>> cut,
                                          std::optional<std::span<const uint8_t>> pal,
                                          const OutputOptions& options = {});

// ---- palettes of the caller's choosing ---------------------------------------

// A PAL file's colours, as the filter reads them.
struct PalColours {
    Colours colours{};
    // Found for a PAL file that the filter takes; Invalid (with the grey
    // colours) for bytes that are not one.
    PaletteStatus status = PaletteStatus::Invalid;
};

// The colours of the PAL file `pal`, read by the filter itself (as the
// companion of a one-pixel image in memory), so that a palette is taken or
// refused exactly as a CUT image's would be; for a host that maps images to
// one palette (a set of images sharing one PAL file, through
// drhalo::ReduceOptions::fixedPalette). Nothing touches the disk.
DRHALO_HOST_API Result<PalColours> readPalColours(const Module& module, std::span<const uint8_t> pal);

}  // namespace drhalo
