#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/fd_linux.h"
#include "platform/peer_user.h"

namespace platform {

namespace {

User UserOf(uid_t uid) {
    User user{std::to_string(uid), std::to_string(uid)};
    passwd entry{};
    passwd* found = nullptr;
    char buffer[4096];
    if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
        user.name = found->pw_name;
    }
    return user;
}

// What the kernel says of one socket: its owner, and its inode, 0 once no process holds it
// (the process closed it): then the owner it reports means nothing.
struct SocketFound {
    uid_t uid = 0;
    unsigned long inode = 0;
};

// Asks the kernel, over the sock_diag socket `fd`, for the TCP socket that `peer` has connected
// to `local` from. The length of the answer, which goes to `answer`; -1 (errno set) when the
// kernel could not be asked.
ssize_t QueryKernel(int fd, const Endpoint& local, const Endpoint& peer, char* answer,
                    size_t capacity) {
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.request.sdiag_family = AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    // The peer's socket: its source is the peer, its destination our end.
    message.request.id.idiag_sport = htons(peer.port);
    message.request.id.idiag_dport = htons(local.port);
    message.request.id.idiag_src[0] = htonl(peer.address);
    message.request.id.idiag_dst[0] = htonl(local.address);
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t received = -1;
    if (sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) == static_cast<ssize_t>(sizeof message)) {
        do {
            received = recv(fd, answer, capacity, 0);
        } while (received < 0 && errno == EINTR);
    }
    return received;
}

// Reads the kernel's answer of `length` bytes: nothing when it has no such socket; false (and
// `error`) when it reports an error or names no socket.
bool ReadAnswer(char* answer, ssize_t length, std::optional<SocketFound>& found,
                std::string& error) {
    auto* header = reinterpret_cast<nlmsghdr*>(answer);
    // Wider than the header's 32-bit length, so that NLMSG_OK compares without a sign change.
    ssize_t left = length;
    for (; NLMSG_OK(header, left); header = NLMSG_NEXT(header, left)) {
        if (header->nlmsg_type == NLMSG_ERROR) {
            const int code = -static_cast<const nlmsgerr*>(NLMSG_DATA(header))->error;
            if (code == ENOENT) return true;  // no such socket here
            error = std::string("sock_diag: ") + std::strerror(code);
            return false;
        }
        if (header->nlmsg_type == SOCK_DIAG_BY_FAMILY) {
            const auto* socketFound = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
            found = SocketFound{socketFound->idiag_uid, socketFound->idiag_inode};
            return true;
        }
    }
    error = "sock_diag: an answer without the socket";
    return false;
}

// The peer's socket through sock_diag: nothing when the kernel has no such socket; false (and
// `error`) when the kernel could not be asked. An AF_INET lookup also finds an IPv6 socket
// connected to a v4-mapped address: both live in the same table.
bool AskKernel(const Endpoint& local, const Endpoint& peer, std::optional<SocketFound>& found,
               std::string& error) {
    const Fd fd(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!fd) {
        error = std::string("sock_diag: ") + std::strerror(errno);
        return false;
    }
    const timeval wait{1, 0};  // the kernel answers at once; never wait without end
    setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    alignas(nlmsghdr) char answer[8192];
    const ssize_t received = QueryKernel(fd.Get(), local, peer, answer, sizeof answer);
    if (received < 0) {
        error = std::string("sock_diag: ") + std::strerror(errno);
        return false;
    }
    return ReadAnswer(answer, received, found, error);
}

// The same from /proc/net/tcp and /proc/net/tcp6 (a kernel without sock_diag). Their addresses
// are the socket's 32-bit words in hexadecimal as the machine stores them (ports in plain
// hexadecimal); a v4-mapped IPv6 address is two zero words, the word of ::ffff: and the IPv4
// address.
bool ReadProcTables(const Endpoint& local, const Endpoint& peer, std::optional<SocketFound>& found,
                    std::string& error) {
    const auto word = [](uint32_t hostOrder) {
        char text[9];
        std::snprintf(text, sizeof text, "%08X", htonl(hostOrder));
        return std::string(text);
    };
    const auto port = [](uint16_t value) {
        char text[6];
        std::snprintf(text, sizeof text, "%04X", value);
        return std::string(text);
    };
    const std::string mapped = "0000000000000000" + word(0xFFFF);
    const std::string peerText = word(peer.address) + ":" + port(peer.port);
    const std::string localText = word(local.address) + ":" + port(local.port);
    bool read = false;
    for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream table(path);
        if (!table) continue;
        read = true;
        const bool six = path[13] == '6';
        std::string line;
        std::getline(table, line);  // the titles
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string slot, source, destination, state, queues, timer, retransmits;
            unsigned long uid = 0, timeout = 0, inode = 0;
            fields >> slot >> source >> destination >> state >> queues >> timer >> retransmits >>
                uid >> timeout >> inode;
            if (six) {
                if (!source.starts_with(mapped) || !destination.starts_with(mapped)) continue;
                source.erase(0, mapped.size());
                destination.erase(0, mapped.size());
            }
            if (fields && source == peerText && destination == localText) {
                found = SocketFound{static_cast<uid_t>(uid), inode};
                return true;
            }
        }
    }
    if (!read) error = "neither sock_diag nor /proc/net/tcp can be read";
    return read;
}

}  // namespace

User CurrentUser() {
    return UserOf(geteuid());
}

std::optional<User> FindUser(const std::string& name) {
    passwd entry{};
    passwd* found = nullptr;
    char buffer[4096];
    if (getpwnam_r(name.c_str(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
        return UserOf(found->pw_uid);
    }
    uid_t uid = 0;
    const char* end = name.data() + name.size();
    const auto [stop, fault] = std::from_chars(name.data(), end, uid);
    if (name.empty() || fault != std::errc() || stop != end) return std::nullopt;
    return UserOf(uid);
}

PeerOwner FindPeerOwner(const Endpoint& local, const Endpoint& peer) {
    PeerOwner owner;
    std::optional<SocketFound> found;
    std::string error;
    if (!AskKernel(local, peer, found, error) && !ReadProcTables(local, peer, found, error)) {
        owner.error = error;
        return owner;
    }
    if (!found) {
        owner.kind = PeerOwner::Kind::Remote;
    } else if (found->inode == 0) {
        owner.error = "the peer closed its end before it was served";
    } else {
        owner.kind = PeerOwner::Kind::Local;
        owner.user = UserOf(found->uid);
    }
    return owner;
}

}  // namespace platform
