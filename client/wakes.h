#pragma once
// quorvel_wake: a wake per handle that ends the reads of the handle asleep in this process, and
// that is kept for the next read that would sleep when none does.
//
//   const uint64_t noted = wakes.Note(handle);          // as the read begins
//   ... the read finds nothing and would sleep ...
//   sleep, asking wakes.Taken(handle, noted) at each look (true: end with nothing)
//
// A wake counts up and leaves itself pending. Every read that was under way when it came sees
// the count move and ends; a read that began after it finds it pending. Whoever ends for it
// clears the pending wake, so it ends no read that begins later.

#include <atomic>
#include <cstdint>

#include "quorvel.h"

namespace client {

class Wakes {
  public:
    // Sets the wake of `handle`; the caller then sets the events its sleepers wait on.
    void Wake(int32_t handle) {
        Entry& entry = entries[handle];
        entry.pending.store(true, std::memory_order_seq_cst);
        entry.count.fetch_add(1, std::memory_order_seq_cst);
    }

    uint64_t Note(int32_t handle) const {
        return entries[handle].count.load(std::memory_order_seq_cst);
    }

    // True when a wake came since `noted` was noted, or one is pending: the read ends, and the
    // wake is taken.
    bool Taken(int32_t handle, uint64_t noted) {
        Entry& entry = entries[handle];
        if (entry.count.load(std::memory_order_seq_cst) == noted &&
            !entry.pending.load(std::memory_order_seq_cst)) {
            return false;
        }
        entry.pending.store(false, std::memory_order_seq_cst);
        return true;
    }

  private:
    struct Entry {
        std::atomic<bool> pending{false};
        std::atomic<uint64_t> count{0};
    };

    Entry entries[QUORVEL_MAX_HANDLES];
};

}  // namespace client
