/*
 * Talks to the server through shared memory: a claimed lane carries one call at a time in its call
 * area and incoming frames in its ring, with events used only to wake the other side. A claim
 * comes first, since Lane() indexes the block with the claimed number, which is -1 until then;
 * Call checks this, while Post, Collect and the frame methods do not. Call is Post followed by
 * Collect, and the lane's state word says whose turn it is. Connect goes the same way with a
 * filled argument struct.
 */
#include "tests/support/lane_client.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/clock.h"
#include "tests/support/server_process.h"
#include "wire/args.h"
#include "wire/call_block.h"

namespace test {

namespace {

std::string ObjectName(const char* suffix, int32_t lane) {
    return std::string(lib::kServerName) + suffix + std::to_string(lane);
}

uint32_t Word(lib::LaneState state) {
    return static_cast<uint32_t>(state);
}

}  // namespace

LaneClient::LaneClient() {
    mapping.Reset(platform::OpenMappingObject(PublishedName(lib::kLanesSuffix).c_str()));
    doorbell.Reset(
        platform::OpenEventObject((std::string(lib::kServerName) + lib::kLaneCallSuffix).c_str()));
    if (mapping == nullptr || doorbell == nullptr) {
        error = "no lanes";
        return;
    }
    block =
        static_cast<lib::LanesBlock*>(platform::MapView(mapping.Get(), sizeof(lib::LanesBlock)));
    if (block == nullptr) {
        error = "cannot map the lanes";
        return;
    }
    const lib::LanesHeader& header = block->header;
    // The magic is loaded first, with acquire, and the layout fields are compared only once it
    // matches. Any difference in counts, sizes or offsets would make Lane() point at the wrong
    // bytes.
    if (lib::LaneWord(block->header.magic).load(std::memory_order_acquire) != lib::kLanesMagic ||
        header.laneCount != lib::kLaneCount || header.laneSize != sizeof(lib::Lane) ||
        header.lanesOffset != offsetof(lib::LanesBlock, lanes) ||
        header.argumentSize != lib::kLaneArgumentSize || header.ringSlots != lib::kRingSlots ||
        header.slotSize != sizeof(lib::RingSlot)) {
        error = "lanes header does not match";
        platform::UnmapView(block);
        // Null makes IsOpen() false and keeps the destructor from unmapping the view a second
        // time.
        block = nullptr;
    }
}

LaneClient::~LaneClient() {
    Unclaim();
    if (block != nullptr) platform::UnmapView(block);
}

int32_t LaneClient::Claim(int32_t first) {
    // With a claim already held this returns that lane and ignores `first`; with no block open,
    // `lane` is still -1.
    if (!IsOpen() || lane >= 0) return lane;
    for (int32_t candidate = first; candidate < static_cast<int32_t>(lib::kLaneCount);
         ++candidate) {
        platform::UniqueHandle mutex(
            platform::OpenMutexObject(ObjectName(lib::kLaneOwnerSuffix, candidate).c_str()));
        if (mutex == nullptr) continue;
        // A zero timeout only tries the mutex, so a lane held by another thread is passed over
        // without waiting.
        const uint32_t result = platform::WaitForOne(mutex.Get(), 0);
        // An abandoned mutex also counts as claimed: its owner ended without releasing it, and the
        // wait has handed ownership to this thread.
        if (result != platform::kWaitSignalled && result != platform::kWaitAbandoned) continue;
        owner = std::move(mutex);
        lane = candidate;
        returnEvent.Reset(
            platform::OpenEventObject(ObjectName(lib::kLaneReturnSuffix, lane).c_str()));
        framesEvent.Reset(
            platform::OpenEventObject(ObjectName(lib::kLaneFramesSuffix, lane).c_str()));
        // A dead owner may have left a call behind.
        lib::LaneWord(Lane().control.state).store(Word(lib::LaneState::Idle));
        return lane;
    }
    return -1;
}

void LaneClient::Unclaim() {
    if (lane < 0) return;
    platform::ReleaseMutex(owner.Get());
    owner.Reset();
    returnEvent.Reset();
    framesEvent.Reset();
    // Makes a second Unclaim do nothing, such as the destructor's after an explicit one.
    lane = -1;
}

void LaneClient::Post(uint32_t functionId, const void* args, size_t size) {
    lib::LaneControl& control = Lane().control;
    // Reset before the call is posted: a signal left from an earlier call is dropped, and the
    // answer to this one cannot be wiped out.
    platform::ResetEvent(returnEvent.Get());
    lib::LaneWord(control.functionId).store(functionId, std::memory_order_relaxed);
    if (size > 0) std::memcpy(Lane().callArea, args, size);
    // The release store publishes the id and arguments written above, so a reader that sees Posted
    // with acquire sees them too. The doorbell follows, so that whoever it wakes finds the state
    // already changed.
    lib::LaneWord(control.state).store(Word(lib::LaneState::Posted), std::memory_order_release);
    platform::SetEvent(doorbell.Get());
}

CallResult LaneClient::Collect(void* args, size_t size, uint32_t timeoutMs) {
    lib::LaneControl& control = Lane().control;
    const platform::SteadyClock::time_point end =
        platform::SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
    // The state word decides, not the event: a stray signal only leads to another look.
    while (lib::LaneWord(control.state).load(std::memory_order_acquire) !=
           Word(lib::LaneState::Answered)) {
        const platform::SteadyClock::time_point now = platform::SteadyClock::now();
        // On a timeout the state and `args` stay as they are, so the call is still in the lane.
        if (now >= end) return {false, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now);
        // The cast rounds down, so 0.4 ms left would become a wait of 0 and a busy loop; adding 1
        // makes it 1 ms.
        platform::WaitForOne(returnEvent.Get(), static_cast<uint32_t>(left.count()) + 1);
        platform::ResetEvent(returnEvent.Get());
    }
    const uint32_t status = lib::LaneWord(control.status).load(std::memory_order_relaxed);
    if (size > 0) std::memcpy(args, Lane().callArea, size);
    // Idle is stored last, with release, so the status and the results are read before the lane is
    // given up for the next call.
    lib::LaneWord(control.state).store(Word(lib::LaneState::Idle), std::memory_order_release);
    return {true, status};
}

CallResult LaneClient::Call(uint32_t functionId, void* args, size_t size, uint32_t timeoutMs) {
    if (lane < 0) return {false, 0};
    Post(functionId, args, size);
    return Collect(args, size, timeoutMs);
}

int32_t LaneClient::Connect(const std::string& portName, int32_t baudRate) {
    ConnectArgs args{};
    // The struct starts zeroed and at most kPortNameSize - 1 bytes are copied, so a longer name is
    // cut and still ends in a zero.
    std::memcpy(args.portName, portName.data(),
                std::min<size_t>(portName.size(), kPortNameSize - 1));
    args.baudRate = baudRate;
    const CallResult result =
        Call(static_cast<uint32_t>(FunctionId::Connect), &args, sizeof args, kLongMs);
    if (!result.returned || result.status != static_cast<uint32_t>(lib::CallStatus::Done) ||
        args.connected != 1) {
        return -1;
    }
    return args.clientHandle;
}

lib::RingTake LaneClient::Take(std::string* frame) {
    unsigned char bytes[kMaxPacketSize];
    uint32_t length = 0;
    bool roomMade = false;
    const lib::RingTake taken = lib::TakeFromRing(Lane(), bytes, &length, &roomMade);
    // Done whatever the result was, since room can be reported without a frame being returned.
    // `frame` is changed only when one was taken.
    if (roomMade) RingDoorbell();
    if (taken == lib::RingTake::Frame) frame->assign(reinterpret_cast<char*>(bytes), length);
    return taken;
}

std::vector<std::string> LaneClient::TakeFrames(size_t count, uint32_t timeoutMs) {
    std::vector<std::string> frames;
    const platform::SteadyClock::time_point end =
        platform::SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
    lib::RingControl& ring = Lane().ring;
    while (frames.size() < count) {
        std::string frame;
        const lib::RingTake taken = Take(&frame);
        if (taken == lib::RingTake::Broken) break;
        if (taken == lib::RingTake::Frame) {
            frames.push_back(frame);
            continue;
        }
        const platform::SteadyClock::time_point now = platform::SteadyClock::now();
        // The time is checked only when no frame was to be had, so frames already queued are taken
        // even with a timeout of 0.
        if (now >= end) break;
        // The sleepers protocol: count, reset, look again, sleep.
        lib::LaneWord(ring.sleepers).fetch_add(1, std::memory_order_seq_cst);
        platform::ResetEvent(framesEvent.Get());
        // Looking at the ring after the reset catches a frame whose signal the reset has just
        // cleared; without this the thread could sleep with a frame waiting. Equal head and tail
        // mean the ring is empty.
        if (lib::LaneWord(ring.head).load(std::memory_order_seq_cst) ==
            lib::LaneWord(ring.tail).load(std::memory_order_relaxed)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now);
            platform::WaitForOne(framesEvent.Get(), static_cast<uint32_t>(left.count()) + 1);
        }
        // Undoes the count on both paths, slept or not; otherwise the lane would seem to have a
        // sleeper for good.
        lib::LaneWord(ring.sleepers).fetch_sub(1, std::memory_order_seq_cst);
    }
    return frames;
}

}  // namespace test
