// The configuration file's loader: every kind of fault is reported as "FILE:LINE: what", at the
// line of what is wrong, and a file that uses every key gives back what it says.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "config/config.h"
#include "platform/places.h"

namespace {

// Hands configuration texts to config::Parse, and one path to config::Load, and looks at the
// result, which carries either a config or an error. Refused texts are compared with the exact
// message and line, while accepted ones are followed key by key into the ports, net, pty and mqtt
// parts. Between text and config the loader fills in defaults, replaces a leading ~ with the home
// folder and passes a port's pinned rate and mode on to the services that use it, and the expected
// values rest on those steps.
constexpr const char* kGps =
    "[port.gps]\ndevice = \"/dev/ttyUSB0\"\nbaud = 4800\nframing = \"lines\"\n";

std::string WithGps(const std::string& rest) {
    return std::string(kGps) + rest;
}

TEST(ConfigTest, BadFilesAreRefusedAtTheLineAtFault) {
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        // Unknown names, so that a typo is never silently ignored.
        {"[port.gps]\ndevice = \"/dev/ttyUSB0\"\nbaudrate = 4800\n",
         "f.toml:3: unknown key 'baudrate' in [port.gps] (keys: device, baud, framing)"},
        {"[ports.gps]\ndevice = \"/dev/ttyUSB0\"\n",
         "f.toml:1: unknown table [ports] (tables: [port.NAME], [[net]], [[pty]], [mqtt])"},
        {"\nverbose = true\n",
         "f.toml:2: unknown key 'verbose' (tables: [port.NAME], [[net]], [[pty]], [mqtt])"},
        {"[mqtt]\nbroker = \"mqtt://h\"\npassword = \"secret\"\n",
         "f.toml:3: unknown key 'password' in [mqtt]: write the password in a file and name it "
         "with password_file"},
        // Types and ranges.
        {"[port.gps]\ndevice = \"/dev/ttyUSB0\"\nbaud = \"4800\"\n",
         "f.toml:3: 'baud' in [port.gps] must be an integer, not a string"},
        {"[port.gps]\ndevice = 5\n",
         "f.toml:2: 'device' in [port.gps] must be a string, not an integer"},
        {"[port.gps]\ndevice = \"\"\n", "f.toml:2: 'device' in [port.gps] is empty"},
        {"[port.gps]\nbaud = 4800\n", "f.toml:1: missing key 'device' in [port.gps]"},
        {"[port.gps]\ndevice = \"/dev/ttyUSB0\"\nbaud = 4801\n",
         "f.toml:3: 'baud' in [port.gps] is 4801, not a rate the server accepts (110, 300, 600, "
         "1200, 2400, 4800, 9600, 14400, 19200, 38400, 56000, 57600, 115200, 128000, 256000)"},
        {"[port.gps]\ndevice = \"/dev/ttyUSB0\"\nbaud = -4800\n",
         "f.toml:3: 'baud' in [port.gps] is -4800, not a rate the server accepts (110, 300, 600, "
         "1200, 2400, 4800, 9600, 14400, 19200, 38400, 56000, 57600, 115200, 128000, 256000)"},
        {"[port.gps]\ndevice = \"/dev/ttyUSB0\"\n\nframing = \"line\"\n",
         "f.toml:4: 'framing' in [port.gps] is 'line', not a framing mode (frames, lines, bytes)"},
        {"[port]\ndevice = \"/dev/ttyUSB0\"\n",
         "f.toml:2: 'device' in [port] is not a port: name each port in a table of its own, "
         "[port.NAME]"},
        {"[port." + std::string(64, 'a') + "]\ndevice = \"/dev/ttyUSB0\"\n",
         "f.toml:1: the port name '" + std::string(64, 'a') +
             "' is too long: at most 63 characters"},
        {"[[net]]\nport = \"gps\"\ntcp = 70000\n",
         "f.toml:3: 'tcp' in [[net]] must be 1 to 65535, not 70000"},
        {"[[net]]\nport = \"gps\"\ntcp = 0\n",
         "f.toml:3: 'tcp' in [[net]] must be 1 to 65535, not 0"},
        {"[[net]]\nport = \"gps\"\n",
         "f.toml:1: missing key 'tcp' in [[net]] (its TCP port, 1 to 65535)"},
        {"[[net]]\nport = \"" + std::string(64, 'p') + "\"\ntcp = 1\n",
         "f.toml:2: 'port' in [[net]] is too long: at most 63 characters"},
        {"[[net]]\nport = \"gps\"\ntcp = 1\nprotocol = \"telnet\"\n",
         "f.toml:4: 'protocol' in [[net]] is 'telnet', not a protocol (rfc2217, raw)"},
        {"[[net]]\nport = \"gps\"\ntcp = 1\nmax_connections = -1\n",
         "f.toml:4: 'max_connections' in [[net]] must be 0 to 4294967295, not -1"},
        {"[[net]]\nport = \"gps\"\ntcp = 1\nlisten = \"localhost\"\n",
         "f.toml:4: 'listen' in [[net]] is 'localhost', not an IPv4 address (a.b.c.d)"},
        {"[[net]]\nport = \"gps\"\ntcp = 1\nallow = [\"10.0.0.0/8\",\n  \"10.0.0.0/33\"]\n",
         "f.toml:5: '10.0.0.0/33' in 'allow' in [[net]] is not a network (a.b.c.d or "
         "a.b.c.d/N)"},
        {"[[net]]\nport = \"gps\"\ntcp = 1\nallow = [\"1.2.3.4.5\"]\n",
         "f.toml:4: '1.2.3.4.5' in 'allow' in [[net]] is not a network (a.b.c.d or a.b.c.d/N)"},
        {"[[net]]\nport = \"gps\"\ntcp = 1\nallow = [\"10.0.0\"]\n",
         "f.toml:4: '10.0.0' in 'allow' in [[net]] is not a network (a.b.c.d or a.b.c.d/N)"},
        {"[[net]]\nport = \"gps\"\ntcp = 1\nusers = [\"alice\", 2]\n",
         "f.toml:4: 'users' in [[net]] must hold strings, not an integer"},
        {"[net]\nport = \"gps\"\ntcp = 1\n",
         "f.toml:1: [net] must be written [[net]]: there is one such table for each"},
        {"[[pty]]\nport = \"gps\"\nlink = \"/tmp/gps\"\nrate_changes = \"ignore\"\n",
         "f.toml:4: 'rate_changes' in [[pty]] is 'ignore', not a way to take rate changes "
         "(follow, refuse)"},
        {"[mqtt]\nbroker = \"tcp://host:1883\"\n",
         "f.toml:2: 'broker' in [mqtt] is 'tcp://host:1883', not mqtt://HOST[:PORT] or "
         "mqtts://HOST[:PORT]"},
        {"[mqtt]\nbroker = \"mqtt://\"\n", "f.toml:2: 'broker' in [mqtt] names no host"},
        {"[mqtt]\nbroker = \"mqtt://h\"\nqos_rx = 3\n",
         "f.toml:3: 'qos_rx' in [mqtt] must be 0 to 2, not 3"},
        {"[mqtt]\nprefix = \"x\"\n", "f.toml:1: missing key 'broker' in [mqtt]"},
        {"[[mqtt]]\nbroker = \"mqtt://h\"\n",
         "f.toml:1: [[mqtt]] must be written [mqtt]: there is one bridge"},
        {"[mqtt]\nbroker = \"mqtt://h\"\nport = \"gps\"\n",
         "f.toml:3: 'mqtt.port' must be tables [[mqtt.port]], not a string"},
        {"[mqtt]\nbroker = \"mqtt://h\"\n[[mqtt.port]]\nport = \"gps\"\nname = \"a/#\"\n",
         "f.toml:5: the topic name 'a/#' of [[mqtt.port]] holds + or #, which MQTT keeps for "
         "wildcards: give it a 'name'"},
        // Duplicates.
        {WithGps("[port.gps2]\ndevice = \"/dev/ttyUSB0\"\n"),
         "f.toml:6: the device '/dev/ttyUSB0' of [port.gps2] is already the device of "
         "[port.gps] (line 1)"},
        {"[[net]]\nport = \"a\"\ntcp = 4001\n[[net]]\nport = \"b\"\ntcp = 4001\n",
         "f.toml:6: TCP port 4001 is already the one of the [[net]] at line 1"},
        // (a literal string: a Windows home folder has backslashes)
        {"[[pty]]\nport = \"a\"\nlink = \"~/dev/a\"\n[[pty]]\nport = \"b\"\nlink = '" +
             platform::HomeFolder() + "/dev/a'\n",
         "f.toml:6: the link '" + platform::HomeFolder() +
             "/dev/a' is already the one of the [[pty]] at line 1"},
        {"[mqtt]\nbroker = \"mqtt://h\"\n[[mqtt.port]]\nport = \"gps\"\n[[mqtt.port]]\nport = "
         "\"/dev/ttyUSB1\"\nname = \"gps\"\n",
         "f.toml:7: the topic name 'gps' is already the one of the [[mqtt.port]] at line 3"},
        // A service that contradicts its port's pins.
        {WithGps("[[net]]\nport = \"gps\"\ntcp = 4001\nbaud = 9600\n"),
         "f.toml:8: 'baud' in [[net]] is 9600, but [port.gps] (line 1) pins the rate at 4800"},
        // (a service may name the port by its device)
        {WithGps("[[net]]\nport = \"/dev/ttyUSB0\"\ntcp = 4001\nbaud = 9600\n"),
         "f.toml:8: 'baud' in [[net]] is 9600, but [port.gps] (line 1) pins the rate at 4800"},
        {WithGps("[[pty]]\nport = \"gps\"\nlink = \"/tmp/gps\"\nframing = \"frames\"\n"),
         "f.toml:8: 'framing' in [[pty]] is 'frames', but [port.gps] (line 1) pins the mode "
         "'lines'"},
        {WithGps("[mqtt]\nbroker = \"mqtt://h\"\n[[mqtt.port]]\nport = \"gps\"\nbaud = 115200\n"),
         "f.toml:9: 'baud' in [[mqtt.port]] is 115200, but [port.gps] (line 1) pins the rate "
         "at 4800"},
    };
    for (const auto& c : cases) {
        // Parse gets the text itself; "f.toml" is just the name that the messages put in front of
        // the line number.
        const config::LoadResult result = config::Parse(c.text, "f.toml");
        // A refused file yields no config at all, not one with the good tables kept.
        EXPECT_FALSE(result.config) << c.text;
        // The message is compared in full, so a change of wording, of a list of allowed values or
        // of the accepted rates has to be made in the table too.
        EXPECT_EQ(result.error, c.error) << c.text;
    }
}

