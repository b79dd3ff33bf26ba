// A port in Bytes mode (wire/framing.h) against ser2net, the peer, on the same kind of
// pseudo-terminal in the same run, with `chardelay: false` so that it sends what it reads at
// once. The stream: the feeder's bytes at the pace of a 256000 bit/s line (25,600 bytes/s) for
// the line-rate run's length, to 8 of our readers (quorvel_connect_with in Bytes mode,
// quorvel_read_many, asleep in a read when nothing waits) and to 8 TCP clients of ser2net; each
// puts the payloads one after the other and checks every byte at its place in the stream. Rows:
// the bytes lost or out of place, the server's CPU per MB delivered (to all readers), its share
// of one core. The latency: stamped 8-byte records written one at a time, 2 ms apart, which the
// readers cut out of the stream again (a record may come split across chunks).

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "bench/driver.h"
#include "bench/measure.h"
#include "bench/pty.h"
#include "bench/ser2net.h"
#include "wire/framing.h"

namespace bench {
namespace {

constexpr int kClients = 8;
constexpr double kBytesPerSecond = 256000.0 / 10;
constexpr uint64_t kLatencyRecords = 1000;

struct StreamFigures {
    double cpuPerMegabyte = 0;  // seconds of server CPU per 1,000,000 bytes delivered
    double delivered = 0;       // bytes, to all readers
    double lost = 0;            // bytes lost or out of place, of all readers
    double share = 0;           // of one core
};

StreamFigures RunStreamOnce(const Options& options, bool ours) {
    const auto frames =
        static_cast<uint64_t>(std::llround(kBytesPerSecond / kFrameLength * options.lineSeconds));
    const std::string bytes = std::to_string(frames * kFrameLength);
    auto pty = Pty::Open();
    std::unique_ptr<Server> server;
    std::unique_ptr<Ser2net> ser2net;
    if (ours) {
        server = Server::StartNative(options, kAnyCpu);
    } else {
        ser2net = std::make_unique<Ser2net>(*pty, false, kClients);
    }
    const pid_t pid = ours ? server->Pid() : ser2net->Pid();
    std::vector<std::unique_ptr<Child>> readers;
    for (int i = 0; i < kClients; ++i) {
        readers.push_back(ours ? Child::Start({Program(options, "quorvel-bench-client"), "bytes",
                                               pty->SlaveName(), "256000", bytes, "5"},
                                              kAnyCpu, "bytes reader")
                               : Child::Start({Program(options, "quorvel-bench-peer"), "stream-tcp",
                                               std::to_string(kPeerPort), bytes, "5"},
                                              kAnyCpu, "ser2net client"));
    }
    for (auto& reader : readers) reader->WaitForText("ready", 15);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double before = CpuSeconds(pid);
    const int64_t start = NowNs();
    auto feeder = Feeder::Start(*pty, frames, kBytesPerSecond / kFrameLength, kAnyCpu);
    StreamFigures figures;
    for (auto& reader : readers) {
        const auto result = reader->Result(options.lineSeconds * 20 + 60);
        figures.delivered += result.at("received");
        figures.lost += result.at("lost") + result.at("disorder");
    }
    const double cpu = CpuSeconds(pid) - before;
    figures.share = cpu / (static_cast<double>(NowNs() - start) * 1e-9);
    figures.cpuPerMegabyte = cpu / std::max(figures.delivered, 1.0) * 1e6;
    feeder->Wait(10);
    if (server) server->Stop();
    return figures;
}

void RunStream(const Options& options, Table& table) {
    const StreamFigures ours = RunStreamOnce(options, true);
    const StreamFigures peer = RunStreamOnce(options, false);
    table.Check("bytes lost or out of place (8 readers in Bytes mode, quorvel_read_many)",
                FormatCount(ours.lost), "ser2net: " + FormatCount(peer.lost), ours.lost == 0, "0");
    table.Compare("server CPU per MB delivered", FormatNs(ours.cpuPerMegabyte * 1e9),
                  "ser2net: " + FormatNs(peer.cpuPerMegabyte * 1e9),
                  ours.cpuPerMegabyte / peer.cpuPerMegabyte, {Goal::kAtMost, 1.0, ""});
    table.Compare("server CPU, share of one core", FormatPercent(ours.share),
                  "ser2net: " + FormatPercent(peer.share), ours.share / peer.share, {});
}

void RunLatency(const Options& options, Table& table) {
    const std::string count = std::to_string(kLatencyRecords);
    Delays ours;
    Delays peer;
    {
        auto pty = Pty::Open();
        auto server = Server::StartNative(options, kAnyCpu);
        auto reader = Child::Start({Program(options, "quorvel-bench-client"), "bytes-latency",
                                    pty->SlaveName(), "256000", count},
                                   kAnyCpu, "bytes reader");
        ours = MeasureStamped(*pty, *reader, kLatencyRecords);
        server->Stop();
    }
    {
        auto pty = Pty::Open();
        Ser2net ser2net(*pty);
        auto reader = Child::Start({Program(options, "quorvel-bench-peer"), "latency-tcp",
                                    std::to_string(kPeerPort), count},
                                   kAnyCpu, "ser2net client");
        peer = MeasureStamped(*pty, *reader, kLatencyRecords);
    }
    table.Compare("median vs ser2net", FormatNs(ours.median), "ser2net: " + FormatNs(peer.median),
                  ours.median / peer.median, {Goal::kAtMost, 1.0, ""});
    table.Compare("p99 vs ser2net", FormatNs(ours.p99), "ser2net: " + FormatNs(peer.p99),
                  ours.p99 / peer.p99, {});
    table.Note("At 256000 bit/s the idle gap that ends a chunk (" +
               FormatNs(ChunkGapMicroseconds(256000) * 1e3) +
               ") is shorter than a wait can be timed: a chunk ends with each read of the device "
               "(wire/framing.h), as ser2net with chardelay: false sends each read at once.");
    const double fewest = std::min(ours.count, peer.count);
    table.Check("records each receiver got", FormatCount(fewest),
                FormatCount(static_cast<double>(kLatencyRecords)) + " sent",
                fewest == static_cast<double>(kLatencyRecords), "all");
}

}  // namespace

void RunBytesSection(const Options& options, std::vector<Table>& tables) {
    RunParts(
        options,
        {
            {"bytes: stream",
             "Bytes mode, unpinned: a byte stream at 25,600 bytes/s (a 256000 bit/s line) for " +
                 FormatCount(options.lineSeconds) +
                 " s, 8 readers (quorvel_connect_with in Bytes mode, quorvel_read_many, sleeping "
                 "when "
                 "none waits) checking every byte; ser2net (chardelay: false) in the same run",
             RunStream},
            {"bytes: latency",
             "Bytes mode latency device → client, unpinned: " +
                 FormatCount(static_cast<double>(kLatencyRecords)) +
                 " stamped 8-byte records, 2 ms apart, cut out of the chunks again; ser2net "
                 "(chardelay: false) in the same run",
             RunLatency},
        },
        tables);
}

}  // namespace bench
