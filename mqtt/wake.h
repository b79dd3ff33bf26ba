#pragma once
// The main thread's sleep between two rounds of statuses, and what ends it early: a change that
// a status shows at once (counted by Changes), a request to stop or to read the configuration
// again. So an idle bridge wakes only when a status is due.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>

#include "platform/thread_safety.h"

namespace mqtt {

class Wake {
  public:
    void Notify() {
        {
            platform::MutexLock guard(lock);
            notified = true;
        }
        woken.notify_all();
    }
    // Sleeps until Notify is called (or was, since the last wait) or `deadline` comes.
    void WaitUntil(std::chrono::steady_clock::time_point deadline) {
        platform::MutexLock guard(lock);
        woken.wait_until(guard, deadline, [this] { return notified.load(); });
        notified = false;
    }

  private:
    platform::Mutex lock;
    std::condition_variable_any woken;  // on lock: notified has been set
    // Changed only under the lock, so that a Notify cannot fall between a look and the sleep.
    std::atomic<bool> notified{false};
};

// The changes that a status shows at once: each one wakes the main thread to publish it.
class Changes {
  public:
    explicit Changes(Wake& woken) : wake(woken) {}
    Changes& operator++() {
        count.fetch_add(1);
        wake.Notify();
        return *this;
    }
    operator uint64_t() const { return count.load(); }

  private:
    Wake& wake;
    std::atomic<uint64_t> count{1};
};

}  // namespace mqtt
