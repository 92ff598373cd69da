// The kernel's <asm/termbits.h> defines its own struct termios and the same
// flag macros as glibc's <termios.h>, so the two cannot meet in one
// translation unit. This file includes only the kernel headers and trades
// plain LineSettings with the rest of the backend. The receive counters'
// struct comes from the kernel's headers too, so they live here as well.

#include "Termios2.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <asm/termios.h>
#include <linux/serial.h>
#include <linux/tty_flags.h>

#include <cerrno>
#include <cstring>

#include "PortDetailLinux.h"
#include "SystemCallsLinux.h"

namespace ravok::port {

namespace {

constexpr tcflag_t kInputBaudBits = CBAUD << IBSHIFT;  // CIBAUD

static_assert(sizeof(termios2::c_cc) <= sizeof(LineSettings::controlChars));

LineSettings FromKernel(const termios2& k) {
    LineSettings s;
    s.inputFlags = k.c_iflag;
    s.outputFlags = k.c_oflag;
    s.controlFlags = k.c_cflag;
    s.localFlags = k.c_lflag;
    s.lineDiscipline = k.c_line;
    std::memcpy(s.controlChars.data(), k.c_cc, sizeof k.c_cc);
    s.inputSpeed = k.c_ispeed;
    s.outputSpeed = k.c_ospeed;
    return s;
}

termios2 ToKernel(const LineSettings& s) {
    termios2 k{};
    k.c_iflag = s.inputFlags;
    k.c_oflag = s.outputFlags;
    k.c_cflag = s.controlFlags;
    k.c_lflag = s.localFlags;
    k.c_line = s.lineDiscipline;
    std::memcpy(k.c_cc, s.controlChars.data(), sizeof k.c_cc);
    k.c_ispeed = s.inputSpeed;
    k.c_ospeed = s.outputSpeed;
    return k;
}

}  // namespace

LineSettings FromKernelStruct(const void* kernelSettings) {
    return FromKernel(*static_cast<const termios2*>(kernelSettings));
}

void ToKernelStruct(const LineSettings& settings, void* kernelSettings) {
    *static_cast<termios2*>(kernelSettings) = ToKernel(settings);
}

const unsigned long kReadLineSettingsRequest = TCGETS2;
const unsigned long kWriteLineSettingsRequest = TCSETS2;

int ReadLineSettings(int fd, LineSettings& settings) {
    termios2 k{};
    if (detail::RetryInterrupted([&] { return Sys().ioctl(fd, TCGETS2, &k); }) < 0) {
        return errno;
    }
    settings = FromKernel(k);
    return 0;
}

int WriteLineSettings(int fd, const LineSettings& settings) {
    termios2 k = ToKernel(settings);
    if (detail::RetryInterrupted([&] { return Sys().ioctl(fd, TCSETS2, &k); }) < 0) {
        return errno;
    }
    return 0;
}

void ApplyFraming(LineSettings& settings, std::uint32_t rate, const Framing& framing) {
    tcflag_t c = settings.controlFlags;
    // BOTHER in both speed fields makes the driver take c_ospeed and c_ispeed
    // as they are instead of a B... constant.
    c &= ~(CBAUD | kInputBaudBits);
    c |= BOTHER | (BOTHER << IBSHIFT);
    // Even parity needs PARODD and the stick-parity bit CMSPAR clear: with
    // CMSPAR set, PARENB without PARODD would send space parity.
    c &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB);
    switch (framing.dataBits) {
        case 5:
            c |= CS5;
            break;
        case 6:
            c |= CS6;
            break;
        case 7:
            c |= CS7;
            break;
        default:
            c |= CS8;
            break;
    }
    switch (framing.parity) {
        case 'E':
            c |= PARENB;
            break;
        case 'O':
            c |= PARENB | PARODD;
            break;
        case 'M':
            c |= PARENB | CMSPAR | PARODD;
            break;
        case 'S':
            c |= PARENB | CMSPAR;
            break;
        default:
            break;
    }
    if (framing.stopBits == 2) {
        c |= CSTOPB;
    }
    settings.controlFlags = c;
    settings.outputSpeed = rate;
    settings.inputSpeed = rate;
}

