#pragma once

// How long a test waits before it takes what it waits for as hung.
//
// A time bound in a test only catches a hang; how fast the program is, is the
// benchmarks' business (bench/). So this bound is more than ten times what the
// slowest action it covers takes in the sanitizer build on a machine whose
// cores are all busy: typing 200 letters into the settings list's keyboard
// search, 11 s there beside two CPU-bound processes and up to about 30 s with
// other builds running too (about 0.2 s in the normal build on a quiet
// machine). Waiting this long costs nothing when the program works: every
// wait ends as soon as its condition holds.

#include <chrono>

namespace ravok::testing {

inline constexpr std::chrono::milliseconds kHangBound = std::chrono::minutes(10);
inline constexpr long long kHangBoundMs = kHangBound.count();

}  // namespace ravok::testing
