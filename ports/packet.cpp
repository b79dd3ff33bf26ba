#include "ports/packet.h"

void Packet::Release() {
    if (--refCount == 0) delete this;
}

bool IsAlwaysDeliveredType(unsigned char type) {
    return type == 0x0D || type == 0x21 || type == 0x22 || type == 0x39;
}

bool Packet::IsAlwaysDelivered() const {
    return Length() >= 2 && IsAlwaysDeliveredType(bytes[1]);
}

PacketQueue::~PacketQueue() {
    Reset();
}

void PacketQueue::Enqueue(Packet* packet) {
    packet->Retain();
    if (!packet->IsAlwaysDelivered()) {
        // The mark is seen by every queue holding the older packet; each of them also receives
        // this newer one, because a port hands every frame to all of its clients at once.
        if (latest != nullptr) latest->MarkSuperseded();
        latest = packet;
    }
    entries.push_back(packet);
}

Packet* PacketQueue::Dequeue() {
    while (!entries.empty()) {
        Packet* packet = entries.front();
        entries.pop_front();
        if (packet->IsSuperseded()) {
            packet->Release();
            continue;
        }
        if (packet == latest) latest = nullptr;
        return packet;
    }
    return nullptr;
}

void PacketQueue::Reset() {
    while (!entries.empty()) {
        Packet* packet = entries.front();
        entries.pop_front();
        packet->Release();
    }
    latest = nullptr;
}
