/*
 * Turns durations in nanoseconds into a summary and writes results as single lines on standard
 * output. A summary reaches the output through the key=value printer, and each printing path
 * flushes before it returns. Argument parsing is separate and shares no state with the rest.
 */
#include "bench/measure.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace bench {

int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Sorts the caller's vector in place, so the call order of the samples is lost; with no samples
// every field stays zero.
Summary Summarise(std::vector<int64_t>& samples, int64_t totalNs) {
    Summary summary;
    summary.count = samples.size();
    if (samples.empty()) return summary;
    std::sort(samples.begin(), samples.end());
    const size_t n = samples.size();
    summary.medianNs = n % 2 == 1 ? static_cast<double>(samples[n / 2])
                                  : 0.5 * static_cast<double>(samples[n / 2 - 1] + samples[n / 2]);
    // The smallest sample that at least 99 % of the samples do not exceed.
    const size_t p99Index = (n * 99 + 99) / 100 - 1;
    // Rounds the rank up: 10 samples give index 9, the longest, and 200 give index 197.
    summary.p99Ns = static_cast<double>(samples[std::min(p99Index, n - 1)]);
    summary.perSecond =
        totalNs > 0 ? static_cast<double>(n) * 1e9 / static_cast<double>(totalNs) : 0;
    return summary;
}

void PrintResult(const Fields& fields) {
    std::printf("result");
    // 17 significant digits let a reader recover exactly the same double.
    for (const auto& [key, value] : fields) std::printf(" %s=%.17g", key.c_str(), value);
    std::printf("\n");
    std::fflush(stdout);
}

void PrintResult(const Summary& summary) {
    PrintResult({{"median_ns", summary.medianNs},
                 {"p99_ns", summary.p99Ns},
                 {"per_s", summary.perSecond},
                 {"count", static_cast<double>(summary.count)}});
}

void PrintLine(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

bool ParseCount(const char* text, uint64_t* value) {
    // strtoull itself would skip leading spaces and accept a sign, turning "-1" into a huge count.
    if (text == nullptr || *text < '0' || *text > '9') return false;
    char* end = nullptr;
    const unsigned long long parsed = std::strtoull(text, &end, 10);
    // Rejects trailing text such as "12x", leaving *value untouched.
    if (*end != '\0') return false;
    *value = parsed;
    return true;
}

}  // namespace bench
