#include "functions/remote_functions.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "base/exception.h"
#include "base/log.h"
#include "functions/server_lanes.h"
#include "platform/clock.h"
#include "ports/client_read.h"
#include "wire/args.h"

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

using Update = lib::StatisticsUpdate<lib::ClientStatistics>;
using PortUpdate = lib::StatisticsUpdate<lib::PortStatistics>;

// The attached client that the handle names, with the time of this call noted in its record;
// null for anything else, and in a lane for any handle but the lane's.
Client* FindUsableClient(ServerTables& tables, const int32_t& handleField) {
    const int32_t handle = Load(handleField);
    if (tables.callLane && handle != tables.lanes->BoundHandle(*tables.callLane)) return nullptr;
    Client* client = FindClient(tables.clientTable, handle);
    if (client == nullptr) return nullptr;
    lib::ClientStatistics& record = client->Queue().Statistics();
    Update update(record);
    update.Set(record.lastCall, platform::WallClockMicroseconds());
    return client;
}

// FindUsableClient, throwing (the call then fails) where it finds none.
Client& UsableClient(ServerTables& tables, const int32_t& handleField) {
    Client* client = FindUsableClient(tables, handleField);
    if (client == nullptr) throw exception("Unknown client handle.");
    return *client;
}

// The client's connection in its record: its port entry, or none.
void NoteConnection(ServerTables& tables, Client& client) {
    lib::ClientStatistics& record = client.Queue().Statistics();
    const SerialPort* port = client.GetPort();
    Update update(record);
    update.Set(record.connected, port != nullptr ? 1u : 0u);
    update.Set(record.port,
               port != nullptr ? static_cast<int32_t>(port - tables.portTable.data()) : -1);
    if (port != nullptr) update.Set(record.lastCall, platform::WallClockMicroseconds());
}

// The port's state in its record, after a call that may have opened or closed it, attached or
// detached a client or changed its rate. A port that has closed starts its next session with
// its counters at 0.
void NotePortState(SerialPort& port) {
    lib::PortStatistics& record = port.Statistics();
    uint32_t clients = 0;
    for (size_t slot = 0; slot < kMaxClients; ++slot) {
        if (port.ClientAt(slot) != nullptr) ++clients;
    }
    PortUpdate update(record);
    update.Set(record.open, port.OpenState());
    update.Set(record.baudRate, port.BaudRate());
    update.Set(record.clients, clients);
    update.Set(record.framing, port.IsOpen() ? static_cast<uint32_t>(port.GetFraming()) : 0u);
    for (size_t i = 0; i < lib::kStatisticsPortNameSize; ++i) {
        update.Set(record.name[i], port.Name()[i]);
    }
    if (!port.IsOpen()) {
        for (uint64_t* counter :
             {&record.frames, &record.bytes, &record.zeroLengthFrames, &record.interByteTimeouts,
              &record.failedReads, &record.writes, &record.bytesWritten, &record.blocksWritten,
              &record.probes, &record.probesAnswered}) {
            update.Set(*counter, uint64_t{0});
        }
        update.Set(record.lastFrame, int64_t{0});
    }
}

void CountOnPort(SerialPort& port, uint64_t lib::PortStatistics::*counter) {
    lib::PortStatistics& record = port.Statistics();
    PortUpdate update(record);
    update.Add(record.*counter);
}

// One call's worth of a port's output counters.
void NoteOutput(SerialPort& port, uint64_t lib::PortStatistics::*calls, bool done, uint64_t bytes) {
    lib::PortStatistics& record = port.Statistics();
    PortUpdate update(record);
    update.Add(record.*calls);
    if (done) update.Add(record.bytesWritten, bytes);
}

// Why a connect failed, as ConnectWhy answers it.
struct Refusal {
    ConnectReason reason = ConnectReason::SystemError;
    int32_t systemError = 0;
    std::string text;  // one line without the port's name
};

// Prints the server's own line after a refused connect: why, for the name as the client gave it.
void PrintReason(const char* portName, const Refusal& refusal) {
    Log(Priority::Warning, "  reason: %s: %s\n", ShownPortName(portName).c_str(),
        refusal.text.c_str());
}

