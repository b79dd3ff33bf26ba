#pragma once
// A minimal client of the lanes (wire/lanes.h), as an independent client program would be: it
// opens the running server's lanes block and doorbell, claims a lane by its owner mutex, posts
// calls in it and takes frames from its ring.
//
//   test::LaneClient lanes;                        // the lanes of the running server
//   ASSERT_TRUE(lanes.IsOpen()) << lanes.Error();
//   ASSERT_GE(lanes.Claim(), 0);                   // on the thread that keeps the claim
//   test::CallResult result = lanes.Call(1, &connectArgs, sizeof connectArgs, 5000);
//
// Nothing here trusts or helps the server: the tests that write garbage into a lane do it
// through Lane().

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/kernel.h"
#include "tests/support/call_client.h"
#include "wire/lanes.h"

namespace test {

class LaneClient {
  public:
    // Opens the lanes block of the running server's generation and its doorbell; see IsOpen.
    LaneClient();
    // Lets go of the claim (on the thread that made it) and closes everything.
    ~LaneClient();
    LaneClient(const LaneClient&) = delete;
    LaneClient& operator=(const LaneClient&) = delete;

    bool IsOpen() const { return block != nullptr; }
    const std::string& Error() const { return error; }

    // Claims the first lane from `first` on whose owner mutex can be had at once, on the calling
    // thread, and opens its events; the lane's number, or -1 when none is free. A mutex is
    // recursive for its owner: a second client on the same thread starts after the first one's
    // lane.
    int32_t Claim(int32_t first = 0);
    // Lets go of the claim (on the thread that made it).
    void Unclaim();
    int32_t LaneNumber() const { return lane; }
    lib::Lane& Lane() const { return block->lanes[lane]; }
    lib::LanesHeader& Header() const { return block->header; }

    // Posts a call in the claimed lane: the id and `size` bytes of `args` into the call area,
    // state Posted, the doorbell set.
    void Post(uint32_t functionId, const void* args, size_t size);
    // Waits up to `timeoutMs` for the answer, then copies `size` bytes of the call area back into
    // `args` and sets the state Idle.
    CallResult Collect(void* args, size_t size, uint32_t timeoutMs);
    CallResult Call(uint32_t functionId, void* args, size_t size, uint32_t timeoutMs);
    // Connects through the lane; the handle, or -1 when the server did not connect.
    int32_t Connect(const std::string& portName, int32_t baudRate = 9600);

    // Takes the next frame from the ring as lib::TakeFromRing does, setting the doorbell when
    // the server asked for room. A frame's bytes go to `frame`.
    lib::RingTake Take(std::string* frame);
    // Takes `count` frames, sleeping on the lane's frames event while the ring is empty, for up
    // to `timeoutMs` in all; the frames taken (fewer when time ran out or the ring broke).
    std::vector<std::string> TakeFrames(size_t count, uint32_t timeoutMs);
    void RingDoorbell() { platform::SetEvent(doorbell.Get()); }
    // The lane's frames event (LaneFrames<i>), open once a lane is claimed.
    platform::Handle FramesEvent() const { return framesEvent.Get(); }

  private:
    std::string error;
    platform::UniqueHandle mapping;
    platform::UniqueHandle doorbell;
    lib::LanesBlock* block = nullptr;
    int32_t lane = -1;
    platform::UniqueHandle owner;
    platform::UniqueHandle returnEvent;
    platform::UniqueHandle framesEvent;
};

}  // namespace test
