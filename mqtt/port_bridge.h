#pragma once
// One shared port on the broker: a client handle of the server read by a thread of its own,
// which publishes every frame on PREFIX/NAME/rx; a thread that writes the payloads of
// PREFIX/NAME/tx to the device; a connection to the broker of its own, whose last will marks
// PREFIX/NAME/status offline.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "mqtt/link.h"
#include "mqtt/notice.h"
#include "mqtt/options.h"
#include "mqtt/wake.h"
#include "platform/thread_safety.h"
#include "quorvel.hpp"

namespace mqtt {

// How a payload for the device is written, or why it is refused.
struct TxPlan {
    enum class Kind { Write, Block, Refused } kind = Kind::Refused;
    uint32_t head = 0;
    uint32_t tail = 0;
    std::span<const unsigned char> data;  // a block's data (a write's is the whole payload)
    std::string why;                      // when refused
};
// Payloads of up to 256 bytes go in one write; longer ones must be a block as WriteBlock sends
// it (head, length and tail 4 bytes each, most significant first), which goes out as it is.
TxPlan PlanTx(std::span<const unsigned char> payload);

// Minimal JSON text of a string, with its quotes.
std::string JsonString(const std::string& text);

class PortBridge {
  public:
    PortBridge(const Settings& settings, const Account& account, Bridged bridged, Wake& wake);
    ~PortBridge();
    PortBridge(const PortBridge&) = delete;
    PortBridge& operator=(const PortBridge&) = delete;

    // Connects to the broker and starts attaching to the server; an error when it cannot.
    std::string Start();
    // Publishes the status now when it has changed, or when the last is `every` old.
    // Returns when the next status is due.
    std::chrono::steady_clock::time_point Tick(std::chrono::steady_clock::time_point now,
                                               std::chrono::seconds every);
    const Bridged& Served() const { return bridged; }

  private:
    enum class State { Starting, NoServer, Refused, Attached, DeviceGone };
    static constexpr const char* kStateNames[] = {"starting", "no server", "refused", "attached",
                                                  "device gone"};

    void ReadLoop();
    // Reads the attached port until the bridge stops; throws quorvel::Error when the server or
    // the port is lost.
    void Pump(quorvel_client* owner, quorvel::Port& port);
    void Take(const unsigned char* frame, size_t length);
    void Publish(std::span<const unsigned char> payload);
    void WriteLoop();
    void OnTx(std::span<const unsigned char> payload, bool retained);
    void RefuseTx(const std::string& why);
    void SetState(State state, const std::string& why, int32_t rate);
    // Waits up to `time`, less when the bridge stops meanwhile.
    void Pause(std::chrono::milliseconds time);
    // The status: while running, how the port stands and the counters; else only that the
    // bridge has stopped (also the will).
    std::string StatusJson(bool running);

    const Settings& settings;
    Bridged bridged;
    std::string rxTopic, txTopic, statusTopic;
    Link link;

    std::atomic<bool> stopping{false};
    platform::Mutex stateLock;
    std::condition_variable_any stopped;  // on stateLock: `stopping` has been set
    State state QUORVEL_GUARDED_BY(stateLock) = State::Starting;
    std::string reason QUORVEL_GUARDED_BY(stateLock);  // why not attached
    int32_t rate QUORVEL_GUARDED_BY(stateLock) = 0;
    std::string lastRefusedTx QUORVEL_GUARDED_BY(stateLock);
    std::string lastFailedTx QUORVEL_GUARDED_BY(stateLock);
    Changes changes;           // goes up with every change the status shows at once
    uint64_t shownChanges = 0;  // Tick's: the changes the last status showed
    std::chrono::steady_clock::time_point shownAt;

    // The attached handle, for the writer and for stopping the reader's read.
    platform::Mutex attachLock;
    quorvel_client* client QUORVEL_GUARDED_BY(attachLock) = nullptr;
    int32_t handle QUORVEL_GUARDED_BY(attachLock) = -1;

    platform::Mutex txLock;
    std::condition_variable_any txReady;  // on txLock: a payload is queued, or stopping
    std::deque<std::vector<unsigned char>> txQueue QUORVEL_GUARDED_BY(txLock);

    Notice refusals;
    std::vector<unsigned char> line;  // the pieces of a long line so far (lines mode)

    std::atomic<uint64_t> published{0};  // rx messages handed to the broker's connection
    std::atomic<uint64_t> dropped{0};    // frames not published: broker away at QoS 0, bound
    std::atomic<uint64_t> refusedTx{0};  // tx payloads refused: too long, retained, queue full
    std::atomic<uint64_t> written{0};    // tx payloads written to the device
    std::atomic<uint64_t> failedTx{0};   // tx payloads the device did not take (gone, too slow)

    std::thread reader;
    std::thread writer;
};

}  // namespace mqtt
