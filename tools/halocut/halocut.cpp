// halocut: the reference host of the CUT filter. It reaches the filter
// through the host library, which loads the module installed beside the
// program the way the toolkit's file layer does and builds its records.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "cli.hpp"
#include "drhalo/colours.hpp"
#include "commands.hpp"
#include "files.hpp"
#include "image_formats.hpp"
#include "jobs.hpp"
#include "platform.hpp"
#include "thumbnail.hpp"

#ifndef HALOCUT_VERSION
// Stands in when the build defines no version; main prints it for the version option.
#define HALOCUT_VERSION "0"
#endif

namespace {

using halocut::Options;
using halocut::cli::Invocation;
using halocut::cli::kExitFileFailed;
using halocut::cli::kExitSuccess;
using halocut::cli::kExitUsage;
using halocut::cli::UsageError;

// More threads than this only wait on the disk and the kernel's locks.
constexpr unsigned kMaxJobs = 64;
// The most files that one file's work holds open at once. A conversion: the
// input (a PNG is opened twice to count its colours) or the CUT image and its
// palette, the output being written, and its folder; the last two also while
// the outputs are put in place. A probe or a check: the image and its palette.
constexpr uint64_t kOpenFilesPerConversion = 4;
constexpr uint64_t kOpenFilesPerProbe = 2;
// convert -o DIR without --to: a CUT image becomes a file of this
// extension's format, any other image a CUT image.
constexpr std::string_view kBatchOutputExtension = "png";

// Accepts plain decimal digits only: no sign, space or suffix. The limit of 19 digits, leading
// zeros included, rules out overflow, because 9999999999999999999 is below the largest uint64_t,
// 18446744073709551615. On failure the value is not to be used: "12x" leaves 12 in it, while an
// empty or too long text leaves it untouched.
bool parseCount(std::string_view text, uint64_t& value) {
    if (text.empty() || text.size() > 19) {
        return false;
    }
    value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        // Shifts the digits read so far one place up: "407" goes through 4 and 40 to 407.
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return true;
}

// An option that only sets a flag.
std::function<std::string(Invocation&, const std::string&)> setFlag(bool Options::*flag) {
    // The member pointer is captured by value, so the function can be stored in the table. The
    // empty string it returns means that the option was accepted; the handlers in the table that
    // refuse a value return the message to show instead.
    return [flag](Invocation& invocation, const std::string&) {
        invocation.options.*flag = true;
        return std::string();
    };
}

// Declared ahead because the table stores the addresses of these functions, while runHelp in turn
// calls commandTable().
int runFiles(const Invocation& invocation);
int runConvert(const Invocation& invocation);
int runThumbnail(const Invocation& invocation);
int runHelp(const Invocation& invocation);

// Every command and option of halocut. The help is printed from here, and
// the manual page and the completion are checked against that help.
const halocut::cli::Table& commandTable() {
    // The formats' lists in the lines that the parser and the completion
    // read, from the table of formats.
    static const std::string convertOne =
        "convert one image: CUT to " + halocut::formatsWritten() + "; an image to CUT";
    // Built at the first call and kept until the program ends, so pointers to its commands and
    // options, such as those that main and runHelp look up, remain valid. To add a command, give
    // it an entry here with its run function, and name it in the .commands list of the options it
    // shares.
    static const halocut::cli::Table table{
        .intro = R"(Converts Dr. Halo CUT images, with their PAL palette files, to and from PNG
and other formats, through the CUT filter module.
)",
        .epilogue = R"(A CUT image's palette is the file beside it with the same name and the
extension .PAL (or .pal). Exit status: 0 success, 1 a file failed (the
others are still done), 2 wrong usage.
)",
        .commands =
            {
                {.name = "info",
                 .forms = {{"FILE...", "describe CUT images and their palette files"}},
                 .description = R"(Probes each CUT file with the filter and prints its width, height, bits per
pixel, image size and compression, and its palette file: found, not a valid
PAL file, or missing (the grey default is used then).
)",
                 .run = runFiles},
                {.name = "convert",
                 .forms = {{"IN OUT", convertOne},
                           {"IN... -o DIR", "convert many images into the folder DIR"}},
                 .description = R"(Converts CUT images (with their palette files) to PNG, PPM, GIF or BMP, and
PNG, JPEG, GIF, BMP and PNM images to CUT, writing the palette file beside
the CUT image. An input's format goes by its content; the output's by its
extension, in any case (.cut, .png, .ppm, .gif, .bmp), or --to. IN "-" is
standard input (an image to CUT); OUT "-" is standard output: a PPM, or
another format with --to.

Images to CUT: a palette or grey image keeps its palette (or a grey
ramp), and an image of at most 256 colours keeps them exactly. An image of
more colours is reduced to 256 (or --colors N) chosen for it, dithered unless
--no-dither. --palette maps every image to one palette instead: a PAL file,
a palette PNG, a GIF, or vga. GIF: the first frame. 16-bit samples are
brought to 8 bits; transparency is dropped, with a warning.

Outputs appear only when their conversion has succeeded, and never replace
an existing file unless -f is given.
)",
                 .run = runConvert},
                {.name = "check",
                 .forms = {{"FILE...", "load CUT images in full and report any damage"}},
                 .description = R"(Loads each CUT file in full through the filter, with its palette file, and
prints "FILE: ok, ..." for a sound file, or one line on standard error that
says where and why it fails (the first bad row, a truncated file, a palette
file that is not valid). Exit status 0 only if every file is sound.
)",
                 .run = runFiles},
                {.name = "thumbnail",
                 .forms = {{"IN OUT", "a PNG thumbnail of a CUT image, for the desktop's file managers"}},
                 .description = R"(Writes a PNG of the CUT image IN at OUT, no larger than SIZE x SIZE pixels
(-s, default 128) with the image's aspect kept, in the colours of the palette
file beside IN (grey without one). Each thumbnail pixel is the mean of the
image pixels it stands for; an image no larger than SIZE keeps its size.
OUT is replaced if it exists: the desktop's thumbnailers name a scratch file
for it (halocut.thumbnailer runs "halocut thumbnail -s %s %i %o").
)",
                 .run = runThumbnail},
                {.name = "help",
                 .forms = {{"[COMMAND]", "this help, or a command's"}},
                 .description = "Prints the help of COMMAND, or without one the list of commands.\n",
                 .run = runHelp},
            },
        .options =
            {
                {.longName = "json",
                 .help = "one JSON object per file, one per line (convert and check: the rescue's report, with "
                         "--rescue)",
                 .commands = {"info", "convert", "check"},
                 .apply = setFlag(&Options::json)},
                {.longName = "rescue",
                 .help = "CUT inputs: recover what a damaged file still holds (every intact row at its place, the "
                         "pixels of a broken row up to the fault) and report it; convert writes any format, CUT "
                         "included, and check writes nothing",
                 .commands = {"convert", "check"},
                 .apply = setFlag(&Options::rescue)},
                {.longName = "fill",
                 .valueName = "N",
                 .help = "with --rescue: the palette index of the pixels no record gives, 0 to 255 (default 0)",
                 .commands = {"convert"},
                 .apply =
                     [](Invocation& invocation, const std::string& value) {
                         // The range is checked on the 64-bit value, before it is narrowed to a
                         // byte: 255 is taken and 256 refused, not wrapped to 0.
                         uint64_t index = 0;
                         if (!parseCount(value, index) || index > 255) {
                             return "--fill takes a palette index from 0 to 255, not '" + value + "'";
                         }
                         invocation.options.fill = static_cast<uint8_t>(index);
                         // Noted apart from the value because 0 is both the default and a valid
                         // index; withoutRescue needs to know whether the option was given at all.
                         invocation.fillGiven = true;
                         return std::string();
                     }},
                {.shortName = 'o',
                 .longName = "output-dir",
                 .valueName = "DIR",
                 .help = "write each output into DIR, named after its input",
                 .commands = {"convert"},
                 .apply =
                     [](Invocation& invocation, const std::string& value) {
                         // An empty name has to be refused, since planConvert takes an empty
                         // outputDirectory to mean that -o was not given.
                         invocation.outputDirectory = value;
                         return value.empty() ? std::string("-o needs a folder") : std::string();
                     }},
                {.shortName = 't',
                 .longName = "to",
                 .choices = halocut::outputWords(),
                 .help = "output format (default: by OUT's extension; with -o, PNG for a CUT input and CUT for "
                         "any other image)",
                 .commands = {"convert"},
                 .apply =
                     [](Invocation& invocation, const std::string& value) {
                         // Kept as a word, because planConvert also uses it as the extension of
                         // the outputs in a folder. Empty means that the format is chosen for each
                         // input.
                         invocation.options.to = value;
                         return std::string();
                     }},
                {.shortName = 'f',
                 .longName = "force",
                 .help = "overwrite existing outputs",
                 .commands = {"convert"},
                 .apply = setFlag(&Options::force)},
                {.longName = "max-pixels",
                 .valueName = "N",
                 .help = "refuse images of more than N pixels (default 268435456, 16384 x 16384; 0 for no limit)",
                 .commands = {"convert", "thumbnail"},
                 .apply =
                     [](Invocation& invocation, const std::string& value) {
                         // Parses straight into the option, so 0 passes and stands for no limit. A
                         // refused text may leave a partial number there, which does no harm as
                         // main then ends with a usage error.
                         return parseCount(value, invocation.options.maxPixels)
                                    ? std::string()
                                    : "--max-pixels needs a number of pixels, not '" + value + "'";
                     }},
                {.longName = "png-level",
                 .valueName = "LEVEL",
                 .help = "PNG compression: auto (the default: chosen for each part of the image, fast and no "
                         "larger than other tools' files), 0 to 9 (zlib's levels, 0 stores), or smallest (slow)",
                 .commands = {"convert"},
                 .apply =
                     [](Invocation& invocation, const std::string& value) {
                         // The accepted spellings are decided by imageio alone; the message here
                         // and the help text repeat them and must be kept in step.
                         const auto level = imageio::parseCompressionLevel(value);
                         if (!level) {
                             return "--png-level takes auto, 0 to 9 or smallest, not '" + value + "'";
                         }
                         invocation.options.compression = *level;
                         return std::string();
                     }},
                {.longName = "colors",
                 .valueName = "N",
                 .help = "to CUT: reduce an image of more than N colours to a palette of N, 2 to 256 (default "
                         "256); an image with no more keeps its colours exactly",
                 .commands = {"convert"},
                 .apply =
                     [](Invocation& invocation, const std::string& value) {
                         // Both bounds come from drhalo's constants, while the message spells them
                         // out as 2 and 256; a change to the constants has to reach the message
                         // and the help too.
                         uint64_t colours = 0;
                         if (!parseCount(value, colours) || colours < drhalo::kMinReducedColours ||
                             colours > drhalo::kMaxColours) {
                             return "--colors takes 2 to 256 colours, not '" + value + "'";
                         }
                         invocation.options.colours = static_cast<uint32_t>(colours);
                         return std::string();
                     }},
                {.longName = "dither",
                 .help = "to CUT: diffuse the error where a pixel's colour is not in the palette (the default)",
                 .commands = {"convert"},
                 .apply =
                     [](Invocation& invocation, const std::string&) {
                         // Writes the same field as --no-dither, so when both are given the one
                         // applied last holds.
                         invocation.options.dither = true;
                         return std::string();
                     }},
                {.longName = "no-dither",
                 .help = "to CUT: each pixel to the nearest colour of the palette, nothing diffused",
                 .commands = {"convert"},
                 .apply =
                     [](Invocation& invocation, const std::string&) {
                         invocation.options.dither = false;
                         return std::string();
                     }},
                {.longName = "palette",
                 .valueName = "FILE",
                 .help = "to CUT: map every image to these colours: a PAL file, a palette PNG, a GIF, or vga for "
                         "the standard 256-colour VGA palette",
                 .commands = {"convert"},
                 .apply =
                     [](Invocation& invocation, const std::string& value) {
                         // An empty value is refused because runPairs reads an empty palette as
                         // "none given" and would leave the option without effect.
                         invocation.options.palette = value;
                         return value.empty() ? std::string("--palette needs a file, or vga") : std::string();
                     }},
                {.longName = "sync",
                 .help = "make every output durable on disk before it is renamed into place (without it, only "
                         "an output that replaces a file is)",
                 .commands = {"convert"},
                 .apply = setFlag(&Options::sync)},
                {.shortName = 'j',
                 .longName = "jobs",
                 .valueName = "N",
                 .help = "work on N files at a time (default: the processors halocut may run on)",
                 .commands = {"info", "convert", "check"},
                 .apply =
                     [](Invocation& invocation, const std::string& value) {
                         // Zero is refused, since a job count of 0 in the invocation means that
                         // the option was not given and makes runPairs use its default.
                         uint64_t jobs = 0;
                         if (!parseCount(value, jobs) || jobs == 0) {
                             return "--jobs needs a number of at least 1, not '" + value + "'";
                         }
                         // A larger number is lowered without a message: 500 becomes 64. The
                         // minimum is taken in 64 bits, so a value such as 4294967297 also becomes
                         // 64 and does not wrap to 1.
                         invocation.jobs = static_cast<unsigned>(std::min<uint64_t>(jobs, kMaxJobs));
                         return std::string();
                     }},
                {.shortName = 's',
                 .longName = "size",
                 .valueName = "SIZE",
                 .help = "the thumbnail's longest side in pixels, 1 to 4096 (default 128)",
                 .commands = {"thumbnail"},
                 .apply =
                     [](Invocation& invocation, const std::string& value) {
                         // Checked as a 64-bit number before it is narrowed, so a huge value is
                         // refused and cannot wrap into the permitted range.
                         uint64_t size = 0;
                         if (!parseCount(value, size) || size == 0 || size > halocut::kMaxThumbnailSize) {
                             return "--size needs a number of pixels from 1 to 4096, not '" + value + "'";
                         }
                         invocation.options.thumbnailSize = static_cast<uint32_t>(size);
                         return std::string();
                     }},
                {.shortName = 'q',
                 .longName = "quiet",
                 .help = "no progress bar, notes or warnings",
                 .commands = {"info", "convert", "check", "thumbnail"},
                 .apply = setFlag(&Options::quiet)},
                {.shortName = 'h',
                 .longName = "help",
                 .help = "this help",
                 .apply =
                     [](Invocation& invocation, const std::string&) {
                         // Only noted here; main prints the help once parseArguments has reported
                         // no error.
                         invocation.help = true;
                         return std::string();
                     }},
            },
        .mainOptions =
            {
                {.shortName = 'h', .longName = "help", .help = "this help; halocut help COMMAND for a command's"},
                {.shortName = 'V', .longName = "version", .help = "the version"},
            },
    };
    return table;
}

