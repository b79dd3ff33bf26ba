/*
 * Answers each call afresh from the environment and the kernel, keeping nothing between calls; an
 * unset variable and an empty one look the same to the callers.
 */
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "platform/places.h"

namespace platform {

namespace {

std::string Variable(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

}  // namespace

const char kPathSeparator = '/';

std::vector<std::string> ConfigFolders() {
    std::vector<std::string> folders;
    // A relative $XDG_CONFIG_HOME is meant to be ignored, as if it were not set.
    const std::string xdg = Variable("XDG_CONFIG_HOME");
    if (!xdg.empty() && xdg.front() == '/') {
        folders.push_back(xdg);
    } else if (const std::string home = HomeFolder(); !home.empty()) {
        folders.push_back(home + "/.config");
    }
    // Added last and without a condition, so the list is never empty, even with no home folder
    // known.
    folders.push_back("/etc");
    return folders;
}

std::string HomeFolder() {
    return Variable("HOME");
}

std::string HostName() {
    // The zeroed last byte is never offered to gethostname, so a name that is cut short still ends
    // in NUL.
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0) return "";
    std::string text = name;
    // "box.example.org" becomes "box".
    if (const size_t dot = text.find('.'); dot != std::string::npos) text.resize(dot);
    return text;
}

}  // namespace platform
