/*
 * Brings the call server up, serves its waiting calls and takes it down again. StartServer fills
 * the function table first; publishing then runs as a callback inside the server's own start, and
 * only afterwards are the wait set, clients and ports wired to what was published. Remote
 * functions reach this state through `tables`, which is updated as parts come and go. StopServer
 * undoes the wiring before it destroys the objects behind it.
 */
#include "host/server_host.h"

#include <cstdio>
#include <string>

#include "base/exception.h"
#include "base/log.h"
#include "wire/args.h"
#include "wire/call_block.h"

// Every port and client has its record in the statistics segment.
static_assert(kMaxClients == lib::kStatisticsClients);
static_assert(kMaxPorts == lib::kStatisticsPorts);
static_assert(SerialPort::kNameSize == lib::kStatisticsPortNameSize);

namespace {

// Generations tried before the server gives up: each one skipped is a name that a process holds.
constexpr uint32_t kGenerationAttempts = 64;

}  // namespace

void ServerHost::PublishGeneration() {
    generation =
        OwningPtr<lib::PublishedGeneration>(new lib::PublishedGeneration(lib::kServerName));
    // If Next gives 7 and the lanes of 7 are held, the loop goes on to 8, and the frames signals
    // made for 7 are replaced by those of 8. All three objects thus end up with the same number.
    uint32_t next = generation->Next();
    for (uint32_t attempt = 0; attempt < kGenerationAttempts; ++attempt, ++next) {
        frameSignals = lib::FrameSignals::Create(lib::kServerName, next);
        if (frameSignals.Get() == nullptr) continue;
        lanesPublisher = lib::LanesPublisher::Create(lib::kServerName, next);
        if (lanesPublisher.Get() == nullptr) continue;
        statisticsHolder = lib::StatisticsPublisher::Create(lib::kServerName, next);
        if (statisticsHolder.Get() == nullptr) continue;
        // Named only once all three exist, so the record never points to a generation that is
        // partly made.
        generation->Publish(next);
        tables.generation = next;
        return;
    }
    // Thrown inside Start, this takes the call block away again and lets go of ServerAlive before
    // it reaches the caller.
    throw exception(
        std::string("Other processes hold the names of ") + std::to_string(kGenerationAttempts) +
        " generations of " + lib::kServerName +
        "::Frames-N, ::Lanes-N and ::Statistics-N. End them, then start the server again.");
}

bool ServerHost::StartServer() {
    serverHolder = OwningPtr<lib::IPCServer>(new lib::IPCServer(lib::kServerName));
    // All functions go in before Start: it sizes the call block after the largest block, and a
    // running server takes no more. An id that this server does not serve (an entry without a
    // handler) stays out: its calls end with status 3.
    for (const lib::IPCFunction& function : RemoteFunctions(tables)) {
        if (function.handler != nullptr) serverHolder->AddFunction(function);
    }
    // Clients that find the server running find its frames signals, statistics and write
    // events too.
    const bool started = serverHolder->Start([this] {
        PublishGeneration();
        PublishWrittenEvents();
    });
    // Start returns false before it runs the callback, so nothing has been published here and
    // `lanesPublisher` is still empty.
    if (!started) {
        Log(Priority::Warning, "Another server is already running. Aborting.\n");
        return false;
    }
    waitSet.Add(serverHolder->CallEventHandle(), /*busyAfterSignal=*/true);
    lanes = OwningPtr<ServerLanes>(new ServerLanes(*lanesPublisher, tables));
    tables.lanes = lanes.Get();
    waitSet.Add(lanesPublisher->Doorbell(), /*busyAfterSignal=*/true);
    ConnectClientSignals();
    CountInStatistics();
    return true;
}

bool ServerHost::ServeCalls() {
    // A zero timeout only polls the Call event. The lanes are served in a statement of their own,
    // so a call found here does not skip their round.
    const bool called = serverHolder->ProcessCall(std::chrono::milliseconds(0));
    const bool laneCalled = lanes->Serve(*serverHolder);
    lanes->SweepIfDue();
    return called || laneCalled;
}

void ServerHost::PublishWrittenEvents() {
    for (uint32_t slot = 0; slot < kMaxClients; ++slot) {
        const std::string name =
            std::string(lib::kServerName) + kWrittenSuffix + std::to_string(slot);
        writtenEvents[slot] = OwningPtr<lib::Event>(new lib::Event(name.c_str()));
        // The name may open an event that another process still holds, perhaps set; a leftover
        // signal would report a write that has not ended.
        writtenEvents[slot]->Reset();
    }
}

void ServerHost::ConnectClientSignals() {
    static_assert(kMaxClients == lib::kFrameSlots);
    for (uint32_t slot = 0; slot < lib::kFrameSlots; ++slot) {
        clientSignals[slot].signals = frameSignals.Get();
        clientSignals[slot].waitSet = &waitSet;
        clientSignals[slot].client = &clientTable[slot];
        clientSignals[slot].slot = slot;
        // Connected after its fields are filled, since raising the signal follows these pointers.
        clientTable[slot].SignalWith(&clientSignals[slot]);
        writeSignals[slot].event = writtenEvents[slot]->GetHandle();
        clientTable[slot].Outgoing().ended = &writeSignals[slot];
    }
}

void ServerHost::CountInStatistics() {
    lib::StatisticsSegment& segment = statisticsHolder->Segment();
    serverHolder->CountCallsIn(segment.server);
    tables.statistics = &segment.server;
    for (size_t i = 0; i < static_cast<size_t>(kMaxClients); ++i) {
        clientTable[i].Queue().CountIn(segment.clients[i]);
    }
    for (size_t i = 0; i < static_cast<size_t>(kMaxPorts); ++i) {
        portTable[i].CountIn(segment.ports[i]);
    }
}

void ServerHost::StopServer() {
    if (serverHolder.Get() != nullptr) waitSet.Remove(serverHolder->CallEventHandle());
    if (lanesPublisher.Get() != nullptr) waitSet.Remove(lanesPublisher->Doorbell());
    tables.lanes = nullptr;
    lanes = OwningPtr<ServerLanes>();
    // The clients' signals hold plain pointers and handles, so they are disconnected before the
    // events and frames signals go. The statistics stay, because ports and clients still count
    // into them.
    for (Client& client : clientTable) {
        client.SignalWith(nullptr);
        client.Outgoing().ended = nullptr;
    }
    for (OwningPtr<lib::Event>& event : writtenEvents) event = OwningPtr<lib::Event>();
    serverHolder = OwningPtr<lib::IPCServer>();
    lanesPublisher = OwningPtr<lib::LanesPublisher>();
    frameSignals = OwningPtr<lib::FrameSignals>();
    generation = OwningPtr<lib::PublishedGeneration>();
}

void ServerHost::UseConfiguration(const config::Config& config) {
    std::vector<NamedPort> named;
    for (const config::Port& port : config.ports) {
        named.push_back(NamedPort{
            port.name, port.device,
            port.baud ? std::optional<int32_t>(static_cast<int32_t>(*port.baud)) : std::nullopt,
            port.framing, config.path});
    }
    // Replaces the whole earlier list, and only once the new one is complete. A port without a
    // baud rate keeps an empty value rather than 0.
    tables.namedPorts = std::move(named);
}
