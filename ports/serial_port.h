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
// the read event, or by IdleWait at the frame's deadline) carry it on. So no call waits on
// a device for the rest of a frame: whatever a device sends, a Poll returns by its own time-out.
//
// A port's framing mode (wire/framing.h) is chosen by the connect that opens it and kept while it
// is open, also while it waits for its device: a connect that asks for another mode is refused
// (FramingMismatch). In Frames mode Poll cuts length-byte frames as above. In Lines and Bytes
// mode it reads the bytes as they come (a read of one byte, and then all that came with it,
// platform::ReadWaiting) and cuts them itself: at each LF, and into pieces of kMaxPayload bytes
// when a line is longer (Lines); at an idle gap of ChunkGapMicroseconds or at kMaxPayload bytes
// (Bytes, the gap being a deadline of NextDeadline). A line waits for its LF without a time-out:
// a device that never sends one gets its bytes delivered in '+' pieces of kMaxPayload bytes, the
// rest when its LF comes. Those frames are marked always delivered, and nothing breaks them:
// there is no settling and no inter-byte time-out in these modes.
//
// A port's device can go away while clients use it (a USB adapter pulled out, the other end of a
// pseudo-terminal closed): its reads fail, and the platform finds that it no longer answers
// (platform::DeviceGone). The entry then closes the device and waits for it (IsWaiting), keeping
// its name, its rate and its clients: frames in progress are dropped, writes end as DeviceGone,
// and every client gets a notice (Client::Notice). The main loop tries to open the name again
// every kReopenInterval (ReopenWaitingPorts); once it opens, the port is set up at its rate,
// reads on and notices its clients again, who go on without connecting anew.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "base/exception.h"
#include "platform/clock.h"
#include "platform/kernel.h"
#include "platform/serial.h"
#include "ports/client.h"
#include "ports/handle_watch.h"
#include "ports/named_port.h"
#include "ports/outgoing_write.h"
#include "ports/packet.h"
#include "wire/framing.h"
#include "wire/limits.h"
#include "wire/reasons.h"
#include "wire/statistics.h"

// The longest time-out, in seconds, that a caller of Poll and Probe may ask for: every remote
// call holds up the whole server while it waits (clients that sleep on their own side ask with
// 0).
inline constexpr float kMaxCallerTimeout = 60.0f;

// A caller's time-out in seconds, as the argument blocks carry it, made safe to wait on: not a
// number or negative gives 0, anything above kMaxCallerTimeout (infinity included) gives
// kMaxCallerTimeout.
float ClampTimeout(float seconds);
// A caller's time-out as Poll and Probe take it: clamped (ClampTimeout), in whole milliseconds
// (lib::ToMilliseconds).
std::chrono::milliseconds CallerTimeout(float seconds);

// The time allowed for the rest of a frame once its length byte is in, at an accepted `rate` (see
// wire/rates.h): the time of 4864 bit, less 0.026666665 s, but at least 0.1 s (so 0.1 s from
// 38400 bit/s up), to the nearest millisecond. A frame whose rest has not come within it is cut
// (counted as an inter-byte time-out).
std::chrono::milliseconds InterByteTimeoutFor(int32_t rate);

// How often a port whose device has gone tries to open it again.
inline constexpr std::chrono::milliseconds kReopenInterval{200};

// A connect that failed. what() is the line the console shows for it, as it always has
// ("Failed to open COM port.", "Invalid baud rate."); the rest is why, as ConnectWhy answers it:
// `text` is one line without the port's name, saying what stands in the way and what to do.
class ConnectRefused : public exception {
  public:
    ConnectRefused(const char* line, ConnectReason why, int32_t error, std::string words)
        : exception(line), reason(why), systemError(error), text(std::move(words)) {}

    ConnectReason reason;
    int32_t systemError;
    std::string text;
};

// A port name as the console shows it: `text` up to its NUL or kPortNameSize bytes, with every
// byte that is not printable ASCII written as \xNN (a client's control bytes would reach the
// console's terminal as commands).
std::string ShownPortName(const char* text);

class SerialPort {
  public:
    using Clock = platform::SteadyClock;
    using TimePoint = Clock::time_point;

    static constexpr size_t kNameSize = kPortNameSize;  // the name and its NUL

