// The loader: toml++ parses the text, and the checks below walk what it made, table by table.
// Every fault is reported at the line of the key, value or table header it concerns.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <limits>
#include <sstream>
#include <utility>

#include <toml++/toml.h>

#include "config/config.h"
#include "platform/places.h"
#include "wire/limits.h"
#include "wire/rates.h"

namespace config {

namespace {

// A fault found in the file: where, and what is wrong.
struct Fault {
    // Counted from 1, as toml++ counts. Parse writes it between the path and the message, as in
    // quorvel.toml:12: and the text.
    int line;
    std::string what;
};

// A region spans from its first character to its last; the line it begins on stands for the whole.
// The same number goes into the `line` fields of the config, so later messages can point back at
// an earlier table.
int Line(const toml::source_region& where) {
    return static_cast<int>(where.begin.line);
}

// Leaves by exception, so the code after a failed check may count on what was checked. Parse
// catches the Fault and turns it into the error text; Check and the Read functions have to run
// below it.
[[noreturn]] void Fail(const toml::source_region& where, std::string what) {
    throw Fault{Line(where), std::move(what)};
}

// 'text'. (Appended, not "'" + text: GCC 12 at -O3 warns, wrongly, about the latter.)
std::string Quoted(std::string_view text) {
    std::string quoted(1, '\'');
    quoted.append(text);
    quoted += '\'';
    return quoted;
}

// The names carry their article because the callers put them straight after "not ", as in "must be
// an integer, not a string".
std::string TypeName(toml::node_type type) {
    switch (type) {
        case toml::node_type::table:
            return "a table";
        case toml::node_type::array:
            return "a list";
        case toml::node_type::string:
            return "a string";
        case toml::node_type::integer:
            return "an integer";
        case toml::node_type::floating_point:
            return "a decimal number";
        case toml::node_type::boolean:
            return "true or false";
        case toml::node_type::date:
        case toml::node_type::time:
        case toml::node_type::date_time:
            return "a date or time";
        case toml::node_type::none:
            break;
    }
    return "nothing";
}

// Built from kSupportedRates at each call, so the message follows that table when a rate is added.
std::string RateList() {
    std::string list;
    for (const int32_t rate : kSupportedRates) {
        list += (list.empty() ? "" : ", ") + std::to_string(rate);
    }
    return list;
}

// Decimal digits only, 1 to `digits` of them.
bool IsDecimal(std::string_view text, size_t digits) {
    // The empty text needs its own test, since all_of is true for it. The callers hand what passes
    // to std::stoi, which throws on text without digits and on numbers too large for an int; the
    // limit on the length rules out the second.
    return !text.empty() && text.size() <= digits &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// a.b.c.d, each part 0 to 255.
bool IsIpv4(std::string_view text) {
    int parts = 0;
    for (size_t start = 0;;) {
        const size_t dot = text.find('.', start);
        // Without a further dot the count is npos, which takes the rest of the text.
        const std::string_view piece =
            text.substr(start, dot == std::string_view::npos ? dot : dot - start);
        // The order matters: std::stoi sees the piece only after IsDecimal has found one to three
        // digits in it.
        if (!IsDecimal(piece, 3) || std::stoi(std::string(piece)) > 255) return false;
        ++parts;
        if (dot == std::string_view::npos) return parts == 4;
        start = dot + 1;
    }
}

// a.b.c.d or a.b.c.d/N with N 0 to 32: the forms of quorvel-net's --allow.
bool IsNetwork(std::string_view text) {
    const size_t slash = text.find('/');
    if (slash == std::string_view::npos) return IsIpv4(text);
    const std::string_view bits = text.substr(slash + 1);
    return IsIpv4(text.substr(0, slash)) && IsDecimal(bits, 2) &&
           std::stoi(std::string(bits)) <= 32;
}

// How a table is named in messages: [port.gps], [[net]], ...
std::string PortTitle(std::string_view name) {
    // These are the characters TOML allows in a key without quotes. A name with others is shown in
    // quotes, as it has to be written in the file: gps gives [port.gps], and usb 1 gives
    // [port."usb 1"].
    const bool bare = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-';
    });
    std::string title = "[port.";
    if (bare) {
        title.append(name);
    } else {
        title.append("\"").append(name).append("\"");
    }
    return title + "]";
}

// A leading ~/ becomes the home folder.
std::string WithHome(std::string path, const toml::source_region& where, const std::string& what) {
    // Only the two characters ~/ at the start count. A lone ~ or a form such as ~name/file comes
    // back unchanged.
    if (!path.starts_with("~/")) return path;
    const std::string home = platform::HomeFolder();
    if (home.empty()) {
        Fail(where, what +
                        " starts with ~/, but the home folder is not known: set HOME (on "
                        "Windows USERPROFILE) or give the whole path");
    }
    // Drops the ~ and keeps the slash: with the home folder /home/u, ~/ca.pem becomes
    // /home/u/ca.pem.
    return home + path.substr(1);
}

// One table of the file: refuses keys it does not know as soon as it is made, then gives the
// values of the keys it knows, checked for their type and range.
class Section {
  public:
    // Keeps a reference to `table`, which must outlive the Section; the tables belong to the tree
    // that Parse holds until Check has returned. `keys` is read only in here and not kept, so a
    // braced list at the call is enough.
    Section(const toml::table& table, std::string title, std::initializer_list<const char*> keys)
        : entries(table), heading(std::move(title)) {
        // The table yields its keys in sorted order, so of several unknown keys the first by name
        // is reported, not the first in the file.
        for (const auto& [key, node] : table) {
            if (std::find(keys.begin(), keys.end(), key.str()) != keys.end()) continue;
            std::string list;
            for (const char* known : keys) list += (list.empty() ? "" : ", ") + std::string(known);
            std::string what = "unknown key " + Quoted(key.str()) + " in " + heading;
            if (key.str() == "password") {
                what += ": write the password in a file and name it with password_file";
            } else {
                what += " (keys: " + list + ")";
            }
            Fail(key.source(), what);
        }
    }

