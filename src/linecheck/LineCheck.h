#pragma once

// The line check: proves that characters cross a line at a rate. Port A
// sends a pattern for a set time or character count, keeping its output
// queue fed; port B (or port A itself, through a loopback plug) receives and
// verifies it (Verifier.h). Both ports are set to the same rate value and
// framing, in raw mode. The result counts what arrived intact, corrupted,
// lost or extra, measures the rate the line really runs at from the arrival
// times, and reads the receiver's error counters before and after.
//
// Every wait is bounded: a dead line, a stalled one, a vanished device or a
// port that takes no data ends the check with its reason, and a stop request
// is noticed within a few tens of milliseconds. Plain C++ on the serial
// layer's platform-neutral calls; the caller's thread receives and calls the
// observer, one thread of the check's own sends.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Pattern.h"
#include "Verifier.h"
#include "port/SerialPort.h"
#include "portuse/DriverVerdict.h"
#include "portuse/Target.h"

namespace ravok::linecheck {

// A rack's pairs, each sending a sequence of its own (Pattern.h), so that a
// receiver wired to another pair's sender says whose stream it hears.
struct RackSequences {
    std::vector<PatternSequence> sequences;  // pair i sends sequences[i]
    std::vector<std::string> pairs;          // pair i's name, as the user gave it
};

// Both ends in this process, or one end of a line whose other end runs
// elsewhere (another machine): port A alone sends, or port A alone receives.
enum class LineCheckMode { Both, SendOnly, ReceiveOnly };

// "both", "sendOnly", "receiveOnly": the stable names the command line's
// JSON uses.
std::string LineCheckModeName(LineCheckMode mode);

struct LineCheckSettings {
    std::uint32_t value = 0;  // a plain rate or a baud code word, for both ports
    port::Framing framing = port::k7E1;
    PatternKind pattern = PatternKind::Prbs15;
    // PatternKind::File: the file's bytes (ReadPatternFile), and its path as
    // the user gave it, for the texts.
    std::shared_ptr<const std::vector<std::uint8_t>> patternBytes;
    std::string patternFile;
    LineCheckMode mode = LineCheckMode::Both;
    // With flow control the receiver reads in bursts with pauses long
    // enough for its buffers to fill, so that only the flow control keeps
    // characters from being lost. XON/XOFF needs two ports: on one, the
    // pattern's own DC1 and DC3 would start and stop its output.
    port::FlowControl flow = port::FlowControl::None;
    // Port A's UART loops its output back to its input inside the chip, for
    // a check without a plug: port A alone.
    bool internalLoopback = false;
    // Both ports in the kernel's RS-485 mode, changed as this asks and
    // otherwise as each port had it; given back at the close.
    std::optional<port::Rs485Request> rs485;
    // How long to send, or how many characters; with both, whichever ends
    // first. Zero seconds runs until stopped.
    std::optional<double> seconds;
    std::optional<std::uint64_t> chars;
    // No character that advances the check for this long, while
    // characters are owed, ends the check.
    unsigned gapLimitMs = 2000;
    // How far the measured line rate may be from the rate expected, in
    // parts per million; nothing for the default, DefaultRateTolerancePpm.
    std::optional<double> rateTolerancePpm;
    // The first error of any kind ends the check (FirstError).
    bool stopOnError = false;
    // In a rack of more than one pair: every pair's sequence, and which
    // pair this check is. Nothing for a check on its own, which sends the
    // kind's first sequence.
    std::shared_ptr<const RackSequences> rack;
    std::size_t rackPair = 0;
};

// The characters `settings` send: its pattern cut to the data bits, the
// rack pair's own sequence in a rack.
PatternSequence PatternFor(const LineCheckSettings& settings);

// The sequences of a rack of `pairs` checked with `settings` (its pattern
// and framing): one of its own for each pair. Nothing for a single pair,
// which sends what a check on its own sends. At most SequencesOf() pairs.
std::shared_ptr<const RackSequences> RackSequencesFor(const LineCheckSettings& settings,
                                                      std::vector<std::string> pairs);

inline constexpr double kDefaultSeconds = 10;

enum class StopReason {
    Completed,     // sent everything asked for; every character accounted for
    Stopped,       // the caller asked it to stop
    OpenFailed,    // a port did not open (nothing was sent)
    Refused,       // a driver refused the settings (nothing was sent)
    DeadLine,      // nothing arrived at all
    Stalled,       // characters stopped arriving
    ReceiverGone,  // port B's device vanished
    ReadFailed,    // the system failed a read on port B
    WriteFailed,   // the system failed a write on port A
    WriteStalled,  // port A took no data until its write deadline
    Deadline,      // characters still owed when the time the check may take was up
    FirstError,    // an error, with stopOnError
    // A receiver on its own: the line fell quiet after data had come (the
    // sender elsewhere stopped, or the line died: it cannot tell which).
    LineQuiet,
};

// "completed", "stopped", "openFailed", ...: the stable names the command
// line's JSON uses.
std::string StopReasonName(StopReason reason);

// "SIGINT", "SIGTERM", "SIGHUP", "SIGQUIT"; "signal N" for another.
std::string StopSignalName(int signal);

// What the line should run at: the registers' rate for a code word, the
// value itself for a plain rate.
double ExpectedRate(std::uint32_t value);

// Start, data, parity and stop bits: 10 for 7E1 and for 8N1.
unsigned BitsPerFrame(const port::Framing& framing);

// What a receiver sampling at the asked rate bears, with a margin: the
// line may be off by this much before the stop bit's middle drifts by a
// quarter of a bit (half of the half bit a receiver can take at most).
// About 26,300 ppm for 7E1 and 8N1.
double DefaultRateTolerancePpm(const port::Framing& framing);

// How a driver's rate compares with the rate asked for, for one direction
// of one port.
struct SetRateVerdict {
    double asked = 0;  // the plain rate, or the code word's register rate
    // The rate the port runs at as far as it is known: the rate the
    // hardware makes where that is known, else the read-back as the
    // driver's verdict reads it.
    double set = 0;
    bool fromRealRate = false;
    // The read-back as a rate (the code word's registers for a code word the
    // driver kept as such).
    double readBack = 0;
    double errorPpm = 0;
    // How far a receiver at the asked rate has drifted by the middle of the
    // stop bit, in bit times.
    double stopBitDrift = 0;
    // Past half a bit by the stop bit a receiver samples the wrong bit: the
    // line was checked at another rate.
    bool Usable() const;
};

// The one rule for a port's rate: `asked` the value given (a plain rate or
// a code word, read as the output test's verdict reads it), `readBack` what
// the driver read back for it (`ratesArePlain` as ConfigureOutcome says),
// `realRate` the rate the hardware makes when the driver's rules tell it.
SetRateVerdict JudgeSetRate(std::uint32_t asked, std::uint32_t readBack, bool ratesArePlain,
                            std::optional<double> realRate, const port::Framing& framing);

// What the check found of the rate, beyond the characters.
enum class RateFinding {
    // Measured too coarsely to tell (a check too short for the receive
    // timing), under flow control, or not measured here.
    NotJudged,
    AsExpected,   // measured within the tolerance, widened by its uncertainty
    NotPaced,     // the line held nothing back, or bursts far above any rate: nothing paces it
    MeasuredOff,  // measured further off than the tolerance and its uncertainty: fails
    SetOff,       // a driver set another rate: fails
};

// "notJudged", "asExpected", ...: the stable names the command line's JSON
// uses.
std::string RateFindingName(RateFinding finding);

// What a frame bears: how far the line's rate may be off before a receiver
// at the rate asked for samples the stop bit half a bit off, in ppm. About
// 52,600 ppm for 7E1 and 8N1; the default tolerance is half of it.
double FrameBearsPpm(const port::Framing& framing);

// A measured line rate and what tells how far to trust it.
struct RateMeasurement {
    double measured = 0;     // bits per second: the rate meter's figure
    double uncertainty = 0;  // the figure's own, as a share of it
    // What the whole check carried: characters received times bits per
    // frame over its time. A paced line carries no more than its rate.
    double carried = 0;
    bool bursts = false;  // the arrivals came in bursts (RateMeter::Bursts)
    // With both ends here: the share of reads after which everything written
    // before them had arrived (Receiver::CaughtUpShare). A line that paces
    // holds part of it back at nearly every read.
    std::optional<double> caughtUp = std::nullopt;
};

// No UART runs this fast (the fastest run at 12 to 16 Mbaud): a line
// measured faster is not paced by one.
inline constexpr double kFastestLine = 20e6;
// Arrivals in bursts that carry more than this many times the rate asked
// for come from no line on a wrong clock but from one that nothing paces (a
// pseudo-terminal fed as fast as it goes, an emulator).
inline constexpr double kFarAbove = 4;
// A check that carried more than this many times the slices' median came
// in bursts, whatever the slices say.
inline constexpr double kCarriedAbove = 1.5;
// A line after more than this share of whose reads everything written
// before had already arrived keeps nothing back: nothing paces it. Paced
// lines, simulated or real, measured at most 3 % on a machine with both
// cores busy (a sender held up now and then lets the line run empty);
// pseudo-terminals fed as fast as they go, 8 % to all.
inline constexpr double kCaughtUpShare = 0.1;

// The measured rate against the `expected` one, in bits per second. A steady
// pace is a pace, faster or slower, whatever the port: outside the
// tolerance widened by the measurement's own uncertainty it is MeasuredOff,
// so that a line 27 % slow or twice as fast fails however short the check.
// Not paced only where the measurement shows the line does not pace: it
// delivered everything sent by the time the receiver looked, or arrivals in
// bursts carried far more than the rate asked for, or more than any UART
// runs at. Not judged where the uncertainty alone is more than the frame
// bears (`bearsPpm`).
RateFinding JudgeMeasuredRate(const RateMeasurement& measurement, double expected,
                              double tolerancePpm, double bearsPpm);

struct LineCheckProgress {
    double seconds = 0;  // since the first character was sent
    // Characters sent; a receiver on its own counts the characters the
    // sender must have sent from the first it placed to the last.
    std::uint64_t sent = 0;
    VerifierCounts counts;
    std::optional<double> measuredRate;
};

// What an ending that was not the plan found, beside its reason: facts for
// its text (LineCheckTexts' StopDetail).
struct EndingFacts {
    // Stalled, DeadLine: how long nothing advanced the check, whether
    // nothing arrived at all for the gap limit (rather than only nothing
    // that could be placed), and the characters received by then.
    double quietSeconds = 0;
    bool noData = false;
    std::uint64_t receivedBy = 0;
    // Deadline: how long the check had run.
    double ranSeconds = 0;
    // ReceiverGone, ReadFailed: what the system said of port B's read; no
    // failure when the port was not open.
    port::SystemError readError;
    // WriteFailed, WriteStalled: port A's write that failed.
    std::optional<port::WriteOutcome> write;
    // Refused: the configuration a driver refused, or the internal loopback
    // or the RS-485 mode it would not set.
    std::optional<port::ConfigureOutcome> refusal;
    std::optional<port::LoopbackOutcome> loopbackRefusal;
    std::optional<port::Rs485Outcome> rs485Refusal;
    // FirstError: the receiving driver counted a line error (frame, parity,
    // overrun, break) while every character so far was in order.
    bool countedByDriver = false;
};

struct LineCheckResult {
    StopReason reason = StopReason::Completed;
    // Why it ended when that was not the plan; nothing to tell for
    // Completed and Stopped.
    EndingFacts ending;
    bool loopback = false;  // one port, sending to itself
    LineCheckMode mode = LineCheckMode::Both;
    // Both ports were opened (and are closed again by now); false when the
    // check ended before, for a stop or a port that did not open.
    bool opened = false;
    std::string deviceA;
    std::string deviceB;
    // Why a port did not open (OpenFailed): each port that failed.
    std::optional<std::string> openFailureA;
    std::optional<std::string> openFailureB;

