// Serial port access on Windows: the Win32 communications calls behind
// SerialPort.h. Ports are listed from the registry without opening any,
// opened by "\\.\COM" + number with no sharing, configured through the DCB
// (the rate value goes into BaudRate unchanged) and closed without waiting
// on a line that cannot drain.

// Lean: winspool.h, left out this way, would rename ConfigurePort.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>

#include "PortDetail.h"
#include "SerialPort.h"

namespace ravok::port {

// An open port: its handle, and the receive errors ClearCommError has
// reported so far (it reports each kind as a flag and clears it).
struct PortHandle::Native {
    HANDLE handle = INVALID_HANDLE_VALUE;
    ReceiveCounters seen;
    // Bytes handed to the driver since the port opened: the most that can
    // still be on their way out (see CloseOutcome::unsent).
    std::size_t written = 0;
};

}  // namespace ravok::port

#include "PortHandleLifetime.h"

namespace ravok::port {

namespace {

using detail::HandleAccess;

// The system's words for an error code, without the line end and the full
// stop it ends with ("File not found", "Access is denied").
SystemError WinError(DWORD code) {
    char buffer[512] = {};
    const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, code, 0, buffer, sizeof buffer, nullptr);
    std::string text(buffer, length);
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ' ||
                             text.back() == '.')) {
        text.pop_back();
    }
    if (text.empty()) text = "error " + std::to_string(code);
    return {static_cast<int>(code), text};
}

SystemError LastError() { return WinError(GetLastError()); }

OpenError OpenErrorFor(DWORD code) {
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
            return OpenError::NoSuchPort;
        case ERROR_ACCESS_DENIED:  // another program holds it, or no access
        case ERROR_SHARING_VIOLATION:
            return OpenError::Busy;
        case ERROR_DEVICE_NOT_CONNECTED:
        case ERROR_DEV_NOT_EXIST:
        case ERROR_NOT_READY:
            return OpenError::NoDevice;
        default:
            return OpenError::Other;
    }
}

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

// Asks the driver for its queues and the receive errors since the last
// call, adding those to `native.seen`; false when it cannot say.
bool ReadStatus(PortHandle::Native& native, COMSTAT& status) {
    DWORD errors = 0;
    if (!ClearCommError(native.handle, &errors, &status)) return false;
    if (errors & CE_FRAME) ++native.seen.frame;
    if (errors & CE_RXPARITY) ++native.seen.parity;
    if (errors & CE_OVERRUN) ++native.seen.overrun;
    if (errors & CE_RXOVER) ++native.seen.bufferOverrun;
    if (errors & CE_BREAK) ++native.seen.breaks;
    return true;
}

// The registry key a PortEnvironment's inventory names, e.g.
// "HKEY_LOCAL_MACHINE\HARDWARE\DEVICEMAP\SERIALCOMM"; tests use a key of
// their own under HKEY_CURRENT_USER.
bool OpenInventoryKey(const std::string& location, HKEY& key) {
    static const std::pair<const char*, HKEY> kRoots[] = {
        {"HKEY_LOCAL_MACHINE\\", HKEY_LOCAL_MACHINE},
        {"HKLM\\", HKEY_LOCAL_MACHINE},
        {"HKEY_CURRENT_USER\\", HKEY_CURRENT_USER},
        {"HKCU\\", HKEY_CURRENT_USER}};
    for (const auto& [prefix, root] : kRoots) {
        const std::string_view p(prefix);
        if (location.size() > p.size() && location.compare(0, p.size(), p) == 0) {
            return RegOpenKeyExA(root, location.c_str() + p.size(), 0, KEY_READ, &key) ==
                   ERROR_SUCCESS;
        }
    }
    return false;
}

// "COM7" -> 7, under the strict number rule; anything else names no port.
std::optional<unsigned> NumberOfPortName(std::string_view name) {
    if (name.size() < 4 || (name[0] | 0x20) != 'c' || (name[1] | 0x20) != 'o' ||
        (name[2] | 0x20) != 'm') {
        return std::nullopt;
    }
    return ParsePortNumber(name.substr(3));
}