    const std::string& Title() const { return heading; }
    // Where a missing key is reported, since it has no place of its own in the file.
    const toml::source_region& Where() const { return entries.source(); }

    // The node of `key`, or null.
    const toml::node* Find(std::string_view key) const { return entries.get(key); }

    // The fallback serves checks on a value that was not written under `key`. A topic name taken
    // over from 'port' in ReadMqtt, for instance, has no 'name' node, and its fault is reported at
    // the table.
    const toml::source_region& WhereOf(std::string_view key) const {
        const toml::node* node = Find(key);
        return node ? node->source() : Where();
    }

    // The string of `key`, which must not be empty.
    std::optional<std::string> String(std::string_view key) const {
        const toml::node* node = Find(key);
        if (!node) return std::nullopt;
        const auto value = node->value<std::string>();
        if (!node->is_string() || !value) Wrong(key, *node, "a string");
        // A key given as "" is a fault and not the same as a key left out. The callers rely on
        // this: they use an empty string, or a default, to stand for "not given".
        if (value->empty()) Fail(node->source(), Name(key) + " is empty");
        return value;
    }

    // Refuses a key that is absent; a wrong type or an empty string has already been refused by
    // String.
    std::string RequiredString(std::string_view key) const {
        auto value = String(key);
        if (!value) Fail(Where(), "missing key " + Quoted(key) + " in " + heading);
        return *value;
    }

    // Both bounds are allowed values. The callers narrow the result to smaller types without a
    // further check, so the bounds they pass must fit the type they cast to, as 1 to 65535 does
    // for uint16_t.
    std::optional<int64_t> Integer(std::string_view key, int64_t low, int64_t high) const {
        const toml::node* node = Find(key);
        if (!node) return std::nullopt;
        // A number written with a decimal point, such as 8080.0, is refused here and not rounded.
        if (!node->is_integer()) Wrong(key, *node, "an integer");
        const int64_t value = *node->value<int64_t>();
        if (value < low || value > high) {
            Fail(node->source(), Name(key) + " must be " + std::to_string(low) + " to " +
                                     std::to_string(high) + ", not " + std::to_string(value));
        }
        return value;
    }

