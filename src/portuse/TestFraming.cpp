/*
 * Applies the test framing and a caller's rate in one configuration call.
 */
#include "TestFraming.h"

namespace ravok::portuse {

port::ConfigureOutcome ConfigurePort(port::PortHandle& handle, std::uint32_t value) {
    return port::ConfigureLine(handle, {value, kTestFraming, false});
}

}  // namespace ravok::portuse
