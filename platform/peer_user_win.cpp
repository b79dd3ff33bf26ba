/*
 * Finds which user's process holds the other end of an accepted IPv4 connection, by way of the
 * system's TCP table and the access token of the process. FindPeerOwner goes from the peer's table
 * row to a process id, then a process handle, then UserOfProcess, which passes the token's SID to
 * UserOfSid. The lookups of the current user and of a user by name end in UserOfSid too, so their
 * ids have the same form and can be compared. A step that fails leaves the result Unknown with an
 * error text.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h, which it needs.
#include <iphlpapi.h>
#include <sddl.h>

#include <vector>

#include "platform/peer_user.h"

namespace platform {

namespace {

std::string ErrorText(DWORD code) {
    char text[256] = {};
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                   text, sizeof text, nullptr);
    std::string result(text);
    while (!result.empty() && (result.back() == '\n' || result.back() == '\r')) result.pop_back();
    return result.empty() ? "error " + std::to_string(code) : result;
}

// The SID text serves as both id and name at first; the name is replaced only if the account
// lookup succeeds, so a SID without a resolvable account still gives a user.
std::optional<User> UserOfSid(PSID sid) {
    char* text = nullptr;
    if (!ConvertSidToStringSidA(sid, &text)) return std::nullopt;
    User user{text, text};
    LocalFree(text);
    char name[256], domain[256];
    DWORD nameSize = sizeof name, domainSize = sizeof domain;
    SID_NAME_USE use;
    if (LookupAccountSidA(nullptr, sid, name, &nameSize, domain, &domainSize, &use)) {
        user.name = name;
    }
    return user;
}

// The user of a process's token; `error` says why not.
std::optional<User> UserOfProcess(HANDLE process, std::string& error) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &token)) {
        error = "its token cannot be read: " + ErrorText(GetLastError());
        return std::nullopt;
    }
    DWORD size = 0;
    // Expected to fail: with no buffer it only reports the size needed.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    std::optional<User> user;
    if (size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
        user = UserOfSid(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
    }
    if (!user) error = "its token names no user: " + ErrorText(GetLastError());
    CloseHandle(token);
    return user;
}

}  // namespace

User CurrentUser() {
    std::string error;
    // The fallback id "?" equals no real user's id, since SID text begins with "S-".
    return UserOfProcess(GetCurrentProcess(), error).value_or(User{"?", "?"});
}

std::optional<User> FindUser(const std::string& name) {
    unsigned char sid[SECURITY_MAX_SID_SIZE];
    char domain[256];
    DWORD sidSize = sizeof sid, domainSize = sizeof domain;
    SID_NAME_USE use;
    if (!LookupAccountNameA(nullptr, name.c_str(), sid, &sidSize, domain, &domainSize, &use)) {
        return std::nullopt;
    }
    return UserOfSid(sid);
}

PeerOwner FindPeerOwner(const Endpoint& local, const Endpoint& peer) {
    PeerOwner owner;
    // Every IPv4 connection of the machine with the process at its end: the peer's row has
    // the peer as its local end and ours as its remote one. Ports are in network order in the
    // low 16 bits.
    std::vector<unsigned char> table;
    // The first pass has size 0 and only learns the size. The table can grow between calls, so a
    // later pass may come up short again and retry with the newer size, up to four calls in all.
    DWORD size = 0, result = ERROR_INSUFFICIENT_BUFFER;
    for (int attempt = 0; attempt < 4 && result == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
        table.resize(size);
        result =
            GetExtendedTcpTable(table.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_ALL, 0);
    }
    if (result != NO_ERROR) {
        owner.error = "the TCP table cannot be read: " + ErrorText(result);
        return owner;
    }
    const auto* rows = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table.data());
    const MIB_TCPROW_OWNER_PID* row = nullptr;
    for (DWORD i = 0; i < rows->dwNumEntries && row == nullptr; ++i) {
        const MIB_TCPROW_OWNER_PID& candidate = rows->table[i];
        if (candidate.dwLocalAddr == htonl(peer.address) &&
            (candidate.dwLocalPort & 0xFFFF) == htons(peer.port) &&
            candidate.dwRemoteAddr == htonl(local.address) &&
            (candidate.dwRemotePort & 0xFFFF) == htons(local.port)) {
            row = &candidate;
        }
    }
    if (row == nullptr) {
        owner.kind = PeerOwner::Kind::Remote;
        return owner;
    }
    if (row->dwOwningPid == 0) {
        owner.error = "the system names no process for it";
        return owner;
    }
    // Another user's process cannot be opened without administrator rights: it stays unknown.
    const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, row->dwOwningPid);
    if (process == nullptr) {
        owner.error = "its process " + std::to_string(row->dwOwningPid) +
                      " cannot be opened: " + ErrorText(GetLastError());
        return owner;
    }
    // On failure the kind stays Unknown and UserOfProcess has already filled in the error.
    if (std::optional<User> user = UserOfProcess(process, owner.error)) {
        owner.kind = PeerOwner::Kind::Local;
        owner.user = *user;
    }
    CloseHandle(process);
    return owner;
}

}  // namespace platform
