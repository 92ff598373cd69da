// ravok-cli: the rate table, code words, a target-rate finder, the port list
// and the output test, from the command line.
#include <clocale>
#include <iostream>

#include "Cli.h"

int main(int argc, char** argv) {
    // Numbers follow the user's decimal separator, as in the window.
    std::setlocale(LC_ALL, "");
    return ravok::cli::RunCli(argc, argv, std::cout, std::cerr);
}
