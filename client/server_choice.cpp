#include "client/server_choice.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <set>
#include <vector>

#include "client/call_channel.h"
#include "platform/groups.h"
#include "platform/kernel.h"
#include "platform/thread_safety.h"
#include "wire/call_block.h"

namespace client {
namespace {

// The value of QUORVEL_GROUP; nothing when it is not set (or empty).
std::optional<std::string> GroupSetting() {
    const char* setting = std::getenv("QUORVEL_GROUP");
    if (setting == nullptr || *setting == '\0') return std::nullopt;
    return std::string(setting);
}

std::string GroupServerName(uint32_t group) {
    return platform::GroupObjectName(group, lib::kServerName);
}

bool InProcessGroups(uint32_t group) {
    const std::vector<uint32_t> groups = platform::ProcessGroups();
    return std::find(groups.begin(), groups.end(), group) != groups.end();
}

// What a user outside the group `group` is to do to reach its server.
std::string HowToJoin(const platform::Group& group) {
    if (platform::UserListedInGroup(group.id)) {
        return "user " + platform::ProcessUserName() + " is in the group " + group.name +
               ", but this login is not yet: log in again (or run \"newgrp " + group.name + "\")";
    }
    return "ask to be added to the group " + group.name + " (sudo adduser " +
           platform::ProcessUserName() + " " + group.name + ") and log in again";
}

// The text for QUORVEL_GROUP=`setting`, which names the server to use.
std::string NoGroupServerText(const std::string& setting) {
    const std::string named = "QUORVEL_GROUP=" + setting + ": ";
    if (!platform::GroupServersBuilt()) {
        return named +
               "machine-wide servers for a group are built for Linux only; unset "
               "QUORVEL_GROUP to use your own server";
    }
    const std::optional<platform::Group> group = platform::FindGroup(setting);
    if (!group) {
        return named +
               "there is no such group on this machine; give the group of the "
               "machine-wide server, or unset QUORVEL_GROUP to use your own server";
    }
    if (!InProcessGroups(group->id)) {
        return named + "this process is not in the group; " + HowToJoin(*group);
    }
    return "no machine-wide Quorvel server is running for the group " + group->name +
           " (QUORVEL_GROUP=" + setting +
           "); start it with \"sudo systemctl start quorvel-shared\", or unset QUORVEL_GROUP to "
           "use your own server";
}

// The text without QUORVEL_GROUP: the user's own server is to be started; with the servers that
// run for other users, and those of groups this process is not in, which it cannot use.
std::string NoOwnServerText() {
    std::string text = std::string("no Quorvel server is running for this user; start one with ") +
                       platform::ServerStartCommands();
    const std::vector<std::string> users = platform::OtherUsersHolding(
        (std::string(lib::kServerName) + lib::kServerAliveSuffix).c_str());
    if (!users.empty()) {
        text += users.size() == 1 ? " (a server of user " : " (servers of users ";
        for (size_t i = 0; i < users.size(); ++i) text += (i == 0 ? "" : ", ") + users[i];
        text += users.size() == 1 ? " is running, but it serves only its own user)"
                                  : " are running, but each serves only its own user)";
    }
    for (const uint32_t id : platform::GroupNamespacesInUse()) {
        if (InProcessGroups(id)) continue;
        const platform::Group group = platform::GroupOf(id);
        text += "; a machine-wide server for the group " + group.name +
                " is running: " + HowToJoin(group);
    }
    return text;
}

}  // namespace

std::optional<std::string> ChosenServer() {
    if (const std::optional<std::string> setting = GroupSetting()) {
        // A group that is not there has no server, and the user's own is not used instead.
        const std::optional<platform::Group> group = platform::FindGroup(*setting);
        if (!group) return std::nullopt;
        return GroupServerName(group->id);
    }
    if (ServerRuns(lib::kServerName)) return lib::kServerName;
    for (const uint32_t group : platform::ProcessGroups()) {
        const std::string name = GroupServerName(group);
        if (ServerRuns(name)) return name;
    }
    return lib::kServerName;
}

const char* NoServerText() {
    static const std::string fallback =
        std::string("no Quorvel server is running for this user; start one with ") +
        platform::ServerStartCommands();
    try {
        const std::optional<std::string> setting = GroupSetting();
        std::string text = setting ? NoGroupServerText(*setting) : NoOwnServerText();
        static platform::Mutex mutex;
        static auto* texts = new std::set<std::string>;  // never destroyed: the texts outlive all
        platform::MutexLock lock(mutex);
        return texts->insert(std::move(text)).first->c_str();
    } catch (...) {
        return fallback.c_str();
    }
}

}  // namespace client
