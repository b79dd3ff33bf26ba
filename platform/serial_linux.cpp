// Serial line on Linux: a terminal device (a device path such as /dev/ttyUSB0 or /dev/pts/5)
// driven through termios, with overlapped-style reads and writes.
//
// Reads: a read first tries on the calling thread, from the bytes already taken from the device
// and then from the device; what it cannot finish at once goes to the device's own worker
// thread, which waits in epoll on the device and on a wake-up eventfd, reads until every
// requested byte is in and then sets the read event. Cancelling wakes the worker through the
// eventfd and waits for its acknowledgement, so the caller's buffer is never touched once
// CancelRead returns.
//
// Writes: done on the calling thread, never waiting. StartWrite hands the driver what it takes at
// once and completes when the driver takes every byte and has passed them on (a pseudo-terminal
// does so at once); otherwise ContinueWrite, called again and again, hands over what the driver
// has room for and completes once the bytes have left the device. The driver tells of neither,
// so the caller is told when to look again. A write given up discards what has not gone out
// (TCOFLUSH), as cancelling and purging the output does on Windows.
//
// Communication time-outs do not exist on termios: they are only stored. A read always behaves
// as it does on Windows with all time-outs zero, completing when every requested byte is in.

#include "platform/serial.h"

#include "platform/fd_linux.h"
#include "platform/kernel_termios_linux.h"
#include "platform/open_error_linux.h"
#include "platform/thread_safety.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace platform {
namespace {


// LineState::native: the termios2 as read, behind a tag that tells a state read by
// GetLineState from one filled in by hand.
struct NativeLine {
    uint32_t tag;
    KernelTermios termios;
};
static_assert(sizeof(NativeLine) <= sizeof(LineState::native));
constexpr uint32_t kNativeTag = 0x32534954;  // "TIS2"

bool GetTermios(int fd, KernelTermios* termios) {
    return ioctl(fd, kGetTermios2, termios) == 0;
}
bool SetTermios(int fd, const KernelTermios& termios) {
    return ioctl(fd, kSetTermios2, &termios) == 0;
}

// Raw mode for binary frames: no echo, no line editing, no signals, no translation of CR, LF
// or 8-bit bytes, no software flow control (XON and XOFF are ordinary data bytes in a frame),
// no output processing. CLOCAL: the modem lines neither gate the open nor hang the port up.
// VMIN 1 / VTIME 0: with O_NONBLOCK a read returns what is there or fails with EAGAIN; with
// VMIN 0 an empty read would return 0, which could not be told from a hang-up.
void MakeRaw(KernelTermios* t) {
    t->c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                         IUCLC | IXON | IXOFF | IXANY | IMAXBEL);
    t->c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t->c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t->c_cflag |= CREAD | CLOCAL;
    t->c_cc[VMIN] = 1;
    t->c_cc[VTIME] = 0;
}

uint32_t ClassicRate(tcflag_t code) {
    struct Entry {
        tcflag_t code;
        uint32_t rate;
    };
    static constexpr Entry kRates[] = {
        {B0, 0},           {B50, 50},         {B75, 75},         {B110, 110},
        {B134, 134},       {B150, 150},       {B200, 200},       {B300, 300},
        {B600, 600},       {B1200, 1200},     {B1800, 1800},     {B2400, 2400},
        {B4800, 4800},     {B9600, 9600},     {B19200, 19200},   {B38400, 38400},
        {B57600, 57600},   {B115200, 115200}, {B230400, 230400}, {B460800, 460800},
        {B500000, 500000}, {B576000, 576000}, {B921600, 921600}, {B1000000, 1000000},
    };
    for (const Entry& entry : kRates) {
        if (entry.code == code) return entry.rate;
    }
    return 0;
}

// The four named fields of a line state, from the terminal's settings.
void DecodeLine(const KernelTermios& t, LineState* state) {
    tcflag_t rateCode = t.c_cflag & CBAUD;
    state->baudRate = rateCode == kBother ? t.c_ospeed : ClassicRate(rateCode);
    // CS5 to CS8 count 0 to 3 in steps of CS6.
    state->byteSize = static_cast<uint8_t>(5 + (t.c_cflag & CSIZE) / CS6);
    if ((t.c_cflag & PARENB) == 0) {
        state->parity = 0;
    } else if (t.c_cflag & CMSPAR) {
        state->parity = (t.c_cflag & PARODD) ? 3 : 4;  // stick parity: mark, space
    } else {
        state->parity = (t.c_cflag & PARODD) ? 1 : 2;
    }
    // With 5 data bits a UART sends one and a half stop bits where it would send two.
    if ((t.c_cflag & CSTOPB) == 0) {
        state->stopBits = 0;
    } else {
        state->stopBits = state->byteSize == 5 ? 1 : 2;
    }
}

