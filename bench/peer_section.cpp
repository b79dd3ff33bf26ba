// The benchmarks against ser2net, the peer, on the same pseudo-terminals in the same run: the
// delay from the device to a client (also against a process that reads the terminal itself),
// the CPU of 8 idle clients, the CPU per delivered frame of 8 clients at the pace of a 256000
// bit/s line and of 8 per-frame readers at 3,200 frames/s, and the rate at which 8 clients take
// frames queued for them up front. ser2net 4 (Debian's /usr/sbin/ser2net) serves each terminal
// to TCP clients on 127.0.0.1, with `chardelay: false` so that it sends what it reads at once
// (and, for the per-frame readers, also with its default character delay).

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "bench/driver.h"
#include "bench/latency.h"
#include "bench/measure.h"
#include "bench/pty.h"
#include "bench/ser2net.h"

namespace bench {
namespace {

constexpr int kClients = 8;
constexpr uint64_t kLatencyFrames = 1000;
constexpr double kLatencyGapSeconds = 0.002;
// A byte takes 10 bits on an 8n1 line (start bit, 8 data bits, stop bit), so a 3-byte frame takes
// 30, and 256000 / 30 gives about 8,533 frames/s.
constexpr double kLineFramesPerSecond = 256000.0 / (10 * kFrameLength);
// Frames queued for each client before it reads: 30 KB, which the loopback connections to
// ser2net hold without making it stop reading the terminal.
constexpr uint64_t kQueuedFrames = 10000;

void Sleep(double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

std::string Peer(const Options& options) {
    return Program(options, "quorvel-bench-peer");
}

void RunLatency(const Options& options, Table& table) {
    const std::string count = std::to_string(kLatencyFrames);
    Delays direct;
    Delays ours;
    Delays peer;
    {
        auto pty = Pty::Open();
        auto reader = Child::Start({Peer(options), "latency-direct", pty->SlaveName(), count},
                                   kAnyCpu, "direct reader");
        direct = MeasureStamped(*pty, *reader, kLatencyFrames);
    }
    {
        auto pty = Pty::Open();
        auto server = Server::StartNative(options, kAnyCpu);
        auto reader = Child::Start({Program(options, "quorvel-bench-client"), "latency",
                                    pty->SlaveName(), "256000", count},
                                   kAnyCpu, "library reader");
        ours = MeasureStamped(*pty, *reader, kLatencyFrames);
        server->Stop();
    }
    {
        auto pty = Pty::Open();
        Ser2net ser2net(*pty);
        auto reader = Child::Start({Peer(options), "latency-tcp", std::to_string(kPeerPort), count},
                                   kAnyCpu, "ser2net client");
        peer = MeasureStamped(*pty, *reader, kLatencyFrames);
    }
    table.Compare("median, quorvel_read with a time-out, vs the terminal read directly",
                  FormatNs(ours.median), "direct read: " + FormatNs(direct.median),
                  ours.median / direct.median, {Goal::kAtMost, 1.5, ""});
    table.Compare("median vs ser2net", FormatNs(ours.median), "ser2net: " + FormatNs(peer.median),
                  ours.median / peer.median, {Goal::kAtMost, 0.8, ""});
    table.Compare("p99 vs ser2net", FormatNs(ours.p99), "ser2net: " + FormatNs(peer.p99),
                  ours.p99 / peer.p99, {Goal::kAtMost, 1.0, ""});
    table.Compare("p99 vs the terminal read directly", FormatNs(ours.p99),
                  "direct read: " + FormatNs(direct.p99), ours.p99 / direct.p99, {});
    const double fewest = std::min({direct.count, ours.count, peer.count});
    table.Check("frames each receiver got", FormatCount(fewest),
                FormatCount(static_cast<double>(kLatencyFrames)) + " sent",
                fewest == static_cast<double>(kLatencyFrames), "all");
}

void RunIdle(const Options& options, Table& table) {
    const double seconds = options.idleSeconds * 2;
    // Seconds of CPU used in the window. With the comparison's floor of 1 ms, 0 against 0 gives a
    // ratio of 1, and 3 ms against 0 gives 3, over the goal of 2.
    double ours = 0;
    double peer = 0;
    {
        auto pty = Pty::Open();
        auto server = Server::StartNative(options, kAnyCpu);
        std::vector<std::unique_ptr<Child>> readers;
        // Each reader is asked for 2 s more than the window, so that it still sleeps when the
        // window closes. With idleSeconds 5 the window is 10 s and the argument 12; after the 0.5
        // s pause, 1.5 s are left for the spread of the starts.
        for (int i = 0; i < kClients; ++i) {
            readers.push_back(
                Child::Start({Program(options, "quorvel-bench-client"), "sleep", pty->SlaveName(),
                              "256000", std::to_string(seconds + 2)},
                             kAnyCpu, "sleeping reader"));
        }
        for (auto& reader : readers) reader->WaitForText("ready", 15);
        Sleep(0.5);
        // The difference of two readings of the CPU clock keeps the server's start and the
        // clients' connecting out of the figure.
        const double before = CpuSeconds(server->Pid());
        Sleep(seconds);
        ours = CpuSeconds(server->Pid()) - before;
        // Throws if a reader failed, so a figure taken with broken readers does not reach the
        // table.
        for (auto& reader : readers) reader->Result(30);
        server->Stop();
    }
    {
        auto pty = Pty::Open();
        Ser2net ser2net(*pty);
        std::vector<std::unique_ptr<Child>> readers;
        for (int i = 0; i < kClients; ++i) {
            readers.push_back(Child::Start({Peer(options), "idle-tcp", std::to_string(kPeerPort)},
                                           kAnyCpu, "idle ser2net client"));
        }
        for (auto& reader : readers) reader->WaitForText("ready", 15);
        Sleep(0.5);
        const double before = CpuSeconds(ser2net.Pid());
        Sleep(seconds);
        peer = CpuSeconds(ser2net.Pid()) - before;
        // The clients get end-of-file on their standard input. One still running when `readers`
        // goes out of scope is killed there, before ser2net and the terminal go.
        for (auto& reader : readers) reader->CloseInput();
    }
    // Either may measure 0 over a few seconds: the ratio is taken against at least 1 ms.
    table.Compare("8 clients asleep in reads for " + FormatCount(seconds) + " s: server CPU",
                  FormatNs(ours * 1e9), "ser2net with 8 idle clients: " + FormatNs(peer * 1e9),
                  std::max(ours, 1e-3) / std::max(peer, 1e-3), {Goal::kAtMost, 2.0, ""});
}

// Who reads the frames: our clients with quorvel_read_many (and a read that sleeps when none
// waits) or with one quorvel_read per frame (time-out 0.1 s, asleep in between); or ser2net's TCP
// clients, with or without its default character delay.
enum class Readers { kMany, kPerFrame, kSer2net, kSer2netDefault };

bool Ours(Readers readers) {
    return readers == Readers::kMany || readers == Readers::kPerFrame;
}

// Starts the server or ser2net on `pty` and 8 readers of `frames` frames each (with "gate": they
// read nothing until a line comes on their standard input).
struct Peers {
    std::unique_ptr<Server> server;
    std::unique_ptr<Ser2net> ser2net;
    std::vector<std::unique_ptr<Child>> readers;
    pid_t Pid() const { return server ? server->Pid() : ser2net->Pid(); }
};

Peers StartPeers(const Options& options, const Pty& pty, Readers kind, uint64_t frames, bool gate) {
    Peers peers;
    if (Ours(kind)) {
        peers.server = Server::StartNative(options, kAnyCpu);
    } else {
        peers.ser2net = std::make_unique<Ser2net>(pty, kind == Readers::kSer2netDefault, kClients);
    }
    const std::string count = std::to_string(frames);
    for (int i = 0; i < kClients; ++i) {
        std::vector<std::string> command;
        if (kind == Readers::kMany) {
            command = {Program(options, "quorvel-bench-client"),
                       "readmany",
                       pty.SlaveName(),
                       "256000",
                       count,
                       "5"};
        } else if (kind == Readers::kPerFrame) {
            command = {Program(options, "quorvel-bench-client"),
                       "read",
                       pty.SlaveName(),
                       "256000",
                       count,
                       "0.1",
                       "5"};
        } else {
            command = {Peer(options), "count-tcp", std::to_string(kPeerPort), count, "5"};
        }
        if (gate) command.push_back("gate");
        peers.readers.push_back(
            Child::Start(command, kAnyCpu, Ours(kind) ? "reader" : "ser2net client"));
    }
    for (auto& reader : peers.readers) reader->WaitForText("ready", 15);
    return peers;
}

// The counts are summed over the 8 clients, so a frame that reaches all of them counts 8 times.
struct LineFigures {
    double cpuPerThousand = 0;  // seconds of server CPU per 1,000 delivered frames
    double delivered = 0;
    double lost = 0;
    double share = 0;  // of one core
};

// 8 readers while frames come at `perSecond` for the line-rate run's length.
LineFigures RunLineOnce(const Options& options, Readers kind, double perSecond) {
    const auto frames = static_cast<uint64_t>(std::llround(perSecond * options.lineSeconds));
    auto pty = Pty::Open();
    Peers peers = StartPeers(options, *pty, kind, frames, false);
    Sleep(0.2);
    const double before = CpuSeconds(peers.Pid());
    const int64_t start = NowNs();
    auto feeder = Feeder::Start(*pty, frames, perSecond, kAnyCpu);
    LineFigures figures;
    for (auto& reader : peers.readers) {
        const auto result = reader->Result(options.lineSeconds * 20 + 60);
        figures.delivered += result.at("received");
        figures.lost += result.at("lost") + result.at("disorder");
    }
    const double cpu = CpuSeconds(peers.Pid()) - before;
    figures.share = cpu / (static_cast<double>(NowNs() - start) * 1e-9);
    figures.cpuPerThousand = cpu / std::max(figures.delivered, 1.0) * 1000;
    feeder->Wait(10);
    if (peers.server) peers.server->Stop();
    return figures;
}

void RunLine(const Options& options, Table& table) {
    const LineFigures ours = RunLineOnce(options, Readers::kMany, kLineFramesPerSecond);
    const LineFigures peer = RunLineOnce(options, Readers::kSer2net, kLineFramesPerSecond);
    table.Check("frames lost or out of order (8 clients, quorvel_read_many)",
                FormatCount(ours.lost), "ser2net: " + FormatCount(peer.lost), ours.lost == 0, "0");
    table.Compare("server CPU per 1,000 delivered frames", FormatNs(ours.cpuPerThousand * 1e9),
                  "ser2net: " + FormatNs(peer.cpuPerThousand * 1e9),
                  ours.cpuPerThousand / peer.cpuPerThousand, {Goal::kAtMost, 1.0, ""});
    table.Compare("server CPU, share of one core", FormatPercent(ours.share), "limit: 15 %",
                  ours.share / 0.15, {Goal::kAtMost, 1.0, ""});
}

// Per-frame readers, what most programs are: one quorvel_read (asleep until a frame comes) per
// frame, at 3,200 frames/s.
void RunPerFrame(const Options& options, Table& table) {
    constexpr double kPerSecond = 3200;
    const LineFigures ours = RunLineOnce(options, Readers::kPerFrame, kPerSecond);
    const LineFigures peer = RunLineOnce(options, Readers::kSer2net, kPerSecond);
    const LineFigures peerDefault = RunLineOnce(options, Readers::kSer2netDefault, kPerSecond);
    table.Check("frames lost or out of order (8 per-frame readers)", FormatCount(ours.lost),
                "ser2net: " + FormatCount(peer.lost), ours.lost == 0, "0");
    table.Compare("server CPU per 1,000 deliveries vs ser2net (chardelay: false)",
                  FormatNs(ours.cpuPerThousand * 1e9),
                  "ser2net: " + FormatNs(peer.cpuPerThousand * 1e9),
                  ours.cpuPerThousand / peer.cpuPerThousand, {Goal::kAtMost, 0.5, ""});
    table.Compare("server CPU per 1,000 deliveries vs ser2net (its default options)",
                  FormatNs(ours.cpuPerThousand * 1e9),
                  "ser2net default: " + FormatNs(peerDefault.cpuPerThousand * 1e9),
                  ours.cpuPerThousand / peerDefault.cpuPerThousand, {Goal::kAtMost, 1.0, ""});
    table.Compare("server CPU, share of one core", FormatPercent(ours.share),
                  "ser2net: " + FormatPercent(peer.share), ours.share / peer.share, {});
}

struct QueuedFigures {
    double perSecond = 0;  // deliveries to all clients, from the go to the last one's last frame
    double delivered = 0;
    double lost = 0;
};

// Queues kQueuedFrames frames for each of 8 clients that read nothing yet, then lets them all
// read at once.
QueuedFigures RunQueuedOnce(const Options& options, Readers kind) {
    auto pty = Pty::Open();
    Peers peers = StartPeers(options, *pty, kind, kQueuedFrames, true);
    Sleep(0.2);
    auto feeder = Feeder::Start(*pty, kQueuedFrames, 0, kAnyCpu);
    WaitConsumed(*pty, *feeder, 60);
    Sleep(0.2);  // ser2net's last writes reach its clients' sockets
    const int64_t go = NowNs();
    for (auto& reader : peers.readers) reader->Send("go");
    QueuedFigures figures;
    int64_t last = go;
    for (auto& reader : peers.readers) {
        const auto result = reader->Result(60);
        figures.delivered += result.at("received");
        figures.lost += result.at("lost") + result.at("disorder");
        last = std::max(last, static_cast<int64_t>(result.at("last_ns")));
    }
    figures.perSecond = figures.delivered / (static_cast<double>(last - go) * 1e-9);
    if (peers.server) peers.server->Stop();
    return figures;
}

void RunQueued(const Options& options, Table& table) {
    const QueuedFigures ours = RunQueuedOnce(options, Readers::kMany);
    const QueuedFigures peer = RunQueuedOnce(options, Readers::kSer2net);
    table.Compare("deliveries/s, 8 clients (quorvel_read_many)", FormatRate(ours.perSecond),
                  "ser2net: " + FormatRate(peer.perSecond), ours.perSecond / peer.perSecond,
                  {Goal::kAtLeast, 1.0, ""});
    table.Check("frames lost or out of order", FormatCount(ours.lost),
                "ser2net: " + FormatCount(peer.lost), ours.lost == 0, "0");
}

// 8 readers while the frames are fed as fast as the terminal takes them: deliveries to all of
// them from the first frame fed to the last one's last frame.
QueuedFigures RunStreamedOnce(const Options& options, Readers kind) {
    const uint64_t frames = options.fanOutFrames;
    auto pty = Pty::Open();
    Peers peers = StartPeers(options, *pty, kind, frames, false);
    Sleep(0.2);
    auto feeder = Feeder::Start(*pty, frames, 0, kAnyCpu);
    QueuedFigures figures;
    int64_t last = feeder->StartNs();
    for (auto& reader : peers.readers) {
        const auto result = reader->Result(60 + static_cast<double>(frames) * 1e-3);
        figures.delivered += result.at("received");
        figures.lost += result.at("lost") + result.at("disorder");
        last = std::max(last, static_cast<int64_t>(result.at("last_ns")));
    }
    feeder->Wait(10);
    figures.perSecond = figures.delivered / (static_cast<double>(last - feeder->StartNs()) * 1e-9);
    if (peers.server) peers.server->Stop();
    return figures;
}

void RunStreamed(const Options& options, Table& table) {
    const QueuedFigures ours = RunStreamedOnce(options, Readers::kPerFrame);
    const QueuedFigures peer = RunStreamedOnce(options, Readers::kSer2net);
    table.Compare("deliveries/s in total, 8 per-frame readers", FormatRate(ours.perSecond),
                  "ser2net: " + FormatRate(peer.perSecond), ours.perSecond / peer.perSecond,
                  {Goal::kAtLeast, 2.0, ""});
    table.Check("frames lost or out of order", FormatCount(ours.lost),
                "ser2net: " + FormatCount(peer.lost), ours.lost == 0, "0");
}

}  // namespace

Delays MeasureStamped(Pty& pty, Child& reader, uint64_t frames) {
    reader.WaitForText("ready", 15);
    Sleep(0.2);  // a TCP client's connection reaches ser2net's own side
    for (uint64_t i = 0; i < frames; ++i) {
        unsigned char frame[kStampedFrameLength];
        StampFrame(frame, NowNs());
        if (!pty.Send(frame, sizeof frame)) throw Failure{"the terminal took no frame"};
        Sleep(kLatencyGapSeconds);
    }
    const auto result = reader.Result(30);
    return {result.at("median_ns"), result.at("p99_ns"), result.at("count")};
}

void RunPeerSection(const Options& options, std::vector<Table>& tables) {
    RunParts(
        options,
        {
            {"ser2net: latency",
             "Latency device → client, unpinned: " + FormatCount(kLatencyFrames) +
                 " stamped 8-byte frames, 2 ms apart; ser2net in the same run",
             RunLatency},
            {"ser2net: idle",
             "Idle clients, unpinned: 8 clients waiting for frames; ser2net in the same run",
             RunIdle},
            {"ser2net: line rate",
             "Line rate, unpinned: 3-byte always-delivered frames at 8,533/s for " +
                 FormatCount(options.lineSeconds) +
                 " s, 8 clients (quorvel_read_many, sleeping when none waits); ser2net in the same "
                 "run",
             RunLine},
            {"ser2net: per-frame readers",
             "Per-frame readers, unpinned: 3-byte always-delivered frames at 3,200/s for " +
                 FormatCount(options.lineSeconds) +
                 " s, 8 clients each taking one frame per quorvel_read (time-out 0.1 s, asleep "
                 "between frames); ser2net in the same run, with chardelay: false and with its "
                 "defaults",
             RunPerFrame},
            {"ser2net: streamed fan-out",
             "Fan-out ceiling, unpinned: " +
                 FormatCount(static_cast<double>(options.fanOutFrames)) +
                 " 3-byte always-delivered frames fed as fast as the terminal takes them to 8 "
                 "per-frame readers (one quorvel_read per frame, time-out 0.1 s); ser2net in the "
                 "same run",
             RunStreamed},
            {"ser2net: queued fan-out",
             "Fan-out, unpinned: " + FormatCount(static_cast<double>(kQueuedFrames)) +
                 " 3-byte always-delivered frames queued for each of 8 clients before they read; "
                 "ser2net in the same run",
             RunQueued},
        },
        tables);
}

}  // namespace bench