// Connects a free client handle to the port named in `portName` (kPortNameSize bytes, copied
// from the call block) at `rate` in `framing` (none: the mode a named port pins, else Frames),
// printing what Connect prints, and then, when it fails, the reason. The handle, or -1 with
// `*refusal` filled in.
int32_t ConnectClient(ServerTables& tables, const char* portName, int32_t rate,
                      std::optional<Framing> framing, Refusal* refusal) {
    ServerLanes* lanes = tables.lanes;
    const std::optional<uint32_t> lane = tables.callLane;
    // A lane still bound was left by an owner that died: its handle goes first.
    if (lane) lanes->Release(*lane);
    int32_t index = FindFreeClient(tables.clientTable);
    // Handles that lane owners left behind when they died are freed before a refusal.
    if (index < 0 && lanes != nullptr && lanes->SweepOwners()) {
        index = FindFreeClient(tables.clientTable);
    }
    if (index < 0) {
        *refusal = {ConnectReason::NoFreeHandle, 0,
                    "all " + std::to_string(tables.clientTable.size()) +
                        " client handles of the server are in use; disconnect one "
                        "(quorvel status lists them) and connect again"};
        PrintReason(portName, *refusal);
        return -1;
    }
    try {
        Client& client = *GetClient(tables.clientTable, index);
        ConnectToPort(tables.portTable, tables.namedPorts, tables.waitSet, portName, rate, &client,
                      framing);
        NoteConnection(tables, client);
        NotePortState(*client.GetPort());
        if (lane) lanes->Bind(*lane, index);
        return index;
    } catch (const ConnectRefused& e) {
        Log(Priority::Warning, "%s\n", e.what());
        *refusal = {e.reason, e.systemError, e.text};
    } catch (const exception& e) {
        Log(Priority::Warning, "%s\n", e.what());
        *refusal = {ConnectReason::SystemError, 0, e.what()};
    } catch (...) {
        *refusal = {ConnectReason::SystemError, 0, "the server could not take the connection"};
    }
    PrintReason(portName, *refusal);
    return -1;
}

// Connect's part of Connect, ConnectWhy and ConnectWith, whose blocks begin alike: connects the
// port that the block names in `framing` (none: as ConnectClient), and answers `connected` and
// `clientHandle`. The handle, or -1 (with `*refusal` filled in) when it fails.
template <typename Args>
int32_t ConnectFor(ServerTables& tables, Args* args, std::optional<Framing> framing,
                   Refusal* refusal) {
    char name[kPortNameSize];
    std::memcpy(name, args->portName, sizeof name);
    const int32_t handle = ConnectClient(tables, name, Load(args->baudRate), framing, refusal);
    if (handle < 0) {
        args->connected = 0;
        return -1;
    }
    args->clientHandle = handle;
    args->connected = 1;
    return handle;
}

// Connect and ConnectWhy ask for no mode: they get Frames, or the mode that a named port pins.
void Connect(ServerTables& tables, ConnectArgs* args) {
    Refusal refusal;
    ConnectFor(tables, args, std::nullopt, &refusal);
}

// ConnectWhy's answer, in its block or in the same fields of ConnectWith's: connects in
// `framing` (none: as ConnectClient), or answers why not. `known` false: what the client asked
// for is not known, and the connect is refused as BadFraming without a look at the port. The
// handle, or -1 with `*refusal` filled in.
template <typename Args>
int32_t ConnectAnswering(ServerTables& tables, Args* args, bool known,
                         std::optional<Framing> framing, Refusal* refusalOut = nullptr) {
    Refusal refusal;
    char text[kReasonTextSize] = {};
    int32_t handle = -1;
    if (!known) {
        char name[kPortNameSize];
        std::memcpy(name, args->portName, sizeof name);
        refusal = {ConnectReason::BadFraming, 0,
                   "the framing mode or options asked for are not known; ask for frames, lines "
                   "or bytes, with options 0"};
        PrintReason(name, refusal);
        args->connected = 0;
    } else {
        handle = ConnectFor(tables, args, framing, &refusal);
    }
    if (handle >= 0) {
        args->reason = static_cast<uint32_t>(ConnectReason::None);
        args->systemError = 0;
    } else {
        // One line, cut to fit with its NUL.
        std::memcpy(text, refusal.text.data(), std::min(refusal.text.size(), sizeof text - 1));
        args->reason = static_cast<uint32_t>(refusal.reason);
        args->systemError = refusal.systemError;
    }
    std::memcpy(args->text, text, sizeof text);
    if (refusalOut != nullptr) *refusalOut = std::move(refusal);
    return handle;
}