    port::Framing framing = port::k7E1;
    // What the drivers report they set, when it differs from `framing`: a
    // pseudo-terminal always says 8N1, and a driver may not do 7 bits. The
    // check goes on comparing the data bits asked for.
    std::optional<port::Framing> framingSetA;
    std::optional<port::Framing> framingSetB;
    PatternKind pattern = PatternKind::Prbs15;
    std::string patternFile;  // as the user gave it, for PatternKind::File
    port::FlowControl flow = port::FlowControl::None;
    // The flow control a driver kept, where it is not what was asked for.
    std::optional<port::FlowControl> flowSetA;
    std::optional<port::FlowControl> flowSetB;
    // With flow control: how long the sender was held back beyond the
    // time its characters take at the line's pace, and how often the
    // receiver paused to make it so.
    double heldSeconds = 0;
    std::uint64_t pauses = 0;
    // Planned to run until stopped (zero seconds, no count): a stop is its
    // end. Any other check that was stopped was cut short.
    bool untilStopped = false;
    // Stopped: the stop signal that asked for it, 0 for the caller's own
    // stop (the window's Stop button). Ctrl-C (SIGINT) is the one a person
    // ends a check with; the others (SIGTERM, SIGHUP, SIGQUIT) kill it (a
    // CI job cancelled, a shutdown), and a check killed was cut short, even
    // one to run until stopped.
    int stopSignal = 0;
    // A port is a pseudo-terminal: it has no flow control of its own, and
    // holds its writer whenever its reader falls behind, so a held sender
    // proves nothing there.
    bool pseudoTerminal = false;
    // A port is behind an RFC 2217 server (port B's only when it is another
    // port).
    bool remoteA = false;
    bool remoteB = false;
    // The receiving port is behind a server: the arrival times the rate is
    // measured from carry the network's delays. The time that server took
    // to answer a setting (a round trip), and what delays of that size may
    // do to a rate measured over the rate meter's shortest slice, in ppm.
    std::optional<double> networkRoundTripMs;
    std::optional<double> networkUncertaintyPpm;
    bool internalLoopback = false;
    // The RS-485 setup each port's driver read back (port B's only when it
    // is another port).
    std::optional<port::Rs485Settings> rs485A;
    std::optional<port::Rs485Settings> rs485B;
    std::uint32_t requested = 0;
    std::optional<std::uint32_t> readBack;   // what port A's driver read back
    std::optional<std::uint32_t> readBackB;  // port B's, when it is another port
    // The receiver's input rate as read back (port B's, or port A's for a
    // loopback plug), where the platform tells it apart from the output.
    std::optional<std::uint32_t> readBackInputB;
    // The rate the hardware of port A, and of port B when it is another
    // port, really makes, where the driver's rules tell it.
    std::optional<portuse::RealRate> realRateA;
    std::optional<portuse::RealRate> realRateB;
    std::optional<double> registerRate;  // for a code word
    // Bits compared in each character: the data bits asked for, or 8 where
    // the receiving driver keeps 8 data bits (a 7-bit character's eighth bit
    // must then arrive clear). 0 stands for the framing's data bits.
    unsigned bitsCompared = 0;

