#include "host/server_host.h"

#include <cstdio>
#include <string>

#include "functions/args.h"

#include "ipc/call_block.h"

// Every port and client has its record in the statistics segment.
static_assert(kMaxClients == lib::kStatisticsClients);
static_assert(kMaxPorts == lib::kStatisticsPorts);
static_assert(SerialPort::kNameSize == lib::kStatisticsPortNameSize);

bool ServerHost::StartServer() {
    serverHolder = OwningPtr<lib::IPCServer>(new lib::IPCServer(lib::kServerName));
    // All functions go in before Start: it sizes the call block after the largest block, and a
    // running server takes no more.
    for (const lib::IPCFunction& function : RemoteFunctions(tables)) {
        serverHolder->AddFunction(function);
    }
    // Clients that find the server running find its frames signals too.
    const bool started = serverHolder->Start([this] {
        frameSignals = OwningPtr<lib::FrameSignals>(new lib::FrameSignals(lib::kServerName));
        for (uint32_t slot = 0; slot < kMaxClients; ++slot) {
            const std::string name =
                std::string(lib::kServerName) + kWrittenSuffix + std::to_string(slot);
            writtenEvents[slot] = OwningPtr<lib::Event>(new lib::Event(name.c_str()));
            writtenEvents[slot]->Reset();
        }
    });
    if (!started) {
        std::printf("Another server is already running. Aborting.\n");
        return false;
    }
    waitSet.Add(serverHolder->CallEventHandle(), /*busyAfterSignal=*/true);
    static_assert(kMaxClients == lib::kFrameSlots);
    for (uint32_t slot = 0; slot < lib::kFrameSlots; ++slot) {
        clientSignals[slot].signals = frameSignals.Get();
        clientSignals[slot].waitSet = &waitSet;
        clientSignals[slot].slot = slot;
        clientTable[slot].SignalWith(&clientSignals[slot]);
        writeSignals[slot].event = writtenEvents[slot]->GetHandle();
        clientTable[slot].Outgoing().ended = &writeSignals[slot];
    }

    statisticsHolder =
        OwningPtr<lib::StatisticsPublisher>(new lib::StatisticsPublisher(lib::kServerName));
    lib::StatisticsSegment& segment = statisticsHolder->Segment();
    serverHolder->CountCallsIn(segment.server);
    tables.statistics = &segment.server;
    for (size_t i = 0; i < static_cast<size_t>(kMaxClients); ++i) {
        clientTable[i].Queue().CountIn(segment.clients[i]);
    }
    for (size_t i = 0; i < static_cast<size_t>(kMaxPorts); ++i) {
        portTable[i].CountIn(segment.ports[i]);
    }
    return true;
}

void ServerHost::StopServer() {
    if (serverHolder.Get() != nullptr) waitSet.Remove(serverHolder->CallEventHandle());
    for (Client& client : clientTable) {
        client.SignalWith(nullptr);
        client.Outgoing().ended = nullptr;
    }
    for (OwningPtr<lib::Event>& event : writtenEvents) event = OwningPtr<lib::Event>();
    serverHolder = OwningPtr<lib::IPCServer>();
    frameSignals = OwningPtr<lib::FrameSignals>();
}
