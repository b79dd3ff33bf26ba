#pragma once
// The shared serial ports: one `SerialPort` entry per port that clients use, opened when the
// first client connects to it and closed when the last one leaves, in the server's fixed port
// table (ServerHost::portTable).
//
// Received bytes are cut into frames (byte 0 of each frame is its total length, 1 to 255) by Poll,
// and FanOut hands every frame to all clients attached to the port (Client::Enqueue); a client
// reads it through ReadForClient (client_read.h). While a port is open, its read and write events
// are in the wait set it was opened with, so completed I/O ends the main loop's idle wait at once.
//
// A frame is assembled by the port outside any call: the read of its length byte and then the
// read of the rest stay under way from one Poll to the next, and the main loop's polls (woken by
// the read event, or by IdleWaitSeconds at the frame's deadline) carry it on. So no call waits on
// a device for the rest of a frame: whatever a device sends, a Poll returns by its own time-out.

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/kernel.h"
#include "platform/serial.h"
#include "ports/client.h"
#include "ports/handle_watch.h"
#include "ports/outgoing_write.h"
#include "ports/packet.h"
#include "wire/limits.h"
#include "wire/statistics.h"

// The longest time-out, in seconds, that Poll and Probe accept from a caller: every remote call
// holds up the whole server while it waits (clients that sleep on their own side ask with 0).
inline constexpr float kMaxCallerTimeout = 60.0f;

// A caller's time-out made safe to wait on: not a number or negative gives 0, anything above
// kMaxCallerTimeout (infinity included) gives kMaxCallerTimeout.
float ClampTimeout(float seconds);

// Seconds allowed for the rest of a frame once its length byte is in, at an accepted `rate` (see
// wire/rates.h): the time of 4864 bit, less 0.026666665 s, but at least 0.1 s (so 0.1 s from
// 38400 bit/s up). A frame whose rest has not come within it is cut (counted as an inter-byte
// time-out).
float InterByteTimeoutFor(int32_t rate);

class SerialPort {
  public:
    static constexpr size_t kNameSize = kPortNameSize;  // the name and its NUL

    // Creates the entry's two events (unnamed, manual-reset, not signalled).
    SerialPort();
    // Closes the two events. A port still open is left to the system.
    ~SerialPort();
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    bool IsOpen() const { return handle != nullptr; }
    // `name` is spelled like `text`, as the platform compares port names (platform::SamePortName).
    // Reads `text` up to its NUL or kNameSize bytes, whichever comes first.
    bool NameEquals(const char* text) const;
    // The entry is open and `text` names its device (platform::NamesOpenDevice). Reads `text`
    // up to its NUL or kNameSize bytes, whichever comes first.
    bool IsOpenAs(const char* text) const;

    // Connects `client` to this entry: prints "Connecting <name> at <rate> bps.", opens the
    // port when it is closed (8 data bits, no parity, one stop bit, no communication
    // time-outs), applies `rate` when it differs from the current one, and registers the client.
    // A port that opens puts its two events into `waitSet` until it closes. `name` is read up to
    // its NUL or kNameSize bytes; a name without a NUL in its first kNameSize bytes is refused as
    // a port that cannot be opened. Throws `exception`.
    void Attach(const char* name, int32_t rate, Client* client, HandleWatch& waitSet);
    // Frees `client` and closes the port when no client is left ("Disconnecting <name>.").
    void Detach(Client* client);
    // Changes the rate of the open port. Throws `exception`.
    void SetBaudRate(int32_t rate);

