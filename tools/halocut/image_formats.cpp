/*
 * Opens image files, tells their format from their first bytes and builds the lists of formats and
 * extensions that messages and option words need. Each list walks the table behind
 * imageio::formats() in table order and keeps the entries that pass one test; the sentence forms
 * then go through listed(), which joins them into a phrase. A new table entry therefore shows up
 * in these texts without a change here.
 */
#include "image_formats.hpp"

#include <utility>

#include "files.hpp"
#include "platform.hpp"

namespace halocut {
namespace {

// `items` as a sentence lists them: "a, b and c".
std::string listed(const std::vector<std::string>& items, std::string_view conjunction) {
    // The conjunction takes the place of the last comma: three items give "a, b or c", two give "a
    // or b", one stands bare and an empty list gives an empty string.
    std::string text;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0 && i + 1 == items.size()) {
            text += ' ';
            text += conjunction;
            text += ' ';
        } else if (i > 0) {
            text += ", ";
        }
        text += items[i];
    }
    return text;
}

std::vector<std::string> writtenNames() {
    std::vector<std::string> names;
    for (const imageio::Format& format : imageio::formats()) {
        if (format.isWritten()) {
            names.emplace_back(format.name);
        }
    }
    return names;
}

}  // namespace

std::optional<imageio::ByteSource> openImageFile(const std::string& path, std::string& error) {
    std::FILE* file = platform::openForReading(path);
    if (file == nullptr) {
        // Taken before unreadableFile() looks at the path, since calls made there could overwrite
        // the system's last error.
        const int cause = platform::lastError();
        // What the name holds instead of a regular file, in words, where
        // that is the reason ("not a regular file: a FIFO").
        const std::optional<drhalo::Error> unreadable = drhalo::unreadableFile(path);
        error = unreadable ? unreadable->describe() : platform::errorText(cause);
        return std::nullopt;
    }
    return imageio::ByteSource::file(file);
}

const imageio::Format* sniffImage(imageio::ByteSource& source) {
    return imageio::formatOfSignature(source.head(imageio::kSignatureBytes));
}

std::string formatsWritten() {
    return listed(writtenNames(), "or");
}

std::string extensionsWritten(std::string_view last) {
    std::vector<std::string> extensions;
    for (const imageio::Format& format : imageio::formats()) {
        if (format.isWritten()) {
            std::string extension = ".";
            extension += format.extension;
            extensions.push_back(std::move(extension));
        }
    }
    // Added after the table's entries, so that the conjunction lands in front of it.
    extensions.emplace_back(last);
    return listed(extensions, "or");
}

std::string formatsRead() {
    std::vector<std::string> names;
    for (const imageio::Format& format : imageio::formats()) {
        if (format.isRead()) {
            std::string name(format.name);
            // A format without variants gets no empty parentheses.
            if (!format.variants.empty()) {
                name += " (";
                name += format.variants;
                name += ')';
            }
            names.push_back(std::move(name));
        }
    }
    return listed(names, "and");
}

std::string paletteImages() {
    std::vector<std::string> names;
    for (const imageio::Format& format : imageio::formats()) {
        // An empty asPalette keeps the format out; isRead() plays no part here.
        if (!format.asPalette.empty()) {
            names.emplace_back(format.asPalette);
        }
    }
    return listed(names, "or");
}

const std::vector<std::string_view>& outputWords() {
    // Built once, on the first call, and shared by later ones. The views own no characters, so the
    // table's extension text must live as long as this list.
    static const std::vector<std::string_view> words = [] {
        std::vector<std::string_view> list;
        for (const imageio::Format& format : imageio::formats()) {
            if (format.isWritten()) {
                list.push_back(format.extension);
            }
        }
        list.push_back("cut");
        return list;
    }();
    return words;
}

std::string notInThisBuild(const imageio::Format& format) {
    return "this build of halocut has no " + std::string(format.name) + " support";
}

}  // namespace halocut