// Every value of the key whose data names a port: value "\Device\Serial0",
// data "COM1". False when the key cannot be read.
bool PortsFromRegistry(const PortEnvironment& environment, std::vector<PortInfo>& ports) {
    HKEY key{};
    if (!OpenInventoryKey(environment.inventoryRoot, key)) return false;
    for (DWORD index = 0;; ++index) {
        char name[256];
        DWORD nameLength = sizeof name;
        BYTE data[256];
        DWORD dataLength = sizeof data - 1;
        DWORD type = 0;
        const LONG result =
            RegEnumValueA(key, index, name, &nameLength, nullptr, &type, data, &dataLength);
        if (result == ERROR_NO_MORE_ITEMS) break;
        if (result != ERROR_SUCCESS || type != REG_SZ) continue;
        std::string text(reinterpret_cast<const char*>(data), dataLength);
        while (!text.empty() && text.back() == '\0') text.pop_back();
        const auto number = NumberOfPortName(text);
        if (!number) continue;
        const bool known = std::any_of(ports.begin(), ports.end(),
                                       [&](const PortInfo& p) { return p.number == *number; });
        if (known) continue;
        PortInfo info;
        info.number = *number;
        info.device = *DeviceForNumber(*number, environment);
        ports.push_back(std::move(info));
    }
    RegCloseKey(key);
    return true;
}

// Without the registry: open COM1 upwards, as the system's own tools did. A
// port that opens, or that another program holds (access denied), is
// present; the probe stops at the second.
void PortsByProbing(const PortEnvironment& environment, std::vector<PortInfo>& ports) {
    for (unsigned number = kFirstPortNumber; number <= kLastPortNumber && ports.size() < 2;
         ++number) {
        const std::string device = *DeviceForNumber(number, environment);
        SetLastError(ERROR_SUCCESS);
        const HANDLE handle = CreateFileA(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                          OPEN_EXISTING, 0, nullptr);
        const DWORD code = GetLastError();
        if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
        if (handle != INVALID_HANDLE_VALUE || code == ERROR_ACCESS_DENIED) {
            ports.push_back({number, device, {}, {}, {}, {}});
        }
    }
}

COMMTIMEOUTS CommTimeouts(const PortTimeouts& t) {
    return {t.readIntervalMs, t.readMultiplierMs, t.readConstantMs, t.writeMultiplierMs,
            t.writeConstantMs};
}

}  // namespace

// Opens `path` for a handle that already names what was asked for. The
// registry lists no console among the COM ports.
void detail::OpenInto(PortHandle& handle, const std::string& path, const PortEnvironment&) {
    // No sharing: a second open fails while this one holds the port.
    SetLastError(ERROR_SUCCESS);
    const HANDLE opened = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                      OPEN_EXISTING, 0, nullptr);
    if (opened == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        HandleAccess::SetFailure(handle, OpenErrorFor(code), OpenStep::Open, WinError(code));
        return;
    }
    // A file or a pipe is no port; a character device that is not one fails
    // its configuration, and that refusal is what the caller reports.
    if (GetFileType(opened) != FILE_TYPE_CHAR) {
        CloseHandle(opened);
        HandleAccess::SetFailure(handle, OpenError::NotATty, OpenStep::Inspect, {});
        return;
    }
    // Writes are bounded from the start, not only after a configuration: the
    // driver keeps the time-outs the last program left, and 0 means none.
    COMMTIMEOUTS timeouts = CommTimeouts(handle.Timeouts());
    SetCommTimeouts(opened, &timeouts);
    auto native = std::make_unique<PortHandle::Native>();
    native->handle = opened;
    HandleAccess::Adopt(handle, std::move(native));
}

PortEnvironment SystemEnvironment() {
    return {"\\\\.\\", "HKEY_LOCAL_MACHINE\\HARDWARE\\DEVICEMAP\\SERIALCOMM"};
}

std::string InventoryLocation(const PortEnvironment& environment) {
    return environment.inventoryRoot;
}

std::optional<std::string> DeviceForNumber(unsigned number, const PortEnvironment& environment) {
    if (number < kFirstPortNumber || number > kLastPortNumber) return std::nullopt;
    return environment.deviceDirectory + "COM" + std::to_string(number);
}

