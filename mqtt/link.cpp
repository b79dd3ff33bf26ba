#include "mqtt/link.h"

#include <mosquitto.h>

#include <cstdio>

namespace mqtt {

namespace {

// Keep-alive: a broker that has gone without closing the connection is noticed within 1.5 times
// this.
constexpr int kKeepAliveSeconds = 20;
// Back-off between attempts to connect: 1 s, growing exponentially up to 30 s.
constexpr unsigned kFirstRetrySeconds = 1;
constexpr unsigned kLastRetrySeconds = 30;
// QoS 1 and 2 messages libmosquitto has sent and the broker not acknowledged yet; the others
// wait in its queue (which the bound of Publish keeps in bounds).
constexpr unsigned kInFlight = 100;

std::string Address(const Settings& settings) {
    return std::string(settings.broker.tls ? "mqtts://" : "mqtt://") + settings.broker.host + ":" +
           std::to_string(settings.broker.port);
}

// What to do about a broker's refusal.
const char* Advice(int rc) {
    switch (rc) {
        case 4:  // bad user name or password
        case 5:  // not authorised
            return " (check --username and the password file, or the broker's access list)";
        case 2:  // identifier rejected
            return " (another client may use the same client id: set --client-id)";
        default:
            return "";
    }
}

}  // namespace

Link::Link(const Settings& given, const Account& credentials, std::string id, std::string name,
           Message lastWill, int publishQos, std::vector<std::string> topics, int topicsQos,
           OnMessage received, std::function<void()> connectedNow)
    : settings(given),
      account(credentials),
      clientId(std::move(id)),
      label(std::move(name)),
      will(std::move(lastWill)),
      qos(publishQos),
      subscriptions(std::move(topics)),
      subscribeQos(topicsQos),
      onMessage(std::move(received)),
      onConnect(std::move(connectedNow)) {}

Link::~Link() {
    Stop(nullptr);
    mosquitto_destroy(handle);
}

std::string Link::Start() {
    handle = mosquitto_new(clientId.c_str(), true, this);
    if (handle == nullptr) return "cannot make a connection to the broker (out of memory)";
    mosquitto_int_option(handle, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_max_inflight_messages_set(handle, kInFlight);
    // Each frame goes out as it comes, not held back for the acknowledgement of the one before.
    mosquitto_int_option(handle, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_reconnect_delay_set(handle, kFirstRetrySeconds, kLastRetrySeconds, true);
    mosquitto_connect_callback_set(handle, &Link::OnConnect);
    mosquitto_disconnect_callback_set(handle, &Link::OnDisconnect);
    mosquitto_publish_callback_set(handle, &Link::OnPublish);
    mosquitto_message_callback_set(handle, &Link::OnReceive);
    int rc = mosquitto_will_set(handle, will.topic.c_str(), static_cast<int>(will.payload.size()),
                                will.payload.data(), 1, true);
    if (rc != MOSQ_ERR_SUCCESS) {
        return "cannot leave the last will on " + will.topic + ": " + mosquitto_strerror(rc);
    }
    if (!settings.username.empty()) {
        rc = mosquitto_username_pw_set(handle, settings.username.c_str(),
                                       account.hasPassword ? account.password.c_str() : nullptr);
        if (rc != MOSQ_ERR_SUCCESS) return std::string("bad user name: ") + mosquitto_strerror(rc);
    }
    if (settings.broker.tls) {
        // Without a CA file, the system's certificates vouch for the broker.
        const char* caFile = settings.caFile.empty() ? nullptr : settings.caFile.c_str();
        const char* caPath = caFile == nullptr ? "/etc/ssl/certs" : nullptr;
        rc = mosquitto_tls_set(
            handle, caFile, caPath, settings.certFile.empty() ? nullptr : settings.certFile.c_str(),
            settings.keyFile.empty() ? nullptr : settings.keyFile.c_str(), nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            return std::string("cannot use the TLS files (CA ") + (caFile ? caFile : caPath) +
                   (settings.certFile.empty() ? "" : ", certificate " + settings.certFile) +
                   (settings.keyFile.empty() ? "" : ", key " + settings.keyFile) +
                   "): " + mosquitto_strerror(rc) + "; check that they exist and can be read";
        }
    }
    // A broker that is not there yet is no error: the network thread tries again and again.
    rc = mosquitto_connect_async(handle, settings.broker.host.c_str(), settings.broker.port,
                                 kKeepAliveSeconds);
    if (rc == MOSQ_ERR_INVAL) {
        return "cannot connect to " + Address(settings) + ": " + mosquitto_strerror(rc);
    }
    rc = mosquitto_loop_start(handle);
    if (rc != MOSQ_ERR_SUCCESS) {
        return std::string("cannot start the broker's connection: ") + mosquitto_strerror(rc);
    }
    looping = true;
    return "";
}

void Link::Stop(const Message* last) {
    if (!looping) return;
    looping = false;
    stopping = true;
    // At QoS 0: it goes out at once, before the DISCONNECT, also while QoS 1 messages wait for
    // room in flight (which would keep it back until after the DISCONNECT).
    if (last != nullptr && connected) {
        mosquitto_publish(handle, nullptr, last->topic.c_str(),
                          static_cast<int>(last->payload.size()), last->payload.data(), 0, true);
    }
    // The DISCONNECT goes after what is queued before it; the network thread ends once it is out.
    if (mosquitto_disconnect(handle) == MOSQ_ERR_SUCCESS) {
        mosquitto_loop_stop(handle, false);
    } else {
        mosquitto_loop_stop(handle, true);
    }
    connected = false;
}

Link::Sent Link::Publish(const std::string& topic, std::span<const unsigned char> payload,
                         bool retain, bool bounded) {
    if ((!bounded || qos == 0) && !connected) return Sent::Away;
    if (bounded && pending >= static_cast<int64_t>(settings.buffer)) return Sent::Full;
    ++pending;
    const int rc = mosquitto_publish(handle, nullptr, topic.c_str(),
                                     static_cast<int>(payload.size()), payload.data(), qos, retain);
    // At QoS 1 and 2 libmosquitto queues the message before it tries to send it: one that finds
    // no connection is sent after the next connect.
    if (rc == MOSQ_ERR_SUCCESS || (rc == MOSQ_ERR_NO_CONN && qos > 0)) return Sent::Handed;
    --pending;
    return rc == MOSQ_ERR_NO_CONN ? Sent::Away : Sent::Failed;
}

void Link::OnConnect(mosquitto* handle, void* self, int rc) {
    Link& link = *static_cast<Link*>(self);
    if (rc != 0) {
        if (link.lastRefusal.exchange(rc) != rc) {
            std::printf("The broker %s refused %s: %s%s; trying again.\n",
                        Address(link.settings).c_str(), link.label.c_str(),
                        mosquitto_connack_string(rc), Advice(rc));
        }
        return;
    }
    link.lastRefusal = -1;
    for (const std::string& topic : link.subscriptions) {
        mosquitto_subscribe(handle, nullptr, topic.c_str(), link.subscribeQos);
    }
    link.connected = true;
    std::printf("Connected %s to %s.\n", link.label.c_str(), Address(link.settings).c_str());
    link.onConnect();
}

void Link::OnDisconnect(mosquitto*, void* self, int rc) {
    Link& link = *static_cast<Link*>(self);
    const bool was = link.connected.exchange(false);
    if (link.qos == 0) link.pending = 0;
    if (was && !link.stopping) {
        std::printf("Lost %s's connection to %s (%s); connecting again.\n", link.label.c_str(),
                    Address(link.settings).c_str(), mosquitto_strerror(rc));
    }
}

void Link::OnPublish(mosquitto*, void* self, int) {
    Link& link = *static_cast<Link*>(self);
    int64_t now = link.pending;
    while (now > 0 && !link.pending.compare_exchange_weak(now, now - 1)) {
    }
}

void Link::OnReceive(mosquitto*, void* self, const mosquitto_message* message) {
    Link& link = *static_cast<Link*>(self);
    link.onMessage(message->topic,
                   std::span(static_cast<const unsigned char*>(message->payload),
                             static_cast<size_t>(message->payloadlen)),
                   message->retain);
}

}  // namespace mqtt
