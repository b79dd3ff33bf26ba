#pragma once
// The bridge: its own connection to the broker, which keeps PREFIX/bridge retained at "online"
// (its last will "offline"), publishes PREFIX/bridge/status and refuses the payloads sent to
// the tx topic of a port it does not bridge; and one PortBridge per port.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "mqtt/link.h"
#include "mqtt/notice.h"
#include "mqtt/options.h"
#include "mqtt/port_bridge.h"
#include "mqtt/wake.h"
#include "platform/thread_safety.h"

namespace mqtt {

class Bridge {
  public:
    // `wake` is woken by every change that a status shows at once.
    Bridge(Settings settings, Account account, Wake& wake);
    ~Bridge();
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    std::string Start();
    // Bridges `next` instead of the ports now (with the same broker settings): a port that is no
    // longer there stops, a new one starts, a changed one starts again, the others go on
    // untouched.
    std::string Update(const std::vector<Bridged>& next);
    // Publishes the statuses that have changed or are due; returns when the next one is due.
    std::chrono::steady_clock::time_point Tick();
    // What the connections to the broker were made with.
    bool SameBroker(const Settings& other, const Account& otherAccount) const {
        return settings.SameBroker(other) && account.password == otherAccount.password &&
               account.hasPassword == otherAccount.hasPassword;
    }

  private:
    void OnMessage(const std::string& topic);
    std::string StatusJson();
    std::string Add(const Bridged& bridged);

    Settings settings;
    Account account;
    Link link;
    std::vector<std::unique_ptr<PortBridge>> ports;

    platform::Mutex lock;
    std::vector<std::string> names QUORVEL_GUARDED_BY(lock);  // of the ports bridged
    std::string lastRefused QUORVEL_GUARDED_BY(lock);
    Notice refusals;
    std::atomic<uint64_t> refusedTx{0};
    Wake& wake;
    Changes changes{wake};
    uint64_t shownChanges = 0;
    std::chrono::steady_clock::time_point shownAt;
};

}  // namespace mqtt
