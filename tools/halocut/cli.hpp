// halocut's command line: the commands and options in one table, parsed to
// the usual conventions and printed as help from the same table, so that the
// help, the manual page and the completion cannot drift from what is parsed.
//
// The conventions: options before, between or after the operands; combined
// short flags (-fq); a short option's value joined or apart (-j4, -j 4); a
// long option's value after '=' or apart (--jobs=4, --jobs 4); "--" ends the
// options; "-" is an operand (standard input or output).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands.hpp"

namespace halocut::cli {

// What the command line asks for, once parsed.
struct Invocation {
    std::string command;
    Options options;
    std::vector<std::string> files;
    std::string outputDirectory;
    unsigned jobs = 0;  // 0: the default
    bool help = false;
    bool fillGiven = false;  // --fill, which needs --rescue
};

struct Option {
    char shortName = 0;          // '\0' for a long option only
    std::string_view longName;   // without its dashes
    std::string_view valueName;  // as help shows it ("N", "DIR"); empty for a flag
    // The values it takes, in lower case, when they are a few words: help
    // shows them as its value ("png|ppm|cut"), and the parser takes them in
    // any case and refuses any other before `apply` sees it.
    std::vector<std::string_view> choices;
    std::string_view help;       // one paragraph; the help printer wraps it
    // The commands that take it; empty: every command.
    std::vector<std::string_view> commands;
    // Records the option (with its value, for one that takes a value). Returns
    // the message for wrong usage, or an empty string.
    std::function<std::string(Invocation&, const std::string& value)> apply;

    bool takesValue() const { return !valueName.empty() || !choices.empty(); }
    bool isFor(std::string_view command) const;
};

struct Command {
    std::string_view name;
    // Each form of its operands, with what that form does in a line, for the
    // main help ("IN OUT", "convert one image: ...").
    std::vector<std::pair<std::string_view, std::string_view>> forms;
    std::string_view description;  // the paragraphs of its help between the usage and the options
    // Does the parsed command; returns the exit status.
    std::function<int(const Invocation&)> run;
};

// The whole tool: its commands, every option, and the main help's text.
struct Table {
    std::string_view intro;     // under the main usage line
    std::string_view epilogue;  // under the main help's options
    std::vector<Command> commands;
    std::vector<Option> options;
    std::vector<Option> mainOptions;  // those before any command: --help, --version
};

// Exit statuses.
constexpr int kExitSuccess = 0;
constexpr int kExitFileFailed = 1;
constexpr int kExitUsage = 2;

// Wrong usage: a message, and the command whose help to point at ("" for the main help).
struct UsageError {
    std::string command;
    std::string message;
};

const Command* findCommand(const Table& table, std::string_view name);
const Option* findMainOption(const Table& table, std::string_view argument);

// Parses the arguments that follow `command` in the table's conventions.
// Returns the usage error when they are wrong.
std::optional<UsageError> parseArguments(const Table& table, const Command& command,
                                         const std::vector<std::string>& arguments, Invocation& invocation);

// Prints "halocut: MESSAGE" and where to find help on standard error;
// returns kExitUsage.
int reportUsageError(const UsageError& error);

// The message for a command that is not in the table, with a suggestion
// when one is near.
std::string unknownCommandMessage(const Table& table, std::string_view word, std::string_view what);

std::string mainHelp(const Table& table);
std::string commandHelp(const Table& table, const Command& command);

// The candidate nearest to `word` in edits (a letter added, dropped, changed
// or two swapped), if it is near enough to be what was meant.
std::optional<std::string> nearest(std::string_view word, const std::vector<std::string>& candidates);

}  // namespace halocut::cli