Discovery DiscoverPorts(const PortEnvironment& environment) {
    Discovery discovery;
    if (!PortsFromRegistry(environment, discovery.ports)) {
        PortsByProbing(environment, discovery.ports);
    }
    detail::RankPorts(discovery);
    return discovery;
}

OpenFailureFacts ExamineOpenFailure(const PortHandle& handle, const PortEnvironment& environment) {
    OpenFailureFacts facts;
    // Windows names neither the program that holds a port nor a group that
    // may open it; what it can tell is which ports there are instead.
    if (handle.Error() == OpenError::NoSuchPort || handle.Error() == OpenError::NoDevice) {
        facts.existing = DiscoverPorts(environment).ports;
    }
    return facts;
}

ConfigureOutcome ConfigureLine(PortHandle& handle, const LineSetup& setup) {
    ConfigureOutcome outcome;
    outcome.device = handle.Device();
    outcome.requested = setup.value;
    outcome.framingAsked = setup.framing;
    const auto refuse = [&](ConfigureError why, const SystemError& error) {
        outcome.error = why;
        outcome.system = error;
        return outcome;
    };
    const PortHandle::Native* native = HandleAccess::NativeOf(handle);
    if (!native) return refuse(ConfigureError::NotOpen, {});
    if (setup.value == 0) {
        // Some drivers (Wine's among them) take 0 as the hang-up rate.
        return refuse(ConfigureError::ZeroRate, {});
    }
    const HANDLE port = native->handle;

    // The queues: what the driver makes of them is its own affair, so the
    // result is not looked at. The time-outs were set when the port was
    // opened, and no other program can change them while it is held.
    SetupComm(port, kInputQueueSize, kOutputQueueSize);

    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(port, &dcb)) return refuse(ConfigureError::ReadSettings, LastError());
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
    }
    if (!SetCommState(port, &dcb)) return refuse(ConfigureError::WriteSettings, LastError());

    DCB back{};
    back.DCBlength = sizeof back;
    if (!GetCommState(port, &back)) return refuse(ConfigureError::ReadBack, LastError());
    outcome.readBack = back.BaudRate;
    outcome.framingSet = {back.ByteSize, ParityLetter(back.Parity),
                          back.StopBits == TWOSTOPBITS ? 2u : 1u};
    return outcome;
}

RateFacts ReadRateFacts(PortHandle&, const PortEnvironment&) {
    // Windows tells neither a port's clock nor its divisor rule.
    return {};
}

WriteOutcome WriteAll(PortHandle& handle, const std::uint8_t* buffer, std::size_t count,
                      std::size_t& written) {
    written = 0;
    WriteOutcome outcome;
    outcome.device = handle.Device();
    outcome.deadlineMs = WriteDeadlineMs(handle.Timeouts(), count);
    const auto stop = [&](WriteError why, const SystemError& error) {
        outcome.error = why;
        outcome.system = error;
        return outcome;
    };
    PortHandle::Native* native = HandleAccess::NativeOf(handle);
    if (!native) return stop(WriteError::NotOpen, {});
    if (count > 0 && buffer == nullptr) return stop(WriteError::NoBuffer, {});

    // Each WriteFile is synchronous and ends at the driver's write time-out,
    // possibly with part of the bytes written; what remains goes in the next
    // call while the deadline for the whole buffer has not passed.
    const auto deadline = detail::DeadlineAfter(outcome.deadlineMs);
    while (written < count) {
        if (StopRequested() != 0) return stop(WriteError::Stopped, {});
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(count - written, 1u << 30));
        DWORD done = 0;
        const BOOL ok = WriteFile(native->handle, buffer + written, chunk, &done, nullptr);
        written += done;
        native->written += done;
        if (!ok) return stop(WriteError::Failed, LastError());
        if (written < count && (done == 0 || detail::NextSliceMs(deadline, 1) == 0)) {
            return stop(WriteError::TimedOut, {});
        }
    }
    return outcome;
}