void ConnectWhy(ServerTables& tables, ConnectWhyArgs* args) {
    ConnectAnswering(tables, args, true, std::nullopt);
}

void ConnectWith(ServerTables& tables, ConnectWithArgs* args) {
    const uint32_t asked = Load(args->framing);
    const uint32_t options = Load(args->options);
    const auto framing = static_cast<Framing>(asked);
    const bool known = asked < kFramingCount && options == 0;
    uint32_t portFraming = asked;
    Refusal refusal;
    const int32_t handle = ConnectAnswering(tables, args, known, framing, &refusal);
    if (handle >= 0) {
        portFraming =
            static_cast<uint32_t>(GetClient(tables.clientTable, handle)->GetPort()->GetFraming());
    } else if (refusal.reason == ConnectReason::FramingMismatch) {
        char name[kPortNameSize];
        std::memcpy(name, args->portName, sizeof name);
        name[sizeof name - 1] = '\0';  // a name without its NUL was refused as BadName
        // The mode of the open port it would have joined, else the one its named port pins.
        const NamedPort* named = FindNamedPort(tables.namedPorts, name);
        if (const SerialPort* port = FindOpenPort(tables.portTable, tables.namedPorts, name)) {
            portFraming = static_cast<uint32_t>(port->GetFraming());
        } else if (named != nullptr && named->framing) {
            portFraming = static_cast<uint32_t>(*named->framing);
        }
    }
    args->portFraming = portFraming;
}

void Disconnect(ServerTables& tables, DisconnectArgs* args) {
    DisconnectClient(tables, UsableClient(tables, args->clientHandle));
    args->done = 1;
}

void Write(ServerTables& tables, WriteArgs* args) {
    Client& client = UsableClient(tables, args->clientHandle);
    const uint32_t count = Load(args->count);
    if (count > kMaxWriteCount) {
        args->done = 0;
        return;
    }
    SerialPort& port = *client.GetPort();
    const bool done = port.Write(args->data, count);
    NoteOutput(port, &lib::PortStatistics::writes, done, count);
    args->done = done ? 1 : 0;
}

void Read(ServerTables& tables, ReadArgs* args) {
    Client& client = UsableClient(tables, args->clientHandle);
    try {
        const PacketRef packet = ReadForClient(client, CallerTimeout(Load(args->timeout)));
        if (!packet) {
            args->received = 0;
            return;
        }
        const uint32_t length = packet->Length();
        args->received = 1;
        args->length = static_cast<int32_t>(length);
        std::memcpy(args->packet, packet->Bytes(), length);
    } catch (const exception& e) {
        Log(Priority::Warning, "%s\n", e.what());
        args->received = 0;
    } catch (...) {
        args->received = 0;
    }
}

void ReadMany(ServerTables& tables, ReadManyArgs* args) {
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
            const PacketRef packet = ReadForClient(client, std::chrono::milliseconds(0));
            if (!packet) break;
            const uint32_t length = packet->Length();
            std::memcpy(args->data + bytes, packet->Bytes(), length);
            bytes += length;
            ++frames;
        }
    } catch (const exception& e) {
        Log(Priority::Warning, "%s\n", e.what());
    } catch (...) {
        // What was taken so far is delivered.
    }
    args->frames = frames;
    args->bytes = bytes;
    args->done = valid ? 1 : 0;
}

// The bytes of a block on the line: head, length, the payload, tail, each word most significant
// byte first. `length` lies in 0 to kMaxBlockLength.
std::vector<unsigned char> BlockBytes(uint32_t head, const unsigned char* data, uint32_t length,
                                      uint32_t tail) {
    std::vector<unsigned char> bytes;
    bytes.reserve(12 + length);
    auto word = [&bytes](uint32_t value) {
        for (int shift = 24; shift >= 0; shift -= 8) {
            bytes.push_back(static_cast<unsigned char>(value >> shift));
        }
    };
    word(head);
    word(length);
    bytes.insert(bytes.end(), data, data + length);
    word(tail);
    return bytes;
}

