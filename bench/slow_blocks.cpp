#include "bench/slow_blocks.h"

#include <unistd.h>

#include <chrono>
#include <stop_token>

#include "bench/measure.h"

namespace bench {
namespace {

// The slow device takes 1 KiB every quarter of a second: a pseudo-terminal makes room for its
// writer in steps of a little over 2 KiB, so the writer sees it take output every half second
// (well within the 1.73 s after which a write at 110 bit/s that makes no progress is given up).
constexpr size_t kDrainBytes = 1024;
constexpr int64_t kDrainIntervalNs = 250'000'000;

}  // namespace

std::unique_ptr<SlowBlocks> SlowBlocks::Start(const Options& options, double seconds) {
    std::unique_ptr<SlowBlocks> blocks(new SlowBlocks);
    blocks->pty = Pty::Open();
    blocks->drain = std::jthread([master = blocks->pty->Master()](const std::stop_token& stop) {
        char chunk[kDrainBytes];
        int64_t next = NowNs();
        while (!stop.stop_requested()) {
            if (NowNs() >= next) {
                const ssize_t taken = read(master, chunk, sizeof chunk);
                (void)taken;  // nothing there yet
                next += kDrainIntervalNs;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    // It begins blocks until a second after `seconds`: one is under way all that time.
    blocks->writer = Child::Start({Program(options, "quorvel-bench-client"), "blocks",
                                   blocks->pty->SlaveName(), "110", std::to_string(seconds + 1)},
                                  kAnyCpu, "block writer");
    blocks->writer->WaitForText("ready", 15);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the first block is out
    return blocks;
}

std::map<std::string, double> SlowBlocks::Finish() {
    drain.request_stop();
    drain.join();
    return writer->Result(60);
}

}  // namespace bench
