// Serial line on Linux: exclusive use against other openers, the terminal settings while the
// port is open and after it closes, a device that goes away under an open port (and is found
// gone), and kinds of file that are not terminals.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/kernel.h"
#include "platform/serial.h"
#include "tests/support/process.h"
#include "tests/support/serial_fixture.h"

namespace {

using platform::IoStatus;

constexpr uint32_t kLong = 10000;  // ms

// The kernel's struct termios2, to see the free-form rates that struct termios cannot show.
struct KernelTermios {
    tcflag_t c_iflag, c_oflag, c_cflag, c_lflag;
    cc_t c_line;
    cc_t c_cc[19];
    speed_t c_ispeed, c_ospeed;
};
static_assert(sizeof(KernelTermios) == 44);

bool GetTermios(int fd, KernelTermios* t) {
    return ioctl(fd, _IOR('T', 0x2A, KernelTermios), t) == 0;
}

int OpenPlain(const std::string& name) {
    return open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
}

using SerialLinuxTest = test::SerialDeviceTest;

TEST_F(SerialLinuxTest, PortOpenElsewhereIsRefused) {
    platform::SerialDevice* first = Open();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(Open(), nullptr) << "open twice";
    platform::CloseSerial(first);

    // Another process holds the port (as a second server would) until it dies.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        int fd = OpenPlain(pair_->Name());
        char held = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 ? '1' : '0';
        if (write(ready[1], &held, 1) != 1) _exit(1);
        pause();
        _exit(0);
    }
    close(ready[1]);
    char held = 0;
    ASSERT_EQ(read(ready[0], &held, 1), 1);
    close(ready[0]);
    EXPECT_EQ(held, '1');
    EXPECT_EQ(Open(), nullptr) << "held by another process";
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);

    platform::SerialDevice* again = Open();
    EXPECT_NE(again, nullptr) << "free again once the holder is gone";
    if (again != nullptr) platform::CloseSerial(again);
}

int ExclusiveFlag(int fd) {
    int exclusive = -1;
    return ioctl(fd, TIOCGEXCL, &exclusive) == 0 ? exclusive : -1;
}

// A pseudo-terminal is held by flock alone. The kernel's exclusive flag (TIOCEXCL) would stay
// on its terminal after a holder killed with the port open, since the master keeps the terminal
// alive, and turn away the next opener without root until the master closed.
TEST_F(SerialLinuxTest, PseudoTerminalIsLockedWhileOpenAndLeftFreeByAKilledHolder) {
    platform::SerialDevice* device = Open();
    ASSERT_NE(device, nullptr);
    int probe = OpenPlain(pair_->Name());
    ASSERT_GE(probe, 0);
    EXPECT_EQ(ExclusiveFlag(probe), 0);
    EXPECT_NE(flock(probe, LOCK_EX | LOCK_NB), 0) << "held while open";
    platform::CloseSerial(device);
    EXPECT_EQ(flock(probe, LOCK_EX | LOCK_NB), 0) << "free once closed";
    close(probe);

    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        const char opened = Open() != nullptr ? '1' : '0';
        if (write(ready[1], &opened, 1) != 1) _exit(1);
        pause();
        _exit(0);
    }
    close(ready[1]);
    char opened = 0;
    ASSERT_EQ(read(ready[0], &opened, 1), 1);
    close(ready[0]);
    EXPECT_EQ(opened, '1');
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);

    probe = OpenPlain(pair_->Name());
    ASSERT_GE(probe, 0);
    EXPECT_EQ(ExclusiveFlag(probe), 0) << "left exclusive by the killed holder";
    close(probe);
    device = Open();
    EXPECT_NE(device, nullptr);
    if (device != nullptr) platform::CloseSerial(device);
}

