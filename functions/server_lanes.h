#pragma once
// The lanes as the server serves them (wire/lanes.h): which connection each lane is bound to,
// its frame ring, the calls posted in it, and the lanes whose owners have gone.
//
// A lane is bound by a Connect posted in it and unbound when its handle is disconnected, by any
// path. While bound, the calls of the lane may name its handle alone (the remote functions check
// that through ServerTables::callLane), and the handle's frames go into the lane's ring.

#include <cstdint>
#include <optional>

#include "functions/remote_functions.h"
#include "ipc/ipc_server.h"
#include "ipc/lanes_publisher.h"
#include "platform/clock.h"
#include "ports/frame_ring.h"
#include "wire/lanes.h"

class ServerLanes {
  public:
    // Over the published `objects`, for the clients of `tables`; every lane unbound. Both
    // outlive this object.
    ServerLanes(lib::LanesPublisher& objects, ServerTables& tables);
    // Takes every ring away from its client (the handles stay connected).
    ~ServerLanes();
    ServerLanes(const ServerLanes&) = delete;
    ServerLanes& operator=(const ServerLanes&) = delete;

    // The main loop's turn of the lanes. When the doorbell rang: resets it, reclaims and refills
    // every bound ring (then counts the look in the header), and serves one round: every lane
    // whose call is posted, one call each, in turn from the lane after the last one served.
    // True when a call was served.
    bool Serve(lib::IPCServer& server);
    // Looks for lanes whose owners have gone (SweepOwners), at most once a second: for the main
    // loop, whenever it is awake anyway.
    void SweepIfDue();
    // Every bound lane whose owner mutex nobody holds any more is unbound and its handle
    // disconnected as Disconnect would. True when a handle was freed.
    bool SweepOwners();

    // The handle bound to `lane`, -1 when none.
    int32_t BoundHandle(uint32_t lane) const { return bound[lane]; }
    // Frees the lane for a Connect posted in it: the handle it is still bound to (left by an
    // owner that died) is disconnected first.
    void Release(uint32_t lane);
    // Binds the lane, released, to the client `handle`, just connected: its ring starts afresh
    // and takes the client's frames from now on.
    void Bind(uint32_t lane, int32_t handle);
    // The handle has been disconnected: the lane bound to it, if any, is unbound.
    void Unbind(int32_t handle);

  private:
    lib::LanesPublisher& objects;
    ServerTables& tables;
    FrameRing rings[lib::kLaneCount];
    int32_t bound[lib::kLaneCount];
    uint32_t nextLane = 0;  // where the next round starts
    std::optional<platform::SteadyClock::time_point> lastSweep;
};