    // One of `names` (its index), or nothing when the key is not there.
    std::optional<size_t> Choice(std::string_view key, std::initializer_list<const char*> names,
                                 const char* what) const {
        // String has already refused other types and the empty string. The comparison that follows
        // is exact, so "RAW" does not match "raw".
        const auto value = String(key);
        if (!value) return std::nullopt;
        const auto found = std::find(names.begin(), names.end(), *value);
        if (found == names.end()) {
            std::string list;
            for (const char* name : names) list += (list.empty() ? "" : ", ") + std::string(name);
            Fail(Find(key)->source(),
                 Name(key) + " is " + Quoted(*value) + ", not " + what + " (" + list + ")");
        }
        // The callers give the index its meaning, so the order of `names` at the call is part of
        // their code: with {"rfc2217", "raw"}, "raw" gives 1.
        return static_cast<size_t>(found - names.begin());
    }

    std::optional<uint32_t> Baud() const {
        // Any integer: one that is not a rate is told the rates.
        const auto value = Integer("baud", std::numeric_limits<int64_t>::min(),
                                   std::numeric_limits<int64_t>::max());
        // This check comes before the cast to uint32_t below, so a negative or huge number is
        // refused as it was written and cannot wrap around into a rate.
        if (value && !IsSupportedRate(*value)) {
            Fail(Find("baud")->source(), Name("baud") + " is " + std::to_string(*value) +
                                             ", not a rate the server accepts (" + RateList() +
                                             ")");
        }
        if (!value) return std::nullopt;
        return static_cast<uint32_t>(*value);
    }

    // The index becomes the enum value, so kFramingNames must be in the order of Framing;
    // ApplyPins uses the same order the other way, from mode to name. The three names are listed
    // by hand: a further mode has to be added here to be accepted.
    std::optional<Framing> Mode() const {
        const auto index = Choice("framing", {kFramingNames[0], kFramingNames[1], kFramingNames[2]},
                                  "a framing mode");
        if (!index) return std::nullopt;
        return static_cast<Framing>(*index);
    }

    // A list of strings (may be empty), each checked by `valid` when given.
    std::vector<std::string> Strings(std::string_view key,
                                     bool (*valid)(std::string_view) = nullptr,
                                     const char* form = "") const {
        // A key left out and an empty list both give an empty vector; the caller cannot tell them
        // apart.
        std::vector<std::string> values;
        const toml::node* node = Find(key);
        if (!node) return values;
        const toml::array* array = node->as_array();
        if (!array) Wrong(key, *node, "a list of strings");
        for (const toml::node& item : *array) {
            const auto value = item.value<std::string>();
            if (!item.is_string() || !value) {
                Fail(item.source(), Name(key) + " must hold strings, not " + TypeName(item.type()));
            }
            // Runs before the test for an empty string, so an entry "" in 'allow' gets the message
            // about the form of a network. The test below serves lists without a check of their
            // own, such as 'users'.
            if (valid && !valid(*value)) {
                Fail(item.source(), Quoted(*value) + " in " + Name(key) + " is not " + form);
            }
            if (value->empty()) Fail(item.source(), "an empty string in " + Name(key));
            values.push_back(*value);
        }
        return values;
    }

  private:
    std::string Name(std::string_view key) const { return Quoted(key) + " in " + heading; }

    // Does not return. Strings and Integer use the node as the type they asked for right after
    // calling it.
    [[noreturn]] void Wrong(std::string_view key, const toml::node& node, const char* type) const {
        Fail(node.source(), Name(key) + " must be " + type + ", not " + TypeName(node.type()));
    }

