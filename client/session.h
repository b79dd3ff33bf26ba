#pragma once
// What one quorvel_client holds, and how its calls with a handle reach the server.

#include <cstdint>

#include "client/call_channel.h"
#include "client/handle_table.h"
#include "client/port_states.h"
#include "client/requests.h"
#include "client/wakes.h"
#include "platform/thread_safety.h"
#include "quorvel.h"

struct quorvel_client {
    explicit quorvel_client(const char* serverName) : channel(serverName) {}
    client::CallChannel channel;
    // Per handle, the connection it stands for: the server that gave it to this client (a call
    // with the handle is meant for that server alone) and which of the connections under its
    // number it is.
    client::HandleTable handles;
    // One write per handle at a time: the server takes one, and its event is the handle's.
    platform::Mutex writeLocks[QUORVEL_MAX_HANDLES];
    // quorvel_wake's wakes of the reads of each handle.
    client::Wakes wakes;
    // What is known of each handle's port (quorvel_port_state).
    client::PortStates ports;
};

namespace client {

using Connection = HandleTable::Connection;

// A call with the handle of `connection`, to the server the connection belongs to: in the
// connection's lane when it has one, else through the shared block. The caller holds a use of the
// connection (see HandleTable).
template <Request R>
quorvel_error CallFor(quorvel_client& client, const Connection& connection, R& request) {
    if (connection.lane < 0) return client.channel.Call(request, connection.server);
    return client.channel.CallInLane(static_cast<uint32_t>(connection.lane), request,
                                     connection.server);
}

// A call with the handle of `connection`, made while the connection lasts (see HandleTable): a
// disconnect by another thread waits for it. Once the handle has been disconnected, the call
// ends with QUORVEL_ERROR_DISCONNECTED and reaches no server.
template <Request R>
quorvel_error CallWith(quorvel_client& client, const Connection& connection, R& request) {
    const HandleTable::Use use = client.handles.Enter(connection);
    if (!use) return QUORVEL_ERROR_DISCONNECTED;
    return CallFor(client, connection, request);
}

// The connection that a handle stands for as a caller's call begins, held for all the calls to
// the server that it makes: a disconnect by another thread waits until `use` has gone. Hold it
// only for calls that do not sleep. An empty `use`: the handle was disconnected meanwhile, and
// the caller's call ends with QUORVEL_ERROR_DISCONNECTED without a call.
struct Held {
    Held(quorvel_client& client, int32_t handle)
        : connection(client.handles.Current(handle)), use(client.handles.Enter(connection)) {}

    const Connection connection;
    const HandleTable::Use use;
};

}  // namespace client
