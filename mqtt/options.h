#pragma once
// The command line of quorvel-mqtt and the settings of the bridge, from the command line or the
// [mqtt] table of the configuration file. Pure functions, no broker and no server.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "wire/framing.h"

namespace mqtt {

// mqtt://HOST[:PORT] (default 1883) or mqtts://HOST[:PORT] (TLS, default 8883).
struct Broker {
    bool tls = false;
    std::string host;
    uint16_t port = 1883;
    bool operator==(const Broker&) const = default;
};
// Why `text` is not a broker's address; empty when it is one.
std::string ParseBroker(const std::string& text, Broker& broker);

// One shared port on the broker: its frames on PREFIX/NAME/rx, writes from PREFIX/NAME/tx.
struct Bridged {
    std::string port;  // as clients give it: a device, a COM name or a [port] name
    std::string name;  // the topic's level
    uint32_t rate = 9600;
    Framing framing = Framing::Frames;
    bool operator==(const Bridged&) const = default;
};
// PORT[=NAME][@BAUD][,frames|,lines|,bytes]; NAME defaults to PORT's last path component.
std::string ParseBridged(const std::string& text, Bridged& bridged);

// The topic level of a port given without one: the last part of its name (ttyUSB0, COM3, gps).
std::string DefaultName(const std::string& port);

// Why `name` cannot be a topic level of a port; empty when it can.
std::string CheckName(const std::string& name);

struct Settings {
    Broker broker;
    std::string prefix;    // empty: quorvel/<host name>
    std::string clientId;  // empty: quorvel-mqtt-<host name>
    std::string username;
    std::string passwordFile;  // empty: QUORVEL_MQTT_PASSWORD, or no password
    std::string caFile, certFile, keyFile;
    int qosRx = 0;
    int qosTx = 0;
    uint32_t buffer = 10000;  // messages handed to the broker's connection and not yet through
    std::vector<Bridged> ports;

    // Everything but the ports: what the bridge's connections to the broker depend on.
    bool SameBroker(const Settings& other) const {
        return broker == other.broker && prefix == other.prefix && clientId == other.clientId &&
               username == other.username && passwordFile == other.passwordFile &&
               caFile == other.caFile && certFile == other.certFile && keyFile == other.keyFile &&
               qosRx == other.qosRx && qosTx == other.qosTx && buffer == other.buffer;
    }
};

struct Options {
    Settings settings;
    bool brokerGiven = false;
    bool services = false;
    std::string configFile;
    bool help = false;
    bool version = false;
};

// Reads the arguments (argv[1..]); returns an error text, empty when they are good.
std::string ParseOptions(const std::vector<std::string>& arguments, Options& options);

// Fills in the defaults (prefix, client id) and checks what the ports and files need together:
// names unique, TLS files only with mqtts://, a certificate with its key.
std::string Complete(Settings& settings, const std::string& hostName);

}  // namespace mqtt
