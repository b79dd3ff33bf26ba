#include "functions/remote_functions.h"

#include <cstdio>
#include <cstring>

#include "base/exception.h"
#include "functions/args.h"
#include "ports/client_read.h"

// The handlers run on the call block in place, while the calling process may still be writing
// into it. Every input is therefore copied into a local once, checked there, and only the local
// is used: a block rewritten during the call cannot slip a value past its check.
//
// Refusals: a call that names no usable client (a handle outside 0 to 7, or a free client) ends
// with CallStatus::Failed, by the exception that leaves the handler; a call whose other
// arguments are out of range ends normally with its result byte 0 and changes nothing.

namespace {

template <typename T>
T Load(const T& field) {
    T value;
    std::memcpy(&value, &field, sizeof value);
    return value;
}

// The attached client that the handle names; throws (the call then fails) for anything else.
Client& UsableClient(ServerTables& tables, const int32_t& handleField) {
    Client* client = FindClient(tables.clientTable, Load(handleField));
    if (client == nullptr) throw exception("Unknown client handle.");
    return *client;
}

void Connect(ServerTables& tables, void* area) {
    auto* args = static_cast<ConnectArgs*>(area);
    const int32_t index = FindFreeClient(tables.clientTable);
    if (index < 0) {
        args->connected = 0;
        return;
    }
    try {
        char name[kPortNameSize];
        std::memcpy(name, args->portName, sizeof name);
        ConnectToPort(tables.portTable, tables.waitSet, name, Load(args->baudRate),
                      GetClient(tables.clientTable, index));
        args->clientHandle = index;
        args->connected = 1;
    } catch (const exception& e) {
        std::printf("%s\n", e.what());
        args->connected = 0;
    } catch (...) {
        args->connected = 0;
    }
}

void Disconnect(ServerTables& tables, void* area) {
    auto* args = static_cast<DisconnectArgs*>(area);
    Client& client = UsableClient(tables, args->clientHandle);
    client.GetPort()->Detach(&client);
    args->done = 1;
}

void Write(ServerTables& tables, void* area) {
    auto* args = static_cast<WriteArgs*>(area);
    Client& client = UsableClient(tables, args->clientHandle);
    const uint32_t count = Load(args->count);
    if (count > kMaxWriteCount) {
        args->done = 0;
        return;
    }
    args->done = client.GetPort()->Write(args->data, count) ? 1 : 0;
}

void Read(ServerTables& tables, void* area) {
    auto* args = static_cast<ReadArgs*>(area);
    Client& client = UsableClient(tables, args->clientHandle);
    try {
        Packet* packet = ReadForClient(client, Load(args->timeout));
        if (packet == nullptr) {
            args->received = 0;
            return;
        }
        const uint32_t length = packet->Length();
        args->received = 1;
        args->length = static_cast<int32_t>(length);
        std::memcpy(args->packet, packet->bytes, length);
        packet->Release();
    } catch (const exception& e) {
        std::printf("%s\n", e.what());
        args->received = 0;
    } catch (...) {
        args->received = 0;
    }
}

void ReadMany(ServerTables& tables, void* area) {
    auto* args = static_cast<ReadManyArgs*>(area);
    Client& client = UsableClient(tables, args->clientHandle);
    const uint32_t maxFrames = Load(args->maxFrames);
    const uint32_t capacity = Load(args->capacity);
    uint32_t frames = 0;
    uint32_t bytes = 0;
    const bool valid = maxFrames >= 1 && maxFrames <= kMaxReadManyFrames &&
                       capacity >= kMaxPacketSize - 1 && capacity <= kReadManyDataSize;
    try {
        // One Read with time-out 0 per frame: the queue first, then one poll of the port.
        while (valid && frames < maxFrames && capacity - bytes >= kMaxPacketSize - 1) {
            Packet* packet = ReadForClient(client, 0.0f);
            if (packet == nullptr) break;
            const uint32_t length = packet->Length();
            std::memcpy(args->data + bytes, packet->bytes, length);
            packet->Release();
            bytes += length;
            ++frames;
        }
    } catch (const exception& e) {
        std::printf("%s\n", e.what());
    } catch (...) {
        // What was taken so far is delivered.
    }
    args->frames = frames;
    args->bytes = bytes;
    args->done = valid ? 1 : 0;
}

// A 32-bit word as it goes on the line: most significant byte first. False when the port gave
// up the write.
bool WriteWord(SerialPort& port, uint32_t word) {
    const unsigned char bytes[4] = {
        static_cast<unsigned char>(word >> 24), static_cast<unsigned char>(word >> 16),
        static_cast<unsigned char>(word >> 8), static_cast<unsigned char>(word)};
    return port.Write(bytes, sizeof bytes);
}

void WriteBlock(ServerTables& tables, void* area) {
    auto* args = static_cast<WriteBlockArgs*>(area);
    Client& client = UsableClient(tables, args->clientHandle);
    const int32_t length = Load(args->length);
    if (length < 0 || static_cast<uint32_t>(length) > kMaxBlockLength) {
        args->done = 0;
        return;
    }
    SerialPort& port = *client.GetPort();
    // A part that the device did not take in time ends the block: the rest would wait as long.
    const bool sent =
        WriteWord(port, Load(args->head)) && WriteWord(port, static_cast<uint32_t>(length)) &&
        port.Write(args->data, static_cast<uint32_t>(length)) && WriteWord(port, Load(args->tail));
    args->done = sent ? 1 : 0;
}

void Probe(ServerTables& tables, void* area) {
    auto* args = static_cast<ProbeArgs*>(area);
    Client& client = UsableClient(tables, args->clientHandle);
    try {
        args->answered = client.GetPort()->Probe(Load(args->timeout)) ? 1 : 0;
    } catch (const exception& e) {
        std::printf("%s\n", e.what());
        args->answered = 0;
    } catch (...) {
        args->answered = 0;
    }
}

// One handler of `tables`.
template <void (*function)(ServerTables&, void*)>
lib::IPCFunction::Handler On(ServerTables& tables) {
    return [&tables](void* area) { function(tables, area); };
}

}  // namespace

std::vector<lib::IPCFunction> RemoteFunctions(ServerTables& tables) {
    return {
        {static_cast<uint32_t>(FunctionId::Connect), On<&Connect>(tables), sizeof(ConnectArgs)},
        {static_cast<uint32_t>(FunctionId::Disconnect), On<&Disconnect>(tables),
         sizeof(DisconnectArgs)},
        {static_cast<uint32_t>(FunctionId::Write), On<&Write>(tables), sizeof(WriteArgs)},
        {static_cast<uint32_t>(FunctionId::Read), On<&Read>(tables), sizeof(ReadArgs)},
        {static_cast<uint32_t>(FunctionId::WriteBlock), On<&WriteBlock>(tables),
         sizeof(WriteBlockArgs)},
        {static_cast<uint32_t>(FunctionId::Probe), On<&Probe>(tables), sizeof(ProbeArgs)},
        {static_cast<uint32_t>(FunctionId::ReadMany), On<&ReadMany>(tables), sizeof(ReadManyArgs)},
    };
}
