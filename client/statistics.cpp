// quorvel_statistics: a copy of the server's statistics segment, read through a read-only view.

#include <cstddef>
#include <cstring>
#include <optional>
#include <string>

#include "client/call_channel.h"
#include "client/current_generation.h"
#include "client/lanes.h"
#include "client/server_choice.h"
#include "platform/clock.h"
#include "platform/kernel.h"
#include "quorvel.h"
#include "wire/call_block.h"
#include "wire/generation.h"
#include "wire/statistics.h"

namespace {

static_assert(QUORVEL_MAX_PORTS == lib::kStatisticsPorts);
static_assert(QUORVEL_MAX_HANDLES == lib::kStatisticsClients);
static_assert(QUORVEL_CALL_IDS == lib::kStatisticsCallIds);
static_assert(QUORVEL_MAX_PORT_NAME + 1 == lib::kStatisticsPortNameSize);
// The public structs' sizes are part of the ABI (and of the Python package's ctypes mirror).
static_assert(sizeof(quorvel_port_statistics) == 168);
static_assert(offsetof(quorvel_port_statistics, frames) == 80);
static_assert(sizeof(quorvel_client_statistics) == 56);
static_assert(offsetof(quorvel_client_statistics, queued) == 8);
static_assert(offsetof(quorvel_statistics_snapshot, calls) == 24);
static_assert(offsetof(quorvel_statistics_snapshot, ports) == 168);
static_assert(offsetof(quorvel_statistics_snapshot, clients) == 168 + 8 * 168);
static_assert(sizeof(quorvel_statistics_snapshot) == 1960);

// Copies of one record are tried this many times in a row, in rounds a millisecond apart, for
// about a second: the server changes a record for well under a microsecond at a time.
constexpr uint32_t kCopyAttempts = 1000;
constexpr uint32_t kCopyRounds = 1000;

template <typename Record>
bool Copy(const Record& shared, Record* copy) {
    for (uint32_t round = 0; round < kCopyRounds; ++round) {
        if (lib::CopyStatisticsRecord(shared, copy, kCopyAttempts)) return true;
        platform::Sleep(1);
    }
    return false;
}

// The layout this library reads, as the server describes it in the header.
bool KnownLayout(const lib::StatisticsHeader& header) {
    return header.magic == lib::kStatisticsMagic && header.version == lib::kStatisticsVersion &&
           header.size == sizeof(lib::StatisticsSegment) &&
           header.portCount == lib::kStatisticsPorts &&
           header.clientCount == lib::kStatisticsClients &&
           header.serverOffset == offsetof(lib::StatisticsSegment, server) &&
           header.portsOffset == offsetof(lib::StatisticsSegment, ports) &&
           header.clientsOffset == offsetof(lib::StatisticsSegment, clients) &&
           header.portSize == sizeof(lib::PortStatistics) &&
           header.clientSize == sizeof(lib::ClientStatistics);
}

void CopyServer(const lib::ServerStatistics& server, uint32_t version,
                quorvel_statistics_snapshot* out) {
    out->version = version;
    out->process_id = server.processId;
    out->started = server.started;
    std::memcpy(out->calls, server.calls, sizeof out->calls);
    out->refused = server.refused;
    out->result_zero = server.resultZero;
}

void CopyPort(const lib::PortStatistics& port, quorvel_port_statistics* to) {
    *to = {};
    to->open = port.open;
    to->baud_rate = port.baudRate;
    to->clients = port.clients;
    to->framing = port.framing;
    std::memcpy(to->name, port.name, sizeof to->name);
    to->name[sizeof to->name - 1] = '\0';
    to->frames = port.frames;
    to->bytes = port.bytes;
    to->zero_length_frames = port.zeroLengthFrames;
    to->inter_byte_timeouts = port.interByteTimeouts;
    to->failed_reads = port.failedReads;
    to->writes = port.writes;
    to->bytes_written = port.bytesWritten;
    to->blocks_written = port.blocksWritten;
    to->probes = port.probes;
    to->probes_answered = port.probesAnswered;
    to->last_frame = port.lastFrame;
}

void CopyClient(const lib::ClientStatistics& client, quorvel_client_statistics* to) {
    *to = {};
    to->connected = client.connected;
    to->port = client.port;
    to->queued = client.queued;
    to->received = client.received;
    to->delivered = client.delivered;
    to->superseded = client.superseded;
    to->dropped = client.dropped;
    to->last_call = client.lastCall;
}

quorvel_error CopySegment(const lib::StatisticsSegment& shared, quorvel_statistics_snapshot* out) {
    lib::StatisticsHeader header;
    std::memcpy(&header, &shared.header, sizeof header);
    // The magic is written last, once the rest of the header is there.
    header.magic = std::atomic_ref<uint32_t>(const_cast<uint32_t&>(shared.header.magic))
                       .load(std::memory_order_acquire);
    // No magic: not a statistics segment (any more), wiped or cut short by another process.
    if (header.magic != lib::kStatisticsMagic) return QUORVEL_ERROR_STATISTICS_UNAVAILABLE;
    if (!KnownLayout(header)) return QUORVEL_ERROR_PROTOCOL;

    lib::ServerStatistics server{};
    if (!Copy(shared.server, &server)) return QUORVEL_ERROR_NOT_DONE;
    CopyServer(server, header.version, out);
    for (uint32_t i = 0; i < lib::kStatisticsPorts; ++i) {
        lib::PortStatistics port{};
        if (!Copy(shared.ports[i], &port)) return QUORVEL_ERROR_NOT_DONE;
        CopyPort(port, &out->ports[i]);
    }
    for (uint32_t i = 0; i < lib::kStatisticsClients; ++i) {
        lib::ClientStatistics client{};
        if (!Copy(shared.clients[i], &client)) return QUORVEL_ERROR_NOT_DONE;
        CopyClient(client, &out->clients[i]);
    }
    return QUORVEL_OK;
}

// The error for statistics of the server `server` that are not to be found: the server runs
// without them, or it has just ended.
quorvel_error Unavailable(const std::string& server) {
    return client::ServerRuns(server) ? QUORVEL_ERROR_STATISTICS_UNAVAILABLE
                                      : QUORVEL_ERROR_NO_SERVER;
}

// A copy of the segment named `name` into `copy`, through a read-only view held only for it, of
// the server `server`, which still runs after the copy. A segment that a process has cut short
// cannot be opened (Linux) or mapped whole.
quorvel_error CopyNamedSegment(const std::string& server, const std::string& name,
                               quorvel_statistics_snapshot* copy) {
    const platform::UniqueHandle mapping(platform::OpenMappingObjectReadOnly(name.c_str()));
    if (!mapping) return Unavailable(server);
    const void* view = platform::MapReadOnlyView(mapping.Get(), sizeof(lib::StatisticsSegment));
    if (view == nullptr) return QUORVEL_ERROR_STATISTICS_UNAVAILABLE;
    quorvel_error error = CopySegment(*static_cast<const lib::StatisticsSegment*>(view), copy);
    // Cut short during the copy: what was copied from there on were zeros.
    if (error == QUORVEL_OK && platform::ViewLost(view)) {
        error = QUORVEL_ERROR_STATISTICS_UNAVAILABLE;
    }
    platform::UnmapView(view);
    // The server may have died during the copy.
    if (!client::ServerRuns(server)) return QUORVEL_ERROR_NO_SERVER;
    return error;
}

}  // namespace