enum class Transfer { Done, Again, Failed };

}  // namespace

class SerialDevice {
  public:
    dev_t number = 0;        // the device number: which device this is, whatever its name
    bool exclusive = false;  // TIOCEXCL set at open, cleared at close

    Fd fd;
    Fd wakeFd;   // eventfd: wakes the worker to cancel a read or to stop
    Fd epollFd;  // the worker's wait: the device (armed while a read waits) and wakeFd
    Handle readEvent = nullptr;
    Handle writeEvent = nullptr;
    KernelTermios saved{};  // as found at open; put back at close
    SerialTimeouts timeouts{};
    uint32_t rate = 0;  // bit/s of the line as last set; paces the wait for output to leave
    // The bytes of the write under way that the driver had no room for yet, and how many of its
    // bytes the driver has taken.
    std::vector<unsigned char> unwritten;
    uint64_t accepted = 0;

    // The read under way. While `reading` is set, only the worker touches the buffer, and only
    // with the mutex held.
    Mutex mutex;
    std::condition_variable_any finished;  // a cancelled read has ended
    bool reading QUORVEL_GUARDED_BY(mutex) = false;
    // The last read that ended brought in all its bytes.
    bool readOk QUORVEL_GUARDED_BY(mutex) = false;
    // The errno of the last read that failed; 0 for none, or for an end of file or a hang-up.
    int readError QUORVEL_GUARDED_BY(mutex) = 0;
    bool cancelRequested QUORVEL_GUARDED_BY(mutex) = false;
    bool stopRequested QUORVEL_GUARDED_BY(mutex) = false;
    unsigned char* buffer QUORVEL_GUARDED_BY(mutex) = nullptr;
    uint32_t count QUORVEL_GUARDED_BY(mutex) = 0;
    uint32_t done QUORVEL_GUARDED_BY(mutex) = 0;
    std::thread worker;

    // Bytes taken from the device ahead of the reads that want them. One read() takes all that
    // the driver holds (up to the size of the inbox), and the reads after it are served from
    // here without a system call: a stream of short frames costs a system call per inbox, not
    // two per frame. It is refilled only once empty; a purge empties it with the driver's
    // buffer, and closing the device drops what it holds.
    unsigned char inbox[4096] QUORVEL_GUARDED_BY(mutex);
    uint32_t inboxStart QUORVEL_GUARDED_BY(mutex) = 0;
    uint32_t inboxEnd QUORVEL_GUARDED_BY(mutex) = 0;