    // Owned by the parsed tree, not by the Section.
    const toml::table& entries;
    std::string heading;
};

// The entries of a list of tables ([[net]], ...), each a table.
std::vector<const toml::table*> Tables(const toml::node& node, const std::string& title) {
    // `title` must have the form [[name]]: the messages cut the other spellings out of it by
    // position. The pointers returned lead into the parsed tree and last as long as it does. An
    // empty list gives no tables and no fault.
    const toml::array* array = node.as_array();
    if (!array) {
        // Takes one bracket off each end. The message for other types takes off two, so [[net]]
        // gives net.
        const std::string single = title.substr(1, title.size() - 2);  // [[net]] -> [net]
        Fail(node.source(),
             node.is_table()
                 ? single + " must be written " + title + ": there is one such table for each"
                 : Quoted(title.substr(2, title.size() - 4)) + " must be tables " + title +
                       ", not " + TypeName(node.type()));
    }
    std::vector<const toml::table*> tables;
    for (const toml::node& item : *array) {
        if (!item.is_table())
            Fail(item.source(), title + " must be tables, not " + TypeName(item.type()));
        tables.push_back(item.as_table());
    }
    return tables;
}

// `port` may be a port's name or a device, as PortOf accepts both, and the limit holds for either.
// The longest text accepted is one shorter than kPortNameSize.
void CheckPortName(const Section& section, const std::string& port) {
    if (port.size() >= kPortNameSize) {
        Fail(section.WhereOf("port"), "'port' in " + section.Title() + " is too long: at most " +
                                          std::to_string(kPortNameSize - 1) + " characters");
    }
}

// The [port] that a service's `port` means: the one of that name, else the one of that device.
const Port* PortOf(const Config& config, const std::string& port) {
    // Names are searched through first, so a text that is one port's name and another's device
    // means the named one. At most one port can match by device, because ReadPorts refuses a
    // second one with the same. Null is no fault: the service then uses a port that the file does
    // not describe.
    if (const Port* named = config.FindPort(port)) return named;
    for (const Port& other : config.ports) {
        if (other.device == port) return &other;
    }
    return nullptr;
}

// baud and framing of a service: contradicting its port's pins is a fault; when not given, they
// are the pins.
void ApplyPins(const Config& config, const Section& section, const std::string& port,
               std::optional<uint32_t>& baud, std::optional<Framing>& framing) {
    const Port* pinned = PortOf(config, port);
    if (!pinned) return;
    const std::string by =
        ", but " + PortTitle(pinned->name) + " (line " + std::to_string(pinned->line) + ") pins ";
    // Only two given values can contradict each other. With a pin of 9600, a service that says
    // 115200 is refused, one that says 9600 passes, and one that says nothing gets 9600 below.
    // Without a pin the service keeps its own value, which may be none.
    if (baud && pinned->baud && *baud != *pinned->baud) {
        Fail(section.WhereOf("baud"), "'baud' in " + section.Title() + " is " +
                                          std::to_string(*baud) + by + "the rate at " +
                                          std::to_string(*pinned->baud));
    }
    if (framing && pinned->framing && *framing != *pinned->framing) {
        Fail(section.WhereOf("framing"),
             "'framing' in " + section.Title() + " is " +
                 Quoted(kFramingNames[static_cast<uint32_t>(*framing)]) + by + "the mode " +
                 Quoted(kFramingNames[static_cast<uint32_t>(*pinned->framing)]));
    }
    if (!baud) baud = pinned->baud;
    if (!framing) framing = pinned->framing;
}

void ReadPorts(const toml::node& node, Config& config) {
    const toml::table* table = node.as_table();
    if (!table)
        Fail(node.source(), "'port' must be tables [port.NAME], not " + TypeName(node.type()));
    // In the order of the file (a table keeps its keys sorted).
    std::vector<std::pair<const toml::key*, const toml::node*>> entries;
    // Pointers to the keys and nodes in the tree, so that sorting moves no part of the tree
    // itself.
    for (const auto& [key, value] : *table) entries.emplace_back(&key, &value);
    // Sorting by line makes the later of two clashing ports the one reported, with a pointer back
    // to the earlier. Ports written on one line, in an inline table, compare as equal and may come
    // in either order.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return Line(a.first->source()) < Line(b.first->source());
    });
    for (const auto& [key, value] : entries) {
        const std::string name(key->str());
        // Happens when a key such as device stands directly under [port], without a table for the
        // port.
        if (!value->is_table()) {
            Fail(key->source(), Quoted(name) +
                                    " in [port] is not a port: name each port in a "
                                    "table of its own, [port.NAME]");
        }
        const Section section(*value->as_table(), PortTitle(name), {"device", "baud", "framing"});
        if (name.empty()) Fail(key->source(), "a port's name is empty");
        // The same limit as in CheckPortName, so a service can refer to any port name accepted
        // here.
        if (name.size() >= kPortNameSize) {
            Fail(key->source(), "the port name " + Quoted(name) + " is too long: at most " +
                                    std::to_string(kPortNameSize - 1) + " characters");
        }
        Port port;
        port.name = name;
        port.device = section.RequiredString("device");
        port.baud = section.Baud();
        port.framing = section.Mode();
        port.line = Line(value->source());
        // Devices are compared as text: two paths to the same device count as different. Names
        // need no such check, since TOML does not allow a key to be defined twice.
        for (const Port& other : config.ports) {
            if (other.device == port.device) {
                Fail(section.WhereOf("device"), "the device " + Quoted(port.device) + " of " +
                                                    section.Title() + " is already the device of " +
                                                    PortTitle(other.name) + " (line " +
                                                    std::to_string(other.line) + ")");
            }
        }
        config.ports.push_back(std::move(port));
    }
}