quorvel_error quorvel_statistics(quorvel_statistics_snapshot* snapshot) {
    if (snapshot == nullptr || snapshot->size < sizeof(quorvel_statistics_snapshot)) {
        return QUORVEL_ERROR_INVALID_ARGUMENT;
    }
    try {
        // Only a running server's segment is read: one that a process made, or kept after its
        // server had died, is not that of a server, and neither is a generation named by a
        // server that has died since.
        const std::optional<std::string> server = client::ChosenServer();
        if (!server || !client::ServerRuns(*server)) return QUORVEL_ERROR_NO_SERVER;
        // A running server names its generation before it signals that it runs, in a record
        // that any process of the user may rewrite: without a generation there, or without the
        // segment it names, the statistics are not to be found (or the server has just ended).
        const std::optional<uint32_t> generation = client::CurrentGeneration(*server);
        if (!generation) return Unavailable(*server);
        const std::string name = lib::GenerationName(*server + lib::kStatisticsSuffix, *generation);
        // Where the server offers lanes, frames that readers took from their rings are counted
        // once the server has looked at the rings.
        client::AwaitRingLook(*server, *generation);
        // The caller's struct is filled in only when the whole copy succeeded.
        quorvel_statistics_snapshot copy{};
        copy.size = sizeof copy;
        const quorvel_error error = CopyNamedSegment(*server, name, &copy);
        if (error == QUORVEL_OK) *snapshot = copy;
        return error;
    } catch (...) {
        return QUORVEL_ERROR_SYSTEM;
    }
}
