/*
 * Wraps the host library's safe write for halocut: OutputSet forwards to drhalo::OutputFiles, and
 * both create and commit turn its errors into one printable line through outputFailure.
 */
#include "files.hpp"

#include <cstring>
#include <utility>

namespace halocut {

std::string systemError(int error) {
    // Copied into a string at once, as a later strerror call may overwrite the buffer.
    return std::strerror(error);
}

void installCleanupOnSignals() {
    platform::onTermination(platform::removeRegisteredTemporaries);
}

std::string outputFailure(const drhalo::Error& error) {
    const std::string line = error.file.empty() ? error.message : error.file + ": " + error.message;
    // Only the Exists kind gets the -f hint, since overwriting cures no other failure.
    return error.kind == drhalo::ErrorKind::Exists ? line + " (use -f to overwrite it)" : line;
}

std::optional<OutputSet> OutputSet::create(const std::string& finalPath, bool cutWithPalette, bool overwrite,
                                           std::string& error) {
    drhalo::OutputOptions options;
    options.replace = overwrite;
    auto files = drhalo::OutputFiles::create(finalPath, cutWithPalette, options);
    if (!files) {
        // `error` is written only on failure; success leaves it untouched.
        error = outputFailure(files.error());
        return std::nullopt;
    }
    return OutputSet(std::move(files.value()));
}

bool OutputSet::commit(std::string& error, bool sync) {
    const auto committed = files_.commit(sync);
    if (!committed) {
        error = outputFailure(committed.error());
        return false;
    }
    return true;
}

}  // namespace halocut
