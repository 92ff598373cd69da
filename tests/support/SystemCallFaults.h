#pragma once

// Failures injected into the system calls of the Linux serial backend
// through its seam. Pseudo-terminals exercise the main paths for real; what
// only a real UART, a busy system or a pulled adapter produces (EINTR, EIO,
// EBUSY from a lock, a queue that never drains) is injected here.

#include <gtest/gtest.h>
#include <linux/serial.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "port/SystemCallsLinux.h"
#include "port/Termios2.h"

namespace ravok::testing {

// Every system call the backend makes, each ioctl request on its own.
enum class Call {
    Open,
    Fstat,
    IsTerminal,      // TCGETS
    PtyNumber,       // TIOCGPTN: answers on a pseudo-terminal master only
    Session,         // TIOCGSID: answers on the caller's own terminal only
    Lock,            // flock(LOCK_EX)
    ReadExclusive,   // TIOCGEXCL
    Exclusive,       // TIOCEXCL
    ReadSettings,    // TCGETS2
    WriteSettings,   // TCSETS2
    ReadCounters,    // TIOCGICOUNT
    ReadSerialInfo,  // TIOCGSERIAL
    Write,
    Read,
    Poll,
    OutputQueue,  // TIOCOUTQ
    Flush,        // TCFLSH
    Shared,       // TIOCNXCL
    Unlock,       // flock(LOCK_UN)
    Close,
    SetModemBits,    // TIOCMBIS
    ClearModemBits,  // TIOCMBIC
    ReadModemBits,   // TIOCMGET
    ReadRs485,       // TIOCGRS485
    WriteRs485,      // TIOCSRS485
};

inline const char* NameOf(Call call) {
    switch (call) {
        case Call::Open:
            return "open";
        case Call::Fstat:
            return "fstat";
        case Call::IsTerminal:
            return "TCGETS";
        case Call::PtyNumber:
            return "TIOCGPTN";
        case Call::Session:
            return "TIOCGSID";
        case Call::Lock:
            return "flock_EX";
        case Call::ReadExclusive:
            return "TIOCGEXCL";
        case Call::Exclusive:
            return "TIOCEXCL";
        case Call::ReadSettings:
            return "TCGETS2";
        case Call::WriteSettings:
            return "TCSETS2";
        case Call::ReadCounters:
            return "TIOCGICOUNT";
        case Call::ReadSerialInfo:
            return "TIOCGSERIAL";
        case Call::Write:
            return "write";
        case Call::Read:
            return "read";
        case Call::Poll:
            return "poll";
        case Call::OutputQueue:
            return "TIOCOUTQ";
        case Call::Flush:
            return "TCFLSH";
        case Call::Shared:
            return "TIOCNXCL";
        case Call::Unlock:
            return "flock_UN";
        case Call::Close:
            return "close";
        case Call::SetModemBits:
            return "TIOCMBIS";
        case Call::ClearModemBits:
            return "TIOCMBIC";
        case Call::ReadModemBits:
            return "TIOCMGET";
        case Call::ReadRs485:
            return "TIOCGRS485";
        case Call::WriteRs485:
            return "TIOCSRS485";
    }
    return "?";
}

inline void PrintTo(Call call, std::ostream* out) { *out << NameOf(call); }

inline const char* NameOfError(int error) {
    switch (error) {
        case EIO:
            return "EIO";
        case EINTR:
            return "EINTR";
        case EAGAIN:
            return "EAGAIN";
        case ENOTTY:
            return "ENOTTY";
        case EBUSY:
            return "EBUSY";
        case EINVAL:
            return "EINVAL";
        case EACCES:
            return "EACCES";
    }
    return "E?";
}

// One call failing with one error: on its `first` use (1-based) and the
// `times` - 1 uses after it, or on every use from `first` on.
struct Fault {
    static constexpr int kEveryTime = -1;

    Call call;
    int error;
    int times = 1;
    int first = 1;

