/*
 * Turns text into the listeners to serve, from command line arguments or from the configuration's
 * tables, and decides whether a peer may use one. ParseOptions builds a Service from each
 * positional argument, collects the global options aside and copies them into the services after
 * the last argument. ServicesFromConfig fills the same struct from already loaded tables. Both
 * read addresses through ParseIpv4 and ParseNetwork, and report trouble as a text that is empty on
 * success. Networks are stored already masked, and Allowed relies on that.
 */
#include "net/options.h"

#include <algorithm>

#include "base/number.h"
#include "wire/rates.h"

namespace net {

namespace {

// The words after PORT=TCPPORT[@BAUD], each after a comma.
std::string ParseWords(const std::string& words, const std::string& text, Service& service) {
    // The defaults in Service are valid choices themselves, so only these flags can tell a given
    // word from a default. They also refuse the same word twice, as in ",raw,raw".
    bool protocolGiven = false;
    bool framingGiven = false;
    size_t start = 0;
    while (start < words.size()) {
        // `start` sits on the comma before the word. With ",raw,lines" the first round finds the
        // comma at 4 and cuts out "raw"; the second finds none, takes the size 10 as the end and
        // cuts out "lines".
        size_t comma = words.find(',', start + 1);
        if (comma == std::string::npos) comma = words.size();
        const std::string word = words.substr(start + 1, comma - start - 1);
        start = comma;
        if (word == "raw" || word == "rfc2217") {
            if (protocolGiven) return "one of raw and rfc2217, not two: " + text;
            protocolGiven = true;
            service.protocol = word == "raw" ? Protocol::Raw : Protocol::Rfc2217;
            continue;
        }
        const auto name = std::find(std::begin(kFramingNames), std::end(kFramingNames), word);
        if (name == std::end(kFramingNames)) {
            return "not raw, rfc2217, frames, lines or bytes: '" + word + "' in " + text;
        }
        if (framingGiven) return "one of frames, lines and bytes, not two: " + text;
        framingGiven = true;
        // The position in kFramingNames becomes the enum value, so the names must stay in the
        // order of the Framing enumerators.
        service.framing = static_cast<Framing>(name - std::begin(kFramingNames));
    }
    return "";
}

std::string ParseService(const std::string& text, Service& service) {
    // The last equals sign splits the argument, so a port name may contain one: "a=b=5000" is port
    // "a=b" on TCP port 5000.
    const size_t equals = text.rfind('=');
    if (equals == std::string::npos || equals == 0) {
        return "not PORT=TCPPORT[@BAUD][,raw][,lines]: " + text;
    }
    service.port = text.substr(0, equals);
    std::string rest = text.substr(equals + 1);
    // The text is taken apart from its end: "X=5000@9600,raw" first loses ",raw", then "@9600",
    // and what remains must be the TCP port alone. The words keep their leading comma because
    // ParseWords starts from it.
    if (const size_t comma = rest.find(','); comma != std::string::npos) {
        if (std::string error = ParseWords(rest.substr(comma), text, service); !error.empty()) {
            return error;
        }
        rest.resize(comma);
    }
    if (const size_t at = rest.find('@'); at != std::string::npos) {
        const auto rate = lib::WholeNumber(rest.substr(at + 1), UINT32_MAX);
        if (!rate || !IsSupportedRate(*rate)) return "not a rate the server accepts: " + text;
        service.rate = *rate;
        rest.resize(at);
    }
    const auto tcpPort = lib::WholeNumber(rest, 65535);
    if (!tcpPort || *tcpPort == 0) return "not a TCP port (1 to 65535): " + text;
    service.tcpPort = static_cast<uint16_t>(*tcpPort);
    return "";
}

}  // namespace

std::optional<uint32_t> ParseIpv4(const std::string& text) {
    uint32_t address = 0;
    size_t start = 0;
    for (int part = 0; part < 4; ++part) {
        // The fourth piece takes all the remaining text, so anything after a further dot stays in
        // it and is not silently dropped.
        const size_t dot = part < 3 ? text.find('.', start) : text.size();
        if (dot == std::string::npos) return std::nullopt;
        const std::string piece = text.substr(start, dot - start);
        const auto value = piece.size() <= 3 ? lib::WholeNumber(piece, 255) : std::nullopt;
        if (!value) return std::nullopt;
        address = address << 8 | *value;
        start = dot + 1;
    }
    return address;
}

std::string FormatIpv4(uint32_t address) {
    return std::to_string(address >> 24) + "." + std::to_string(address >> 16 & 255) + "." +
           std::to_string(address >> 8 & 255) + "." + std::to_string(address & 255);
}

std::optional<Network> ParseNetwork(const std::string& text) {
    const size_t slash = text.find('/');
    const auto address = ParseIpv4(text.substr(0, slash));
    if (!address) return std::nullopt;
    uint32_t bits = 32;
    if (slash != std::string::npos) {
        const auto prefix = lib::WholeNumber(text.substr(slash + 1), 32);
        if (!prefix) return std::nullopt;
        bits = *prefix;
    }
    // Shifting a 32-bit value by 32 is undefined, so /0 gets its mask separately; mask 0 matches
    // every peer. For /24 the shift by 8 gives 0xFFFFFF00.
    const uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
    return Network{*address & mask, mask};
}

const char* ProtocolName(Protocol protocol) {
    return protocol == Protocol::Raw ? "raw" : "rfc2217";
}

std::string ParseOptions(const std::vector<std::string>& arguments, Options& options) {
    // What the options give every listener of the command line, whichever comes first.
    Service given;
    std::string perListener;  // the first option that a listener of the file sets itself
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "--help" || argument == "-h") {
            options.help = true;
        } else if (argument == "--version") {
            options.version = true;
        } else if (argument == "--all-handles") {
            options.allHandles = true;
        } else if (argument == "--services") {
            options.fromFile = true;
        } else if (argument == "--listen" || argument == "--allow" || argument == "--allow-user" ||
                   argument == "--max-connections" || argument == "--config") {
            // The next argument is the value whatever it looks like, even when it begins with a
            // dash.
            if (i + 1 == arguments.size()) return argument + " needs a value";
            const std::string& value = arguments[++i];
            // Only remembered here, since --services may still follow; the conflict is judged
            // after the loop.
            if (argument != "--config" && perListener.empty()) perListener = argument;
            if (argument == "--config") {
                if (value.empty()) return "--config needs a file name";
                options.configFile = value;
            } else if (argument == "--allow-user") {
                if (value.empty()) return "--allow-user needs a user name";
                given.allowUsers.push_back(value);
            } else if (argument == "--max-connections") {
                const auto count = lib::WholeNumber(value, UINT32_MAX);
                // Zero is refused because in Service it stands for no limit. A repeated
                // --max-connections or --listen replaces the earlier value, while --allow and
                // --allow-user add up.
                if (!count || *count == 0)
                    return "not a number of connections (1 or more): " + value;
                given.maxConnections = *count;
            } else if (argument == "--listen") {
                const auto address = ParseIpv4(value);
                if (!address) return "not an IPv4 address: " + value;
                given.listen = *address;
            } else {
                const auto network = ParseNetwork(value);
                if (!network) return "not an IPv4 address or network (a.b.c.d/N): " + value;
                given.allow.push_back(*network);
            }
        } else if (argument.starts_with("-")) {
            return "unknown option: " + argument;
        } else {
            Service service;
            if (std::string error = ParseService(argument, service); !error.empty()) return error;
            // Comparing the TCP port is enough, as all listeners of the command line share one
            // listen address.
            for (const Service& other : options.services) {
                if (other.tcpPort == service.tcpPort) {
                    return "TCP port " + std::to_string(service.tcpPort) + " given twice";
                }
            }
            options.services.push_back(service);
        }
    }
    // Help and version skip the checks on combinations and on a missing listener, but a bad
    // argument anywhere has already returned its error.
    if (options.help || options.version) return "";
    if (options.fromFile) {
        if (!options.services.empty()) {
            return "--services serves the listeners of the configuration file: give no "
                   "PORT=TCPPORT with it";
        }
        if (!perListener.empty()) {
            return perListener +
                   " does not go with --services: each [[net]] of the configuration file sets "
                   "its own (listen, allow, users, max_connections)";
        }
        return "";
    }
    if (!options.configFile.empty()) return "--config goes with --services";
    if (options.services.empty()) return "no PORT=TCPPORT given (or --services)";
    // Done last so that an option also reaches the listeners named before it. Rate, protocol and
    // framing belong to each argument and stay untouched.
    for (Service& service : options.services) {
        service.listen = given.listen;
        service.allow = given.allow;
        service.allowUsers = given.allowUsers;
        service.maxConnections = given.maxConnections;
    }
    return "";
}

