// quorvel-net: serves shared ports on TCP as RFC 2217 network serial ports or as raw TCP, one
// client handle of the server per connection.

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "net/connection.h"
#include "net/handles.h"
#include "net/options.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/peer_user.h"
#include "platform/socket.h"
#include "platform/thread_safety.h"
#include "quorvel.h"
#include "wire/version.h"

namespace {

const char kHelp[] =
    "Usage: quorvel-net [OPTION]... PORT=TCPPORT[@BAUD][,raw][,lines|bytes]...\n"
    "       quorvel-net --services [--config FILE] [--all-handles]\n"
    "Serves each shared PORT of the running Quorvel server on TCPPORT: as a network serial port\n"
    "(Telnet with the COM port option, RFC 2217; ,rfc2217 is the default), or with ,raw as the\n"
    "device's bytes as they are, for example\n"
    "  quorvel-net /dev/ttyUSB0=7000@115200 COM3=7001,raw,lines\n"
    "Each connection is a client of the server with a queue of its own; BAUD (default 9600) is\n"
    "the rate it connects at, and an RFC 2217 client that sets another rate sets it for the\n"
    "whole port. ,frames (the default) gives each frame's bytes as the device sent them; ,lines\n"
    "and ,bytes open the port in that framing mode and give the device's byte stream.\n"
    "\n"
    "  --listen ADDRESS        the IPv4 address to listen on (default 127.0.0.1, this machine\n"
    "                          only)\n"
    "  --allow NETWORK         accept only peers in NETWORK (a.b.c.d/N or one address); may\n"
    "                          repeat\n"
    "  --allow-user NAME       also serve the processes of user NAME on this machine (by\n"
    "                          default only those of the gateway's own user); may repeat;\n"
    "                          '*' serves every user, also those it cannot tell\n"
    "  --max-connections N     at most N connections on each TCP port\n"
    "  --all-handles           let connections take the server's last free client handle (by\n"
    "                          default one is kept for the programs of this machine)\n"
    "  --services              serve the [[net]] listeners of the configuration file, each with\n"
    "                          its own address, peers, users and limits; SIGUSR1 reads it again\n"
    "  --config FILE           the configuration file (default: the first of\n"
    "                          $XDG_CONFIG_HOME/quorvel/quorvel.toml, /etc/quorvel/quorvel.toml)\n"
    "  --help                  show this text\n"
    "  --version               show the version\n"
    "\n"
    "An RFC 2217 connection whose peer has not negotiated Telnet within 10 s is closed (serve\n"
    "raw TCP clients with ,raw). Every refused or closed connection is named on the console with\n"
    "the reason. Stops on q, SIGTERM and SIGINT. Neither RFC 2217 nor raw TCP has encryption or\n"
    "a login: beyond a trusted network use an SSH tunnel or a VPN.\n";

// The main loop sleeps until a connection comes, a connection ends, a key or a request to stop
// arrives, or a peer's time to negotiate runs out: an idle gateway makes no wake-ups. Where keys
// cannot be waited for (platform::ConsoleEvent is null), it looks for them this often.
constexpr int kKeyLookMilliseconds = 100;
// How long a new connection that finds no handle free waits for ending connections to give
// theirs back, and in which steps.
constexpr uint32_t kHandBackMilliseconds = 100;
constexpr uint32_t kHandBackStep = 5;
// How often it looks for a new server after the last one has gone.
constexpr std::chrono::milliseconds kServerCheck{1000};
// How long a peer has to take part in Telnet before its connection is closed.
constexpr auto kNegotiationTime = std::chrono::seconds(10);

bool Loopback(uint32_t address) {
    return address >> 24 == 127;
}

// Why a connection is refused while the server has `count.free` handles free.
std::string LastHandleKept(const net::HandleCount& count) {
    return "the server has " + std::to_string(count.free) + " of its " +
           std::to_string(count.total) +
           " client handles free, and the last one is kept for the programs of this "
           "machine (--all-handles lets connections take it)";
}

// The mode of a listener's connections, for the console lines.
std::string Mode(net::Protocol protocol) {
    return std::string("(") + net::ProtocolName(protocol) + ")";
}

// "1 listener", "2 listeners".
std::string Listeners(size_t count) {
    return std::to_string(count) + (count == 1 ? " listener" : " listeners");
}

// The main loop's wait for connections, which it replaces whenever its listeners change, while
// the connections' threads and the console's watcher may interrupt it at any moment.
class Waiter {
  public:
    // Only the main loop waits and replaces, so the waiter it waits on stays while it does.
    void Wait(int milliseconds) QUORVEL_EXCLUDES(lock) {
        platform::ConnectionWaiter* now = nullptr;
        {
            platform::MutexLock guard(lock);
            now = current.get();
        }
        now->Wait(milliseconds);
    }
    void Interrupt() QUORVEL_EXCLUDES(lock) {
        platform::MutexLock guard(lock);
        if (current) current->Interrupt();
    }
    // An interrupt meant for the old one may have been lost: the next wait ends at once, and the
    // loop looks at everything once more.
    void Replace(std::unique_ptr<platform::ConnectionWaiter> made) QUORVEL_EXCLUDES(lock) {
        platform::MutexLock guard(lock);
        current = std::move(made);
        current->Interrupt();
    }

