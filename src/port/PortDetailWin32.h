#pragma once

// Helpers shared by the Windows backend files: the system's header as they
// all take it, and its error codes in words.

// Lean: winspool.h, left out this way, would rename ConfigurePort. No min
// and max macros: they would break std::min and std::max (mingw's C++
// headers may have asked for that already).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>

#include "PortDetail.h"
#include "SerialPort.h"

namespace ravok::port::detail {

// The system's words for an error code, without the line end and the full
// stop it ends with ("File not found", "Access is denied").
inline SystemError WinError(DWORD code) {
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

inline SystemError LastError() { return WinError(GetLastError()); }

}  // namespace ravok::port::detail
