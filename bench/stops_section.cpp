// Stopped and killed clients: frames stream from a terminal (one every millisecond) to readers of
// every kind, while one more reader, the victim, is stopped for 0.8 s (SIGSTOP, then SIGCONT) or
// killed (SIGKILL, then started again) at random moments; each time, every other reader's longest
// wait between two frames. Our readers poll with quorvel_read(…, 0), poll with
// quorvel_read_many, or wait in quorvel_read(…, 0.05); the victim is of each kind in turn, and is
// also held still right after it has handed a call to the server (the library's pause hook: a
// stop exactly inside a call). ser2net's TCP clients go through the same stops and kills in the
// same run.

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <optional>
#include <random>
#include <thread>

#include "bench/driver.h"
#include "bench/measure.h"
#include "bench/pty.h"
#include "bench/ser2net.h"

namespace bench {
namespace {

constexpr auto kStopTime = std::chrono::milliseconds(800);
constexpr double kLimitNs = 20e6;
// Moments held still inside a call: one for every this many random stops.
constexpr uint64_t kInCallShare = 5;

const char* const kKinds[] = {"poll", "many", "wait"};

std::string KindTitle(const std::string& kind) {
    if (kind == "poll") return "quorvel_read(…, 0) poller";
    if (kind == "many") return "quorvel_read_many poller";
    return "quorvel_read(…, 0.05) reader";
}

void Sleep(std::chrono::nanoseconds time) {
    std::this_thread::sleep_for(time);
}

// Writes a 3-byte always-delivered frame into the terminal every millisecond until destroyed.
class Stream {
  public:
    explicit Stream(Pty& pty_) : pty(pty_), thread([this] { Run(); }) {}
    ~Stream() {
        running.store(false);
        thread.join();
    }

  private:
    void Run() {
        unsigned char frame[kFrameLength] = {kFrameLength, kFrameType, 0};
        auto next = std::chrono::steady_clock::now();
        while (running.load()) {
            pty.Send(frame, sizeof frame);
            ++frame[2];
            next += std::chrono::milliseconds(1);
            std::this_thread::sleep_until(next);
        }
    }
    Pty& pty;
    std::atomic<bool> running{true};
    std::thread thread;
};

// A reader that answers "gap" with its longest wait between two frames since it last answered.
class GapReader {
  public:
    explicit GapReader(std::unique_ptr<Child> child_) : child(std::move(child_)) {
        child->WaitForText("ready", 15);
    }
    ~GapReader() {
        child->CloseInput();
        if (!child->Wait(10)) child->Kill();
    }
    // Nanoseconds.
    double Gap() {
        if (!child->Send("gap")) throw Failure{child->Label() + " takes no command"};
        child->WaitForText("gap ", 15, ++answers);
        const std::string output = child->Output();
        return std::strtod(output.c_str() + output.rfind("gap ") + 4, nullptr);
    }
    Child& Process() { return *child; }

