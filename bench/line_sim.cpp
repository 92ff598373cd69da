// line_sim [--rate R] [--seconds S] [--loopback] [fault]...
// A serial line for trying the line check on a machine without serial
// hardware: two pseudo-terminals, A and B, joined by the tests' simulated
// line (tests/support/LineSimulator.h), paced at R baud with 10 bits a
// character (0: as fast as the kernel goes), for S seconds (default 60).
// Prints the two devices, e.g.
//   A=/dev/pts/3 B=/dev/pts/4
// then runs; faults name characters from 0 in the order port A sent them:
//   --drop N            character N never arrives
//   --drop-run N:COUNT  COUNT characters from N never arrive (a burst)
//   --drop-every K      every K-th character never arrives
//   --flip N:MASK       character N arrives with the bits of MASK flipped
//   --flip-every K:MASK every K-th character does
//   --insert N:BYTE     BYTE arrives before character N
//   --dup N             character N arrives twice
//   --swap N            characters N and N + 1 arrive the other way round
//   --replay N:COUNT    before character N the COUNT characters before it
//                       arrive again (a ring buffer that laps)
//   --stall N:MS        the line stops for MS milliseconds before character N
//   --ppm P             the line runs P millionths fast (negative: slow)
// With --loopback there is one device, A, whose output comes back to it.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include "support/LineSimulator.h"
#include "support/PseudoTerminal.h"

using namespace ravok::testing;

int main(int argc, char** argv) {
    double rate = 115200;
    double seconds = 60;
    LineFaults faults;
    bool loopback = false;
    // "N:VALUE": N, and VALUE (or `otherwise` without one).
    const auto pair = [](const char* text, unsigned long long otherwise) {
        char* end = nullptr;
        const auto at = std::strtoull(text, &end, 10);
        const auto value = *end == ':' ? std::strtoull(end + 1, nullptr, 0) : otherwise;
        return std::pair<std::uint64_t, std::uint64_t>(at, value);
    };
    for (int i = 1; i < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--loopback") {
            loopback = true;
            --i;
            continue;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "line_sim: %s needs a value\n", option.c_str());
            return 2;
        }
        const char* value = argv[i + 1];
        if (option == "--drop-run") {
            const auto [at, count] = pair(value, 1);
            for (std::uint64_t k = 0; k < count; ++k) faults.drops.insert(at + k);
        } else if (option == "--drop-every") {
            faults.dropEvery = std::strtoull(value, nullptr, 10);
        } else if (option == "--flip-every") {
            const auto [every, bits] = pair(value, 1);
            faults.flipEvery = every;
            faults.flipEveryBits = static_cast<std::uint8_t>(bits);
        } else if (option == "--insert") {
            const auto [at, byte] = pair(value, 0);
            faults.inserts[at].push_back(static_cast<std::uint8_t>(byte));
        } else if (option == "--dup") {
            faults.duplicates.insert(std::strtoull(value, nullptr, 10));
        } else if (option == "--swap") {
            faults.swaps.insert(std::strtoull(value, nullptr, 10));
        } else if (option == "--replay") {
            const auto [at, count] = pair(value, 1);
            faults.replays[at] = count;
        } else if (option == "--stall") {
            const auto [at, ms] = pair(value, 1000);
            faults.stallAt = at;
            faults.stallFor = std::chrono::milliseconds(ms);
        } else if (option == "--rate") {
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
    if (loopback) {
        std::printf("A=%s\n", a.SlavePath().c_str());
    } else {
        std::printf("A=%s B=%s\n", a.SlavePath().c_str(), b.SlavePath().c_str());
    }
    std::fflush(stdout);
    LineSimulator line(a, loopback ? a : b, LinePace{rate, 10, 8}, faults);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    return 0;
}
