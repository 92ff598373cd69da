// The Windows side of the report file: a regular file or a new one is
// written beside and renamed into place; a device (NUL, CON) in place.

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

#include "ReportFile.h"
#include "util/TextHelpers.h"

namespace ravok::cli::detail {

namespace fs = std::filesystem;

// Only Replace and InPlace are told apart here; the kinds for the program's own output are never
// returned. The reason for a refusal goes into refusal, which the caller must test before it uses
// the place.
ReportPlace ExamineReportPlace(const std::string& path, std::string& refusal) {
    ReportPlace place;
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    // Tested before error, because a missing name may set error as well and is still a valid place
    // for a new report.
    if (status.type() == fs::file_type::not_found) {
        // A bare "report.xml" has no parent path and is looked for in "."; "out/report.xml" gives
        // "out".
        const fs::path folder = fs::path(path).has_parent_path() ? fs::path(path).parent_path()
                                                                  : fs::path(".");
        if (!fs::is_directory(folder, error)) {
            refusal = "cannot be written: the folder " + QuotedForMessage(folder.string()) +
                      " does not exist";
        }
        place.target = path;
        return place;
    }
    if (error) {
        refusal = "cannot be looked at: " + error.message();
    } else if (status.type() == fs::file_type::directory) {
        refusal = "is a directory";
    } else if (status.type() == fs::file_type::regular) {
        place.target = path;
    } else {
        // Whatever is neither a directory nor a regular file is written in place.
        place.kind = ReportFile::Kind::InPlace;
        place.target = path;
    }
    return place;
}

// Tries up to 16 random names and hands back the first one it could create. The permission bits
// are ignored here. name is set only on success, so a caller never removes a file it did not get.
std::FILE* CreateBeside(const std::string& target, std::optional<unsigned>, std::string& name,
                        std::string& error) {
    std::random_device random;
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::string candidate = target + ".partial-" + std::to_string(random() % 1000000000);
        // _O_EXCL makes the call fail with EEXIST where the name is taken, so another file is
        // never opened by mistake; only that error leads to a new try. _O_BINARY keeps each "\n" a
        // single byte.
        const int fd = ::_open(candidate.c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY,
                               _S_IREAD | _S_IWRITE);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            error = std::strerror(errno);
            return nullptr;
        }
        std::FILE* file = ::_fdopen(fd, "wb");
        if (file == nullptr) {
            error = std::strerror(errno);
            ::_close(fd);
            // After the close, since Windows does not normally delete a file that is still open.
            std::remove(candidate.c_str());
            return nullptr;
        }
        name = candidate;
        return file;
    }
    error = "no free name beside it";
    return nullptr;
}

// _commit sees only what has left the stdio buffer, so the caller must call fflush first, as
// ReportFile::Write does.
bool SyncToDisk(std::FILE* file) { return ::_commit(::_fileno(file)) == 0; }

std::optional<std::string> RenameOver(const std::string& temporary, const std::string& target) {
    std::error_code error;
    // Takes the place of an existing target. Both names lie in the same folder, so nothing has to
    // be copied between volumes.
    fs::rename(temporary, target, error);
    if (error) return error.message();
    return std::nullopt;
}

std::optional<std::string> WriteIntoDevice(const std::string& target, const std::string& text) {
    // Append mode, so opening truncates nothing.
    std::FILE* file = std::fopen(target.c_str(), "ab");
    if (file == nullptr) return std::string(std::strerror(errno));
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size() &&
                         std::fflush(file) == 0;
    // Kept before fclose can overwrite it.
    const int error = errno;
    std::fclose(file);
    if (!written) return std::string(error != 0 ? std::strerror(error) : "the write failed");
    return std::nullopt;
}

}  // namespace ravok::cli::detail
