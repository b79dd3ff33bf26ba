// Groups on Windows: no server for a group is built here (see groups.h), so no group is found.

#include "platform/groups.h"

#include <windows.h>

namespace platform {

std::optional<uint32_t> GroupIdFromText(const std::string&) {
    return std::nullopt;
}

bool GroupServersBuilt() {
    return false;
}

std::optional<Group> FindGroup(const std::string&) {
    return std::nullopt;
}

Group GroupOf(uint32_t id) {
    return {id, std::to_string(id)};
}

std::vector<uint32_t> ProcessGroups() {
    return {};
}

bool UserListedInGroup(uint32_t) {
    return false;
}

std::string ProcessUserName() {
    char name[256];
    DWORD size = sizeof name;
    return ::GetUserNameA(name, &size) != FALSE ? std::string(name) : std::string("USER");
}

}  // namespace platform