// A block length from a client: in 0 to kMaxBlockLength, else -1.
int64_t BlockLength(const int32_t& field) {
    const int32_t length = Load(field);
    return length < 0 || static_cast<uint32_t>(length) > kMaxBlockLength ? -1 : length;
}

void WriteBlock(ServerTables& tables, WriteBlockArgs* args) {
    Client& client = UsableClient(tables, args->clientHandle);
    const int64_t length = BlockLength(args->length);
    if (length < 0) {
        args->done = 0;
        return;
    }
    SerialPort& port = *client.GetPort();
    const std::vector<unsigned char> bytes =
        BlockBytes(Load(args->head), args->data, static_cast<uint32_t>(length), Load(args->tail));
    const bool sent = port.Write(bytes.data(), static_cast<uint32_t>(bytes.size()));
    NoteOutput(port, &lib::PortStatistics::blocksWritten, sent, bytes.size());
    args->done = sent ? 1 : 0;
}

static_assert(static_cast<uint8_t>(OutgoingWrite::State::None) ==
              static_cast<uint8_t>(WriteState::None));
static_assert(static_cast<uint8_t>(OutgoingWrite::State::Pending) ==
              static_cast<uint8_t>(WriteState::Pending));
static_assert(static_cast<uint8_t>(OutgoingWrite::State::Done) ==
              static_cast<uint8_t>(WriteState::Done));
static_assert(static_cast<uint8_t>(OutgoingWrite::State::GivenUp) ==
              static_cast<uint8_t>(WriteState::GivenUp));
static_assert(static_cast<uint8_t>(OutgoingWrite::State::DeviceGone) ==
              static_cast<uint8_t>(WriteState::DeviceGone));

// Queues `bytes` as the client's write and counts it in `calls` of its port; false (nothing
// queued) while a write of the client is still pending, and while its port waits for its device
// (the write's state is then DeviceGone).
bool StartWrite(Client& client, std::vector<unsigned char> bytes,
                uint64_t lib::PortStatistics::*calls) {
    OutgoingWrite& write = client.Outgoing();
    if (write.state == OutgoingWrite::State::Pending) return false;
    write.bytes = std::move(bytes);
    SerialPort& port = *client.GetPort();
    CountOnPort(port, calls);
    return port.QueueWrite(write);
}

void WriteStart(ServerTables& tables, WriteStartArgs* args) {
    Client& client = UsableClient(tables, args->clientHandle);
    const uint32_t count = Load(args->count);
    const bool started =
        count <= kMaxWriteCount &&
        StartWrite(client, std::vector<unsigned char>(args->data, args->data + count),
                   &lib::PortStatistics::writes);
    args->state = static_cast<uint8_t>(client.Outgoing().state);
    args->started = started ? 1 : 0;
}

void WriteBlockStart(ServerTables& tables, WriteBlockStartArgs* args) {
    Client& client = UsableClient(tables, args->clientHandle);
    const int64_t length = BlockLength(args->length);
    const bool started =
        length >= 0 && StartWrite(client,
                                  BlockBytes(Load(args->head), args->data,
                                             static_cast<uint32_t>(length), Load(args->tail)),
                                  &lib::PortStatistics::blocksWritten);
    args->state = static_cast<uint8_t>(client.Outgoing().state);
    args->started = started ? 1 : 0;
}

void WriteStatus(ServerTables& tables, WriteStatusArgs* args) {
    Client& client = UsableClient(tables, args->clientHandle);
    args->state = static_cast<uint8_t>(client.Outgoing().state);
}

void Generation(ServerTables& tables, GenerationArgs* args) {
    args->generation = tables.generation;
    args->done = 1;
}

