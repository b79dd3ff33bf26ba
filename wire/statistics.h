#pragma once
// The statistics segment: the counters the server publishes, per server, port entry and client
// handle, in a named mapping of its own (the server name + kStatisticsSuffix + "-" and the
// server's generation, see generation.h). The server is its only writer; it seals the mapping,
// so other processes open it for reading only, and they never take the server's mutex to read it.
//
// Every record (the server record, each port record, each client record) begins with a sequence
// word. The server makes the word odd before it changes the record and even again after, and
// never waits in between. A reader copies a record between two reads of its word and retries
// while the word is odd or has moved: the copy is then one the server wrote as a whole. Counters
// that belong together (a client's received, queued, delivered, superseded and dropped frames)
// change in one such update, so a reader always sees them agree.
//
// All fields are little-endian; 64-bit fields lie at multiples of 8. Times are wall-clock
// microseconds since 1970-01-01 00:00 UTC, 0 for never. A reader checks magic, version and the
// sizes in the header; a later version only adds fields at the end of records or after them.

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "wire/functions.h"
#include "wire/limits.h"

namespace lib {

inline constexpr char kStatisticsSuffix[] = "::Statistics";
inline constexpr uint32_t kStatisticsMagic = 0x54535651u;  // "QVST" in memory order
// 2: PortStatistics::framing.
inline constexpr uint32_t kStatisticsVersion = 2;
inline constexpr uint32_t kStatisticsPorts = kMaxPorts;
inline constexpr uint32_t kStatisticsClients = kMaxClients;
// Calls are counted by function id 1 to 15; index 0 counts every other id.
inline constexpr uint32_t kStatisticsCallIds = 16;
static_assert(kFunctionCount < kStatisticsCallIds);
inline constexpr uint32_t kStatisticsPortNameSize = kPortNameSize;

struct StatisticsHeader {
    uint32_t magic;          // kStatisticsMagic
    uint32_t version;        // kStatisticsVersion
    uint32_t size;           // bytes of the whole segment
    uint32_t portCount;      // port records
    uint32_t clientCount;    // client records
    uint32_t serverOffset;   // where the server record starts
    uint32_t portsOffset;    // where the port records start, one after the other
    uint32_t clientsOffset;  // where the client records start
    uint32_t portSize;       // bytes of one port record
    uint32_t clientSize;     // bytes of one client record
    uint32_t reserved[6];
};

struct ServerStatistics {
    uint32_t sequence;
    uint32_t reserved;
    uint64_t processId;
    int64_t started;                     // when the server started
    uint64_t calls[kStatisticsCallIds];  // calls served, by function id (0: any other id)
    uint64_t refused;                    // calls that ended with status 3
    uint64_t resultZero;                 // calls answered with the result byte 0
};

// PortStatistics::open while the device has gone and the port waits for it.
inline constexpr uint32_t kPortWaiting = 2;

struct PortStatistics {
    uint32_t sequence;
    uint32_t open;     // 1 while the entry has a port open, 2 while its device has gone and the
                       // entry waits for it to return (kPortWaiting); 0 closed
    int32_t baudRate;  // the port's current rate
    uint32_t clients;  // clients attached
    char name[kStatisticsPortNameSize];  // as the first client spelled it, NUL-terminated
    // The counters below start at 0 when the entry opens a port.
    uint64_t frames;             // frames received (and handed to the clients)
    uint64_t bytes;              // bytes of those frames, length bytes included
    uint64_t zeroLengthFrames;   // broken frames: a length byte of 0
    uint64_t interByteTimeouts;  // broken frames: the rest of a frame did not come in time
    uint64_t failedReads;        // reads the device failed (one that went away fails them all)
    uint64_t writes;             // Write calls
    uint64_t bytesWritten;       // bytes of Write and WriteBlock calls that went out
    uint64_t blocksWritten;      // WriteBlock calls
    uint64_t probes;             // Probe calls
    uint64_t probesAnswered;     // Probe calls that the device answered
    int64_t lastFrame;           // when the last frame came in
    uint32_t framing;            // the port's framing mode while open (a Framing, framing.h)
    uint32_t reserved;
};

struct ClientStatistics {
    uint32_t sequence;
    uint32_t connected;  // 1 while the handle is connected
    int32_t port;        // its port entry, -1 when not connected
    uint32_t reserved;
    // The counters below start at 0 when the handle connects. While it is connected,
    // received = delivered + superseded + dropped + queued.
    uint64_t queued;      // frames in its queue now
    uint64_t received;    // frames handed to its queue
    uint64_t delivered;   // frames it read
    uint64_t superseded;  // frames replaced by a newer one of a coalescible type before a read
    uint64_t dropped;     // always-delivered frames dropped by the queue's bound
    int64_t lastCall;     // when it last made a call with its handle
};

struct StatisticsSegment {
    StatisticsHeader header;
    ServerStatistics server;
    PortStatistics ports[kStatisticsPorts];
    ClientStatistics clients[kStatisticsClients];
};

static_assert(std::endian::native == std::endian::little);
static_assert(offsetof(StatisticsHeader, magic) == 0);
static_assert(offsetof(StatisticsHeader, version) == 4);
static_assert(offsetof(StatisticsHeader, size) == 8);
static_assert(offsetof(StatisticsHeader, portCount) == 12);
static_assert(offsetof(StatisticsHeader, clientCount) == 16);
static_assert(offsetof(StatisticsHeader, serverOffset) == 20);
static_assert(offsetof(StatisticsHeader, portsOffset) == 24);
static_assert(offsetof(StatisticsHeader, clientsOffset) == 28);
static_assert(offsetof(StatisticsHeader, portSize) == 32);
static_assert(offsetof(StatisticsHeader, clientSize) == 36);
static_assert(sizeof(StatisticsHeader) == 64);

static_assert(offsetof(ServerStatistics, sequence) == 0);
static_assert(offsetof(ServerStatistics, processId) == 8);
static_assert(offsetof(ServerStatistics, started) == 16);
static_assert(offsetof(ServerStatistics, calls) == 24);
static_assert(offsetof(ServerStatistics, refused) == 152);
static_assert(offsetof(ServerStatistics, resultZero) == 160);
static_assert(sizeof(ServerStatistics) == 168);

static_assert(offsetof(PortStatistics, sequence) == 0);
static_assert(offsetof(PortStatistics, open) == 4);
static_assert(offsetof(PortStatistics, baudRate) == 8);
static_assert(offsetof(PortStatistics, clients) == 12);
static_assert(offsetof(PortStatistics, name) == 16);
static_assert(offsetof(PortStatistics, frames) == 80);
static_assert(offsetof(PortStatistics, bytes) == 88);
static_assert(offsetof(PortStatistics, zeroLengthFrames) == 96);
static_assert(offsetof(PortStatistics, interByteTimeouts) == 104);
static_assert(offsetof(PortStatistics, failedReads) == 112);
static_assert(offsetof(PortStatistics, writes) == 120);
static_assert(offsetof(PortStatistics, bytesWritten) == 128);
static_assert(offsetof(PortStatistics, blocksWritten) == 136);
static_assert(offsetof(PortStatistics, probes) == 144);
static_assert(offsetof(PortStatistics, probesAnswered) == 152);
static_assert(offsetof(PortStatistics, lastFrame) == 160);
static_assert(offsetof(PortStatistics, framing) == 168);
static_assert(sizeof(PortStatistics) == 176);

static_assert(offsetof(ClientStatistics, sequence) == 0);
static_assert(offsetof(ClientStatistics, connected) == 4);
static_assert(offsetof(ClientStatistics, port) == 8);
static_assert(offsetof(ClientStatistics, queued) == 16);
static_assert(offsetof(ClientStatistics, received) == 24);
static_assert(offsetof(ClientStatistics, delivered) == 32);
static_assert(offsetof(ClientStatistics, superseded) == 40);
static_assert(offsetof(ClientStatistics, dropped) == 48);
static_assert(offsetof(ClientStatistics, lastCall) == 56);
static_assert(sizeof(ClientStatistics) == 64);

static_assert(offsetof(StatisticsSegment, header) == 0);
static_assert(offsetof(StatisticsSegment, server) == 64);
static_assert(offsetof(StatisticsSegment, ports) == 232);
static_assert(offsetof(StatisticsSegment, clients) == 1640);
static_assert(sizeof(StatisticsSegment) == 2152);

// The server's side: one update of one record. Between its construction and its end the record's
// sequence word is odd; the fields are changed through Add and Set. Nothing may wait in between:
// readers retry for as long as the word stays odd.
template <typename Record>
class StatisticsUpdate {
  public:
    explicit StatisticsUpdate(Record& record)
        : record_(record), before_(Sequence().load(std::memory_order_relaxed)) {
        Sequence().store(before_ + 1, std::memory_order_relaxed);
        // The odd word is seen before any field written after it.
        std::atomic_thread_fence(std::memory_order_release);
    }
    ~StatisticsUpdate() { Sequence().store(before_ + 2, std::memory_order_release); }
    StatisticsUpdate(const StatisticsUpdate&) = delete;
    StatisticsUpdate& operator=(const StatisticsUpdate&) = delete;

