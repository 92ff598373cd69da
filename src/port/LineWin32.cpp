// The narrow calls on an open COM port. Each WriteFile is synchronous and
// ends at the driver's write time-out (set when the port was opened); reads
// wait for the input queue to fill and then take what is there at once; the
// rate value goes into the DCB's BaudRate unchanged.

#include "LineWin32.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

namespace ravok::port {

namespace {

using detail::LastError;
using detail::WinError;

// A device that went away under an open handle (an adapter pulled out).
bool MeansVanished(DWORD code) {
    return code == ERROR_ACCESS_DENIED || code == ERROR_BAD_COMMAND || code == ERROR_GEN_FAILURE ||
           code == ERROR_DEVICE_NOT_CONNECTED || code == ERROR_OPERATION_ABORTED;
}

BYTE ParityCode(char parity) {
    switch (parity) {
        case 'O':
            return ODDPARITY;
        case 'E':
            return EVENPARITY;
        case 'M':
            return MARKPARITY;
        case 'S':
            return SPACEPARITY;
        default:
            return NOPARITY;
    }
}

char ParityLetter(BYTE code) {
    switch (code) {
        case ODDPARITY:
            return 'O';
        case EVENPARITY:
            return 'E';
        case MARKPARITY:
            return 'M';
        case SPACEPARITY:
            return 'S';
        default:
            return 'N';
    }
}

// How often a read looks at the input queue while it waits: the driver
// tells no event here that the wait could sleep on.
constexpr int kQueuePollMs = 2;

}  // namespace

bool ComLine::ReadStatus(COMSTAT& status) {
    DWORD errors = 0;
    if (!ClearCommError(handle, &errors, &status)) return false;
    if (errors & CE_FRAME) ++seen.frame;
    if (errors & CE_RXPARITY) ++seen.parity;
    if (errors & CE_OVERRUN) ++seen.overrun;
    if (errors & CE_RXOVER) ++seen.bufferOverrun;
    if (errors & CE_BREAK) ++seen.breaks;
    return true;
}

ComLine::SettingsAnswer ComLine::ApplySettings(const LineSetup& setup) {
    SettingsAnswer answer;
    const auto refuse = [&](ConfigureError why) {
        answer.error = why;
        answer.system = LastError();
        return answer;
    };
    // The queues: what the driver makes of them is its own affair, so the
    // result is not looked at. The time-outs were set when the port was
    // opened, and no other program can change them while it is held.
    SetupComm(handle, kInputQueueSize, kOutputQueueSize);

    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(handle, &dcb)) return refuse(ConfigureError::ReadSettings);
    dcb.BaudRate = setup.value;
    dcb.ByteSize = static_cast<BYTE>(setup.framing.dataBits);
    dcb.Parity = ParityCode(setup.framing.parity);
    dcb.StopBits = setup.framing.stopBits == 2 ? TWOSTOPBITS : ONESTOPBIT;
    if (setup.raw) {
        // Every byte as sent: no flow control, no replaced or dropped
        // characters, and no stop on a line error.
        dcb.fBinary = TRUE;
        dcb.fParity = setup.framing.parity != 'N';
        dcb.fOutxCtsFlow = FALSE;
        dcb.fOutxDsrFlow = FALSE;
        dcb.fDtrControl = DTR_CONTROL_ENABLE;
        dcb.fDsrSensitivity = FALSE;
        dcb.fOutX = FALSE;
        dcb.fInX = FALSE;
        dcb.fErrorChar = FALSE;
        dcb.fNull = FALSE;
        dcb.fRtsControl = RTS_CONTROL_ENABLE;
        dcb.fAbortOnError = FALSE;
        switch (setup.flow) {
            case FlowControl::None:
                break;
            case FlowControl::RtsCts:
                dcb.fOutxCtsFlow = TRUE;
                dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
                break;
            case FlowControl::XonXoff:
                // As on Linux: a receiving port never obeys XOFF, or the
                // pattern's DC1 and DC3 would be taken out of its data.
                dcb.fOutX = setup.sends ? TRUE : FALSE;
                dcb.fInX = setup.receives ? TRUE : FALSE;
                dcb.XonChar = 0x11;
                dcb.XoffChar = 0x13;
                dcb.XonLim = 2048;
                dcb.XoffLim = 512;
                break;
        }
    }
    if (!SetCommState(handle, &dcb)) return refuse(ConfigureError::WriteSettings);

