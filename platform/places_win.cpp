/*
 * Looks up the environment and the computer's name on each call, storing neither; without APPDATA
 * the folder list is empty.
 */
#include <windows.h>

#include <cstdlib>

#include "platform/places.h"

namespace platform {

namespace {

std::string Variable(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

}  // namespace

const char kPathSeparator = '\\';

std::vector<std::string> ConfigFolders() {
    std::vector<std::string> folders;
    if (const std::string appData = Variable("APPDATA"); !appData.empty()) {
        folders.push_back(appData);
    }
    return folders;
}

std::string HomeFolder() {
    return Variable("USERPROFILE");
}

std::string HostName() {
    char name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    // Goes in as the buffer's capacity, NUL included, and comes back as the name's length without
    // it, which the returned string relies on.
    DWORD size = sizeof name;
    if (!GetComputerNameA(name, &size)) return "";
    return std::string(name, size);
}

}  // namespace platform
