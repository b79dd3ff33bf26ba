// Device life: the terminal behind a port goes away under an attached client (its master closed:
// the reads of the slave fail, as an unplugged adapter's do) and a new one comes back under the
// same link a moment later. Timed, round after round: how soon a reader asleep in quorvel_read
// learns that the device has gone, and how soon after the link is made again the same handle,
// never reconnected, receives a frame from the new device. ser2net on the same link in the same
// run: how soon its TCP client sees the connection closed, and how soon a new connection (tried
// every 10 ms, as a client must) receives a frame.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <stop_token>
#include <thread>

#include "bench/driver.h"
#include "bench/measure.h"
#include "bench/pty.h"
#include "bench/ser2net.h"
#include "client/quorvel.h"

namespace bench {
namespace {

constexpr int kRounds = 10;
// A reader learns of the loss at once: within the bound that a stopped client may cost others.
constexpr double kLossTargetNs = 20e6;
// The port opens the returned device within a second.
constexpr double kReturnTargetNs = 1e9;
constexpr auto kFramePace = std::chrono::milliseconds(1);
constexpr int64_t kPatienceNs = 10'000'000'000;

void Sleep(std::chrono::milliseconds time) {
    std::this_thread::sleep_for(time);
}

std::string LinkPath() {
    return ScratchFolder() + "/device-link";
}

// Points the link at `target`, replacing the old link in one step.
void MakeLink(const std::string& target) {
    const std::string fresh = LinkPath() + ".new";
    unlink(fresh.c_str());
    if (symlink(target.c_str(), fresh.c_str()) != 0 ||
        rename(fresh.c_str(), LinkPath().c_str()) != 0) {
        throw Failure{"cannot make the link " + LinkPath()};
    }
}

// A terminal that sends a 3-byte frame every millisecond while it lives.
class LiveDevice {
  public:
    LiveDevice() : pty(Pty::Open()) {
        thread = std::jthread([this](const std::stop_token& stop) {
            unsigned char frame[kFrameLength] = {kFrameLength, kFrameType, 0};
            while (!stop.stop_requested()) {
                pty->Send(frame, sizeof frame);
                ++frame[2];
                pty->Drain();
                std::this_thread::sleep_for(kFramePace);
            }
        });
    }
    ~LiveDevice() { thread.request_stop(); }
    const std::string& Path() const { return pty->SlaveName(); }
    // The master closes: every read of the slave fails from now on.
    void Unplug() {
        thread.request_stop();
        thread.join();
        pty.reset();
    }

