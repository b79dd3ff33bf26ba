/*
 * Makes a pseudo-terminal that behaves like a serial device and carries bytes and settings between
 * it and the program. Open prepares the slave, turns on packet mode on the master and then starts
 * an inotify watch, in that order. After that CountOpens follows the programs that come and go,
 * Read separates data from notices of changed settings, and Write passes data on without waiting.
 * Those notices depend on EXTPROC staying set in the termios, which SetRate and KeepWatching see
 * to.
 */
#include "pty/terminal.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "platform/kernel_termios_linux.h"

namespace pty {

namespace {

using platform::kBother;
using platform::kGetTermios2;
using platform::KernelTermios;
using platform::kInputRateShift;
using platform::kSetTermios2;

// In packet mode every read of the master starts with a status byte: 0 before data, else
// these bits. With EXTPROC in the slave's local flags, the kernel sets TIOCPKT_IOCTL whenever
// the slave's termios is set (by anyone: the program, or this end); without it, never.
constexpr unsigned char kPacketData = 0;

bool GetTermios(int fd, KernelTermios& termios) {
    return ioctl(fd, kGetTermios2, &termios) == 0;
}

bool SetTermios(int fd, const KernelTermios& termios) {
    return ioctl(fd, kSetTermios2, &termios) == 0;
}

// Both rate fields in c_cflag are cleared first, as bits left from an old rate would mix with the
// new code. BOTHER in each then makes the kernel take the plain numbers in c_ispeed and c_ospeed,
// so rates without a B constant work too.
void SetTermiosRate(KernelTermios& termios, uint32_t rate) {
    termios.c_cflag &= ~(CBAUD | (CBAUD << kInputRateShift));
    termios.c_cflag |= kBother | (kBother << kInputRateShift);
    termios.c_ispeed = rate;
    termios.c_ospeed = rate;
}

// Reads errno, so call it straight after the call that failed.
std::string SystemText(const char* what, const std::string& name = "") {
    std::string text = what;
    if (!name.empty()) text += " " + name;
    return text + ": " + std::strerror(errno);
}

}  // namespace

std::optional<Terminal> Terminal::Open(uint32_t rate, uint32_t mode, gid_t group,
                                       std::string& error) {
    Terminal made;
    made.master.Reset(posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!made.master) {
        error = SystemText("cannot make a pseudo-terminal");
        return std::nullopt;
    }
    char name[128];
    // The slave cannot be opened until unlockpt has run, so this comes before the open below.
    if (grantpt(made.master.Get()) != 0 || unlockpt(made.master.Get()) != 0 ||
        ptsname_r(made.master.Get(), name, sizeof name) != 0) {
        error = SystemText("cannot make a pseudo-terminal");
        return std::nullopt;
    }
    made.path = name;
    made.slave.Reset(open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!made.slave) {
        error = SystemText("cannot open", made.path);
        return std::nullopt;
    }
    // Raw, as a serial device starts: 8 data bits, no parity, one stop bit, no flow control,
    // no echo and no cooking of the bytes either way.
    KernelTermios termios{};
    if (!GetTermios(made.slave.Get(), termios)) {
        error = SystemText("cannot read the settings of", made.path);
        return std::nullopt;
    }
    termios.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF);
    termios.c_oflag &= ~OPOST;
    termios.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    termios.c_lflag |= EXTPROC;
    termios.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
    termios.c_cflag |= CS8 | CREAD | CLOCAL;
    // A blocking read by the program returns as soon as one byte is there, with no timer.
    termios.c_cc[VMIN] = 1;
    termios.c_cc[VTIME] = 0;
    SetTermiosRate(termios, rate);
    if (!SetTermios(made.slave.Get(), termios)) {
        error = SystemText("cannot set up", made.path);
        return std::nullopt;
    }
    // Packet mode starts after the first settings are made, so that they do not come back from
    // Read as a change.
    int on = 1;
    if (ioctl(made.master.Get(), TIOCPKT, &on) != 0) {
        error = SystemText("cannot watch the settings of", made.path);
        return std::nullopt;
    }
    if (fchmod(made.slave.Get(), mode) != 0 ||
        (group != static_cast<gid_t>(-1) &&
         fchown(made.slave.Get(), static_cast<uid_t>(-1), group) != 0)) {
        error = SystemText("cannot set the permissions of", made.path);
        return std::nullopt;
    }
    // The kernel tells the opens and closes of the device file; ours came before the watch.
    made.watch.Reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    // A close is told as one of two events, depending on whether the file was open for writing;
    // both are needed to match every IN_OPEN.
    if (!made.watch || inotify_add_watch(made.watch.Get(), name,
                                         IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) < 0) {
        error = SystemText("cannot watch the opens of", made.path);
        return std::nullopt;
    }
    return made;
}

