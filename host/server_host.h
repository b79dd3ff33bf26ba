#pragma once
// The server's state, owned by one object that `main` builds: the statistics segment, the wait
// set, the client and port tables and the call server. The members are built in this order and
// destroyed in the reverse one: the server goes first, then the ports, then the clients, and the
// statistics that they count into last.

#include "base/owning_ptr.h"
#include "functions/remote_functions.h"
#include "host/handle_set.h"
#include "ipc/ipc_server.h"
#include "ipc/statistics_publisher.h"
#include "ports/client.h"
#include "ports/serial_port.h"

class ServerHost {
  public:
    ServerHost() = default;
    ServerHost(const ServerHost&) = delete;
    ServerHost& operator=(const ServerHost&) = delete;

    // Creates the server under kServerName, registers the remote functions and starts it; its
    // Call event joins waitSet. Then publishes the statistics segment, with the server, the
    // ports and the clients counting into it. False (after saying so) when another server
    // already runs. Exceptions pass through.
    bool StartServer();
    // Takes the Call event out of waitSet and destroys the server. Ports stay as they are.
    void StopServer();

    // The statistics segment, empty until StartServer.
    OwningPtr<lib::StatisticsPublisher> statisticsHolder;
    HandleSet waitSet;
    Client clientTable[kMaxClients];
    SerialPort portTable[kMaxPorts];
    // What the remote functions work on; refers to the three members above.
    ServerTables tables{clientTable, portTable, waitSet};
    // The one call server, empty until StartServer and again after StopServer.
    OwningPtr<lib::IPCServer> serverHolder;
};
