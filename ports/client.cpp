/*
 * Keeps a client's per-connection state and finds clients in a table, where a null port marks a
 * free slot.
 */
#include "ports/client.h"

void Client::AttachTo(SerialPort* newPort) {
    port = newPort;
    // Unlike the ring, the signal stays set across connections until SignalWith changes it.
    ring = nullptr;
    losses = 0;
    queue.Reset();
    // A new connection starts with no write (the port has dropped any of the old one).
    outgoing.state = OutgoingWrite::State::None;
    // Swapping with an empty temporary releases the capacity too, which clear() would keep.
    std::vector<unsigned char>().swap(outgoing.bytes);
}

void Client::Notice(bool lost) {
    ++notices;
    if (lost) ++losses;
    // Both get the count already raised: the first notice passes on 1.
    if (ring != nullptr) ring->Notice(notices);
    if (signal != nullptr) signal->Notice(notices);
}

int32_t FindFreeClient(std::span<const Client> table) {
    for (size_t index = 0; index < table.size(); ++index) {
        if (table[index].IsFree()) return static_cast<int32_t>(index);
    }
    return -1;
}

Client* GetClient(std::span<Client> table, int32_t index) {
    return &table[static_cast<size_t>(index)];
}

Client* FindClient(std::span<Client> table, int32_t index) {
    if (index < 0 || static_cast<size_t>(index) >= table.size()) return nullptr;
    Client* client = &table[static_cast<size_t>(index)];
    return client->IsFree() ? nullptr : client;
}
