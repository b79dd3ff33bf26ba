#pragma once
// The command line of quorvel-net, and the IPv4 addresses and networks in it. Pure functions.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace net {

// "a.b.c.d" (four decimal numbers 0 to 255) into a host-order address.
std::optional<uint32_t> ParseIpv4(const std::string& text);
std::string FormatIpv4(uint32_t address);

// An IPv4 network, "a.b.c.d/N" or one address "a.b.c.d".
struct Network {
    uint32_t address = 0;
    uint32_t mask = 0;
    bool Contains(uint32_t peer) const { return (peer & mask) == address; }
};
std::optional<Network> ParseNetwork(const std::string& text);

// One shared port served on one TCP port: PORT=TCPPORT[@BAUD].
struct Service {
    std::string port;
    uint16_t tcpPort = 0;
    uint32_t rate = 9600;
};

struct Options {
    uint32_t listen = 0x7F000001;  // 127.0.0.1
    bool listenGiven = false;
    std::vector<Network> allow;  // empty: every peer that reaches the address
    // Users whose processes on this machine may connect besides the gateway's own ("*": all,
    // also those that cannot be told).
    std::vector<std::string> allowUsers;
    uint32_t maxConnections = 0;  // per TCP port; 0: no limit but the server's handles
    bool allHandles = false;      // may take the server's last free client handle
    std::vector<Service> services;
    bool help = false;
    bool version = false;
};

// Reads the arguments (argv[1..]); returns an error text, empty when they are good.
std::string ParseOptions(const std::vector<std::string>& arguments, Options& options);

// True when `peer` may connect: no --allow given, or inside one of the networks.
bool Allowed(const Options& options, uint32_t peer);

}  // namespace net