void MakeRaw(LineSettings& settings) {
    // As cfmakeraw(3), and also no XOFF sent, no restart on any character,
    // no hardware flow control: a raw line passes every byte on as sent,
    // and nothing may hold the sender back but the line itself.
    settings.inputFlags &=
        ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY);
    settings.outputFlags &= ~OPOST;
    settings.localFlags &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    settings.controlFlags &= ~CRTSCTS;
    settings.controlFlags |= CREAD | CLOCAL;
    settings.controlChars[VMIN] = 1;
    settings.controlChars[VTIME] = 0;
}

void ApplyFlowControl(LineSettings& settings, const LineSetup& setup) {
    switch (setup.flow) {
        case FlowControl::None:
            break;
        case FlowControl::RtsCts:
            settings.controlFlags |= CRTSCTS;
            break;
        case FlowControl::XonXoff:
            // IXANY stays off: any character but XON restarting the output
            // would let the receiver's own traffic undo its XOFF.
            if (setup.sends) settings.inputFlags |= IXON;
            if (setup.receives) settings.inputFlags |= IXOFF;
            settings.controlChars[VSTART] = 0x11;
            settings.controlChars[VSTOP] = 0x13;
            break;
    }
}

FlowControl FlowControlOf(const LineSettings& settings) {
    if (settings.controlFlags & CRTSCTS) return FlowControl::RtsCts;
    if (settings.inputFlags & (IXON | IXOFF)) return FlowControl::XonXoff;
    return FlowControl::None;
}

FramingSummary SummarizeFraming(const LineSettings& settings) {
    const tcflag_t c = settings.controlFlags;
    FramingSummary f;
    switch (c & CSIZE) {
        case CS5:
            f.dataBits = 5;
            break;
        case CS6:
            f.dataBits = 6;
            break;
        case CS7:
            f.dataBits = 7;
            break;
        default:
            f.dataBits = 8;
            break;
    }
    if (c & PARENB) {
        if (c & CMSPAR) {
            f.parity = (c & PARODD) ? 'M' : 'S';
        } else {
            f.parity = (c & PARODD) ? 'O' : 'E';
        }
    }
    f.stopBits = (c & CSTOPB) ? 2 : 1;
    f.customOutputRate = (c & CBAUD) == BOTHER;
    f.customInputRate = ((c & kInputBaudBits) >> IBSHIFT) == BOTHER;
    f.receiverEnabled = (c & CREAD) != 0;
    f.ignoresModemLines = (c & CLOCAL) != 0;
    f.hangsUpOnClose = (c & HUPCL) != 0;
    f.hardwareFlowControl = (c & CRTSCTS) != 0;
    f.obeysXoff = (settings.inputFlags & IXON) != 0;
    f.sendsXoff = (settings.inputFlags & IXOFF) != 0;
    return f;
}

const unsigned long kReadCountersRequest = TIOCGICOUNT;

int ReadCounters(int fd, ReceiveCounters& counters) {
    serial_icounter_struct k{};
    if (detail::RetryInterrupted([&] { return Sys().ioctl(fd, TIOCGICOUNT, &k); }) < 0) {
        return errno;
    }
    // The kernel keeps them as int, counting on from where they wrapped.
    const auto count = [](int value) {
        return static_cast<std::uint64_t>(static_cast<unsigned>(value));
    };
    counters.frame = count(k.frame);
    counters.parity = count(k.parity);
    counters.overrun = count(k.overrun);
    counters.bufferOverrun = count(k.buf_overrun);
    counters.breaks = count(k.brk);
    counters.modemLines = true;
    counters.cts = count(k.cts);
    counters.dsr = count(k.dsr);
    counters.ri = count(k.rng);
    counters.dcd = count(k.dcd);
    return 0;
}