    DCB back{};
    back.DCBlength = sizeof back;
    if (!GetCommState(handle, &back)) return refuse(ConfigureError::ReadBack);
    answer.readBack = back.BaudRate;
    answer.framingSet = {back.ByteSize, ParityLetter(back.Parity),
                         back.StopBits == TWOSTOPBITS ? 2u : 1u};
    answer.flowSet = back.fOutxCtsFlow      ? FlowControl::RtsCts
                     : (back.fOutX || back.fInX) ? FlowControl::XonXoff
                                                 : FlowControl::None;
    return answer;
}

ComLine::WriteStep ComLine::WriteSome(const std::uint8_t* data, std::size_t size) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    DWORD done = 0;
    if (!WriteFile(handle, data, chunk, &done, nullptr)) {
        return {done, WriteEnd::Failed, LastError()};
    }
    // Fewer bytes than offered: the driver's write time-out ended the call.
    return {done, done < size ? WriteEnd::TimedOut : WriteEnd::Taken, {}};
}

ComLine::RoomWait ComLine::WaitForRoom(int sliceMs) {
    // A synchronous write waits for room itself and never asks for this.
    std::this_thread::sleep_for(std::chrono::milliseconds(sliceMs));
    return {};
}

ComLine::ReadStep ComLine::WaitAndRead(std::uint8_t* buffer, std::size_t capacity, int sliceMs) {
    const auto fail = [](DWORD code) {
        return ReadStep{0, MeansVanished(code) ? ReadError::Vanished : ReadError::Failed,
                        WinError(code)};
    };
    const auto until = detail::DeadlineAfter(static_cast<std::uint64_t>(std::max(sliceMs, 0)));
    COMSTAT status{};
    for (;;) {
        if (!ReadStatus(status)) return fail(GetLastError());
        if (status.cbInQue > 0) break;
        const int pauseMs = detail::NextSliceMs(until, kQueuePollMs);
        if (pauseMs == 0) return {};  // nothing in time
        std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    }
    // A read that returns at once with what is queued.
    COMMTIMEOUTS kept{};
    GetCommTimeouts(handle, &kept);
    COMMTIMEOUTS immediate{MAXDWORD, 0, 0, kept.WriteTotalTimeoutMultiplier,
                           kept.WriteTotalTimeoutConstant};
    SetCommTimeouts(handle, &immediate);
    DWORD got = 0;
    const DWORD want =
        static_cast<DWORD>(std::min<std::size_t>({capacity, status.cbInQue, 1u << 30}));
    const BOOL ok = ReadFile(handle, buffer, want, &got, nullptr);
    const DWORD code = ok ? ERROR_SUCCESS : GetLastError();
    SetCommTimeouts(handle, &kept);
    if (!ok && got == 0) return fail(code);
    return {got, ReadError::None, {}};
}

ComLine::QueueState ComLine::QueuedOutput() {
    COMSTAT status{};
    if (!ReadStatus(status)) return {QueueState::Kind::Unreadable, 0, LastError()};
    return {QueueState::Kind::Counted, status.cbOutQue, {}};
}

SystemError ComLine::Drop() {
    if (PurgeComm(handle, PURGE_TXABORT | PURGE_TXCLEAR)) return {};
    return LastError();
}

SystemError ComLine::Close(bool) {
    // PurgeComm's abort already ended any write in flight: CloseHandle does
    // not wait on the line.
    const HANDLE port = std::exchange(handle, INVALID_HANDLE_VALUE);
    if (!CloseHandle(port)) return LastError();
    return {};
}

SystemError ComLine::NotSupported() const {
    return {ERROR_NOT_SUPPORTED, "not supported on Windows"};
}

std::optional<ReceiveCounters> ComLine::ReceiveCounts() {
    // ClearCommError says which kinds of error happened since it was last
    // called, not how many: each kind seen counts one per call.
    COMSTAT status{};
    if (!ReadStatus(status)) return std::nullopt;
    return seen;
}

}  // namespace ravok::port