// Adds one listener per table. The ports must have been read before, because ApplyPins looks them
// up in `config`.
void ReadNet(const toml::node& node, Config& config) {
    for (const toml::table* table : Tables(node, "[[net]]")) {
        const Section section(*table, "[[net]]",
                              {"port", "tcp", "protocol", "baud", "framing", "listen", "allow",
                               "users", "max_connections"});
        NetListener net;
        net.line = Line(table->source());
        net.port = section.RequiredString("port");
        CheckPortName(section, net.port);
        const auto tcp = section.Integer("tcp", 1, 65535);
        if (!tcp) Fail(section.Where(), "missing key 'tcp' in [[net]] (its TCP port, 1 to 65535)");
        net.tcp = static_cast<uint16_t>(*tcp);
        // Without the key, the protocol that NetListener starts with stays; the same goes for
        // 'listen' below.
        if (const auto protocol = section.Choice("protocol", {"rfc2217", "raw"}, "a protocol")) {
            net.protocol = *protocol == 0 ? NetProtocol::Rfc2217 : NetProtocol::Raw;
        }
        net.baud = section.Baud();
        net.framing = section.Mode();
        if (auto listen = section.String("listen")) {
            if (!IsIpv4(*listen)) {
                Fail(section.WhereOf("listen"), "'listen' in [[net]] is " + Quoted(*listen) +
                                                    ", not an IPv4 address (a.b.c.d)");
            }
            net.listen = std::move(*listen);
        }
        net.allow = section.Strings("allow", IsNetwork, "a network (a.b.c.d or a.b.c.d/N)");
        net.users = section.Strings("users");
        // A key left out and a written 0 give the same value.
        net.maxConnections = static_cast<uint32_t>(
            section.Integer("max_connections", 0, std::numeric_limits<uint32_t>::max())
                .value_or(0));
        for (const NetListener& other : config.net) {
            // Only the TCP port is compared, so two listeners may not share one even when their
            // 'listen' addresses differ.
            if (other.tcp == net.tcp) {
                Fail(section.WhereOf("tcp"), "TCP port " + std::to_string(net.tcp) +
                                                 " is already the one of the [[net]] at line " +
                                                 std::to_string(other.line));
            }
        }
        // Comes after the listener's own baud and framing have been read, since it compares them
        // with the pins and fills in what is missing.
        ApplyPins(config, section, net.port, net.baud, net.framing);
        config.net.push_back(std::move(net));
    }
}

