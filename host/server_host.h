#pragma once
// The server's state, owned by one object that `main` builds: the statistics segment, the wait
// set, the client and port tables and the call server. The members are built in this order and
// destroyed in the reverse one: the server goes first, then the ports, then the clients, and the
// statistics that they count into last.

#include "base/owning_ptr.h"
#include "config/config.h"
#include "functions/remote_functions.h"
#include "functions/server_lanes.h"
#include "host/handle_set.h"
#include "ipc/frame_signals.h"
#include "ipc/ipc_server.h"
#include "ipc/lanes_publisher.h"
#include "ipc/published_generation.h"
#include "ipc/statistics_publisher.h"
#include "ports/client.h"
#include "ports/serial_port.h"

class ServerHost {
  public:
    ServerHost() = default;
    ServerHost(const ServerHost&) = delete;
    ServerHost& operator=(const ServerHost&) = delete;

    // Creates the server under kServerName, registers the remote functions and starts it, with
    // the frames signals (wire/frames_block.h), the lanes (wire/lanes.h) and the statistics
    // segment published under a generation of their own (wire/generation.h); its Call event and
    // the lanes' doorbell join waitSet, every client raises its frames signal from then on, and
    // the server, the ports and the clients count into the statistics. False (after saying so)
    // when another server already runs. Exceptions pass through.
    bool StartServer();
    // Serves what calls are waiting: one of the call block and one round of the lanes (see
    // ServerLanes::Serve), and looks for lanes whose owners have gone when that is due. True when
    // a call was served.
    bool ServeCalls();
    // Takes the Call event and the doorbell out of waitSet and destroys the server, the lanes and
    // the frames signals. Ports stay as they are.
    void StopServer();
    // The ports of the configuration file, by name, with their pins, for the connects from now
    // on: open ports keep what they opened with until their last client leaves.
    void UseConfiguration(const config::Config& config);

    // The statistics segment, empty until StartServer.
    OwningPtr<lib::StatisticsPublisher> statisticsHolder;
    // The record that names the generation of the statistics and the frames signals.
    OwningPtr<lib::PublishedGeneration> generation;
    HandleSet waitSet;
    Client clientTable[kMaxClients];
    SerialPort portTable[kMaxPorts];
    // What the remote functions work on; refers to the three members above.
    ServerTables tables{clientTable, portTable, waitSet};
    // The one call server, empty until StartServer and again after StopServer.
    OwningPtr<lib::IPCServer> serverHolder;
    // Published with the server: client i raises slot i.
    OwningPtr<lib::FrameSignals> frameSignals;
    // Published with the server: set when the write of client i ends ("::Written<i>").
    OwningPtr<lib::Event> writtenEvents[kMaxClients];
    // Published with the server: the lanes' objects, and how the server serves them.
    OwningPtr<lib::LanesPublisher> lanesPublisher;
    OwningPtr<ServerLanes> lanes;

  private:
    // Publishes the frames signals, the lanes and the statistics segment under the first
    // generation whose names no process holds, and names it in `generation`.
    void PublishGeneration();
    // Publishes the write-ended events, not set.
    void PublishWrittenEvents();
    // Every client raises its frames signal and its write-ended event from now on.
    void ConnectClientSignals();
    // The server, the ports and the clients count into the statistics segment from now on.
    void CountInStatistics();

    // The queue signal of one client: its slot of frameSignals. A sleeper it wakes calls
    // within microseconds (unless it reads from a ring, without calls): the wait set watches for
    // that call before it sleeps.
    struct ClientSignal final : QueueSignal {
        lib::FrameSignals* signals = nullptr;
        HandleSet* waitSet = nullptr;
        const Client* client = nullptr;
        uint32_t slot = 0;
        void Raise() override {
            if (signals->Raise(slot) && !client->ReadsFromRing()) waitSet->ExpectCall();
        }
        void Notice(uint32_t count) override { signals->Notice(slot, count); }
    };
    ClientSignal clientSignals[kMaxClients];
    // The write-ended signal of one client: its event of writtenEvents.
    struct WriteSignal final : QueueSignal {
        platform::Handle event = nullptr;
        void Raise() override { platform::SetEvent(event); }
    };
    WriteSignal writeSignals[kMaxClients];
};