    // Moves what has been received into the buffer. Done: every byte is in. Again: the device
    // has no more for now. Failed: an error, or end of file (a hung-up terminal reads 0 bytes).
    Transfer ReadAvailable() QUORVEL_REQUIRES(mutex) {
        while (done < count) {
            if (inboxStart == inboxEnd) {
                ssize_t n = read(fd.Get(), inbox, sizeof inbox);
                if (n > 0) {
                    inboxStart = 0;
                    inboxEnd = static_cast<uint32_t>(n);
                } else if (n < 0 && errno == EINTR) {
                    continue;
                } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                    return Transfer::Again;
                } else {
                    readError = n < 0 ? errno : 0;
                    return Transfer::Failed;
                }
            }
            const uint32_t take = std::min(count - done, inboxEnd - inboxStart);
            std::memcpy(buffer + done, inbox + inboxStart, take);
            inboxStart += take;
            done += take;
        }
        return Transfer::Done;
    }

    void DrainWake() {
        uint64_t counter;
        ssize_t taken = read(wakeFd.Get(), &counter, sizeof(counter));
        (void)taken;  // EAGAIN when nothing was raised
    }

    // Ends the read under way. A read that completed or failed signals its event; a cancelled
    // one leaves it as it is (not signalled), as Wine does.
    void FinishRead(bool signal) QUORVEL_REQUIRES(mutex) {
        reading = false;
        readOk = done == count;
        buffer = nullptr;
        if (signal) SetEvent(readEvent);
    }

    // Arms the device in the worker's wait for one report: the worker wakes when bytes come
    // (or the device hangs up) and not before, and never for bytes that no read waits for.
    bool ArmDevice() {
        epoll_event device{};
        device.events = EPOLLIN | EPOLLONESHOT;
        device.data.fd = fd.Get();
        return epoll_ctl(epollFd.Get(), EPOLL_CTL_MOD, fd.Get(), &device) == 0;
    }

    // Starts the worker; false when no thread can be made.
    bool StartWorker() {
        try {
            worker = std::thread([this] { Run(); });
            return true;
        } catch (const std::system_error&) {
            return false;
        }
    }

    // The worker sleeps in epoll_wait for good; a read that has to wait arms the device, so
    // starting one costs a system call but no wake-up of the worker.
    void Run() {
        for (;;) {
            epoll_event events[2];
            const int ready = epoll_wait(epollFd.Get(), events, 2, -1);
            const int waitError = errno;
            MutexLock lock(mutex);
            if (stopRequested) return;
            if (ready < 0) {
                if (waitError == EINTR) continue;
                if (reading) FinishRead(true);  // cannot wait any more: the read fails
                continue;
            }
            uint32_t deviceEvents = 0;
            for (int i = 0; i < ready; ++i) {
                if (events[i].data.fd == wakeFd.Get()) {
                    DrainWake();
                } else {
                    deviceEvents |= events[i].events;
                }
            }
            if (cancelRequested) {
                if (reading) FinishRead(false);
                finished.notify_all();
                continue;
            }
            if (!reading || deviceEvents == 0) continue;
            Transfer result = ReadAvailable();
            // A hang-up or an error stays raised for good: when it comes without data, the read
            // fails instead of waiting again, which would spin.
            if (result == Transfer::Again && (deviceEvents & EPOLLIN) == 0) {
                result = Transfer::Failed;
            }
            if (result == Transfer::Again && !ArmDevice()) result = Transfer::Failed;
            if (result != Transfer::Again) FinishRead(true);
        }
    }
};

namespace {

// The server's own terminals are terminals like any serial line, but taking one as a port would
// switch the server's console to raw mode, claim it exclusively and mix port bytes with the
// console. They are: the controlling terminal, which /dev/tty stands for in every process, and
// the terminals on standard input, output and error.

// A device number as the kernel encodes it for user space (in /proc and by TIOCGDEV).
dev_t DecodeDevice(unsigned int code) {
    return makedev((code >> 8) & 0xfff, (code & 0xff) | ((code >> 12) & 0xfff00));
}

const dev_t kAnyControllingTerminal = makedev(5, 0);  // /dev/tty

// The terminal behind an open terminal descriptor. For /dev/tty and /dev/console, which stand
// for another terminal, the kernel names that one.
dev_t TerminalDevice(int fd, const struct stat& info) {
    unsigned int code = 0;
    if (ioctl(fd, TIOCGDEV, &code) == 0 && code != 0) return DecodeDevice(code);
    return info.st_rdev;
}

// The controlling terminal, from field 7 of /proc/self/stat; 0 when there is none.
dev_t ControllingTerminal() {
    const Fd fd(open("/proc/self/stat", O_RDONLY | O_CLOEXEC));
    if (!fd) return 0;
    char text[1024];
    ssize_t n = read(fd.Get(), text, sizeof(text) - 1);
    if (n <= 0) return 0;
    text[n] = '\0';
    // Field 2, the command name in parentheses, may hold spaces and parentheses itself: the
    // fields after it begin after the last ')'.
    const char* rest = strrchr(text, ')');
    char state = 0;
    int parent = 0, group = 0, session = 0;
    unsigned int code = 0;
    if (rest == nullptr ||
        std::sscanf(rest + 1, " %c %d %d %d %u", &state, &parent, &group, &session, &code) != 5 ||
        code == 0) {
        return 0;
    }
    return DecodeDevice(code);
}

bool IsOwnTerminal(dev_t device) {
    if (device == kAnyControllingTerminal) return true;
    const dev_t controlling = ControllingTerminal();
    if (controlling != 0 && device == controlling) return true;
    for (int fd = 0; fd <= 2; ++fd) {
        struct stat info;
        if (isatty(fd) && fstat(fd, &info) == 0 && TerminalDevice(fd, info) == device) return true;
    }
    return false;
}

// Pseudo-terminal slaves (/dev/pts/N): the kernel reserves majors 136 to 143 for them. They have
// no entry in sysfs.
bool IsPtySlave(dev_t device) {
    return major(device) >= 136 && major(device) <= 143;
}

// Whether the character device `device` is a terminal, from its metadata alone: a
// pseudo-terminal slave, or a device of class tty in sysfs (/sys/dev/char/MAJOR:MINOR/subsystem
// leads to .../class/tty). Nothing may be opened to find out: opening a device can act on it (a
// watchdog starts counting down once open). The pseudo-terminal multiplexer, of class tty too,
// makes a new pseudo-terminal when opened rather than reaching a line: not a port.
bool IsTerminalDevice(dev_t device) {
    if (IsPtySlave(device)) return true;
    if (device == makedev(5, 2)) return false;  // /dev/ptmx
    char link[64];
    std::snprintf(link, sizeof link, "/sys/dev/char/%u:%u/subsystem", major(device), minor(device));
    char target[256];
    const ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0) return false;
    target[n] = '\0';
    static constexpr char kTtyClass[] = "/class/tty";
    const size_t suffix = sizeof kTtyClass - 1;
    return static_cast<size_t>(n) >= suffix && std::strcmp(target + n - suffix, kTtyClass) == 0;
}