    // Creates the entry's two events (unnamed, manual-reset, not signalled). They close with the
    // entry; a port still open then is left to the system.
    SerialPort();
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    // The entry is in use: its device is open, or it waits for the device to return.
    bool IsOpen() const { return handle != nullptr || waiting; }
    // The entry's device has gone away and the entry waits for it to return.
    bool IsWaiting() const { return waiting; }
    // While waiting: why the device was given up, in the system's words; else empty. All of its
    // kReasonTextSize bytes are set (zeros after the text).
    const char* GoneReason() const { return goneReason; }
    // As PortStatistics::open shows it: 1 open, kPortWaiting while waiting, 0 closed.
    uint32_t OpenState() const;
    // `name` is spelled like `text`, as the platform compares port names (platform::SamePortName).
    // Reads `text` up to its NUL or kNameSize bytes, whichever comes first.
    bool NameEquals(const char* text) const;
    // The entry is open and `text` (NUL-terminated, of any length) names its device
    // (platform::NamesOpenDevice), or is spelled like its name.
    bool IsOpenAs(const char* text) const;

    // Connects `client` to this entry: prints "Connecting <name> at <rate> bps.", opens the
    // port when it is closed (8 data bits, no parity, one stop bit, no communication
    // time-outs), applies `rate` when it differs from the current one, and registers the client.
    // A port that opens puts its two events into `waitSet` until it closes. An entry that waits
    // for its device tries to open it at once (TryReopen), and refuses the client when it cannot.
    // A rate that changes gives every other client a notice. `name` is read up to its NUL or
    // kNameSize bytes; a name without a NUL in its first kNameSize bytes is refused as a port that
    // cannot be opened. A port that opens takes `framing` (none: the pinned mode, else Frames);
    // an open one (also one that waits for its device) in another mode refuses the client
    // (FramingMismatch). `named` (null: none) is the named port that `name` names: a port that
    // opens opens its device, shows its name and keeps its pins until it closes. A pinned rate
    // refuses a connect at another (RatePinned), a pinned mode one that asks for another
    // (FramingMismatch). Throws `exception`, ConnectRefused when the connect is refused.
    void Attach(const char* name, int32_t rate, Client* client, HandleWatch& waitSet,
                std::optional<Framing> framing = std::nullopt, const NamedPort* named = nullptr);
    // Frees `client` and closes the port when no client is left ("Disconnecting <name>."), also
    // while it waits for its device.
    void Detach(Client* client);
    // Changes the rate of the open port. Throws `exception`.
    void SetBaudRate(int32_t rate);

    // Writing. A port sends its writes one after the other, in the order they were queued, from
    // the main loop (PumpOutput): nothing waits for a device meanwhile. A write whose device has
    // taken none of its bytes for WriteStall at the port's current rate (one that stopped taking
    // output, or whose flow control holds it off) is given up: the rest is discarded, the port
    // stays usable, and the next write goes out. When the device goes away, every write ends as
    // DeviceGone, and none is taken until it returns.
    //
    // Queues `write` (its state becomes Pending) and starts it when it is first in line; never
    // waits. False (and nothing queued) when it is already queued, and while the entry waits
    // for its device (its state then becomes DeviceGone).
    bool QueueWrite(OutgoingWrite& write);
    // Moves the writes on: the one going out, the bound on its stall, the next one. Never waits.
    void PumpOutput();
    // Takes `write` out of the queue: one going out is given up (the rest discarded). Its state
    // becomes None and its signal is raised.
    void DropWrite(OutgoingWrite& write);
    // True while writes are queued or going out.
    bool OutputBusy() const { return outgoingCount != 0; }
    // When PumpOutput wants to run even if the write event is not set; none while no write is
    // queued.
    std::optional<TimePoint> OutputCheckDue() const { return outputCheckAt; }
    // For callers that wait in the server (the remote functions Write and WriteBlock, a probe's
    // request): queues the bytes behind the port's other writes and returns once they have gone
    // out (true), or were given up or the device went away (false; at once while the entry
    // waits for its device). It waits as long as the writes ahead and its own make progress.
    bool Write(const void* data, uint32_t length);
    // Carries the frame in progress on, waiting up to `timeout` (none when it is 0 or less) and
    // never longer, and hands a frame that is complete to every attached client. True when a frame
    // was delivered. The rest of a frame must come within `interByteTimeout` of its length byte
    // (FrameDeadline), whoever polls meanwhile: a frame still incomplete at its deadline is broken;
    // one still in progress when `timeout` ends stays under way for the next poll. A length byte of
    // 0 is taken for a broken frame. After a broken frame the port settles for 0.1 s (see
    // SettlingUntil) and the Poll that found it returns false; a Poll during the settling waits for
    // its end when its time-out reaches that far, and otherwise returns false at once. In Lines
    // and Bytes mode: PollStream.
    bool Poll(std::chrono::milliseconds timeout);
    // False at once, with nothing changed, while writes are queued or going out: the probe would
    // change the rate under them and put its requests among their bytes. Otherwise sends 0x01 at
    // 19200 bit/s until the device answers 0x3F or `timeout` (at least one request is sent) has
    // passed. True when it answered; the port then stays at 19200. Otherwise the previous rate is
    // put back. A frame in progress is given up, and the bytes that come meanwhile are examined
    // and dropped: a device that sends without pause holds the probe no longer than its time-out
    // plus one pause of 4 ms. A rate that changes gives every client a notice. False at once
    // while the entry waits for its device; a device that goes during the probe ends it (the
    // entry keeps the previous rate for its return). False at once in Lines and Bytes mode: a
    // probe reads length bytes. False at once, with nothing sent, when the port is pinned at
    // another rate than the probe's. Throws `exception` when the rate cannot be changed.
    bool Probe(std::chrono::milliseconds timeout);