  private:
    std::unique_ptr<Pty> pty;
    std::jthread thread;
};

struct Times {
    std::vector<int64_t> loss;
    std::vector<int64_t> back;
};

double Median(std::vector<int64_t> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : static_cast<double>(values[values.size() / 2]);
}

double Longest(const std::vector<int64_t>& values) {
    return values.empty() ? 0
                          : static_cast<double>(*std::max_element(values.begin(), values.end()));
}

void Check(quorvel_error error, const char* what) {
    if (error != QUORVEL_OK) throw Failure{std::string(what) + ": " + quorvel_error_text(error)};
}

Times RunQuorvel(const Options& options) {
    Times times;
    auto device = std::make_unique<LiveDevice>();
    MakeLink(device->Path());
    auto server = Server::StartNative(options, kAnyCpu);
    quorvel_client* client = nullptr;
    Check(quorvel_open(&client), "quorvel_open");
    int32_t handle = -1;
    Check(quorvel_connect(client, LinkPath().c_str(), 115200, &handle), "quorvel_connect");
    unsigned char frame[QUORVEL_MAX_FRAME];
    size_t length = 0;
    int received = 0;
    for (int round = 0; round < kRounds; ++round) {
        // Frames flow; then the reader sleeps in a long read while the device goes.
        Check(quorvel_read(client, handle, 5.0f, frame, sizeof frame, &length, &received),
              "the first frame");
        if (received == 0) throw Failure{"no frame from the device"};
        auto reader = std::async(std::launch::async, [&] {
            for (;;) {
                const quorvel_error error =
                    quorvel_read(client, handle, 10.0f, frame, sizeof frame, &length, &received);
                if (error == QUORVEL_ERROR_DEVICE_GONE) return NowNs();
                if (error != QUORVEL_OK || received == 0) return int64_t{-1};
            }
        });
        Sleep(std::chrono::milliseconds(20));
        const int64_t unplugged = NowNs();
        device->Unplug();
        const int64_t seen = reader.get();
        if (seen < 0) throw Failure{"the reader did not learn that the device went"};
        times.loss.push_back(seen - unplugged);
        Sleep(std::chrono::milliseconds(50));
        // A new device under the same link: the same handle reads from it.
        device = std::make_unique<LiveDevice>();
        const int64_t linked = NowNs();
        MakeLink(device->Path());
        for (;;) {
            const quorvel_error error =
                quorvel_read(client, handle, 0.05f, frame, sizeof frame, &length, &received);
            if (error == QUORVEL_OK && received != 0) break;
            if (error != QUORVEL_OK && error != QUORVEL_ERROR_DEVICE_GONE) {
                Check(error, "a read while the device returns");
            }
            if (NowNs() - linked > kPatienceNs) throw Failure{"the device did not come back"};
            if (error == QUORVEL_ERROR_DEVICE_GONE) Sleep(std::chrono::milliseconds(1));
        }
        times.back.push_back(NowNs() - linked);
    }
    quorvel_disconnect(client, handle);
    quorvel_close(client);
    server->Stop();
    return times;
}

// What a read of `fd` within `ms` found: bytes (> 0), 0 for the connection closed, -1 nothing.
ssize_t ReadWithin(int fd, int ms) {
    pollfd watch{fd, POLLIN, 0};
    if (poll(&watch, 1, ms) <= 0) return -1;
    unsigned char bytes[256];
    const ssize_t got = recv(fd, bytes, sizeof bytes, 0);
    return got < 0 ? 0 : got;
}

Times RunSer2net() {
    Times times;
    auto device = std::make_unique<LiveDevice>();
    MakeLink(device->Path());
    Ser2net ser2net(LinkPath());
    int fd = ConnectToPeer();
    for (int round = 0; round < kRounds; ++round) {
        if (fd < 0 || ReadWithin(fd, 5000) <= 0) throw Failure{"no frame through ser2net"};
        const int64_t unplugged = NowNs();
        device->Unplug();
        for (;;) {
            const ssize_t got = ReadWithin(fd, 100);
            if (got == 0) break;
            if (NowNs() - unplugged > kPatienceNs) throw Failure{"ser2net kept the connection"};
        }
        times.loss.push_back(NowNs() - unplugged);
        close(fd);
        fd = -1;
        Sleep(std::chrono::milliseconds(50));
        device = std::make_unique<LiveDevice>();
        const int64_t linked = NowNs();
        MakeLink(device->Path());
        for (;;) {
            fd = ConnectToPeer();
            if (fd >= 0 && ReadWithin(fd, 100) > 0) break;
            if (fd >= 0) close(fd);
            fd = -1;
            if (NowNs() - linked > kPatienceNs) throw Failure{"ser2net did not serve the device"};
            Sleep(std::chrono::milliseconds(10));
        }
        times.back.push_back(NowNs() - linked);
    }
    if (fd >= 0) close(fd);
    return times;
}

}  // namespace

void RunDeviceSection(const Options& options, std::vector<Table>& tables) {
    Progress("device life: the terminal unplugged and back under the same link, " +
             std::to_string(kRounds) + " rounds");
    Table table = Table::Comparison(
        "Device life, unpinned: a terminal sending a frame every millisecond is unplugged (its "
        "master closed) and a new one linked under the same name 50 ms later, " +
        std::to_string(kRounds) + " rounds; our client stays connected, ser2net's reconnects");
    try {
        const Times ours = RunQuorvel(options);
        const Times peer = RunSer2net();
        auto row = [&](const std::string& what, double mine, double theirs, const Target& target) {
            table.Compare(what, FormatNs(mine), "ser2net: " + FormatNs(theirs), mine / theirs,
                          target);
        };
        row("loss seen by a reader asleep in quorvel_read (ser2net: its connection closed), "
            "median",
            Median(ours.loss), Median(peer.loss), {Goal::kNone, 0, ""});
        const double longestLoss = Longest(ours.loss);
        table.Check("loss seen, longest", FormatNs(longestLoss),
                    "ser2net: " + FormatNs(Longest(peer.loss)), longestLoss <= kLossTargetNs,
                    "at most " + FormatNs(kLossTargetNs), longestLoss / Longest(peer.loss));
        row("link made again to the first frame on the same handle (ser2net: on a new "
            "connection), median",
            Median(ours.back), Median(peer.back), {Goal::kNone, 0, ""});
        const double longestBack = Longest(ours.back);
        table.Check("link made again to the first frame on the same handle, longest",
                    FormatNs(longestBack), "ser2net: " + FormatNs(Longest(peer.back)),
                    longestBack <= kReturnTargetNs, "at most " + FormatNs(kReturnTargetNs),
                    longestBack / Longest(peer.back));
    } catch (const Failure& failure) {
        Progress("  device life failed: " + failure.message);
        table.Failed("device life", failure.message.substr(0, failure.message.find('\n')));
    }
    unlink(LinkPath().c_str());
    tables.push_back(std::move(table));
}

}  // namespace bench
