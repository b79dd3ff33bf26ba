#include "ports/client.h"

void Client::AttachTo(SerialPort* newPort) {
    port = newPort;
    queue.Reset();
}

int32_t FindFreeClient() {
    for (int32_t index = 0; index < kMaxClients; ++index) {
        if (clientTable[index].IsFree()) return index;
    }
    return -1;
}

Client* GetClient(int32_t index) {
    return &clientTable[index];
}

Client* FindClient(int32_t index) {
    if (index < 0 || index >= kMaxClients) return nullptr;
    Client* client = &clientTable[index];
    return client->IsFree() ? nullptr : client;
}