    // While the entry waits for its device: tries to open it again under its name (a link is
    // followed anew). Once it opens, the port is set up at its rate and reads on, "Device <name>
    // back at <rate> bps." is printed and every client gets a notice: true. Otherwise the next
    // try is due kReopenInterval from now (ReopenDue), and `why` (when not null) says why it
    // did not open. Never waits.
    bool TryReopen(platform::OpenError* why = nullptr);
    // While the entry waits for its device: when the next TryReopen is due; else none.
    std::optional<TimePoint> ReopenDue() const { return reopenAt; }

    const char* Name() const { return name; }
    int32_t BaudRate() const { return baudRate; }
    // The framing mode of the open port (of its last session when closed).
    Framing GetFraming() const { return framing; }
    std::chrono::milliseconds InterByteTimeout() const { return interByteTimeout; }
    platform::Handle ReadEvent() const { return readIo.event.Get(); }
    platform::Handle WriteEvent() const { return writeIo.event.Get(); }
    platform::SerialDevice* Device() const { return handle; }
    Client* ClientAt(size_t slot) const { return clients[slot]; }
    const Packet* PendingPacket() const { return pendingPacket.Get(); }
    // After a broken frame the port settles: nothing is read for 0.1 s, and then everything that
    // came in meanwhile is purged, so that the line has fallen quiet or the next frame has begun
    // when reading resumes. Settling leaves the server free: nothing waits for it, and the next
    // Poll after the deadline purges and reads on. The deadline while the port settles; else
    // none.
    std::optional<TimePoint> SettlingUntil() const { return settlingUntil; }
    // While the rest of a frame is being read: the time by which it must be in; else none.
    std::optional<TimePoint> FrameDeadline() const { return frameUntil; }
    // When the main loop has something to do for the port without its events: the end of the
    // settling, the frame's deadline, the idle gap that ends a chunk (Bytes mode) or, while the
    // entry waits for its device, the next try to open it (none of them is pending together
    // with another); none when none is pending.
    std::optional<TimePoint> NextDeadline() const {
        return settlingUntil ? settlingUntil
               : frameUntil  ? frameUntil
               : chunkUntil  ? chunkUntil
                             : reopenAt;
    }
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

    // Where the frame in progress stands after one step of Poll.
    enum class ReadStep {
        UnderWay,  // a read is under way: wait for it
        Ended,     // the read has ended with its bytes
        Complete,  // the frame is complete: hand it out
        Stopped,   // the poll ends without a frame (nothing came in time, or the frame broke)
    };
    // How a probe's look at the bytes that came ended.
    enum class ProbeReply { None, Answered, Failed };

