// Why a serial device could not be opened on Linux. Everything here only looks: nothing is
// opened but files of /proc and a UUCP lock file, and every scan is bounded, so that a refused
// connect costs the server a few milliseconds at most.

#include "platform/open_error_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/fd_linux.h"

namespace platform {
namespace {

// Bounds of the looks for a holder.
constexpr int kMaxLockLines = 4096;
constexpr int kMaxProcesses = 4096;
constexpr int kMaxDescriptors = 65536;

OpenError Failure(OpenFailure failure, int code, std::string text) {
    OpenError error;
    error.failure = failure;
    error.systemError = code;
    error.text = std::move(text);
    return error;
}

// Up to `size` - 1 bytes of a small file, NUL-terminated; empty when it cannot be read.
std::string ReadSmallFile(const char* path, size_t size) {
    const Fd fd(open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return {};
    std::string text(size, '\0');
    const ssize_t n = read(fd.Get(), text.data(), size - 1);
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return text;
}

// The command name of process `pid`, "" when it cannot be read.
std::string CommandOf(pid_t pid) {
    char path[48];
    std::snprintf(path, sizeof path, "/proc/%d/comm", static_cast<int>(pid));
    std::string name = ReadSmallFile(path, 64);
    while (!name.empty() && (name.back() == '\n' || name.back() == '\0')) name.pop_back();
    return name;
}

bool ProcessLives(pid_t pid) {
    return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM);
}

// The process that holds a lock on the file `node`, from /proc/locks; 0 when none is listed.
// A line: "1: FLOCK  ADVISORY  WRITE 4242 00:05:88 0 EOF"; waiters have "->" after the number.
pid_t LockHolder(const struct stat& node) {
    FILE* locks = std::fopen("/proc/locks", "re");
    if (locks == nullptr) return 0;
    char line[256];
    pid_t holder = 0;
    for (int lines = 0;
         holder == 0 && lines < kMaxLockLines && std::fgets(line, sizeof line, locks); ++lines) {
        if (std::strstr(line, "->") != nullptr) continue;
        int pid = 0;
        unsigned int major = 0, minor = 0;
        unsigned long long inode = 0;
        if (std::sscanf(line, "%*d: %*s %*s %*s %d %x:%x:%llu", &pid, &major, &minor, &inode) ==
                4 &&
            major == major(node.st_dev) && minor == minor(node.st_dev) && inode == node.st_ino &&
            pid > 0 && pid != getpid()) {
            holder = pid;
        }
    }
    std::fclose(locks);
    return holder;
}

// A process other than this one with the device `number` open, from /proc/*/fd; 0 when none is
// found among those this process may look at.
pid_t DescriptorHolder(dev_t number) {
    DIR* processes = opendir("/proc");
    if (processes == nullptr) return 0;
    pid_t holder = 0;
    int looked = 0, descriptors = 0;
    while (holder == 0 && looked < kMaxProcesses && descriptors < kMaxDescriptors) {
        const dirent* entry = readdir(processes);
        if (entry == nullptr) break;
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0' || pid == getpid()) continue;
        ++looked;
        char path[48];
        std::snprintf(path, sizeof path, "/proc/%ld/fd", pid);
        DIR* fds = opendir(path);
        if (fds == nullptr) continue;  // another user's, or gone
        while (const dirent* fd = readdir(fds)) {
            if (++descriptors > kMaxDescriptors) break;
            struct stat info;
            if (fd->d_name[0] != '.' && fstatat(dirfd(fds), fd->d_name, &info, 0) == 0 &&
                S_ISCHR(info.st_mode) && info.st_rdev == number) {
                holder = static_cast<pid_t>(pid);
                break;
            }
        }
        closedir(fds);
    }
    closedir(processes);
    return holder;
}

// The living process that a UUCP lock file names for the device `name` (LCK..ttyUSB0 in
// /run/lock or /var/lock, holding its pid in ASCII or as a binary int); 0 when none.
pid_t UucpHolder(const char* name) {
    const char* slash = std::strrchr(name, '/');
    const std::string base = slash != nullptr ? slash + 1 : name;
    for (const char* folder : {"/run/lock/LCK..", "/var/lock/LCK.."}) {
        const std::string text = ReadSmallFile((folder + base).c_str(), 64);
        if (text.empty()) continue;
        pid_t pid = static_cast<pid_t>(std::strtol(text.c_str(), nullptr, 10));
        if (pid <= 0 && text.size() == sizeof(int)) std::memcpy(&pid, text.data(), sizeof pid);
        if (ProcessLives(pid) && pid != getpid()) return pid;
    }
    return 0;
}

// The text of a group id: its name, or the number when it has none.
std::string GroupName(gid_t gid, std::vector<std::string>* members) {
    std::vector<char> buffer(16384);
    struct group entry;
    struct group* found = nullptr;
    while (getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
           buffer.size() < (1u << 20)) {
        buffer.resize(buffer.size() * 2);
    }
    if (found == nullptr) return std::to_string(gid);
    for (char** member = found->gr_mem; member != nullptr && *member != nullptr; ++member) {
        members->emplace_back(*member);
    }
    return found->gr_name;
}

// Whether this process has the group `gid` now (its own group or a supplementary one).
bool ProcessHasGroup(gid_t gid) {
    if (getegid() == gid) return true;
    const int count = getgroups(0, nullptr);
    if (count <= 0) return false;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    const int got = getgroups(count, groups.data());
    for (int i = 0; i < got; ++i) {
        if (groups[static_cast<size_t>(i)] == gid) return true;
    }
    return false;
}

// Whether the user of this process is listed in the group `gid` (in the group database, which
// a process reads at its login: a user added since has not got the group yet).
bool UserInGroup(gid_t gid, const std::vector<std::string>& members) {
    std::vector<char> buffer(16384);
    struct passwd entry;
    struct passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr) {
        return false;
    }
    if (found->pw_gid == gid) return true;
    for (const std::string& member : members) {
        if (member == found->pw_name) return true;
    }
    return false;
}

// Permission denied on the device `name`: who may open it, and how this user can.
std::string PermissionText(int code, const char* name) {
    struct stat node;
    if (stat(name, &node) != 0 || !S_ISCHR(node.st_mode)) {
        return std::string("permission denied (") + std::strerror(code) +
               "): a folder on the way may not be searched by this server's user";
    }
    std::vector<std::string> members;
    const std::string group = GroupName(node.st_gid, &members);
    const mode_t groupAccess = S_IRGRP | S_IWGRP;
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned int>(node.st_mode & 07777));
    if ((node.st_mode & groupAccess) != groupAccess || ProcessHasGroup(node.st_gid)) {
        return std::string("permission denied: the device's mode ") + mode +
               " lets neither this server's user nor its group " + group +
               " read and write it; its owner may change that (chmod)";
    }
    if (UserInGroup(node.st_gid, members)) {
        return "permission denied: the device belongs to group " + group +
               ", which this server's user has joined since it logged in; log in again and "
               "restart the server";
    }
    return "permission denied: the device belongs to group " + group +
           "; add yourself with \"sudo usermod -aG " + group + " $USER\" and log in again";
}

}  // namespace

