#pragma once
// ser2net 4 (Debian's /usr/sbin/ser2net), the peer: serves one pseudo-terminal to TCP clients on
// 127.0.0.1:kPeerPort for as long as it lives.

#include <sys/types.h>

#include <memory>
#include <string>

#include "bench/processes.h"

namespace bench {

class Pty;

inline constexpr int kPeerPort = 28941;

// A TCP connection to 127.0.0.1:kPeerPort, or -1 when nobody accepts it.
int ConnectToPeer();

class Ser2net {
  public:
    // With `chardelay` false (`chardelay: false`) it sends what it reads at once; true leaves
    // ser2net's default, which waits briefly for more bytes before it sends. Up to `connections`
    // clients. Throws Failure when it is not installed or does not start.
    explicit Ser2net(const Pty& pty, bool chardelay = false, int connections = 8);
    // On the device `path` (a terminal or a link to one), at 115200 bit/s, opened as each
    // connection comes.
    explicit Ser2net(const std::string& path);
    ~Ser2net();
    Ser2net(const Ser2net&) = delete;
    Ser2net& operator=(const Ser2net&) = delete;
    pid_t Pid() const { return child->Pid(); }

  private:
    void Start(const std::string& device, bool chardelay, int connections);
    std::unique_ptr<Child> child;
};

}  // namespace bench
