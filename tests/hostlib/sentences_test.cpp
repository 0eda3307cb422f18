// Every sentence the host library says of a CUT file, kept as it is: the
// probe, the row-by-row load and the partial load of every file of the
// fuzz corpora that hold CUT files, and of the damaged-file sweeps (every
// truncation of small sound files, and each of their bytes set to every
// other value), in memory and on disk. Each case's outcomes are kept as a
// digest in sentences.digests beside this file: a change of wording or of
// kind shows here, case by case, with what the case says now. Where it is
// meant (or a seed is added), HALO_SENTENCES_WRITE=FOLDER writes the
// digests to commit and the whole listing, to compare with the one a build
// before the change writes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "drhalo/host.hpp"
#include "toolkit.hpp"

namespace {

namespace fs = std::filesystem;
using halotest::Bytes;
using halotest::CutBuilder;

struct Variant {
    std::string name;
    Bytes bytes;
};

// The small sound files of the filter's and the desktop's sweeps: between
// them every kind of packet, a short row and a row of the terminator alone.
std::vector<Variant> soundFiles() {
    return {
        {"3x2", CutBuilder(3, 2).row({0x82, 0x05, 0x81, 0x06, 0x00}).row({0x03, 0x07, 0x08, 0x09, 0x00}).bytes()},
        {"5x3", CutBuilder(5, 3)
                    .row({0x83, 0x01, 0x02, 0x02, 0x03, 0x00})
                    .row({0x81, 0x07, 0x80, 0x09, 0x80})
                    .row({0x05, 0x09, 0x08, 0x07, 0x06, 0x05, 0x00, 0x00})
                    .bytes()},
        {"4x1", CutBuilder(4, 1).row({0x02, 0x01, 0x02, 0x82, 0x03, 0x00}).bytes()},
        {"2x3", CutBuilder(2, 3).row({0x02, 0x0A, 0x0B, 0x00}).row({0x80}).row({0x82, 0x0C, 0x00}).bytes()},
        {"7x3", CutBuilder(7, 3)
                    .row({0x87, 0x09, 0x00})
                    .row({0x07, 0x0E, 0x1B, 0x28, 0x35, 0x42, 0x4F, 0x5C, 0x00})
                    .row({0x07, 0x69, 0x76, 0x83, 0x90, 0x9D, 0xAA, 0xB7, 0x00})
                    .bytes()},
    };
}

// "ok ..." or the Error as a caller sees it: kind, code, row, the file it
// is about and the sentence with the code's name.
std::string errorText(const drhalo::Error& error) {
    std::string text = "kind " + std::to_string(static_cast<int>(error.kind)) + " code " +
                       std::to_string(error.code);
    if (error.row) {
        text += " row " + std::to_string(*error.row);
    }
    if (!error.file.empty()) {
        text += " about " + fs::path(error.file).filename().string();
    }
    return text + ": " + error.describe();
}

std::string outcomes(const drhalo::Source& source) {
    const drhalo::Module& module = halotest::Module::host();
    drhalo::LoadOptions options;
    options.maxPixels = 1u << 20;
    std::string line;

    const drhalo::Result<drhalo::Info> probed = drhalo::probe(module, source);
    line += probed ? "probe ok " + std::to_string(probed->width) + "x" + std::to_string(probed->height) + " " +
                         std::to_string(probed->imageSize) + " " + drhalo::statusWord(probed->paletteStatus)
                   : "probe " + errorText(probed.error());

    uint32_t begun = 0;
    uint32_t rows = 0;
    const drhalo::Result<uint32_t> loaded = drhalo::load(
        module, source, options, [&](const drhalo::Info&, const drhalo::Colours&) { return ++begun > 0; },
        [&](uint32_t, std::span<const uint8_t>) { return ++rows > 0; });
    line += " | load " + std::to_string(begun) + " " + std::to_string(rows) + " " +
            (loaded ? "ok " + std::to_string(loaded.value()) : errorText(loaded.error()));

    options.keepPartial = true;
    const drhalo::Result<drhalo::Image> partial = drhalo::loadImage(module, source, options);
    line += " | partial ";
    if (partial) {
        line += "ok " + std::to_string(partial->rowsLoaded) + "/" + std::to_string(partial->height);
        if (partial->damage) {
            line += " damage " + errorText(*partial->damage);
        }
    } else {
        line += errorText(partial.error());
    }
    return line;
}

// The outcomes of `bytes` in memory and, with `onDisk`, as a file.
std::string describeBytes(const Bytes& bytes, const halotest::TempDir& folder, bool onDisk) {
    std::string line = "memory: " + outcomes(drhalo::Source::memory(bytes));
    if (onDisk) {
        const fs::path path = folder / "image.cut";
        halotest::writeFileBytes(path, bytes);
        line += "\n  file: " + outcomes(drhalo::Source::file(path.string()));
    }
    return line;
}

std::string hex(unsigned value) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    return {kDigits[(value >> 4) & 0xF], kDigits[value & 0xF]};
}

