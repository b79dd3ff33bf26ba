#pragma once
// The command line of quorvel-pty, and the links it asks for. Pure functions.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "wire/framing.h"

namespace pty {

// What a link does when a program sets another rate on its pseudo-terminal.
enum class RateChanges {
    Follow,  // the port connects at the new rate (for all its clients)
    Refuse,  // the pseudo-terminal's rate is set back to the port's
};

// One pseudo-terminal with a link to it, for one port.
struct LinkSettings {
    std::string port;
    std::string path;  // the link
    uint32_t baud = 9600;
    Framing framing = Framing::Frames;
    RateChanges rateChanges = RateChanges::Follow;
    std::optional<uint32_t> mode;  // permissions of the terminal's device, default 0600
    std::string group;             // its group, by name; empty: as the system made it
    int line = 0;                  // the line of the configuration file, 0 from the command line

    // The same link, wherever the file has it: a reload leaves it alone.
    bool operator==(const LinkSettings& other) const {
        return port == other.port && path == other.path && baud == other.baud &&
               framing == other.framing && rateChanges == other.rateChanges && mode == other.mode &&
               group == other.group;
    }
};

struct Options {
    std::vector<LinkSettings> links;  // one per --link, all of the one PORT
    bool services = false;
    // --services: the --mode and --group of every link of the file.
    std::optional<uint32_t> mode;
    std::string group;
    std::string configPath;  // --config
    bool help = false;
    bool version = false;
};

// Reads the arguments (argv[1..]); returns an error text, empty when they are good.
std::string ParseOptions(const std::vector<std::string>& arguments, Options& options);

// "follow" or "refuse".
std::optional<RateChanges> ParseRateChanges(const std::string& text);

}  // namespace pty
