/*
 * Runs ser2net as a child process with its whole configuration on the command line, and opens
 * loopback connections to it. Both constructors append the serial settings to a device path and
 * pass it to Start, which returns once a trial connection has succeeded. The port is fixed, so one
 * instance has to be gone before the next can listen.
 */
#include "bench/ser2net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "bench/measure.h"
#include "bench/pty.h"

namespace bench {
namespace {

constexpr char kSer2net[] = "/usr/sbin/ser2net";

// Each probe is a real connection, closed at once, so ser2net briefly sees a client.
bool Accepts() {
    const int fd = ConnectToPeer();
    if (fd >= 0) close(fd);
    return fd >= 0;
}

}  // namespace

// The caller owns the returned descriptor and closes it.
int ConnectToPeer() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kPeerPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

Ser2net::Ser2net(const Pty& pty, bool chardelay, int connections) {
    Start(pty.SlaveName() + ",256000n81", chardelay, connections);
}

Ser2net::Ser2net(const std::string& path) {
    Start(path + ",115200n81", false, 8);
}

void Ser2net::Start(const std::string& device, bool chardelay, int connections) {
    // Checked up front because Child::Start does not report a failed exec; it would show up only
    // as a child that ended early.
    if (access(kSer2net, X_OK) != 0) {
        throw Failure{std::string(kSer2net) + " is not installed (scripts/install-deps.sh)"};
    }
    // -Y: one YAML document, '#' for new lines. -u: no UUCP lock files; -n: in the foreground;
    // -P: its pid file in the run's folder.
    const std::string yaml = "connection: &bench#  accepter: tcp,127.0.0.1," +
                             std::to_string(kPeerPort) + "#  connector: serialdev," + device +
                             ",local#  options:#" + (chardelay ? "" : "    chardelay: false#") +
                             "    max-connections: " + std::to_string(connections);
    // The spaces after each '#' in the document are YAML indentation: they put `chardelay` and
    // `max-connections` under `options`.
    child = Child::Start({kSer2net, "-n", "-u", "-P", ScratchFolder() + "/ser2net.pid", "-Y", yaml},
                         kAnyCpu, "ser2net");
    // Ready once it accepts connections.
    const int64_t deadline = NowNs() + 15'000'000'000;
    while (!Accepts()) {
        // A child that has ended stops the wait at once instead of using up the 15 seconds.
        // Throwing out of the constructor still destroys `child`, which kills a process that is
        // running.
        if (NowNs() > deadline || !child->Running()) {
            throw Failure{"ser2net did not start: " + child->Output()};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

Ser2net::~Ser2net() {
    // Kill also reaps, so the process has ended and its listening socket is closed when this
    // returns.
    child->Kill();
}

}  // namespace bench