OpenError OpenErrorOf(int code, const char* name) {
    switch (code) {
        case ENOENT:
        case ENOTDIR:
            return Failure(OpenFailure::NoSuchDevice, code,
                           "no such device: nothing of that name exists (is it plugged in?)");
        case ENXIO:
        case ENODEV:
            return Failure(OpenFailure::NoSuchDevice, code,
                           "no such device: the name is there, but no device answers behind it");
        case EACCES:
        case EPERM:
            return Failure(OpenFailure::PermissionDenied, code, PermissionText(code, name));
        case EBUSY: {
            struct stat node;
            if (stat(name, &node) == 0) return BusyError(code, node, name);
            break;
        }
        default:
            break;
    }
    return Failure(OpenFailure::SystemError, code,
                   std::string("the system refused to open it: ") + std::strerror(code));
}

OpenError BusyError(int code, const struct stat& node, const char* name) {
    pid_t holder = LockHolder(node);
    if (holder == 0) holder = DescriptorHolder(node.st_rdev);
    if (holder == 0) holder = UucpHolder(name);
    std::string text = "in use by another program";
    if (holder != 0) {
        const std::string command = CommandOf(holder);
        text += ": " + (command.empty() ? std::string("process") : command) + " (pid " +
                std::to_string(holder) + ") holds it";
    } else {
        text += ", which holds it for itself";
    }
    text += "; end that program and connect again";
    return Failure(OpenFailure::Busy, code, std::move(text));
}

OpenError NotATerminalError(const char* what) {
    return Failure(OpenFailure::NotATerminal, 0,
                   std::string("not a serial device: ") + what +
                       "; give the name of a serial port, such as /dev/ttyUSB0");
}

OpenError OwnTerminalError() {
    return Failure(OpenFailure::NotATerminal, 0,
                   "the server's own terminal (its console), which it never takes as a port; "
                   "give the name of a serial port, such as /dev/ttyUSB0");
}

}  // namespace platform