    Record* operator->() const { return &record_; }

    // Plain loads and stores, as atomics only so that a reader's copy at the same time is not a
    // data race: on x86-64 they are the ordinary instructions.
    template <typename T>
    static void Set(T& field, T value) {
        std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
    }
    static void Add(uint64_t& field, uint64_t amount = 1) {
        std::atomic_ref<uint64_t> word(field);
        word.store(word.load(std::memory_order_relaxed) + amount, std::memory_order_relaxed);
    }

  private:
    std::atomic_ref<uint32_t> Sequence() const {
        return std::atomic_ref<uint32_t>(record_.sequence);
    }

    Record& record_;
    uint32_t before_;
};

// The reader's side: copies `shared` (in a mapping that may be read-only) into `copy` once the
// server is not changing it. False when no unchanged copy came within `attempts` tries (a server
// stopped in the middle of an update).
template <typename Record>
bool CopyStatisticsRecord(const Record& shared, Record* copy, uint32_t attempts) {
    static_assert(sizeof(Record) % sizeof(uint32_t) == 0 && alignof(Record) >= 4);
    // atomic_ref needs a non-const object; only loads are made through it.
    auto* words = reinterpret_cast<uint32_t*>(const_cast<Record*>(&shared));
    auto* out = reinterpret_cast<uint32_t*>(copy);
    constexpr size_t kWords = sizeof(Record) / sizeof(uint32_t);
    for (uint32_t attempt = 0; attempt < attempts; ++attempt) {
        const uint32_t before = std::atomic_ref<uint32_t>(words[0]).load(std::memory_order_acquire);
        if ((before & 1u) != 0) continue;
        for (size_t i = 0; i < kWords; ++i) {
            out[i] = std::atomic_ref<uint32_t>(words[i]).load(std::memory_order_relaxed);
        }
        // The field loads above are done before the word is read again.
        std::atomic_thread_fence(std::memory_order_acquire);
        if (std::atomic_ref<uint32_t>(words[0]).load(std::memory_order_relaxed) == before) {
            return true;
        }
    }
    return false;
}

}  // namespace lib
