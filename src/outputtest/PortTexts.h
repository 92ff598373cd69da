#pragma once

// The texts that tell the user what the serial layer did, written once for
// the window, the command line and every platform's backend.

#include <string>

#include "port/SerialPort.h"

namespace ravok::outputtest {

// The driver's answer: "Baud set to 842105 (000CD979)" with the rate as read
// back, or "error configuring 842105 (000CD979)" with the value asked for.
std::string ConfiguredMessage(const port::ConfigureOutcome& outcome);

// Why a configuration was refused, e.g. "/dev/ttyS0: Invalid argument";
// empty when it was accepted.
std::string RefusalReason(const port::ConfigureOutcome& outcome);

// Why an open failed, e.g. "/dev/ttyS0: Device or resource busy" or "'x' is
// not a port number from 1 to 255"; empty for an open port.
std::string OpenFailureReason(const port::PortHandle& handle);

// Why a write stopped short, e.g. "/dev/ttyS0: write timed out after 1010
// ms"; empty when everything went out.
std::string WriteFailureReason(const port::WriteOutcome& outcome);

// What closing had to drop or could not account for, e.g. "/dev/ttyS0: 5
// bytes still queued after 1005 ms were dropped"; empty when it closed
// cleanly.
std::string CloseFailureReason(const port::CloseOutcome& outcome);

}  // namespace ravok::outputtest
