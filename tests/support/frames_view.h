#pragma once
// The running server's frames block (wire/frames_block.h), seen from a test: how many frames were
// queued for a handle, and whether a client sleeps on it (on the handle's frames signal, or on
// the frames event of the lane the handle is bound to, wire/lanes.h). Closed by the
// destructor.

#include <cstdint>
#include <string>

#include "wire/call_block.h"
#include "wire/frames_block.h"
#include "wire/lanes.h"

namespace test {

class FramesView {
  public:
    explicit FramesView(const std::string& serverName = lib::kServerName);
    ~FramesView();
    FramesView(const FramesView&) = delete;
    FramesView& operator=(const FramesView&) = delete;

    bool IsOpen() const { return block != nullptr; }
    uint32_t Sequence(int32_t handle) const;
    uint32_t Sleepers(int32_t handle) const;
    // True once a client sleeps on `handle` (within kLongMs).
    bool WaitForSleeper(int32_t handle) const;
    // True once `count` more frames than `since` were queued for `handle` (within kLongMs).
    bool WaitForFrames(int32_t handle, uint32_t since, uint32_t count) const;
    // The block itself, for tests that write into it as a hostile client would.
    lib::FramesBlock* Block() const { return block; }

  private:
    void* mapping = nullptr;
    lib::FramesBlock* block = nullptr;
    void* lanesMapping = nullptr;
    lib::LanesBlock* lanes = nullptr;  // null when the server offers none
};

}  // namespace test
