#include "ports/packet_queue.h"

#include <initializer_list>
#include <iterator>

PacketQueue::~PacketQueue() {
    Reset();
}

Packet* PacketQueue::Remove(Entries::iterator entry) {
    Packet* packet = *entry;
    if (latest != nullptr && entry == latestEntry) latest = nullptr;
    if (packet->IsAlwaysDelivered()) --alwaysDelivered;
    entries.erase(entry);
    return packet;
}

void PacketQueue::DropOldestAlwaysDelivered() {
    // Only coalescible entries can stand in front of it: `latest`, and superseded ones that
    // another queue marked and this one has not reached yet.
    for (auto entry = entries.begin(); entry != entries.end(); ++entry) {
        if ((*entry)->IsAlwaysDelivered()) {
            Remove(entry)->Release();
            ++dropped;
            return;
        }
    }
}

void PacketQueue::Enqueue(Packet* packet) {
    lib::StatisticsUpdate update(*statistics);
    update.Add(statistics->received);
    packet->Retain();
    if (packet->IsAlwaysDelivered()) {
        if (alwaysDelivered >= kMaxAlwaysDelivered) {
            DropOldestAlwaysDelivered();
            update.Add(statistics->dropped);
        }
        entries.push_back(packet);
        ++alwaysDelivered;
    } else {
        if (latest != nullptr) {
            // The mark is seen by every queue holding the older packet; each of them also
            // receives this newer one, because a port hands every frame to all of its clients at
            // once, and drops the older one then. This queue lets it go now: it will never
            // deliver it.
            latest->MarkSuperseded();
            Remove(latestEntry)->Release();
            update.Add(statistics->superseded);
        }
        entries.push_back(packet);
        latest = packet;
        latestEntry = std::prev(entries.end());
    }
    update.Set(statistics->queued, uint64_t{entries.size()});
}

Packet* PacketQueue::Dequeue() {
    if (entries.empty()) return nullptr;
    lib::StatisticsUpdate update(*statistics);
    Packet* found = nullptr;
    while (found == nullptr && !entries.empty()) {
        Packet* packet = Remove(entries.begin());
        if (packet->IsSuperseded()) {
            packet->Release();
            update.Add(statistics->superseded);
        } else {
            found = packet;
            update.Add(statistics->delivered);
        }
    }
    update.Set(statistics->queued, uint64_t{entries.size()});
    return found;
}

void PacketQueue::Reset() {
    while (!entries.empty()) Remove(entries.begin())->Release();
    latest = nullptr;
    alwaysDelivered = 0;
    dropped = 0;
    lib::StatisticsUpdate update(*statistics);
    for (uint64_t* counter : {&statistics->queued, &statistics->received, &statistics->delivered,
                              &statistics->superseded, &statistics->dropped}) {
        update.Set(*counter, uint64_t{0});
    }
}
