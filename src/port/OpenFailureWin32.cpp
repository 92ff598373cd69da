// What Windows tells about a failed open.

#include "PortDetailWin32.h"
#include "SerialPort.h"

namespace ravok::port {

OpenFailureFacts ExamineOpenFailure(const PortHandle& handle, const PortEnvironment& environment) {
    OpenFailureFacts facts;
    // Windows names neither the program that holds a port nor a group that
    // may open it; what it can tell is which ports there are instead.
    if (handle.Error() == OpenError::NoSuchPort || handle.Error() == OpenError::NoDevice) {
        facts.existing = DiscoverPorts(environment).ports;
    }
    return facts;
}

}  // namespace ravok::port
