#include "client/server_life.h"

#include "wire/call_block.h"

namespace client {

std::shared_ptr<ServerLife> ServerLife::Open(const std::string& serverName) {
    std::shared_ptr<ServerLife> life(new ServerLife);
    life->running.Reset(
        platform::OpenEventObject((serverName + lib::kServerRunningSuffix).c_str()));
    life->alive.Reset(platform::OpenMutexObject((serverName + lib::kServerAliveSuffix).c_str()));
    if (!life->running || !life->alive) return nullptr;
    return life;
}

bool ServerLife::Runs() const {
    // ServerRunning alone would not do: a process that holds the event when the server dies
    // keeps it signalled. A server holds ServerAlive for its whole life, and a mutex cannot
    // outlive its holder's hold: the system hands it on as abandoned.
    return platform::WaitForOne(running.Get(), 0) == platform::kWaitSignalled &&
           HeldElsewhere(alive.Get());
}

void ServerLife::Abandon() {
    running.Release();
    alive.Release();
}

}  // namespace client
