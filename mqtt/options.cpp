/*
 * Turns command-line text into Settings and checks that they fit together, with no input or output
 * of its own. ParseOptions walks the arguments once and hands the broker's address to ParseBroker
 * and each port to ParseBridged; Complete then fills in the defaults and makes the checks that
 * need all the settings at once. The functions that can fail return an error text, empty on
 * success, and write into the reference they are given. After an error that output may be half
 * filled and is not to be used.
 */
#include "mqtt/options.h"

#include <algorithm>

#include "base/number.h"
#include "wire/rates.h"

namespace mqtt {

namespace {

std::string ParseQos(const std::string& option, const std::string& value, int& qos) {
    const auto number = lib::WholeNumber(value, 2);
    if (!number) return option + " takes 0, 1 or 2, not " + value;
    qos = static_cast<int>(*number);
    return "";
}

}  // namespace

std::string ParseBroker(const std::string& text, Broker& broker) {
    const std::string usage = "not a broker's address (mqtt://HOST:PORT or mqtts://HOST:PORT): ";
    std::string rest;
    if (text.starts_with("mqtt://")) {
        broker = {false, "", 1883};
        rest = text.substr(7);
    } else if (text.starts_with("mqtts://")) {
        broker = {true, "", 8883};
        rest = text.substr(8);
    } else {
        return usage + text;
    }
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    // The last colon starts a port only when no ']' follows it: in [a::b]:1884 it does, while in
    // [a::b] it belongs to the IPv6 address.
    if (const size_t colon = rest.rfind(':');
        colon != std::string::npos && rest.find(']', colon) == std::string::npos) {
        const auto port = lib::WholeNumber(rest.substr(colon + 1), 65535);
        if (!port || *port == 0) return usage + text + " (the port is 1 to 65535)";
        broker.port = static_cast<uint16_t>(*port);
        rest.resize(colon);
    }
    if (rest.size() > 2 && rest.front() == '[' && rest.back() == ']') {
        rest = rest.substr(1, rest.size() - 2);  // [IPv6]
    }
    // Also refuses what the steps above leave over: a path, a user name before '@' (that is for
    // --username) and brackets that do not enclose the whole host.
    if (rest.empty() || rest.find_first_of("/@[]") != std::string::npos) return usage + text;
    broker.host = rest;
    return "";
}

std::string DefaultName(const std::string& port) {
    // Both kinds of slash count, so /dev/ttyUSB0 gives ttyUSB0 and \\.\COM3 gives COM3. A port
    // that ends in a slash gives an empty name, which CheckName refuses.
    const size_t slash = port.find_last_of("/\\");
    return slash == std::string::npos ? port : port.substr(slash + 1);
}

std::string CheckName(const std::string& name) {
    if (name.empty()) return "a port's topic name cannot be empty";
    // '/' would add a level, and '+' and '#' are MQTT's wildcards: a port named '+' would
    // subscribe to the tx topics of the other ports as well. NUL, which MQTT forbids in topics,
    // needs a find of its own because the character list ends at its first NUL.
    if (name.find_first_of("/+#") != std::string::npos || name.find('\0') != std::string::npos) {
        return "a port's topic name cannot hold '/', '+' or '#': " + name;
    }
    if (name == "bridge") return "\"bridge\" is the bridge's own topic: name the port otherwise";
    return "";
}

std::string ParseBridged(const std::string& text, Bridged& bridged) {
    // Read from the right, each part cut off before the next is looked for:
    // /dev/ttyUSB0=gps@4800,lines gives lines, then 4800, then gps, and leaves /dev/ttyUSB0. Parts
    // in another order fail: in gps@4800=x the text after '@' is "4800=x", which is no number. A
    // rate or mode left out keeps the default of Bridged.
    std::string rest = text;
    if (const size_t comma = rest.rfind(','); comma != std::string::npos) {
        const std::string mode = rest.substr(comma + 1);
        const auto known = std::find(std::begin(kFramingNames), std::end(kFramingNames), mode);
        if (known == std::end(kFramingNames)) {
            return "not a framing mode (frames, lines or bytes): " + mode + " in " + text;
        }
        // The place in kFramingNames is the enum's value, so the names and Framing have to keep
        // the same order.
        bridged.framing = static_cast<Framing>(known - std::begin(kFramingNames));
        rest.resize(comma);
    }
    if (const size_t at = rest.rfind('@'); at != std::string::npos) {
        const auto rate = lib::WholeNumber(rest.substr(at + 1), UINT32_MAX);
        if (!rate || !IsSupportedRate(*rate)) return "not a rate the server accepts: " + text;
        bridged.rate = *rate;
        rest.resize(at);
    }
    if (const size_t equals = rest.rfind('='); equals != std::string::npos) {
        bridged.name = rest.substr(equals + 1);
        rest.resize(equals);
    } else {
        bridged.name = DefaultName(rest);
    }
    if (rest.empty()) return "not PORT[=NAME][@BAUD][,lines|,bytes]: " + text;
    bridged.port = rest;
    if (std::string error = CheckName(bridged.name); !error.empty())
        return error + " (" + text + ")";
    return "";
}

std::string ParseOptions(const std::vector<std::string>& arguments, Options& options) {
    Settings& settings = options.settings;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "--help" || argument == "-h") {
            options.help = true;
        } else if (argument == "--version") {
            options.version = true;
        } else if (argument == "--services") {
            options.services = true;
        } else if (argument == "--password" || argument.starts_with("--password=")) {
            // The text does not repeat the argument, so the password does not end up in the
            // console's output.
            return "a password is never given on the command line, where other users may see "
                   "it: put it in a file for --password-file, or in QUORVEL_MQTT_PASSWORD";
        } else if (argument.starts_with("--")) {
            // An option that takes a value stands both here and in the chain below; one added only
            // here would end in the last branch and be taken for the configuration file.
            static const char* const kValued[] = {
                "--broker",        "--prefix", "--client-id", "--qos-rx", "--qos-tx", "--username",
                "--password-file", "--cafile", "--cert",      "--key",    "--buffer", "--config"};
            if (std::find(std::begin(kValued), std::end(kValued), argument) == std::end(kValued)) {
                return "unknown option: " + argument;
            }
            if (i + 1 == arguments.size()) return argument + " needs a value";
            const std::string& value = arguments[++i];
            std::string error;
            if (argument == "--broker") {
                error = ParseBroker(value, settings.broker);
                options.brokerGiven = true;
            } else if (argument == "--prefix") {
                settings.prefix = value;
            } else if (argument == "--client-id") {
                settings.clientId = value;
            } else if (argument == "--qos-rx") {
                error = ParseQos(argument, value, settings.qosRx);
            } else if (argument == "--qos-tx") {
                error = ParseQos(argument, value, settings.qosTx);
            } else if (argument == "--username") {
                settings.username = value;
            } else if (argument == "--password-file") {
                settings.passwordFile = value;
            } else if (argument == "--cafile") {
                settings.caFile = value;
            } else if (argument == "--cert") {
                settings.certFile = value;
            } else if (argument == "--key") {
                settings.keyFile = value;
            } else if (argument == "--buffer") {
                const auto count = lib::WholeNumber(value, 10'000'000);
                if (!count || *count == 0)
                    return "--buffer takes 1 to 10000000 messages, not " + value;
                settings.buffer = *count;
            } else {
                options.configFile = value;
            }
            if (!error.empty()) return error;
        } else {
            Bridged bridged;
            if (std::string error = ParseBridged(argument, bridged); !error.empty()) return error;
            settings.ports.push_back(bridged);
        }
    }
    if (options.help || options.version) return "";
    if (options.services) {
        if (options.brokerGiven || !settings.ports.empty()) {
            return "--services takes the broker and the ports from the configuration file, not "
                   "from the command line";
        }
        return "";
    }
    if (!options.configFile.empty()) return "--config goes with --services";
    if (!options.brokerGiven) {
        return "no broker given: the bridge connects to none unless told (--broker "
               "mqtt://HOST:PORT)";
    }
    if (settings.ports.empty()) return "no PORT given";
    return "";
}

