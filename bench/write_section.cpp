// Writes that do not hold the server: while one client's 64 KiB blocks at 110 bit/s drain slowly
// into their device, another client's one-byte writes and reads with time-out 0 on another port,
// each timed.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "bench/driver.h"
#include "bench/measure.h"
#include "bench/pty.h"

namespace bench {
namespace {

// The slow device takes 1 KiB every quarter of a second: a pseudo-terminal makes room for its
// writer in steps of a little over 2 KiB, so the writer sees it take output every half second
// (well within the 1.73 s after which a write at 110 bit/s that makes no progress is given up).
constexpr size_t kDrainBytes = 1024;
constexpr int64_t kDrainIntervalNs = 250'000'000;
constexpr double kVictimPauseSeconds = 0.01;
constexpr double kTargetP99Ns = 20e6;
constexpr double kTargetMaxNs = 100e6;

}  // namespace

void RunWriteSection(const Options& options, std::vector<Table>& tables) {
    Progress("writes: a 64 KiB block draining at 110 bit/s beside another client");
    Table table = Table::Comparison(
        "Writes, unpinned: 64 KiB blocks at 110 bit/s draining into a slow device (4 KiB/s) on "
        "port A, while another client makes one-byte writes and reads with time-out 0 on port B, "
        "each 10 ms apart, for " +
        FormatCount(options.writeSeconds) + " s");
    try {
        auto slow = Pty::Open();
        auto other = Pty::Open();
        auto server = Server::StartNative(options, kAnyCpu);
        std::atomic<bool> draining{true};
        std::thread devices([&] {
            char chunk[kDrainBytes];
            int64_t next = NowNs();
            while (draining.load()) {
                other->Drain();
                if (NowNs() >= next) {
                    const ssize_t taken = read(slow->Master(), chunk, sizeof chunk);
                    (void)taken;  // nothing there yet
                    next += kDrainIntervalNs;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        const std::string seconds = std::to_string(options.writeSeconds);
        auto writer = Child::Start(
            {Program(options, "quorvel-bench-client"), "blocks", slow->SlaveName(), "110", seconds},
            kAnyCpu, "block writer");
        writer->WaitForText("ready", 15);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the first block is out
        auto victim =
            Child::Start({Program(options, "quorvel-bench-client"), "victim", other->SlaveName(),
                          "9600", seconds, std::to_string(kVictimPauseSeconds)},
                         kAnyCpu, "other client");
        const auto result = victim->Result(options.writeSeconds + 60);
        // The block under way at the end is given up once the device stops taking it.
        draining.store(false);
        devices.join();
        const auto blocks = writer->Result(60);
        auto row = [&](const std::string& what, const char* key, double target) {
            const double ns = result.at(key);
            table.Compare(what, FormatNs(ns), "target: " + FormatNs(target), ns / target,
                          {Goal::kAtMost, 1.0, ""});
        };
        row("one-byte write on port B, 99th percentile", "write_p99_ns", kTargetP99Ns);
        row("one-byte write on port B, longest", "write_max_ns", kTargetMaxNs);
        row("read with time-out 0 on port B, 99th percentile", "read_p99_ns", kTargetP99Ns);
        row("read with time-out 0 on port B, longest", "read_max_ns", kTargetMaxNs);
        table.Note(FormatCount(result.at("writes")) + " writes and " +
                   FormatCount(result.at("reads")) + " reads on port B; on port A " +
                   FormatCount(blocks.at("done")) + " blocks went out whole, " +
                   FormatCount(blocks.at("given_up")) +
                   " given up (the one under way when the device stopped taking output at the "
                   "end).");
        server->Stop();
    } catch (const Failure& failure) {
        Progress("  writes failed: " + failure.message);
        table.Failed("writes", failure.message.substr(0, failure.message.find('\n')));
    }
    tables.push_back(std::move(table));
}

}  // namespace bench
