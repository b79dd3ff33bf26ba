#pragma once
// TCP over IPv4: a listening socket, and connected sockets that one thread sends on while
// another receives. Sends and receives block; Shutdown, from any thread, ends both directions
// and makes a send or receive blocked on the socket return.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace platform {

// An IPv4 address (host order) and port.
struct Endpoint {
    uint32_t address = 0;
    uint16_t port = 0;
};

// Makes the sockets usable (Windows: WSAStartup). Call once before anything below.
bool StartSockets();

class Socket {
  public:
    virtual ~Socket() = default;
    // Sends all of `bytes`; false when the connection is gone or was shut down.
    virtual bool SendAll(std::span<const unsigned char> bytes) = 0;
    // Receives up to `capacity` bytes into `buffer`, waiting for at least one; 0 at the end of
    // the stream, on an error and after Shutdown.
    virtual size_t Receive(unsigned char* buffer, size_t capacity) = 0;
    virtual void Shutdown() = 0;
    // This end's address and port.
    virtual Endpoint Local() const = 0;
};

class Listener {
  public:
    virtual ~Listener() = default;
    // The next waiting connection with its peer, or null when none waits (never blocks).
    virtual std::unique_ptr<Socket> Accept(Endpoint& peer) = 0;
};

// Connects to `remote`; null with `error` set when it cannot.
std::unique_ptr<Socket> Connect(const Endpoint& remote, std::string& error);

// Listens on `local`; null with `error` set when it cannot.
std::unique_ptr<Listener> Listen(const Endpoint& local, std::string& error);

// Waits for connections on a set of listeners, until another thread interrupts the wait.
class ConnectionWaiter {
  public:
    virtual ~ConnectionWaiter() = default;
    // Waits up to `milliseconds` (-1: no limit) for a connection to wait on any of the
    // listeners; returns at once when one does, or when interrupted.
    virtual void Wait(int milliseconds) = 0;
    // Ends the Wait under way at once or, with none under way, the next one. From any thread.
    virtual void Interrupt() = 0;
};

// A waiter on `listeners`, which must outlive it; null with `error` set when it cannot be made.
std::unique_ptr<ConnectionWaiter> WaitForConnections(std::span<Listener* const> listeners,
                                                     std::string& error);

}  // namespace platform