TEST_F(SerialLinuxTest, RawWhileOpenAndTerminalSettingsPutBackAtClose) {
    int probe = OpenPlain(pair_->Name());  // a plain descriptor, kept open throughout
    ASSERT_GE(probe, 0);
    termios cooked;
    ASSERT_EQ(tcgetattr(probe, &cooked), 0);
    cooked.c_lflag |= ICANON | ECHO | ISIG;
    cooked.c_oflag |= OPOST | ONLCR;
    cooked.c_iflag |= ICRNL | IXON;
    cooked.c_cc[VMIN] = 0;
    cfsetspeed(&cooked, B1200);
    ASSERT_EQ(tcsetattr(probe, TCSANOW, &cooked), 0);
    KernelTermios before;
    ASSERT_TRUE(GetTermios(probe, &before));

    platform::SerialDevice* device = Open();
    ASSERT_NE(device, nullptr);
    ASSERT_TRUE(SetLine(device, 256000));
    KernelTermios open;
    ASSERT_TRUE(GetTermios(probe, &open));
    EXPECT_EQ(open.c_ospeed, 256000u);
    EXPECT_EQ(open.c_ispeed, 256000u);
    EXPECT_EQ(open.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(open.c_oflag & OPOST, 0u);
    EXPECT_EQ(open.c_iflag & (ICRNL | IXON | IXOFF | ISTRIP), 0u);
    EXPECT_EQ(open.c_cflag & (CSIZE | PARENB | CSTOPB), static_cast<tcflag_t>(CS8));
    EXPECT_EQ(open.c_cc[VMIN], 1);
    EXPECT_EQ(open.c_cc[VTIME], 0);

    EXPECT_TRUE(platform::CloseSerial(device));
    KernelTermios after;
    ASSERT_TRUE(GetTermios(probe, &after));
    EXPECT_EQ(std::memcmp(&after, &before, sizeof(before)), 0);
    close(probe);
}

TEST_F(SerialLinuxTest, RatesWithoutAClassicConstantRoundTrip) {
    int probe = OpenPlain(pair_->Name());
    ASSERT_GE(probe, 0);
    platform::SerialDevice* device = Open();
    ASSERT_NE(device, nullptr);
    for (uint32_t rate : {14400u, 56000u, 128000u, 256000u}) {
        SCOPED_TRACE(rate);
        ASSERT_TRUE(SetLine(device, rate));
        platform::LineState state;
        ASSERT_TRUE(platform::GetLineState(device, &state));
        EXPECT_EQ(state.baudRate, rate);
        KernelTermios t;
        ASSERT_TRUE(GetTermios(probe, &t));
        EXPECT_EQ(t.c_ospeed, rate);
        EXPECT_EQ(t.c_ispeed, rate);
    }
    platform::CloseSerial(device);
    close(probe);
}

TEST_F(SerialLinuxTest, ReadOfBytesAlreadyInCompletesAtOnce) {
    platform::SerialDevice* device = Open();
    ASSERT_NE(device, nullptr);
    ASSERT_TRUE(SetLine(device, 9600));
    ASSERT_TRUE(pair_->Send("xyz"));
    unsigned char buffer[3] = {};
    if (platform::StartRead(device, buffer, 1) == IoStatus::Pending) {
        ASSERT_EQ(platform::WaitForOne(readEvent_.Get(), kLong), platform::kWaitSignalled);
    }
    platform::Sleep(300);  // the rest of the same write has landed too
    ASSERT_EQ(platform::StartRead(device, buffer + 1, 2), IoStatus::Completed);
    EXPECT_EQ(platform::WaitForOne(readEvent_.Get(), 0), platform::kWaitSignalled);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 3), "xyz");
    platform::CloseSerial(device);
}

