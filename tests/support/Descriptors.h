#pragma once

// How many descriptors the test process holds: the same before and after a
// test proves that it left none open.

#include <filesystem>

namespace ravok::testing {

inline int OpenDescriptors() {
    int count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

}  // namespace ravok::testing
