#pragma once

// What a port edit holds: a port number, as the window has always taken
// it, or the path of a device (a stable /dev/serial/by-id link, a ttyXR or
// ttymxc that no number reaches, a pseudo-terminal).

#include <QString>
#include <vector>

#include "port/SerialPort.h"
#include "portuse/Target.h"

namespace ravok::ui {

// Whether the text names a device by its path: it begins with "/" (on
// Windows with "\\", as in "\\.\COM12"). No port number can: a number's
// text starts with a space, a sign or a digit.
bool IsDevicePath(const QString& text);

// The number part of a port text: the text itself, or on Windows the digits
// after a leading "COM" ("COM12", as Windows names its ports, is port 12).
QString PortNumberText(const QString& text);

// Whether the text names a port behind an RFC 2217 server: it begins with
// "rfc2217://".
bool IsRemotePort(const QString& text);

// Whether the text names a port: a device path, a port behind a server or
// a port number.
bool NamesPort(const QString& text);

// The port an edit's text names: the device at a path, as typed, the port
// behind a server, or the port number's device. A path the system could
// never open (longer than a path may be) throws, as the command line's
// --device refuses it, and so does an rfc2217:// text that is no address.
portuse::Target EntryTarget(const QString& text, const port::PortEnvironment& environment);

// How the log names the port an edit's text names: "COM3" (for "3", and on
// Windows for "COM3" too), the path, or the server's address as every
// output shows it ("rfc2217://serial-1:7000").
QString EntryName(const QString& text);

// One entry of a port edit's drop-down: what it shows, and what it puts
// into the edit when picked.
struct PortChoice {
    QString label;
    QString entry;
};

// The ports found, in number order, each followed by the links under
// serial/by-id in the device directory that lead to it: the names that stay
// the same when adapters are plugged in another order.
std::vector<PortChoice> PortChoices(const port::Discovery& discovery,
                                    const port::PortEnvironment& environment);

}  // namespace ravok::ui
