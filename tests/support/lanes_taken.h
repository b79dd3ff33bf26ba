#pragma once
// Every lane of the running server that is still free, claimed by raw lane clients for as long
// as this lives: the library's connects meanwhile go through the shared call block, as they do
// where no lane is free. For tests of the shared block's path, and of raw calls with a handle
// that the library connected (a handle with a lane takes its frames through its ring, where a
// raw Read of the shared block does not see them). Lives and dies on one thread (its claims are
// that thread's).

#include <memory>
#include <vector>

#include "tests/support/lane_client.h"

namespace test {

class EveryLaneTaken {
  public:
    EveryLaneTaken() {
        int32_t first = 0;
        for (;;) {
            auto lane = std::make_unique<LaneClient>();
            const int32_t claimed = lane->IsOpen() ? lane->Claim(first) : -1;
            if (claimed < 0) return;
            first = claimed + 1;
            lanes.push_back(std::move(lane));
        }
    }
    size_t Count() const { return lanes.size(); }
    // Lets one lane go again.
    void FreeOne() { lanes.pop_back(); }

  private:
    std::vector<std::unique_ptr<LaneClient>> lanes;
};

}  // namespace test
