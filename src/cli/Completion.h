#pragma once

// Shell completion scripts for bash, zsh and fish, written from the same
// option definitions as the help (Cli.cpp walks its parser into a
// CompletionSpec), so that the two cannot drift apart.

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace ravok::cli {

struct CompletionOption {
    std::vector<std::string> names;  // "--format", "-q"
    std::string description;
    bool takesValue = false;
    std::vector<std::string> words;  // the values it takes, when they are a few words
    enum class Paths { None, Files, Directories } paths = Paths::None;
};

struct CompletionCommand {
    std::string name;
    std::string summary;
    std::vector<CompletionOption> options;
};

struct CompletionSpec {
    std::string program;
    std::vector<CompletionOption> globals;  // taken before and after the subcommand
    std::vector<CompletionCommand> commands;
};

// "bash", "zsh" or "fish"; false for another shell.
bool WriteCompletion(std::ostream& out, std::string_view shell, const CompletionSpec& spec);

}  // namespace ravok::cli