void ReadPty(const toml::node& node, Config& config) {
    for (const toml::table* table : Tables(node, "[[pty]]")) {
        const Section section(*table, "[[pty]]",
                              {"port", "link", "baud", "framing", "rate_changes"});
        PtyLink pty;
        pty.line = Line(table->source());
        pty.port = section.RequiredString("port");
        CheckPortName(section, pty.port);
        // The home folder is put in before the comparison with other links, so ~/gps and
        // /home/u/gps clash when they mean the same path.
        pty.link = WithHome(section.RequiredString("link"), section.WhereOf("link"), "'link'");
        pty.baud = section.Baud();
        pty.framing = section.Mode();
        if (const auto changes = section.Choice("rate_changes", {"follow", "refuse"},
                                                "a way to take rate changes")) {
            pty.rateChanges = *changes == 0 ? RateChanges::Follow : RateChanges::Refuse;
        }
        for (const PtyLink& other : config.pty) {
            if (other.link == pty.link) {
                Fail(section.WhereOf("link"), "the link " + Quoted(pty.link) +
                                                  " is already the one of the [[pty]] at line " +
                                                  std::to_string(other.line));
            }
        }
        ApplyPins(config, section, pty.port, pty.baud, pty.framing);
        // A port whose rate is pinned cannot follow a change of it.
        const Port* port = PortOf(config, pty.port);
        // Set after 'rate_changes' has been read, so a pinned rate wins over a written "follow"
        // too, without a fault. The rate alone decides; a pinned framing changes nothing here.
        if (port && port->baud) pty.rateChanges = RateChanges::Refuse;
        config.pty.push_back(std::move(pty));
    }
}

void ReadMqtt(const toml::node& node, Config& config) {
    const toml::table* table = node.as_table();
    if (!table) {
        Fail(node.source(), node.is_array() ? "[[mqtt]] must be written [mqtt]: there is one bridge"
                                            : std::string("'mqtt' must be the table [mqtt], not ") +
                                                  TypeName(node.type()));
    }
    const Section section(*table, "[mqtt]",
                          {"broker", "prefix", "client_id", "username", "password_file", "ca_file",
                           "cert_file", "key_file", "qos_rx", "qos_tx", "buffer", "port"});
    Mqtt mqtt;
    mqtt.line = Line(table->source());
    mqtt.broker = section.RequiredString("broker");
    if (!mqtt.broker.starts_with("mqtt://") && !mqtt.broker.starts_with("mqtts://")) {
        Fail(section.WhereOf("broker"), "'broker' in [mqtt] is " + Quoted(mqtt.broker) +
                                            ", not mqtt://HOST[:PORT] or mqtts://HOST[:PORT]");
    }
    if (mqtt.broker.find_first_not_of("/:", mqtt.broker.find("://")) == std::string::npos) {
        Fail(section.WhereOf("broker"), "'broker' in [mqtt] names no host");
    }
    const std::string host = platform::HostName();
    // On a host named box the default is quorvel/box, which keeps the topics of several machines
    // on one broker apart. It is plain quorvel when the host name is not known.
    mqtt.prefix = section.String("prefix").value_or(host.empty() ? "quorvel" : "quorvel/" + host);
    mqtt.clientId = section.String("client_id").value_or("");
    mqtt.username = section.String("username").value_or("");
    // Gives the path with its ~/ replaced, or an empty string when the key is absent. The file is
    // not opened here, so one that does not exist is not noticed at this point.
    const auto file = [&](const char* key) {
        const auto value = section.String(key);
        return value ? WithHome(*value, section.WhereOf(key), Quoted(key)) : std::string();
    };
    mqtt.passwordFile = file("password_file");
    mqtt.caFile = file("ca_file");
    mqtt.certFile = file("cert_file");
    mqtt.keyFile = file("key_file");
    mqtt.qosRx = static_cast<int>(section.Integer("qos_rx", 0, 2).value_or(0));
    mqtt.qosTx = static_cast<int>(section.Integer("qos_tx", 0, 2).value_or(0));
    // 10000 stands in only for a key left out; a written 0 is kept as 0.
    mqtt.buffer = static_cast<uint32_t>(
        section.Integer("buffer", 0, std::numeric_limits<uint32_t>::max()).value_or(10000));
    // In this table 'port' is a list of tables, [[mqtt.port]], and not the string it is in the
    // other services.
    if (const toml::node* ports = section.Find("port")) {
        for (const toml::table* entry : Tables(*ports, "[[mqtt.port]]")) {
            const Section item(*entry, "[[mqtt.port]]", {"port", "name", "baud", "framing"});
            MqttPort port;
            port.line = Line(entry->source());
            port.port = item.RequiredString("port");
            CheckPortName(item, port.port);
            port.name = item.String("name").value_or(port.port);
            // Tests the name after the default has been put in, so a 'port' with + or # in it is
            // refused as well unless a 'name' replaces it.
            if (port.name.find_first_of("+#") != std::string::npos) {
                Fail(item.WhereOf("name"), "the topic name " + Quoted(port.name) +
                                               " of [[mqtt.port]] holds + or #, which MQTT "
                                               "keeps for wildcards: give it a 'name'");
            }
            port.baud = item.Baud();
            port.framing = item.Mode();
            for (const MqttPort& other : mqtt.ports) {
                // Topic names have to differ, not ports: one port may appear twice under two
                // names, but two entries for it without a 'name' clash.
                if (other.name == port.name) {
                    Fail(item.WhereOf("name"), "the topic name " + Quoted(port.name) +
                                                   " is already the one of the [[mqtt.port]] at "
                                                   "line " +
                                                   std::to_string(other.line));
                }
            }
            ApplyPins(config, item, port.port, port.baud, port.framing);
            mqtt.ports.push_back(std::move(port));
        }
    }
    config.mqtt = std::move(mqtt);
}

