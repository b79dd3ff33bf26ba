#pragma once
// The groups of this machine's users, for a server that the members of one group share (its
// named objects in the group's namespace: GroupObjectName in kernel.h).
//
// Linux: the groups of the system's group database (/etc/group, through NSS). A process is in a
// group when it is its effective group or one of its supplementary groups, which a user's
// processes get at login: a user just added to a group has it in the processes of the next
// login only. Windows builds no servers for a group: there no group is found.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct Group {
    uint32_t id = 0;
    std::string name;  // its name, or its number in decimal where it has none
};

// The group id written in `text` in decimal (digits only, below 4294967295, which is no group);
// nothing when it is not one.
std::optional<uint32_t> GroupIdFromText(const std::string& text);

// Whether this platform builds servers for a group (Linux: yes; Windows: no).
bool GroupServersBuilt();

// The group called `nameOrNumber`: a group's name, or any group id in decimal (named where the
// database has a name for it). Nothing when no group has that name.
std::optional<Group> FindGroup(const std::string& nameOrNumber);

// The group `id`, with its name where it has one.
Group GroupOf(uint32_t id);

// The groups of this process: its effective group and its supplementary groups, each once.
std::vector<uint32_t> ProcessGroups();

// Whether the group database lists this process's user in group `id` (as a member, or as the
// user's primary group), so that a new login gives the user's processes the group.
bool UserListedInGroup(uint32_t id);

// The name of the user this process runs as (its number in decimal where it has none), for
// messages ("sudo adduser NAME GROUP").
std::string ProcessUserName();

}  // namespace platform
