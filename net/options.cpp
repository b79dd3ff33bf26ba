#include "net/options.h"

#include <algorithm>
#include <charconv>

#include "wire/rates.h"

namespace net {

namespace {

// A whole decimal number of at most `limit`, nothing else in the text.
std::optional<uint32_t> Number(const std::string& text, uint32_t limit) {
    uint32_t value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || stop != end || value > limit) return std::nullopt;
    return value;
}

std::string ParseService(const std::string& text, Service& service) {
    const size_t equals = text.rfind('=');
    if (equals == std::string::npos || equals == 0) return "not PORT=TCPPORT[@BAUD]: " + text;
    service.port = text.substr(0, equals);
    std::string rest = text.substr(equals + 1);
    if (const size_t at = rest.find('@'); at != std::string::npos) {
        const auto rate = Number(rest.substr(at + 1), UINT32_MAX);
        if (!rate || !IsSupportedRate(*rate)) return "not a rate the server accepts: " + text;
        service.rate = *rate;
        rest.resize(at);
    }
    const auto tcpPort = Number(rest, 65535);
    if (!tcpPort || *tcpPort == 0) return "not a TCP port (1 to 65535): " + text;
    service.tcpPort = static_cast<uint16_t>(*tcpPort);
    return "";
}

}  // namespace

std::optional<uint32_t> ParseIpv4(const std::string& text) {
    uint32_t address = 0;
    size_t start = 0;
    for (int part = 0; part < 4; ++part) {
        const size_t dot = part < 3 ? text.find('.', start) : text.size();
        if (dot == std::string::npos) return std::nullopt;
        const std::string piece = text.substr(start, dot - start);
        const auto value = piece.size() <= 3 ? Number(piece, 255) : std::nullopt;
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
        const auto prefix = Number(text.substr(slash + 1), 32);
        if (!prefix) return std::nullopt;
        bits = *prefix;
    }
    const uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
    return Network{*address & mask, mask};
}

std::string ParseOptions(const std::vector<std::string>& arguments, Options& options) {
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "--help" || argument == "-h") {
            options.help = true;
        } else if (argument == "--version") {
            options.version = true;
        } else if (argument == "--all-handles") {
            options.allHandles = true;
        } else if (argument == "--listen" || argument == "--allow" || argument == "--allow-user" ||
                   argument == "--max-connections") {
            if (i + 1 == arguments.size()) return argument + " needs a value";
            const std::string& value = arguments[++i];
            if (argument == "--allow-user") {
                if (value.empty()) return "--allow-user needs a user name";
                options.allowUsers.push_back(value);
            } else if (argument == "--max-connections") {
                const auto count = Number(value, UINT32_MAX);
                if (!count || *count == 0)
                    return "not a number of connections (1 or more): " + value;
                options.maxConnections = *count;
            } else if (argument == "--listen") {
                const auto address = ParseIpv4(value);
                if (!address) return "not an IPv4 address: " + value;
                options.listen = *address;
                options.listenGiven = true;
            } else {
                const auto network = ParseNetwork(value);
                if (!network) return "not an IPv4 address or network (a.b.c.d/N): " + value;
                options.allow.push_back(*network);
            }
        } else if (argument.starts_with("-")) {
            return "unknown option: " + argument;
        } else {
            Service service;
            if (std::string error = ParseService(argument, service); !error.empty()) return error;
            for (const Service& other : options.services) {
                if (other.tcpPort == service.tcpPort) {
                    return "TCP port " + std::to_string(service.tcpPort) + " given twice";
                }
            }
            options.services.push_back(service);
        }
    }
    if (options.services.empty() && !options.help && !options.version) {
        return "no PORT=TCPPORT given";
    }
    return "";
}

bool Allowed(const Options& options, uint32_t peer) {
    if (options.allow.empty()) return true;
    return std::any_of(options.allow.begin(), options.allow.end(),
                       [&](const Network& network) { return network.Contains(peer); });
}

}  // namespace net
