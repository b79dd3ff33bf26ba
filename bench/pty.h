#pragma once
// The devices of the benchmarks (Linux): pseudo-terminals whose slave the server (or the raw
// reader) opens by its path while the driver feeds the master, and the feeder, a forked process
// that writes 3-byte frames into a master, as fast as it takes them or at a fixed pace.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

namespace bench {

// The frames that every stream of the benchmarks is made of: length 3, the always-delivered
// type 0x0D and a sequence number counting up modulo 256.
inline constexpr unsigned char kFrameLength = 3;
inline constexpr unsigned char kFrameType = 0x0D;

class Pty {
  public:
    // A fresh pseudo-terminal, raw. Throws Failure.
    static std::unique_ptr<Pty> Open();
    ~Pty();
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    const std::string& SlaveName() const { return slaveName; }
    int Master() const { return master; }
    // Bytes in the slave's input that no reader has taken yet.
    size_t Unread() const;
    // Sends `count` bytes to the slave's input at once (the master is non-blocking: for small
    // amounts only). False when the pseudo-terminal cannot take them now.
    bool Send(const void* data, size_t count);
    // Discards what was written to the slave.
    void Drain();

  private:
    Pty() = default;
    int master = -1;
    // The driver keeps the slave open: the terminal keeps its settings between the opens of the
    // programs measured, and its input queue can be looked at.
    int slave = -1;
    std::string slaveName;
};

// Writes frames into a master from a forked process of its own, pinned to `cpu` unless kAnyCpu.
class Feeder {
  public:
    // `framesPerSecond` 0: as fast as the terminal takes them. Returns once it has started.
    // Throws Failure.
    static std::unique_ptr<Feeder> Start(const Pty& pty, uint64_t frames, double framesPerSecond,
                                         int cpu);
    ~Feeder();  // a feeder still writing is killed
    Feeder(const Feeder&) = delete;
    Feeder& operator=(const Feeder&) = delete;

    bool Done();  // it has written every frame (or given up) and ended
    // Waits until Done; throws Failure when it gave up or after `seconds`.
    void Wait(double seconds);
    // Steady-clock times of its first write and of the end of its last one.
    int64_t StartNs() const;
    int64_t EndNs() const;

  private:
    struct Shared;
    Feeder() = default;
    pid_t pid = -1;
    bool reaped = false;
    int exitStatus = 0;
    Shared* shared = nullptr;
};

}  // namespace bench
