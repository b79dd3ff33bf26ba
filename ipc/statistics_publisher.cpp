/*
 * Makes the named mapping for one generation and turns it into a readable statistics segment.
 * Create settles whether the name is free and hands the new handle to the constructor, which maps
 * the view, seals the mapping and then fills in the header. A taken name yields an empty holder,
 * so the caller can try another generation, while a failed map or seal throws.
 */
#include "ipc/statistics_publisher.h"

#include <string>
#include <utility>

#include "base/exception.h"
#include "platform/clock.h"
#include "wire/generation.h"

namespace lib {

namespace {

void InitializeHeader(StatisticsSegment& segment) {
    StatisticsHeader& header = segment.header;
    header.version = kStatisticsVersion;
    header.size = sizeof(StatisticsSegment);
    header.portCount = kStatisticsPorts;
    header.clientCount = kStatisticsClients;
    // Offsets and entry sizes are taken from the compiled structs, so they follow any change of
    // layout.
    header.serverOffset = offsetof(StatisticsSegment, server);
    header.portsOffset = offsetof(StatisticsSegment, ports);
    header.clientsOffset = offsetof(StatisticsSegment, clients);
    header.portSize = sizeof(PortStatistics);
    header.clientSize = sizeof(ClientStatistics);
    // The mapping starts zeroed, which would leave every client entry naming port 0.
    for (ClientStatistics& client : segment.clients) client.port = -1;
    segment.server.processId = platform::CurrentProcessId();
    segment.server.started = platform::WallClockMicroseconds();
    // Last: a reader that finds the magic finds the rest.
    std::atomic_ref<uint32_t>(header.magic).store(kStatisticsMagic, std::memory_order_release);
}

}  // namespace

OwningPtr<StatisticsPublisher> StatisticsPublisher::Create(const char* serverName,
                                                           uint32_t generation) {
    const std::string name =
        GenerationName(std::string(serverName) + kStatisticsSuffix, generation);
    bool alreadyExists = false;
    platform::UniqueHandle mapping(
        platform::CreateMappingObject(name.c_str(), sizeof(StatisticsSegment), &alreadyExists));
    // Never another process's mapping: it is neither reused nor touched. A name that cannot be
    // had (an object of another kind made under it) counts as taken too.
    if (!mapping || alreadyExists) return OwningPtr<StatisticsPublisher>();
    return OwningPtr<StatisticsPublisher>(new StatisticsPublisher(std::move(mapping)));
}

StatisticsPublisher::StatisticsPublisher(platform::UniqueHandle created)
    : mapping(std::move(created)) {
    segment = static_cast<StatisticsSegment*>(
        platform::MapView(mapping.Get(), sizeof(StatisticsSegment)));
    if (segment == nullptr || !platform::SealMapping(mapping.Get())) {
        // The destructor does not run when a constructor throws, so the view is released here; the
        // mapping member closes its own handle.
        if (segment != nullptr) platform::UnmapView(segment);
        throw exception("Failed to publish the statistics.");
    }
    // Runs after the seal, so a segment that could not be sealed never shows the magic.
    InitializeHeader(*segment);
}

StatisticsPublisher::~StatisticsPublisher() {
    platform::UnmapView(segment);
}

}  // namespace lib
