#pragma once

// What ravok-cli sets up around RunCli as a process: its standard
// descriptors, the signals that stop it, and a standard output that keeps
// the error of a write that failed.

#include <iosfwd>
#include <streambuf>
#include <string>
#include <vector>

namespace ravok::cli {

// Opens /dev/null onto each of descriptors 0, 1 and 2 that is closed, so
// that no file opened later (a serial port) takes its number and receives
// what is meant for the standard streams. False when that failed.
// `outputClosed` tells whether standard output was one of them: what is
// written to it then goes nowhere.
bool TakeStandardDescriptors(bool& outputClosed);

// SIGINT, SIGTERM, SIGHUP and SIGQUIT no longer end the program at once:
// each asks the serial layer to stop (port::RequestStop with the signal's
// number), so that a test under way ends within its deadlines and gives its
// port back before the program exits.
void CatchStopSignals();

// Waits until descriptor `fd` can take more output.
void WaitForRoom(int fd);

// The exit status of a program stopped by `signal`: 128 + its number.
int ExitStatusForSignal(int signal);

// What a stop signal left of the ports a command had to open.
enum class PortsAtStop {
    Unsaid,     // nothing to say: no port, or the command said it already
    NotOpened,  // the signal came first and nothing was opened
    Released,   // they were opened, and are closed and given back
};

// Writes "ravok-cli: stopped by SIGTERM" with what became of the port (or,
// with `portCount` 2, the ports) on `err`, and returns the exit status for
// `signal`. The one place that says how a stop signal ended the program.
int ReportStop(std::ostream& err, int signal, PortsAtStop ports = PortsAtStop::Unsaid,
               int portCount = 1);

// A stream buffer that writes to a descriptor and keeps the error of the
// first write that failed (a full disk, a pipe nobody reads any more);
// after it, output is dropped and the stream fails. Output to a terminal is
// written line by line, anything else in large blocks.
class DescriptorOutput : public std::streambuf {
  public:
    explicit DescriptorOutput(int fd);
    ~DescriptorOutput() override;
    DescriptorOutput(const DescriptorOutput&) = delete;
    DescriptorOutput& operator=(const DescriptorOutput&) = delete;

    // The errno of the first write that failed; 0 while none did.
    int Error() const { return error_; }

    // The descriptor stands in for a standard output that was closed: the
    // first write fails with EBADF, as it would have, and nothing is
    // written. A program that writes nothing does not fail.
    void MarkClosed() { closed_ = true; }
    bool Closed() const { return closed_; }

  protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* text, std::streamsize count) override;
    int sync() override;

  private:
    // Writes out what is held; false once a write has failed.
    bool Drain();

    int fd_;
    bool byLine_;
    int error_ = 0;
    bool closed_ = false;
    std::vector<char> held_;
};

}  // namespace ravok::cli
