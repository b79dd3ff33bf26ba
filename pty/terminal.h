#pragma once
// A pseudo-terminal that stands for a serial device: the program's end (the slave, which the
// link points to) starts raw at the port's rate, as a serial line does, and this end (the
// master) is read in packet mode, so that a change of the termios by the program shows.

#include <sys/types.h>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/fd_linux.h"

namespace pty {

class Terminal {
  public:
    // Makes one at `rate`; the device's permissions are `mode` and its group `group` (-1: as
    // made). Says why not in `error` and returns nothing when it cannot.
    static std::optional<Terminal> Open(uint32_t rate, uint32_t mode, gid_t group,
                                        std::string& error);

    // The program's end, /dev/pts/N.
    const std::string& Path() const { return path; }
    int Master() const { return master.Get(); }
    // The descriptor that tells when programs open and close the program's end.
    int Watch() const { return watch.Get(); }

    // Reads what the program's opens and closes have been since the last look (from Watch());
    // after the last close, what the programs left unread is dropped. True when Used() changed.
    bool CountOpens();
    // True while a program has the program's end open.
    bool Used() const { return opens > 0; }

    // What one read of the master gave.
    struct Packet {
        size_t bytes = 0;      // data bytes written by the program, in the buffer
        bool termios = false;  // the program changed its termios
        bool closed = false;   // the master can no longer be read
    };
    // One read of the master into `buffer` (never waits).
    Packet Read(unsigned char* buffer, size_t capacity);

    // Writes what the program's end takes without waiting; the rest is dropped, as a serial
    // line drops what a program does not read in time. False when the master failed.
    bool Write(const unsigned char* data, size_t count);

    // The rate the program's end is set to now.
    uint32_t Rate() const;
    // Sets that rate (the rest of the termios as the program left it), and keeps the termios
    // changes showing: a program that clears every local flag clears the one that makes them
    // show on this end too, so it is set again.
    bool SetRate(uint32_t rate);
    // Sets again the flag that makes termios changes show, when the program cleared it.
    void KeepWatching();

  private:
    Terminal() = default;

    platform::Fd master;
    platform::Fd slave;  // held, so that a program that closes its end does not hang it up
    platform::Fd watch;  // inotify on the slave's device
    std::string path;
    int opens = 0;
};

}  // namespace pty