    // Writing. A port sends its writes one after the other, in the order they were queued, from
    // the main loop (PumpOutput): nothing waits for a device meanwhile. A write whose device has
    // taken none of its bytes for WriteStallMs at the port's current rate (one that stopped taking
    // output, or whose flow control holds it off) is given up: the rest is discarded, the port
    // stays usable, and the next write goes out. A device that went away takes every write (the
    // bytes go nowhere), as before.
    //
    // Queues `write` (its state becomes Pending) and starts it when it is first in line; never
    // waits. False (and nothing queued) when it is already queued.
    bool QueueWrite(OutgoingWrite& write);
    // Moves the writes on: the one going out, the bound on its stall, the next one. Never waits.
    void PumpOutput();
    // Takes `write` out of the queue: one going out is given up (the rest discarded). Its state
    // becomes None and its signal is raised.
    void DropWrite(OutgoingWrite& write);
    // True while writes are queued or going out.
    bool OutputBusy() const { return outgoingCount != 0; }
    // When PumpOutput wants to run even if the write event is not set (monotonic microseconds),
    // or 0 while no write is queued.
    uint64_t OutputCheckDue() const { return outputCheckAt; }
    // For callers that wait in the server (the remote functions Write and WriteBlock, a probe's
    // request): queues the bytes behind the port's other writes and returns once they have gone
    // out (true), or were given up (false). It waits as long as the writes ahead and its own
    // make progress.
    bool Write(const void* data, uint32_t length);
    // Carries the frame in progress on, waiting up to `timeout` seconds (clamped with
    // ClampTimeout) and never longer, and hands a frame that is complete to every attached
    // client. True when a frame was delivered. The rest of a frame must come within
    // `interByteTimeout` of its length byte (FrameDeadline), whoever polls meanwhile: a frame
    // still incomplete at its deadline is broken; one still in progress when `timeout` ends stays
    // under way for the next poll. A length byte of 0 is taken for a broken frame. After a broken
    // frame the port settles for 0.1 s (see SettlingUntil) and the Poll that found it returns
    // false; a Poll during the settling waits for its end when its time-out reaches that far, and
    // otherwise returns false at once.
    bool Poll(float timeout);
    // False at once, with nothing changed, while writes are queued or going out: the probe would
    // change the rate under them and put its requests among their bytes. Otherwise sends 0x01 at
    // 19200 bit/s until the device answers 0x3F or `timeout` seconds (clamped with
    // ClampTimeout; at least one request is sent) have passed. True when it answered; the port then
    // stays at 19200. Otherwise the previous rate is put back. A frame in progress is given up,
    // and the bytes that come meanwhile are examined and dropped: a device that sends without
    // pause holds the probe no longer than its time-out plus one pause of 4 ms. Throws `exception`
    // when the rate cannot be changed.
    bool Probe(float timeout);

    const char* Name() const { return name; }
    int32_t BaudRate() const { return baudRate; }
    float InterByteTimeout() const { return interByteTimeout; }
    platform::Handle ReadEvent() const { return readIo.event.Get(); }
    platform::Handle WriteEvent() const { return writeIo.event.Get(); }
    platform::SerialDevice* Device() const { return handle; }
    Client* ClientAt(size_t slot) const { return clients[slot]; }
    const Packet* PendingPacket() const { return pendingPacket; }
    // After a broken frame the port settles: nothing is read for 0.1 s, and then everything that
    // came in meanwhile is purged, so that the line has fallen quiet or the next frame has begun
    // when reading resumes. Settling leaves the server free: nothing waits for it, and the next
    // Poll after the deadline purges and reads on. 0 when the port is not settling; else the
    // deadline, in platform::MonotonicMicroseconds.
    uint64_t SettlingUntil() const { return settlingUntil; }
    // While the rest of a frame is being read: the time by which it must be in, in
    // platform::MonotonicMicroseconds; else 0.
    uint64_t FrameDeadline() const { return frameUntil; }
    // When a poll has something to do without the read event: the end of the settling or the
    // frame's deadline; 0 when neither is pending.
    uint64_t NextDeadline() const { return settlingUntil != 0 ? settlingUntil : frameUntil; }
    // Where the port counts the frames it receives, broken frames and failed reads (by default a
    // record of its own). The rest of the record is kept by its users.
    void CountIn(lib::PortStatistics& record) { statistics = &record; }
    lib::PortStatistics& Statistics() const { return *statistics; }

  private:
    // The completion record of one direction of I/O: the device's reads (or writes) set this
    // manual-reset event when they complete.
    struct IoRecord {
        platform::UniqueHandle event;
    };

