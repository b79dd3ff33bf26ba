#pragma once
// One network connection of quorvel-net: a TCP peer speaking Telnet with the COM port option
// (rfc2217) or nothing at all (raw), joined to a client handle of its own in the server, so that
// it has its own queue there.
//
// Two threads per connection, both on blocking calls:
// - the receiver takes bytes from the socket, runs them through the Telnet session (raw: takes
//   them as they are) and writes the data to the device (pieces of at most 256 bytes, in order);
// - the pump takes the handle's frames (all those waiting at once: from the handle's frame
//   ring, without a call, where it has a lane) and sends them to the peer; with none waiting it
//   sleeps in a read on the handle's frames signal until a frame comes or it is woken
//   (quorvel_wake) for a request or the end of the connection: an idle connection costs no
//   CPU. While the peer's socket does not take them, the pump waits in its send and takes
//   nothing more, so the frames wait in the handle's queue in the server, within its bounds; no
//   other connection waits for this one. The pump also carries out the requests that touch the
//   handle's queue or rate (purge, rate change), so that they fall between two sends; such a
//   request wakes the pump's read.
//
// While the port's device has gone, the connection stays, with its handle: the pump tells the
// peer that carrier detect has dropped (NOTIFY-MODEMSTATE; a raw peer is told nothing), looks
// again every kGoneLook, and raises it again once the device is back and frames flow; bytes for
// the device are dropped meanwhile.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/options.h"
#include "net/telnet.h"
#include "platform/socket.h"
#include "platform/thread_safety.h"
#include "quorvel.h"

namespace net {

// Connects `handle` to `service`'s port at `rate`, in its framing mode.
quorvel_error ConnectService(quorvel_client* client, const Service& service, uint32_t rate,
                             int32_t& handle, quorvel_connect_failure* why);

class Connection : private TelnetPort {
  public:
    // `handle` is connected to `service.port` at `rate` through `client`; the connection
    // disconnects it when it ends. `serverLost` is set when the server turns out to be gone.
    // With `keepSpare`, a rate change takes a second handle for a moment only while the server
    // has two free (so the last stays for the programs of this machine). `ended` is called
    // (on the connection's own threads) when each of them ends.
    Connection(quorvel_client* client, const Service& service, int32_t handle,
               std::unique_ptr<platform::Socket> socket, std::string peer,
               std::atomic<bool>& serverLost, bool keepSpare, std::function<void()> ended);
    ~Connection() override;

    // Ends the connection (the first reason given is kept); from any thread.
    void Close(const std::string& reason) QUORVEL_EXCLUDES(lock);
    // True once both threads have ended; then Reason() says why.
    bool Finished() const { return receiverDone && pumpDone; }
    // True once the connection is ending: the pump, woken, gives its handle back at once.
    bool Closing() QUORVEL_EXCLUDES(lock);
    std::string Reason() QUORVEL_EXCLUDES(lock);
    const std::string& Peer() const { return peer; }
    uint16_t TcpPort() const { return service.tcpPort; }
    Protocol Speaks() const { return service.protocol; }
    // True once the peer has taken part in Telnet (TelnetSession::Negotiated); always for raw.
    bool Negotiated() const { return negotiated; }
    std::chrono::steady_clock::time_point Opened() const { return opened; }
    uint64_t Ignored() const { return ignored; }

  private:
    enum class Request { None, Purge, Rate };

