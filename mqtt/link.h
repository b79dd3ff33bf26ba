#pragma once
// One connection to the broker (libmosquitto, on its own network thread): connects out, and
// again after a loss with exponential back-off; leaves a retained last will with the broker;
// subscribes again after every connect; counts the messages it has handed to libmosquitto and
// that are not through yet, so that the bridge's bound on them holds also while the broker is
// away or slow (libmosquitto's own queue has none).

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "mqtt/options.h"

struct mosquitto;
struct mosquitto_message;

namespace mqtt {

// What every connection of one bridge shares.
struct Account {
    std::string password;  // read from the file or the environment; never logged
    bool hasPassword = false;
};

// A retained message: a will, or the last word of a connection that stops.
struct Message {
    std::string topic;
    std::string payload;
};

class Link {
  public:
    using OnMessage = std::function<void(const std::string& topic,
                                         std::span<const unsigned char> payload, bool retained)>;

    // `label` names the connection in the console's lines. Everything it publishes goes at
    // `qos`; it subscribes at `subscribeQos`. `onConnect` runs on the network thread after every
    // connect (once the subscriptions are asked for), `onMessage` for every message.
    Link(const Settings& settings, const Account& account, std::string clientId, std::string label,
         Message will, int qos, std::vector<std::string> subscriptions, int subscribeQos,
         OnMessage onMessage, std::function<void()> onConnect);
    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    // Sets the connection up and starts connecting; an error (a TLS file that cannot be read)
    // when it cannot.
    std::string Start();
    // Publishes `last` (when connected) and disconnects cleanly, so that the will is not used.
    void Stop(const Message* last);

    enum class Sent { Handed, Full, Away, Failed };
    // Hands the message to libmosquitto. `bounded` (the frames): refused with Full while
    // `buffer` messages are not through yet. Unbounded ones (the retained status) are refused
    // with Away while not connected, so that a long absence piles none of them up. At QoS 0
    // every message is refused with Away while not connected; at QoS 1 and 2 libmosquitto keeps
    // the bounded ones and sends them once connected again.
    Sent Publish(const std::string& topic, std::span<const unsigned char> payload, bool retain,
                 bool bounded);
    bool Connected() const { return connected; }
    // (A QoS 0 message refused while the count was forgotten may take it below 0 for a moment.)
    uint64_t Pending() const { return static_cast<uint64_t>(std::max<int64_t>(pending, 0)); }

  private:
    static void OnConnect(mosquitto*, void* self, int rc);
    static void OnDisconnect(mosquitto*, void* self, int rc);
    static void OnPublish(mosquitto*, void* self, int mid);
    static void OnReceive(mosquitto*, void* self, const mosquitto_message* message);

    const Settings& settings;
    const Account& account;
    std::string clientId;
    std::string label;
    Message will;
    int qos;
    std::vector<std::string> subscriptions;
    int subscribeQos;
    OnMessage onMessage;
    std::function<void()> onConnect;
    mosquitto* handle = nullptr;
    bool looping = false;
    std::atomic<bool> connected{false};
    std::atomic<bool> stopping{false};
    // Handed and not through: at QoS 0 until written to the socket, at QoS 1 and 2 until the
    // broker has acknowledged them. libmosquitto drops the QoS 0 ones it holds when the
    // connection is lost, with no callback: then they are forgotten.
    std::atomic<int64_t> pending{0};
    std::atomic<int> lastRefusal{-1};  // the broker's last CONNACK refusal, printed once
};

}  // namespace mqtt
