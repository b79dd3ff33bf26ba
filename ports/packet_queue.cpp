#include "ports/packet_queue.h"

#include <initializer_list>
#include <iterator>
#include <utility>

PacketRef PacketQueue::Remove(Entries::iterator entry) {
    PacketRef packet = std::move(*entry);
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
            Remove(entry);
            ++dropped;
            return;
        }
    }
}

void PacketQueue::Enqueue(const PacketRef& packet) {
    lib::StatisticsUpdate update(*statistics);
    update.Add(statistics->received);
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
            Remove(latestEntry);
            update.Add(statistics->superseded);
        }
        entries.push_back(packet);
        latest = packet.Get();
        latestEntry = std::prev(entries.end());
    }
    update.Set(statistics->queued, QueuedCount());
}

PacketRef PacketQueue::Dequeue() {
    return Take(/*passOn=*/false);
}

PacketRef PacketQueue::PassOn() {
    return Take(/*passOn=*/true);
}

PacketRef PacketQueue::Take(bool passOn) {
    if (entries.empty()) return PacketRef();
    lib::StatisticsUpdate update(*statistics);
    PacketRef found;
    while (!found && !entries.empty()) {
        PacketRef packet = Remove(entries.begin());
        if (packet->IsSuperseded()) {
            update.Add(statistics->superseded);
        } else {
            found = std::move(packet);
            if (passOn) {
                ++passedOn;
            } else {
                update.Add(statistics->delivered);
            }
        }
    }
    update.Set(statistics->queued, QueuedCount());
    return found;
}

void PacketQueue::SettlePassedOn(uint64_t delivered, uint64_t superseded) {
    if (delivered == 0 && superseded == 0) return;
    passedOn -= delivered + superseded;
    lib::StatisticsUpdate update(*statistics);
    update.Add(statistics->delivered, delivered);
    update.Add(statistics->superseded, superseded);
    update.Set(statistics->queued, QueuedCount());
}

void PacketQueue::Reset() {
    entries.clear();
    passedOn = 0;
    latest = nullptr;
    alwaysDelivered = 0;
    dropped = 0;
    lib::StatisticsUpdate update(*statistics);
    for (uint64_t* counter : {&statistics->queued, &statistics->received, &statistics->delivered,
                              &statistics->superseded, &statistics->dropped}) {
        update.Set(*counter, uint64_t{0});
    }
}
