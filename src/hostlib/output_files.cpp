// Outputs that appear whole or not at all: an image, or a CUT image and its
// palette, written under temporary names in their destination folder and
// renamed into place together.

#include <cstdio>
#include <cstring>
#include <utility>

#include "drhalo/host.hpp"
#include "filter_calls.hpp"
#include "guarded.hpp"
#include "paths.hpp"
#include "sentences.hpp"
#include "system.hpp"
#include "text.hpp"

namespace drhalo {
namespace {

// How often a temporary name is drawn again when it is taken.
constexpr int kNameAttempts = 100;

// The folder that `path` is in, as the system names the current one.
std::string folderShown(const std::string& path) {
    const std::string folder = platform::directoryOf(path);
    return folder.empty() ? "." : folder;
}

}  // namespace

struct OutputFiles::State {
    OutputOptions options;
    std::string final;
    std::string finalPalette;
    std::string filterPath;
    platform::TempPath temp;
    platform::TempPath tempPalette;
    platform::FolderHandle folder;  // keeps a filterPath through the folder valid
};

OutputFiles::OutputFiles(std::unique_ptr<State> state) : state_(std::move(state)) {}
OutputFiles::OutputFiles(OutputFiles&& other) noexcept = default;
OutputFiles& OutputFiles::operator=(OutputFiles&& other) noexcept = default;
OutputFiles::~OutputFiles() = default;

const std::string& OutputFiles::path() const {
    return state_->final;
}

const std::string& OutputFiles::palettePath() const {
    return state_->finalPalette;
}

const std::string& OutputFiles::temporaryPath() const {
    return state_->temp.path();
}

const std::string& OutputFiles::temporaryPalettePath() const {
    return state_->tempPalette.path();
}

const std::string& OutputFiles::filterPath() const {
    return state_->filterPath;
}

Result<OutputFiles> OutputFiles::create(const std::string& path, bool withPalette, const OutputOptions& options) {
    return guarded<OutputFiles>([&]() -> Result<OutputFiles> {
        auto state = std::make_unique<State>();
        state->options = options;
        state->final = path;
        if (platform::isDirectory(path)) {
            return sentences::outputIsFolder(path);
        }
        if (withPalette) {
            if (filterExtension(path) == "pal") {
                Error error = sentences::palExtension();
                error.file = path;
                return error;
            }
            // Replace the companion that is there, in the spelling it has.
            const CompanionFile existing = findCompanion(path);
            state->finalPalette = existing.exists ? existing.path : companionName(path);
        }
        if (!options.replace) {
            for (const std::string* output : {&state->final, &state->finalPalette}) {
                if (!output->empty() && platform::pathExists(*output)) {
                    return sentences::outputExists(*output);
                }
            }
        }
        const std::string folder = platform::directoryOf(path);
        const std::string shown = folderShown(path);
        if (!platform::isDirectory(shown)) {
            return sentences::noSuchFolder(shown);
        }
        const std::string extension = withPalette ? "cut" : platform::extensionOf(path);
        for (int attempt = 0;; ++attempt) {
            const std::string tempName =
                ".halocut-" + platform::randomToken() + "." + (extension.empty() ? "tmp" : extension);
            const std::string tempPath = platform::joinPath(folder, tempName);
            // Each name is registered for a signal's removal before the file
            // is created, so that a signal arriving just after the creation
            // still removes it; when the creation fails the name is not ours
            // to remove.
            platform::TempPath temp(tempPath, false);
            if (!platform::createExclusive(tempPath)) {
                const int cause = platform::lastError();
                temp.release();
                if (platform::isAlreadyExists(cause) && attempt < kNameAttempts) {
                    continue;
                }
                return sentences::cannotCreateIn(path, shown, cause);
            }
            platform::TempPath tempPalette;
            if (withPalette) {
                const std::string palettePath = companionName(tempPath);
                tempPalette = platform::TempPath(palettePath, false);
                if (!platform::createExclusive(palettePath)) {
                    const int cause = platform::lastError();
                    tempPalette.release();
                    if (platform::isAlreadyExists(cause) && attempt < kNameAttempts) {
                        continue;  // `temp` goes with this attempt
                    }
                    return sentences::cannotCreateIn(path, shown, cause);
                }
            }
            state->temp = std::move(temp);
            state->tempPalette = std::move(tempPalette);
            // The filter derives the palette's name from the path it is
            // given, so that path must be one it can take; a folder with a
            // long or non-UTF-8 name is reached through its handle instead.
            if (filterCanTake(tempPath)) {
                state->filterPath = tempPath;
            } else {
                platform::FolderHandle handle;
                if (!handle.open(shown)) {
                    return sentences::cannotOpenFolder(path, shown, platform::lastError());
                }
                state->filterPath = handle.pathOf(tempName);
                state->folder = std::move(handle);
            }
            return OutputFiles(std::move(state));
        }
    });
}

Result<void> OutputFiles::commit(bool sync) {
    return guarded<void>([&]() -> Result<void> {
        State& state = *state_;
        const std::string folder = folderShown(state.final);
        const bool replacing = state.options.replace && (platform::pathExists(state.final) ||
                                                         (!state.finalPalette.empty() &&
                                                          platform::pathExists(state.finalPalette)));
        const bool flush = sync || state.options.sync || replacing;
        for (const platform::TempPath* temp : {&state.temp, &state.tempPalette}) {
            if (flush && !temp->path().empty() && !platform::syncFile(temp->path())) {
                return sentences::cannotSync(state.final, platform::lastError());
            }
        }
        const auto failure = [&](const std::string& path, int cause) {
            return platform::isAlreadyExists(cause) && !state.options.replace ? sentences::outputExists(path)
                                                                              : sentences::cannotRename(path, cause);
        };
        {
            // Another process that commits the same outputs waits here until
            // these are in place, so that the pair left is one commit's,
            // whole; without replace its renames then find them and fail.
            const platform::FolderLock lock(folder);
            // The palette goes first, so that the image never stands beside
            // a palette that is not its own for longer than one rename. An
            // existing palette is exchanged, not replaced, so that it can be
            // put back if the image's rename fails.
            bool exchanged = false;
            if (!state.tempPalette.path().empty()) {
                bool renamed = false;
                if (state.options.replace && platform::pathExists(state.finalPalette)) {
                    exchanged = renamed = platform::exchange(state.tempPalette.path(), state.finalPalette);
                    if (!renamed && platform::isUnsupported(platform::lastError())) {
                        renamed = platform::renameReplace(state.tempPalette.path(), state.finalPalette);
                    }
                } else {
                    renamed = state.options.replace
                                  ? platform::renameReplace(state.tempPalette.path(), state.finalPalette)
                                  : platform::renameNoReplace(state.tempPalette.path(), state.finalPalette);
                }
                if (!renamed) {
                    return failure(state.finalPalette, platform::lastError());
                }
                if (!exchanged) {
                    state.tempPalette.release();
                }
            }
            const bool renamed = state.options.replace ? platform::renameReplace(state.temp.path(), state.final)
                                                       : platform::renameNoReplace(state.temp.path(), state.final);
            if (!renamed) {
                const int cause = platform::lastError();
                if (exchanged) {
                    platform::exchange(state.tempPalette.path(), state.finalPalette);
                } else if (!state.finalPalette.empty()) {
                    platform::removeFile(state.finalPalette);  // the new palette, without its image
                }
                return failure(state.final, cause);
            }
            state.temp.release();
            state.tempPalette.remove();  // after an exchange: the old palette
        }
        if (flush) {
            platform::syncFolder(folder);
        }
        return {};
    });
}

Result<void> saveInPlace(const Module& module, const std::string& path, uint32_t width, uint32_t height,
                         const Colours& palette, const SaveRow& row, const OutputOptions& options) {
    return guarded<void>([&]() -> Result<void> {
        auto outputs = OutputFiles::create(path, true, options);
        if (!outputs) {
            return outputs.error();
        }
        const std::optional<std::u16string> filterPath = utf8ToUtf16(outputs->filterPath());
        if (!filterPath) {
            return sentences::filterCannotTakePath();
        }
        if (auto saved = saveTo(module, *filterPath, outputs->palettePath(), width, height, palette, row); !saved) {
            return saved.error();
        }
        return outputs->commit();
    });
}

Result<void> saveImageInPlace(const Module& module, const std::string& path, const Image& image,
                              const OutputOptions& options) {
    if (auto fits = checkImage(image); !fits) {
        return fits.error();
    }
    return saveInPlace(module, path, image.width, image.height, image.palette, rowsOf(image), options);
}

namespace {

// `bytes` as the whole of the file at `path`, which exists.
std::optional<Error> writeBytes(const std::string& path, std::span<const uint8_t> bytes, const std::string& shown) {
    std::FILE* file = platform::openForWriting(path);
    if (file == nullptr) {
        return sentences::cannotWrite(shown, platform::lastError());
    }
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    const int cause = platform::lastError();
    const bool closed = std::fclose(file) == 0;
    if (!written || !closed) {
        return sentences::cannotWrite(shown, written ? platform::lastError() : cause);
    }
    return std::nullopt;
}

}  // namespace

Result<void> writeInPlace(const std::string& path, std::optional<std::span<const uint8_t>> cut,
                          std::optional<std::span<const uint8_t>> pal, const OutputOptions& options) {
    return guarded<void>([&]() -> Result<void> {
        // The palette alone goes where the image's companion goes, written
        // as an output of its own.
        const bool paletteAlone = !cut;
        auto outputs = OutputFiles::create(paletteAlone ? findCompanion(path).path : path,
                                           !paletteAlone && pal.has_value(), options);
        if (!outputs) {
            return outputs.error();
        }
        if (auto failed = writeBytes(outputs->temporaryPath(), paletteAlone ? pal.value_or(std::span<const uint8_t>())
                                                                            : *cut,
                                     outputs->path())) {
            return std::move(*failed);
        }
        if (!paletteAlone && pal) {
            if (auto failed = writeBytes(outputs->temporaryPalettePath(), *pal, outputs->palettePath())) {
                return std::move(*failed);
            }
        }
        return outputs->commit();
    });
}

}  // namespace drhalo
