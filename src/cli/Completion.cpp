#include "Completion.h"

#include <ostream>

namespace ravok::cli {

namespace {

using Paths = CompletionOption::Paths;

// A description as a short note beside a completion: its first clause,
// without the characters the shells' own syntax takes.
std::string Note(const std::string& description) {
    std::string note = description.substr(0, description.find_first_of(";:("));
    std::string kept;
    for (const char c : note) {
        if (c == '[' || c == ']' || c == '\'' || c == '"' || c == '\\' || c == '`' || c == '$') {
            continue;
        }
        kept += c;
    }
    while (!kept.empty() && kept.back() == ' ') kept.pop_back();
    return kept;
}

std::string Joined(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& word : words) text += (text.empty() ? "" : " ") + word;
    return text;
}

std::string FunctionName(const std::string& program) {
    std::string name = "_" + program;
    for (char& c : name) {
        if (c == '-') c = '_';
    }
    return name;
}

std::vector<std::string> OptionNames(const std::vector<CompletionOption>& options) {
    std::vector<std::string> names;
    for (const CompletionOption& option : options) {
        names.insert(names.end(), option.names.begin(), option.names.end());
    }
    return names;
}

// ---------------------------------------------------------------- bash

// The value of an option, as a case branch of "$command:$prev".
void BashValue(std::ostream& out, const std::string& command, const CompletionOption& option) {
    if (!option.takesValue) return;
    out << "        ";
    for (std::size_t i = 0; i < option.names.size(); ++i) {
        out << (i ? "|" : "") << command << ":" << option.names[i];
    }
    out << ")\n            ";
    if (!option.words.empty()) {
        out << "COMPREPLY=($(compgen -W '" << Joined(option.words) << "' -- \"$cur\"))";
    } else if (option.paths == Paths::Directories) {
        out << "compopt -o filenames 2>/dev/null\n            "
            << "COMPREPLY=($(compgen -d -- \"$cur\"))";
    } else if (option.paths == Paths::Files) {
        // A device, mostly: the terminals under /dev until something is typed.
        out << "compopt -o filenames 2>/dev/null\n            "
            << "COMPREPLY=($(compgen -f -- \"${cur:-/dev/tty}\"))";
    } else {
        out << "COMPREPLY=()";  // a number or a text nobody can guess
    }
    out << "\n            return ;;\n";
}

void WriteBash(std::ostream& out, const CompletionSpec& spec) {
    const std::string function = FunctionName(spec.program);
    std::vector<std::string> commandNames;
    for (const CompletionCommand& command : spec.commands) commandNames.push_back(command.name);
    std::string commandPattern;
    for (const std::string& name : commandNames) commandPattern += (commandPattern.empty() ? "" : "|") + name;

    out << "# bash completion for " << spec.program << "; written by `" << spec.program
        << " completion bash`.\n"
        << function << "() {\n"
        << "    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}\n"
        << "    local command= i\n"
        << "    for ((i = 1; i < COMP_CWORD; i++)); do\n"
        << "        case ${COMP_WORDS[i]} in\n"
        << "            " << commandPattern << ") command=${COMP_WORDS[i]}; break ;;\n"
        << "        esac\n"
        << "    done\n"
        << "    case $command:$prev in\n";
    for (const CompletionOption& option : spec.globals) BashValue(out, "*", option);
    for (const CompletionCommand& command : spec.commands) {
        for (const CompletionOption& option : command.options) BashValue(out, command.name, option);
    }
    out << "    esac\n"
        << "    case $command in\n"
        << "        '')\n            COMPREPLY=($(compgen -W '" << Joined(OptionNames(spec.globals))
        << " " << Joined(commandNames) << "' -- \"$cur\")) ;;\n";
    for (const CompletionCommand& command : spec.commands) {
        out << "        " << command.name << ")\n            COMPREPLY=($(compgen -W '"
            << Joined(OptionNames(command.options)) << " " << Joined(OptionNames(spec.globals))
            << "' -- \"$cur\")) ;;\n";
    }
    out << "    esac\n"
        << "}\n"
        << "complete -F " << function << " " << spec.program << "\n";
}

// ---------------------------------------------------------------- zsh

std::string ZshSpecs(const std::vector<CompletionOption>& options) {
    std::string specs;
    for (const CompletionOption& option : options) {
        for (const std::string& name : option.names) {
            std::string spec = name + "[" + Note(option.description) + "]";
            if (option.takesValue) {
                spec += ":value:";
                if (!option.words.empty()) {
                    spec += "(" + Joined(option.words) + ")";
                } else if (option.paths == Paths::Directories) {
                    spec += "_files -/";
                } else if (option.paths == Paths::Files) {
                    spec += "_files";
                } else {
                    spec += " ";
                }
            }
            specs += "        '" + spec + "'\n";
        }
    }
    return specs;
}

void WriteZsh(std::ostream& out, const CompletionSpec& spec) {
    const std::string function = FunctionName(spec.program);
    out << "#compdef " << spec.program << "\n"
        << "# zsh completion for " << spec.program << "; written by `" << spec.program
        << " completion zsh`.\n"
        << function << "() {\n"
        << "    local curcontext=$curcontext state line\n"
        << "    local -a globals commands\n"
        << "    globals=(\n" << ZshSpecs(spec.globals) << "    )\n"
        << "    commands=(\n";
    for (const CompletionCommand& command : spec.commands) {
        out << "        '" << command.name << ":" << Note(command.summary) << "'\n";
    }
    out << "    )\n"
        << "    _arguments -C $globals '1:command:->command' '*::argument:->argument'\n"
        << "    case $state in\n"
        << "        command) _describe -t commands command commands ;;\n"
        << "        argument)\n"
        << "            case $words[1] in\n";
    for (const CompletionCommand& command : spec.commands) {
        out << "                " << command.name << ")\n"
            << "                    _arguments $globals \\\n";
        const std::string specs = ZshSpecs(command.options);
        // One spec a line, continued.
        for (std::size_t start = 0; start < specs.size();) {
            const std::size_t end = specs.find('\n', start);
            out << "                " << specs.substr(start, end - start) << " \\\n";
            start = end + 1;
        }
        out << "                        && return ;;\n";
    }
    out << "            esac ;;\n"
        << "    esac\n"
        << "}\n"
        << function << " \"$@\"\n";
}

// ---------------------------------------------------------------- fish

void FishOption(std::ostream& out, const std::string& program, const std::string& condition,
                const CompletionOption& option) {
    out << "complete -c " << program;
    if (!condition.empty()) out << " -n '" << condition << "'";
    for (const std::string& name : option.names) {
        out << (name.rfind("--", 0) == 0 ? " -l " + name.substr(2) : " -s " + name.substr(1));
    }
    if (option.takesValue) {
        if (!option.words.empty()) {
            out << " -x -a '" << Joined(option.words) << "'";
        } else if (option.paths == Paths::Directories) {
            out << " -x -a '(__fish_complete_directories)'";
        } else if (option.paths == Paths::Files) {
            out << " -r -F";
        } else {
            out << " -x";
        }
    }
    out << " -d '" << Note(option.description) << "'\n";
}

void WriteFish(std::ostream& out, const CompletionSpec& spec) {
    out << "# fish completion for " << spec.program << "; written by `" << spec.program
        << " completion fish`.\n"
        << "complete -c " << spec.program << " -f\n";
    for (const CompletionOption& option : spec.globals) FishOption(out, spec.program, "", option);
    for (const CompletionCommand& command : spec.commands) {
        out << "complete -c " << spec.program << " -n __fish_use_subcommand -a " << command.name
            << " -d '" << Note(command.summary) << "'\n";
    }
    for (const CompletionCommand& command : spec.commands) {
        for (const CompletionOption& option : command.options) {
            FishOption(out, spec.program, "__fish_seen_subcommand_from " + command.name, option);
        }
    }
}

}  // namespace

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
