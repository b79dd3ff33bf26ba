#include "client/connections.h"

#include <cstdio>
#include <optional>

#include "client/lane_channel.h"
#include "client/ring_reader.h"

namespace client {
namespace {

// A connect (Connect, ConnectWhy or ConnectWith) posted in the lane of `way` (claimed for it),
// which the connection then owns; the claim is given up when the server connects nothing.
template <Request R>
quorvel_error ConnectInLane(quorvel_client& client, uint64_t server, const LaneWay& way, R& request,
                            int32_t baudRate, int32_t* handle) {
    // The server resets the ring for the new connection.
    ResetRingReader(way);
    const quorvel_error error = CallInLane(way, request);
    if (error != QUORVEL_OK) {
        client.channel.Keeper().Release(*way.lanes, way.lane);
        return error;
    }
    *handle = request.Handle();
    client.handles.Connected(*handle, server, static_cast<int32_t>(way.lane));
    client.ports.Connected(client.handles.Current(*handle), baudRate);
    return QUORVEL_OK;
}

// One connect with `request`, in a lane of its own where the server offers a free one, else
// through the shared block. `*server` is the server attached to before the call, and after it
// the one that answered (0: none did).
template <Request R>
quorvel_error ConnectBy(quorvel_client& client, R& request, int32_t baudRate, uint64_t* server,
                        int32_t* handle) {
    LaneWay way;
    if (const quorvel_error error = client.channel.LanesForConnect(server, &way);
        error != QUORVEL_OK) {
        return error;
    }
    if (way.lanes != nullptr) {
        if (const std::optional<uint32_t> lane = client.channel.Keeper().Claim(way.lanes)) {
            way.lane = *lane;
            return ConnectInLane(client, *server, way, request, baudRate, handle);
        }
    }
    // No lane: through the shared block, where any server may answer. The handle belongs to the
    // one that does.
    const quorvel_error result = client.channel.Call(request, 0, server);
    if (result != QUORVEL_OK) return result;
    *handle = request.Handle();
    client.handles.Connected(*handle, *server);
    client.ports.Connected(client.handles.Current(*handle), baudRate);
    return QUORVEL_OK;
}

void Describe(quorvel_connect_failure* why, quorvel_reason reason, const char* text) {
    why->reason = reason;
    why->system_error = 0;
    std::snprintf(why->text, sizeof why->text, "%s", text);
}

}  // namespace

quorvel_error Connect(quorvel_client& client, const char* portName, size_t nameLength,
                      int32_t baudRate, Framing framing, int32_t* handle,
                      quorvel_connect_failure* why) {
    quorvel_connect_failure ignored;
    if (why == nullptr) why = &ignored;
    uint64_t server = 0;
    LaneWay attachedTo;
    quorvel_error error = QUORVEL_ERROR_REFUSED;
    if (const quorvel_error attached = client.channel.LanesForConnect(&server, &attachedTo);
        attached != QUORVEL_OK) {
        error = attached;
    } else if (client.channel.MayConnectWith(server)) {
        ConnectWithRequest request(portName, nameLength, baudRate, framing);
        error = ConnectBy(client, request, baudRate, &server, handle);
        if (error == QUORVEL_ERROR_CONNECT_FAILED) {
            request.Failure(why);
            return error;
        }
        // Refused: a server older than framing modes, which has no such function. It serves
        // frames alone; a connect in that mode goes again the older way, and every later one of
        // this server at once.
        if (error == QUORVEL_ERROR_REFUSED && server != 0) client.channel.NoConnectWith(server);
    }
    if (error == QUORVEL_ERROR_REFUSED && framing != Framing::Frames) {
        std::snprintf(why->text, sizeof why->text,
                      "the server is older than this library and serves only frames, not %s",
                      kFramingNames[static_cast<uint32_t>(framing)]);
        why->reason = QUORVEL_REASON_FRAMING_MISMATCH;
        why->system_error = 0;
        return QUORVEL_ERROR_CONNECT_FAILED;
    }
    if (error == QUORVEL_ERROR_REFUSED && client.channel.MayConnectWhy(server)) {
        ConnectWhyRequest request(portName, nameLength, baudRate);
        error = ConnectBy(client, request, baudRate, &server, handle);
        if (error == QUORVEL_ERROR_CONNECT_FAILED) {
            request.Failure(why);
            return error;
        }
        if (error == QUORVEL_ERROR_REFUSED && server != 0) client.channel.NoConnectWhy(server);
    }
    if (error == QUORVEL_ERROR_REFUSED) {
        ConnectRequest request(portName, nameLength, baudRate);
        error = ConnectBy(client, request, baudRate, &server, handle);
        if (error == QUORVEL_ERROR_CONNECT_FAILED) {
            Describe(why, QUORVEL_REASON_UNKNOWN,
                     "the server does not say why (it is older than this library); its console "
                     "does");
            return error;
        }
    }
    if (error == QUORVEL_OK) {
        Describe(why, QUORVEL_REASON_NONE, "");
    } else {
        Describe(why, QUORVEL_REASON_UNKNOWN, quorvel_error_text(error));
    }
    return error;
}

quorvel_error Disconnect(quorvel_client& client, int32_t handle) {
    // The connection ends first: calls of other threads with it fail from now on, and those
    // under way have been answered. (Given back to the server that answered, the number stands
    // for no server; a handle of a server that has gone stays refused until a connect gives it
    // out again.)
    return client.handles.Disconnect(handle, [&](const Connection& ended, uint64_t* answeredBy) {
        // Its reads asleep wake to find it ended.
        client.channel.WakeReaders(ended.server, handle, ended.lane);
        DisconnectRequest request(handle);
        if (ended.lane < 0) return client.channel.Call(request, ended.server, answeredBy);
        const uint32_t lane = static_cast<uint32_t>(ended.lane);
        const quorvel_error error = client.channel.CallInLane(lane, request, ended.server);
        if (error != QUORVEL_ERROR_SERVER_GONE && error != QUORVEL_ERROR_SYSTEM) {
            *answeredBy = ended.server;
        }
        // The lane goes with the connection, whatever the answer: a lane whose owner has let go
        // of it has its handle disconnected by the server. (Once the channel has let go of the
        // server, it has released its claims already.)
        if (const std::optional<LaneWay> way = client.channel.LaneOf(ended.server, lane)) {
            client.channel.Keeper().Release(*way->lanes, lane);
        }
        return error;
    });
}

void Wake(quorvel_client& client, int32_t handle) {
    client.wakes.Wake(handle);
    const Connection connection = client.handles.Current(handle);
    client.channel.WakeReaders(connection.server, handle, connection.lane);
}

}  // namespace client
