// halocut: the reference host of the CUT filter. It loads the module the way
// the toolkit's file layer does, by dlopen and dlsym of its exports, and talks
// to it only through the packed host records and callbacks.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "commands.hpp"
#include "files.hpp"
#include "filter_host.hpp"
#include "jobs.hpp"
#include "platform.hpp"

#ifndef HALOCUT_VERSION
#define HALOCUT_VERSION "0"
#endif

namespace {

using halocut::Options;

constexpr int kExitSuccess = 0;
constexpr int kExitFileFailed = 1;
constexpr int kExitUsage = 2;
// More threads than this only wait on the disk and the kernel's locks.
constexpr unsigned kMaxJobs = 64;

constexpr const char* kMainHelp = R"(Usage: halocut COMMAND [OPTIONS] FILE...

Converts Dr. Halo CUT images, with their PAL palette files, to and from PNG,
through the CUT filter module.

Commands:
  info FILE...           describe CUT images and their palette files
  convert IN OUT         convert one image: CUT to PNG or PPM, PNG to CUT
  convert IN... -o DIR   convert many images into the folder DIR
  check FILE...          load CUT images in full and report any damage

Options:
  -h, --help             this help; halocut COMMAND --help for a command's
  --version              the version

A CUT image's palette is the file beside it with the same name and the
extension .PAL (or .pal). Exit status: 0 success, 1 a file failed (the
others are still done), 2 wrong usage.
)";

constexpr const char* kInfoHelp = R"(Usage: halocut info [OPTIONS] FILE...

Probes each CUT file with the filter and prints its width, height, bits per
pixel, image size and compression, and its palette file: found, not a valid
PAL file, or missing (the grey default is used then).

Options:
  --json                 one JSON object per file, one per line
  -j, --jobs N           probe N files at a time (default: the number of cores)
  -q, --quiet            no progress bar
  -h, --help             this help
)";

constexpr const char* kConvertHelp = R"(Usage: halocut convert [OPTIONS] IN OUT
       halocut convert [OPTIONS] IN... -o DIR

Converts CUT images (with their palette files) to PNG or PPM, and PNG
images to CUT, writing the palette file beside the CUT image. Formats go by
extension, in any case: .cut, .png, .ppm. OUT "-" is standard output: a PPM,
or a PNG with --to png.

PNG input: palette images of any bit depth; greyscale of 1 to 16 bits (as a
grey palette); RGB and RGBA with at most 256 distinct colours. 16-bit
channels are reduced to 8 bits; transparency is dropped, with a warning.

Outputs appear only when their conversion has succeeded, and never replace
an existing file unless -f is given.

Options:
  -o, --output-dir DIR   write each output into DIR, named after its input
  -t, --to FORMAT        output format: png, ppm or cut (default: by OUT's
                         extension; with -o, PNG for a CUT input and CUT
                         for a PNG input)
  -f, --force            overwrite existing outputs
  --max-pixels N         refuse images of more than N pixels (default
                         268435456, 16384 x 16384; 0 for no limit)
  -j, --jobs N           convert N files at a time (default: the number of cores)
  -q, --quiet            no progress bar, notes or warnings
  -h, --help             this help
)";

constexpr const char* kCheckHelp = R"(Usage: halocut check [OPTIONS] FILE...

Loads each CUT file in full through the filter, with its palette file, and
prints "FILE: ok, ..." for a sound file, or one line on standard error that
says where and why it fails (the first bad row, a truncated file, a palette
file that is not valid). Exit status 0 only if every file is sound.

Options:
  -j, --jobs N           check N files at a time (default: the number of cores)
  -q, --quiet            no progress bar
  -h, --help             this help
)";

struct CommandLine {
    std::string command;
    Options options;
    std::vector<std::string> files;
    std::string outputDirectory;
    unsigned jobs = 0;
    bool help = false;
};

int usageError(const std::string& command, const std::string& message) {
    std::fprintf(stderr, "halocut: %s\n", message.c_str());
    std::fprintf(stderr, "Try 'halocut %s--help' for more information.\n",
                 command.empty() ? "" : (command + " ").c_str());
    return kExitUsage;
}

bool parseCount(std::string_view text, uint64_t& value) {
    if (text.empty() || text.size() > 19) {
        return false;
    }
    value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return true;
}

