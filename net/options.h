#pragma once
// The command line of quorvel-net, its listeners as the configuration file declares them, and
// the IPv4 addresses and networks in both. Pure functions.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "wire/framing.h"

namespace net {

// "a.b.c.d" (four decimal numbers 0 to 255) into a host-order address.
std::optional<uint32_t> ParseIpv4(const std::string& text);
std::string FormatIpv4(uint32_t address);

// An IPv4 network, "a.b.c.d/N" or one address "a.b.c.d".
struct Network {
    uint32_t address = 0;
    uint32_t mask = 0;
    bool Contains(uint32_t peer) const { return (peer & mask) == address; }
    bool operator==(const Network&) const = default;
};
std::optional<Network> ParseNetwork(const std::string& text);

// What a connection speaks: Telnet with the COM port option, or the device's bytes as they are.
enum class Protocol { Rfc2217, Raw };
const char* ProtocolName(Protocol protocol);  // "rfc2217", "raw"

// One listener: a shared port served on one TCP port, with its own address, peers and limits.
// On the command line PORT=TCPPORT[@BAUD][,WORD]..., the words rfc2217 or raw and frames,
// lines or bytes, and the global options apply to every listener.
struct Service {
    std::string port;
    uint16_t tcpPort = 0;
    uint32_t rate = 9600;
    Protocol protocol = Protocol::Rfc2217;
    Framing framing = Framing::Frames;
    uint32_t listen = 0x7F000001;  // 127.0.0.1
    std::vector<Network> allow;    // empty: every peer that reaches the address
    // Users whose processes on this machine may connect besides the gateway's own ("*": all,
    // also those that cannot be told).
    std::vector<std::string> allowUsers;
    uint32_t maxConnections = 0;  // 0: no limit but the server's handles
    bool operator==(const Service&) const = default;
};

// True when `peer` may connect to `service`: no allow list, or inside one of its networks.
bool Allowed(const Service& service, uint32_t peer);

struct Options {
    bool allHandles = false;  // may take the server's last free client handle
    std::vector<Service> services;
    // --services: the listeners are the configuration file's [[net]] tables (--config FILE
    // names the file), and the command line gives no PORT=TCPPORT.
    bool fromFile = false;
    std::string configFile;
    bool help = false;
    bool version = false;
};

// Reads the arguments (argv[1..]); returns an error text, empty when they are good.
std::string ParseOptions(const std::vector<std::string>& arguments, Options& options);

// The listeners of the configuration file's [[net]] tables, in its order. `userExists` tells
// whether a name of `users` is a user of this machine; an error ("FILE:LINE: what is wrong")
// names the first that is not.
std::string ServicesFromConfig(const config::Config& config,
                               const std::function<bool(const std::string&)>& userExists,
                               std::vector<Service>& services);

}  // namespace net
