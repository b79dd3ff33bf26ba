#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "platform/socket.h"

namespace platform {

namespace {

// How often a blocked send or receive looks whether the socket was shut down. A blocking
// recv() is not reliably woken by shutdown() from another thread on Windows (nor under Wine),
// so the sockets do not block in the system: they wait in WSAPoll for this long at a time.
constexpr int kShutdownCheckMilliseconds = 200;

std::string ErrorText(int code) {
    char text[256] = {};
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                   static_cast<DWORD>(code), 0, text, sizeof text, nullptr);
    std::string result(text);
    while (!result.empty() && (result.back() == '\n' || result.back() == '\r')) result.pop_back();
    return result.empty() ? "error " + std::to_string(code) : result;
}

void SetNonBlocking(SOCKET socket) {
    u_long on = 1;
    ioctlsocket(socket, FIONBIO, &on);
}

class WinSocket : public Socket {
  public:
    explicit WinSocket(SOCKET s) : socket(s) {}
    ~WinSocket() override { closesocket(socket); }

    bool SendAll(std::span<const unsigned char> bytes) override {
        while (!bytes.empty()) {
            if (!WaitFor(POLLWRNORM)) return false;
            const int sent = send(socket, reinterpret_cast<const char*>(bytes.data()),
                                  static_cast<int>(std::min<size_t>(bytes.size(), 1 << 20)), 0);
            if (sent == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK) continue;
            if (sent <= 0) return false;
            bytes = bytes.subspan(static_cast<size_t>(sent));
        }
        return true;
    }

    size_t Receive(unsigned char* buffer, size_t capacity) override {
        for (;;) {
            if (!WaitFor(POLLRDNORM)) return 0;
            const int got = recv(socket, reinterpret_cast<char*>(buffer),
                                 static_cast<int>(std::min<size_t>(capacity, 1 << 20)), 0);
            if (got == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK) continue;
            return got <= 0 ? 0 : static_cast<size_t>(got);
        }
    }

    void Shutdown() override {
        down = true;
        shutdown(socket, SD_BOTH);
    }

    Endpoint Local() const override {
        sockaddr_in address{};
        int size = sizeof address;
        getsockname(socket, reinterpret_cast<sockaddr*>(&address), &size);
        return {ntohl(address.sin_addr.s_addr), ntohs(address.sin_port)};
    }

  private:
    // Waits until the socket is ready for `events` (or has an error, which the call then
    // meets); false once it was shut down.
    bool WaitFor(short events) {
        while (!down) {
            WSAPOLLFD entry{socket, events, 0};
            const int ready = WSAPoll(&entry, 1, kShutdownCheckMilliseconds);
            if (ready < 0) return false;
            if (ready > 0) return !down;
        }
        return false;
    }

    SOCKET socket;
    std::atomic<bool> down{false};
};

class WinListener : public Listener {
  public:
    explicit WinListener(SOCKET s) : socket(s) {}
    ~WinListener() override { closesocket(socket); }

    std::unique_ptr<Socket> Accept(Endpoint& peer) override {
        sockaddr_in address{};
        int size = sizeof address;
        const SOCKET connection = accept(socket, reinterpret_cast<sockaddr*>(&address), &size);
        if (connection == INVALID_SOCKET) return nullptr;
        // It inherits the listener's non-blocking mode, which WinSocket wants anyway.
        SetNonBlocking(connection);
        const BOOL on = TRUE;
        setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on),
                   sizeof on);
        peer = {ntohl(address.sin_addr.s_addr), ntohs(address.sin_port)};
        return std::make_unique<WinSocket>(connection);
    }

    SOCKET Get() const { return socket; }

  private:
    SOCKET socket;
};

}  // namespace

bool StartSockets() {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

std::unique_ptr<Socket> Connect(const Endpoint& remote, std::string& error) {
    const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(remote.address);
    address.sin_port = htons(remote.port);
    if (s == INVALID_SOCKET ||
        connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        error = ErrorText(WSAGetLastError());
        if (s != INVALID_SOCKET) closesocket(s);
        return nullptr;
    }
    SetNonBlocking(s);
    return std::make_unique<WinSocket>(s);
}

std::unique_ptr<Listener> Listen(const Endpoint& local, std::string& error) {
    const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
        error = ErrorText(WSAGetLastError());
        return nullptr;
    }
    // Without this another program could bind the same port beside ours (Windows lets
    // SO_REUSEADDR steal a port); with it, a second listener on the port fails.
    const BOOL on = TRUE;
    setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(local.address);
    address.sin_port = htons(local.port);
    if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(s, 16) != 0) {
        error = ErrorText(WSAGetLastError());
        closesocket(s);
        return nullptr;
    }
    SetNonBlocking(s);
    return std::make_unique<WinListener>(s);
}

namespace {

// WSAPoll takes sockets only: the wait looks whether it was interrupted as often as a blocked
// send or receive looks whether its socket was shut down.
class WinConnectionWaiter : public ConnectionWaiter {
  public:
    explicit WinConnectionWaiter(std::span<Listener* const> listeners) {
        for (Listener* listener : listeners) {
            entries.push_back({static_cast<WinListener*>(listener)->Get(), POLLRDNORM, 0});
        }
    }

    void Wait(int milliseconds) override {
        const ULONGLONG start = GetTickCount64();
        for (;;) {
            if (interrupted.exchange(false)) return;
            int slice = kShutdownCheckMilliseconds;
            if (milliseconds >= 0) {
                const ULONGLONG waited = GetTickCount64() - start;
                if (waited >= static_cast<ULONGLONG>(milliseconds)) return;
                slice = std::min<int>(slice, milliseconds - static_cast<int>(waited));
            }
            // WSAPoll fails at once on no sockets at all: then there is only the time to wait.
            if (entries.empty()) {
                Sleep(static_cast<DWORD>(slice));
            } else if (WSAPoll(entries.data(), static_cast<ULONG>(entries.size()), slice) != 0) {
                return;
            }
        }
    }

    void Interrupt() override { interrupted = true; }

  private:
    std::vector<WSAPOLLFD> entries;
    std::atomic<bool> interrupted{false};
};

}  // namespace

std::unique_ptr<ConnectionWaiter> WaitForConnections(std::span<Listener* const> listeners,
                                                     std::string&) {
    return std::make_unique<WinConnectionWaiter>(listeners);
}

}  // namespace platform