// Compares the state before and after all waiting events, so a program that opens and closes
// between two looks gives false, though its unread input is still dropped.
bool Terminal::CountOpens() {
    const bool used = Used();
    alignas(inotify_event) char events[4096];
    for (;;) {
        const ssize_t count = read(watch.Get(), events, sizeof events);
        // The descriptor does not block, so a failed read is the normal way out once the queue is
        // empty.
        if (count <= 0) return Used() != used;
        for (ssize_t at = 0; at < count;) {
            inotify_event event;
            std::memcpy(&event, events + at, sizeof event);
            if (event.mask & IN_OPEN) ++opens;
            // The order of the tests matters: the count goes down only for a close, and never
            // below 0. With two opens counted, the first close leaves 1 and drops nothing; the
            // second reaches 0 and flushes.
            if ((event.mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) != 0 && opens > 0 &&
                --opens == 0) {
                // As a serial port's last close does: what the program left unread goes.
                tcflush(slave.Get(), TCIFLUSH);
            }
            at += static_cast<ssize_t>(sizeof event + event.len);
        }
    }
}

Terminal::Packet Terminal::Read(unsigned char* buffer, size_t capacity) {
    Packet packet;
    unsigned char taken[4097];
    // One byte more than the caller's room, for the status byte: a capacity of 256 reads up to
    // 257. Larger requests are cut to 4096 data bytes, so the copy below fits both buffers.
    const size_t most = capacity + 1 < sizeof taken ? capacity + 1 : sizeof taken;
    const ssize_t count = read(master.Get(), taken, most);
    if (count < 0) {
        // Nothing waiting, or an interrupted call, gives an empty packet with the master still
        // open.
        packet.closed = errno != EAGAIN && errno != EINTR;
        return packet;
    }
    if (count == 0) {
        packet.closed = true;
        return packet;
    }
    if (taken[0] == kPacketData) {
        packet.bytes = static_cast<size_t>(count) - 1;
        std::memcpy(buffer, taken + 1, packet.bytes);
    } else {
        // Other status bits, such as those for a flush, give a packet with no bytes and no flag
        // set.
        packet.termios = (taken[0] & TIOCPKT_IOCTL) != 0;
    }
    return packet;
}

bool Terminal::Write(const unsigned char* data, size_t count) {
    while (count > 0) {
        const ssize_t written = write(master.Get(), data, count);
        // If 6 of 10 bytes fit and the next write gives EAGAIN, the other 4 are dropped and the
        // result is still true.
        if (written < 0) return errno == EAGAIN || errno == EINTR;
        data += written;
        count -= static_cast<size_t>(written);
    }
    return true;
}

uint32_t Terminal::Rate() const {
    // Termios calls on the master act on the slave.
    KernelTermios termios{};
    return GetTermios(master.Get(), termios) ? termios.c_ospeed : 0;
}

// With EXTPROC set, this change is itself reported by a later Read, so a termios packet does not
// prove that the program changed something.
bool Terminal::SetRate(uint32_t rate) {
    KernelTermios termios{};
    if (!GetTermios(master.Get(), termios)) return false;
    SetTermiosRate(termios, rate);
    termios.c_lflag |= EXTPROC;
    return SetTermios(master.Get(), termios);
}

void Terminal::KeepWatching() {
    KernelTermios termios{};
    // Returns without setting anything when the flag is there. Setting it each time would raise a
    // new notice each time, and a caller that answers notices with this call would never come to
    // rest.
    if (!GetTermios(master.Get(), termios) || (termios.c_lflag & EXTPROC) != 0) return;
    termios.c_lflag |= EXTPROC;
    SetTermios(master.Get(), termios);
}

}  // namespace pty
