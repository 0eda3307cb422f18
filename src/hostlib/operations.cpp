// The public operations of drhalo/host.hpp, each made of the library's
// parts: a source opened once (sources), the filter called with its records
// and callbacks (filter_calls), each failure said in words (sentences), the
// CUT layout of the filter's own (cut_layout).

#include <array>
#include <cstring>
#include <exception>
#include <span>
#include <utility>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

#include "cut_layout.hpp"
#include "drhalo/host.hpp"
#include "drhalo/records.hpp"
#include "filter_calls.hpp"
#include "guarded.hpp"
#include "paths.hpp"
#include "rescue.hpp"
#include "sentences.hpp"
#include "sources.hpp"
#include "text.hpp"

namespace drhalo {
namespace {

// A source opened and probed: what load, loadImage and ProbedImage share.
struct OpenedAndProbed {
    // Kept with the probe's result because every later runLoad needs its filterPath and
    // companionRefused.
    OpenedSource opened;
    Probed probed;
};

// Opens first, since the probe works on the opened source, and passes on the Error of whichever
// step fails. Of the options it uses only maxPixels and keepPartial; rescue is handled by the
// callers before they come here.
Result<OpenedAndProbed> openAndProbe(const Module& module, const Source& source, const LoadOptions& options) {
    auto opened = openSource(source);
    if (!opened) {
        return opened.error();
    }
    auto probed = probeOpened(module, opened.value(), options.maxPixels, options.keepPartial);
    if (!probed) {
        return probed.error();
    }
    return OpenedAndProbed{std::move(opened.value()), std::move(probed.value())};
}

// Row by row from an opened and probed source: the rows delivered, or the
// Error of the load, the kept damage after the rows before it.
Result<uint32_t> loadRows(const Module& module, const OpenedAndProbed& source, const LoadOptions& options,
                          const LoadBegin& begin, const LoadRow& row) {
    // A copy, because runLoad writes into the Info it is given. The probed one stays as it was, so
    // a ProbedImage can be loaded again from the same start.
    Info info = source.probed.info;
    const LoadRun run = runLoad(module, source.opened.filterPath, info, options, &begin, &row,
                                source.opened.companionRefused);
    // The load's own failure comes before the damage the probe found. By either return the
    // callbacks have already had their rows, so an Error here does not mean that nothing was
    // delivered.
    if (auto failure = loadFailure(run, source.opened.filterPath)) {
        return std::move(*failure);
    }
    if (source.probed.damage) {
        return *source.probed.damage;
    }
    return run.rowsDelivered;
}

// A one-pixel CUT image: put in the place of a rescued image, it lets the
// filter's own palette step find and judge the companion palette, which a
// damaged header would stop before it.
constexpr std::array<uint8_t, 11> kOnePixel{1, 0, 1, 0, 0, 0, 3, 0, 1, 0, 0};

// Builds the Info of a rescued image from the image itself, as a rescue does not go through
// probeOpened. Both handOverRows and ProbedImage::open show it to the caller in place of a probed
// one.
Info infoOf(const Image& image) {
    Info info;
    info.width = image.width;
    info.height = image.height;
    info.bitsPerPixel = kCutBitsPerPixel;
    info.imageSize = cutImageSize(image.width, image.height);
    info.compression = "None";
    info.paletteFile = image.paletteFile;
    info.paletteStatus = image.paletteStatus;
    return info;
}

// The whole-image rescue of loadImage with options.rescue.
Result<Image> rescueImage(const Module& module, const Source& source, const LoadOptions& options) {
    auto opened = openSource(source);
    if (!opened) {
        return opened.error();
    }
    // Owns a file's bytes while `bytes` views them. A memory source needs no copy, as its bytes
    // are viewed where they are.
    std::optional<std::vector<uint8_t>> held;
    std::span<const uint8_t> bytes = source.cutBytes();
    if (source.isFile()) {
        held = readImageBytes(opened.value());
        if (!held) {
            return sentences::kernelCannotOpen();
        }
        bytes = *held;
    }
    rescue::Outcome outcome = rescue::rescueCut(bytes, options.fill, options.maxPixels);
    // Frees the file's bytes before the filter runs. For a file, `bytes` dangles from here on and
    // must not be used below.
    held.reset();
    if (outcome.tooLarge) {
        return sentences::overPixelLimitError(outcome.width, outcome.height, options.maxPixels);
    }
    if (!outcome.image) {
        // No CUT structure: refused as a plain load refuses it.
        LoadOptions plain = options;
        // Clearing rescue is what ends the recursion: with it set, loadImage would come straight
        // back here. Clearing keepPartial makes damage an Error instead of a partial image.
        plain.rescue = false;
        plain.keepPartial = false;
        return loadImage(module, source, plain);
    }
    if (!opened->folder->put(kMemoryImage, kOnePixel)) {
        return sentences::outOfMemory();
    }
    Info info;
    info.width = 1;
    info.height = 1;
    info.paletteFile = opened->companion.path;
    // Refusing at the begin callback ends the run before any row, when the palette step is done.
    // The run therefore counts as stopped, which is expected, so loadFailure is not asked; just
    // the colours and what runLoad wrote into `info` are used.
    const LoadBegin stop = [](const Info&, const Colours&) { return false; };
    const LoadRun run = runLoad(module, opened->filterPath, info, options, &stop, nullptr, opened->companionRefused);
    Image image;
    image.width = outcome.width;
    image.height = outcome.height;
    image.indices = std::move(outcome.image->indices);
    image.palette = run.colours;
    image.paletteStatus = info.paletteStatus;
    image.paletteFile = info.paletteFile;
    // A rescued image counts as loaded in full, so rowsLoaded does not show what was wrong with
    // the source; the report in `rescue` goes with the image for that.
    image.rowsLoaded = image.height;
    image.rescue = std::move(outcome.image->report);
    return image;
}

// A rescued image handed over as a load hands over its rows.
Result<uint32_t> handOverRows(const Image& image, const LoadBegin& begin, const LoadRow& row) {
    // Declared outside the try so that the handlers can still say how many rows were taken when a
    // callback threw.
    uint32_t delivered = 0;
    try {
        if (begin && !begin(infoOf(image), image.palette)) {
            return sentences::stopped("", 0);
        }
        for (; delivered < image.height; ++delivered) {
            // Rows lie one after another without gaps, so the indices must hold width times height
            // bytes. With width 3, row 2 is the bytes 6 to 8. The product is made in size_t so
            // that it is not cut to 32 bits where size_t is wider.
            const std::span<const uint8_t> pixels(image.indices.data() + std::size_t{delivered} * image.width,
                                                  image.width);
            if (row && !row(delivered, pixels)) {
                // The refused row is not counted: a refusal at row 3 reports 3 delivered, which
                // are rows 0 to 2.
                return sentences::stopped("", delivered);
            }
        }
#if defined(__GLIBCXX__)
    } catch (abi::__forced_unwind&) {
        // This is how glibc unwinds a cancelled thread. It must be thrown on, because a catch
        // (...) that swallows it makes the runtime abort the process, so this handler has to stand
        // before that one.
        throw;
#endif
    } catch (const std::bad_alloc&) {
        // Must come before the std::exception handler, which would also match it and report a lack
        // of memory as a stop by the callback. It goes on to the guarded call around each use of
        // this function.
        throw;
    } catch (const std::exception& failure) {
        return sentences::stopped(failure.what(), delivered);
    } catch (...) {
        return sentences::stopped(sentences::kAnException, delivered);
    }
    return delivered;
}

}  // namespace

Result<uint32_t> deliverRows(const Image& image, const LoadBegin& begin, const LoadRow& row) {
    return guarded<uint32_t>([&]() { return handOverRows(image, begin, row); });
}

Colours greyColours() {
    return records::toColours(records::greyQuads());
}

std::string companionPalette(const std::string& imagePath) {
    // Gives a path even when no companion exists: findCompanion then falls back to the name
    // derived from the image's, so the result is no proof that a file is there.
    return findCompanion(imagePath).path;
}

Source Source::file(std::string path) {
    Source source;
    source.name_ = std::move(path);
    return source;
}

// Stores views and copies no bytes, so the caller's buffers must outlive the Source and whatever
// still reads through it.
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
        LoadOptions options;
        options.maxPixels = 0;
        auto probed = openAndProbe(module, source, options);
        if (!probed) {
            return probed.error();
        }
        // The palette step of a load, stopped at the first row, says whether
        // the filter finds the companion palette and takes it.
        Info info = probed->probed.info;
        const LoadBegin stop = [](const Info&, const Colours&) { return false; };
        // The result is dropped on purpose, as a stopped run is what is wanted here. What counts
        // is the palette outcome that runLoad leaves in `info`.
        runLoad(module, probed->opened.filterPath, info, LoadOptions{}, &stop, nullptr,
                probed->opened.companionRefused);
        return info;
    });
}

