#pragma once
// ser2net 4 (Debian's /usr/sbin/ser2net), the peer: serves one pseudo-terminal to TCP clients on
// 127.0.0.1:kPeerPort for as long as it lives.

#include <sys/types.h>

#include <memory>

#include "bench/processes.h"

namespace bench {

class Pty;

inline constexpr int kPeerPort = 28941;

class Ser2net {
  public:
    // With `chardelay` false (`chardelay: false`) it sends what it reads at once; true leaves
    // ser2net's default, which waits briefly for more bytes before it sends. Up to `connections`
    // clients. Throws Failure when it is not installed or does not start.
    explicit Ser2net(const Pty& pty, bool chardelay = false, int connections = 8);
    ~Ser2net();
    Ser2net(const Ser2net&) = delete;
    Ser2net& operator=(const Ser2net&) = delete;
    pid_t Pid() const { return child->Pid(); }

  private:
    std::unique_ptr<Child> child;
};

}  // namespace bench