    // Opens the device of `named`, else `requested` (its first `length` bytes), for the entry
    // and watches its events through `waitSet`. Throws `exception`.
    void Open(const char* requested, size_t length, const NamedPort* named, HandleWatch& waitSet);
    // Opens the device `setting` leads to now and watches its events through `waitSet`, its
    // time-outs saved and cleared; false (nothing changed) when it cannot be opened, and `why`
    // (when not null) says why.
    bool OpenDevice(HandleWatch& waitSet, platform::OpenError* why);
    // Unwatches the events, cancels what is under way and closes the device, leaving the
    // entry's name, rate and clients; the frame in progress and the settling are dropped.
    void CloseDevice();
    // After a read or a write that failed: when the device has gone away (platform::DeviceGone),
    // closes it and waits for it: prints "Device <name> gone, waiting for it to return.", ends
    // every write as DeviceGone and gives every client a notice. True when it went.
    bool CheckDeviceGone();
    // The entry's rate and the frame time it allows, without touching the device.
    void NoteRate(int32_t rate);
    // Every attached client gets a notice (Client::Notice).
    void NoticeClients(bool lost);
    // The entry's OpenState in its statistics record.
    void NoteOpenState();
    // Registers `client` in the first free slot, unless it is registered already.
    void Register(Client* client);
    void ApplyRate(int32_t rate);
    // Starts a one-byte read of the next length byte into byte 0 of `pendingPacket`.
    platform::IoStatus StartLengthRead();
    // Releases `pendingPacket` and forgets it and its frame's deadline.
    void DropPendingPacket();
    // After a read that ended without its bytes (it failed; a device that went away fails every
    // read): counts it, lets the device go when it has gone (CheckDeviceGone), else resets the
    // read event, which the failure set, and drops `pendingPacket`, whose bytes are not a frame.
    void DropFailedRead();
    // After a broken frame: abandons the read, resets both events, drops the partial frame and
    // starts the settling, at whose end everything received so far is discarded, so that the
    // next byte is taken as a length byte.
    void RecoverReceive();
    // Ends the settling once its deadline has come, waiting for it when it comes by `until`
    // (none: no wait). False while the port still settles.
    bool FinishSettling(std::optional<TimePoint> until);
    // Waits until the read under way has ended, or until `until` (none: no wait) at the latest;
    // true when it has ended.
    bool WaitForRead(std::optional<TimePoint> until);
    // Poll's steps. A new frame: a fresh `pendingPacket` and the read of its length byte.
    ReadStep StartFrame();
    // Waits for the read under way, until `until` (none: no wait), or for the rest of a frame
    // until its deadline if that comes first; a frame whose deadline has passed is broken.
    ReadStep AwaitRead(std::optional<TimePoint> until);
    // After a read that ended with its bytes: the frame is complete, or the read of its rest
    // starts (and its deadline with it), or a length byte of 0 breaks it.
    ReadStep TakeRead();
    // Hands `frame` to every attached client's queue; the port's reference goes with it.
    void FanOut(PacketRef frame);
    // Poll in Lines and Bytes mode: takes what has come, cuts and delivers the frames it
    // completes, and cuts a chunk whose idle gap has passed; waits for bytes until `until`
    // (none: no wait) at the latest. True when a frame was delivered.
    bool PollStream(std::optional<TimePoint> until);
    // Adds `count` bytes of the stream to the frame being built, delivering each that they
    // complete; true when any was.
    bool TakeStream(const unsigned char* bytes, uint32_t count);
    // Delivers the frame being built as a frame of `type`, and starts the next one.
    void CutStreamFrame(unsigned char type);
    void Count(uint64_t lib::PortStatistics::*counter);
    // Sends probe requests at the current rate until the device answers or `timeout` has passed.
    bool ProbeAtCurrentRate(std::chrono::milliseconds timeout);
    // Gets the reading ready for a probe: the settling ended, a frame in progress given up, and
    // a read of one byte under way. False when no read could be started.
    bool StartProbeRead();
    // Examines every byte that has come and drops it, until none is waiting or `until` has come.
    ProbeReply ExamineProbeReplies(TimePoint until);
    // Ends the write first in line: its state becomes `state`, it leaves the queue and its signal
    // is raised.
    void EndFirstWrite(OutgoingWrite::State state);
    // Starts the write first in line on the open port, or carries it on: true once it has ended
    // (it went out, was refused or was given up) and the next one may start; false while it
    // goes on (OutputCheckDue says when to look again).
    bool MoveFirstWrite(TimePoint now);

