#pragma once
// A client whose writes take their time: quorvel-bench-client writing 64 KiB blocks at 110 bit/s
// to a pseudo-terminal of its own, whose master a thread of the driver drains slowly, as a device
// that takes 1 KiB every quarter of a second (4 KiB/s). The sections that time other clients'
// calls run it beside them.

#include <map>
#include <memory>
#include <string>
#include <thread>

#include "bench/driver.h"
#include "bench/pty.h"

namespace bench {

class SlowBlocks {
  public:
    // Starts the writer (the server must run); returns once its first block is under way, and
    // keeps a block under way for at least `seconds` after that. Throws Failure.
    static std::unique_ptr<SlowBlocks> Start(const Options& options, double seconds);
    ~SlowBlocks() = default;  // a writer still running is killed, the draining stops
    SlowBlocks(const SlowBlocks&) = delete;
    SlowBlocks& operator=(const SlowBlocks&) = delete;

    // Stops taking output, so that the block under way is given up, and waits for the writer to
    // end; returns its blocks "done" (out whole) and "given_up". Throws Failure.
    std::map<std::string, double> Finish();

  private:
    SlowBlocks() = default;

    std::unique_ptr<Pty> pty;
    std::jthread drain;
    std::unique_ptr<Child> writer;
};

}  // namespace bench