// The worker's wait set: the device, not armed until a read waits, and the wake-up eventfd.
Fd CreateWorkerWait(int fd, int wakeFd) {
    if (wakeFd < 0) return Fd();
    Fd epollFd(epoll_create1(EPOLL_CLOEXEC));
    if (!epollFd) return epollFd;
    epoll_event device{};
    device.events = EPOLLONESHOT;
    device.data.fd = fd;
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.fd = wakeFd;
    if (epoll_ctl(epollFd.Get(), EPOLL_CTL_ADD, fd, &device) != 0 ||
        epoll_ctl(epollFd.Get(), EPOLL_CTL_ADD, wakeFd, &wake) != 0) {
        return Fd();
    }
    return epollFd;
}

void RaiseWake(int wakeFd) {
    uint64_t one = 1;
    ssize_t written = write(wakeFd, &one, sizeof(one));
    (void)written;  // fails only when the counter is already raised, which wakes just as well
}

// Writes what the driver takes now, from `*written` on. Done: every byte is in the driver.
// Again: the driver is full. Failed: an error, or a device that takes nothing.
Transfer WriteAvailable(int fd, const unsigned char* data, uint32_t count, uint32_t* written) {
    while (*written < count) {
        ssize_t n = write(fd, data + *written, count - *written);
        if (n > 0) {
            *written += static_cast<uint32_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return Transfer::Again;
        } else {
            return Transfer::Failed;
        }
    }
    return Transfer::Done;
}

// Bytes the driver holds that have not left the device yet; -1 when it cannot say. (A
// pseudo-terminal passes its bytes on at once and always says 0.)
int QueuedOutput(int fd) {
    int queued = 0;
    return ioctl(fd, TIOCOUTQ, &queued) == 0 ? queued : -1;
}

// How soon a write is looked at again: while the driver has no room for the rest (it says nothing
// when it has), and at most while its bytes leave the driver.
constexpr uint32_t kRoomRecheckMs = 10;
constexpr uint32_t kQueueRecheckMs = 20;

// What a file that is no character device is, for a refusal.
const char* KindOf(mode_t mode) {
    if (S_ISREG(mode)) return "a plain file";
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISBLK(mode)) return "a block device";
    return "a file of another kind";
}

