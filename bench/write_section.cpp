// Writes that do not hold the server: while one client's 64 KiB blocks at 110 bit/s drain slowly
// into their device, another client's one-byte writes and reads with time-out 0 on another port,
// each timed.

#include <chrono>
#include <stop_token>
#include <thread>

#include "bench/driver.h"
#include "bench/measure.h"
#include "bench/pty.h"
#include "bench/slow_blocks.h"

namespace bench {
namespace {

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
        auto other = Pty::Open();
        auto server = Server::StartNative(options, kAnyCpu);
        // Port B's device takes everything written to it.
        std::jthread device([&](const std::stop_token& stop) {
            while (!stop.stop_requested()) {
                other->Drain();
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        auto slow = SlowBlocks::Start(options, options.writeSeconds);
        auto victim = Child::Start(
            {Program(options, "quorvel-bench-client"), "victim", other->SlaveName(), "9600",
             std::to_string(options.writeSeconds), std::to_string(kVictimPauseSeconds)},
            kAnyCpu, "other client");
        const auto result = victim->Result(options.writeSeconds + 60);
        // The block under way at the end is given up once the device stops taking it.
        const auto blocks = slow->Finish();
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
