// line_sim [--rate R] [--seconds S] [--drop N]... [--flip N:MASK]... [--ppm P]
// A serial line for trying the line check on a machine without serial
// hardware: two pseudo-terminals, A and B, joined by the tests' simulated
// line (tests/support/LineSimulator.h), paced at R baud with 10 bits a
// character (0: as fast as the kernel goes), for S seconds (default 60).
// Prints the two devices, e.g.
//   A=/dev/pts/3 B=/dev/pts/4
// then runs; faults name characters from 0 in the order port A sent them.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "support/LineSimulator.h"
#include "support/PseudoTerminal.h"

using namespace ravok::testing;

int main(int argc, char** argv) {
    double rate = 115200;
    double seconds = 60;
    LineFaults faults;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        const char* value = argv[i + 1];
        if (option == "--rate") {
            rate = std::atof(value);
        } else if (option == "--seconds") {
            seconds = std::atof(value);
        } else if (option == "--drop") {
            faults.drops.insert(std::strtoull(value, nullptr, 10));
        } else if (option == "--flip") {
            char* end = nullptr;
            const auto at = std::strtoull(value, &end, 10);
            faults.flips[at] =
                static_cast<std::uint8_t>(std::strtoul(*end == ':' ? end + 1 : "1", nullptr, 0));
        } else if (option == "--ppm") {
            faults.ppm = std::atof(value);
        } else {
            std::fprintf(stderr, "line_sim: unknown option %s\n", option.c_str());
            return 2;
        }
    }
    PseudoTerminal a;
    PseudoTerminal b;
    std::printf("A=%s B=%s\n", a.SlavePath().c_str(), b.SlavePath().c_str());
    std::fflush(stdout);
    LineSimulator line(a, b, LinePace{rate, 10, 8}, faults);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    return 0;
}
