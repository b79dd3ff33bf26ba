#include "host/server_host.h"

#include <cstdio>

#include "functions/remote_functions.h"
#include "host/handle_set.h"
#include "ipc/call_block.h"

bool StartServer() {
    serverHolder = OwningPtr<lib::IPCServer>(new lib::IPCServer(lib::kServerName));
    // All functions go in before Start: it sizes the call block after the largest block, and a
    // running server takes no more.
    for (const lib::IPCFunction& function : RemoteFunctions()) serverHolder->AddFunction(function);
    if (!serverHolder->Start()) {
        std::printf("Another server is already running. Aborting.\n");
        return false;
    }
    waitSet.Add(serverHolder->CallEventHandle(), /*busyAfterSignal=*/true);
    return true;
}

void StopServer() {
    if (serverHolder.Get() != nullptr) waitSet.Remove(serverHolder->CallEventHandle());
    serverHolder = OwningPtr<lib::IPCServer>();
}
