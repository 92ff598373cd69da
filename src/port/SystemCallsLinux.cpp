/*
 * Routes system calls through one process-wide atomic pointer to a function table, which a scope
 * object can swap and later put back.
 */
#include "SystemCallsLinux.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>

namespace ravok::port {

namespace {

// open and ioctl are variadic, so wrappers give them the fixed signatures the table needs.
const SystemCalls kReal = {
    [](const char* path, int flags) { return ::open(path, flags); },
    [](int fd) { return ::close(fd); },
    [](int fd, struct stat* status) { return ::fstat(fd, status); },
    [](int fd, int operation) { return ::flock(fd, operation); },
    [](int fd, unsigned long request, void* argument) { return ::ioctl(fd, request, argument); },
    [](int fd, const void* data, std::size_t size) { return ::write(fd, data, size); },
    [](int fd, void* data, std::size_t size) { return ::read(fd, data, size); },
    [](pollfd* fds, nfds_t count, int timeoutMs) { return ::poll(fds, count, timeoutMs); },
};

std::atomic<const SystemCalls*> active{&kReal};

}  // namespace

const SystemCalls& RealSystemCalls() { return kReal; }

const SystemCalls& Sys() { return *active.load(std::memory_order_acquire); }

ScopedSystemCalls::ScopedSystemCalls(const SystemCalls& replacement)
    : replacement_(replacement), previous_(active.load(std::memory_order_acquire)) {
    // Publishes the member copy, complete before the release store, so the caller's table need not
    // outlive the constructor.
    active.store(&replacement_, std::memory_order_release);
}

// Nested scopes must end in reverse order: ending the outer first makes the inner restore a dead
// table.
ScopedSystemCalls::~ScopedSystemCalls() { active.store(previous_, std::memory_order_release); }

}  // namespace ravok::port
