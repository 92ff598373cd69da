#pragma once

// What every fuzz target shares: a property check that stops the run with a
// message naming the broken property, and the input as text.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace ravok::fuzz {

[[noreturn]] inline void Fail(const char* condition, const char* property, const char* file,
                              int line) {
    std::fprintf(stderr, "%s:%d: property broken: %s\n  check: %s\n", file, line, property,
                 condition);
    std::abort();
}

inline std::string_view AsText(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

}  // namespace ravok::fuzz

#define FUZZ_CHECK(condition, property)                                                  \
    do {                                                                                 \
        if (!(condition)) ::ravok::fuzz::Fail(#condition, property, __FILE__, __LINE__); \
    } while (false)
