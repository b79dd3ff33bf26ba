#pragma once
// One write to a port: its bytes and where it stands. A client keeps one (Client::Outgoing); its
// port takes it into its queue of writes, sends the writes one after the other in the order they
// came, and raises the write's signal when it ends. Nothing waits for it meanwhile.

#include <cstdint>
#include <vector>

#include "ports/queue_signal.h"

class OutgoingWrite {
  public:
    // As the remote functions report it (WriteStatusArgs::state).
    enum class State : uint8_t {
        None = 0,        // no write since the client connected
        Pending = 1,     // queued, or going out
        Done = 2,        // every byte has gone out
        GivenUp = 3,     // the device took nothing for too long: the rest was discarded
        DeviceGone = 4,  // the port's device went away: the write (or its rest) was discarded
    };

    std::vector<unsigned char> bytes;
    State state = State::None;
    // Whether its bytes count in the port's bytesWritten once they have gone out.
    bool counted = true;
    // Raised when the write ends (Done, GivenUp, DeviceGone, or dropped by a disconnect); null:
    // nothing.
    QueueSignal* ended = nullptr;
};
