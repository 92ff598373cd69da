// ravok-cli: the rate table, code words, a target-rate finder, the port list
// and the output test, from the command line.
#include <clocale>
#include <iostream>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#endif

#include "Cli.h"

int main(int argc, char** argv) {
#ifdef _WIN32
    // The same bytes as on Linux, "\n" at the end of each line, also into a
    // file or a pipe (text mode would write "\r\n"). A console starts a new
    // line on "\n" alone.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
#endif
    // Numbers follow the user's decimal separator, as in the window.
    std::setlocale(LC_ALL, "");
    return ravok::cli::RunCli(argc, argv, std::cout, std::cerr);
}