TEST(ConfigTest, SyntaxErrorsGiveTheirLine) {
    for (const auto& [text, line] : {std::pair{"[port.gps\n", 1},
                                     {"a = 1\n\nb = = 2\n", 3},
                                     {"[port.a]\ndevice = \"x\"\n[port.a]\ndevice = \"y\"\n", 3}}) {
        const config::LoadResult result = config::Parse(text, "f.toml");
        EXPECT_FALSE(result.config) << text;
        EXPECT_TRUE(result.error.starts_with("f.toml:" + std::to_string(line) + ": "))
            << text << " -> " << result.error;
    }
}

TEST(ConfigTest, AFileWithEveryKeyGivesWhatItSays) {
    const std::string text = R"(# every table and key
[port.gps]
device = "/dev/serial/by-id/usb-gnss-if00"
baud = 4800
framing = "lines"

[port.plain]
device = "/dev/ttyUSB1"

[[net]]
port = "gps"
tcp = 4001
protocol = "raw"
listen = "0.0.0.0"
allow = ["192.168.1.0/24", "10.1.2.3"]
users = ["alice", "bob"]
max_connections = 4

[[net]]
port = "/dev/ttyUSB2"
tcp = 4002
baud = 115200
framing = "bytes"

[[pty]]
port = "gps"
link = "~/dev/gps"
rate_changes = "follow"

[[pty]]
port = "plain"
link = "/tmp/plain"
rate_changes = "refuse"

[mqtt]
broker = "mqtts://broker.example:8883"
prefix = "site/host"
client_id = "me"
username = "user"
password_file = "~/.config/quorvel/mqtt-password"
ca_file = "/etc/ssl/ca.pem"
cert_file = "~/cert.pem"
key_file = "~/key.pem"
qos_rx = 1
qos_tx = 2
buffer = 500

[[mqtt.port]]
port = "gps"
name = "gnss"

[[mqtt.port]]
port = "plain"
baud = 9600
framing = "frames"
)";
    const config::LoadResult result = config::Parse(text, "every.toml");
    // A fatal check, since the next line dereferences the config. The size checks below are fatal
    // for the same reason: indexing follows them.
    ASSERT_TRUE(result.config) << result.error;
    const config::Config& c = *result.config;
    // Taken from the same function the loader's paths are compared with elsewhere, so the expected
    // paths hold on any machine and for any user.
    const std::string home = platform::HomeFolder();
    EXPECT_EQ(c.path, "every.toml");

    // Ports keep the order they have in the file, so index 0 is gps and index 1 is plain.
    ASSERT_EQ(c.ports.size(), 2u);
    EXPECT_EQ(c.ports[0].name, "gps");
    EXPECT_EQ(c.ports[0].device, "/dev/serial/by-id/usb-gnss-if00");
    EXPECT_EQ(c.ports[0].baud, 4800u);
    EXPECT_EQ(c.ports[0].framing, Framing::Lines);
    // The line kept with a table is that of its header, not of its first key.
    EXPECT_EQ(c.ports[0].line, 2);
    EXPECT_EQ(c.ports[1].name, "plain");
    // A rate or mode that is not given stays unset, which is how an unpinned port is told from a
    // pinned one.
    EXPECT_FALSE(c.ports[1].baud);
    EXPECT_FALSE(c.ports[1].framing);
    // The lookup goes by name and returns a pointer to the entry inside ports, not to a copy. A
    // device path finds nothing here, although a service may name its port by device.
    EXPECT_EQ(c.FindPort("plain"), &c.ports[1]);
    EXPECT_EQ(c.FindPort("/dev/ttyUSB1"), nullptr);

    ASSERT_EQ(c.net.size(), 2u);
    EXPECT_EQ(c.net[0].port, "gps");
    EXPECT_EQ(c.net[0].tcp, 4001);
    EXPECT_EQ(c.net[0].protocol, config::NetProtocol::Raw);
    // This [[net]] gives neither rate nor mode: 4800 and lines come from [port.gps].
    EXPECT_EQ(c.net[0].baud, 4800u);  // the pins of its port
    EXPECT_EQ(c.net[0].framing, Framing::Lines);
    EXPECT_EQ(c.net[0].listen, "0.0.0.0");
    EXPECT_EQ(c.net[0].allow, (std::vector<std::string>{"192.168.1.0/24", "10.1.2.3"}));
    EXPECT_EQ(c.net[0].users, (std::vector<std::string>{"alice", "bob"}));
    EXPECT_EQ(c.net[0].maxConnections, 4u);
    EXPECT_EQ(c.net[0].line, 10);
    // The second [[net]] leaves out protocol, listen, allow and max_connections, so these are the
    // defaults: rfc2217, the loopback address only, an empty list and 0. Its port matches no
    // [port.NAME] table, so the rate and mode are its own.
    EXPECT_EQ(c.net[1].protocol, config::NetProtocol::Rfc2217);
    EXPECT_EQ(c.net[1].baud, 115200u);
    EXPECT_EQ(c.net[1].framing, Framing::Bytes);
    EXPECT_EQ(c.net[1].listen, "127.0.0.1");
    EXPECT_TRUE(c.net[1].allow.empty());
    EXPECT_EQ(c.net[1].maxConnections, 0u);

    ASSERT_EQ(c.pty.size(), 2u);
    // Only the leading ~ is replaced: "~/dev/gps" becomes the home folder followed by "/dev/gps",
    // while "/tmp/plain" below is kept as written.
    EXPECT_EQ(c.pty[0].link, home + "/dev/gps");
    EXPECT_EQ(c.pty[0].baud, 4800u);
    // A pinned rate cannot follow the link's changes, whatever the file says.
    EXPECT_EQ(c.pty[0].rateChanges, config::RateChanges::Refuse);
    EXPECT_EQ(c.pty[1].link, "/tmp/plain");
    // [port.plain] pins no rate, so there is none to pass on and the link's stays unset. Its
    // refusal of rate changes is what the file asks for, unlike that of the first link.
    EXPECT_FALSE(c.pty[1].baud);
    EXPECT_EQ(c.pty[1].rateChanges, config::RateChanges::Refuse);

    // The bridge is optional, so its presence is checked before the reference below is taken.
    ASSERT_TRUE(c.mqtt);
    const config::Mqtt& m = *c.mqtt;
    EXPECT_EQ(m.broker, "mqtts://broker.example:8883");
    EXPECT_EQ(m.prefix, "site/host");
    EXPECT_EQ(m.clientId, "me");
    EXPECT_EQ(m.username, "user");
    // Each of the file settings goes through the same replacement of ~, and an absolute path such
    // as ca_file comes out unchanged.
    EXPECT_EQ(m.passwordFile, home + "/.config/quorvel/mqtt-password");
    EXPECT_EQ(m.caFile, "/etc/ssl/ca.pem");
    EXPECT_EQ(m.certFile, home + "/cert.pem");
    EXPECT_EQ(m.keyFile, home + "/key.pem");
    EXPECT_EQ(m.qosRx, 1);
    EXPECT_EQ(m.qosTx, 2);
    EXPECT_EQ(m.buffer, 500u);
    ASSERT_EQ(m.ports.size(), 2u);
    EXPECT_EQ(m.ports[0].name, "gnss");
    // The pins reach the bridge's ports as well: the entry for gps names no mode and gets lines
    // from [port.gps].
    EXPECT_EQ(m.ports[0].framing, Framing::Lines);
    EXPECT_EQ(m.ports[1].name, "plain");  // the port's name when not given
    // As plain is not pinned, the entry's own rate and mode stand. With a pin, a different rate
    // would be refused as a contradiction.
    EXPECT_EQ(m.ports[1].baud, 9600u);
    EXPECT_EQ(m.ports[1].framing, Framing::Frames);
}