// Parses what follows the command. Nothing, after printing the reason, on
// wrong usage.
std::optional<CommandLine> parse(const std::string& command, int argc, char** argv) {
    CommandLine line;
    line.command = command;
    const bool isConvert = command == "convert";
    bool optionsEnded = false;
    for (int i = 2; i < argc; ++i) {
        std::string argument = argv[i];
        if (optionsEnded || argument == "-" || argument.empty() || argument[0] != '-') {
            line.files.push_back(argument);
            continue;
        }
        if (argument == "--") {
            optionsEnded = true;
            continue;
        }
        std::string value;
        bool hasValue = false;
        if (argument.rfind("--", 0) == 0) {
            if (const std::size_t equals = argument.find('='); equals != std::string::npos) {
                value = argument.substr(equals + 1);
                argument.resize(equals);
                hasValue = true;
            }
        } else if (argument.size() > 2) {
            value = argument.substr(2);  // -j4, -oDIR
            argument.resize(2);
            hasValue = true;
        }
        const auto takeValue = [&](std::string& out) {
            if (hasValue) {
                out = value;
                return true;
            }
            if (i + 1 >= argc) {
                usageError(command, "option " + argument + " needs a value");
                return false;
            }
            out = argv[++i];
            return true;
        };
        const auto flag = [&](bool& out) {
            if (hasValue) {
                usageError(command, "option " + argument + " takes no value");
                return false;
            }
            out = true;
            return true;
        };
        if (argument == "-h" || argument == "--help") {
            line.help = true;
        } else if (argument == "-q" || argument == "--quiet") {
            if (!flag(line.options.quiet)) {
                return std::nullopt;
            }
        } else if (argument == "-j" || argument == "--jobs") {
            std::string text;
            uint64_t jobs = 0;
            if (!takeValue(text)) {
                return std::nullopt;
            }
            if (!parseCount(text, jobs) || jobs == 0) {
                usageError(command, "--jobs needs a number of at least 1, not '" + text + "'");
                return std::nullopt;
            }
            line.jobs = static_cast<unsigned>(std::min<uint64_t>(jobs, kMaxJobs));
        } else if (command == "info" && argument == "--json") {
            if (!flag(line.options.json)) {
                return std::nullopt;
            }
        } else if (isConvert && (argument == "-f" || argument == "--force")) {
            if (!flag(line.options.force)) {
                return std::nullopt;
            }
        } else if (isConvert && (argument == "-o" || argument == "--output-dir")) {
            if (!takeValue(line.outputDirectory)) {
                return std::nullopt;
            }
            if (line.outputDirectory.empty()) {
                usageError(command, "-o needs a folder");
                return std::nullopt;
            }
        } else if (isConvert && (argument == "-t" || argument == "--to")) {
            if (!takeValue(line.options.to)) {
                return std::nullopt;
            }
            for (char& c : line.options.to) {
                c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
            }
            if (line.options.to != "png" && line.options.to != "ppm" && line.options.to != "cut") {
                usageError(command, "--to takes png, ppm or cut, not '" + line.options.to + "'");
                return std::nullopt;
            }
        } else if (isConvert && argument == "--max-pixels") {
            std::string text;
            if (!takeValue(text)) {
                return std::nullopt;
            }
            if (!parseCount(text, line.options.maxPixels)) {
                usageError(command, "--max-pixels needs a number of pixels, not '" + text + "'");
                return std::nullopt;
            }
        } else {
            usageError(command, "unknown option '" + argument + "'");
            return std::nullopt;
        }
    }
    return line;
}

unsigned defaultJobs() {
    const unsigned cores = std::thread::hardware_concurrency();
    return cores == 0 ? 1 : std::min(cores, kMaxJobs);
}

std::optional<std::vector<std::pair<std::string, std::string>>> planPairs(const CommandLine& line);

// Pairs each input with its output. Nothing, after printing the reason, on
// wrong usage.
std::optional<std::vector<std::pair<std::string, std::string>>> plan(const CommandLine& line) {
    std::vector<std::pair<std::string, std::string>> pairs;
    CommandLine resolved = line;
    if (resolved.outputDirectory.empty() && resolved.files.size() >= 2 && resolved.files.back() != "-" &&
        halocut::isDirectory(resolved.files.back())) {
        // As cp and mv do: a last argument that is a folder receives the rest.
        resolved.outputDirectory = resolved.files.back();
        resolved.files.pop_back();
    }
    return planPairs(resolved);
}

