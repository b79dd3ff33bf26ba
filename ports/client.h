#pragma once
// The clients: connection handles that remote callers name by their index in the client table.
// A client is a passive queue: the port it is attached to fills it (SerialPort::FanOut), and
// ReadForClient (client_read.h) empties it.

#include <cstdint>
#include <span>

#include "ports/frame_ring.h"
#include "ports/outgoing_write.h"
#include "ports/packet_queue.h"
#include "ports/queue_signal.h"
#include "wire/limits.h"

class SerialPort;

class Client {
  public:
    Client() = default;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool IsFree() const { return port == nullptr; }
    SerialPort* GetPort() const { return port; }
    // Sets the port (null frees the client), empties the queue, forgets the last write (the
    // port must have dropped a pending one: SerialPort::DropWrite) and its losses, and stops
    // using a frame ring.
    // Called by SerialPort::Attach when it registers the client and by SerialPort::Detach.
    void AttachTo(SerialPort* newPort);
    // The one way a received frame enters the client's queue; takes its own reference, moves
    // what fits into the client's frame ring, if it has one, and raises the client's signal.
    void Enqueue(const PacketRef& packet) {
        if (ring != nullptr) ring->BeforeEnqueue(queue, *packet);
        queue.Enqueue(packet);
        if (ring != nullptr) ring->Fill(queue);
        if (signal != nullptr) signal->Raise();
    }
    // The frame ring that takes the client's frames from now on (null: none, the queue alone);
    // the caller has reset it. Outlives its use here or is taken away (null) first.
    void UseRing(FrameRing* frameRing) { ring = frameRing; }
    // True while the client's frames go into a ring that is still usable: its reader takes them
    // without calls.
    bool ReadsFromRing() const { return ring != nullptr && ring->IsUsable(); }
    // Reclaims what the client took from its ring and refills it from the queue (a look at the
    // ring: its reader has made room, or asks for fresh counts). Nothing without a ring.
    void RefillRing() {
        if (ring != nullptr) ring->Fill(queue);
    }
    // The signal raised for every packet queued from now on (null: none). Outlives the client
    // or is taken away (null) first.
    void SignalWith(QueueSignal* queueSignal) { signal = queueSignal; }
    // The client's port changed state (its device went, `lost`, or came back, or its rate
    // changed): the client's notice count goes up by 1 and its frames signal and its ring, if
    // any, tell the outside (QueueSignal::Notice, FrameRing::Notice). Never throws.
    void Notice(bool lost);
    // Notices since the server started: the count goes on across the handle's connections.
    uint32_t Notices() const { return notices; }
    // Times its port's device went away since the client was attached.
    uint32_t Losses() const { return losses; }
    // The client's next packet from its queue, or empty when none waits.
    PacketRef Dequeue() { return queue.Dequeue(); }

    PacketQueue& Queue() { return queue; }
    // The client's write: at most one at a time, in its port's queue of writes while Pending.
    OutgoingWrite& Outgoing() { return outgoing; }

  private:
    SerialPort* port = nullptr;
    PacketQueue queue;
    OutgoingWrite outgoing;
    QueueSignal* signal = nullptr;
    FrameRing* ring = nullptr;
    uint32_t notices = 0;
    uint32_t losses = 0;
};

// The client table is the server's (ServerHost::clientTable); these look into the one given.
// Index of the first free client, or -1 when all are attached.
int32_t FindFreeClient(std::span<const Client> table);
// The client at `index`, which must lie in the table (not checked).
Client* GetClient(std::span<Client> table, int32_t index);
// The client at `index` when the index is in the table and the client is attached; null
// otherwise. For handles that come from other processes.
Client* FindClient(std::span<Client> table, int32_t index);