Result<uint32_t> load(const Module& module, const Source& source, const LoadOptions& options,
                      const LoadBegin& begin, const LoadRow& row) {
    return guarded<uint32_t>([&]() -> Result<uint32_t> {
        // The whole image is rescued before the first callback, so when the rescue fails neither
        // begin nor row has been called.
        if (options.rescue) {
            auto rescued = rescueImage(module, source, options);
            if (!rescued) {
                return rescued.error();
            }
            return handOverRows(rescued.value(), begin, row);
        }
        auto probed = openAndProbe(module, source, options);
        if (!probed) {
            return probed.error();
        }
        return loadRows(module, probed.value(), options, begin, row);
    });
}

Result<Image> loadImage(const Module& module, const Source& source, const LoadOptions& options) {
    return guarded<Image>([&]() -> Result<Image> {
        if (options.rescue) {
            return rescueImage(module, source, options);
        }
        auto probed = openAndProbe(module, source, options);
        if (!probed) {
            return probed.error();
        }
        Info info = probed->probed.info;
        Image image;
        image.width = info.width;
        image.height = info.height;
        const uint64_t bytes = uint64_t{info.width} * info.height;
        // Compared in 64 bits before the cast below, so that a size beyond what size_t holds is
        // refused here and not silently shortened.
        if (bytes > image.indices.max_size()) {
            return sentences::outOfMemory();
        }
        // Rows that the load does not deliver keep index 0. If a 4 by 3 image breaks off after 2
        // rows, its last 4 bytes stay zero and rowsLoaded says 2.
        image.indices.assign(static_cast<std::size_t>(bytes), 0);
        const LoadRow copy = [&image](uint32_t rowIndex, std::span<const uint8_t> row) {
            // Placed by the row's index, not by order of arrival. It relies on rowIndex being
            // below the height and on a row of at most width bytes.
            std::memcpy(image.indices.data() + std::size_t{rowIndex} * image.width, row.data(), row.size());
            return true;
        };
        const OpenedSource& opened = probed->opened;
        const LoadRun run = runLoad(module, opened.filterPath, info, options, nullptr, &copy, opened.companionRefused);
        image.palette = run.colours;
        image.paletteStatus = info.paletteStatus;
        image.paletteFile = info.paletteFile;
        image.rowsLoaded = run.rowsDelivered;
        std::optional<Error> failure = loadFailure(run, opened.filterPath);
        if (!failure) {
            failure = probed->probed.damage;
        }
        if (failure) {
            // Just these two kinds leave rows worth keeping. Any other failure is returned as an
            // Error even with keepPartial, and the image is dropped.
            const bool damaged = failure->kind == ErrorKind::Truncated || failure->kind == ErrorKind::BadRow;
            if (!options.keepPartial || !damaged) {
                return std::move(*failure);
            }
            image.damage = std::move(failure);
        }
        return image;
    });
}

