#pragma once

// The texts that tell the user what the serial layer did, written once for
// the window, the command line and every platform's backend.

#include <string>
#include <vector>

#include "DriverVerdict.h"
#include "port/SerialPort.h"

namespace ravok::portuse {

// The driver's answer: "Baud set to 842105 (000CD979)" with the rate as read
// back, or "error configuring 842105 (000CD979)" with the value asked for.
std::string ConfiguredMessage(const port::ConfigureOutcome& outcome);

// Why a configuration was refused, e.g. "/dev/ttyS0: Invalid argument";
// empty when it was accepted.
std::string RefusalReason(const port::ConfigureOutcome& outcome);

// Why an open failed and, where `facts` tell, how to fix it, e.g.
// "/dev/ttyS0: Permission denied: add your user to the group dialout, then
// log in again (sudo usermod -aG dialout alice)", "/dev/ttyS0: Device or
// resource busy (another program holds it: minicom, process 4242)" or "'x'
// is not a port number from 1 to 255"; empty for an open port.
std::string OpenFailureReason(const port::PortHandle& handle,
                              const port::OpenFailureFacts& facts = {});

// The verdict on what the driver did, at most three lines: the rate as the
// driver reports it, the rate the hardware really makes where that differs
// (or that the driver does not say), then the framing; none when it did what
// was asked. E.g. "The driver took 0x71000304 as a plain rate of 1895826180
// baud: it does not read code words. Use the rate 842105 instead.", "The
// UART runs at 115200 baud (uartclk 1843200, divisor 1), not 100000 baud:
// 152000.0 ppm, stop-bit drift 1.4440 bit. Too far off: ..." and "Driver set
// 8N1, not 7E1.".
std::vector<std::string> VerdictLines(const DriverVerdict& verdict, char decimalSeparator);

// The rate the hardware makes and how, e.g. "115200 baud (the UART: uartclk
// 1843200, divisor 1)" or "827586.207 baud (the FTDI chip (BM/R class): 3 MHz
// / 3.625)".
std::string RealRateText(const RealRate& real, char decimalSeparator);

// Why a write stopped short, e.g. "/dev/ttyS0: write timed out after 1010
// ms"; empty when everything went out.
std::string WriteFailureReason(const port::WriteOutcome& outcome);

// Why the UART's internal loopback could not be set, e.g. "/dev/ttyUSB0:
// the driver took the request for the UART's internal loopback but does
// not report it set: it has no such mode"; empty when it was set.
std::string LoopbackFailureReason(const port::LoopbackOutcome& outcome);

// Why RS-485 could not be set, e.g. "/dev/ttyS1: the driver refused RS-485
// mode (Inappropriate ioctl for device)"; empty when it was set.
std::string Rs485FailureReason(const port::Rs485Outcome& outcome);

// An RS-485 setup, e.g. "on, RTS on send, RTS not after send, 0 ms before
// and 0 ms after sending".
std::string Rs485Text(const port::Rs485Settings& settings);

// What closing had to drop or could not account for, e.g. "/dev/ttyACM0: up
// to 10 bytes may not have been sent: the output had not drained after 1010
// ms and was dropped"; empty when it closed cleanly.
std::string CloseFailureReason(const port::CloseOutcome& outcome);

}  // namespace ravok::portuse
