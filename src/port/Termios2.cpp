// The kernel's <asm/termbits.h> defines its own struct termios and the same
// flag macros as glibc's <termios.h>, so the two cannot meet in one
// translation unit. This file includes only the kernel headers and trades
// plain LineSettings with the rest of the backend.

#include "Termios2.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>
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

void ApplyTestFraming(LineSettings& settings, std::uint32_t rate) {
    tcflag_t c = settings.controlFlags;
    // BOTHER in both speed fields makes the driver take c_ospeed and c_ispeed
    // as they are instead of a B... constant.
    c &= ~(CBAUD | kInputBaudBits);
    c |= BOTHER | (BOTHER << IBSHIFT);
    // Even parity needs PARODD and the stick-parity bit CMSPAR clear: with
    // CMSPAR set, PARENB without PARODD would send space parity.
    c &= ~(CSIZE | PARODD | CMSPAR | CSTOPB);
    c |= CS7 | PARENB;
    settings.controlFlags = c;
    settings.outputSpeed = rate;
    settings.inputSpeed = rate;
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
    return f;
}

}  // namespace ravok::port
