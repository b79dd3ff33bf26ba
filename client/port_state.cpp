#include "client/port_state.h"

#include <memory>
#include <optional>

namespace client {
namespace {

// The call of a PortState request with the connection, in its lane or the shared block.
auto AskWith(quorvel_client& client, const Connection& connection) {
    return [&client, &connection](PortStateRequest& request) {
        return CallWith(client, connection, request);
    };
}

}  // namespace

quorvel_error CheckDevice(quorvel_client& client, const Connection& connection, NoticeWord word,
                          bool inUse, uint32_t* noticed) {
    if (!inUse) return client.ports.Check(connection, word, AskWith(client, connection), noticed);
    return client.ports.Check(
        connection, word,
        [&](PortStateRequest& request) { return CallFor(client, connection, request); }, noticed);
}

quorvel_error PortState(quorvel_client& client, int32_t handle, quorvel_port_info* info) {
    const Connection connection = client.handles.Current(handle);
    // The ways hold the memory the word is in for as long as it is looked at.
    std::optional<LaneWay> way;
    std::shared_ptr<FrameWaiter> waiter;
    NoticeWord word;
    if (connection.lane >= 0) {
        way = client.channel.LaneOf(connection.server, static_cast<uint32_t>(connection.lane));
        if (!way) return QUORVEL_ERROR_SERVER_GONE;
        word = NoticesOf(*way);
    } else if ((waiter = client.channel.HeldFramesOf(connection.server)) != nullptr) {
        word = NoticesOf(*waiter, handle);
    }
    return client.ports.State(connection, word, AskWith(client, connection), info);
}

}  // namespace client