    void ApplyRate(int32_t rate);
    // Starts a one-byte read of the next length byte into byte 0 of `pendingPacket`.
    platform::IoStatus StartLengthRead();
    // Releases `pendingPacket` and forgets it and its frame's deadline.
    void DropPendingPacket();
    // After a read that ended without its bytes (it failed; a device that went away fails every
    // read): resets the read event, which the failure set, and drops `pendingPacket`, whose
    // bytes are not a frame.
    void DropFailedRead();
    // After a broken frame: abandons the read, resets both events, drops the partial frame and
    // starts the settling, at whose end everything received so far is discarded, so that the
    // next byte is taken as a length byte.
    void RecoverReceive();
    // Ends the settling once its deadline has come, waiting for it when it comes by `until`
    // (platform::MonotonicMicroseconds; 0: no wait). False while the port still settles.
    bool FinishSettling(uint64_t until);
    // Waits until the read under way has ended, or until `until` (MonotonicMicroseconds; 0: no
    // wait) at the latest; true when it has ended.
    bool WaitForRead(uint64_t until);
    // Hands `pendingPacket` to every attached client's queue and drops the port's reference.
    void FanOut();
    void Count(uint64_t lib::PortStatistics::*counter);
    bool ProbeAtCurrentRate(float timeout, int32_t savedRate);
    // Ends the write first in line: its state becomes `state`, it leaves the queue and its signal
    // is raised.
    void EndFirstWrite(OutgoingWrite::State state);

    platform::SerialDevice* handle = nullptr;  // null while the entry is closed
    HandleWatch* watch = nullptr;              // holds the two events while the entry is open
    IoRecord readIo;
    IoRecord writeIo;
    platform::CommTimeouts savedTimeouts = {};  // as found at open, put back at close
    char name[kNameSize] = {};
    int32_t baudRate = 0;  // 0 from the open until a rate is applied
    float interByteTimeout = 0.0f;
    Client* clients[kMaxClients] = {};
    Packet* pendingPacket = nullptr;  // target of the read under way: the length byte or the rest
    uint64_t frameUntil = 0;          // see FrameDeadline
    uint64_t settlingUntil = 0;       // see SettlingUntil
    // The writes, in the order they go out: the first is going out when `writing` is set. At most
    // one per client and one of a caller waiting in the server.
    OutgoingWrite* outgoing[kMaxClients + 1] = {};
    uint32_t outgoingCount = 0;
    bool writing = false;
    uint64_t writeTaken = 0;     // bytes of the first write that the device has taken so far
    uint64_t writeProgress = 0;  // when the device last took some, monotonic microseconds
    uint64_t outputCheckAt = 0;  // see OutputCheckDue
    lib::PortStatistics ownStatistics{};
    lib::PortStatistics* statistics = &ownStatistics;
};

// The port table is the server's (ServerHost::portTable); these work on the one given.
// The first entry that is not open, or null when all are.
SerialPort* FindFreePort(std::span<SerialPort> table);
// Connects `client` to the port named `name` (read up to its NUL or SerialPort::kNameSize
// bytes): the open entry of the device it names (SerialPort::IsOpenAs), else the closed entry of
// that name (SerialPort::NameEquals), else the lowest closed entry. Throws `exception`.
// A port that opens watches its events through `waitSet`.
void ConnectToPort(std::span<SerialPort> table, HandleWatch& waitSet, const char* name,
                   int32_t rate, Client* client);
// Polls the open ports in table order without waiting (Poll(0)) until one delivers a frame: the
// ports carry their frames on, and cut those whose deadline has passed. True when a frame was
// delivered.
bool PollAllPorts(std::span<SerialPort> table);
// Moves the writes of every port on whose write event is set or whose OutputCheckDue has come.
// Never waits.
void PumpAllOutputs(std::span<SerialPort> table);
// How long the main loop's idle wait may last for the ports' writes: `longest` seconds, or less
// when a port's OutputCheckDue comes sooner.
float OutputWaitSeconds(std::span<const SerialPort> table, float longest);
// Milliseconds without progress after which a write to a port at `rate` bit/s is given up: 1 s
// plus the time of 8 characters (10 bits each), at least 50 ms.
uint32_t WriteStallMs(int32_t rate);
// How long the main loop's idle wait may last: `longest` seconds, or less when a port's deadline
// (SerialPort::NextDeadline: the end of its settling, or of the time its frame in progress has)
// comes sooner, rounded up to whole milliseconds, so that the wait does not end just before it.
float IdleWaitSeconds(std::span<const SerialPort> table, float longest);
