// The process-wide objects, defined together in this one file so that they are built in this
// order before main runs and destroyed in the reverse order after it returns: the server goes
// first, then the ports, then the clients.

#include "host/handle_set.h"
#include "host/server_host.h"
#include "ports/client.h"
#include "ports/serial_port.h"

HandleSet waitSet;
Client clientTable[kMaxClients];
SerialPort portTable[kMaxPorts];
OwningPtr<lib::IPCServer> serverHolder;