double CpuSeconds() {
    timespec now;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

TEST_F(SerialLinuxTest, VanishedDeviceFailsReadsAndWritesWithoutSpinning) {
    platform::SerialDevice* device = Open();
    ASSERT_NE(device, nullptr);
    ASSERT_TRUE(SetLine(device, 9600));
    unsigned char buffer[4];
    std::memset(buffer, 0xEE, sizeof(buffer));
    ASSERT_EQ(platform::StartRead(device, buffer, 4), IoStatus::Pending);
    char reason[192] = {};
    EXPECT_FALSE(platform::DeviceGone(device, reason, sizeof reason)) << "it still answers";

    pair_.reset();  // the other side goes away: the terminal is hung up
    EXPECT_EQ(platform::WaitForOne(readEvent_.Get(), kLong), platform::kWaitSignalled)
        << "the read under way ends";
    EXPECT_FALSE(platform::ReadSucceeded(device));
    // It reads an end of file, and no longer answers: gone, in the words of the system.
    EXPECT_TRUE(platform::DeviceGone(device, reason, sizeof reason));
    EXPECT_STREQ(reason, "read failed: Input/output error");
    double start = CpuSeconds();
    platform::Sleep(1000);
    EXPECT_LT(CpuSeconds() - start, 0.25) << "something spins on the hung-up device";

    EXPECT_EQ(platform::StartRead(device, buffer, 4), IoStatus::Failed);
    EXPECT_EQ(platform::StartWrite(device, "x", 1), IoStatus::Failed);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 4), std::string(4, '\xEE'));
    platform::CloseSerial(device);  // must not hang; putting the settings back may fail
}

// A port name is a path: it names the open device when it leads to it now, whatever its
// spelling; one that leads nowhere only when it is spelled as the device was opened.
TEST_F(SerialLinuxTest, NamesOfTheOpenDevice) {
    auto other = test::DevicePair::Create();
    ASSERT_NE(other, nullptr);
    const std::string link = "/tmp/quorvel-serial-link-" + std::to_string(getpid());
    const std::string gone = link + "-gone";
    ASSERT_EQ(symlink(pair_->Name().c_str(), link.c_str()), 0);
    platform::SerialDevice* device = Open();
    ASSERT_NE(device, nullptr);
    const char* name = pair_->Name().c_str();
    EXPECT_TRUE(platform::NamesOpenDevice(device, name, name));
    EXPECT_TRUE(platform::NamesOpenDevice(device, name, link.c_str()));
    EXPECT_TRUE(platform::NamesOpenDevice(device, link.c_str(), name));
    EXPECT_FALSE(platform::NamesOpenDevice(device, name, other->Name().c_str()));
    EXPECT_TRUE(platform::NamesOpenDevice(device, gone.c_str(), gone.c_str()));
    EXPECT_FALSE(platform::NamesOpenDevice(device, link.c_str(), gone.c_str()));
    EXPECT_TRUE(platform::SamePortName("/tmp/x/dev", "/tmp/x/dev"));
    EXPECT_FALSE(platform::SamePortName("/tmp/x/dev", "/tmp/x/Dev"));
    platform::CloseSerial(device);
    unlink(link.c_str());
}

// An open and a close of a port, and an open refused after the device was opened, leave no
// descriptor behind.
TEST_F(SerialLinuxTest, NoOpenOrCloseLeavesADescriptorOpen) {
    const std::vector<int> before = test::OpenDescriptors();
    platform::SerialDevice* device = Open();
    ASSERT_NE(device, nullptr);
    EXPECT_GT(test::OpenDescriptors().size(), before.size()) << "an open port holds none";
    EXPECT_EQ(Open(), nullptr) << "open twice";
    EXPECT_TRUE(platform::CloseSerial(device));
    EXPECT_EQ(test::OpenDescriptors(), before);
}

TEST_F(SerialLinuxTest, OnlyTerminalsAreOpened) {
    std::string fifo = "/tmp/quorvel-serial-fifo-" + std::to_string(getpid());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string names[] = {fifo, "/dev/null", "/dev/zero"};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        platform::SerialDevice* device =
            platform::OpenSerial(name.c_str(), readEvent_.Get(), writeEvent_.Get());
        EXPECT_EQ(device, nullptr);
        if (device != nullptr) platform::CloseSerial(device);
    }
    unlink(fifo.c_str());
}

}  // namespace