const int kLoopbackModemBit = TIOCM_LOOP;

static_assert(sizeof(serial_rs485) == sizeof(KernelRs485));

const unsigned long kReadRs485Request = TIOCGRS485;
const unsigned long kWriteRs485Request = TIOCSRS485;

int ReadRs485(int fd, KernelRs485& setup) {
    serial_rs485 k{};
    if (detail::RetryInterrupted([&] { return Sys().ioctl(fd, TIOCGRS485, &k); }) < 0) {
        return errno;
    }
    std::memcpy(setup.data(), &k, sizeof k);
    return 0;
}

int WriteRs485(int fd, const KernelRs485& setup) {
    serial_rs485 k{};
    std::memcpy(&k, setup.data(), sizeof k);
    if (detail::RetryInterrupted([&] { return Sys().ioctl(fd, TIOCSRS485, &k); }) < 0) {
        return errno;
    }
    return 0;
}

Rs485Settings Rs485Of(const KernelRs485& setup) {
    serial_rs485 k{};
    std::memcpy(&k, setup.data(), sizeof k);
    Rs485Settings s;
    s.enabled = (k.flags & SER_RS485_ENABLED) != 0;
    s.rtsOnSend = (k.flags & SER_RS485_RTS_ON_SEND) != 0;
    s.rtsAfterSend = (k.flags & SER_RS485_RTS_AFTER_SEND) != 0;
    s.delayBeforeSendMs = k.delay_rts_before_send;
    s.delayAfterSendMs = k.delay_rts_after_send;
    return s;
}

KernelRs485 WithRs485(const KernelRs485& setup, const Rs485Settings& settings) {
    serial_rs485 k{};
    std::memcpy(&k, setup.data(), sizeof k);
    const auto flag = [&](std::uint32_t bit, bool on) {
        k.flags = on ? (k.flags | bit) : (k.flags & ~bit);
    };
    flag(SER_RS485_ENABLED, settings.enabled);
    flag(SER_RS485_RTS_ON_SEND, settings.rtsOnSend);
    flag(SER_RS485_RTS_AFTER_SEND, settings.rtsAfterSend);
    k.delay_rts_before_send = settings.delayBeforeSendMs;
    k.delay_rts_after_send = settings.delayAfterSendMs;
    KernelRs485 changed{};
    std::memcpy(changed.data(), &k, sizeof k);
    return changed;
}

const std::uint32_t kSpeedFlagsMask = ASYNC_SPD_MASK;
const std::uint32_t kCustomSpeedFlags = ASYNC_SPD_CUST;
const std::uint32_t kMagicMultiplierFlag = ASYNC_MAGIC_MULTIPLIER;
const unsigned long kReadSerialInfoRequest = TIOCGSERIAL;

int ReadSerialInfo(int fd, SerialInfo& info) {
    serial_struct k{};
    if (detail::RetryInterrupted([&] { return Sys().ioctl(fd, TIOCGSERIAL, &k); }) < 0) {
        return errno;
    }
    // The kernel keeps them as int; a negative one is nothing a port has.
    const auto count = [](int value) { return value < 0 ? 0u : static_cast<std::uint32_t>(value); };
    info.type = count(k.type);
    info.baudBase = count(k.baud_base);
    info.customDivisor = count(k.custom_divisor);
    info.flags = static_cast<std::uint32_t>(k.flags);
    return 0;
}

void ToKernelSerialStruct(const SerialInfo& info, void* kernelInfo) {
    serial_struct k{};
    k.type = static_cast<int>(info.type);
    k.baud_base = static_cast<int>(info.baudBase);
    k.custom_divisor = static_cast<int>(info.customDivisor);
    k.flags = static_cast<int>(info.flags);
    *static_cast<serial_struct*>(kernelInfo) = k;
}

}  // namespace ravok::port