  private:
    platform::Mutex lock;
    std::unique_ptr<platform::ConnectionWaiter> current QUORVEL_GUARDED_BY(lock);
};

// A listener, with the users it serves besides the gateway's own.
struct Served {
    net::Service service;
    std::unique_ptr<platform::Listener> listener;
    std::vector<platform::User> users;
    bool anyUser = false;  // '*': no user is refused, not even an unknown one
};

// The listeners of the configuration file, as --services serves them.
struct Declared {
    std::string path;  // empty: no file was found
    std::vector<net::Service> services;
    std::string error;  // "FILE:LINE: what is wrong"; empty when the file is good
};

Declared ReadServices(const std::string& given) {
    Declared declared;
    declared.path = config::FindFile(given);
    if (declared.path.empty()) return declared;
    const config::LoadResult loaded = config::Load(declared.path);
    if (!loaded.config) {
        declared.error = loaded.error;
        return declared;
    }
    declared.error = net::ServicesFromConfig(
        *loaded.config,
        [](const std::string& name) { return platform::FindUser(name).has_value(); },
        declared.services);
    return declared;
}

class Gateway {
  public:
    // `configFile`: the configuration file that the listeners come from (--services), empty
    // for those of the command line.
    Gateway(net::Options given, std::string configFile)
        : options(std::move(given)), configPath(std::move(configFile)) {}
    ~Gateway() { quorvel_close(client); }

    int Run();

