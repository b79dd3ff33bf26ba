#pragma once
// Start and stop of the one call server of the process.

#include "base/owning_ptr.h"
#include "ipc/ipc_server.h"

// The one call server, empty until StartServer and again after StopServer.
extern OwningPtr<lib::IPCServer> serverHolder;

// Creates the server under kServerName, registers the remote functions and starts it; its Call
// event joins waitSet. False (after saying so) when another server already runs. Exceptions pass
// through.
bool StartServer();

// Takes the Call event out of waitSet and destroys the server. Ports stay as they are.
void StopServer();