// One job for each usable core, up to kMaxJobs. runPairs also takes this number as the budget of
// threads that it shares out for compression.
unsigned defaultJobs() {
    return std::min(halocut::platform::usableCores(), kMaxJobs);
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Pairs each input of convert with its output, or says why the operands are wrong.
std::variant<Pairs, UsageError> planConvert(const Invocation& line) {
    const auto wrong = [](std::string message) { return UsageError{"convert", std::move(message)}; };
    // A copy, because a folder given as the last operand is taken off the list below, and the
    // invocation itself is const.
    std::vector<std::string> files = line.files;
    std::string outputDirectory = line.outputDirectory;
    // Looks for a folder only when there are at least two operands, so a lone folder is never
    // taken for the destination with nothing to convert. "-" means standard output and is not
    // looked up. With an existing folder out, "a.cut b.cut out" becomes two inputs for out.
    if (outputDirectory.empty() && files.size() >= 2 && files.back() != "-" && halocut::isDirectory(files.back())) {
        // As cp and mv do: a last argument that is a folder receives the rest.
        outputDirectory = files.back();
        // At least one input is left after this, because the branch needs two operands to begin
        // with.
        files.pop_back();
    }
    Pairs pairs;
    // Without a folder there is exactly one pair. Three or more operands get the hint about -o,
    // since they most likely name many inputs.
    if (outputDirectory.empty()) {
        if (files.size() != 2) {
            return wrong(files.size() < 2 ? "convert needs an input and an output"
                                          : "convert takes one input and one output; use -o DIR for many inputs");
        }
        pairs.emplace_back(files[0], files[1]);
        return pairs;
    }
    // Only an explicit -o with no operands gets here with an empty list.
    if (files.empty()) {
        return wrong("convert -o DIR needs at least one input");
    }
    // The name is not empty at this point, so back() is valid. "out" becomes "out/", while "out/"
    // stays as it is.
    if (!halocut::platform::isSeparator(outputDirectory.back())) {
        outputDirectory += '/';
    }
    for (const std::string& input : files) {
        // Each output is named after its input, and standard input has no name to offer.
        if (input == "-") {
            return wrong("the inputs must be files, not standard input");
        }
        // Decided anew for each input, so that without --to one batch can go both ways: images to
        // CUT and CUT images to PNG. With --to ppm every output ends in .ppm, whatever its input
        // is.
        std::string format = line.options.to;
        if (format.empty()) {
            format = halocut::isImageToConvert(input) ? "cut" : std::string(kBatchOutputExtension);
        }
        pairs.emplace_back(input, outputDirectory + halocut::baseNameOf(input) + "." + format);
    }
    return pairs;
}

// Does the command's work on each pair (input, output) through the module,
// `jobs` at a time, and prints the reports in order.
int runPairs(const Invocation& line, const Pairs& pairs) {
    // As many files at a time as the limit on open files allows, so that a
    // batch runs slower under a low limit, never fails for it; raised first,
    // since loading the module opens files too.
    halocut::platform::raiseOpenFileLimit();
    halocut::platform::keepFreedMemory();
    // The module installed beside the program, as the host library finds it.
    const auto module = drhalo::Module::load();
    // Without the module no file can be worked on, so the run ends here with one message instead
    // of one for each input.
    if (!module) {
        std::fprintf(stderr, "halocut: %s\n", module.error().describe().c_str());
        return kExitFileFailed;
    }
    halocut::installCleanupOnSignals();

    // Two inputs of the same name would race for one output.
    std::map<std::string, std::size_t> firstWithOutput;
    // Remembers for each output the first pair that claims it, as try_emplace leaves an existing
    // entry alone. If pairs 0 and 3 both name out/x.png, the map holds 0, and pair 3 is refused
    // later. Empty outputs (info and check) and "-" name no file and are left out.
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        if (!pairs[i].second.empty() && pairs[i].second != "-") {
            firstWithOutput.try_emplace(pairs[i].second, i);
        }
    }
    // The bar is for batches only, and only where standard error is a terminal, so that redirected
    // output stays free of it.
    const bool progress = !line.options.quiet && pairs.size() > 1 && halocut::platform::isTerminal(stderr);
    unsigned jobs = line.jobs != 0 ? line.jobs : defaultJobs();
    const bool onlyReads = line.command == "info" || line.command == "check";
    const uint64_t filesPerJob = onlyReads ? kOpenFilesPerProbe : kOpenFilesPerConversion;
    // May be empty when the number is not known; the job count is then left alone and tooFewFiles
    // is false.
    const auto filesLeft = halocut::platform::openFilesLeft();
    const bool tooFewFiles = filesLeft && *filesLeft < filesPerJob;
    if (filesLeft) {
        // With 30 files left and 4 needed per conversion, 30 / 4 gives at most 7 jobs. With 3 left
        // the quotient is 0 and is raised to 1; tooFewFiles then makes each file report the
        // shortage. The clamp requires jobs to be at least 1.
        jobs = static_cast<unsigned>(std::clamp<uint64_t>(*filesLeft / filesPerJob, 1, jobs));
    }
    // A copy, since the palette's colours and the thread count are added to it. Only convertFile
    // receives it; info and check get the options as they were parsed.
    Options options = line.options;
    // The palette is loaded once, before any work starts, and shared read-only by all conversions.
    // If it cannot be loaded the whole batch ends, because every image would need it.
    if (!options.palette.empty()) {
        std::string error;
        auto colours = halocut::loadFixedPalette(module.value(), options.palette, error);
        if (!colours) {
            std::fprintf(stderr, "halocut: %s\n", error.c_str());
            return kExitFileFailed;
        }
        options.fixedPalette = std::make_shared<const std::vector<drhalo::Colour>>(std::move(*colours));
    }
    // The cores that the files at work leave over compress each output.
    options.compressionThreads = std::max(1u, defaultJobs() / static_cast<unsigned>(std::min<std::size_t>(jobs, pairs.size())));
    // The callback may run for several pairs at once. It reads the captured locals without
    // changing them and returns its text in a Report instead of printing, which is what allows the
    // reports to come out in order. The locals are captured by reference and must outlive runAll.
    const std::size_t failed = halocut::runAll(pairs.size(), jobs, progress, [&](std::size_t i) {
        const auto& [input, output] = pairs[i];
        // Tested before any file is opened. filesLeft has a value here, because tooFewFiles is
        // true only when it does.
        if (tooFewFiles) {
            halocut::Report report;
            report.err = "halocut: " + input + ": too few open files allowed: the limit is " +
                         std::to_string(halocut::platform::openFileLimit().value_or(0)) + ", " +
                         std::to_string(*filesLeft) + " of them free, and " + line.command + " needs " +
                         std::to_string(filesPerJob) + " (raise the limit with ulimit -n)\n";
            report.failed = true;
            return report;
        }
        if (line.command == "info") {
            return halocut::infoFile(module.value(), input, line.options);
        }
        if (line.command == "check") {
            return halocut::checkFile(module.value(), input, line.options);
        }
        // Only the later claimants of an output fail; the pair that came first finds its own index
        // and goes on to be converted. "-" is never in the map, so it passes.
        if (const auto first = firstWithOutput.find(output); first != firstWithOutput.end() && first->second != i) {
            halocut::Report report;
            report.err = "halocut: " + input + ": its output " + output + " is also the output of " +
                         pairs[first->second].first + "\n";
            report.failed = true;
            return report;
        }
        return halocut::convertFile(module.value(), input, output, options);
    });
    // One failed file is enough for the failure status, though the others have been worked on too.
    return failed == 0 ? kExitSuccess : kExitFileFailed;
}

