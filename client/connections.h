#pragma once
// Connecting and disconnecting a handle, in a lane of its own where the server offers a free one
// (else through the shared call block), and quorvel_wake. The caller's arguments have been
// checked.

#include <cstddef>
#include <cstdint>

#include "client/session.h"
#include "quorvel.h"
#include "wire/framing.h"

namespace client {

// Connects with ConnectWith in `framing` where the server has it, and then fills in `*why` (when
// not null). A server older than that (which refuses ConnectWith: the channel remembers that of
// it) serves frames only: a connect in another mode fails with reason
// QUORVEL_REASON_FRAMING_MISMATCH, one in frames goes by ConnectWhy, and on a server older
// still (which refuses that too) by Connect, whose failures have reason QUORVEL_REASON_UNKNOWN.
quorvel_error Connect(quorvel_client& client, const char* portName, size_t nameLength,
                      int32_t baudRate, Framing framing, int32_t* handle,
                      quorvel_connect_failure* why);

quorvel_error Disconnect(quorvel_client& client, int32_t handle);

// Ends the reads of `handle` asleep in this process, or the next one that would sleep (see
// Wakes).
void Wake(quorvel_client& client, int32_t handle);

}  // namespace client
