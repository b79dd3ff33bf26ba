#pragma once
// Timing for the benchmark programs: a steady clock in nanoseconds, round trips timed one by one
// and summed up as median, 99th percentile and rate, and the one-line results that the driver
// (quorvel-bench) reads back from every program it starts.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace bench {

// Nanoseconds of the steady clock. On Linux this is CLOCK_MONOTONIC, the same clock in every
// process, so times taken by different programs can be compared.
int64_t NowNs();

struct Summary {
    double medianNs = 0;
    double p99Ns = 0;
    double perSecond = 0;  // calls per second over the whole timed loop
    uint64_t count = 0;
};

// Sums up one duration per call; `totalNs` is the wall time of the whole loop.
Summary Summarise(std::vector<int64_t>& samples, int64_t totalNs);

// Runs `warmup` untimed calls, then `count` timed ones, each timed on its own (one clock read
// per call: the end of one call is the start of the next). Stops early and returns false when a
// call returns false.
template <typename Call>
bool TimeCalls(uint64_t warmup, uint64_t count, Call&& call, Summary* summary) {
    for (uint64_t i = 0; i < warmup; ++i) {
        if (!call()) return false;
    }
    std::vector<int64_t> samples(count);
    const int64_t start = NowNs();
    int64_t last = start;
    for (uint64_t i = 0; i < count; ++i) {
        if (!call()) return false;
        const int64_t now = NowNs();
        samples[i] = now - last;
        last = now;
    }
    *summary = Summarise(samples, last - start);
    return true;
}

using Fields = std::vector<std::pair<std::string, double>>;

// Prints "result key=value ..." on one line of standard output and flushes it.
void PrintResult(const Fields& fields);
void PrintResult(const Summary& summary);
// Prints a line and flushes it: "ready", or a reason for giving up.
void PrintLine(const std::string& line);

// Parses a decimal argument; false when it is not a whole number in range.
bool ParseCount(const char* text, uint64_t* value);

}  // namespace bench