std::string Complete(Settings& settings, const std::string& hostName) {
    if (settings.prefix.empty()) settings.prefix = "quorvel/" + hostName;
    while (settings.prefix.size() > 1 && settings.prefix.back() == '/') settings.prefix.pop_back();
    // Checked after the default is filled in, so that the host name is covered too. Slashes at the
    // end are gone by now: "home/" would give home//gps/rx, with an empty level. A lone "/" stays.
    if (settings.prefix.find_first_of("+#") != std::string::npos) {
        return "the prefix cannot hold '+' or '#': " + settings.prefix;
    }
    if (settings.clientId.empty()) settings.clientId = "quorvel-mqtt-" + hostName;
    if (!settings.broker.tls &&
        !(settings.caFile.empty() && settings.certFile.empty() && settings.keyFile.empty())) {
        return "a CA file, certificate or key is for TLS: give the broker as mqtts://";
    }
    if (settings.certFile.empty() != settings.keyFile.empty()) {
        return "a client certificate needs its key, and a key its certificate (--cert and --key)";
    }
    if (!settings.passwordFile.empty() && settings.username.empty()) {
        return "a password file needs a user name (--username)";
    }
    // Ports of one name would share their topics and also their client id, and a broker keeps only
    // one connection for an id. It can happen without =NAME too: /dev/a/gps and /dev/b/gps both
    // default to gps.
    for (size_t i = 0; i < settings.ports.size(); ++i) {
        for (size_t j = 0; j < i; ++j) {
            if (settings.ports[i].name == settings.ports[j].name) {
                return "two ports are named " + settings.ports[i].name +
                       " on the broker: name one otherwise (PORT=NAME)";
            }
        }
    }
    return "";
}

}  // namespace mqtt