    platform::SerialDevice* handle = nullptr;  // null while the entry is closed
    HandleWatch* watch = nullptr;              // holds the two events while the entry is open
    IoRecord readIo;
    IoRecord writeIo;
    platform::SerialTimeouts savedTimeouts = {};  // as found at open, put back at close
    char name[kNameSize] = {};
    // What the entry opened with, and opens again when its device returns: the device, the name
    // shown and the pins (for a port the file does not name: the name as the client gave it,
    // for both, and no pins).
    NamedPort setting;
    int32_t baudRate = 0;  // 0 from the open until a rate is applied
    std::chrono::milliseconds interByteTimeout{0};
    Client* clients[kMaxClients] = {};
    PacketRef pendingPacket;  // target of the read under way: the length byte or the rest
    std::optional<TimePoint> frameUntil;     // see FrameDeadline
    std::optional<TimePoint> settlingUntil;  // see SettlingUntil
    Framing framing = Framing::Frames;       // see GetFraming
    // Lines and Bytes mode: the target of the read under way (its first byte) and of what
    // comes with it, whether that read is under way, and the frame being built ([0] and [1] are
    // filled in when it is cut), with its payload bytes so far.
    unsigned char streamInput[1024] = {};
    bool streamReading = false;
    unsigned char streamFrame[kMaxPacketSize] = {};
    uint32_t streamPayload = 0;
    std::chrono::microseconds chunkGap{1000};  // ChunkGapMicroseconds at the current rate
    std::optional<TimePoint> chunkUntil;       // Bytes mode: when the chunk being built ends
    // The writes, in the order they go out: the first is going out when `writing` is set. At most
    // one per client and one of a caller waiting in the server.
    OutgoingWrite* outgoing[kMaxClients + 1] = {};
    uint32_t outgoingCount = 0;
    bool writing = false;
    uint64_t writeTaken = 0;                 // bytes of the first write that the device has taken
    TimePoint writeProgress;                 // when the device last took some
    std::optional<TimePoint> outputCheckAt;  // see OutputCheckDue
    bool waiting = false;                    // see IsWaiting
    std::optional<TimePoint> reopenAt;       // see ReopenDue
    char goneReason[kReasonTextSize] = {};   // see GoneReason
    lib::PortStatistics ownStatistics{};
    lib::PortStatistics* statistics = &ownStatistics;
};

// The port table is the server's (ServerHost::portTable); these work on the one given.
// The first entry that is not open, or null when all are.
SerialPort* FindFreePort(std::span<SerialPort> table);
// The open entry that a connect to `name` (read up to its NUL or SerialPort::kNameSize bytes)
// joins: the one of the device it names (SerialPort::IsOpenAs), a named port's device when
// `name` is one of `names` (FindNamedPort); null when none.
SerialPort* FindOpenPort(std::span<SerialPort> table, std::span<const NamedPort> names,
                         const char* name);
// Connects `client` to the port named `name` (read up to its NUL or SerialPort::kNameSize
// bytes): the open entry it names (FindOpenPort), else the closed entry of that name (of its
// named port's name: SerialPort::NameEquals), else the lowest closed entry. `framing` and the
// named port go to SerialPort::Attach. Throws `exception`, ConnectRefused when the connect is
// refused (PortTableFull when no entry is left). A port that opens watches its events through
// `waitSet`.
void ConnectToPort(std::span<SerialPort> table, std::span<const NamedPort> names,
                   HandleWatch& waitSet, const char* name, int32_t rate, Client* client,
                   std::optional<Framing> framing = std::nullopt);
// The same without named ports.
inline void ConnectToPort(std::span<SerialPort> table, HandleWatch& waitSet, const char* name,
                          int32_t rate, Client* client, Framing framing = Framing::Frames) {
    ConnectToPort(table, {}, waitSet, name, rate, client, framing);
}
// Polls every open port once, in table order, without waiting (Poll(0)): each carries its frame
// on, delivers it when it is complete (at most one frame per port in Frames mode; in Lines and
// Bytes mode every frame that what has come completes), and cuts one whose deadline has passed.
// True when any port delivered a frame.
bool PollAllPorts(std::span<SerialPort> table);
// Moves the writes of every port on whose write event is set or whose OutputCheckDue has come.
// Never waits.
void PumpAllOutputs(std::span<SerialPort> table);
// How long a wait that must end by `deadline` may last: `longest`, or less when the deadline comes
// sooner: the time left until it, rounded up to whole milliseconds, so that the wait does not end
// just before it. None: no deadline.
std::chrono::milliseconds WaitBefore(std::optional<SerialPort::TimePoint> deadline,
                                     std::chrono::milliseconds longest);
// How long the main loop's idle wait may last for the ports' writes: `longest`, or less when a
// port's OutputCheckDue comes sooner (WaitBefore).
std::chrono::milliseconds OutputWait(std::span<const SerialPort> table,
                                     std::chrono::milliseconds longest);
// The time without progress after which a write to a port at `rate` bit/s is given up: 1 s plus
// the time of 8 characters (10 bits each), at least 50 ms.
std::chrono::milliseconds WriteStall(int32_t rate);
// Tries to open the device of every entry that waits for it and whose ReopenDue has come
// (SerialPort::TryReopen). Never waits; reads no clock while no entry waits. True when a device
// came back.
bool ReopenWaitingPorts(std::span<SerialPort> table);
// How long the main loop's idle wait may last: `longest`, or less when a port's deadline
// (SerialPort::NextDeadline: the end of its settling, of the time its frame in progress has, or
// of the wait for its next try to open its device) comes sooner (WaitBefore).
std::chrono::milliseconds IdleWait(std::span<const SerialPort> table,
                                   std::chrono::milliseconds longest);