ReadOutcome ReadSome(PortHandle& handle, std::uint8_t* buffer, std::size_t capacity,
                     unsigned waitMs) {
    ReadOutcome outcome;
    const auto stop = [&](ReadError why, DWORD code) {
        outcome.error = why;
        outcome.system = WinError(code);
        return outcome;
    };
    PortHandle::Native* native = HandleAccess::NativeOf(handle);
    if (!native) {
        outcome.error = ReadError::NotOpen;
        return outcome;
    }
    if (capacity == 0 || buffer == nullptr) return outcome;

    // Wait for the input queue to fill, then take what is there with a read
    // that returns at once. The short slices also bound how late a stop
    // request is noticed.
    constexpr int kSliceMs = 2;
    const auto deadline = detail::DeadlineAfter(waitMs);
    COMSTAT status{};
    for (;;) {
        if (StopRequested() != 0) {
            outcome.error = ReadError::Stopped;
            return outcome;
        }
        if (!ReadStatus(*native, status)) {
            const DWORD code = GetLastError();
            return stop(MeansVanished(code) ? ReadError::Vanished : ReadError::Failed, code);
        }
        if (status.cbInQue > 0) break;
        const int sliceMs = detail::NextSliceMs(deadline, kSliceMs);
        if (sliceMs == 0) return outcome;  // nothing in time
        std::this_thread::sleep_for(std::chrono::milliseconds(sliceMs));
    }
    COMMTIMEOUTS kept{};
    GetCommTimeouts(native->handle, &kept);
    COMMTIMEOUTS immediate{MAXDWORD, 0, 0, kept.WriteTotalTimeoutMultiplier,
                           kept.WriteTotalTimeoutConstant};
    SetCommTimeouts(native->handle, &immediate);
    DWORD got = 0;
    const DWORD want =
        static_cast<DWORD>(std::min<std::size_t>({capacity, status.cbInQue, 1u << 30}));
    const BOOL ok = ReadFile(native->handle, buffer, want, &got, nullptr);
    const DWORD code = ok ? ERROR_SUCCESS : GetLastError();
    SetCommTimeouts(native->handle, &kept);
    outcome.count = got;
    if (!ok && got == 0) {
        return stop(MeansVanished(code) ? ReadError::Vanished : ReadError::Failed, code);
    }
    return outcome;
}

std::optional<ReceiveCounters> ReadReceiveCounters(PortHandle& handle) {
    // ClearCommError says which kinds of error happened since it was last
    // called, not how many: each kind seen counts one per call.
    PortHandle::Native* native = HandleAccess::NativeOf(handle);
    COMSTAT status{};
    if (!native || !ReadStatus(*native, status)) return std::nullopt;
    return native->seen;
}

CloseOutcome ClosePort(PortHandle& handle) {
    CloseOutcome outcome;
    outcome.device = handle.Device();
    const std::unique_ptr<PortHandle::Native> native = HandleAccess::Release(handle);
    if (!native) return outcome;
    const HANDLE port = native->handle;

    // Wait for the output queue only as long as writing what may still be
    // ours takes, then drop the rest: closing does not wait on a line that
    // cannot drain (flow control held, a cable pulled). The driver's count
    // bounds what is ours from above, never from below, as on Linux.
    COMSTAT status{};
    bool known = ReadStatus(*native, status);
    const auto ours = [&] { return std::min<std::size_t>(native->written, status.cbOutQue); };
    if (known && ours() > 0) {
        constexpr int kSleepMs = 10;
        outcome.waitedMs = WriteDeadlineMs(handle.Timeouts(), ours());
        const auto deadline = detail::DeadlineAfter(outcome.waitedMs);
        while (known && status.cbOutQue > 0) {
            if (StopRequested() != 0) {
                outcome.stopped = true;  // what is left is dropped at once
                break;
            }
            const int sliceMs = detail::NextSliceMs(deadline, kSleepMs);
            if (sliceMs == 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(sliceMs));
            known = ReadStatus(*native, status);
        }
    }
    if (known) {
        outcome.unsent = ours();
    } else {
        // Nothing tells what went out: all that was written may not have.
        outcome.queueUnreadable = LastError();
        outcome.unsent = native->written;
    }
    if (!known || status.cbOutQue > 0) {
        if (PurgeComm(port, PURGE_TXABORT | PURGE_TXCLEAR)) {
            outcome.dropped = true;
        } else {
            outcome.dropFailed = LastError();
        }
    }
    if (!CloseHandle(port)) outcome.closeFailed = LastError();
    return outcome;
}

}  // namespace ravok::port