// Never waits; done 0 (the call does not fail) for a handle that is not usable here.
void PortState(ServerTables& tables, PortStateArgs* args) {
    const Client* client = FindUsableClient(tables, args->clientHandle);
    if (client == nullptr) {
        args->done = 0;
        return;
    }
    const SerialPort& port = *client->GetPort();
    args->device =
        static_cast<uint32_t>(port.IsWaiting() ? DeviceState::Gone : DeviceState::Present);
    args->baudRate = port.BaudRate();
    args->notices = client->Notices();
    args->losses = client->Losses();
    // The whole field, so that no byte of an earlier call's argument block is left behind.
    std::memcpy(args->reason, port.GoneReason(), kReasonTextSize);
    args->done = 1;
}

void Probe(ServerTables& tables, ProbeArgs* args) {
    Client& client = UsableClient(tables, args->clientHandle);
    SerialPort& port = *client.GetPort();
    CountOnPort(port, &lib::PortStatistics::probes);
    try {
        const bool answered = port.Probe(CallerTimeout(Load(args->timeout)));
        if (answered) CountOnPort(port, &lib::PortStatistics::probesAnswered);
        NotePortState(port);  // an answer leaves the port at the probe's rate
        args->answered = answered ? 1 : 0;
    } catch (const exception& e) {
        Log(Priority::Warning, "%s\n", e.what());
        args->answered = 0;
    } catch (...) {
        args->answered = 0;
    }
}

// The handler of one function: runs `function` on the argument block, and counts a call that it
// answers with its result byte 0.
template <typename Args, void (*function)(ServerTables&, Args*), uint8_t Args::*result>
void Serve(void* context, void* area) {
    ServerTables& tables = *static_cast<ServerTables*>(context);
    auto* args = static_cast<Args*>(area);
    function(tables, args);
    lib::ServerStatistics* record = tables.statistics;
    if (record != nullptr && args->*result == 0) {
        lib::StatisticsUpdate update(*record);
        update.Add(record->resultZero);
    }
}

template <FunctionId id, typename Args, void (*function)(ServerTables&, Args*),
          uint8_t Args::*result>
lib::IPCFunction Record(ServerTables& tables) {
    return {static_cast<uint32_t>(id), &Serve<Args, function, result>, sizeof(Args), &tables};
}

}  // namespace

void DisconnectClient(ServerTables& tables, Client& client) {
    SerialPort& port = *client.GetPort();
    port.Detach(&client);
    if (tables.lanes != nullptr) {
        tables.lanes->Unbind(static_cast<int32_t>(&client - tables.clientTable.data()));
    }
    NoteConnection(tables, client);
    NotePortState(port);
}

RemoteFunctionList RemoteFunctions(ServerTables& tables) {
    return {
        Record<FunctionId::Connect, ConnectArgs, &Connect, &ConnectArgs::connected>(tables),
        Record<FunctionId::Disconnect, DisconnectArgs, &Disconnect, &DisconnectArgs::done>(tables),
        Record<FunctionId::Write, WriteArgs, &Write, &WriteArgs::done>(tables),
        Record<FunctionId::Read, ReadArgs, &Read, &ReadArgs::received>(tables),
        Record<FunctionId::WriteBlock, WriteBlockArgs, &WriteBlock, &WriteBlockArgs::done>(tables),
        Record<FunctionId::Probe, ProbeArgs, &Probe, &ProbeArgs::answered>(tables),
        Record<FunctionId::ReadMany, ReadManyArgs, &ReadMany, &ReadManyArgs::done>(tables),
        Record<FunctionId::WriteStart, WriteStartArgs, &WriteStart, &WriteStartArgs::started>(
            tables),
        Record<FunctionId::WriteBlockStart, WriteBlockStartArgs, &WriteBlockStart,
               &WriteBlockStartArgs::started>(tables),
        Record<FunctionId::WriteStatus, WriteStatusArgs, &WriteStatus, &WriteStatusArgs::state>(
            tables),
        Record<FunctionId::Generation, GenerationArgs, &Generation, &GenerationArgs::done>(tables),
        Record<FunctionId::ConnectWhy, ConnectWhyArgs, &ConnectWhy, &ConnectWhyArgs::connected>(
            tables),
        Record<FunctionId::PortState, PortStateArgs, &PortState, &PortStateArgs::done>(tables),
        Record<FunctionId::ConnectWith, ConnectWithArgs, &ConnectWith, &ConnectWithArgs::connected>(
            tables),
    };
}
