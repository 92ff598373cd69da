// What makes a port's rate, as far as Windows tells.

#include "PortDetailWin32.h"
#include "RemoteLine.h"
#include "SerialPort.h"

namespace ravok::port {

RateFacts ReadRateFacts(PortHandle& handle, const PortEnvironment&) {
    if (const RemoteLine* remote = RemoteOf(handle)) return remote->Facts();
    // Windows tells neither a port's clock nor its divisor rule.
    return {};
}

}  // namespace ravok::port
