// Groups on Linux: getgrnam_r and getgrgid_r for the database, getgroups for the process,
// getgrouplist for what the user's next login gets.

#include "platform/groups.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

namespace platform {
namespace {

// getgr*_r and getpw*_r with a buffer that grows while the entry does not fit.
template <typename Entry, typename Look>
bool LookUp(Entry* entry, Look look) {
    // Grows 1024, 4096, 16384 and so on up to 1048576 bytes (1 << 20). An entry that still does
    // not fit there ends the loop as a failure, so an ERANGE cannot repeat without end.
    std::vector<char> buffer(1024);
    for (;;) {
        Entry* found = nullptr;
        const int error = look(entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 4);
            continue;
        }
        // A missing entry is error 0 with `found` null; callers get the same false for that as for
        // a failed lookup.
        return error == 0 && found != nullptr;
    }
}

}  // namespace

std::optional<uint32_t> GroupIdFromText(const std::string& text) {
    // Ten digits are enough for 4294967295, and no ten-digit number overflows strtoull. The digit
    // test keeps out the signs and leading spaces that strtoull would accept. Leading zeros count
    // towards the ten: "0042" gives 42, but "00000000005" is refused.
    if (text.empty() || text.size() > 10 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
    // (gid_t) -1 is no group: chown takes it as "leave the group as it is".
    if (value >= 0xFFFFFFFFull) return std::nullopt;
    return static_cast<uint32_t>(value);
}

bool GroupServersBuilt() {
    return true;
}

std::optional<Group> FindGroup(const std::string& nameOrNumber) {
    // A number wins over a name, so a group whose name is itself a valid id is not looked up by
    // that name. An id needs no database entry to be found.
    if (const std::optional<uint32_t> id = GroupIdFromText(nameOrNumber)) return GroupOf(*id);
    group entry;
    if (!LookUp(&entry, [&](group* e, char* b, size_t n, group** f) {
            return getgrnam_r(nameOrNumber.c_str(), e, b, n, f);
        })) {
        return std::nullopt;
    }
    return Group{static_cast<uint32_t>(entry.gr_gid), entry.gr_name};
}

Group GroupOf(uint32_t id) {
    group entry;
    if (LookUp(&entry, [&](group* e, char* b, size_t n, group** f) {
            return getgrgid_r(static_cast<gid_t>(id), e, b, n, f);
        })) {
        return {id, entry.gr_name};
    }
    return {id, std::to_string(id)};
}

std::vector<uint32_t> ProcessGroups() {
    std::vector<uint32_t> groups{static_cast<uint32_t>(getegid())};
    // With size 0, getgroups only reports how many there are.
    const int count = getgroups(0, nullptr);
    if (count > 0) {
        std::vector<gid_t> supplementary(static_cast<size_t>(count));
        const int got = getgroups(count, supplementary.data());
        // If the second call fails, `got` is -1 and the loop does not run: the result is the
        // effective group alone.
        for (int i = 0; i < got; ++i) {
            const auto id = static_cast<uint32_t>(supplementary[static_cast<size_t>(i)]);
            // The supplementary list may repeat the effective group, which is already first in
            // `groups`.
            if (std::find(groups.begin(), groups.end(), id) == groups.end()) groups.push_back(id);
        }
    }
    return groups;
}

bool UserListedInGroup(uint32_t id) {
    passwd user;
    if (!LookUp(&user, [](passwd* e, char* b, size_t n, passwd** f) {
            return getpwuid_r(geteuid(), e, b, n, f);
        })) {
        return false;
    }
    if (static_cast<uint32_t>(user.pw_gid) == id) return true;
    std::vector<gid_t> groups(64);
    for (;;) {
        // In: the room in `groups`; out: the number of groups found.
        int count = static_cast<int>(groups.size());
        if (getgrouplist(user.pw_name, user.pw_gid, groups.data(), &count) >= 0) {
            groups.resize(static_cast<size_t>(count));
            break;
        }
        // With 100 groups the first call fails and sets `count` to 100, so the next has room for
        // 100. A failure that asks for no more room would only repeat, so it ends here.
        if (count <= static_cast<int>(groups.size()) || count > 65536) return false;
        groups.resize(static_cast<size_t>(count));
    }
    return std::find(groups.begin(), groups.end(), static_cast<gid_t>(id)) != groups.end();
}

std::string ProcessUserName() {
    passwd user;
    if (LookUp(&user, [](passwd* e, char* b, size_t n, passwd** f) {
            return getpwuid_r(geteuid(), e, b, n, f);
        })) {
        return user.pw_name;
    }
    return std::to_string(geteuid());
}

}  // namespace platform
