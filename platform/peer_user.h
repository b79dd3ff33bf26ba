#pragma once
// Who is at the other end of a TCP connection: the user of the process on this machine that
// owns the peer's socket, or no one here when the peer is another machine. The network gateway
// serves only its own user's processes on this machine, whatever address they come from.
//
// Linux asks the kernel for the owner of the peer's socket (sock_diag with the connection's four
// addresses and ports; /proc/net/tcp when sock_diag is not there). Windows looks the connection
// up in the system's TCP table, which names the process at each end, and reads the user from
// that process's token.

#include <optional>
#include <string>

#include "platform/socket.h"

namespace platform {

// A user: `id` tells users apart (Linux: the user id in decimal; Windows: the SID as text),
// `name` is for people.
struct User {
    std::string id;
    std::string name;
};

// The user this process runs as.
User CurrentUser();

// The user called `name` (Linux: also a user id in decimal), or nothing when there is none.
std::optional<User> FindUser(const std::string& name);

struct PeerOwner {
    enum class Kind {
        Local,    // a process of this machine: `user` owns it
        Remote,   // no socket of this machine is the other end: another machine
        Unknown,  // it could not be told: `error` says why
    };
    Kind kind = Kind::Unknown;
    User user;
    std::string error;
};

// The owner of the other end of the connection accepted on `local` from `peer`.
PeerOwner FindPeerOwner(const Endpoint& local, const Endpoint& peer);

}  // namespace platform