// Whether `name` leads to a port, from its metadata alone. Decided before anything is opened:
// opening a FIFO would release a writer blocked on it, and opening a device can act on it. Only
// terminals go on, and none of the server's own; those are checked again once open, by the
// terminal that the descriptor really reaches (/dev/console may stand for one of them). False
// with `*why` filled in otherwise.
bool NamesPort(const char* name, dev_t* number, OpenError* why) {
    struct stat info;
    if (stat(name, &info) != 0) {
        *why = OpenErrorOf(errno, name);
        return false;
    }
    if (!S_ISCHR(info.st_mode)) {
        *why = NotATerminalError(KindOf(info.st_mode));
    } else if (info.st_rdev == makedev(5, 2)) {
        *why = NotATerminalError("the pseudo-terminal multiplexer, which makes new terminals");
    } else if (!IsTerminalDevice(info.st_rdev)) {
        *why = NotATerminalError("a device that is no terminal");
    } else if (IsOwnTerminal(info.st_rdev)) {
        *why = OwnTerminalError();
    } else {
        *number = info.st_rdev;
        return true;
    }
    return false;
}

// Opens the device that `name` leads to, if it is still the device `number`. The name may lead
// elsewhere by the time it is opened (a link pointed at another file meanwhile). O_PATH takes
// hold of the file it leads to without opening it; once that is seen to be the device checked,
// it is opened through /proc/self/fd, which reaches that very file whatever the name leads to
// by then. `*why` says why when it opens nothing.
Fd OpenDevice(const char* name, dev_t number, OpenError* why) {
    const Fd held(open(name, O_PATH | O_CLOEXEC));
    if (!held) {
        *why = OpenErrorOf(errno, name);
        return Fd();
    }
    struct stat info;
    if (fstat(held.Get(), &info) != 0 || !S_ISCHR(info.st_mode) || info.st_rdev != number) {
        *why = NotATerminalError("a name that led to another file by the time it was opened");
        return Fd();
    }
    char path[32];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", held.Get());
    Fd fd(open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (fd) return fd;
    // A terminal whose exclusive flag another program has set refuses with EBUSY.
    *why = errno == EBUSY ? BusyError(EBUSY, info, name) : OpenErrorOf(errno, name);
    return fd;
}

// Whether the open device is still the device `number`, a terminal, and none of the server's
// own; its settings go to *saved.
bool IsPortTerminal(int fd, dev_t number, KernelTermios* saved) {
    struct stat info;
    return fstat(fd, &info) == 0 && S_ISCHR(info.st_mode) && info.st_rdev == number && isatty(fd) &&
           !IsOwnTerminal(TerminalDevice(fd, info)) && GetTermios(fd, saved);
}

// Exclusive use. flock keeps out everyone who takes it, another instance of this server
// included, and dies with its holder; it goes first, so that a refused open leaves the holder's
// exclusive flag alone. TIOCEXCL (when `exclusive`) also makes the kernel refuse later open()s
// by programs that take no lock (though not by one with CAP_SYS_ADMIN). The flag belongs to the
// terminal, which the kernel drops at its last close, a killed server's included; but a
// pseudo-terminal lives on while its master is open, and so would the flag: a server restarted
// after being killed could then not open its slave again. A pseudo-terminal therefore goes
// without it (only its owner can open its node for reading anyway). A device that another
// program has locked (as terminal programs do) is refused as busy, naming that program.
bool ClaimDevice(int fd, bool exclusive, const char* name, OpenError* why) {
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        struct stat info;
        if (errno == EWOULDBLOCK && fstat(fd, &info) == 0) {
            *why = BusyError(EWOULDBLOCK, info, name);
        } else {
            *why = OpenErrorOf(errno, name);
        }
        return false;
    }
    if (!exclusive || ioctl(fd, TIOCEXCL) == 0) return true;
    *why = OpenErrorOf(errno, name);
    return false;
}

// Puts the terminal back as it was found at open; false when its settings could not be. The
// exclusive flag belongs to the terminal, not to this descriptor: it would outlive the close
// while anyone else keeps the terminal open, and refuse the next open of the port.
bool RestoreTerminal(int fd, const KernelTermios& saved, bool exclusive) {
    const bool ok = SetTermios(fd, saved);
    if (exclusive) ioctl(fd, TIOCNXCL);
    return ok;
}

