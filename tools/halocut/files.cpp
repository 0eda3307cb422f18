#include "files.hpp"

#include <cstring>
#include <random>
#include <utility>

#include "platform.hpp"
#include "text.hpp"

namespace halocut {
namespace {

std::string randomToken() {
    static thread_local std::mt19937_64 generator{std::random_device{}() ^
                                                  (platform::processId() << 32)};
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string token;
    for (int i = 0; i < 12; ++i) {
        token.push_back(kAlphabet[generator() % (sizeof kAlphabet - 1)]);
    }
    return token;
}

// Where the last component of `path` starts: after the last separator, or
// after a drive.
std::size_t nameStart(const std::string& path) {
    for (std::size_t i = path.size(); i > platform::drivePrefix(path); --i) {
        if (platform::isSeparator(path[i - 1])) {
            return i;
        }
    }
    return platform::drivePrefix(path);
}

std::string alreadyExists(const std::string& path) {
    return path + ": already exists (use -f to overwrite it)";
}

}  // namespace

std::string directoryOf(const std::string& path) {
    return path.substr(0, nameStart(path));
}

std::string baseNameOf(const std::string& path) {
    std::string name = path.substr(nameStart(path));
    const std::size_t dot = name.find_last_of('.');
    if (dot != std::string::npos && dot > 0) {
        name.resize(dot);
    }
    return name;
}

bool pathExists(const std::string& path) {
    return platform::pathExists(path);
}

bool isDirectory(const std::string& path) {
    return platform::isDirectory(path);
}

std::string systemError(int error) {
    return std::strerror(error);
}

void installCleanupOnSignals() {
    platform::onTermination(drhalo::removeRegisteredTemporaries);
}

std::optional<OutputSet> OutputSet::create(const std::string& finalPath, bool cutWithPalette, bool overwrite,
                                           std::string& error) {
    OutputSet set;
    set.overwrite_ = overwrite;
    set.final_ = finalPath;
    if (isDirectory(finalPath)) {
        error = finalPath + ": is a folder";
        return std::nullopt;
    }
    if (cutWithPalette) {
        if (lowerExtension(finalPath) == "pal") {
            error = finalPath + ": a CUT image cannot take the extension .PAL, which names its palette file";
            return std::nullopt;
        }
        // Replace the companion that is there, in the spelling it has.
        const CompanionFile existing = findCompanion(finalPath);
        set.finalPalette_ = existing.exists ? existing.path : companionName(finalPath);
    }
    if (!overwrite) {
        for (const std::string* output : {&set.final_, &set.finalPalette_}) {
            if (!output->empty() && pathExists(*output)) {
                error = alreadyExists(*output);
                return std::nullopt;
            }
        }
    }
    const std::string folder = directoryOf(finalPath);
    const std::string folderShown = folder.empty() ? "." : folder;
    if (!isDirectory(folderShown)) {
        error = folderShown + ": no such folder";
        return std::nullopt;
    }
    const std::string extension = cutWithPalette ? "cut" : lowerExtension(finalPath);
    for (int attempt = 0;; ++attempt) {
        const std::string stem = ".halocut-" + randomToken();
        const std::string tempName = stem + "." + (extension.empty() ? "tmp" : extension);
        const std::string tempPath = joinPath(folder, tempName);
        // Each name is registered for the signal handler before the file is
        // created, so that a signal arriving just after the creation still
        // removes it; when the creation fails the name is not ours to remove.
        TempPath temp(tempPath, false);
        if (!platform::createExclusive(tempPath)) {
            const int cause = platform::lastError();
            temp.release();
            if (platform::isAlreadyExists(cause) && attempt < 100) {
                continue;
            }
            error = finalPath + ": cannot create a file in the folder " + folderShown + ": " +
                    platform::errorText(cause);
            return std::nullopt;
        }
        TempPath tempPalette;
        if (cutWithPalette) {
            const std::string palettePath = companionName(tempPath);
            tempPalette = TempPath(palettePath, false);
            if (!platform::createExclusive(palettePath)) {
                const int cause = platform::lastError();
                tempPalette.release();
                if (platform::isAlreadyExists(cause) && attempt < 100) {
                    continue;  // `temp` goes with this attempt
                }
                error = finalPath + ": cannot create a file in the folder " + folderShown + ": " +
                        platform::errorText(cause);
                return std::nullopt;
            }
        }
        set.temp_ = std::move(temp);
        set.tempPalette_ = std::move(tempPalette);
        // The filter derives the palette's name from the path it is given, so
        // that path must be one it can take; a folder with a long or non-UTF-8
        // name is reached through its descriptor instead.
        if (filterCanTake(tempPath)) {
            set.filterPath_ = tempPath;
        } else {
            platform::FolderHandle handle;
            if (!handle.open(folderShown)) {
                error = finalPath + ": cannot open the folder " + folderShown + ": " +
                        platform::errorText(platform::lastError());
                return std::nullopt;
            }
            set.filterPath_ = handle.pathOf(tempName);
            set.folder_ = std::move(handle);
        }
        return set;
    }
}

bool OutputSet::commit(std::string& error, bool sync) {
    const std::string folder = directoryOf(final_).empty() ? "." : directoryOf(final_);
    sync = sync || (overwrite_ && (pathExists(final_) || (!finalPalette_.empty() && pathExists(finalPalette_))));
    for (const TempPath* temp : {&temp_, &tempPalette_}) {
        if (sync && !temp->path().empty() && !platform::syncFile(temp->path())) {
            error = final_ + ": cannot write the file to disk: " + platform::errorText(platform::lastError());
            return false;
        }
    }
    {
        // Another run that writes the same outputs waits here until these
        // are in place, so that the pair left is one run's, whole; without
        // -f its renames then find them and fail.
        const platform::FolderLock lock(folder);
        if (!renameIntoPlace(error)) {
            return false;
        }
    }
    if (sync) {
        platform::syncFolder(folder);
    }
    return true;
}

bool OutputSet::renameIntoPlace(std::string& error) {
    const auto failure = [&](const std::string& path, int cause) {
        error = platform::isAlreadyExists(cause) && !overwrite_
                    ? alreadyExists(path)
                    : path + ": cannot rename the finished file into place: " + platform::errorText(cause);
        return false;
    };
    // The palette goes first, so that the image never stands beside a
    // palette that is not its own for longer than one rename. With -f an
    // existing palette is exchanged, not replaced, so that it can be put back
    // if the image's rename fails.
    bool exchanged = false;
    if (!tempPalette_.path().empty()) {
        bool renamed = false;
        if (overwrite_ && pathExists(finalPalette_)) {
            exchanged = renamed = platform::exchange(tempPalette_.path(), finalPalette_);
            if (!renamed && platform::isUnsupported(platform::lastError())) {
                renamed = platform::renameReplace(tempPalette_.path(), finalPalette_);
            }
        } else {
            renamed = overwrite_ ? platform::renameReplace(tempPalette_.path(), finalPalette_)
                                 : platform::renameNoReplace(tempPalette_.path(), finalPalette_);
        }
        if (!renamed) {
            return failure(finalPalette_, platform::lastError());
        }
        if (!exchanged) {
            tempPalette_.release();
        }
    }
    const bool renamed = overwrite_ ? platform::renameReplace(temp_.path(), final_)
                                    : platform::renameNoReplace(temp_.path(), final_);
    if (!renamed) {
        const int cause = platform::lastError();
        if (exchanged) {
            platform::exchange(tempPalette_.path(), finalPalette_);
        } else if (!finalPalette_.empty()) {
            platform::removeFile(finalPalette_);  // the new palette, without its image
        }
        return failure(final_, cause);
    }
    temp_.release();
    tempPalette_.remove();  // after an exchange: the old palette
    return true;
}

}  // namespace halocut
