#include "functions/server_lanes.h"

#include <algorithm>
#include <chrono>
#include <iterator>

namespace {

constexpr std::chrono::seconds kSweepInterval{1};

}  // namespace

ServerLanes::ServerLanes(lib::LanesPublisher& published, ServerTables& serverTables)
    : objects(published), tables(serverTables) {
    std::fill(std::begin(bound), std::end(bound), -1);
    for (uint32_t lane = 0; lane < lib::kLaneCount; ++lane) {
        rings[lane].Place(&objects.LaneAt(lane), objects.FramesEvent(lane));
    }
}

ServerLanes::~ServerLanes() {
    for (int32_t handle : bound) {
        if (handle >= 0) GetClient(tables.clientTable, handle)->UseRing(nullptr);
    }
}

bool ServerLanes::Serve(lib::IPCServer& server) {
    if (!objects.TakeDoorbell()) return false;
    for (int32_t handle : bound) {
        if (handle >= 0) GetClient(tables.clientTable, handle)->RefillRing();
    }
    objects.CountLook();

    bool served = false;
    const uint32_t first = nextLane;
    for (uint32_t step = 0; step < lib::kLaneCount; ++step) {
        const uint32_t lane = (first + step) % lib::kLaneCount;
        tables.callLane = lane;
        const bool called = server.ProcessLaneCall(objects.LaneAt(lane));
        tables.callLane.reset();
        if (!called) continue;
        objects.SetReturn(lane);
        nextLane = (lane + 1) % lib::kLaneCount;
        served = true;
    }
    return served;
}

void ServerLanes::SweepIfDue() {
    if (std::all_of(std::begin(bound), std::end(bound), [](int32_t h) { return h < 0; })) return;
    const platform::SteadyClock::time_point now = platform::SteadyClock::now();
    if (lastSweep && now - *lastSweep < kSweepInterval) return;
    SweepOwners();
}

bool ServerLanes::SweepOwners() {
    lastSweep = platform::SteadyClock::now();
    bool freed = false;
    for (uint32_t lane = 0; lane < lib::kLaneCount; ++lane) {
        if (bound[lane] >= 0 && objects.OwnerGone(lane)) {
            Release(lane);
            freed = true;
        }
    }
    return freed;
}

void ServerLanes::Release(uint32_t lane) {
    const int32_t handle = bound[lane];
    if (handle < 0) return;
    if (Client* client = FindClient(tables.clientTable, handle)) {
        DisconnectClient(tables, *client);  // unbinds the lane
    } else {
        Unbind(handle);
    }
}

void ServerLanes::Bind(uint32_t lane, int32_t handle) {
    bound[lane] = handle;
    Client* client = GetClient(tables.clientTable, handle);
    rings[lane].Reset(handle, client->Notices());
    client->UseRing(&rings[lane]);
}

void ServerLanes::Unbind(int32_t handle) {
    for (uint32_t lane = 0; lane < lib::kLaneCount; ++lane) {
        if (bound[lane] != handle) continue;
        bound[lane] = -1;
        GetClient(tables.clientTable, handle)->UseRing(nullptr);
        rings[lane].Reset(-1);
    }
}
