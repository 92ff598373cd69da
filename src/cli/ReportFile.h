#pragma once

// The file a report goes to (line-check --junit), safe to point anywhere:
// checked before anything opens, and written at the end without replacing
// what it should not.
//   - A regular file, or a new name in a folder that exists: the report is
//     written to a new file beside it, flushed to the disk and renamed into
//     place, so that a reader never sees half a report, nor an empty one
//     after a power cut. Through a link, beside the file the link leads to,
//     which takes the new report: the link stays.
//   - This program's own standard output or error (/dev/stdout, /dev/fd/1):
//     the report follows what was written there.
//   - A character device or a FIFO (/dev/null, /dev/full, a terminal, a pipe
//     of a shell): written in place, never created, truncated or replaced.
//   - Nothing, a directory, a block device, a socket, a folder that does not
//     exist or cannot be written: BadInput, before anything opens.

#include <cstdio>
#include <iosfwd>
#include <optional>
#include <string>

namespace ravok::cli {

class ReportFile {
  public:
    // What the path holds, its links followed.
    enum class Kind {
        Replace,    // a regular file, or a new one: written beside and renamed
        OwnOutput,  // this program's standard output
        OwnError,   // this program's standard error
        InPlace,    // a character device or a FIFO
    };

    // Checks `path` (for --junit: `option` names it in messages); BadInput
    // for one that cannot take the report. `out` and `err` are the streams
    // of this program's standard output and error.
    ReportFile(std::string path, const char* option, std::ostream& out, std::ostream& err);
    ~ReportFile();
    ReportFile(const ReportFile&) = delete;
    ReportFile& operator=(const ReportFile&) = delete;

    // Writes `text` to its place; the reason when that failed (what was at
    // the place is then left as it was, bar what a device took).
    std::optional<std::string> Write(const std::string& text);

    const std::string& Path() const { return path_; }
    Kind Where() const { return kind_; }

  private:
    std::string path_;
    Kind kind_ = Kind::Replace;
    std::string target_;     // the file at the end of the links
    std::string temporary_;  // Replace: the new file beside it
    std::FILE* file_ = nullptr;
    std::ostream& out_;
    std::ostream& err_;
};

namespace detail {

// The platform's part (ReportFilePosix.cpp, ReportFileWin32.cpp).
struct ReportPlace {
    ReportFile::Kind kind = ReportFile::Kind::Replace;
    std::string target;  // the file at the end of the links
    // Replace, for a file that exists: its permission bits, which the new
    // one keeps.
    std::optional<unsigned> mode;
};
// What `path` holds; the reason it cannot take a report, as the end of a
// message ("is a directory"), in `refusal`.
ReportPlace ExamineReportPlace(const std::string& path, std::string& refusal);
// A new file beside `target`, made now, open for writing: nothing when the
// folder cannot be written (`error` says why).
std::FILE* CreateBeside(const std::string& target, std::optional<unsigned> mode,
                        std::string& name, std::string& error);
// The file's data on the disk, not only in the system's cache.
bool SyncToDisk(std::FILE* file);
// `temporary` takes `target`'s name in one step; the reason when it did not.
std::optional<std::string> RenameOver(const std::string& temporary, const std::string& target);
// Writes `text` into the device or FIFO `target` as it is, within a bounded
// time; the reason when it did not.
std::optional<std::string> WriteIntoDevice(const std::string& target, const std::string& text);

}  // namespace detail

}  // namespace ravok::cli
