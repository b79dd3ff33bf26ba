/*
 * Checks what stands at the path first, then builds the new link under a temporary name beside it
 * and renames it over the path. A refusal or failed call comes back as text. Removal compares the
 * link's target first, so a path since pointed elsewhere stays.
 */
#include "pty/link_path.h"

#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pty {

namespace {

// What the link at `path` points to; false when `path` is no link (or cannot be read).
bool ReadLink(const std::string& path, std::string& target) {
    char buffer[PATH_MAX];
    const ssize_t length = readlink(path.c_str(), buffer, sizeof buffer);
    // readlink cuts a long target without an error, so a full buffer counts as unreadable.
    if (length < 0 || static_cast<size_t>(length) == sizeof buffer) return false;
    target.assign(buffer, static_cast<size_t>(length));
    return true;
}

}  // namespace

std::string PlaceLink(const std::string& path, const std::string& target,
                      const std::string& previous) {
    struct stat status;
    if (lstat(path.c_str(), &status) == 0) {
        std::string current;
        if (!S_ISLNK(status.st_mode) || !ReadLink(path, current)) {
            return path + " exists and is not a link; remove it or choose another --link";
        }
        struct stat pointed;
        // stat follows the link; only ENOENT counts as dangling, so a target that fails with
        // EACCES still protects the link.
        const bool dangling = stat(path.c_str(), &pointed) != 0 && errno == ENOENT;
        if (!dangling && (previous.empty() || current != previous)) {
            return path + " is a link to " + current +
                   ", which this program did not make; remove it or choose another --link";
        }
    } else if (errno != ENOENT) {
        return "cannot use " + path + ": " + std::strerror(errno);
    }
    const std::string temporary = path + ".quorvel-pty-" + std::to_string(getpid());
    // A leftover of the same name would make symlink fail with EEXIST.
    unlink(temporary.c_str());
    if (symlink(target.c_str(), temporary.c_str()) != 0) {
        return "cannot make the link " + path + ": " + std::strerror(errno);
    }
    if (rename(temporary.c_str(), path.c_str()) != 0) {
        // Kept because unlink may overwrite errno.
        const int error = errno;
        unlink(temporary.c_str());
        return "cannot make the link " + path + ": " + std::strerror(error);
    }
    return "";
}

void RemoveLink(const std::string& path, const std::string& target) {
    std::string current;
    if (ReadLink(path, current) && current == target) unlink(path.c_str());
}

}  // namespace pty
