/*
 * Turns an argument list into an Invocation and prints help, both by walking the caller's Table.
 * parseArguments matches each argument to an Option that the command takes, checks its value
 * against the option's choices and hands it to the option's apply, which writes into the
 * Invocation. Wrong usage travels as a string, empty meaning success; the first message that is
 * not empty ends the parse as a UsageError, which reportUsageError can print. Unknown long options
 * and commands go through nearest for a suggestion. Nothing is kept between calls.
 */
#include "cli.hpp"

#include <algorithm>
#include <cstdio>

namespace halocut::cli {
namespace {

// Help's layout: option and command names in the first columns, their text
// from this column on, lines no wider than a terminal's 80 columns.
constexpr std::size_t kTextColumn = 25;
constexpr std::size_t kLineWidth = 79;

// Appends `text` to `out` in lines of at most kLineWidth columns, the first
// going on after `out`'s last line (at column `column`), the rest indented to
// kTextColumn.
void wrapInto(std::string& out, std::size_t column, std::string_view text) {
    // `position` is the start of the next word. The last word has no space after it, so find gives
    // npos and min cuts it to the text's end; position then passes the size and the loop stops.
    std::size_t position = 0;
    bool lineHasWord = false;
    while (position < text.size()) {
        const std::size_t end = std::min(text.find(' ', position), text.size());
        const std::string_view word = text.substr(position, end - position);
        position = end + 1;
        // Two spaces in a row give an empty word; skipping it leaves a single space in the output.
        // A newline is not a separator here: it would be counted as a letter of its word.
        if (word.empty()) {
            continue;
        }
        // The 1 is the space before the word: at column 70 a word of 8 letters ends at 79 and
        // stays, one of 9 moves down. The first word of a line is never moved, so one too long for
        // any line is written whole, not preceded by an empty line.
        if (lineHasWord && column + 1 + word.size() > kLineWidth) {
            out += '\n';
            out.append(kTextColumn, ' ');
            column = kTextColumn;
            lineHasWord = false;
        }
        if (lineHasWord) {
            out += ' ';
            ++column;
        }
        out += word;
        column += word.size();
        lineHasWord = true;
    }
    out += '\n';
}

// One entry of a list: its name part, then its text from kTextColumn on (on
// the next line if the name reaches that far).
void listEntry(std::string& out, const std::string& name, std::string_view text) {
    out += "  " + name;
    std::size_t column = 2 + name.size();
    // Keeps at least two spaces between name and text: a name of 21 letters ends at column 23 and
    // stays on the line, one of 22 sends the text to the next. It also keeps the unsigned
    // subtraction below from wrapping round.
    if (column + 2 > kTextColumn) {
        out += '\n';
        column = 0;
    }
    out.append(kTextColumn - column, ' ');
    wrapInto(out, kTextColumn, text);
}

// Gives "-j, --jobs N" for an option with both names, and "--to png|ppm" for one with choices. A
// valueName, when set, is shown in place of the choices.
std::string optionName(const Option& option) {
    std::string name;
    if (option.shortName != 0) {
        name = std::string("-") + option.shortName + ", ";
    }
    // Appended piece by piece: GCC 12 at -O3 warns (wrongly) of an
    // overlapping copy in "literal" + std::string.
    name += "--";
    name += option.longName;
    if (!option.valueName.empty()) {
        name += ' ';
        name += option.valueName;
    } else if (!option.choices.empty()) {
        name += ' ';
        for (const std::string_view choice : option.choices) {
            // The last choice is known by its text, not its position, so the choices must differ
            // from each other for the bars to come out right.
            name += std::string(choice) + (choice == option.choices.back() ? "" : "|");
        }
    }
    return name;
}

// An empty `command` lists every option given, as mainHelp needs for the main options; otherwise
// only those the command takes.
void optionList(std::string& out, const std::vector<Option>& options, std::string_view command) {
    out += "Options:\n";
    for (const Option& option : options) {
        if (command.empty() || option.isFor(command)) {
            listEntry(out, optionName(option), option.help);
        }
    }
}

// Edits from `a` to `b`: letters added, dropped or changed, and neighbours
// swapped (the commonest slips of typing).
std::size_t editDistance(std::string_view a, std::string_view b) {
    // d[i][j] is the number of edits from the first i letters of `a` to the first j of `b`.
    // Against an empty prefix these are all drops or all additions, which fills the first row and
    // column.
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) {
        d[i][0] = i;
    }
    for (std::size_t j = 0; j <= b.size(); ++j) {
        d[0][j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
            // Two neighbours swapped count as one edit, not two changes: from "hlep" to "help",
            // d[3][3] becomes d[1][1] + 1 = 1.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

// Checks a value against the option's choices, in any case, and leaves it
// in lower case. Returns the message for a value that is not one of them.
std::string takeChoice(const Option& option, std::string& value) {
    if (option.choices.empty()) {
        return {};
    }
    // Only A to Z are folded, whatever the locale. The change is made in the caller's string, so
    // apply sees the lower-case form.
    for (char& c : value) {
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    std::string list;
    for (std::size_t i = 0; i < option.choices.size(); ++i) {
        if (option.choices[i] == value) {
            return {};
        }
        // Built while searching and used only if nothing matches. Three choices read "png, ppm or
        // cut", two read "png or ppm".
        list += (i == 0 ? "" : i + 1 == option.choices.size() ? " or " : ", ") + std::string(option.choices[i]);
    }
    return "--" + std::string(option.longName) + " takes " + list + ", not '" + value + "'";
}

// Records one option with its value (empty for a flag).
std::string applyOption(const Option& option, Invocation& invocation, std::string value) {
    // The check comes first because it also lowers the case of `value`, and because apply must not
    // see a refused one.
    if (std::string message = takeChoice(option, value); !message.empty()) {
        return message;
    }
    return option.apply(invocation, value);
}

std::string withSuggestion(std::string message, std::string_view word, const std::vector<std::string>& candidates) {
    if (const auto suggestion = nearest(word, candidates)) {
        message += "; did you mean '" + *suggestion + "'?";
    }
    return message;
}

}  // namespace

bool Option::isFor(std::string_view command) const {
    return commands.empty() || std::find(commands.begin(), commands.end(), command) != commands.end();
}

std::optional<std::string> nearest(std::string_view word, const std::vector<std::string>& candidates) {
    // A third of the word may be mistyped, at least one letter; a word that
    // starts only one candidate was cut short.
    const std::size_t allowed = std::max<std::size_t>(1, word.size() / 3);
    std::optional<std::string> best;
    // Starting one above the allowance lets the strict comparison accept distances up to
    // `allowed`: 1 for a word of 5 letters, 2 for one of 6. On a tie the earlier candidate stays.
    std::size_t bestDistance = allowed + 1;
    std::vector<std::string> extended;
    for (const std::string& candidate : candidates) {
        const std::size_t distance = editDistance(word, candidate);
        if (distance < bestDistance) {
            best = candidate;
            bestDistance = distance;
        }
        // For example "--r" is five edits from "--rescue", far over its allowance of 1, but begins
        // it.
        if (word.size() >= 2 && candidate.size() > word.size() && candidate.compare(0, word.size(), word) == 0) {
            extended.push_back(candidate);
        }
    }
    // A close spelling wins over a cut-short word, and with two or more possible endings nothing
    // is suggested.
    if (!best && extended.size() == 1) {
        best = extended.front();
    }
    return best;
}

// The name must match exactly, case included. The pointer is into table.commands, so it holds only
// while that vector is unchanged.
const Command* findCommand(const Table& table, std::string_view name) {
    for (const Command& command : table.commands) {
        if (command.name == name) {
            return &command;
        }
    }
    return nullptr;
}

// Compares the whole argument, so neither a cluster of short options nor "--name=value" matches
// here.
const Option* findMainOption(const Table& table, std::string_view argument) {
    for (const Option& option : table.mainOptions) {
        if (argument == "--" + std::string(option.longName) ||
            (option.shortName != 0 && argument == std::string("-") + option.shortName)) {
            return &option;
        }
    }
    return nullptr;
}

// Stops at the first error, with `invocation` already holding what came before it. The number of
// operands is not checked here.
std::optional<UsageError> parseArguments(const Table& table, const Command& command,
                                         const std::vector<std::string>& arguments, Invocation& invocation) {
    invocation.command = std::string(command.name);
    const auto error = [&](std::string message) { return UsageError{invocation.command, std::move(message)}; };
    // Looks only among options this command takes, so another command's option is unknown here. A
    // shortened name is not accepted, only suggested.
    const auto findLong = [&](std::string_view name) -> const Option* {
        for (const Option& option : table.options) {
            if (option.longName == name && option.isFor(command.name)) {
                return &option;
            }
        }
        return nullptr;
    };
    const auto findShort = [&](char name) -> const Option* {
        for (const Option& option : table.options) {
            if (option.shortName == name && option.isFor(command.name)) {
                return &option;
            }
        }
        return nullptr;
    };
    bool optionsEnded = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // Tested before "--", so a second "--" is an operand. An empty argument is an operand as
        // well.
        if (optionsEnded || argument == "-" || argument.empty() || argument[0] != '-') {
            invocation.files.push_back(argument);
            continue;
        }
        if (argument == "--") {
            optionsEnded = true;
            continue;
        }
        // The value from the next argument, for an option whose value is not
        // joined to it.
        const auto nextValue = [&]() -> std::optional<std::string> {
            if (i + 1 >= arguments.size()) {
                return std::nullopt;
            }
            // Moves the outer loop past the value. The next argument is taken whatever it looks
            // like, even if it starts with a dash.
            return arguments[++i];
        };
        if (argument.rfind("--", 0) == 0) {
            // The first '=' splits: in "--jobs=4" it is at 6, so the name is the 4 letters from 2
            // and the value starts at 7. Later '=' signs belong to the value.
            const std::size_t equals = argument.find('=');
            const std::string name = argument.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
            const std::string spelled = "--" + name;
            const Option* option = findLong(name);
            if (option == nullptr) {
                // The candidates carry their dashes, as `spelled` does, so that the edit count
                // compares like with like.
                std::vector<std::string> names;
                for (const Option& candidate : table.options) {
                    if (candidate.isFor(command.name)) {
                        names.push_back("--" + std::string(candidate.longName));
                    }
                }
                return error(withSuggestion("unknown option '" + spelled + "'", spelled, names));
            }
            std::string value;
            // "--name=" gives an empty value, which counts as given: the next argument is not
            // taken, and a flag is refused even so.
            if (equals != std::string::npos) {
                if (!option->takesValue()) {
                    return error("option " + spelled + " takes no value");
                }
                value = argument.substr(equals + 1);
            } else if (option->takesValue()) {
                const auto next = nextValue();
                if (!next) {
                    return error("option " + spelled + " needs a value");
                }
                value = *next;
            }
            if (std::string message = applyOption(*option, invocation, value); !message.empty()) {
                return error(std::move(message));
            }
            continue;
        }
        // A cluster of short options: flags, then at most one that takes the
        // rest of the cluster, or the next argument, as its value.
        for (std::size_t position = 1; position < argument.size(); ++position) {
            const std::string spelled = std::string("-") + argument[position];
            const Option* option = findShort(argument[position]);
            if (option == nullptr) {
                return error("unknown option '" + spelled + "'");
            }
            std::string value;
            if (option->takesValue()) {
                if (position + 1 < argument.size()) {
                    value = argument.substr(position + 1);
                } else if (const auto next = nextValue()) {
                    value = *next;
                } else {
                    return error("option " + spelled + " needs a value");
                }
                // The rest of the cluster was the value, so its letters must not be read as
                // options; this ends the loop.
                position = argument.size();
            }
            if (std::string message = applyOption(*option, invocation, value); !message.empty()) {
                return error(std::move(message));
            }
        }
    }
    return std::nullopt;
}

int reportUsageError(const UsageError& error) {
    std::fprintf(stderr, "halocut: %s\n", error.message.c_str());
    // The space goes with the command, giving "halocut check --help" or, with no command, "halocut
    // --help". The joined string is a temporary that lives until the call ends.
    std::fprintf(stderr, "Try 'halocut %s--help' for more information.\n",
                 error.command.empty() ? "" : (error.command + " ").c_str());
    return kExitUsage;
}

std::string unknownCommandMessage(const Table& table, std::string_view word, std::string_view what) {
    std::vector<std::string> names;
    for (const Command& command : table.commands) {
        names.emplace_back(command.name);
    }
    return withSuggestion(std::string(what) + " '" + std::string(word) + "'", word, names);
}

std::string mainHelp(const Table& table) {
    std::string out = "Usage: halocut COMMAND [OPTIONS] FILE...\n\n";
    // The intro and the epilogue go in as they are, without wrapping, so the table's text must
    // hold its own line breaks.
    out += table.intro;
    out += "\nCommands:\n";
    for (const Command& command : table.commands) {
        // A command has one entry for each form, its name repeated; one without forms would not be
        // listed.
        for (const auto& [form, summary] : command.forms) {
            std::string entry(command.name);
            if (!form.empty()) {
                entry += ' ';
                entry += form;
            }
            listEntry(out, entry, summary);
        }
    }
    out += '\n';
    optionList(out, table.mainOptions, {});
    out += '\n';
    out += table.epilogue;
    return out;
}

std::string commandHelp(const Table& table, const Command& command) {
    std::string out;
    const std::string lead = "halocut " + std::string(command.name) + " [OPTIONS]";
    for (std::size_t i = 0; i < command.forms.size(); ++i) {
        // Both strings are seven columns wide, so the further forms line up under the first.
        out += i == 0 ? "Usage: " : "       ";
        out += lead;
        if (!command.forms[i].first.empty()) {
            out += ' ';
            out += command.forms[i].first;
        }
        out += '\n';
    }
    out += '\n';
    out += command.description;
    out += '\n';
    optionList(out, table.options, command.name);
    return out;
}

}  // namespace halocut::cli
