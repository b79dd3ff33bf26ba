/*
 * Carries TCP over IPv4 on Linux's blocking send and recv, with poll for waiting on new
 * connections. Listen makes a non-blocking listener; WaitForConnections copies the descriptors of
 * such listeners into a poll set, and after a Wait returns the caller tries Accept on them until
 * it gives null. Accepted and outgoing connections end up as the same socket class. An Endpoint
 * holds host byte order, so addresses and ports are swapped wherever they pass to or from a
 * sockaddr_in.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/fd_linux.h"
#include "platform/socket.h"

namespace platform {

namespace {

class LinuxSocket : public Socket {
  public:
    explicit LinuxSocket(Fd descriptor) : fd(std::move(descriptor)) {}

    bool SendAll(std::span<const unsigned char> bytes) override {
        // send may take only part: if 4 of 10 bytes go, the span shrinks to the last 6 and the
        // loop sends those. After a false return, some of the bytes may already have gone out.
        while (!bytes.empty()) {
            // MSG_NOSIGNAL: a peer that has gone is an error here, not SIGPIPE.
            const ssize_t sent = send(fd.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR) continue;
            if (sent <= 0) return false;
            bytes = bytes.subspan(static_cast<size_t>(sent));
        }
        return true;
    }

    size_t Receive(unsigned char* buffer, size_t capacity) override {
        for (;;) {
            const ssize_t got = recv(fd.Get(), buffer, capacity, 0);
            if (got < 0 && errno == EINTR) continue;
            // An error and the end of the stream both come out as 0, so a caller cannot tell them
            // apart.
            return got < 0 ? 0 : static_cast<size_t>(got);
        }
    }

    // shutdown() (unlike close()) wakes a send or recv blocked on the socket in another thread.
    void Shutdown() override { shutdown(fd.Get(), SHUT_RDWR); }

    Endpoint Local() const override {
        sockaddr_in address{};
        socklen_t size = sizeof address;
        getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&address), &size);
        return {ntohl(address.sin_addr.s_addr), ntohs(address.sin_port)};
    }

  private:
    // Set once and never replaced, so sending, receiving and Shutdown can use it from different
    // threads without a lock.
    const Fd fd;
};

class LinuxListener : public Listener {
  public:
    explicit LinuxListener(Fd descriptor) : fd(std::move(descriptor)) {}

    std::unique_ptr<Socket> Accept(Endpoint& peer) override {
        sockaddr_in address{};
        socklen_t size = sizeof address;
        // The listener does not block (a peer may give up between the wait and the accept);
        // the connection it gives does.
        Fd connection(
            accept4(fd.Get(), reinterpret_cast<sockaddr*>(&address), &size, SOCK_CLOEXEC));
        // Null covers every failure, an empty queue included, and leaves peer as it was.
        if (!connection) return nullptr;
        const int on = 1;
        setsockopt(connection.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        peer = {ntohl(address.sin_addr.s_addr), ntohs(address.sin_port)};
        return std::make_unique<LinuxSocket>(std::move(connection));
    }

    int Descriptor() const { return fd.Get(); }

  private:
    const Fd fd;
};

}  // namespace

bool StartSockets() {
    return true;
}

std::unique_ptr<Socket> Connect(const Endpoint& remote, std::string& error) {
    Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(remote.address);
    address.sin_port = htons(remote.port);
    if (!fd || connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        error = std::strerror(errno);
        return nullptr;
    }
    return std::make_unique<LinuxSocket>(std::move(fd));
}

std::unique_ptr<Listener> Listen(const Endpoint& local, std::string& error) {
    Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) {
        error = std::strerror(errno);
        return nullptr;
    }
    const int on = 1;
    // Has to come before bind, which would otherwise refuse the port while old connections on it
    // linger in TIME_WAIT.
    setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(local.address);
    address.sin_port = htons(local.port);
    if (bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd.Get(), 16) != 0) {
        error = std::strerror(errno);
        return nullptr;
    }
    return std::make_unique<LinuxListener>(std::move(fd));
}

namespace {

// poll() on the listeners and an eventfd that Interrupt counts up: the wait needs no time-out to
// be ended.
class LinuxConnectionWaiter : public ConnectionWaiter {
  public:
    LinuxConnectionWaiter(std::span<Listener* const> listeners, Fd counter)
        : interrupts(std::move(counter)) {
        for (Listener* listener : listeners) {
            // The cast is unchecked: each listener must come from Listen above. Only the
            // descriptor's number is kept.
            fds.push_back({static_cast<LinuxListener*>(listener)->Descriptor(), POLLIN, 0});
        }
        // The eventfd goes last because Wait finds it with fds.back().
        fds.push_back({interrupts.Get(), POLLIN, 0});
    }

    void Wait(int milliseconds) override {
        // A time-out (0) and a signal (-1) return just as a connection does, so the caller learns
        // no reason. Reading sets the counter back to zero: three Interrupts beforehand read as 3
        // and end one Wait, while an unread counter would end every later one at once.
        if (poll(fds.data(), fds.size(), milliseconds) > 0 && (fds.back().revents & POLLIN)) {
            uint64_t count = 0;
            [[maybe_unused]] const ssize_t taken = read(interrupts.Get(), &count, sizeof count);
        }
    }

    void Interrupt() override {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t given = write(interrupts.Get(), &one, sizeof one);
    }

  private:
    std::vector<pollfd> fds;
    const Fd interrupts;
};

}  // namespace

std::unique_ptr<ConnectionWaiter> WaitForConnections(std::span<Listener* const> listeners,
                                                     std::string& error) {
    Fd counter(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!counter) {
        error = std::strerror(errno);
        return nullptr;
    }
    return std::make_unique<LinuxConnectionWaiter>(listeners, std::move(counter));
}

}  // namespace platform
