/*
 * Runs a broker connection of its own beside a set of port bridges, and changes that set to match
 * a new list. Start opens the connection and hands the configured ports to Update; Tick then
 * publishes what has changed or is due and tells the caller when to come back. OnMessage runs on
 * the link's network thread, so it reads names, a copy kept under the lock. The ports vector has
 * no lock: Start, Update, Tick and destruction must not overlap.
 */
#include "mqtt/bridge.h"

#include <algorithm>
#include <cstdio>

namespace mqtt {

namespace {

// The status of the bridge and of every port is published at least this often.
constexpr std::chrono::seconds kStatusEvery{5};

// The span only borrows the text, so the string must outlive the call that uses it; a temporary
// lasts just to the end of the full expression.
std::span<const unsigned char> Bytes(const std::string& text) {
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

}  // namespace

Bridge::Bridge(Settings given, Account credentials, Wake& woken)
    : settings(std::move(given)),
      account(std::move(credentials)),
      link(
          settings, account, settings.clientId, "the bridge",
          {settings.prefix + "/bridge", "offline"}, settings.qosRx, {settings.prefix + "/+/tx"},
          settings.qosTx,
          [this](const std::string& topic, std::span<const unsigned char>, bool) {
              OnMessage(topic);
          },
          [this] {
              link.Publish(settings.prefix + "/bridge", Bytes("online"), true, false);
              ++changes;
          }),
      wake(woken) {}

Bridge::~Bridge() {
    ports.clear();  // each publishes its status as stopped
    const Message last{settings.prefix + "/bridge", "offline"};
    // A clean DISCONNECT makes the broker drop the last will, so "offline" is published here.
    // Stopping also ends the callbacks before the members they use are destroyed.
    link.Stop(&last);
}

std::string Bridge::Start() {
    if (std::string error = link.Start(); !error.empty()) return error;
    return Update(settings.ports);
}

std::string Bridge::Add(const Bridged& bridged) {
    auto port = std::make_unique<PortBridge>(settings, account, bridged, wake);
    if (std::string error = port->Start(); !error.empty()) return bridged.port + ": " + error;
    ports.push_back(std::move(port));
    return "";
}

std::string Bridge::Update(const std::vector<Bridged>& next) {
    // Removal comes first, so a port with changed settings is stopped before its replacement
    // starts.
    std::erase_if(ports, [&](const std::unique_ptr<PortBridge>& port) {
        const bool keep = std::find(next.begin(), next.end(), port->Served()) != next.end();
        if (!keep) std::printf("No longer bridging %s.\n", port->Served().port.c_str());
        return !keep;
    });
    std::string error;
    for (const Bridged& bridged : next) {
        const bool running = std::any_of(ports.begin(), ports.end(), [&](const auto& port) {
            return port->Served() == bridged;
        });
        // After the first failure no further port is started, but those running stay; a later
        // Update with the same list tries the missing ones again.
        if (!running && error.empty()) error = Add(bridged);
    }
    settings.ports = next;
    {
        platform::MutexLock guard(lock);
        names.clear();
        for (const auto& port : ports) names.push_back(port->Served().name);
    }
    ++changes;
    return error;
}

void Bridge::OnMessage(const std::string& topic) {
    // PREFIX/NAME/tx: the port's own connection writes it when NAME is bridged.
    const size_t start = settings.prefix.size() + 1;
    // With prefix "a/b" and topic "a/b/x1/tx", start is 4 and the length 9 - 4 - 3 = 2, giving
    // "x1".
    const std::string name = topic.substr(start, topic.size() - start - 3);
    {
        platform::MutexLock guard(lock);
        if (std::find(names.begin(), names.end(), name) != names.end()) return;
        lastRefused = "no port is bridged as " + name;
    }
    ++refusedTx;
    ++changes;
    refusals.Print("Refused a payload on " + topic + ": no port is bridged as " + name + ".");
}

std::string Bridge::StatusJson() {
    std::string json = "{\"ports\":[";
    platform::MutexLock guard(lock);
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) json += ',';
        json += JsonString(names[i]);
    }
    json += "],\"refused_tx\":";
    json += std::to_string(refusedTx);
    if (!lastRefused.empty()) {
        json += ",\"last_refused_tx\":";
        json += JsonString(lastRefused);
    }
    return json + "}";
}

std::chrono::steady_clock::time_point Bridge::Tick() {
    const auto now = std::chrono::steady_clock::now();
    auto next = now + kStatusEvery;
    for (const auto& port : ports) next = std::min(next, port->Tick(now, kStatusEvery));
    // Read before the status is built: a change arriving meanwhile leaves the counter ahead of
    // shownChanges, and the next Tick publishes again.
    const uint64_t seen = changes;
    if (seen == shownChanges && now - shownAt < kStatusEvery) {
        return std::min(next, shownAt + kStatusEvery);
    }
    // Not connected: the connection counts a change when it is made again.
    if (!link.Connected()) return next;
    if (link.Publish(settings.prefix + "/bridge/status", Bytes(StatusJson()), true, false) ==
        Link::Sent::Handed) {
        shownChanges = seen;
        shownAt = now;
    }
    return next;
}

}  // namespace mqtt
