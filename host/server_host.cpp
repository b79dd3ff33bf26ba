#include "host/server_host.h"

#include <cstdio>

#include "ipc/call_block.h"

bool ServerHost::StartServer() {
    serverHolder = OwningPtr<lib::IPCServer>(new lib::IPCServer(lib::kServerName));
    // All functions go in before Start: it sizes the call block after the largest block, and a
    // running server takes no more.
    for (const lib::IPCFunction& function : RemoteFunctions(tables)) {
        serverHolder->AddFunction(function);
    }
    if (!serverHolder->Start()) {
        std::printf("Another server is already running. Aborting.\n");
        return false;
    }
    waitSet.Add(serverHolder->CallEventHandle(), /*busyAfterSignal=*/true);
    return true;
}

void ServerHost::StopServer() {
    if (serverHolder.Get() != nullptr) waitSet.Remove(serverHolder->CallEventHandle());
    serverHolder = OwningPtr<lib::IPCServer>();
}
