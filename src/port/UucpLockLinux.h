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

// Who holds a lock file.
struct UucpLockHolder {
    bool held = false;      // the port is busy by this lock
    long pid = 0;           // 0 when the file does not say (unreadable, a link, no number)
    std::string name;       // the holder's command name, e.g. "minicom"; empty when unknown
    std::string file;       // the lock file
    bool heldHere = false;  // this program holds it itself
};

// A lock file this program wrote; removed when this goes (a port's close).
class UucpLock {
  public:
    UucpLock() = default;
    explicit UucpLock(std::string file) : file_(std::move(file)) {}
    ~UucpLock();
    UucpLock(UucpLock&& other) noexcept;
    UucpLock& operator=(UucpLock&& other) noexcept;
    UucpLock(const UucpLock&) = delete;
    UucpLock& operator=(const UucpLock&) = delete;

    // The file written; empty when none was (no writable lock directory).
    const std::string& File() const { return file_; }
    void Release();

  private:
    std::string file_;
};

struct UucpLockAttempt {
    UucpLockHolder busy;  // busy.held: another process has the port
    UucpLock lock;        // ours, when it could be written
};

// Looks for a lock of `device` in each of `directories` and, when no live
// process holds one, writes this program's lock in the first directory that
// takes it. A lock whose process is gone is taken over. A lock file that
// cannot be read, or is a link, or names no process, counts as held: only a
// lock proven stale is removed. A directory that cannot be written is no
// failure: the port is then opened without a lock file of its own.
UucpLockAttempt TakeUucpLock(const std::string& device,
                             const std::vector<std::string>& directories);

// Who holds a lock of `device` now, for the message of a busy port.
UucpLockHolder FindUucpLockHolder(const std::string& device,
                                  const std::vector<std::string>& directories);

}  // namespace ravok::port::detail