  private:
    // Starts serving `service`: finds its users and listens; says why not.
    std::string Serve(const net::Service& service);
    // Starts every listener of `services`; false (and says why) when one cannot start.
    bool ServeAll(const std::vector<net::Service>& services);
    // Makes the wait for connections of the listeners served now.
    bool MakeWaiter();
    // Stops serving `entry` (which the caller then forgets) and closes its connections.
    void StopServing(const Served& entry, const std::string& why);
    // Reads the configuration file again and serves what it declares now: what was removed
    // stops, what was added starts, what changed restarts, the rest goes on untouched. A file
    // that cannot be read or is not good changes nothing. False when the gateway cannot go on.
    bool Reload();
    void Accept(const Served& served);
    // Why the peer's user may not connect to `entry`; empty when it may.
    std::string CheckUser(const Served& entry, const platform::Endpoint& local,
                          const platform::Endpoint& peer);
    // How the user sets what `option` names: the command line's option, or the key of the
    // listener's [[net]] table.
    const char* Setting(const char* option, const char* key) const {
        return options.fromFile ? key : option;
    }
    // Connects `handle` for a new connection to `entry`, or says why not; `retry` tells whether
    // the connections that are ending may change that.
    std::string Admit(const Served& entry, int32_t& handle, bool& retry);
    // Why the limit of connections of `entry` (--max-connections, max_connections) lets no
    // other one open; empty when it does.
    std::string CheckPlace(const Served& entry);
    // Why a connection may not take a handle without leaving the server's last free one taken
    // too; empty when it may.
    std::string CheckSpareHandle(const Served& entry, bool& retry);
    // Opens the gateway's client of the server if need be and connects `handle` to `entry`'s
    // port; says why not.
    std::string Connect(const Served& entry, int32_t& handle, bool& retry);
    // Why `error` keeps a connection from `entry`'s port; notes a server that has gone.
    std::string CannotConnect(const Served& entry, quorvel_error error, bool& retry);
    // Closes the connections whose peers have not taken part in Telnet in time.
    void CloseSilent();
    void Refuse(const std::string& peer, const Served& entry, const std::string& why) {
        std::printf("Refused %s on TCP port %u %s: %s\n", peer.c_str(), entry.service.tcpPort,
                    Mode(entry.service.protocol).c_str(), why.c_str());
    }
    // Which connections Reap ends and forgets: those whose threads have ended, those that are
    // ending (waiting for their threads), or all of them.
    enum class Ending { Finished, Closing, All };
    size_t Reap(Ending which);
    void WatchServer();
    static bool QuitKey();
    // How long the main loop may sleep before it has something to do (-1: until woken).
    int NextWait(bool keysWake) const;
    // While keys come through `console`: ends the main loop's wait whenever it is set, and waits
    // for the loop to have looked at the keys (which resets it) before it looks at it again.
    void WatchConsole(platform::Handle console);

