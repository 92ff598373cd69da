// Why an open failed, as far as Linux tells an ordinary user: the device's
// group and this user's place in it, the process that holds the port's
// lock (from /proc/locks and /proc/<pid>/comm), and the ports there are.

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "SerialPort.h"
#include "UucpLockLinux.h"

namespace ravok::port {

namespace {

// Calls a getpwuid_r-style lookup with a buffer that grows until it fits.
template <typename Entry, typename Lookup>
bool LookUp(Entry& entry, std::vector<char>& buffer, Lookup&& lookup) {
    buffer.resize(1024);
    constexpr std::size_t kLargest = std::size_t{1} << 20;  // a group with very many members
    for (;;) {
        Entry* found = nullptr;
        const int error = lookup(&entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE && buffer.size() < kLargest) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        return error == 0 && found != nullptr;
    }
}

// This user's name, or its number when the user database has no entry; and
// its primary group.
std::string UserName(uid_t uid, gid_t& primaryGroup) {
    passwd entry{};
    std::vector<char> buffer;
    primaryGroup = static_cast<gid_t>(-1);
    if (!LookUp(entry, buffer, [uid](passwd* e, char* b, std::size_t n, passwd** r) {
            return ::getpwuid_r(uid, e, b, n, r);
        })) {
        return std::to_string(uid);
    }
    primaryGroup = entry.pw_gid;
    return entry.pw_name;
}

bool HasGroupNow(gid_t gid) {
    if (::getegid() == gid) return true;
    const int count = ::getgroups(0, nullptr);
    if (count <= 0) return false;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    const int got = ::getgroups(count, groups.data());
    return got > 0 && std::find(groups.begin(), groups.begin() + got, gid) != groups.begin() + got;
}

void ExamineAccess(const std::string& device, OpenFailureFacts& facts) {
    struct stat status {};
    if (device.empty() || ::stat(device.c_str(), &status) != 0) return;
    facts.mode = status.st_mode & 07777;
    facts.groupMayOpen = (status.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP);
    facts.inGroup = HasGroupNow(status.st_gid);
    gid_t primaryGroup = 0;
    facts.user = UserName(::geteuid(), primaryGroup);

    group entry{};
    std::vector<char> buffer;
    const gid_t gid = status.st_gid;
    if (!LookUp(entry, buffer, [gid](group* e, char* b, std::size_t n, group** r) {
            return ::getgrgid_r(gid, e, b, n, r);
        })) {
        facts.group = std::to_string(gid);
        return;
    }
    facts.group = entry.gr_name;
    // The group database lists the members the next login gives the group.
    bool listed = primaryGroup == gid;
    for (char** member = entry.gr_mem; !listed && member && *member; ++member) {
        listed = facts.user == *member;
    }
    facts.listedInGroup = listed;
}

// The first line of a small /proc file.
std::string FirstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// The process whose lock /proc/locks lists on the device's node. A line
// reads "1: FLOCK  ADVISORY  WRITE 1234 00:1b:3 0 EOF": the holder's process
// id, then the node as major:minor (hexadecimal) of its file system and
// inode. Waiters' lines carry "->" after the number; open file description
// locks have no process (-1).
void FindHolder(const std::string& device, OpenFailureFacts& facts) {
    struct stat status {};
    if (device.empty() || ::stat(device.c_str(), &status) != 0) return;
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
        std::istringstream fields(line);
        std::vector<std::string> words;
        for (std::string word; fields >> word;) words.push_back(word);
        if (words.size() < 6 || words[1] == "->") continue;
        // The node is the first word with two colons; the process comes before it.
        const auto node = std::find_if(words.begin() + 1, words.end(), [](const std::string& w) {
            return std::count(w.begin(), w.end(), ':') == 2;
        });
        if (node == words.end()) continue;
        unsigned long major = 0, minor = 0, inode = 0;
        char colon1 = 0, colon2 = 0;
        std::istringstream parts(*node);
        parts >> std::hex >> major >> colon1 >> minor >> colon2 >> std::dec >> inode;
        if (!parts || major != ::major(status.st_dev) || minor != ::minor(status.st_dev) ||
            inode != status.st_ino) {
            continue;
        }
        const long pid = std::strtol(node[-1].c_str(), nullptr, 10);
        if (pid <= 0) continue;
        facts.holderId = pid;
        facts.heldHere = pid == static_cast<long>(::getpid());
        facts.holderName = FirstLine("/proc/" + std::to_string(pid) + "/comm");
        return;
    }
}

}  // namespace

OpenFailureFacts ExamineOpenFailure(const PortHandle& handle, const PortEnvironment& environment) {
    OpenFailureFacts facts;
    if (handle.IsValid()) return facts;
    switch (handle.Error()) {
        case OpenError::NoPermission:
            ExamineAccess(handle.Device(), facts);
            break;
        case OpenError::Busy:
            FindHolder(handle.Device(), facts);
            if (facts.holderId == 0) {
                const detail::UucpLockHolder holder =
                    detail::FindUucpLockHolder(handle.Device(), environment.lockDirectories,
                                               environment.deviceDirectory);
                facts.holderId = holder.pid;
                facts.holderName = holder.name;
                facts.heldHere = holder.heldHere;
            }
            break;
        case OpenError::NoSuchPort:
        case OpenError::NoDevice:
            facts.existing = DiscoverPorts(environment).ports;
            break;
        default:
            break;
    }
    return facts;
}

}  // namespace ravok::port