Config Check(const toml::table& root, const std::string& path) {
    Config config;
    config.path = path;
    // The top level is checked before any table is read, so an unknown key here is reported ahead
    // of faults inside the known tables, wherever it stands in the file.
    for (const auto& [key, node] : root) {
        if (key == "port" || key == "net" || key == "pty" || key == "mqtt") continue;
        Fail(key.source(), "unknown " + std::string(node.is_table() ? "table [" : "key '") +
                               std::string(key.str()) + (node.is_table() ? "]" : "'") +
                               " (tables: [port.NAME], [[net]], [[pty]], [mqtt])");
    }
    // The ports first: the services refer to them.
    if (const toml::node* node = root.get("port")) ReadPorts(*node, config);
    // The first fault ends the whole check. With faults in both [[net]] and [mqtt], the one in
    // [[net]] is reported, whichever comes first in the file.
    if (const toml::node* node = root.get("net")) ReadNet(*node, config);
    if (const toml::node* node = root.get("pty")) ReadPty(*node, config);
    if (const toml::node* node = root.get("mqtt")) ReadMqtt(*node, config);
    return config;
}

}  // namespace

// The match is exact, and ReadPorts leaves no two ports with one name. The pointer leads into
// `ports` and is good only until that list changes or goes away.
const Port* Config::FindPort(std::string_view name) const {
    for (const Port& port : ports) {
        if (port.name == name) return &port;
    }
    return nullptr;
}

// Gives either a config or an error, not both: a fault thrown from Check leaves `config` unset.
// `path` is used for messages and for Config::path; no file is opened. The Config holds copies of
// the strings, so the parsed tree may go when this returns.
LoadResult Parse(std::string_view text, const std::string& path) {
    LoadResult result;
    try {
        const toml::table root = toml::parse(text, path);
        result.config = Check(root, path);
    } catch (const toml::parse_error& error) {
        result.error = path + ":" + std::to_string(Line(error.source())) + ": " +
                       std::string(error.description());
    } catch (const Fault& fault) {
        result.error = path + ":" + std::to_string(fault.line) + ": " + fault.what;
    }
    return result;
}

LoadResult Load(const std::string& path) {
    std::error_code ignored;
    // On Linux a folder can be opened as a file and then yields no text, which would pass as an
    // empty configuration. An error of this look itself is ignored: a path that does not exist
    // gives false, and the open below reports it.
    if (std::filesystem::is_directory(path, ignored)) {
        return {std::nullopt, path + ": is a folder, not a file: give the path of quorvel.toml"};
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        // Taken before anything else runs, because building the message may change errno.
        const int error = errno;
        std::string what = path + ": cannot be read (" + std::strerror(error) + ")";
        if (error == ENOENT) what += ": check the path";
        if (error == EACCES) what += ": make it readable for this user";
        return {std::nullopt, what};
    }
    std::ostringstream text;
    // An empty file leaves `text` empty, which parses without a fault into a Config with no ports
    // and no services.
    text << file.rdbuf();
    return Parse(text.str(), path);
}

}  // namespace config