TEST(ConfigTest, DefaultsAndAnEmptyFile) {
    // A file with nothing but a comment is valid: the result holds a config whose lists are empty
    // and whose bridge is absent, and no error is raised for missing tables.
    const config::LoadResult empty = config::Parse("# nothing yet\n", "empty.toml");
    ASSERT_TRUE(empty.config) << empty.error;
    EXPECT_TRUE(empty.config->ports.empty());
    EXPECT_TRUE(empty.config->net.empty());
    EXPECT_TRUE(empty.config->pty.empty());
    EXPECT_FALSE(empty.config->mqtt);

    // Only the broker is given, as it is the one key [mqtt] cannot do without; what is read below
    // is therefore all defaults.
    const config::LoadResult bridge =
        config::Parse("[mqtt]\nbroker = \"mqtt://127.0.0.1\"\n", "bridge.toml");
    ASSERT_TRUE(bridge.config) << bridge.error;
    const config::Mqtt& m = *bridge.config->mqtt;
    const std::string host = platform::HostName();
    // The default prefix depends on the machine: a host called "box" gives "quorvel/box", and one
    // without a name gives plain "quorvel" with no trailing slash.
    EXPECT_EQ(m.prefix, host.empty() ? "quorvel" : "quorvel/" + host);
    EXPECT_EQ(m.qosRx, 0);
    EXPECT_EQ(m.buffer, 10000u);
    // A bridge that lists no [[mqtt.port]] is accepted, with an empty list.
    EXPECT_TRUE(m.ports.empty());
}

TEST(ConfigTest, AFileThatCannotBeRead) {
    // The path is relative and its folder is missing too, so the failure comes from reading the
    // file, before any of its text is parsed.
    const config::LoadResult result = config::Load("no-such-folder/quorvel.toml");
    EXPECT_FALSE(result.config);
    // There is no line number in this message, as no line was reached. Only its start is compared,
    // because what follows can hold the system's own reason for the failure.
    EXPECT_TRUE(result.error.starts_with("no-such-folder/quorvel.toml: cannot be read"))
        << result.error;
}

}  // namespace