std::string ServicesFromConfig(const config::Config& config,
                               const std::function<bool(const std::string&)>& userExists,
                               std::vector<Service>& services) {
    // Earlier contents are dropped. After an error the vector holds the listeners that came before
    // the faulty one.
    services.clear();
    for (const config::NetListener& declared : config.net) {
        Service service;
        service.port = declared.port;
        service.tcpPort = declared.tcp;
        // Without a declared rate the default of Service stays, the same as on the command line.
        service.rate = declared.baud.value_or(service.rate);
        service.protocol =
            declared.protocol == config::NetProtocol::Raw ? Protocol::Raw : Protocol::Rfc2217;
        service.framing = declared.framing.value_or(Framing::Frames);
        const std::string where = config.path + ":" + std::to_string(declared.line) + ": ";
        // The loader has checked the address and the networks already.
        const auto listen = ParseIpv4(declared.listen);
        if (!listen) return where + "not an IPv4 address: " + declared.listen;
        service.listen = *listen;
        for (const std::string& text : declared.allow) {
            const auto network = ParseNetwork(text);
            if (!network) return where + "not an IPv4 address or network: " + text;
            service.allow.push_back(*network);
        }
        for (const std::string& name : declared.users) {
            // "*" is a wildcard and no name, so it is not looked up.
            if (name != "*" && !userExists(name)) {
                return where + "'users' in [[net]] names " + name +
                       ", who is no user of this machine";
            }
        }
        service.allowUsers = declared.users;
        service.maxConnections = declared.maxConnections;
        services.push_back(std::move(service));
    }
    return "";
}

bool Allowed(const Service& service, uint32_t peer) {
    // any_of over an empty list is false, so without this line a listener with no allow list would
    // turn every peer away. `peer` must be in host order, like the stored networks.
    if (service.allow.empty()) return true;
    return std::any_of(service.allow.begin(), service.allow.end(),
                       [&](const Network& network) { return network.Contains(peer); });
}

}  // namespace net
