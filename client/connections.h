#pragma once
// Connecting and disconnecting a handle, in a lane of its own where the server offers a free one
// (else through the shared call block), and quorvel_wake. The caller's arguments have been
// checked.

#include <cstddef>
#include <cstdint>

#include "client/session.h"
#include "quorvel.h"

namespace client {

// Connects with ConnectWhy where the server has it, and then fills in `*why` (when not null);
// with Connect on an older server (which refuses ConnectWhy: the channel remembers that of it),
// whose failures have reason QUORVEL_REASON_UNKNOWN.
quorvel_error Connect(quorvel_client& client, const char* portName, size_t nameLength,
                      int32_t baudRate, int32_t* handle, quorvel_connect_failure* why);

quorvel_error Disconnect(quorvel_client& client, int32_t handle);

// Ends the reads of `handle` asleep in this process, or the next one that would sleep (see
// Wakes).
void Wake(quorvel_client& client, int32_t handle);

}  // namespace client
