#pragma once
// The remote functions that the console host registers with the call server before it starts.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ipc/ipc_server.h"
#include "ports/client.h"
#include "ports/handle_watch.h"
#include "ports/serial_port.h"
#include "wire/args.h"
#include "wire/statistics.h"

class ServerLanes;

// What the remote functions work on: the server's client and port tables, and the wait set that
// the ports they open join. Outlives the functions made for it.
struct ServerTables {
    std::span<Client> clientTable;
    std::span<SerialPort> portTable;
    HandleWatch& waitSet;
    // The ports that the configuration file names, which a connect may ask for by name; the
    // host replaces them when it reads the file again (open ports keep what they opened with).
    std::vector<NamedPort> namedPorts = {};
    // Where the calls answered with a result byte 0 are counted; null: nowhere. The ports' and
    // clients' records are reached through the ports and the client queues (CountIn).
    lib::ServerStatistics* statistics = nullptr;
    // The generation of the server's own mappings (wire/generation.h), as Generation answers it.
    uint32_t generation = 0;
    // The server's lanes once it publishes them (null: none), and the lane whose call runs (none:
    // a call of the call block). A call in a lane that names a handle must name the lane's own,
    // or it fails; a Connect in a lane binds the lane to its new handle.
    ServerLanes* lanes = nullptr;
    std::optional<uint32_t> callLane = std::nullopt;
};

// The functions, one per id from 1 up.
using RemoteFunctionList = std::array<lib::IPCFunction, kFunctionIdLimit - 1>;

// Disconnects the attached `client` as the function Disconnect does: the port closes with its
// last client, and a lane bound to the handle is unbound.
void DisconnectClient(ServerTables& tables, Client& client);

// The functions in id order, each with its handler, the size of its argument block and
// `tables`, which its handler works on.
RemoteFunctionList RemoteFunctions(ServerTables& tables);
