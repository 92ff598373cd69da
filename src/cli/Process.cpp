/*
 * Words a stop signal's message and exit status, and gathers stream output in memory before
 * writing it to a descriptor. Characters enter through overflow and xsputn, which append to held_.
 * Drain alone calls write: at a line end on a terminal, at kBlock bytes, on sync and on
 * destruction. Once error_ is set it stays, and later output is refused.
 */
#include "Process.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ostream>

#include "linecheck/LineCheck.h"

namespace ravok::cli {

namespace {

// How much output is held before it is written, when not to a terminal.
constexpr std::size_t kBlock = 64 * 1024;

}  // namespace

int ExitStatusForSignal(int signal) { return 128 + signal; }

int ReportStop(std::ostream& err, int signal, PortsAtStop ports, int portCount) {
    const bool one = portCount == 1;
    err << "ravok-cli: stopped by " << linecheck::StopSignalName(signal);
    switch (ports) {
        case PortsAtStop::Unsaid:
            break;
        case PortsAtStop::NotOpened:
            err << (one ? " before the port was opened" : " before the ports were opened");
            break;
        case PortsAtStop::Released:
            err << (one ? "; the port is closed and released"
                        : "; the ports are closed and released");
            break;
    }
    err << '\n';
    return ExitStatusForSignal(signal);
}

DescriptorOutput::DescriptorOutput(int fd) : fd_(fd), byLine_(::isatty(fd) == 1) {
    held_.reserve(byLine_ ? 256 : kBlock);
}

// An error met here can no longer be read, so flush before asking Error().
DescriptorOutput::~DescriptorOutput() { Drain(); }

// No put area is ever set, so each single character put comes here; eof means flush only.
DescriptorOutput::int_type DescriptorOutput::overflow(int_type c) {
    if (traits_type::eq_int_type(c, traits_type::eof())) {
        return sync() == 0 ? traits_type::not_eof(c) : traits_type::eof();
    }
    if (error_ != 0) return traits_type::eof();
    const char ch = traits_type::to_char_type(c);
    held_.push_back(ch);
    if ((byLine_ && ch == '\n') || held_.size() >= kBlock) {
        if (!Drain()) return traits_type::eof();
    }
    return c;
}

std::streamsize DescriptorOutput::xsputn(const char* text, std::streamsize count) {
    if (error_ != 0 || count <= 0) return 0;
    const auto size = static_cast<std::size_t>(count);
    held_.insert(held_.end(), text, text + size);
    // Searching the new text is enough: an earlier newline has already drained held_.
    const bool lineEnded = byLine_ && std::memchr(text, '\n', size) != nullptr;
    if ((lineEnded || held_.size() >= kBlock) && !Drain()) return 0;
    return count;
}

int DescriptorOutput::sync() { return Drain() ? 0 : -1; }

bool DescriptorOutput::Drain() {
    if (closed_ && !held_.empty() && error_ == 0) error_ = EBADF;
    std::size_t done = 0;
    while (error_ == 0 && done < held_.size()) {
        // A write may be partial: with 100 bytes held and 60 taken, the next pass sends the last
        // 40.
        const ssize_t n = ::write(fd_, held_.data() + done, held_.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A descriptor someone made non-blocking: wait as a blocking
            // write would.
            WaitForRoom(fd_);
        } else {
            // A write of 0 bytes sets no errno, hence EIO.
            error_ = n < 0 ? errno : EIO;
        }
    }
    // Cleared after a failure too, so dropped output neither piles up nor is retried.
    held_.clear();
    return error_ == 0;
}

}  // namespace ravok::cli