// The options that only a rescue gives a meaning to, without --rescue.
std::optional<UsageError> withoutRescue(const Invocation& line) {
    // info is let through because its --json works without a rescue, and --fill is not among its
    // options.
    if (line.options.rescue || line.command == "info") {
        return std::nullopt;
    }
    // Asks whether the option was given, not what it holds, so that "--fill 0" is reported as
    // well.
    if (line.fillGiven) {
        return UsageError{line.command, "--fill needs --rescue"};
    }
    if (line.options.json) {
        return UsageError{line.command, "unknown option '--json' (" + line.command + " takes it with --rescue)"};
    }
    return std::nullopt;
}

// info and check: each file on its own.
int runFiles(const Invocation& line) {
    // Serves both info and check; line.command supplies the name for the messages, and runPairs
    // uses it to choose the work.
    if (line.files.empty()) {
        return halocut::cli::reportUsageError({line.command, line.command + " needs at least one file"});
    }
    if (const auto wrong = withoutRescue(line)) {
        return halocut::cli::reportUsageError(*wrong);
    }
    // The empty output marks a pair that writes nothing, and keeps it out of the search for
    // colliding outputs.
    Pairs pairs;
    for (const std::string& file : line.files) {
        pairs.emplace_back(file, std::string());
    }
    return runPairs(line, pairs);
}

