#pragma once
// A server's frames block (wire/frames_block.h) mapped into this process. Its two protocols are
// served apart, the frame signals by FrameWaiter and the turn line by TurnLine; both hold the
// mapping, which is unmapped when the last of them lets go.

#include <memory>
#include <string>

#include "platform/kernel.h"
#include "wire/frames_block.h"

namespace client {

class FramesMapping {
  public:
    // The block of generation `generation` of the server `serverName`, the generation as the
    // server itself answered it (never as the record `{…}::Generation` says, which any process
    // of the user may rewrite); null when it is not there at its full size (an older server's
    // block, without the notice words, is taken).
    static std::shared_ptr<FramesMapping> Open(const std::string& serverName, uint32_t generation);
    ~FramesMapping();
    FramesMapping(const FramesMapping&) = delete;
    FramesMapping& operator=(const FramesMapping&) = delete;

    lib::FramesBlock& Block() const { return *block; }
    // The notice word of `handle` (0 to 7); null in an older server's block, which has none.
    uint32_t* Notices(int32_t handle) const { return notices ? &block->notices[handle] : nullptr; }

    // True once the block has been cut short under this process (see platform::ViewLost).
    bool Lost() const { return platform::ViewLost(block); }

    // For a child made by fork: the mapping is the parent's; it is let go of untouched.
    void Abandon();

  private:
    FramesMapping() = default;

    platform::UniqueHandle mapping;
    lib::FramesBlock* block = nullptr;  // only up to `notices` mapped when !notices
    bool notices = false;
    bool abandoned = false;
};

}  // namespace client
