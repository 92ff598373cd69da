#pragma once

// UUCP lock files: the way minicom, picocom, cu and many other serial
// programs mark a port they hold. A file LCK..<name> in a lock directory
// (/run/lock, /var/lock) holds the holder's process id, as ten ASCII
// characters and a newline (or, from old programs, as a binary int). flock
// alone does not keep those programs out, nor they us: a port counts as
// busy when a live process holds its lock file, and while this program
// holds a port it writes one of its own.

#include <string>
#include <utility>
#include <vector>

namespace ravok::port::detail {

// "LCK..ttyUSB0" for /dev/ttyUSB0 or a link to it; "LCK..pts_3" for
// /dev/pts/3 (a slash in the name becomes an underscore). Links are
// resolved, so that every name of a device finds the same lock. Empty when
// the device cannot be resolved (then there is nothing to lock).
std::string UucpLockName(const std::string& device);

// The lock a program names after the path it was given, as minicom does:
// below /dev the rest of the path, its slashes as underscores
// ("LCK..serial_by-id_usb-FTDI_..." for /dev/serial/by-id/usb-FTDI_...),
// elsewhere the last part of the path.
std::string UucpLockNameOfPath(const std::string& path);

// Every name a lock of `device` may have: the device it resolves to (as
// UucpLockName), the path given (as UucpLockNameOfPath), and each link under
// serial/by-id and serial/by-path of `deviceDirectory` that leads to the
// same device, as a program started on that link names its lock. Each
// once, the device's first; none when the device cannot be resolved.
std::vector<std::string> UucpLockNames(const std::string& device,
                                       const std::string& deviceDirectory);

// Who holds a lock file.
struct UucpLockHolder {
    bool held = false;      // the port is busy by this lock
    long pid = 0;           // 0 when the file does not say (unreadable, a link, no number)
    std::string name;       // the holder's command name, e.g. "minicom"; empty when unknown
    std::string file;       // the lock file
    bool heldHere = false;  // this program holds it itself
};

// The lock files this program wrote for one port, under each of its names;
// removed when this goes (a port's close).
class UucpLock {
  public:
    UucpLock() = default;
    ~UucpLock();
    UucpLock(UucpLock&& other) noexcept;
    UucpLock& operator=(UucpLock&& other) noexcept;
    UucpLock(const UucpLock&) = delete;
    UucpLock& operator=(const UucpLock&) = delete;

    // The files written, the device's name first; none when no lock
    // directory took them.
    const std::vector<std::string>& Files() const { return files_; }
    // The first of them; empty when there is none.
    std::string File() const { return files_.empty() ? std::string() : files_.front(); }
    void Add(std::string file) { files_.push_back(std::move(file)); }
    // Removes each file that still names this process.
    void Release();

  private:
    std::vector<std::string> files_;
};

struct UucpLockAttempt {
    UucpLockHolder busy;  // busy.held: another process has the port
    UucpLock lock;        // ours, when it could be written
};

// Looks for a lock of `device` under each of its names (UucpLockNames, with
// the links in `deviceDirectory`) in each of `directories` and, when no live
// process holds one, writes this program's lock under each name, in the
// first directory that takes it: a program started on any of the device's
// names then finds the port locked. A lock whose process is gone is taken
// over. A lock file that cannot be read, or is a link, or names no process,
// counts as held: only a lock proven stale is removed. A directory that
// cannot be written is no failure: the port is then opened without a lock
// file of its own.
UucpLockAttempt TakeUucpLock(const std::string& device,
                             const std::vector<std::string>& directories,
                             const std::string& deviceDirectory = "/dev");

// Who holds a lock of `device` now, for the message of a busy port.
UucpLockHolder FindUucpLockHolder(const std::string& device,
                                  const std::vector<std::string>& directories,
                                  const std::string& deviceDirectory = "/dev");

}  // namespace ravok::port::detail