// Goes from the cheapest check to the dearest: the options, the operands, the folder, and only
// then the module and the files. Wrong usage is therefore reported before anything is loaded or
// written.
int runConvert(const Invocation& line) {
    if (const auto wrong = withoutRescue(line)) {
        return halocut::cli::reportUsageError(*wrong);
    }
    auto planned = planConvert(line);
    if (const auto* wrong = std::get_if<UsageError>(&planned)) {
        return halocut::cli::reportUsageError(*wrong);
    }
    // Concerns only a folder given with -o. One given as the last operand has already been found
    // to exist by planConvert and leaves line.outputDirectory empty.
    if (!line.outputDirectory.empty() && !halocut::isDirectory(line.outputDirectory)) {
        // Said once, not once for each input.
        std::fprintf(stderr, "halocut: %s: no such folder\n", line.outputDirectory.c_str());
        // The command line itself is well formed, so this is status 1, a failure, and not the
        // usage status 2.
        return kExitFileFailed;
    }
    // The error alternative has returned above, so the variant holds pairs and std::get cannot
    // throw.
    return runPairs(line, std::get<Pairs>(planned));
}

// Does its single file on the calling thread, without runPairs: the job count, the progress bar
// and the division of open files play no part here.
int runThumbnail(const Invocation& line) {
    if (line.files.size() != 2) {
        return halocut::cli::reportUsageError({"thumbnail", "thumbnail needs an input and an output"});
    }
    // The count was checked first, so both operands exist. "-" is refused here, unlike in convert,
    // where it stands for a standard stream.
    if (line.files[0] == "-" || line.files[1] == "-") {
        return halocut::cli::reportUsageError(
            {"thumbnail", "thumbnail reads and writes files, not standard input or output"});
    }
    // Has to come before thumbnailFile, which may be interrupted while it is writing its output.
    halocut::installCleanupOnSignals();
    const halocut::Report report =
        halocut::thumbnailFile(line.files[0], line.files[1], line.options.thumbnailSize, line.options);
    // Both texts are printed whether or not the work failed, each to its own stream.
    std::fputs(report.out.c_str(), stdout);
    std::fputs(report.err.c_str(), stderr);
    return report.failed ? kExitFileFailed : kExitSuccess;
}

