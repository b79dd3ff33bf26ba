#pragma once
// Names of named objects that no other test and no other run of a test uses.

#include <atomic>
#include <cstdio>
#include <random>
#include <string>

#include "platform/clock.h"

namespace test {

// "{PREFIX-RUN-WHAT-N}": RUN is random for each run of the executable, N counts its names.
inline std::string UniqueName(const std::string& prefix, const char* what) {
    static const std::string run = [] {
        std::random_device random;
        char text[32];
        std::snprintf(text, sizeof text, "%08x%08x", random(),
                      static_cast<unsigned>(platform::MonotonicMicroseconds()));
        return std::string(text);
    }();
    static std::atomic<int> counter{0};
    return "{" + prefix + "-" + run + "-" + what + "-" + std::to_string(++counter) + "}";
}

}  // namespace test