    static Fault Once(Call call, int error) { return {call, error, 1, 1}; }
    static Fault Always(Call call, int error) { return {call, error, kEveryTime, 1}; }
};

// What the injected calls do and saw. Function pointers cannot capture, so
// the seam's replacements read this one global. A line check makes port
// calls from two threads at once, so every look at it from an injected call
// holds injectionMutex; the real system calls run outside the lock, so that
// one thread's wait in poll() does not hold up the other. The test sets the
// injection up before any port call and reads it after the last.
struct Injection {
    std::vector<Fault> faults;
    int fired = 0;                    // failures injected so far
    std::map<Call, int> counts;       // how often each call was made
    std::vector<Call> sequence;       // every call, in order
    std::vector<std::string> opened;  // the paths asked for
    // Runs before each call with the call and its 1-based count: a test can
    // pull the device away from here.
    std::function<void(Call, int)> before;

    // Conditions that take the backend to paths a healthy pseudo-terminal
    // never needs:
    bool fullUntilPolled = false;  // writes find no room until a poll returns
    // While this says so, the line holds the output back, as flow control
    // does: writes find no room and a wait for room sees none.
    std::function<bool()> outputHeld;
    bool polled = false;
    bool neverDrains = false;         // the output queue always holds queuedBytes
    int queuedBytes = 5;              // what TIOCOUTQ reports then
    // What TIOCOUTQ reports, from the bytes written through the seam so far
    // (`written`): a UART driver's output queue, which a pseudo-terminal
    // does not keep. Nothing: the call fails (ENOTTY).
    std::function<std::optional<int>(std::uint64_t written)> outputQueue;
    std::uint64_t writtenBytes = 0;
    std::size_t firstWriteLimit = 0;  // the first write takes at most this many bytes
    // The close waits as the kernel's closing wait does for output that
    // cannot go out: up to a minute, unless a signal comes.
    bool closeWaits = false;
    bool closeWaitCut = false;  // a signal ended that wait

    // Stands in for a real UART's driver, which a pseudo-terminal is not:
    // once settings have been written, reading them back gives what this
    // makes of the settings last written (a pseudo-terminal forces 8N1; a
    // UART keeps 7E1 and may round the rate to what its divisor makes).
    std::function<port::LineSettings(const port::LineSettings& written)> driver;
    std::optional<port::LineSettings> written;

    // fstat reports this device number, as if the node were /dev/console
    // or a virtual console: devices a test must never open for real.
    std::optional<dev_t> deviceNumber;

    // The receive counters a driver would report, one answer per read (the
    // last one again when they run out); empty: the device's own answer.
    std::vector<serial_icounter_struct> counters;

    // What TIOCGSERIAL answers, as a serial-core driver would; none: the
    // device's own answer.
    std::optional<port::SerialInfo> serialInfo;

    // A UART's modem control bits, which TIOCMBIS, TIOCMBIC and TIOCMGET
    // act on as the serial core does; none: the device's own answer (a
    // pseudo-terminal has none). `keepsLoop` false stands for a driver that
    // takes the loopback bit and drops it (ftdi_sio, cdc_acm).
    std::optional<int> modemBits;
    bool keepsLoop = true;