// "00-7F,81,83-FF".
std::string ranges(const std::vector<unsigned>& values) {
    std::string text;
    for (std::size_t i = 0; i < values.size();) {
        std::size_t j = i;
        while (j + 1 < values.size() && values[j + 1] == values[j] + 1) {
            ++j;
        }
        text += (text.empty() ? "" : ",") + hex(values[i]) + (j > i ? "-" + hex(values[j]) : "");
        i = j + 1;
    }
    return text;
}

// Every case by its name, with its outcomes.
using Listing = std::vector<std::pair<std::string, std::string>>;

Listing listing() {
    Listing cases;
    const halotest::TempDir scratch;
    // The corpora's files, by name: each a CUT file as it stands (the host
    // harness's trailing option bytes read as part of it).
    for (const char* corpus : {"host_load", "load", "info"}) {
        std::vector<fs::path> files;
        const fs::path folder = fs::path(HALO_SOURCE_DIR) / "fuzz" / "corpus" / corpus;
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            if (entry.is_regular_file()) {
                files.push_back(entry.path());
            }
        }
        std::sort(files.begin(), files.end());
        for (const fs::path& file : files) {
            cases.emplace_back(std::string(corpus) + "/" + file.lexically_relative(folder).generic_string(),
                               describeBytes(halotest::readFileBytes(file), scratch, true));
        }
    }
    for (const Variant& sound : soundFiles()) {
        cases.emplace_back(sound.name + " sound", describeBytes(sound.bytes, scratch, true));
        for (std::size_t length = 0; length < sound.bytes.size(); ++length) {
            const Bytes cut(sound.bytes.begin(), sound.bytes.begin() + static_cast<std::ptrdiff_t>(length));
            cases.emplace_back(sound.name + " first " + std::to_string(length) + " bytes",
                               describeBytes(cut, scratch, true));
        }
        // Each byte set to every other value, the values that give the same
        // outcomes together.
        for (std::size_t at = 0; at < sound.bytes.size(); ++at) {
            std::map<std::string, std::vector<unsigned>> byOutcome;
            for (unsigned value = 0; value < 256; ++value) {
                if (value == sound.bytes[at]) {
                    continue;
                }
                Bytes changed = sound.bytes;
                changed[at] = static_cast<uint8_t>(value);
                byOutcome[describeBytes(changed, scratch, false)].push_back(value);
            }
            std::vector<std::string> lines;
            for (const auto& [outcome, values] : byOutcome) {
                lines.push_back(ranges(values) + ": " + outcome);
            }
            std::sort(lines.begin(), lines.end());
            std::string text;
            for (const std::string& line : lines) {
                text += (text.empty() ? "" : "\n") + line;
            }
            cases.emplace_back(sound.name + " byte " + std::to_string(at), text);
        }
    }
    return cases;
}

// FNV-1a, 64 bits, in hex: a case's outcomes, short enough to keep.
std::string digest(const std::string& text) {
    uint64_t hash = 0xcbf29ce484222325u;
    for (const char c : text) {
        hash = (hash ^ static_cast<uint8_t>(c)) * 0x100000001b3u;
    }
    std::string out;
    for (int shift = 60; shift >= 0; shift -= 4) {
        out.push_back("0123456789abcdef"[(hash >> shift) & 0xF]);
    }
    return out;
}

TEST(Sentences, EveryFileOfTheCorporaAndTheSweepsSaysWhatItSaid) {
    const Listing made = listing();
    std::string digests;
    for (const auto& [name, text] : made) {
        digests += name + "\t" + digest(text) + "\n";
    }
    if (const char* target = std::getenv("HALO_SENTENCES_WRITE")) {
        std::ofstream whole(fs::path(target) / "sentences.txt", std::ios::binary);
        for (const auto& [name, text] : made) {
            whole << name << "\n  " << text << "\n";
        }
        std::ofstream(fs::path(target) / "sentences.digests", std::ios::binary) << digests;
    }
    const fs::path keptPath = fs::path(HALO_SOURCE_DIR) / "tests" / "hostlib" / "sentences.digests";
    std::ifstream kept(keptPath, std::ios::binary);
    ASSERT_TRUE(kept) << "no " << keptPath << ": write it with HALO_SENTENCES_WRITE=FOLDER";
    std::map<std::string, std::string> want;
    for (std::string line; std::getline(kept, line);) {
        const std::size_t tab = line.find('\t');
        want[line.substr(0, tab)] = tab == std::string::npos ? "" : line.substr(tab + 1);
    }
    for (const auto& [name, text] : made) {
        const auto found = want.find(name);
        if (found == want.end()) {
            ADD_FAILURE() << name << " is new:\n  " << text;
        } else {
            EXPECT_EQ(found->second, digest(text)) << name << " says now:\n  " << text;
            want.erase(found);
        }
    }
    for (const auto& [name, kept] : want) {
        ADD_FAILURE() << name << " is kept in sentences.digests but was not made";
    }
}

}  // namespace
