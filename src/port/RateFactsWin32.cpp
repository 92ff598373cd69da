// What makes a port's rate, as far as Windows tells.

#include "PortDetailWin32.h"
#include "SerialPort.h"

namespace ravok::port {

RateFacts ReadRateFacts(PortHandle&, const PortEnvironment&) {
    // Windows tells neither a port's clock nor its divisor rule.
    return {};
}

}  // namespace ravok::port
