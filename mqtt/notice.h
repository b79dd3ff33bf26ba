#pragma once
// A console line that others may make come often (a payload refused): printed at most once a
// second, so that a flood of bad payloads can neither flood the journal nor hold up the thread
// that prints; the lines left out are counted in the next one printed.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/thread_safety.h"

namespace mqtt {

class Notice {
  public:
    void Print(const std::string& line) {
        const auto now = std::chrono::steady_clock::now();
        uint64_t left = 0;
        {
            platform::MutexLock guard(lock);
            if (printed && now - last < std::chrono::seconds(1)) {
                ++leftOut;
                return;
            }
            printed = true;
            last = now;
            left = leftOut;
            leftOut = 0;
        }
        if (left == 0) {
            std::printf("%s\n", line.c_str());
        } else {
            std::printf("%s (and %llu more like it since the last such line)\n", line.c_str(),
                        static_cast<unsigned long long>(left));
        }
    }

  private:
    platform::Mutex lock;
    bool printed QUORVEL_GUARDED_BY(lock) = false;
    std::chrono::steady_clock::time_point last QUORVEL_GUARDED_BY(lock);
    uint64_t leftOut QUORVEL_GUARDED_BY(lock) = 0;
};

}  // namespace mqtt