// A device record, or null when there is no memory for one.
std::unique_ptr<SerialDevice> NewDevice() {
    try {
        return std::make_unique<SerialDevice>();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace

SerialDevice* OpenSerial(const char* name, Handle readEvent, Handle writeEvent, OpenError* why) {
    OpenError ignored;
    OpenError& error = why != nullptr ? *why : ignored;
    error = OpenError{};
    if (name == nullptr || name[0] == '\0') {
        error = OpenErrorOf(ENOENT, "");
        return nullptr;
    }
    dev_t number = 0;
    if (!NamesPort(name, &number, &error)) return nullptr;
    Fd fd = OpenDevice(name, number, &error);
    if (!fd) return nullptr;
    KernelTermios saved{};
    if (!IsPortTerminal(fd.Get(), number, &saved)) {
        error = NotATerminalError("a device that does not answer as a terminal");
        return nullptr;
    }
    const bool exclusive = !IsPtySlave(number);
    if (!ClaimDevice(fd.Get(), exclusive, name, &error)) return nullptr;

    // Binary from the start: the line is raw before the first line state is set.
    KernelTermios raw = saved;
    MakeRaw(&raw);
    Fd wakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    Fd epollFd = CreateWorkerWait(fd.Get(), wakeFd.Get());
    std::unique_ptr<SerialDevice> device;
    if (epollFd && SetTermios(fd.Get(), raw)) device = NewDevice();
    if (device == nullptr) {
        error = OpenErrorOf(errno != 0 ? errno : ENOMEM, name);
        RestoreTerminal(fd.Get(), saved, exclusive);
        return nullptr;  // closes epollFd, wakeFd and fd (which drops the flock)
    }
    LineState line{};
    DecodeLine(raw, &line);
    device->rate = line.baudRate;
    device->fd = std::move(fd);
    device->wakeFd = std::move(wakeFd);
    device->epollFd = std::move(epollFd);
    device->readEvent = readEvent;
    device->writeEvent = writeEvent;
    device->saved = saved;
    device->number = number;
    device->exclusive = exclusive;
    if (device->StartWorker()) return device.release();
    error = OpenErrorOf(EAGAIN, name);
    RestoreTerminal(device->fd.Get(), saved, exclusive);
    return nullptr;  // the record closes its descriptors
}

bool CloseSerial(SerialDevice* device) {
    if (device == nullptr) return false;
    CancelRead(device);
    {
        MutexLock lock(device->mutex);
        device->stopRequested = true;
        RaiseWake(device->wakeFd.Get());
    }
    device->worker.join();

    bool ok = RestoreTerminal(device->fd.Get(), device->saved, device->exclusive);
    flock(device->fd.Get(), LOCK_UN);
    ok = device->fd.Close() && ok;
    delete device;  // closes the worker's epoll and eventfd descriptors
    return ok;
}

bool SamePortName(const char* a, const char* b) {
    return std::strcmp(a, b) == 0;
}

bool NamesOpenDevice(SerialDevice* device, const char* openedName, const char* name) {
    // Asked of the device the name leads to now, not of its spelling: /dev/pts/3 and a link to
    // it are one port, /tmp/dev and /tmp/Dev two. stat opens nothing.
    struct stat info;
    if (device != nullptr && stat(name, &info) == 0) {
        return S_ISCHR(info.st_mode) && info.st_rdev == device->number;
    }
    return SamePortName(openedName, name);
}

bool SameDevice(const char* a, const char* b) {
    struct stat first, second;
    if (stat(a, &first) == 0 && stat(b, &second) == 0 && S_ISCHR(first.st_mode) &&
        S_ISCHR(second.st_mode)) {
        return first.st_rdev == second.st_rdev;
    }
    return SamePortName(a, b);
}

bool GetSerialTimeouts(SerialDevice* device, SerialTimeouts* timeouts) {
    if (device == nullptr || timeouts == nullptr) return false;
    *timeouts = device->timeouts;
    return true;
}

bool SetSerialTimeouts(SerialDevice* device, const SerialTimeouts& timeouts) {
    if (device == nullptr) return false;
    device->timeouts = timeouts;
    return true;
}

bool GetLineState(SerialDevice* device, LineState* state) {
    if (device == nullptr || state == nullptr) return false;
    KernelTermios t{};
    if (!GetTermios(device->fd.Get(), &t)) return false;
    DecodeLine(t, state);
    NativeLine native{kNativeTag, t};
    std::memset(state->native, 0, sizeof(state->native));
    std::memcpy(state->native, &native, sizeof(native));
    return true;
}

namespace {

// What a UART can do: 5 to 8 data bits, one and a half stop bits only with 5 of them and two
// only with more. Rate 0 would hang the line up instead of setting a rate.
bool UartCanDo(const LineState& state) {
    const bool valid =
        state.baudRate != 0 && state.byteSize >= 5 && state.byteSize <= 8 && state.parity <= 4;
    if (state.stopBits == 1) return valid && state.byteSize == 5;
    if (state.stopBits == 2) return valid && state.byteSize != 5;
    return valid && state.stopBits == 0;
}

}  // namespace

bool SetLineState(SerialDevice* device, const LineState& state) {
    if (device == nullptr || !UartCanDo(state)) return false;
    NativeLine native;
    std::memcpy(&native, state.native, sizeof(native));
    KernelTermios t = native.termios;
    if (native.tag != kNativeTag && !GetTermios(device->fd.Get(), &t)) return false;

    // Only what differs is rewritten, so that writing back a state as read leaves every bit
    // as it was, also a classic rate code or the parity kind kept behind a cleared PARENB.
    LineState current;
    DecodeLine(t, &current);
    if (state.baudRate != current.baudRate) {
        t.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << kInputRateShift));
        t.c_cflag |= kBother;  // input rate field 0: input at the output rate
        t.c_ispeed = state.baudRate;
        t.c_ospeed = state.baudRate;
    }
    static constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB);
    t.c_cflag |= kSizes[state.byteSize - 5];
    if (state.stopBits != 0) t.c_cflag |= CSTOPB;
    if (state.parity != current.parity) {
        static constexpr tcflag_t kParity[] = {0, PARENB | PARODD, PARENB, PARENB | CMSPAR | PARODD,
                                               PARENB | CMSPAR};
        t.c_cflag &= ~static_cast<tcflag_t>(PARENB | PARODD | CMSPAR);
        t.c_cflag |= kParity[state.parity];
    }

    MakeRaw(&t);
    if (!SetTermios(device->fd.Get(), t)) return false;
    device->rate = state.baudRate;
    return true;
}