    // The rate: the first of the ports' rates that a driver set elsewhere
    // (which port, and whether its input rate), and the measured one.
    RateFinding rateFinding = RateFinding::NotJudged;
    std::optional<SetRateVerdict> rateSetOff;
    char rateSetOffPort = 'A';
    bool rateSetOffInput = false;
    double rateTolerancePpm = 0;

    // Characters sent; a receiver on its own counts the characters the
    // sender must have sent from the first it placed to the last.
    std::uint64_t sent = 0;
    VerifierCounts counts;
    // Characters sent that never arrived by the end, and that the line did
    // not go on past: the check is incomplete.
    std::uint64_t inFlight = 0;
    // The counts add up (CountsAddUp): false only for a fault of the check.
    bool countsAddUp = true;
    // In a rack: the pair whose sequence this receiver heard instead of its
    // own (crossed cables), by its name.
    std::optional<std::string> heardPair;
    double seconds = 0;  // from the first character sent to the end
    // Without data, from the first send on, the silence the check ended on
    // included.
    double longestGapMs = 0;
    std::optional<double> measuredRate;  // from the arrival times
    std::optional<double> errorPpm;      // measured against ExpectedRate
    // The measured rate's own uncertainty, where it was judged; and, where
    // that was more than the frame bears, how long a check would have to be
    // to judge it.
    std::optional<double> rateUncertaintyPpm;
    std::optional<double> rateNeedsSeconds;
    // What the whole check carried, where that was well above the measured
    // figure (arrivals in bursts): the rate judged then.
    std::optional<double> carriedRate;
    // With both ends here: the share of the receiver's reads after which
    // everything sent before them had arrived (RateMeasurement::caughtUp).
    std::optional<double> caughtUpShare;

