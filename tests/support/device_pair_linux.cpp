// Test device on Linux: a pseudo-terminal. The server opens the slave by its path; the test
// drives the master. A pluggable pair is named by a symbolic link to the slave: unplugging removes
// the link and closes the master, which hangs up the slave; plugging in makes a new
// pseudo-terminal and points the link at it.
//
// The pair keeps no slave descriptor of its own: the server's open is then the only one, as
// with a real port, and its close is a real last close. While no slave is open the master
// reports a hang-up (POLLHUP, reads fail with EIO) but keeps what the slave wrote before it
// closed, and what the master writes waits in the slave's input for the next open; Receive
// therefore waits through a hang-up instead of giving up.

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/device_pair.h"

namespace test {
namespace {

using Clock = std::chrono::steady_clock;

int RemainingMilliseconds(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// A new pseudo-terminal: its master, raw and non-blocking, and the path of its slave. -1 (and a
// failed test) when none can be had.
int OpenMaster(std::string* slave) {
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128];
    termios raw;
    // Settings made through the master apply to the slave's terminal: raw, so that the bytes
    // pass unchanged before the server has set the line up itself.
    bool ok = master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0 &&
              ptsname_r(master, name, sizeof(name)) == 0 && tcgetattr(master, &raw) == 0;
    if (ok) {
        cfmakeraw(&raw);
        ok = tcsetattr(master, TCSANOW, &raw) == 0 &&
             fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK) == 0;
    }
    if (!ok) {
        ADD_FAILURE() << "no pseudo-terminal: errno " << errno;
        if (master >= 0) close(master);
        return -1;
    }
    *slave = name;
    return master;
}

// A path under /tmp for a new symbolic link of this process.
std::string FreshLinkPath() {
    static std::atomic<int> made{0};
    return "/tmp/quorvel-device-" + std::to_string(getpid()) + "-" + std::to_string(++made);
}

// Points `link` at `target`, replacing what is there in one step.
bool PointLink(const std::string& link, const std::string& target) {
    const std::string temporary = link + ".new";
    unlink(temporary.c_str());
    if (symlink(target.c_str(), temporary.c_str()) != 0 ||
        rename(temporary.c_str(), link.c_str()) != 0) {
        ADD_FAILURE() << "cannot link " << link << " to " << target << ": errno " << errno;
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

class PtyPair : public DevicePair {
  public:
    // `link` empty: the pair is named by its slave's path and cannot be unplugged.
    PtyPair(int master, std::string slave, std::string link)
        : master_(master), slave_(std::move(slave)), link_(std::move(link)) {}
    ~PtyPair() override {
        if (!link_.empty()) unlink(link_.c_str());
        if (!alias_.empty()) unlink(alias_.c_str());
        if (master_ >= 0) close(master_);
    }

    const std::string& Name() const override { return link_.empty() ? slave_ : link_; }

    std::string OtherName() override {
        if (alias_.empty()) {
            const std::string alias = FreshLinkPath();
            if (PointLink(alias, Name())) alias_ = alias;
        }
        return alias_;
    }

    bool Unplug() override {
        if (link_.empty() || master_ < 0) return false;
        unlink(link_.c_str());
        close(master_);
        master_ = -1;
        return true;
    }

    bool Plug() override {
        if (link_.empty() || master_ >= 0) return false;
        master_ = OpenMaster(&slave_);
        return master_ >= 0 && PointLink(link_, slave_);
    }

    // The master is read only by Receive and Drain: until one of them runs, the server's
    // output already fills the terminal's buffers and then waits.
    bool HoldOutput(bool) override { return true; }

    bool Send(const void* data, size_t count) override {
        if (master_ < 0) return false;
        const char* bytes = static_cast<const char*>(data);
        size_t sent = 0;
        Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
        while (sent < count) {
            ssize_t n = write(master_, bytes + sent, count - sent);
            if (n > 0) {
                sent += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
            int wait = RemainingMilliseconds(deadline);
            if (wait == 0) return false;
            pollfd p = {master_, POLLOUT, 0};
            poll(&p, 1, wait);
        }
        return true;
    }

    std::string Receive(size_t count, uint32_t milliseconds) override {
        std::string received;
        if (master_ < 0) return received;
        Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
        char chunk[4096];
        while (received.size() < count) {
            size_t want = std::min(sizeof(chunk), count - received.size());
            ssize_t n = read(master_, chunk, want);
            if (n > 0) {
                received.append(chunk, static_cast<size_t>(n));
                continue;
            }
            int wait = RemainingMilliseconds(deadline);
            if (wait == 0) break;
            if (n < 0 && errno == EAGAIN) {
                pollfd p = {master_, POLLIN, 0};
                poll(&p, 1, wait);
            } else {
                // EIO: no slave is open just now. The master's poll says so at once and for as
                // long as it lasts, so wait in small steps rather than spin.
                std::this_thread::sleep_for(std::chrono::milliseconds(std::min(wait, 10)));
            }
        }
        return received;
    }

    void Drain() override {
        char chunk[4096];
        while (master_ >= 0 && read(master_, chunk, sizeof(chunk)) > 0) {
        }
    }

  private:
    int master_;         // -1 while unplugged
    std::string slave_;  // path of the current slave
    std::string link_;
    std::string alias_;  // a link to Name(), once OtherName() was asked for
};

}  // namespace

std::unique_ptr<DevicePair> DevicePair::Create() {
    std::string slave;
    const int master = OpenMaster(&slave);
    if (master < 0) return nullptr;
    return std::make_unique<PtyPair>(master, slave, std::string());
}

std::unique_ptr<DevicePair> DevicePair::CreatePluggable() {
    const std::string link = FreshLinkPath();
    std::string slave;
    const int master = OpenMaster(&slave);
    if (master < 0) return nullptr;
    auto pair = std::make_unique<PtyPair>(master, slave, link);
    if (!PointLink(link, slave)) return nullptr;
    return pair;
}

}  // namespace test
