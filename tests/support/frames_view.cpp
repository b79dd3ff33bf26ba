/*
 * Opens the frames block and, when there is one, the lanes block of a server by names built from
 * the generation looked up once in the constructor, so a view stays with that generation. Readings
 * are fresh atomic loads from the shared memory, and the two waiting methods poll them until a
 * condition holds or kLongMs has passed. Sequence and Sleepers dereference the block unchecked, so
 * IsOpen() must be true before any reading or wait.
 */
#include "tests/support/frames_view.h"

#include <optional>

#include "client/current_generation.h"
#include "platform/clock.h"
#include "platform/kernel.h"
#include "tests/support/server_process.h"
#include "wire/generation.h"

namespace test {
namespace {

template <typename Done>
bool WaitUntil(Done done) {
    const platform::SteadyClock::time_point start = platform::SteadyClock::now();
    // The condition is tested before the clock, so one that already holds succeeds without
    // sleeping, and one that came true during the last sleep still counts.
    while (!done()) {
        if (platform::SteadyClock::now() - start > std::chrono::milliseconds(kLongMs)) return false;
        platform::Sleep(5);
    }
    return true;
}

}  // namespace

FramesView::FramesView(const std::string& serverName) {
    const std::optional<uint32_t> generation = client::CurrentGeneration(serverName);
    if (!generation) return;
    mapping = platform::OpenMappingObject(
        lib::GenerationName(serverName + lib::kFramesSuffix, *generation).c_str());
    if (mapping == nullptr) return;
    block = static_cast<lib::FramesBlock*>(platform::MapView(mapping, sizeof(lib::FramesBlock)));
    lanesMapping = platform::OpenMappingObject(
        lib::GenerationName(serverName + lib::kLanesSuffix, *generation).c_str());
    if (lanesMapping != nullptr) {
        lanes = static_cast<lib::LanesBlock*>(
            platform::MapView(lanesMapping, sizeof(lib::LanesBlock)));
    }
}

FramesView::~FramesView() {
    if (block != nullptr) platform::UnmapView(block);
    if (mapping != nullptr) platform::CloseHandle(mapping);
    if (lanes != nullptr) platform::UnmapView(lanes);
    if (lanesMapping != nullptr) platform::CloseHandle(lanesMapping);
}

uint32_t FramesView::Sequence(int32_t handle) const {
    return lib::SharedWord(block->slots[handle].sequence).load();
}

uint32_t FramesView::Sleepers(int32_t handle) const {
    uint32_t sleepers = lib::SharedWord(block->slots[handle].sleepers).load();
    if (lanes == nullptr) return sleepers;
    // Adds the sleepers of lanes bound to this handle to those of its slot: 1 on the slot and 2 on
    // its lane give 3.
    for (lib::Lane& lane : lanes->lanes) {
        // The handle the server has bound to the lane.
        if (lib::LaneWord(reinterpret_cast<uint32_t&>(lane.control.handle)).load() ==
            static_cast<uint32_t>(handle)) {
            sleepers += lib::LaneWord(lane.ring.sleepers).load();
        }
    }
    return sleepers;
}

bool FramesView::WaitForSleeper(int32_t handle) const {
    return WaitUntil([&] { return Sleepers(handle) != 0; });
}

bool FramesView::WaitForFrames(int32_t handle, uint32_t since, uint32_t count) const {
    // Unsigned subtraction survives a wrap of the counter: from 0xFFFFFFFE to 1 is 3 frames.
    return WaitUntil([&] { return Sequence(handle) - since >= count; });
}

}  // namespace test