    net::Options options;
    const std::string configPath;
    platform::User self;
    std::vector<Served> served;
    quorvel_client* client = nullptr;
    // Ended by connections that end and by WatchConsole: destroyed after both.
    Waiter waiter;
    platform::UniqueHandle looked;     // set by the main loop once it has looked at the keys
    platform::UniqueHandle stopWatch;  // ends WatchConsole
    std::list<std::unique_ptr<net::Connection>> connections;
    std::atomic<bool> serverLost{false};
    bool waitingForServer = false;
    platform::SteadyClock::time_point lastServerCheck;
};

std::string Gateway::Serve(const net::Service& service) {
    Served entry{service, nullptr, {}, false};
    for (const std::string& name : service.allowUsers) {
        if (name == "*") {
            entry.anyUser = true;
            continue;
        }
        const std::optional<platform::User> user = platform::FindUser(name);
        if (!user) {
            return std::string(Setting("--allow-user", "users")) + " " + name +
                   ": there is no such user";
        }
        entry.users.push_back(*user);
    }
    const std::string address = net::FormatIpv4(service.listen);
    std::string error;
    entry.listener = platform::Listen({service.listen, service.tcpPort}, error);
    if (!entry.listener) {
        return "cannot listen on " + address + ":" + std::to_string(service.tcpPort) + ": " + error;
    }
    if (service.listen != 0x7F000001) {
        std::printf(
            "Warning: listening on %s:%u: anyone who can reach that address can use the device "
            "(limit peers with %s).\n",
            address.c_str(), service.tcpPort, Setting("--allow", "allow"));
    }
    std::printf("Serving %s on %s:%u (%s, %s, connecting at %u bps)\n", service.port.c_str(),
                address.c_str(), service.tcpPort, net::ProtocolName(service.protocol),
                kFramingNames[static_cast<uint32_t>(service.framing)], service.rate);
    served.push_back(std::move(entry));
    return "";
}

bool Gateway::ServeAll(const std::vector<net::Service>& services) {
    for (const net::Service& service : services) {
        if (std::string error = Serve(service); !error.empty()) {
            std::fprintf(stderr, "quorvel-net: %s\n", error.c_str());
            return false;
        }
    }
    return true;
}

bool Gateway::MakeWaiter() {
    std::vector<platform::Listener*> listeners;
    for (const Served& entry : served) listeners.push_back(entry.listener.get());
    std::string error;
    std::unique_ptr<platform::ConnectionWaiter> made =
        platform::WaitForConnections(listeners, error);
    if (!made) {
        std::fprintf(stderr, "quorvel-net: cannot wait for connections: %s\n", error.c_str());
        return false;
    }
    waiter.Replace(std::move(made));
    return true;
}

void Gateway::StopServing(const Served& entry, const std::string& why) {
    std::printf("Stopped serving %s on %s:%u %s: %s\n", entry.service.port.c_str(),
                net::FormatIpv4(entry.service.listen).c_str(), entry.service.tcpPort,
                Mode(entry.service.protocol).c_str(), why.c_str());
    for (const auto& connection : connections) {
        if (connection->TcpPort() == entry.service.tcpPort) {
            connection->Close("its listener stopped: " + why);
        }
    }
}

bool Gateway::Reload() {
    const Declared declared = ReadServices(options.configFile);
    if (declared.path.empty() || !declared.error.empty()) {
        std::printf("quorvel-net: %s\nConfiguration kept as it was.\n",
                    declared.path.empty() ? "no configuration file is found any more"
                                          : declared.error.c_str());
        return true;
    }
    const auto& wanted = declared.services;
    size_t stopped = 0;
    // What goes or changes stops first, so that what replaces it can listen on its TCP port.
    for (auto it = served.begin(); it != served.end();) {
        if (std::find(wanted.begin(), wanted.end(), it->service) != wanted.end()) {
            ++it;
            continue;
        }
        const bool changed = std::any_of(wanted.begin(), wanted.end(), [&](const auto& service) {
            return service.tcpPort == it->service.tcpPort;
        });
        StopServing(*it, std::string(changed ? "its [[net]] changed in " : "its [[net]] left ") +
                             declared.path);
        it = served.erase(it);
        ++stopped;
    }
    const size_t kept = served.size();
    for (const net::Service& service : wanted) {
        const auto same = [&](const Served& entry) { return entry.service == service; };
        if (std::any_of(served.begin(), served.begin() + static_cast<std::ptrdiff_t>(kept), same))
            continue;
        if (std::string error = Serve(service); !error.empty()) {
            std::printf("quorvel-net: %s: TCP port %u is not served\n", error.c_str(),
                        service.tcpPort);
        }
    }
    if (!MakeWaiter()) return false;
    std::printf("Configuration reloaded: %s (%s: %zu started, %zu stopped, %zu unchanged)\n",
                declared.path.c_str(), Listeners(served.size()).c_str(), served.size() - kept,
                stopped, kept);
    return true;
}

std::string Gateway::CheckUser(const Served& entry, const platform::Endpoint& local,
                               const platform::Endpoint& peer) {
    if (entry.anyUser) return "";
    const platform::PeerOwner owner = platform::FindPeerOwner(local, peer);
    switch (owner.kind) {
        case platform::PeerOwner::Kind::Remote:
            // Another machine, which the address and the allow list admit; a loopback peer
            // never is one.
            if (!Loopback(peer.address)) return "";
            return "no process of this machine holds its end, so its user cannot be told "
                   "(only user " +
                   self.name + "'s processes are served)";
        case platform::PeerOwner::Kind::Unknown:
            return "its user cannot be told: " + owner.error + " (only user " + self.name +
                   "'s processes are served; " +
                   Setting("--allow-user '*'", "users = [\"*\"] in its [[net]]") +
                   " serves every peer)";
        case platform::PeerOwner::Kind::Local:
            break;
    }
    const auto same = [&](const platform::User& user) { return user.id == owner.user.id; };
    if (same(self) || std::any_of(entry.users.begin(), entry.users.end(), same)) return "";
    if (options.fromFile) {
        return "a process of user " + owner.user.name + ", not of " + self.name +
               " (to serve that user, add \"" + owner.user.name +
               "\" to users of this listener's [[net]])";
    }
    return "a process of user " + owner.user.name + ", not of " + self.name +
           " (to serve that user, start the gateway with --allow-user " + owner.user.name + ")";
}

std::string Gateway::CheckPlace(const Served& entry) {
    const uint32_t most = entry.service.maxConnections;
    if (most == 0) return "";
    const auto open = std::count_if(connections.begin(), connections.end(), [&](auto& c) {
        return c->TcpPort() == entry.service.tcpPort && !c->Closing();
    });
    if (static_cast<uint32_t>(open) < most) return "";
    return std::to_string(open) + " connections are open on this TCP port, the most " +
           Setting("--max-connections", "its max_connections") + " allows";
}

std::string Gateway::CannotConnect(const Served& entry, quorvel_error error, bool& retry) {
    if (error == QUORVEL_ERROR_SERVER_GONE || error == QUORVEL_ERROR_NO_SERVER) {
        serverLost = true;
        retry = false;
    }
    return std::string("cannot connect to ") + entry.service.port + ": " +
           quorvel_error_text(error);
}

std::string Gateway::CheckSpareHandle(const Served& entry, bool& retry) {
    const net::HandleCount count = net::FreeHandles();
    if (count.error == QUORVEL_ERROR_SERVER_GONE || count.error == QUORVEL_ERROR_NO_SERVER) {
        return CannotConnect(entry, count.error, retry);
    }
    if (count.error != QUORVEL_OK) {
        retry = false;
        return std::string("the server's free client handles cannot be counted (") +
               quorvel_error_text(count.error) +
               "), so the last one might be taken (--all-handles serves all the same)";
    }
    if (count.free <= 1) return LastHandleKept(count);
    return "";
}

std::string Gateway::Connect(const Served& entry, int32_t& handle, bool& retry) {
    if (client == nullptr) {
        if (const quorvel_error error = quorvel_open(&client); error != QUORVEL_OK) {
            client = nullptr;
            retry = false;
            return quorvel_error_text(error);
        }
    }
    quorvel_connect_failure why{};
    const quorvel_error error =
        net::ConnectService(client, entry.service, entry.service.rate, handle, &why);
    if (error == QUORVEL_ERROR_CONNECT_FAILED && why.text[0] != '\0') {
        return "cannot connect to " + entry.service.port + ": " + why.text;
    }
    if (error != QUORVEL_OK) return CannotConnect(entry, error, retry);
    return "";
}

std::string Gateway::Admit(const Served& entry, int32_t& handle, bool& retry) {
    retry = true;
    if (std::string why = CheckPlace(entry); !why.empty()) return why;
    // The last free handle stays for the programs of this machine: looked at before the
    // connect (which may open the port) and after it (a local program may have taken one
    // in between).
    if (!options.allHandles) {
        if (std::string why = CheckSpareHandle(entry, retry); !why.empty()) return why;
    }
    if (std::string why = Connect(entry, handle, retry); !why.empty()) return why;
    if (!options.allHandles) {
        net::HandleCount count = net::FreeHandles();
        if (count.error == QUORVEL_OK && count.free == 0) {
            quorvel_disconnect(client, handle);
            ++count.free;
            return LastHandleKept(count);
        }
    }
    return "";
}

void Gateway::Accept(const Served& entry) {
    platform::Endpoint endpoint;
    std::unique_ptr<platform::Socket> socket = entry.listener->Accept(endpoint);
    if (!socket) return;
    const std::string peer =
        net::FormatIpv4(endpoint.address) + ":" + std::to_string(endpoint.port);
    // Every refusal closes the socket at once, before a byte is read from it or sent to it.
    if (!net::Allowed(entry.service, endpoint.address)) {
        return Refuse(peer, entry, std::string("not in ") + Setting("--allow", "its allow list"));
    }
    if (std::string why = CheckUser(entry, socket->Local(), endpoint); !why.empty()) {
        return Refuse(peer, entry, why);
    }
    int32_t handle = -1;
    bool retry = false;
    std::string why = Admit(entry, handle, retry);
    // With no handle (or place) free, a peer that drops its connection and reconnects at once
    // may come before its old connection has noticed the drop and given its handle back:
    // connections that end within a moment give theirs back first.
    for (uint32_t waited = 0;
         !why.empty() && retry && !connections.empty() && waited < kHandBackMilliseconds;) {
        if (Reap(Ending::Closing) == 0) {
            platform::Sleep(kHandBackStep);
            waited += kHandBackStep;
        }
        why = Admit(entry, handle, retry);
    }
    if (!why.empty()) return Refuse(peer, entry, why);
    std::printf("Opened %s on TCP port %u %s: %s, handle %d\n", peer.c_str(), entry.service.tcpPort,
                Mode(entry.service.protocol).c_str(), entry.service.port.c_str(),
                static_cast<int>(handle));
    connections.push_back(std::make_unique<net::Connection>(
        client, entry.service, handle, std::move(socket), peer, serverLost, !options.allHandles,
        [this] { waiter.Interrupt(); }));
}

void Gateway::CloseSilent() {
    const auto now = std::chrono::steady_clock::now();
    for (const auto& connection : connections) {
        if (!connection->Negotiated() && now - connection->Opened() >= kNegotiationTime) {
            connection->Close(
                "the peer did not negotiate Telnet within 10 s (this TCP port serves RFC 2217 "
                "clients; a raw listener serves raw TCP)");
        }
    }
}

size_t Gateway::Reap(Ending which) {
    size_t reaped = 0;
    for (auto it = connections.begin(); it != connections.end();) {
        net::Connection& connection = **it;
        if (which == Ending::All) connection.Close("the gateway stops");
        const bool ends = which == Ending::Closing ? connection.Closing() : connection.Finished();
        if (which != Ending::All && !ends) {
            ++it;
            continue;
        }
        std::string line = "Closed " + connection.Peer() + " on TCP port " +
                           std::to_string(connection.TcpPort()) + " " + Mode(connection.Speaks()) +
                           ": " + connection.Reason();
        if (connection.Ignored() > 0) {
            line += " (" + std::to_string(connection.Ignored()) +
                    " meaningless Telnet sequences ignored)";
        }
        it = connections.erase(it);  // joins its threads
        std::printf("%s\n", line.c_str());
        ++reaped;
    }
    return reaped;
}

void Gateway::WatchServer() {
    if (serverLost.exchange(false) && !waitingForServer) {
        std::printf("The server has gone: its connections were closed. Waiting for a new one.\n");
        waitingForServer = true;
        lastServerCheck = platform::SteadyClock::now();
    }
    if (waitingForServer && platform::SteadyClock::now() - lastServerCheck >= kServerCheck) {
        lastServerCheck = platform::SteadyClock::now();
        if (quorvel_server_running() != 0) {
            std::printf("A server runs again: connections are served.\n");
            waitingForServer = false;
        }
    }
}

bool Gateway::QuitKey() {
    bool quit = false;
    while (platform::KeyWaiting()) {
        const int key = platform::ReadKey();
        quit = quit || key == 'q' || key == 'Q';
    }
    return quit;
}

int Gateway::NextWait(bool keysWake) const {
    using Clock = std::chrono::steady_clock;
    Clock::duration wait =
        keysWake ? Clock::duration::max() : std::chrono::milliseconds(kKeyLookMilliseconds);
    const Clock::time_point now = Clock::now();
    for (const auto& connection : connections) {
        // One that is closed already is woken for when its threads end.
        if (!connection->Negotiated() && !connection->Closing()) {
            wait = std::min(wait, connection->Opened() + kNegotiationTime - now);
        }
    }
    if (waitingForServer) {
        wait = std::min<Clock::duration>(
            wait, lastServerCheck + kServerCheck - platform::SteadyClock::now());
    }
    if (wait == Clock::duration::max()) return -1;
    const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
    return static_cast<int>(std::clamp<decltype(milliseconds)>(milliseconds, 0, INT_MAX));
}

void Gateway::WatchConsole(platform::Handle console) {
    const platform::Handle set[] = {stopWatch.Get(), console};
    const platform::Handle seen[] = {stopWatch.Get(), looked.Get()};
    while (platform::WaitForAny(2, set, platform::kInfinite) == platform::kWaitSignalled + 1) {
        platform::ResetEvent(looked.Get());
        waiter.Interrupt();
        if (platform::WaitForAny(2, seen, platform::kInfinite) != platform::kWaitSignalled + 1) {
            return;
        }
    }
}

int Gateway::Run() {
    if (!platform::StartSockets()) {
        std::fprintf(stderr, "quorvel-net: the sockets cannot be used\n");
        return 1;
    }
    self = platform::CurrentUser();
    if (!configPath.empty()) {
        std::printf("Configuration: %s (%s)\n", configPath.c_str(),
                    Listeners(options.services.size()).c_str());
    }
    if (!ServeAll(options.services) || !MakeWaiter()) return 1;
    if (quorvel_server_running() == 0) {
        std::string text = quorvel_error_text(QUORVEL_ERROR_NO_SERVER);
        text[0] = 'N';  // a line of its own
        std::printf("%s; connections are refused until one starts.\n", text.c_str());
    }
    const platform::Handle console = platform::ConsoleEvent();
    looked.Reset(platform::CreateEventObject(nullptr));
    stopWatch.Reset(platform::CreateEventObject(nullptr));
    if (!looked || !stopWatch) {
        std::fprintf(stderr, "quorvel-net: cannot wait for connections: no event\n");
        return 1;
    }
    std::thread watcher;
    if (console != nullptr) watcher = std::thread([this, console] { WatchConsole(console); });
    std::printf("Press q to stop.\n");
    while (!QuitKey() && !platform::StopRequested()) {
        platform::SetEvent(looked.Get());
        if (options.fromFile && platform::TakeReloadRequest() && !Reload()) break;
        for (const Served& entry : served) Accept(entry);
        CloseSilent();
        Reap(Ending::Finished);
        WatchServer();
        waiter.Wait(NextWait(console != nullptr));
    }
    platform::SetEvent(stopWatch.Get());
    if (watcher.joinable()) watcher.join();
    Reap(Ending::All);
    std::printf("Stopped.\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    platform::UnbufferedOutput();
    net::Options options;
    const std::string error =
        net::ParseOptions(std::vector<std::string>(argv + 1, argv + argc), options);
    if (options.help) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    if (options.version) {
        std::printf("quorvel-net " QUORVEL_VERSION "\n");
        return 0;
    }
    if (!error.empty()) {
        std::fprintf(stderr, "quorvel-net: %s (see \"quorvel-net --help\")\n", error.c_str());
        return 2;
    }
    platform::CatchStopSignals();
    std::string configPath;
    if (options.fromFile) {
        // From here on a request to read the file again waits for the main loop.
        platform::CatchReloadSignal();
        Declared declared = ReadServices(options.configFile);
        if (!declared.error.empty()) {
            std::fprintf(stderr, "quorvel-net: %s\n", declared.error.c_str());
            return 2;
        }
        if (declared.path.empty() || declared.services.empty()) {
            std::printf("quorvel-net: %s: nothing to serve.\n",
                        declared.path.empty()
                            ? "no configuration file (quorvel.toml) is found"
                            : (declared.path + " declares no [[net]] listener").c_str());
            return 0;
        }
        options.services = std::move(declared.services);
        configPath = std::move(declared.path);
    }
    return Gateway(std::move(options), std::move(configPath)).Run();
}
