/*
 * Turns one description of a program's options and subcommands into a completion script for bash,
 * zsh or fish, written to a stream. Each writer emits a block of fixed helper functions, then code
 * generated from the description. RuledOut works out which options stop making sense once another
 * is on the line, and each script carries that in its own form: a lookup function in bash,
 * exclusion lists in zsh, a condition on every offered option in fish. Port numbers and devices
 * are not baked in: the helpers run the program's own ports command while the user completes, and
 * read its CSV output.
 */
#include "Completion.h"

#include <algorithm>
#include <ostream>

namespace ravok::cli {

namespace {

using Options = std::vector<CompletionOption>;
using Names = std::vector<std::string>;

// ---------------------------------------------------------------- shared

std::string Joined(const Names& words, const std::string& separator = " ") {
    // The separator goes in as soon as there is text to follow, so {"a", "b"} with " | " gives "a
    // | b" and an empty list gives an empty string. An empty word at the front leaves no separator
    // behind it.
    std::string text;
    for (const std::string& word : words) text += (text.empty() ? "" : separator) + word;
    return text;
}

bool Contains(const Names& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Keeps the order in which names were first seen. Each name is checked against the list as it
// grows, so a name repeated within `more` is also added once.
void AddNew(Names& names, const Names& more) {
    for (const std::string& name : more) {
        if (!Contains(names, name)) names.push_back(name);
    }
}

// "_ravok_cli" for ravok-cli: a shell function's name.
std::string Identifier(const std::string& text) {
    // The ranges are spelled out so that the result does not depend on the locale. Each other byte
    // becomes one underscore, so "a-b" and "a_b" give the same identifier; names that go through
    // here have to differ in more than punctuation.
    std::string name = text;
    for (char& c : name) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) c = '_';
    }
    return name;
}

// A text inside '...' for bash and zsh: a quote ends the string, is
// written escaped and starts a new one.
std::string SingleQuoted(const std::string& text) {
    std::string quoted = "'";
    // The text it's comes out as 'it'\''s': the first string is closed, the quote stands escaped
    // outside it, and a second string opens.
    for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// The same for fish, whose single quotes take \' and \\.
std::string FishQuoted(const std::string& text) {
    std::string quoted = "'";
    for (const char c : text) {
        if (c == '\'' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + "'";
}

// The options a command takes: its own, then the global ones it does not
// name itself (each subcommand has its own --help).
Options CommandOptions(const CompletionSpec& spec, const CompletionCommand* command) {
    // The command's own options come first and the globals follow, which is the order they are
    // offered in. A null command gives the globals alone.
    Options options = command ? command->options : Options{};
    for (const CompletionOption& global : spec.globals) {
        // One shared name is enough to drop a global with all its names. If a command has --help
        // and the global option is -h and --help, then -h is left out for that command too.
        const bool named = std::any_of(options.begin(), options.end(), [&](const CompletionOption& o) {
            return std::any_of(global.names.begin(), global.names.end(),
                               [&](const std::string& name) { return Contains(o.names, name); });
        });
        if (!named) options.push_back(global);
    }
    return options;
}

// The pointer leads into `options`, so it is valid as long as that vector lives unchanged. Null
// means that no option has the name.
const CompletionOption* Find(const Options& options, const std::string& name) {
    for (const CompletionOption& option : options) {
        if (Contains(option.names, name)) return &option;
    }
    return nullptr;
}

// The names of the options that `option`, once on the line, leaves no
// sense in offering: itself (unless it may come again), those it excludes,
// and those that need one of them.
Names RuledOut(const Options& options, const CompletionOption& option) {
    // The exclusions are gathered first and kept apart from the final list, because the search for
    // dependent options below must look at what is excluded, not at what it adds itself.
    Names excluded;
    if (!option.repeatable) AddNew(excluded, option.names);
    for (const std::string& name : option.excludes) {
        // An exclusion may give any one spelling; looking the option up brings in all its names. A
        // name that no option in `options` has is passed over.
        if (const CompletionOption* other = Find(options, name)) AddNew(excluded, other->names);
    }
    Names ruledOut = excluded;
    for (const CompletionOption& other : options) {
        for (const std::string& need : other.needs) {
            // Suppose --a excludes --b, and --c needs --b: once --a is on the line, --a, --b and
            // --c all go. The second test matters because an unrepeatable option excludes itself;
            // without it, an option that needs --a would vanish just when --a has been given. This
            // goes one step deep: an option that needs --c is not followed further.
            if (Contains(excluded, need) && !Contains(option.names, need)) AddNew(ruledOut, other.names);
        }
    }
    return ruledOut;
}

// The names of the options that, once on the line, rule `option` out.
Names RuledOutBy(const Options& options, const CompletionOption& option) {
    // Runs RuledOut for every option and keeps those whose result holds this one. Testing the
    // first name suffices, as RuledOut adds an option's names together, but the option must have
    // at least one name. An unrepeatable option appears in its own result.
    Names by;
    for (const CompletionOption& other : options) {
        if (Contains(RuledOut(options, other), option.names.front())) AddNew(by, other.names);
    }
    return by;
}

Names AllNames(const Options& options) {
    Names names;
    for (const CompletionOption& option : options) AddNew(names, option.names);
    return names;
}

// Merges the words of all positions into one list, which bash and fish offer wherever a positional
// may stand. The zsh writer does not use it, since it describes each position separately.
Names PositionalWords(const CompletionCommand& command) {
    Names words;
    for (const CompletionPositional& positional : command.positionals) AddNew(words, positional.words);
    return words;
}

// ---------------------------------------------------------------- bash

// The case patterns of an option's names within `command` ("*" for the
// global ones).
std::string BashPattern(const std::string& command, const CompletionOption& option) {
    // For line-check and an option with the names --x and -x this gives "line-check:--x |
    // line-check:-x". The script matches it against $command:$prev, so the "*" of a global option
    // must stay unquoted to match any subcommand, and none as well.
    Names patterns;
    for (const std::string& name : option.names) patterns.push_back(command + ":" + name);
    return Joined(patterns, " | ");
}

// The branch that completes an option's value; empty for a flag.
std::string BashValue(const std::string& command, const CompletionOption& option) {
    // An empty result for a flag lets WriteBash stream every option without asking. No branch for
    // a flag means that the word after it falls to the script's default branch, where options and
    // words are offered.
    if (!option.takesValue) return {};
    std::string code = "        " + BashPattern(command, option) + ")\n";
    const std::string indent = "            ";
    switch (option.value) {
        case CompletionValue::Words:
            if (!option.fileWord.empty()) {
                // A plain word ("file:"), written as it stands.
                const std::string& word = option.fileWord;
                // With "file:" as the word and file:/e typed, the script strips the prefix,
                // completes /e as a path and puts file: back in front of each result. Before the
                // prefix is complete it offers the listed words. If file: is then the sole match,
                // nospace keeps the cursor right behind the colon so that the path can follow.
                code += indent + "if [[ $cur == " + word + "* ]]; then\n" + indent +
                        "    compopt -o filenames\n" + indent +
                        "    mapfile -t reply < <(compgen -f -- \"${cur#" + word + "}\")\n" +
                        indent + "    reply=(\"${reply[@]/#/" + word + "}\")\n" + indent +
                        "else\n" + indent + "    mapfile -t reply < <(compgen -W " +
                        SingleQuoted(Joined(option.words)) + " -- \"$cur\")\n" + indent +
                        "    [[ ${reply[*]} == " + word + " ]] && compopt -o nospace\n" + indent +
                        "fi ;;\n";
            } else {
                // The -- before "$cur" keeps compgen from taking a typed word that starts with a
                // dash as an option of its own.
                code += indent + "mapfile -t reply < <(compgen -W " +
                        SingleQuoted(Joined(option.words)) + " -- \"$cur\") ;;\n";
            }
            break;
        case CompletionValue::Files:
            code += indent + "compopt -o filenames\n" + indent +
                    "mapfile -t reply < <(compgen -f -- \"$cur\") ;;\n";
            break;
        case CompletionValue::Directories:
            code += indent + "compopt -o filenames\n" + indent +
                    "mapfile -t reply < <(compgen -d -- \"$cur\") ;;\n";
            break;
        case CompletionValue::PortNumbers:
            // The word list stands in double quotes in the script, so the helper runs at each
            // completion and finds the ports of that moment.
            code += indent + "mapfile -t reply < <(compgen -W \"$(_ravok_cli_ports numbers)\" -- \"$cur\") ;;\n";
            break;
        case CompletionValue::Devices:
            code += indent + "compopt -o filenames\n" + indent +
                    "mapfile -t reply < <(_ravok_cli_devices \"$cur\") ;;\n";
            break;
        case CompletionValue::PortPairs:
            code += indent + "mapfile -t reply < <(_ravok_cli_pair \"$cur\") ;;\n";
            break;
        case CompletionValue::None:
            // The branch is needed though it does nothing: it keeps `value` at yes, so that the
            // script does not offer option names where a value belongs.
            code += indent + ";;  # a value nobody can guess\n";
            break;
    }
    return code;
}

// These functions read the array `words` without being passed it: bash lets a called function see
// its caller's locals, so the name must stay the same as in the function WriteBash generates. They
// depend on the CSV of the ports command having the number first, the device second and the
// console flag last; its header line is known by its first field, port. The zsh and fish helpers
// rely on the same layout.
constexpr const char* kBashHelpers = R"script(# The serial ports the program finds, the system console left out: their
# numbers ("numbers"), their devices and the links to them under
# serial/by-id ("devices"). A --device-dir or --sysfs-root on the line counts.
_ravok_cli_ports() {
    local -a places=()
    local devices=/dev want=" $* " i number device rest link
    for ((i = 1; i + 1 < ${#words[@]}; i++)); do
        case ${words[i]} in
            --device-dir)
                places+=(--device-dir "${words[i + 1]}")
                devices=${words[i + 1]} ;;
            --sysfs-root) places+=(--sysfs-root "${words[i + 1]}") ;;
        esac
    done
    while IFS=, read -r number device rest; do
        [[ $number == port || $rest == *,true ]] && continue
        [[ $want == *" numbers "* ]] && printf '%s\n' "$number"
        [[ $want == *" devices "* ]] && printf '%s\n' "$device"
    done < <("${words[0]}" "${places[@]}" ports --format csv 2>/dev/null)
    if [[ $want == *" devices "* ]]; then
        for link in "$devices"/serial/by-id/*; do
            [[ -e $link ]] && printf '%s\n' "$link"
        done
    fi
    return 0
}

# A device: the ports found and their links, and any file once a path is typed.
_ravok_cli_devices() {
    compgen -W "$(_ravok_cli_ports devices)" -- "$1"
    [[ -n $1 ]] && compgen -f -- "$1"
    return 0
}

# A pair A:B, each side a port number or a device.
_ravok_cli_pair() {
    local side=${1##*:} value
    local before=${1%"$side"}
    while IFS= read -r value; do
        printf '%s\n' "$before$value"
    done < <(compgen -W "$(_ravok_cli_ports numbers devices)" -- "$side")
}
)script";

void WriteBash(std::ostream& out, const CompletionSpec& spec) {
    const std::string function = "_" + Identifier(spec.program);
    Names commandNames;
    for (const CompletionCommand& command : spec.commands) commandNames.push_back(command.name);
    // The script needs these to find the subcommand: the word after such an option is its value
    // and must not be taken for a command name.
    Names globalsWithValue;
    for (const CompletionOption& option : spec.globals) {
        if (option.takesValue) AddNew(globalsWithValue, option.names);
    }

    out << "# bash completion for " << spec.program << "; written by `" << spec.program
        << " completion bash`.\n\n"
        << kBashHelpers << "\n"
        << "# The options that one on the line leaves no sense in offering.\n"
        << function << "_rules_out() {\n"
        << "    case $1:$2 in\n";
    // Bash takes the first pattern that matches, so the branches of the commands must come before
    // the "*" ones. The rules are worked out over the command's options together with the globals,
    // so that a command's option can rule out a global one.
    for (const CompletionCommand& command : spec.commands) {
        const Options options = CommandOptions(spec, &command);
        for (const CompletionOption& option : command.options) {
            const Names ruledOut = RuledOut(options, option);
            if (!ruledOut.empty()) {
                out << "        " << BashPattern(command.name, option) << ") echo "
                    << Joined(ruledOut) << " ;;\n";
            }
        }
    }
    for (const CompletionOption& option : spec.globals) {
        const Names ruledOut = RuledOut(spec.globals, option);
        if (!ruledOut.empty()) {
            out << "        " << BashPattern("*", option) << ") echo " << Joined(ruledOut) << " ;;\n";
        }
    }
    // Bash may hand over --pair 3:4 as --pair, 3, : and 4. The loop walks the raw line alongside
    // to see where blanks stood: the colon follows 3 with no blank and is attached to it, then 4
    // is attached because the word so far ends in a colon, giving 3:4. The word under the cursor
    // is taken from the raw line, which ends at the cursor, so text behind it does not count.
    out << "    esac\n"
        << "}\n\n"
        << function << "() {\n"
        << "    # The words up to the cursor, joined again where bash cut them at a\n"
        << "    # ':' or '=' (--pattern file:PATH, --pair A:B).\n"
        << "    local -a words=() reply=()\n"
        << "    local i word rest=${COMP_LINE:0:COMP_POINT} spaced\n"
        << "    for ((i = 0; i <= COMP_CWORD; i++)); do\n"
        << "        word=${COMP_WORDS[i]}\n"
        << "        spaced=0\n"
        << "        [[ $rest == [[:space:]]* ]] && spaced=1\n"
        << "        rest=${rest#\"${rest%%[![:space:]]*}\"}\n"
        << "        ((i == COMP_CWORD)) && word=$rest\n"
        << "        rest=${rest#\"$word\"}\n"
        << "        if ((i > 0 && !spaced)) && [[ $word == [:=]* || ${words[-1]} == *[:=] ]]; then\n"
        << "            words[-1]+=$word\n"
        << "        else\n"
        << "            words+=(\"$word\")\n"
        << "        fi\n"
        << "    done\n"
        << "    local n=${#words[@]}\n"
        << "    local cur=${words[n - 1]} prev=\n"
        << "    ((n > 1)) && prev=${words[n - 2]}\n"
        << "    if [[ $cur == --*=* ]]; then  # an option and its value in one word\n"
        << "        prev=${cur%%=*}\n"
        << "        cur=${cur#*=}\n"
        << "    fi\n"
        << "    # The subcommand: the first word that is neither an option nor a global\n"
        << "    # option's value.\n"
        << "    local command=\n"
        << "    for ((i = 1; i < n - 1; i++)); do\n"
        << "        case ${words[i]} in\n";
    // Without such options the pattern would be empty, which is a syntax error in a bash case, so
    // the branch is left out. It matches an option that has its value in the next word;
    // --name=value is one word and falls to the -* branch, which skips nothing more.
    if (!globalsWithValue.empty()) {
        out << "            " << Joined(globalsWithValue, " | ") << ") i=$((i + 1)) ;;\n";
    }
    // The search stops before the word being completed, so a half-typed subcommand is not yet
    // taken as the command. In that case `command` stays empty and the '' branch further down
    // offers the command names.
    out << "            -*) ;;\n"
        << "            *) command=${words[i]}; break ;;\n"
        << "        esac\n"
        << "    done\n"
        << "    local value=yes\n"
        << "    case $command:$prev in\n";
    // The commands' branches again precede the "*" ones, so that where both name an option, the
    // command's way of completing its value wins.
    for (const CompletionCommand& command : spec.commands) {
        for (const CompletionOption& option : command.options) out << BashValue(command.name, option);
    }
    for (const CompletionOption& option : spec.globals) out << BashValue("*", option);
    // Reaching the default branch means that the word before the cursor awaits no value, so the
    // script goes on to collect names to offer.
    out << "        *) value=no ;;\n"
        << "    esac\n"
        << "    if [[ $value == no ]]; then\n"
        << "        local options= more=\n"
        << "        case $command in\n"
        << "            '') options=" << SingleQuoted(Joined(AllNames(spec.globals)))
        << " more=" << SingleQuoted(Joined(commandNames)) << " ;;\n";
    for (const CompletionCommand& command : spec.commands) {
        // The global options are in this list too, as they may follow the subcommand. Positional
        // words go into `more`, apart from the options, because the script leaves them out once a
        // dash has been typed.
        out << "            " << command.name
            << ") options=" << SingleQuoted(Joined(AllNames(CommandOptions(spec, &command))));
        const Names words = PositionalWords(command);
        if (!words.empty()) out << " more=" << SingleQuoted(Joined(words));
        out << " ;;\n";
    }
    // Each option already typed is looked up without its =value part, and the names it rules out
    // are gathered in `gone`. The step at the end is for words with a colon: with 3:1 typed and
    // 3:12 found, readline will replace just the 1, so 3: has to be cut off the reply, or it would
    // appear twice. This applies when the colon is among the word breaks.
    out << "        esac\n"
        << "        local -A gone=()\n"
        << "        local -a offer=()\n"
        << "        for ((i = 1; i < n - 1; i++)); do\n"
        << "            [[ ${words[i]} == -* ]] || continue\n"
        << "            for word in $(" << function << "_rules_out \"$command\" \"${words[i]%%=*}\"); do\n"
        << "                gone[$word]=1\n"
        << "            done\n"
        << "        done\n"
        << "        for word in $options; do\n"
        << "            [[ -n ${gone[$word]-} ]] || offer+=(\"$word\")\n"
        << "        done\n"
        << "        [[ $cur == -* ]] || offer+=($more)\n"
        << "        mapfile -t reply < <(compgen -W \"${offer[*]}\" -- \"$cur\")\n"
        << "    fi\n"
        << "    # Readline replaces only what follows the last ':' of the word.\n"
        << "    if [[ $cur == *:* && $COMP_WORDBREAKS == *:* ]]; then\n"
        << "        local colon=${cur%\"${cur##*:}\"}\n"
        << "        reply=(\"${reply[@]#\"$colon\"}\")\n"
        << "    fi\n"
        << "    COMPREPLY=(\"${reply[@]}\")\n"
        << "}\n"
        << "complete -F " << function << " " << spec.program << "\n";
}

// ---------------------------------------------------------------- zsh

// A description in an _arguments spec's brackets.
std::string ZshExplanation(const std::string& text) {
    std::string escaped;
    for (const char c : text) {
        // An unescaped closing bracket would end the description early, so "delay [ms]" becomes
        // "delay \[ms\]". SingleQuoted wraps the whole spec later, which lets the backslashes
        // reach _arguments intact.
        if (c == '[' || c == ']' || c == '\\') escaped += '\\';
        escaped += c;
    }
    return escaped;
}

// A word or a description in a _describe item or an action's word list,
// where a colon would end the word.
std::string ZshWord(const std::string& text) {
    std::string escaped;
    for (const char c : text) {
        // Besides the colon, a blank would split a word in an action's list and a parenthesis
        // would end the list. The word file: becomes file\: here.
        if (c == ':' || c == '\\' || c == ' ' || c == '(' || c == ')') escaped += '\\';
        escaped += c;
    }
    return escaped;
}

std::string ZshFileWordFunction(const std::string& function, const std::string& command,
                                const CompletionOption& option) {
    // For --pattern of line-check and the function _ravok_cli this gives
    // _ravok_cli_line_check_pattern. WriteZsh defines the function under this name and ZshAction
    // refers to it, so both must go through here. Cutting two characters presumes that the
    // option's first name is a long one.
    return function + "_" + Identifier(command) + "_" + Identifier(option.names.front().substr(2));
}

std::string ZshAction(const std::string& function, const std::string& command,
                      const CompletionOption& option) {
    switch (option.value) {
        case CompletionValue::Words: {
            if (!option.fileWord.empty()) return ZshFileWordFunction(function, command, option);
            Names words;
            for (const std::string& word : option.words) words.push_back(ZshWord(word));
            return "(" + Joined(words) + ")";
        }
        case CompletionValue::Files:
            return "_files";
        case CompletionValue::Directories:
            return "_files -/";
        case CompletionValue::PortNumbers:
            // This name and the two below are built from the program's name, while kZshHelpers
            // spells them out with _ravok_cli. They meet when Identifier turns the program's name
            // into ravok_cli, so renaming the program means changing the helper text as well.
            return function + "_numbers";
        case CompletionValue::Devices:
            return function + "_devices";
        case CompletionValue::PortPairs:
            return function + "_pair";
        case CompletionValue::None:
            break;
    }
    return " ";  // a value nobody can guess: the message alone
}

// The _arguments specs of `options` in `command`, one a line.
std::string ZshSpecs(const std::string& function, const std::string& command,
                     const Options& options, const std::string& indent) {
    std::string specs;
    for (const CompletionOption& option : options) {
        // Each name gets a spec of its own, and each carries the exclusions for all the option's
        // names, so that -h on the line also removes --help.
        const Names ruledOut = RuledOut(options, option);
        for (const std::string& name : option.names) {
            std::string spec;
            if (!ruledOut.empty()) spec += "(" + Joined(ruledOut) + ")";
            if (option.repeatable) spec += "*";
            spec += name;
            // The = after a long name lets the value come either as the next word or in the same
            // word after an equals sign. Short names go without it and take the value as the next
            // word.
            if (option.takesValue && name.rfind("--", 0) == 0) spec += "=";
            spec += "[" + ZshExplanation(option.description) + "]";
            if (option.takesValue) {
                const std::string& first = option.names.front();
                // The message shown for the value is the option's first name without its dashes:
                // --rate gives "rate", whichever of its names was typed. It is escaped because the
                // colons around it separate the fields of the spec.
                spec += ":" + ZshWord(first.substr(first.find_first_not_of('-'))) + ":" +
                        ZshAction(function, command, option);
            }
            specs += indent + SingleQuoted(spec) + "\n";
        }
    }
    return specs;
}

// The helpers read ravok_words, which the main function fills before calling _arguments, and see
// it because zsh functions see their caller's locals. Zsh counts from 1, so the loops start at 2
// to pass over the program, and stop one short of the end so that the word after an option exists.
// The (Q) flag removes the quoting the user typed, and :A resolves links, so that a link under
// by-id can be matched to its device.
constexpr const char* kZshHelpers = R"script(# The serial ports the program finds, the system console left out, as
# "number<TAB>device" lines. A --device-dir or --sysfs-root on the line counts.
_ravok_cli_found() {
    local -a places fields
    local i line
    for ((i = 2; i < $#ravok_words; i++)); do
        case $ravok_words[i] in
            (--device-dir|--sysfs-root) places+=($ravok_words[i] ${(Q)ravok_words[i+1]}) ;;
        esac
    done
    for line in ${(f)"$(${(Q)ravok_words[1]} $places ports --format csv 2>/dev/null)"}; do
        fields=("${(@s:,:)line}")
        [[ $fields[1] == port || $fields[-1] == true ]] && continue
        print -r -- "$fields[1]"$'\t'"$fields[2]"
    done
}

# The links under serial/by-id of the device directory.
_ravok_cli_links() {
    local devices=/dev i
    for ((i = 2; i < $#ravok_words; i++)); do
        [[ $ravok_words[i] == --device-dir ]] && devices=${(Q)ravok_words[i+1]}
    done
    print -rl -- $devices/serial/by-id/*(N)
}

# A port number, described by its device and the links to it.
_ravok_cli_numbers() {
    local -a ports links
    local line device link names
    links=(${(f)"$(_ravok_cli_links)"})
    for line in ${(f)"$(_ravok_cli_found)"}; do
        device=${line#*$'\t'}
        names=$device
        for link in $links; do
            [[ ${link:A} == ${device:A} ]] && names+=" $link"
        done
        ports+=("${line%%$'\t'*}:$names")
    done
    _describe -t ports 'port number' ports
}

# A device: the ports found and their links, and any file once a path is typed.
_ravok_cli_devices() {
    local -a devices
    local ret=1
    devices=(${${(f)"$(_ravok_cli_found)"}#*$'\t'} ${(f)"$(_ravok_cli_links)"})
    _wanted ports expl 'port device' compadd -a devices && ret=0
    [[ -n $PREFIX ]] && _files && ret=0
    return ret
}

# A pair A:B, each side a port number or a device.
_ravok_cli_pair() {
    local ret=1
    compset -P '*:'
    _ravok_cli_numbers && ret=0
    _ravok_cli_devices && ret=0
    return ret
}
)script";

void WriteZsh(std::ostream& out, const CompletionSpec& spec) {
    const std::string function = "_" + Identifier(spec.program);
    std::string helpers = kZshHelpers;
    // The #compdef line must be the first of the file, because zsh's compinit looks there to learn
    // which command a file completes.
    out << "#compdef " << spec.program << "\n"
        << "# zsh completion for " << spec.program << "; written by `" << spec.program
        << " completion zsh`.\n\n"
        << helpers << "\n";
    // A value that is a word, or a file after a word (file:PATH).
    for (const CompletionCommand& command : spec.commands) {
        for (const CompletionOption& option : command.options) {
            if (option.value != CompletionValue::Words || option.fileWord.empty()) continue;
            Names others;
            for (const std::string& word : option.words) {
                // The file word is left out here and added by a compadd of its own, whose empty
                // suffix stops zsh from putting a blank after it; the path is to follow directly.
                if (word != option.fileWord) others.push_back(SingleQuoted(word));
            }
            // In the script, compset -P succeeds when the typed word starts with the file word,
            // and sets that part aside, so that _files sees the path alone.
            out << ZshFileWordFunction(function, command.name, option) << "() {\n"
                << "    if compset -P " << SingleQuoted(option.fileWord) << "; then\n"
                << "        _files\n"
                << "    else\n"
                << "        compadd -- " << Joined(others) << "\n"
                << "        compadd -S '' -- " << SingleQuoted(option.fileWord) << "\n"
                << "    fi\n"
                << "}\n\n";
        }
    }
    // The typed line has to be saved before _arguments runs. The *:: form used below cuts $words
    // down to the subcommand and what follows it, which is why $words[1] names the subcommand
    // there, but it also hides the global options that the helpers look for.
    out << function << "() {\n"
        << "    local curcontext=$curcontext state state_descr line ret=1\n"
        << "    typeset -A opt_args\n"
        << "    # The whole line, for the helpers: _arguments narrows $words to the\n"
        << "    # subcommand's.\n"
        << "    local -a ravok_words globals commands\n"
        << "    ravok_words=(\"${words[@]}\")\n"
        << "    globals=(\n"
        << ZshSpecs(function, "", spec.globals, "        ") << "    )\n"
        << "    commands=(\n";
    for (const CompletionCommand& command : spec.commands) {
        // The name is escaped but the summary is not: _describe splits an item at its first
        // unescaped colon, so later colons do no harm in the description.
        out << "        " << SingleQuoted(ZshWord(command.name) + ":" + command.summary) << "\n";
    }
    out << "    )\n"
        << "    _arguments -C $globals ': :->command' '*:: :->argument' && ret=0\n"
        << "    case $state in\n"
        << "        (command) _describe -t commands 'subcommand' commands && ret=0 ;;\n"
        << "        (argument)\n"
        << "            curcontext=${curcontext%:*:*}:" << spec.program << "-$words[1]:\n"
        << "            case $words[1] in\n";
    for (const CompletionCommand& command : spec.commands) {
        out << "                (" << command.name << ")\n"
            << "                    _arguments \\\n";
        // The globals are repeated for each command, as the outer _arguments call no longer
        // handles the words after the subcommand.
        const std::string specs =
            ZshSpecs(function, command.name, CommandOptions(spec, &command), "                        ");
        // Ends each spec line with a backslash, so that the whole list stays one _arguments call.
        // The loop relies on ZshSpecs ending every line with a newline: for "a\nb\n", start goes
        // 0, 2, 4 and stops at the size. Without the last newline, find would give npos, end + 1
        // would wrap to 0 and the loop would start over forever. A newline inside a description
        // would also be cut here.
        for (std::size_t start = 0; start < specs.size();) {
            const std::size_t end = specs.find('\n', start);
            out << specs.substr(start, end - start) << " \\\n";
            start = end + 1;
        }
        int position = 0;
        for (const CompletionPositional& positional : command.positionals) {
            // Positions count from 1 in _arguments. A first positional named shell with the words
            // bash and zsh becomes 1:shell:(bash zsh); one without words gets the blank action,
            // which shows its name and offers nothing.
            ++position;
            Names words;
            for (const std::string& word : positional.words) words.push_back(ZshWord(word));
            const std::string action = words.empty() ? " " : "(" + Joined(words) + ")";
            out << "                        "
                << SingleQuoted(std::to_string(position) + ":" + ZshWord(positional.name) + ":" +
                                action)
                << " \\\n";
        }
        // The line before ends in a backslash, so this completes the same command. It also gives
        // the call an end when the command has neither options nor positionals.
        out << "                        && ret=0 ;;\n";
    }
    // When zsh autoloads the file, its body runs as a function named after the file, so the first
    // completion has to be passed on to the real function. The comparison uses the program's name
    // as it stands, as in _ravok-cli, not the form with underscores; a file saved under another
    // name takes the compdef path.
    out << "            esac ;;\n"
        << "    esac\n"
        << "    return ret\n"
        << "}\n\n"
        << "# Loaded from $fpath as the completion function, or sourced.\n"
        << "if [[ $funcstack[1] == _" << spec.program << " ]]; then\n"
        << "    " << function << " \"$@\"\n"
        << "else\n"
        << "    compdef " << function << " " << spec.program << "\n"
        << "fi\n";
}

// ---------------------------------------------------------------- fish

constexpr const char* kFishHelpers = R"script(# The subcommand on the line: the first word that is neither an option nor
# the value of a global option that takes one.
function __ravok_cli_command
    set -l words (commandline -opc)
    set -e words[1]
    while set -q words[1]
        switch $words[1]
            case GLOBALS_WITH_VALUE
                set -e words[1]
            case '-*'
            case '*'
                echo $words[1]
                return 0
        end
        set -e words[1]
    end
    return 1
end

# Whether to offer an option or its value: the subcommand is $argv[1] (''
# for none, '*' for any) and none of the options $argv[2..] is on the line,
# but for an option whose value is being completed.
function __ravok_cli_offer
    if test "$argv[1]" != '*'
        test "$argv[1]" = "$(__ravok_cli_command)"; or return 1
    end
    set -l words (commandline -opc)
    set -e words[1]
    if set -q words[1]; and contains -- $words[-1] VALUED_OPTIONS
        set -e words[-1]
    end
    for option in $argv[2..-1]
        for word in $words
            test "$word" = $option; and return 1
            string match -q -- "$option=*" $word; and return 1
        end
    end
    return 0
end

# The serial ports the program finds, the system console left out, as
# "number<TAB>device" lines. A --device-dir or --sysfs-root on the line counts.
function __ravok_cli_found
    set -l words (commandline -opc)
    set -l places
    for i in (seq 2 (math (count $words) - 1))
        switch $words[$i]
            case --device-dir --sysfs-root
                set -a places $words[$i] $words[(math $i + 1)]
        end
    end
    $words[1] $places ports --format csv 2>/dev/null | while read -l line
        set -l fields (string split , -- $line)
        test "$fields[1]" = port; and continue
        test "$fields[-1]" = true; and continue
        printf '%s\t%s\n' $fields[1] $fields[2]
    end
end

# The links under serial/by-id of the device directory.
function __ravok_cli_links
    set -l words (commandline -opc)
    set -l devices /dev
    for i in (seq 2 (math (count $words) - 1))
        test "$words[$i]" = --device-dir; and set devices $words[(math $i + 1)]
    end
    for link in $devices/serial/by-id/*
        echo $link
    end
end

# A port number, described by its device and the links to it.
function __ravok_cli_numbers
    set -l links (__ravok_cli_links)
    __ravok_cli_found | while read -l number device
        set -l names $device
        for link in $links
            test "$(path resolve -- $link)" = "$(path resolve -- $device)"; and set -a names $link
        end
        printf '%s\t%s\n' $number "$names"
    end
end

# A device: the ports found and their links (files come with -F).
function __ravok_cli_devices
    __ravok_cli_found | string replace -r '^[^\t]*\t' ''
    __ravok_cli_links
end

# A pair A:B, each side a port number or a device.
function __ravok_cli_pair
    set -l before (string match -r '^.*:' -- (commandline -ct))
    for value in (__ravok_cli_found | string split -f1 \t) (__ravok_cli_devices)
        echo $before$value
    end
end
)script";

void FishOption(std::ostream& out, const CompletionSpec& spec, const std::string& command,
                const Options& options, const CompletionOption& option) {
    // The quotes around the star are part of the condition's text, which fish runs later; bare,
    // the star would be expanded there as a file pattern.
    const std::string context = command.empty() ? "'*'" : command;
    // Fish ties its condition to the option on offer, so this needs the reverse of what the other
    // two scripts use: the names that rule this option out. An unrepeatable option lists itself
    // and so is not offered a second time.
    out << "complete -c " << spec.program << " -n "
        << FishQuoted("__ravok_cli_offer " + context + " " + Joined(RuledOutBy(options, option)));
    // Fish takes names without their dashes: --rate becomes -l rate and -q becomes -s q.
    for (const std::string& name : option.names) {
        out << (name.rfind("--", 0) == 0 ? " -l " + name.substr(2) : " -s " + name.substr(1));
    }
    if (option.takesValue) {
        switch (option.value) {
            case CompletionValue::Words:
                if (!option.fileWord.empty()) {
                    // The name has to agree with the function WriteFish generates for this option.
                    // The command in parentheses is single-quoted, so that fish runs it at each
                    // completion and not once when the script is loaded.
                    out << " -x -a '(__ravok_cli_" << Identifier(command) << "_"
                        << Identifier(option.names.front().substr(2)) << ")'";
                } else {
                    out << " -x -a " << FishQuoted(Joined(option.words));
                }
                break;
            case CompletionValue::Files:
                // WriteFish turns file completion off for the whole program, and -F turns it back
                // on for this value. The -x used in other branches requires a value but offers no
                // files.
                out << " -r -F";
                break;
            case CompletionValue::Directories:
                out << " -x -a '(__fish_complete_directories)'";
                break;
            case CompletionValue::PortNumbers:
                out << " -x -a '(__ravok_cli_numbers)'";
                break;
            case CompletionValue::Devices:
                // Files are allowed next to the devices found, so that a path the helper does not
                // list can still be completed.
                out << " -r -F -a '(__ravok_cli_devices)'";
                break;
            case CompletionValue::PortPairs:
                out << " -x -a '(__ravok_cli_pair)'";
                break;
            case CompletionValue::None:
                out << " -x";
                break;
        }
    }
    out << " -d " << FishQuoted(option.description) << "\n";
}

void WriteFish(std::ostream& out, const CompletionSpec& spec) {
    Names globalsWithValue;
    for (const CompletionOption& option : spec.globals) {
        if (option.takesValue) AddNew(globalsWithValue, option.names);
    }
    std::string helpers = kFishHelpers;
    const std::string placeholder = "GLOBALS_WITH_VALUE";
    // Replaces the first occurrence, so the placeholder must stand in the helper text exactly
    // once; if it were gone, replace would throw on the position npos. With no such options, ''
    // keeps the case statement supplied with a pattern, one that an empty word alone matches.
    helpers.replace(helpers.find(placeholder), placeholder.size(),
                    globalsWithValue.empty() ? "''" : Joined(globalsWithValue));
    // One list serves all commands: a name that takes a value in one of them counts as taking one
    // everywhere, since the helper that reads it does not look at the subcommand.
    Names valued = globalsWithValue;
    for (const CompletionCommand& command : spec.commands) {
        for (const CompletionOption& option : command.options) {
            if (option.takesValue) AddNew(valued, option.names);
        }
    }
    const std::string valuedPlaceholder = "VALUED_OPTIONS";
    // While the value of --rate is being completed, --rate itself is the last finished word and
    // would rule itself out, and its values with it. The helper uses this list to drop that last
    // word before it checks.
    helpers.replace(helpers.find(valuedPlaceholder), valuedPlaceholder.size(), Joined(valued));
    out << "# fish completion for " << spec.program << "; written by `" << spec.program
        << " completion fish`.\n\n"
        << helpers << "\n";
    for (const CompletionCommand& command : spec.commands) {
        for (const CompletionOption& option : command.options) {
            if (option.value != CompletionValue::Words || option.fileWord.empty()) continue;
            const std::string word = FishQuoted(option.fileWord);
            // Fish counts characters from 1, so the path behind the five characters of file:
            // starts at 6.
            const std::string length = std::to_string(option.fileWord.size() + 1);
            Names others;
            for (const std::string& other : option.words) {
                if (other != option.fileWord) others.push_back(FishQuoted(other));
            }
            // Fish compares candidates with the whole token, so the word is put back in front of
            // every path found. Until the token starts with it, the plain words are offered, with
            // the file word last.
            out << "# A word, or a file after " << option.fileWord << "\n"
                << "function __ravok_cli_" << Identifier(command.name) << "_"
                << Identifier(option.names.front().substr(2)) << "\n"
                << "    set -l token (commandline -ct)\n"
                << "    if string match -q -- " << FishQuoted(option.fileWord + "*") << " $token\n"
                << "        for file in (__fish_complete_path (string sub -s " << length
                << " -- $token))\n"
                << "            echo " << word << "$file\n"
                << "        end\n"
                << "    else\n"
                << "        printf '%s\\n' " << Joined(others) << " " << word << "\n"
                << "    end\n"
                << "end\n\n";
        }
    }
    // Stops fish from offering file names everywhere; the options whose value is a file or device
    // ask for them again in FishOption.
    out << "complete -c " << spec.program << " -f\n";
    // The empty command makes the condition apply under any subcommand or none. Only the globals
    // are searched for rules here, so an option of a command does not hide a global one in fish.
    for (const CompletionOption& option : spec.globals) FishOption(out, spec, "", spec.globals, option);
    for (const CompletionCommand& command : spec.commands) {
        // The '' in the condition equals the empty output of __ravok_cli_command when no
        // subcommand is on the line, so the names stop being offered once one is there.
        out << "complete -c " << spec.program << " -n \"__ravok_cli_offer ''\" -a " << command.name
            << " -d " << FishQuoted(command.summary) << "\n";
    }
    for (const CompletionCommand& command : spec.commands) {
        // The globals are in this list though they are not written again below: RuledOutBy has to
        // see them to find a global option that rules out one of the command's.
        const Options options = CommandOptions(spec, &command);
        for (const CompletionOption& option : command.options) {
            // The global options are offered anywhere already.
            if (Find(spec.globals, option.names.front()) != nullptr) continue;
            FishOption(out, spec, command.name, options, option);
        }
        const Names words = PositionalWords(command);
        // Without words the line is left out. The condition tests the subcommand alone, so the
        // words are still offered after one has been typed.
        if (!words.empty()) {
            out << "complete -c " << spec.program << " -n '__ravok_cli_offer " << command.name
                << "' -a " << FishQuoted(Joined(words)) << "\n";
        }
    }
}

}  // namespace

// The shell's name is matched exactly, in lower case. For any other name nothing is written and
// the result is false, which leaves the message to the caller; true means that a writer ran, not
// that the stream took the output.
bool WriteCompletion(std::ostream& out, std::string_view shell, const CompletionSpec& spec) {
    if (shell == "bash") {
        WriteBash(out, spec);
    } else if (shell == "zsh") {
        WriteZsh(out, spec);
    } else if (shell == "fish") {
        WriteFish(out, spec);
    } else {
        return false;
    }
    return true;
}

}  // namespace ravok::cli