// ---- ProbedImage ----------------------------------------------------------------

struct ProbedImage::State {
    // Copies of open's arguments, so that load and keepBytes do not need the caller's objects. A
    // copied memory source still views the caller's bytes until keepBytes has succeeded.
    Module module;
    Source source;
    LoadOptions options;
    OpenedAndProbed probed;
    bool bytesKept = false;  // the source's spans are no longer looked at
    std::optional<Image> rescued;  // with options.rescue: the whole image, rescued at the open
};

ProbedImage::ProbedImage(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here, where State is complete, because unique_ptr needs the whole type to delete it. A
// moved-from object holds a null state_, which the other methods would dereference, so it may just
// be assigned to or destroyed.
ProbedImage::ProbedImage(ProbedImage&& other) noexcept = default;
ProbedImage& ProbedImage::operator=(ProbedImage&& other) noexcept = default;
ProbedImage::~ProbedImage() = default;

Result<ProbedImage> ProbedImage::open(const Module& module, const Source& source, const LoadOptions& options) {
    return guarded<ProbedImage>([&]() -> Result<ProbedImage> {
        if (options.rescue) {
            auto rescued = rescueImage(module, source, options);
            if (!rescued) {
                return rescued.error();
            }
            // The opened source stays empty, so load must look at `rescued` first. The bytes count
            // as kept because the rescued image is the state's own and the source is not read
            // again.
            auto state = std::make_unique<State>(State{module, source, options, OpenedAndProbed{}, true, std::nullopt});
            // Taken before the move on the next line, which empties the image it reads.
            state->probed.probed.info = infoOf(rescued.value());
            state->rescued = std::move(rescued.value());
            return ProbedImage(std::move(state));
        }
        auto probed = openAndProbe(module, source, options);
        if (!probed) {
            return probed.error();
        }
        auto state = std::make_unique<State>(State{module, source, options, std::move(probed.value()), false, std::nullopt});
        if (options.palette) {
            state->probed.probed.info.paletteStatus = PaletteStatus::Given;
        }
        return ProbedImage(std::move(state));
    });
}

const Info& ProbedImage::info() const {
    // The reference points into the State on the heap, so it stays valid when the ProbedImage
    // itself is moved, and ends with the State.
    return state_->probed.probed.info;
}

const std::optional<Error>& ProbedImage::damage() const {
    // Empty for a rescued image, since no probe was run for it.
    return state_->probed.probed.damage;
}

Result<uint32_t> ProbedImage::load(const LoadBegin& begin, const LoadRow& row) const {
    return guarded<uint32_t>([&]() -> Result<uint32_t> {
        if (state_->rescued) {
            return handOverRows(*state_->rescued, begin, row);
        }
        return loadRows(state_->module, state_->probed, state_->options, begin, row);
    });
}

Result<void> ProbedImage::keepBytes() {
    return guarded<void>([&]() -> Result<void> {
        // A second call, or one on a rescued image, does nothing. On failure bytesKept stays
        // false, so the call can be made again.
        if (!state_->bytesKept && !keepSourceBytes(state_->source, state_->probed.opened)) {
            return sentences::outOfMemory();
        }
        state_->bytesKept = true;
        return {};
    });
}

// ---- LayoutEnd ---------------------------------------------------------------------

std::optional<uint64_t> LayoutEnd::find(std::span<const uint8_t> prefix) {
    // An offset_ of 0 means that the header has not been read yet. This step waits until the
    // prefix holds all of it, then runs once.
    if (!end_ && offset_ == 0 && prefix.size() >= kCutHeaderBytes) {
        const CutHeader header = parseCutHeader(prefix.data());
        rowsLeft_ = header.height;
        offset_ = kCutHeaderBytes;
        if (!cutHeaderAccepted(header)) {
            end_ = kCutHeaderBytes;  // refused on its header alone
        }
    }
    // Not an else: a call that has just read the header goes on to walk the rows in the same
    // prefix.
    if (!end_ && offset_ != 0) {
        // The walk as this one left it: the header is the same bytes at
        // every call, and the rows walked are the height less those left.
        const CutHeader header = parseCutHeader(prefix.data());
        CutWalk walk(header);
        // With a height of 10 and 7 rows left, the walk goes on at row 3.
        walk.resume(header.height - rowsLeft_, offset_);
        while (!end_) {
            // The offset may lie at or past the end of the prefix, and subspan is undefined for a
            // start beyond the size, so an empty rest is given instead.
            const std::span<const uint8_t> rest =
                walk.offset() < prefix.size() ? prefix.subspan(static_cast<std::size_t>(walk.offset()))
                                              : std::span<const uint8_t>();
            const std::optional<CutRecord> record = walk.skip(rest);
            if (!record) {
                // The prefix is used up. The position is stored below, so the next call, with a
                // longer prefix, does not walk the same rows again.
                break;
            }
            if (record->kind == CutRecordKind::BadCount || walk.finished()) {
                end_ = walk.offset();  // the load ends at this record, or after the last
            }
        }
        offset_ = walk.offset();
        rowsLeft_ = header.height - walk.row();
    }
    // The end can be known before its bytes are there. With an end of 500 and a prefix of 400
    // nothing is returned yet, and needed() asks for 500.
    if (end_ && prefix.size() >= *end_) {
        return end_;
    }
    return std::nullopt;
}

uint64_t LayoutEnd::needed() const {
    if (end_) {
        return *end_;
    }
    // The prefix size that allows the next step: the header at first, then the count that opens
    // the next row's record.
    return offset_ == 0 ? kCutHeaderBytes : offset_ + kRowCountBytes;
}

// ---- saving -------------------------------------------------------------------------

Result<void> checkSaveSize(uint32_t width, uint32_t height) {
    if (judgeCutSize(width, height) != CutSizeVerdict::Fits) {
        return sentences::sizeNoCutHolds(width, height);
    }
    return {};
}

Result<void> save(const Module& module, const std::string& path, uint32_t width, uint32_t height,
                  const Colours& palette, const SaveRow& row) {
    return guarded<void>([&]() -> Result<void> {
        // The palette's name is the image's with its extension replaced, so an image named .pal
        // would share its name with its own palette. filterExtension lowers the case, so "A.PAL"
        // is refused too.
        if (filterExtension(path) == "pal") {
            return sentences::palExtension();
        }
        if (!filterCanTake(path)) {
            return sentences::filterCannotTakePath();
        }
        // The empty fallback is not reached, because filterCanTake has already refused a path that
        // does not convert to UTF-16.
        return saveTo(module, utf8ToUtf16(path).value_or(std::u16string()), companionName(path), width, height,
                      palette, row);
    });
}

Result<void> saveImage(const Module& module, const std::string& path, const Image& image) {
    // Checked before rowsOf reads rows out of the image, so one whose parts do not fit together
    // ends here with nothing written.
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
            return sentences::outOfMemory();
        }
        auto saved = saveTo(module, folder->path(kMemoryImage), "image.PAL", width, height, palette, row);
        if (!saved) {
            return saved.error();
        }
        // Both files are fetched while `folder` still exists, and one without the other counts as
        // a failure, so the caller gets a full pair or an Error.
        auto cut = folder->get(kMemoryImage);
        auto pal = folder->get(kMemoryPalette);
        if (!cut || !pal) {
            return sentences::outOfMemory();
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
