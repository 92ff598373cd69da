// Opening a port on Windows: "\\.\COM" + number, with no sharing, so that
// a second open fails while this one holds the port.

#include <memory>

#include "LineWin32.h"
#include "PortDetailWin32.h"
#include "SerialPort.h"

namespace ravok::port {

namespace {

using detail::HandleAccess;
using detail::WinError;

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
    HandleAccess::Adopt(handle, std::make_unique<ComLine>(opened));
}

}  // namespace ravok::port