    // What may end the connection (Close takes `lock`) is called without `lock` held; a send
    // takes `sendLock` first, then, when it fails, `lock`.
    void ReceiveLoop() QUORVEL_EXCLUDES(lock);
    void PumpLoop() QUORVEL_EXCLUDES(lock);
    // Asks the pump to carry out a request and waits until it has (or the connection ends).
    uint32_t Ask(Request request, uint32_t value) QUORVEL_EXCLUDES(lock);
    // Appends to `frames` what waits for the handle, without waiting.
    quorvel_error TakeFrames();
    // Sends `frames` to the peer and empties it; false when the connection closes.
    bool SendFrames() QUORVEL_EXCLUDES(lock, sendLock);
    // Takes every frame waiting and sends (`forward`) or drops it, with those in `frames`.
    void Drain(bool forward) QUORVEL_EXCLUDES(lock, sendLock);
    uint32_t ChangeRate(uint32_t asked) QUORVEL_EXCLUDES(lock, sendLock);
    // Carries out a request taken from the receiver; returns the answer it waits for.
    uint32_t CarryOut(Request asked, uint32_t value) QUORVEL_EXCLUDES(lock, sendLock);
    // One round of the pump: takes the frames waiting (or sleeps in a read for the next one)
    // and sends them, unless the connection ends, is suspended or has a request meanwhile.
    void PumpFrames() QUORVEL_EXCLUDES(lock, sendLock);
    // Puts in `frames` what waits for the handle or, with nothing waiting, what a read brings
    // until it is woken; `woken` is set when that read brought a frame.
    quorvel_error Fetch(bool& woken) QUORVEL_EXCLUDES(lock);
    // Sleeps in a read on the handle's frames signal until a frame comes or the read is woken
    // (for a handle without a lane, at most kReadWait).
    quorvel_error AwaitFrame(bool& woken) QUORVEL_EXCLUDES(lock);
    // True while frames stream in and the last send went less than kSendEvery ago: the next
    // send waits for more to go with it.
    bool Batching() const;
    // Sends bytes to the peer; false (and the connection closes) when they cannot go.
    bool Send(std::span<const unsigned char> bytes) QUORVEL_EXCLUDES(lock, sendLock);
    void Fail(quorvel_error error, const char* what) QUORVEL_EXCLUDES(lock);

    void ToDevice(std::span<const unsigned char> data) override QUORVEL_EXCLUDES(lock);
    void ToPeer(std::span<const unsigned char> bytes) override QUORVEL_EXCLUDES(lock, sendLock) {
        Send(bytes);
    }
    uint32_t SetRate(uint32_t asked) override QUORVEL_EXCLUDES(lock);
    void PurgeReceived() override QUORVEL_EXCLUDES(lock) { Ask(Request::Purge, 0); }
    void Suspend(bool suspended) override QUORVEL_EXCLUDES(lock);
    bool CarrierDetect() override { return !deviceGone; }
    bool Raw() const { return service.protocol == Protocol::Raw; }
    // The port's rate now (another client may have changed it), as the library last heard.
    uint32_t CurrentRate();
    // The pump's read found the device gone (`gone`), or read on without that: on a change,
    // tells the peer through the modem state's carrier detect.
    void NoteDevice(bool gone) QUORVEL_EXCLUDES(lock, sendLock);

    quorvel_client* const client;
    const Service service;
    // Set by the pump, read by the others (to wake the pump's read).
    std::atomic<int32_t> handle;
    bool laned;                  // the pump's: the handle has a lane (quorvel_has_lane)
    std::atomic<uint32_t> rate;  // set by the pump, read by the receiver
    const std::unique_ptr<platform::Socket> socket;
    const std::string peer;
    std::atomic<bool>& serverLost;
    const bool keepSpare;
    const std::function<void()> ended;
    const std::chrono::steady_clock::time_point opened = std::chrono::steady_clock::now();
    TelnetSession session{*this};

    platform::Mutex sendLock;  // one send at a time: the pump's data, the receiver's answers
    platform::Mutex lock;
    std::condition_variable_any changed;  // on `lock`: a field below has changed
    bool closing QUORVEL_GUARDED_BY(lock) = false;
    std::string reason QUORVEL_GUARDED_BY(lock);
    bool suspended QUORVEL_GUARDED_BY(lock) = false;
    Request request QUORVEL_GUARDED_BY(lock) = Request::None;
    uint32_t requestValue QUORVEL_GUARDED_BY(lock) = 0;

    // The pump's own state: frames taken from the server and not sent yet, and their Telnet
    // form (and, in lines and bytes mode, their payloads); whether the last read found nothing;
    // whether the last frames sent were found waiting rather than woken for, and when they went.
    std::vector<unsigned char> frames, stream, wire;
    bool idle = false;
    bool streaming = false;
    bool pauseWhileGone = false;  // the pump's: look again only after kGoneLook
    std::atomic<bool> deviceGone{false};
    std::chrono::steady_clock::time_point sentAt;
    std::atomic<uint64_t> ignored{0};
    std::atomic<bool> negotiated{false};
    std::atomic<bool> receiverDone{false}, pumpDone{false};
    std::thread receiver, pump;
};

}  // namespace net
