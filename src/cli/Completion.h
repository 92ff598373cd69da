#pragma once

// Shell completion scripts for bash, zsh and fish, written from the same
// option definitions as the help (Cli.cpp walks its parser into a
// CompletionSpec), so that the two cannot drift apart.

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace ravok::cli {

// What an option's value (or a positional argument) is, for what to offer.
enum class CompletionValue {
    None,         // a flag, or a value nobody can guess (a rate, a count)
    Words,        // one of `words`
    Files,        // a file name
    Directories,  // a directory
    PortNumbers,  // the number of a serial port found (the system console left out)
    Devices,      // a port's device: the ports found, their /dev/serial/by-id links, any file
    PortPairs,    // A:B, each side a port number or a device
};

struct CompletionOption {
    std::vector<std::string> names;  // "--format", "-q"
    std::string description;
    bool takesValue = false;
    CompletionValue value = CompletionValue::None;
    std::vector<std::string> words;  // CompletionValue::Words
    // A word of `words` that a file name follows in the same word, as in
    // "--pattern file:PATH"; empty when none does.
    std::string fileWord;
    bool repeatable = false;            // may be given again (--pair)
    std::vector<std::string> excludes;  // names of the options it cannot go with
    std::vector<std::string> needs;     // names of the options it needs
};

struct CompletionPositional {
    std::string name;  // "SHELL"
    std::string description;
    std::vector<std::string> words;  // the values it takes; none when nobody can guess
};

struct CompletionCommand {
    std::string name;
    std::string summary;
    std::vector<CompletionOption> options;  // its own, not the global ones
    std::vector<CompletionPositional> positionals;
};

struct CompletionSpec {
    std::string program;
    std::vector<CompletionOption> globals;  // taken before and after the subcommand
    std::vector<CompletionCommand> commands;
};

// "bash", "zsh" or "fish"; false for another shell.
bool WriteCompletion(std::ostream& out, std::string_view shell, const CompletionSpec& spec);

}  // namespace ravok::cli
