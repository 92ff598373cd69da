#pragma once

// What the line check tells the user, written once for the window and the
// command line. Numbers carry the caller's decimal separator (the window's
// and the command line's text follow the user's; JSON takes '.').

#include <string>
#include <utility>
#include <vector>

#include "LineCheck.h"
#include "LineCheckRecord.h"

namespace ravok::linecheck {

// A device path as every text of the check shows it: quoted, cut to 60
// bytes, control characters as '?'.
std::string DeviceText(const std::string& device);

// The bit error rate as the summary writes it: "BER < 2.5e-06", "BER
// 1.2e-03" or "no bits checked".
std::string BerText(const LineCheckResult& result, char separator);

// A text that starts with one of the check's devices, the way every
// command shows the user's texts: that device quoted, cut and with its
// control characters made visible; the rest visible too.
std::string ShownDetail(const std::string& detail, const LineCheckResult& result);

// Port B's driver counts: "frame 3, parity 1, overrun 0, buffer overrun 0,
// break 0".
std::string CountersText(const port::ReceiveCounters& c);

// How often the modem lines changed: "CTS 4, DSR 0, RI 0, DCD 0 changes".
std::string ModemLinesText(const port::ReceiveCounters& c);

// The flow control and what it did: "rtscts; the sender was held 1.25 s
// while the receiver made 6 pauses", "none".
std::string FlowText(const LineCheckResult& result, char separator);

// One error, e.g. "Char 1234: expected 0x5A, received 0x5B (1 bit wrong)",
// "Chars 1234 to 1240 lost (7)", "1 extra character before char 1234".
std::string ErrorLine(const CharError& error);

// Why the check ended when that was not the plan, as the serial layer and
// the check found it, the devices as they are: e.g. "/dev/ttyUSB1: no data
// for 2.0 s after 4096 characters"; empty for Completed and Stopped.
std::string StopDetail(const LineCheckResult& result);

// What closing port A and B had to drop or failed at, e.g. "/dev/ttyACM0:
// up to 10 bytes may not have been sent: ..."; empty when both closed
// cleanly.
std::string CloseProblem(const LineCheckResult& result);

// Why the check ended: "completed", "stopped", or what went wrong with the
// details, e.g. "the line stalled: /dev/ttyUSB1: no data for 2.0 s after
// 4096 characters".
std::string StopText(const LineCheckResult& result);

// ", incomplete (194 characters missing)" for a check that ended with
// characters missing; empty otherwise.
std::string IncompleteText(const LineCheckResult& result);

// "receives the pattern of pair 3:4: crossed cables?" for a rack's receiver
// that heard another pair's sequence; empty otherwise.
std::string HeardText(const LineCheckResult& result);

// "640 characters could not be placed for certain (...)", and how many of
// them where the pattern repeats itself.
std::string UnplacedText(const VerifierCounts& counts);

// Why the rate fails the check, e.g. "Driver set 115200 baud, not 842105:
// the line was checked at another rate"; empty when it does not.
std::string RateProblem(const LineCheckResult& result);

// " (measured to +-410 ppm)" where the measured rate was judged; empty
// otherwise.
std::string MeasuredToText(const LineCheckResult& result);

// The rate verdict for the summary's fields: "as expected (within 26316
// ppm)", "not judged: the line is not paced (...)", "FAILS: ...".
std::string RateNote(const LineCheckResult& result);

// What a port behind an RFC 2217 server means for the check, e.g. "port B
// is behind an RFC 2217 server: the arrival times carry the network's
// delays (its server answers in 0.4 ms), about 3200 ppm on the measured
// rate"; empty when both ports are local.
std::string NetworkText(const LineCheckResult& result, char decimalSeparator);

// How the check ended and what that means: "completed, intact", "stopped,
// incomplete (194 characters missing)", "completed, NOT intact".
std::string ResultText(const LineCheckResult& result);

// The window's status once the check has ended: how it ended, whether
// intact or incomplete, and what fails the rate, e.g. "completed, intact",
// "stopped, incomplete (194 characters missing)".
std::string StatusLine(const LineCheckResult& result);

// The one line that ends the window's log, e.g. "Line check 7E1 at 842105:
// 168421 of 168421 characters intact, 0 lost, 0 extra; 0 bit errors in
// 1178947 bits (BER < 2.5e-06); line 842080 baud (-30 ppm); completed."
std::string SummaryLine(const LineCheckResult& result, char decimalSeparator = '.');

// A running check in one short line: "3.2 s  30720 chars  9598 baud  0 errors".
std::string ProgressLine(const LineCheckProgress& progress, char decimalSeparator = '.');

}  // namespace ravok::linecheck
