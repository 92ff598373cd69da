#pragma once

// The system calls the Linux backend makes, behind replaceable function
// pointers. Pseudo-terminals exercise the main paths for real, but some
// failures only a real UART or a busy system produces (EINTR, EBUSY from a
// lock, EIO from a pulled adapter, ENOTTY); tests swap single entries to
// inject them. Every entry keeps its system call's contract: -1 and errno on
// failure.

#include <poll.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

namespace ravok::port {

struct SystemCalls {
    int (*open)(const char* path, int flags);
    int (*close)(int fd);
    int (*fstat)(int fd, struct stat* status);
    int (*flock)(int fd, int operation);
    // The third argument is a pointer or a small integer, as the request
    // wants it.
    int (*ioctl)(int fd, unsigned long request, void* argument);
    ssize_t (*write)(int fd, const void* data, std::size_t size);
    ssize_t (*read)(int fd, void* data, std::size_t size);
    int (*poll)(pollfd* fds, nfds_t count, int timeoutMs);
};

// The kernel's own calls.
const SystemCalls& RealSystemCalls();

// The calls the backend uses now.
const SystemCalls& Sys();

// Puts `replacement` in place for its lifetime and restores the previous
// calls afterwards. The table is swapped as a whole, so a thread that uses a
// port meanwhile sees either table, never a mix; but it must be done with
// the port before the replacement goes away.
class ScopedSystemCalls {
  public:
    explicit ScopedSystemCalls(const SystemCalls& replacement);
    ~ScopedSystemCalls();
    ScopedSystemCalls(const ScopedSystemCalls&) = delete;
    ScopedSystemCalls& operator=(const ScopedSystemCalls&) = delete;

  private:
    SystemCalls replacement_;
    const SystemCalls* previous_;
};

}  // namespace ravok::port