    std::optional<port::ReceiveCounters> countersBefore;  // port B's driver
    std::optional<port::ReceiveCounters> countersAfter;
    // Port A's driver counts, when port B is another port: its modem lines
    // show a sender that CTS held back.
    std::optional<port::ReceiveCounters> senderCountersBefore;
    std::optional<port::ReceiveCounters> senderCountersAfter;
    // How closing port A and B went (port B's only when it is another
    // port); nothing for a port the check did not open.
    std::optional<port::CloseOutcome> closeA;
    std::optional<port::CloseOutcome> closeB;

    std::uint64_t BitsChecked() const {
        return counts.BitsChecked(bitsCompared != 0 ? bitsCompared : framing.dataBits);
    }
    std::optional<double> BitErrorRate() const;
    // About 3 / bits checked: with no error in N bits, the 95 % upper bound
    // of the bit error rate. Only without bit errors.
    std::optional<double> BitErrorRateUpper95() const;
    // Frame, parity, overrun, buffer overrun and break counts that rose
    // during the check; nothing when the driver keeps none.
    std::optional<port::ReceiveCounters> CountersDuring() const;
    std::optional<port::ReceiveCounters> SenderCountersDuring() const;
    // Flow control was asked for and the line held the sender back for
    // more than a moment.
    bool SenderHeld() const;
    // RTS/CTS was asked for, and the sender's driver counted no change of
    // CTS.
    bool CtsNeverChanged() const;
    // XON/XOFF from a sender behind a server: the server's buffers and the
    // connection hold it back too, and nothing tells those holds apart.
    bool HeldThroughServer() const;
    // So, the drivers kept the flow control asked for and, with RTS/CTS, the
    // sender's CTS moved: it was put to the test.
    bool FlowControlHeld() const;
    // Flow control was asked for on an end that sends, and this check did
    // not put it to the test: a line that never needed it proves nothing
    // of its wires, so the check does not pass. (A receiver on its own
    // cannot tell; its sender judges.)
    bool FlowControlUnproven() const;
    // No driver set another rate, and the line was not measured off.
    bool RateAsAsked() const;
    // Stopped before the end it was planned to have, or killed by a stop
    // signal other than Ctrl-C: whatever it checked by then, the check was
    // not done, so it does not pass.
    bool CutShort() const;
    // Stopped by a signal other than Ctrl-C.
    bool Killed() const;
    // Ran and every character sent arrived once, in order, unchanged, and
    // nothing else arrived; the receiver's driver counted no line error
    // meanwhile. A receiver on its own: from the first character it placed
    // on. A sender on its own cannot tell (false).
    bool Intact() const;
    bool Receives() const { return mode != LineCheckMode::SendOnly; }
    // Characters sent never arrived by the end (a stop, a deadline, a stall).
    bool Incomplete() const { return inFlight > 0; }
    // Intact, at the rate asked for: the check passes. A sender on its own
    // passes when it measured that it sent what it was asked to at the rate
    // asked for (or, under flow control, that the flow control held it):
    // where it could not tell, the receiving end judges, and it does not
    // pass.
    bool Passed() const;
    // A sender on its own that sent, and could not judge its rate here.
    bool RateLeftToReceiver() const;
};

// Hears of a running check, on the thread that runs it.
class LineCheckObserver {
  public:
    virtual ~LineCheckObserver() = default;
    // Both ports are open and configured; sending starts now.
    virtual void Started(const LineCheckResult& /*setup*/) {}
    virtual void Error(const CharError& /*error*/) {}
    // About four times a second.
    virtual void Progress(const LineCheckProgress& /*progress*/) {}
};

struct LineCheckPorts {
    portuse::Target portA;
    // None, or the same device as port A: a loopback plug on port A, opened
    // once. Not used when one end runs elsewhere.
    std::optional<portuse::Target> portB;
};

// Opens the ports, runs the check and closes them again before returning,
// whatever happened. `stop` may be set from any thread. A stop already
// asked for (`stop`, or a stop signal the serial layer was told of) ends it
// as Stopped before anything is opened. The same device named twice is a
// loopback plug, opened once.
LineCheckResult RunLineCheck(const LineCheckPorts& ports, const port::PortEnvironment& environment,
                             const LineCheckSettings& settings, const std::atomic<bool>& stop,
                             LineCheckObserver& observer);

}  // namespace ravok::linecheck