// With no operand it prints the general help, with one the help of that command; more than one is
// wrong usage.
int runHelp(const Invocation& line) {
    const halocut::cli::Table& table = commandTable();
    if (line.files.empty()) {
        std::fputs(halocut::cli::mainHelp(table).c_str(), stdout);
        return kExitSuccess;
    }
    if (line.files.size() > 1) {
        return halocut::cli::reportUsageError({"help", "help takes one command"});
    }
    const halocut::cli::Command* topic = halocut::cli::findCommand(table, line.files[0]);
    if (topic == nullptr) {
        // The command field stays empty because the word names no command whose usage could be
        // referred to.
        return halocut::cli::reportUsageError(
            {"", halocut::cli::unknownCommandMessage(table, line.files[0], "no command")});
    }
    std::fputs(halocut::cli::commandHelp(table, *topic).c_str(), stdout);
    return kExitSuccess;
}

}  // namespace

// Settles the first word before anything else: a main option such as --version is answered at
// once, otherwise the word must be a command, and the rest of the line is parsed by that command's
// options. Help and version end with status 0, anything that cannot be understood with the usage
// status.
int main(int argc, char** argv) {
    // The arguments in UTF-8 whatever the system's own form.
    std::vector<std::string> arguments = halocut::platform::arguments(argc, argv);
    const halocut::cli::Table& table = commandTable();
    // Help that nobody asked for goes to standard error with the usage status; help that was asked
    // for goes to standard output with status 0.
    if (arguments.size() < 2) {
        std::fputs(halocut::cli::mainHelp(table).c_str(), stderr);
        return kExitUsage;
    }
    const std::string& word = arguments[1];
    // Only the first word is looked up among the main options; those after a command belong to
    // that command.
    if (const halocut::cli::Option* option = halocut::cli::findMainOption(table, word)) {
        // The table lists just two main options, help and version, so the other branch is the
        // help. A third one would need its own test here.
        if (option->longName == "version") {
            std::printf("halocut %s\n", HALOCUT_VERSION);
        } else {
            std::fputs(halocut::cli::mainHelp(table).c_str(), stdout);
        }
        return kExitSuccess;
    }
    const halocut::cli::Command* command = halocut::cli::findCommand(table, word);
    if (command == nullptr) {
        return halocut::cli::reportUsageError({"", halocut::cli::unknownCommandMessage(table, word, "unknown command")});
    }
    // Starts from the defaults. parseArguments also has to record the command's name, because the
    // run functions read it from the invocation and nothing here sets it.
    Invocation invocation;
    // There are at least two arguments at this point, so begin() + 2 is valid; with exactly two
    // the command gets an empty list.
    if (const auto wrong = halocut::cli::parseArguments(
            table, *command, std::vector<std::string>(arguments.begin() + 2, arguments.end()), invocation)) {
        return halocut::cli::reportUsageError(*wrong);
    }
    // Comes before the run function, which would otherwise complain of missing operands: "halocut
    // convert -h" prints the help.
    if (invocation.help) {
        std::fputs(halocut::cli::commandHelp(table, *command).c_str(), stdout);
        return kExitSuccess;
    }
    const int status = command->run(invocation);
    // Reached only after a command has run; the returns above leave without it. The status is
    // already fixed by then.
    halocut::platform::awaitTermination();
    return status;
}