IoStatus StartRead(SerialDevice* device, void* buffer, uint32_t count) {
    if (device == nullptr || (buffer == nullptr && count != 0)) return IoStatus::Failed;
    MutexLock lock(device->mutex);
    if (device->reading) return IoStatus::Failed;  // one read at a time
    ResetEvent(device->readEvent);
    device->buffer = static_cast<unsigned char*>(buffer);
    device->count = count;
    device->done = 0;
    device->readOk = false;
    device->readError = 0;
    switch (device->ReadAvailable()) {
        case Transfer::Done:
            device->buffer = nullptr;
            device->readOk = true;
            SetEvent(device->readEvent);
            return IoStatus::Completed;
        case Transfer::Failed:
            device->buffer = nullptr;
            return IoStatus::Failed;
        case Transfer::Again:
            break;
    }
    if (!device->ArmDevice()) {
        device->buffer = nullptr;
        return IoStatus::Failed;
    }
    device->reading = true;
    return IoStatus::Pending;
}

int32_t ReadWaiting(SerialDevice* device, void* buffer, uint32_t count) {
    if (device == nullptr || (buffer == nullptr && count != 0)) return -1;
    MutexLock lock(device->mutex);
    if (device->reading) return -1;
    auto* out = static_cast<unsigned char*>(buffer);
    // What the inbox holds, and then at most one read() of the driver's bytes: a stream costs a
    // system call per batch, not per byte.
    uint32_t taken = std::min(count, device->inboxEnd - device->inboxStart);
    std::memcpy(out, device->inbox + device->inboxStart, taken);
    device->inboxStart += taken;
    while (taken < count) {
        const ssize_t n = read(device->fd.Get(), out + taken, count - taken);
        if (n > 0) {
            taken += static_cast<uint32_t>(n);
            break;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (taken != 0) break;  // the failure shows again at the next read
        device->readError = n < 0 ? errno : 0;
        return -1;
    }
    return static_cast<int32_t>(taken);
}

IoStatus StartWrite(SerialDevice* device, const void* data, uint32_t count) {
    if (device == nullptr || (data == nullptr && count != 0)) return IoStatus::Failed;
    ResetEvent(device->writeEvent);
    device->unwritten.clear();
    device->accepted = 0;
    const auto* bytes = static_cast<const unsigned char*>(data);
    uint32_t written = 0;
    const Transfer transfer = WriteAvailable(device->fd.Get(), bytes, count, &written);
    if (transfer == Transfer::Failed) return IoStatus::Failed;
    device->accepted = written;
    if (transfer == Transfer::Again) device->unwritten.assign(bytes + written, bytes + count);
    uint64_t taken = 0;
    uint32_t recheckMs = 0;
    return ContinueWrite(device, &taken, &recheckMs);
}

IoStatus ContinueWrite(SerialDevice* device, uint64_t* taken, uint32_t* recheckMs) {
    if (device == nullptr) return IoStatus::Failed;
    if (!device->unwritten.empty()) {
        // Hands the driver what it has room for now.
        uint32_t written = 0;
        const auto size = static_cast<uint32_t>(device->unwritten.size());
        if (WriteAvailable(device->fd.Get(), device->unwritten.data(), size, &written) ==
            Transfer::Failed) {
            return IoStatus::Failed;
        }
        device->unwritten.erase(device->unwritten.begin(), device->unwritten.begin() + written);
        device->accepted += written;
    }
    // The bytes in the driver complete the write once they have left it, as a write with zero
    // time-outs does on Windows: a real line needs its time for them, and flow control can hold
    // them back.
    const int queued = QueuedOutput(device->fd.Get());
    if (queued < 0) return IoStatus::Failed;
    if (device->unwritten.empty() && queued == 0) {
        SetEvent(device->writeEvent);
        return IoStatus::Completed;
    }
    const auto inDriver = static_cast<uint64_t>(queued);
    *taken = device->accepted - std::min(inDriver, device->accepted);
    if (!device->unwritten.empty()) {
        // The driver is full: it says nothing when it has room again.
        *recheckMs = kRoomRecheckMs;
    } else {
        // Looked at again once the bytes still queued may have gone, at the line's rate.
        const uint64_t rate = device->rate != 0 ? device->rate : 110;
        *recheckMs = static_cast<uint32_t>(
            std::min<uint64_t>(inDriver * 10 * 1000 / rate + 1, kQueueRecheckMs));
    }
    return IoStatus::Pending;
}

void AbandonWrite(SerialDevice* device) {
    if (device == nullptr) return;
    device->unwritten.clear();
    tcflush(device->fd.Get(), TCOFLUSH);
}

bool ReadSucceeded(SerialDevice* device) {
    if (device == nullptr) return false;
    MutexLock lock(device->mutex);
    return !device->reading && device->readOk;
}

bool DeviceGone(SerialDevice* device, char* reason, size_t size) {
    if (device == nullptr) return false;
    // A terminal that hung up (the master of a pseudo-terminal closed, a USB adapter pulled
    // out: the kernel hangs its terminal up) fails every request with EIO from then on, and its
    // reads end at once (an end of file, or EIO). A passing failure leaves it answering.
    KernelTermios t;
    if (GetTermios(device->fd.Get(), &t)) return false;
    int error = errno;
    {
        MutexLock lock(device->mutex);
        if (device->readError != 0) error = device->readError;
    }
    std::snprintf(reason, size, "read failed: %s", std::strerror(error));
    return true;
}

bool CancelRead(SerialDevice* device) {
    if (device == nullptr) return false;
    MutexLock lock(device->mutex);
    if (!device->reading) return true;
    device->cancelRequested = true;
    RaiseWake(device->wakeFd.Get());
    while (device->reading) device->finished.wait(lock);
    device->cancelRequested = false;
    device->DrainWake();  // the worker may have finished the read before it saw the wake-up
    return true;
}

bool ClearLineErrors(SerialDevice* device) {
    // Windows latches line errors (framing, parity, overrun) and may stop I/O until they are
    // cleared. A terminal latches nothing: the line discipline deals with a bad byte as it
    // arrives, and the counters the driver keeps need no clearing. So only say whether the
    // device still answers (a hung-up terminal does not).
    KernelTermios t;
    return device != nullptr && GetTermios(device->fd.Get(), &t);
}

bool PurgeReceive(SerialDevice* device) {
    if (!CancelRead(device)) return false;
    MutexLock lock(device->mutex);
    device->inboxStart = device->inboxEnd = 0;
    return tcflush(device->fd.Get(), TCIFLUSH) == 0;
}

}  // namespace platform
