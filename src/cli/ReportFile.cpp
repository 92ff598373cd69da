/*
 * Chooses how a report reaches its place when the object is made, and writes it when Write is
 * called. The constructor refuses a bad path by throwing; for a Replace target it also opens the
 * temporary file that Write later fills, closes and renames. The kind found there decides which
 * branch Write takes, and the destructor clears away a temporary file that never got its final
 * name.
 */
#include "ReportFile.h"

#include <cerrno>
#include <cstring>
#include <ostream>

#include "Input.h"
#include "util/TextHelpers.h"

namespace ravok::cli {

ReportFile::ReportFile(std::string path, const char* option, std::ostream& out,
                       std::ostream& err)
    : path_(std::move(path)), out_(out), err_(err) {
    const std::string name = std::string(option) + ": " + QuotedForMessage(path_);
    if (path_.empty()) throw BadInput(std::string(option) + ": no file named");
    CheckPath(path_, option);
    std::string refusal;
    const detail::ReportPlace place = detail::ExamineReportPlace(path_, refusal);
    if (!refusal.empty()) throw BadInput(name + " " + refusal);
    kind_ = place.kind;
    target_ = place.target;
    // The other kinds leave file_ null and temporary_ empty, so the destructor has nothing to undo
    // for them.
    if (kind_ != Kind::Replace) return;
    // Made now, before anything opens: proves the folder can be written.
    std::string error;
    file_ = detail::CreateBeside(target_, place.mode, temporary_, error);
    if (file_ == nullptr) throw BadInput(name + " cannot be written: " + error);
}

ReportFile::~ReportFile() {
    if (file_ != nullptr) std::fclose(file_);
    if (!temporary_.empty()) std::remove(temporary_.c_str());
}

std::optional<std::string> ReportFile::Write(const std::string& text) {
    switch (kind_) {
        case Kind::OwnOutput:
        case Kind::OwnError: {
            std::ostream& stream = kind_ == Kind::OwnOutput ? out_ : err_;
            stream << text << std::flush;
            // A stream that had already failed before this text counts as a failure too.
            if (!stream) return std::string("the write failed");
            return std::nullopt;
        }
        case Kind::InPlace:
            return detail::WriteIntoDevice(target_, text);
        case Kind::Replace:
            break;
    }
    // Cleared so that a failure that sets no errno gives the general message, not a stale reason.
    // This branch works once per object, since file_ is null afterwards.
    errno = 0;
    // On the disk before it takes the report's name: a rack's machine that
    // loses power keeps the old report or the new, never an empty one.
    const bool written = std::fwrite(text.data(), 1, text.size(), file_) == text.size() &&
                         std::fflush(file_) == 0 && detail::SyncToDisk(file_);
    // Saved before fclose, which may change errno.
    const int writeError = errno;
    const bool closed = std::fclose(file_) == 0;
    const int closeError = errno;
    file_ = nullptr;
    if (!written || !closed) {
        const int error = !written ? writeError : closeError;
        return std::string(error != 0 ? std::strerror(error) : "the write failed");
    }
    // On failure temporary_ keeps its name, so the destructor removes the file.
    if (auto failed = detail::RenameOver(temporary_, target_)) return failed;
    temporary_.clear();
    return std::nullopt;
}

}  // namespace ravok::cli
