/*
 * Takes one snapshot of the server's statistics and counts the client records not connected, so
 * the number may soon be stale.
 */
#include "net/handles.h"

namespace net {

HandleCount FreeHandles() {
    HandleCount count;
    quorvel_statistics_snapshot snapshot{};
    snapshot.size = sizeof snapshot;
    count.error = quorvel_statistics(&snapshot);
    if (count.error != QUORVEL_OK) return count;
    for (const quorvel_client_statistics& record : snapshot.clients) {
        if (record.connected == 0) ++count.free;
    }
    return count;
}

}  // namespace net
