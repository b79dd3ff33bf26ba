#pragma once
// The configuration file, quorvel.toml: the ports it names, with the rate and framing mode it
// pins, and the services to run beside the server (network listeners, pseudo-terminal links,
// the MQTT bridge). The server reads the ports; quorvel-net, quorvel-pty and quorvel-mqtt each
// read the services of their kind (`--services`). Every program finds the same file:
//   1. the file given with --config FILE;
//   2. $XDG_CONFIG_HOME/quorvel/quorvel.toml ($XDG_CONFIG_HOME defaults to ~/.config);
//   3. /etc/quorvel/quorvel.toml.
// On Windows, 2 is %APPDATA%\quorvel\quorvel.toml and there is no 3.
//
// The file (docs/examples/quorvel.toml is the commented example, quorvel.toml(5) the manual):
//
//   [port.gps]                      # a name clients and tools may connect to instead of the device
//   device = "/dev/serial/by-id/usb-u-blox_GNSS-if00"
//   baud = 4800                     # optional: pins the rate; a connect at another is refused
//   framing = "lines"               # optional: pins the mode (frames, lines, bytes)
//
//   [[net]]                         # one TCP listener of quorvel-net
//   port = "gps"                    # a [port] name, or a device as clients give it
//   tcp = 4001
//   protocol = "raw"                # "rfc2217" (default) or "raw"
//   baud = 4800                     # optional: default the port's pinned rate, else 9600
//   framing = "lines"               # optional: default the port's pinned mode, else frames
//   listen = "0.0.0.0"              # optional: default "127.0.0.1"
//   allow = ["192.168.1.0/24"]      # optional: peers accepted (networks or addresses)
//   users = ["alice"]               # optional: local users served besides quorvel-net's own
//   max_connections = 4             # optional: 0 (default) is no limit
//
//   [[pty]]                         # one pseudo-terminal link of quorvel-pty
//   port = "gps"
//   link = "~/dev/gps"              # a leading ~/ is the home folder
//   baud = 4800                     # optional, as for [[net]]
//   framing = "lines"               # optional, as for [[net]]
//   rate_changes = "follow"         # "follow" (default) or "refuse"; a pinned port refuses
//
//   [mqtt]                          # the MQTT bridge, quorvel-mqtt
//   broker = "mqtt://127.0.0.1:1883"   # mqtt:// or mqtts:// (TLS)
//   prefix = "quorvel/myhost"       # optional: default quorvel/<host name>
//   client_id = "..."               # optional
//   username = "..."                # optional
//   password_file = "~/.config/quorvel/mqtt-password"   # optional: the password's only place
//   ca_file = "...", cert_file = "...", key_file = "..."  # optional, TLS
//   qos_rx = 0, qos_tx = 0          # optional: 0, 1 or 2
//   buffer = 10000                  # optional: frames kept while the broker is away
//   [[mqtt.port]]
//   port = "gps"
//   name = "gps"                    # optional: the topic's name, default the port's name
//   baud = 4800, framing = "lines"  # optional, as for [[net]]
//
// Unknown tables or keys, values of the wrong type or outside their range, a rate not among the
// 15, a duplicate [port] device, TCP port or link are errors: loading fails with one line,
// "FILE:LINE: what is wrong", and the program exits with status 2, starting nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wire/framing.h"

namespace config {

// [port.NAME]
struct Port {
    std::string name;                // NAME
    std::string device;              // the device path (Linux) or COM name (Windows)
    std::optional<uint32_t> baud;    // pinned rate, one of kSupportedRates
    std::optional<Framing> framing;  // pinned mode
    int line = 0;                    // the line of the table's header, for messages
};

enum class NetProtocol { Rfc2217, Raw };

// [[net]]. In [[net]], [[pty]] and [[mqtt.port]], `baud` and `framing` are as given, else the
// pins of the [port] that `port` names (by its name or its device); none when neither says.
struct NetListener {
    std::string port;
    uint16_t tcp = 0;
    NetProtocol protocol = NetProtocol::Rfc2217;
    std::optional<uint32_t> baud;
    std::optional<Framing> framing;
    std::string listen = "127.0.0.1";
    std::vector<std::string> allow;  // checked when loaded: a.b.c.d or a.b.c.d/N
    std::vector<std::string> users;
    uint32_t maxConnections = 0;
    int line = 0;
};

enum class RateChanges { Follow, Refuse };

// [[pty]]
struct PtyLink {
    std::string port;
    std::string link;  // ~/ already replaced by the home folder
    std::optional<uint32_t> baud;
    std::optional<Framing> framing;
    RateChanges rateChanges = RateChanges::Follow;  // always Refuse when the port's rate is pinned
    int line = 0;
};

// [[mqtt.port]]
struct MqttPort {
    std::string port;
    std::string name;  // the port's name when not given
    std::optional<uint32_t> baud;
    std::optional<Framing> framing;
    int line = 0;
};

// [mqtt]
struct Mqtt {
    std::string broker;
    std::string prefix;  // quorvel/<host name> when not given
    std::string clientId;
    std::string username;
    std::string passwordFile;  // ~/ already replaced
    std::string caFile, certFile, keyFile;
    int qosRx = 0;
    int qosTx = 0;
    uint32_t buffer = 10000;
    std::vector<MqttPort> ports;
    int line = 0;
};

struct Config {
    std::string path;  // the file it was read from; empty when no file was found
    std::vector<Port> ports;
    std::vector<NetListener> net;
    std::vector<PtyLink> pty;
    std::optional<Mqtt> mqtt;

    // The [port] of that name, or null.
    const Port* FindPort(std::string_view name) const;
};

// The file to read: `explicitPath` when not empty, else the first of the places above that
// exists; empty when there is none (no file is not an error: the programs then run as they
// would without one).
std::string FindFile(const std::string& explicitPath);

struct LoadResult {
    std::optional<Config> config;
    std::string error;  // "FILE:LINE: what is wrong" when config is empty
};

// Reads and checks the file at `path`.
LoadResult Load(const std::string& path);
// The same for text already read; `path` is only for the messages.
LoadResult Parse(std::string_view text, const std::string& path);

}  // namespace config