std::optional<std::vector<std::pair<std::string, std::string>>> planPairs(const CommandLine& line) {
    std::vector<std::pair<std::string, std::string>> pairs;
    if (line.outputDirectory.empty()) {
        if (line.files.size() != 2) {
            usageError("convert", line.files.size() < 2 ? "convert needs an input and an output"
                                                        : "convert takes one input and one output; use -o DIR "
                                                          "for many inputs");
            return std::nullopt;
        }
        if (line.files[0] == "-") {
            usageError("convert", "the input must be a file, not standard input");
            return std::nullopt;
        }
        pairs.emplace_back(line.files[0], line.files[1]);
        return pairs;
    }
    if (line.files.empty()) {
        usageError("convert", "convert -o DIR needs at least one input");
        return std::nullopt;
    }
    std::string folder = line.outputDirectory;
    if (!halocut::platform::isSeparator(folder.back())) {
        folder += '/';
    }
    for (const std::string& input : line.files) {
        if (input == "-") {
            usageError("convert", "the inputs must be files, not standard input");
            return std::nullopt;
        }
        std::string format = line.options.to;
        if (format.empty()) {
            format = halocut::lowerExtension(input) == "png" ? "cut" : "png";
        }
        pairs.emplace_back(input, folder + halocut::baseNameOf(input) + "." + format);
    }
    return pairs;
}

}  // namespace

int main(int argc, char** argv) {
    // The arguments in UTF-8 whatever the system's own form, for the parser
    // as argv.
    std::vector<std::string> arguments = halocut::platform::arguments(argc, argv);
    std::vector<char*> pointers;
    for (std::string& argument : arguments) {
        pointers.push_back(argument.data());
    }
    pointers.push_back(nullptr);
    argc = static_cast<int>(arguments.size());
    argv = pointers.data();
    if (argc < 2) {
        std::fputs(kMainHelp, stderr);
        return kExitUsage;
    }
    const std::string command = argv[1];
    if (command == "-h" || command == "--help" || command == "help") {
        if (command == "help" && argc > 2) {
            const std::string topic = argv[2];
            const char* text = topic == "info"      ? kInfoHelp
                               : topic == "convert" ? kConvertHelp
                               : topic == "check"   ? kCheckHelp
                                                    : nullptr;
            if (text == nullptr) {
                return usageError("", "no command '" + topic + "'");
            }
            std::fputs(text, stdout);
            return kExitSuccess;
        }
        std::fputs(kMainHelp, stdout);
        return kExitSuccess;
    }
    if (command == "--version" || command == "-V") {
        std::printf("halocut %s\n", HALOCUT_VERSION);
        return kExitSuccess;
    }
    const char* help = command == "info"      ? kInfoHelp
                       : command == "convert" ? kConvertHelp
                       : command == "check"   ? kCheckHelp
                                              : nullptr;
    if (help == nullptr) {
        return usageError("", "unknown command '" + command + "'");
    }
    const auto line = parse(command, argc, argv);
    if (!line) {
        return kExitUsage;
    }
    if (line->help) {
        std::fputs(help, stdout);
        return kExitSuccess;
    }

    std::vector<std::pair<std::string, std::string>> pairs;
    if (command == "convert") {
        auto planned = plan(*line);
        if (!planned) {
            return kExitUsage;
        }
        pairs = std::move(*planned);
        if (!line->outputDirectory.empty() && !halocut::isDirectory(line->outputDirectory)) {
            // Said once, not once for each input.
            std::fprintf(stderr, "halocut: %s: no such folder\n", line->outputDirectory.c_str());
            return kExitFileFailed;
        }
    } else {
        if (line->files.empty()) {
            return usageError(command, command + " needs at least one file");
        }
        for (const std::string& file : line->files) {
            pairs.emplace_back(file, std::string());
        }
    }

    std::string error;
    const auto module = halocut::FilterModule::load(error);
    if (!module) {
        std::fprintf(stderr, "halocut: cannot load the CUT filter module: %s\n", error.c_str());
        return kExitFileFailed;
    }
    halocut::installCleanupOnSignals();

    // Two inputs of the same name would race for one output.
    std::map<std::string, std::size_t> firstWithOutput;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        if (!pairs[i].second.empty() && pairs[i].second != "-") {
            firstWithOutput.try_emplace(pairs[i].second, i);
        }
    }
    const bool progress = !line->options.quiet && pairs.size() > 1 && halocut::platform::isTerminal(stderr);
    const unsigned jobs = line->jobs != 0 ? line->jobs : defaultJobs();
    const std::size_t failed = halocut::runAll(pairs.size(), jobs, progress, [&](std::size_t i) {
        const auto& [input, output] = pairs[i];
        if (command == "info") {
            return halocut::infoFile(*module, input, line->options);
        }
        if (command == "check") {
            return halocut::checkFile(*module, input, line->options);
        }
        if (const auto first = firstWithOutput.find(output); first != firstWithOutput.end() && first->second != i) {
            halocut::Report report;
            report.err = "halocut: " + input + ": its output " + output + " is also the output of " +
                         pairs[first->second].first + "\n";
            report.failed = true;
            return report;
        }
        return halocut::convertFile(*module, input, output, line->options);
    });
    return failed == 0 ? kExitSuccess : kExitFileFailed;
}