    // A driver's RS-485 setup, which TIOCGRS485 reads and TIOCSRS485
    // writes; none: the device's own answer. Every setup written is kept
    // in `rs485Written`, in order.
    std::optional<port::KernelRs485> rs485;
    std::vector<port::KernelRs485> rs485Written;
};
inline Injection injection;
// Recursive: `before` may make port calls of its own.
inline std::recursive_mutex injectionMutex;

// Counts the call and tells whether it fails now; sets errno when it does.
inline bool Fails(Call call) {
    std::lock_guard<std::recursive_mutex> lock(injectionMutex);
    const int count = ++injection.counts[call];
    injection.sequence.push_back(call);
    if (injection.before) injection.before(call, count);
    for (const Fault& fault : injection.faults) {
        if (fault.call != call || count < fault.first) continue;
        if (fault.times != Fault::kEveryTime && count >= fault.first + fault.times) continue;
        ++injection.fired;
        errno = fault.error;
        return true;
    }
    return false;
}

inline std::optional<Call> CallFor(unsigned long request) {
    using namespace ravok::port;
    if (request == TCGETS) return Call::IsTerminal;
    if (request == TIOCGPTN) return Call::PtyNumber;
    if (request == TIOCGSID) return Call::Session;
    if (request == TIOCGEXCL) return Call::ReadExclusive;
    if (request == TIOCEXCL) return Call::Exclusive;
    if (request == TIOCNXCL) return Call::Shared;
    if (request == TIOCOUTQ) return Call::OutputQueue;
    if (request == TCFLSH) return Call::Flush;
    if (request == kReadLineSettingsRequest) return Call::ReadSettings;
    if (request == kWriteLineSettingsRequest) return Call::WriteSettings;
    if (request == kReadCountersRequest) return Call::ReadCounters;
    if (request == kReadSerialInfoRequest) return Call::ReadSerialInfo;
    if (request == TIOCMBIS) return Call::SetModemBits;
    if (request == TIOCMBIC) return Call::ClearModemBits;
    if (request == TIOCMGET) return Call::ReadModemBits;
    if (request == kReadRs485Request) return Call::ReadRs485;
    if (request == kWriteRs485Request) return Call::WriteRs485;
    return std::nullopt;
}

inline port::SystemCalls FaultyCalls() {
    using port::RealSystemCalls;
    port::SystemCalls calls = RealSystemCalls();
    calls.open = [](const char* path, int flags) {
        {
            std::lock_guard<std::recursive_mutex> lock(injectionMutex);
            injection.opened.emplace_back(path);
        }
        return Fails(Call::Open) ? -1 : RealSystemCalls().open(path, flags);
    };
    calls.fstat = [](int fd, struct stat* status) {
        if (Fails(Call::Fstat)) return -1;
        const int result = RealSystemCalls().fstat(fd, status);
        if (result == 0 && injection.deviceNumber) status->st_rdev = *injection.deviceNumber;
        return result;
    };
    calls.flock = [](int fd, int operation) {
        const Call call = (operation & LOCK_UN) ? Call::Unlock : Call::Lock;
        return Fails(call) ? -1 : RealSystemCalls().flock(fd, operation);
    };
    calls.ioctl = [](int fd, unsigned long request, void* argument) {
        const auto call = CallFor(request);
        if (!call) {
            ADD_FAILURE() << "an ioctl the fault table does not know: " << std::hex << request;
            return RealSystemCalls().ioctl(fd, request, argument);
        }
        if (Fails(*call)) return -1;
        std::unique_lock<std::recursive_mutex> lock(injectionMutex);
        if (*call == Call::OutputQueue && injection.neverDrains) {
            *static_cast<int*>(argument) = injection.queuedBytes;
            return 0;
        }
        if (*call == Call::OutputQueue && injection.outputQueue) {
            const std::optional<int> queued = injection.outputQueue(injection.writtenBytes);
            if (!queued) {
                errno = ENOTTY;
                return -1;
            }
            *static_cast<int*>(argument) = *queued;
            return 0;
        }
        if (injection.modemBits && (*call == Call::SetModemBits ||
                                    *call == Call::ClearModemBits ||
                                    *call == Call::ReadModemBits)) {
            int& bits = *injection.modemBits;
            int& argumentBits = *static_cast<int*>(argument);
            if (*call == Call::SetModemBits) {
                bits |= injection.keepsLoop ? argumentBits : (argumentBits & ~port::kLoopbackModemBit);
            } else if (*call == Call::ClearModemBits) {
                bits &= ~argumentBits;
            } else {
                argumentBits = bits;
            }
            return 0;
        }
        if (injection.rs485 && *call == Call::ReadRs485) {
            std::memcpy(argument, injection.rs485->data(), injection.rs485->size());
            return 0;
        }
        if (injection.rs485 && *call == Call::WriteRs485) {
            std::memcpy(injection.rs485->data(), argument, injection.rs485->size());
            injection.rs485Written.push_back(*injection.rs485);
            return 0;
        }
        if (*call == Call::ReadSerialInfo && injection.serialInfo) {
            port::ToKernelSerialStruct(*injection.serialInfo, argument);
            return 0;
        }
        if (*call == Call::ReadCounters && !injection.counters.empty()) {
            const int answered = injection.counts[Call::ReadCounters] - 1;
            const std::size_t index = std::min<std::size_t>(static_cast<std::size_t>(answered),
                                                            injection.counters.size() - 1);
            *static_cast<serial_icounter_struct*>(argument) = injection.counters[index];
            return 0;
        }
        if (!injection.driver) {
            lock.unlock();
            return RealSystemCalls().ioctl(fd, request, argument);
        }
        // The stand-in driver's bookkeeping stays under the lock with the
        // call: it is for single-threaded tests of the output test.
        const int result = RealSystemCalls().ioctl(fd, request, argument);
        if (result == 0) {
            if (*call == Call::WriteSettings) {
                injection.written = port::FromKernelStruct(argument);
            } else if (*call == Call::ReadSettings && injection.written) {
                port::ToKernelStruct(injection.driver(*injection.written), argument);
            }
        }
        return result;
    };
    calls.write = [](int fd, const void* data, std::size_t size) -> ssize_t {
        if (Fails(Call::Write)) return -1;
        {
            std::lock_guard<std::recursive_mutex> lock(injectionMutex);
            if ((injection.fullUntilPolled && !injection.polled) ||
                (injection.outputHeld && injection.outputHeld())) {
                errno = EAGAIN;
                return -1;
            }
            if (injection.firstWriteLimit > 0 && injection.counts[Call::Write] == 1) {
                size = std::min(size, injection.firstWriteLimit);
            }
        }
        const ssize_t written = RealSystemCalls().write(fd, data, size);
        if (written > 0) {
            const int saved = errno;
            std::lock_guard<std::recursive_mutex> lock(injectionMutex);
            injection.writtenBytes += static_cast<std::uint64_t>(written);
            errno = saved;
        }
        return written;
    };
    calls.read = [](int fd, void* data, std::size_t size) -> ssize_t {
        return Fails(Call::Read) ? -1 : RealSystemCalls().read(fd, data, size);
    };
    calls.poll = [](pollfd* fds, nfds_t count, int timeoutMs) {
        if (Fails(Call::Poll)) return -1;
        bool held = false;
        {
            std::lock_guard<std::recursive_mutex> lock(injectionMutex);
            held = count == 1 && (fds[0].events & POLLOUT) && injection.outputHeld &&
                   injection.outputHeld();
        }
        if (held) {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::max(timeoutMs, 0)));
            fds[0].revents = 0;
            return 0;
        }
        const int ready = RealSystemCalls().poll(fds, count, timeoutMs);
        if (ready >= 0) {
            const int saved = errno;
            std::lock_guard<std::recursive_mutex> lock(injectionMutex);
            injection.polled = true;
            errno = saved;
        }
        return ready;
    };
    calls.close = [](int fd) {
        // On Linux the descriptor is gone whatever close() reports, so the
        // real close always runs.
        const int result = RealSystemCalls().close(fd);
        const bool fails = Fails(Call::Close);
        const int failure = errno;
        bool waits = false;
        {
            std::lock_guard<std::recursive_mutex> lock(injectionMutex);
            waits = injection.closeWaits;
        }
        if (waits) {
            // The kernel's wait ends at a signal; nanosleep does too, whatever
            // SA_RESTART says.
            timespec wait{60, 0};
            const bool cut = ::nanosleep(&wait, nullptr) != 0 && errno == EINTR;
            std::lock_guard<std::recursive_mutex> lock(injectionMutex);
            injection.closeWaitCut = cut;
        }
        errno = failure;
        return fails ? -1 : result;
    };
    return calls;
}

// Puts the faulty calls in place with a fresh injection for its lifetime.
class InjectedCalls {
  public:
    InjectedCalls() { injection = Injection{}; }
    ~InjectedCalls() { injection = Injection{}; }
    InjectedCalls(const InjectedCalls&) = delete;
    InjectedCalls& operator=(const InjectedCalls&) = delete;

  private:
    port::ScopedSystemCalls seam_{FaultyCalls()};
};

// A driver that refuses every configuration, as a UART refuses a rate it
// cannot make: TCSETS2 fails with EINVAL while the object lives.
class RefusingDriver : public InjectedCalls {
  public:
    RefusingDriver() { injection.faults = {Fault::Always(Call::WriteSettings, EINVAL)}; }
};

}  // namespace ravok::testing
