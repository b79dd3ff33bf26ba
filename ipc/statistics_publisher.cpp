#include "ipc/statistics_publisher.h"

#include <string>

#include "base/exception.h"
#include "platform/clock.h"

namespace lib {

namespace {

// A reader holds the mapping only for the moment of one copy; a new server waits that long.
constexpr uint32_t kCreateAttempts = 40;
constexpr uint32_t kCreatePauseMs = 50;

void InitializeHeader(StatisticsSegment& segment) {
    StatisticsHeader& header = segment.header;
    header.version = kStatisticsVersion;
    header.size = sizeof(StatisticsSegment);
    header.portCount = kStatisticsPorts;
    header.clientCount = kStatisticsClients;
    header.serverOffset = offsetof(StatisticsSegment, server);
    header.portsOffset = offsetof(StatisticsSegment, ports);
    header.clientsOffset = offsetof(StatisticsSegment, clients);
    header.portSize = sizeof(PortStatistics);
    header.clientSize = sizeof(ClientStatistics);
    for (ClientStatistics& client : segment.clients) client.port = -1;
    segment.server.processId = platform::CurrentProcessId();
    segment.server.started = platform::WallClockMicroseconds();
    // Last: a reader that finds the magic finds the rest.
    std::atomic_ref<uint32_t>(header.magic).store(kStatisticsMagic, std::memory_order_release);
}

}  // namespace

StatisticsPublisher::StatisticsPublisher(const char* serverName) {
    const std::string name = std::string(serverName) + kStatisticsSuffix;
    for (uint32_t attempt = 0; !mapping; ++attempt) {
        bool alreadyExists = false;
        mapping.Reset(
            platform::CreateMappingObject(name.c_str(), sizeof(StatisticsSegment), &alreadyExists));
        // Never another process's mapping: it is neither reused nor touched.
        if (alreadyExists) mapping.Reset();
        if (!mapping) {
            if (attempt + 1 == kCreateAttempts) {
                throw exception("Statistics object already exists or cannot be made.");
            }
            platform::Sleep(kCreatePauseMs);
        }
    }
    segment = static_cast<StatisticsSegment*>(
        platform::MapView(mapping.Get(), sizeof(StatisticsSegment)));
    if (segment == nullptr || !platform::SealMapping(mapping.Get())) {
        if (segment != nullptr) platform::UnmapView(segment);
        throw exception("Failed to publish the statistics.");
    }
    InitializeHeader(*segment);
}

StatisticsPublisher::~StatisticsPublisher() {
    platform::UnmapView(segment);
}

}  // namespace lib
