#pragma once

// The system's consoles: the ttys the kernel writes its messages to, where a
// login may run too. A test must neither write there nor leave its settings
// behind, so discovery and opening both look them up.

#include <sys/types.h>

#include <vector>

#include "SerialPort.h"

namespace ravok::port {

// The device numbers of the consoles `environment` lists: those in its
// console list (/proc/consoles, a line a console: "ttyS0 -W- (EC p a)
// 4:64", the number missing for a console without a tty) and the ttys its
// inventory names in class/tty/console/active ("tty0 ttyS0"), each resolved
// through its "dev" attribute there, or through its node in the device
// directory when the inventory has none. A list that cannot be read names
// no console.
std::vector<dev_t> ConsoleDevices(const PortEnvironment& environment);

}  // namespace ravok::port