  private:
    std::unique_ptr<Child> child;
    int answers = 0;
};

enum class Fault { kStopped, kStoppedInACall, kKilled };

// The worst of every other reader's longest wait, one per moment, in nanoseconds.
std::vector<double> Moments(const std::function<std::unique_ptr<Child>()>& start,
                            std::vector<std::unique_ptr<GapReader>>& others, Fault fault,
                            uint64_t moments, std::mt19937& random) {
    std::uniform_int_distribution<int> pause(50, 300);
    auto victim = std::make_unique<GapReader>(start());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<double> worst;
    for (uint64_t moment = 0; moment < moments; ++moment) {
        Sleep(std::chrono::milliseconds(pause(random)));
        for (auto& other : others) other->Gap();  // from now on
        const pid_t pid = victim->Process().Pid();
        switch (fault) {
            case Fault::kStopped:
                kill(pid, SIGSTOP);
                Sleep(kStopTime);
                kill(pid, SIGCONT);
                break;
            case Fault::kStoppedInACall:
                victim->Process().Send("hold");
                Sleep(kStopTime + std::chrono::milliseconds(100));
                break;
            case Fault::kKilled:
                victim->Process().Kill();
                try {
                    victim = std::make_unique<GapReader>(start());
                } catch (const Failure& failure) {
                    // A server that keeps the handles of killed clients runs out of them.
                    const std::string& why = failure.message;
                    const size_t line = why.find('\n');
                    throw Failure{"after " + std::to_string(moment + 1) +
                                  " kills the next client did not start: " +
                                  why.substr(line + 1, why.find('\n', line + 1) - line - 1)};
                }
                break;
        }
        Sleep(std::chrono::milliseconds(50));
        double longest = 0;
        for (auto& other : others) longest = std::max(longest, other->Gap());
        worst.push_back(longest);
    }
    return worst;
}

struct Outcome {
    double longest = NAN;  // ns
    double median = NAN;   // of the moments' worst, ns
    size_t over = 0;       // moments whose worst was over the limit
    size_t moments = 0;
};

Outcome Sum(std::vector<double> worst) {
    Outcome outcome;
    if (worst.empty()) return outcome;
    std::sort(worst.begin(), worst.end());
    outcome.longest = worst.back();
    outcome.median = worst[worst.size() / 2];
    outcome.over =
        static_cast<size_t>(worst.end() - std::upper_bound(worst.begin(), worst.end(), kLimitNs));
    outcome.moments = worst.size();
    return outcome;
}

std::string Describe(const Outcome& outcome) {
    return "longest " + FormatNs(outcome.longest) + ", median " + FormatNs(outcome.median) + "; " +
           FormatCount(static_cast<double>(outcome.over)) + " of " +
           FormatCount(static_cast<double>(outcome.moments)) + " over 20 ms";
}

// Our server, a reader of every kind, and a victim of `kind`.
Outcome RunOurs(const Options& options, const std::string& kind, Fault fault, uint64_t moments,
                std::mt19937& random) {
    auto pty = Pty::Open();
    auto server = Server::StartNative(options, kAnyCpu);
    auto reader = [&](const std::string& readerKind) {
        return Child::Start({Program(options, "quorvel-bench-client"), "gaps", pty->SlaveName(),
                             "256000", readerKind},
                            kAnyCpu, KindTitle(readerKind));
    };
    std::vector<std::unique_ptr<GapReader>> others;
    for (const char* other : kKinds) others.push_back(std::make_unique<GapReader>(reader(other)));
    const Stream stream(*pty);
    const Outcome outcome =
        Sum(Moments([&] { return reader(kind); }, others, fault, moments, random));
    others.clear();
    server->Stop();
    return outcome;
}

// ser2net and 3 TCP clients, and a fourth as the victim.
Outcome RunSer2net(const Options& options, Fault fault, uint64_t moments, std::mt19937& random) {
    auto pty = Pty::Open();
    const Ser2net ser2net(*pty);
    auto reader = [&] {
        return Child::Start(
            {Program(options, "quorvel-bench-peer"), "gaps-tcp", std::to_string(kPeerPort)},
            kAnyCpu, "ser2net client");
    };
    std::vector<std::unique_ptr<GapReader>> others;
    for (int i = 0; i < 3; ++i) others.push_back(std::make_unique<GapReader>(reader()));
    const Stream stream(*pty);
    return Sum(Moments(reader, others, fault, moments, random));
}

}  // namespace

void RunStopsSection(const Options& options, std::vector<Table>& tables) {
    const uint64_t moments = options.stopMoments;
    const uint64_t inCall = std::max<uint64_t>(1, moments / kInCallShare);
    const auto seed = static_cast<uint32_t>(NowNs());
    std::mt19937 random(seed);
    Table table = Table::Comparison(
        "Stopped and killed clients, unpinned: a frame a millisecond to a reader of every kind "
        "while a victim of one kind is stopped for 0.8 s at " +
        FormatCount(static_cast<double>(moments)) +
        " random moments, held still inside a call at " + FormatCount(static_cast<double>(inCall)) +
        ", and killed (and started again) at " + FormatCount(static_cast<double>(moments)) +
        "; every other reader's longest wait between two frames; ser2net's TCP clients in the same "
        "run");

    Outcome peer[2];
    const Fault peerFaults[2] = {Fault::kStopped, Fault::kKilled};
    for (int i = 0; i < 2; ++i) {
        Progress(std::string("stops: ser2net, a client ") + (i == 0 ? "stopped" : "killed"));
        try {
            peer[i] = RunSer2net(options, peerFaults[i], moments, random);
        } catch (const Failure& failure) {
            Progress("  failed: " + failure.message);
            table.Failed(std::string("ser2net, a client ") + (i == 0 ? "stopped" : "killed"),
                         failure.message.substr(0, failure.message.find('\n')));
        }
    }

    for (const char* kind : kKinds) {
        struct Run {
            Fault fault;
            uint64_t count;
            const char* what;
            const Outcome& peer;
        };
        const Run runs[] = {
            {Fault::kStopped, moments, "stopped 0.8 s", peer[0]},
            {Fault::kStoppedInACall, inCall, "held 0.8 s inside a call", peer[0]},
            {Fault::kKilled, moments, "killed", peer[1]},
        };
        for (const Run& run : runs) {
            const std::string what = KindTitle(kind) + " " + run.what + " at " +
                                     FormatCount(static_cast<double>(run.count)) +
                                     " random moments: every other reader's longest wait";
            Progress("stops: " + what);
            try {
                const Outcome ours = RunOurs(options, kind, run.fault, run.count, random);
                const bool havePeer = std::isfinite(run.peer.longest);
                table.Check(
                    what, Describe(ours),
                    havePeer ? "ser2net, a client " +
                                   std::string(run.fault == Fault::kKilled ? "killed" : "stopped") +
                                   ": " + Describe(run.peer)
                             : "—",
                    ours.longest <= kLimitNs, "≤ 20 ms every time",
                    havePeer ? std::optional<double>(ours.longest / run.peer.longest)
                             : std::nullopt);
            } catch (const Failure& failure) {
                Progress("  failed: " + failure.message);
                table.Failed(what, failure.message.substr(0, failure.message.find('\n')));
            }
        }
    }
    table.Note(
        "Each moment comes 50–300 ms after the last (random seed " + std::to_string(seed) +
        "); the waits of the other readers are taken from just before the stop or kill to 50 ms "
        "after the victim goes on (or its successor has connected). The ratio is our longest wait "
        "over ser2net's. Held inside a call: the victim's next call stays still for 0.8 s right "
        "after it has been handed to the server (the library's test hook), where a stop at a "
        "random moment lands only by chance.");
    tables.push_back(std::move(table));
}

}  // namespace bench
