// The POSIX side of the report file: what a path holds, links followed, and
// the writes that never replace a node or a link.

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "ReportFile.h"
#include "util/TextHelpers.h"

namespace ravok::cli::detail {

namespace {

using Clock = std::chrono::steady_clock;

// A device or a FIFO may take this long to be opened (a FIFO waits for its
// reader) and to take the report.
constexpr auto kDeviceTime = std::chrono::seconds(10);
constexpr int kMostLinks = 40;

std::string FolderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool SameFile(const struct stat& a, int fd) {
    struct stat b {};
    return ::fstat(fd, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The name at the end of a chain of links that ends nowhere (a new file):
// each link read as the system reads it, relative to its own folder.
std::optional<std::string> EndOfLinks(std::string current, std::string& refusal) {
    for (int hop = 0; hop <= kMostLinks; ++hop) {
        struct stat status {};
        if (::lstat(current.c_str(), &status) != 0) {
            if (errno == ENOENT) return current;
            refusal = std::string("cannot be looked at: ") + std::strerror(errno);
            return std::nullopt;
        }
        if (!S_ISLNK(status.st_mode)) return current;
        char link[PATH_MAX];
        const ssize_t length = ::readlink(current.c_str(), link, sizeof link - 1);
        if (length < 0) {
            refusal = std::string("cannot be looked at: ") + std::strerror(errno);
            return std::nullopt;
        }
        const std::string next(link, static_cast<std::size_t>(length));
        current = next.starts_with('/') ? next : FolderOf(current) + "/" + next;
    }
    refusal = "leads through too many links";
    return std::nullopt;
}

}  // namespace

ReportPlace ExamineReportPlace(const std::string& path, std::string& refusal) {
    ReportPlace place;
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        if (errno != ENOENT) {
            refusal = std::string("cannot be looked at: ") + std::strerror(errno);
            return place;
        }
        // A new file, or a link to one: made where the links lead, in a
        // folder that must exist.
        const std::optional<std::string> end = EndOfLinks(path, refusal);
        if (!end) return place;
        struct stat folder {};
        const std::string where = FolderOf(*end);
        if (::stat(where.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode)) {
            refusal = "cannot be written: the folder " + QuotedForMessage(where) +
                      " does not exist";
            return place;
        }
        place.target = *end;
        return place;
    }
    // This program's own output, however named (/dev/stdout, /dev/fd/1, the
    // file or terminal it goes to): the report follows what went there.
    if (SameFile(status, STDOUT_FILENO)) {
        place.kind = ReportFile::Kind::OwnOutput;
        return place;
    }
    if (SameFile(status, STDERR_FILENO)) {
        place.kind = ReportFile::Kind::OwnError;
        return place;
    }
    if (S_ISDIR(status.st_mode)) {
        refusal = "is a directory";
    } else if (S_ISBLK(status.st_mode)) {
        refusal = "is a block device: a report would overwrite what it holds";
    } else if (S_ISSOCK(status.st_mode)) {
        refusal = "is a socket";
    } else if (S_ISCHR(status.st_mode) || S_ISFIFO(status.st_mode)) {
        place.kind = ReportFile::Kind::InPlace;
        place.target = path;
        if (::access(path.c_str(), W_OK) != 0) {
            refusal = std::string("cannot be written: ") + std::strerror(errno);
        }
    } else if (S_ISREG(status.st_mode)) {
        // Replaced under the name it really has, so that a link to it stays.
        char* real = ::realpath(path.c_str(), nullptr);
        struct stat named {};
        if (real == nullptr || ::stat(real, &named) != 0 || named.st_dev != status.st_dev ||
            named.st_ino != status.st_ino) {
            refusal = "cannot be written: the file has no name of its own to replace";
        } else if (::access(real, W_OK) != 0) {
            refusal = std::string("cannot be written: ") + std::strerror(errno);
        } else {
            place.target = real;
            place.mode = status.st_mode & 07777;
        }
        std::free(real);
    } else {
        refusal = "is no file a report can be written to";
    }
    return place;
}

std::FILE* CreateBeside(const std::string& target, std::optional<unsigned> mode,
                        std::string& name, std::string& error) {
    // Hidden, and made only where nothing is (mkstemp's O_EXCL): no link
    // planted under its name is followed.
    std::string pattern = FolderOf(target) + "/." + NameOf(target) + ".partial-XXXXXX";
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) {
        error = std::strerror(errno);
        return nullptr;
    }
    if (!mode) {
        // As a new file is made: everyone may read and write it, less the
        // umask.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666u & ~static_cast<unsigned>(mask);
    }
    ::fchmod(fd, static_cast<mode_t>(*mode));
    std::FILE* file = ::fdopen(fd, "wb");
    if (file == nullptr) {
        error = std::strerror(errno);
        ::close(fd);
        ::unlink(pattern.c_str());
        return nullptr;
    }
    name = pattern;
    return file;
}

bool SyncToDisk(std::FILE* file) { return ::fsync(::fileno(file)) == 0; }

std::optional<std::string> RenameOver(const std::string& temporary, const std::string& target) {
    if (std::rename(temporary.c_str(), target.c_str()) != 0) return std::strerror(errno);
    // The new name on the disk too.
    const int folder = ::open(FolderOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        ::fsync(folder);
        ::close(folder);
    }
    return std::nullopt;
}

std::optional<std::string> WriteIntoDevice(const std::string& target, const std::string& text) {
    const Clock::time_point deadline = Clock::now() + kDeviceTime;
    // Never made, never truncated: what is there takes the report as it is.
    int fd = -1;
    for (;;) {
        fd = ::open(target.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) break;
        // A FIFO nobody reads yet.
        if (errno != ENXIO && errno != EINTR) return std::string(std::strerror(errno));
        if (Clock::now() >= deadline) return std::string("nothing reads it");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::size_t done = 0;
    std::optional<std::string> failure;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            failure = std::strerror(errno);
            break;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                 Clock::now());
        if (left.count() <= 0) {
            failure = "it took no more after " + std::to_string(done) + " bytes";
            break;
        }
        pollfd room{fd, POLLOUT, 0};
        ::poll(&room, 1, static_cast<int>(left.count()));
    }
    if (::close(fd) != 0 && !failure && errno != EINTR) failure = std::strerror(errno);
    return failure;
}

}  // namespace ravok::cli::detail
