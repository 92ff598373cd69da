// UUCP lock files, written and honoured as minicom, picocom and cu do.

#include "UucpLockLinux.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>

namespace ravok::port::detail {

namespace {

// The lock files this process holds: a lock naming our own process id is
// ours only if it is listed here (a killed run of a program that had the
// same id left the others).
std::mutex& HeldMutex() {
    static std::mutex mutex;
    return mutex;
}
std::set<std::string>& Held() {
    static std::set<std::string> held;
    return held;
}
bool HeldHere(const std::string& file) {
    const std::lock_guard<std::mutex> guard(HeldMutex());
    return Held().count(file) != 0;
}

std::string Join(const std::string& directory, const std::string& name) {
    return !directory.empty() && directory.back() == '/' ? directory + name
                                                         : directory + "/" + name;
}

std::string CommandName(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string line;
    std::getline(in, line);
    return line;
}

// The process id a lock file holds: ten ASCII digits (space-padded) and a
// newline by the convention, or a 4-byte int from old programs. 0 when it
// holds none.
long PidOfContent(const char* data, ssize_t size) {
    // Four bytes of text ("123\n", "4567") are the ASCII form; an int's four
    // bytes never are (a process id's top byte is 0), though any of its
    // others may be a digit.
    const auto text = [](char c) {
        return (c >= '0' && c <= '9') || c == ' ' || c == '\t' || c == '\n';
    };
    if (size == static_cast<ssize_t>(sizeof(int)) && !std::all_of(data, data + size, text)) {
        int binary = 0;
        std::memcpy(&binary, data, sizeof binary);
        return binary > 0 ? binary : 0;
    }
    long pid = 0;
    ssize_t i = 0;
    while (i < size && (data[i] == ' ' || data[i] == '\t')) ++i;
    const ssize_t first = i;
    for (; i < size && data[i] >= '0' && data[i] <= '9'; ++i) {
        if (pid > (LONG_MAX - 9) / 10) return 0;
        pid = pid * 10 + (data[i] - '0');
    }
    if (i == first || pid > INT_MAX) return 0;
    return pid;
}

// Whether process `pid` exists; one of another user answers EPERM.
bool Alive(long pid) {
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// What the lock file at `file` says; none when there is no such file. It is
// never followed if it is a link, nor read if it is no plain file: either
// counts as held by someone unknown.
std::optional<UucpLockHolder> ReadLock(const std::string& file) {
    UucpLockHolder holder;
    holder.file = file;
    holder.held = true;
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
        return holder;  // unreadable, or a link (ELOOP)
    }
    struct stat status {};
    char data[128];
    ssize_t size = -1;
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
        size = ::read(fd, data, sizeof data);
    }
    ::close(fd);
    if (size <= 0) return holder;
    holder.pid = PidOfContent(data, size);
    if (holder.pid <= 0) return holder;
    if (holder.pid == static_cast<long>(::getpid())) {
        holder.heldHere = HeldHere(file);
        holder.held = holder.heldHere;
    } else {
        holder.held = Alive(holder.pid);
    }
    if (holder.held) holder.name = CommandName(holder.pid);
    return holder;
}

// The lock directories that exist, each once (/var/lock is mostly a link
// to /run/lock).
std::vector<std::string> Directories(const std::vector<std::string>& directories) {
    std::vector<std::string> found;
    std::vector<std::pair<dev_t, ino_t>> seen;
    for (const std::string& directory : directories) {
        struct stat status {};
        if (::stat(directory.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) continue;
        const std::pair<dev_t, ino_t> id{status.st_dev, status.st_ino};
        if (std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
        seen.push_back(id);
        found.push_back(directory);
    }
    return found;
}

bool WriteAll(int fd, const std::string& text) {
    return ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// Writes our lock as `file`, never through a link and never over a file
// that appeared meanwhile: the content goes into a new file of our own,
// which is then linked to the lock's name (link fails if that exists).
// Where the file system takes no hard links, the lock is made with
// O_EXCL | O_NOFOLLOW directly. False when the directory takes neither.
bool WriteLock(const std::string& directory, const std::string& file) {
    char content[16];
    std::snprintf(content, sizeof content, "%10ld\n", static_cast<long>(::getpid()));
    const std::string temporary = Join(directory, "LTMP." + std::to_string(::getpid()));
    constexpr int kCreate = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::open(temporary.c_str(), kCreate, 0644);
    if (fd < 0 && errno == EEXIST) {
        ::unlink(temporary.c_str());  // left by a killed run with our id; a link goes, not its target
        fd = ::open(temporary.c_str(), kCreate, 0644);
    }
    if (fd < 0) return false;
    ::fchmod(fd, 0644);  // readable by every program that checks, whatever the umask
    const bool written = WriteAll(fd, content);
    ::close(fd);
    if (!written) {
        ::unlink(temporary.c_str());
        return false;
    }
    const int linked = ::link(temporary.c_str(), file.c_str());
    const int linkError = errno;
    ::unlink(temporary.c_str());
    if (linked == 0) return true;
    if (linkError == EEXIST) return false;
    fd = ::open(file.c_str(), kCreate, 0644);
    if (fd < 0) return false;
    ::fchmod(fd, 0644);
    if (!WriteAll(fd, content)) {
        ::close(fd);
        ::unlink(file.c_str());
        return false;
    }
    ::close(fd);
    return true;
}

}  // namespace

std::string UucpLockNameOfPath(const std::string& path) {
    std::string name = path;
    constexpr std::string_view kDev = "/dev/";
    if (name.compare(0, kDev.size(), kDev) == 0) {
        name.erase(0, kDev.size());
    } else {
        name.erase(0, name.find_last_of('/') + 1);
    }
    std::replace(name.begin(), name.end(), '/', '_');
    return name.empty() ? std::string() : "LCK.." + name;
}

std::string UucpLockName(const std::string& device) {
    char resolved[PATH_MAX];
    if (device.empty() || ::realpath(device.c_str(), resolved) == nullptr) return {};
    return UucpLockNameOfPath(resolved);
}

std::vector<std::string> UucpLockNames(const std::string& device,
                                       const std::string& deviceDirectory) {
    char resolved[PATH_MAX];
    if (device.empty() || ::realpath(device.c_str(), resolved) == nullptr) return {};
    const std::string target = resolved;
    std::vector<std::string> names;
    const auto add = [&](const std::string& name) {
        if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) {
            names.push_back(name);
        }
    };
    add(UucpLockNameOfPath(target));
    add(UucpLockNameOfPath(device));
    // The stable names udev gives a port: minicom started on one of them
    // locks it under that name, and looks for no other.
    for (const char* links : {"serial/by-id", "serial/by-path"}) {
        const std::string directory = Join(deviceDirectory, links);
        DIR* entries = ::opendir(directory.c_str());
        if (entries == nullptr) continue;  // none (no such adapter plugged in)
        std::vector<std::string> found;
        while (const dirent* entry = ::readdir(entries)) {
            const std::string link = Join(directory, entry->d_name);
            if (entry->d_name[0] == '.') continue;
            if (::realpath(link.c_str(), resolved) != nullptr && target == resolved) {
                found.push_back(link);
            }
        }
        ::closedir(entries);
        std::sort(found.begin(), found.end());
        for (const std::string& link : found) add(UucpLockNameOfPath(link));
    }
    return names;
}

UucpLock::~UucpLock() { Release(); }

UucpLock::UucpLock(UucpLock&& other) noexcept : files_(std::exchange(other.files_, {})) {}

UucpLock& UucpLock::operator=(UucpLock&& other) noexcept {
    if (this != &other) {
        Release();
        files_ = std::exchange(other.files_, {});
    }
    return *this;
}

void UucpLock::Release() {
    for (const std::string& file : files_) {
        // Only while it still names this process: a file that another
        // program put there is not ours to remove.
        if (const auto holder = ReadLock(file); holder && holder->heldHere) {
            ::unlink(file.c_str());
        }
        const std::lock_guard<std::mutex> guard(HeldMutex());
        Held().erase(file);
    }
    files_.clear();
}

UucpLockHolder FindUucpLockHolder(const std::string& device,
                                  const std::vector<std::string>& directories,
                                  const std::string& deviceDirectory) {
    const std::vector<std::string> names = UucpLockNames(device, deviceDirectory);
    for (const std::string& directory : Directories(directories)) {
        for (const std::string& name : names) {
            if (auto holder = ReadLock(Join(directory, name)); holder && holder->held) {
                return *holder;
            }
        }
    }
    return {};
}

UucpLockAttempt TakeUucpLock(const std::string& device,
                             const std::vector<std::string>& directories,
                             const std::string& deviceDirectory) {
    UucpLockAttempt attempt;
    const std::vector<std::string> names = UucpLockNames(device, deviceDirectory);
    if (names.empty()) return attempt;
    const std::vector<std::string> found = Directories(directories);
    std::vector<UucpLockHolder> stale;
    for (const std::string& directory : found) {
        for (const std::string& name : names) {
            auto holder = ReadLock(Join(directory, name));
            if (!holder) continue;
            if (holder->held) {
                attempt.busy = std::move(*holder);
                return attempt;
            }
            stale.push_back(std::move(*holder));
        }
    }
    // A stale lock is removed only while it still names the same dead
    // process, so that a lock another program made meanwhile stays.
    for (const UucpLockHolder& old : stale) {
        const auto now = ReadLock(old.file);
        if (now && !now->held && now->pid == old.pid) ::unlink(old.file.c_str());
    }
    // Ours under every name, each in the first directory that takes it. A
    // name another program locked meanwhile makes the port busy, and the
    // locks written so far go again.
    for (const std::string& name : names) {
        for (const std::string& directory : found) {
            const std::string file = Join(directory, name);
            {
                // Held first, so that a check of this process in between finds it ours.
                const std::lock_guard<std::mutex> guard(HeldMutex());
                Held().insert(file);
            }
            if (WriteLock(directory, file)) {
                attempt.lock.Add(file);
                break;
            }
            {
                const std::lock_guard<std::mutex> guard(HeldMutex());
                Held().erase(file);
            }
            if (auto holder = ReadLock(file); holder && holder->held) {
                attempt.busy = std::move(*holder);
                attempt.lock.Release();
                return attempt;
            }
        }
    }
    return attempt;
}

}  // namespace ravok::port::detail
