/*
 * Turns the argument list into Options in two stages. The loop gathers PORT and the option values
 * into one LinkSettings and the --link paths into a list; the checks after it then decide whether
 * the combination makes sense and fill in either the links or the settings for --services. The
 * first problem found ends the parse with its text, and an empty text means success. The flags and
 * the configuration path are stored while the loop runs, so they can be set even when an error
 * comes back; the links are added after the last check.
 */
#include "pty/options.h"

#include "base/number.h"
#include "wire/rates.h"

namespace pty {

namespace {

// The position in kFramingNames becomes the enum value, so the names must stay in the order of
// Framing's values. The match is exact, case included.
std::optional<Framing> ParseFraming(const std::string& text) {
    for (uint32_t mode = 0; mode < kFramingCount; ++mode) {
        if (text == kFramingNames[mode]) return static_cast<Framing>(mode);
    }
    return std::nullopt;
}

}  // namespace

std::optional<RateChanges> ParseRateChanges(const std::string& text) {
    if (text == "follow") return RateChanges::Follow;
    if (text == "refuse") return RateChanges::Refuse;
    return std::nullopt;
}

std::string ParseOptions(const std::vector<std::string>& arguments, Options& options) {
    LinkSettings common;
    std::vector<std::string> paths;
    bool configGiven = false;
    std::string perLink;  // an option that the configuration file gives per link
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "--help" || argument == "-h") {
            options.help = true;
        } else if (argument == "--version") {
            options.version = true;
        } else if (argument == "--services") {
            options.services = true;
        } else if (argument == "--link" || argument == "--baud" || argument == "--framing" ||
                   argument == "--rate-changes" || argument == "--mode" || argument == "--group" ||
                   argument == "--config") {
            // The next argument is taken as the value whatever it looks like: "--link --help" asks
            // for a link at the path "--help". Checking the bound first keeps ++i inside the
            // vector.
            if (i + 1 == arguments.size()) return argument + " needs a value";
            const std::string& value = arguments[++i];
            if (argument == "--baud" || argument == "--framing" || argument == "--rate-changes") {
                // Remembered even when the value equals the default, which common alone could not
                // show; --services refuses the option either way.
                perLink = argument;
            }
            if (argument == "--link") {
                if (value.empty()) return "--link needs a path";
                for (const std::string& path : paths) {
                    if (path == value) return "--link " + value + " given twice";
                }
                paths.push_back(value);
            } else if (argument == "--baud") {
                const auto rate = lib::WholeNumber(value);
                if (!rate || !IsSupportedRate(*rate)) {
                    return "--baud " + value +
                           " is not a rate the server accepts (110, 300, 600, "
                           "1200, 2400, 4800, 9600, 14400, 19200, 38400, 56000, 57600, 115200, "
                           "128000, 256000)";
                }
                common.baud = *rate;
            } else if (argument == "--framing") {
                const auto framing = ParseFraming(value);
                if (!framing) return "--framing must be frames, lines or bytes, not " + value;
                common.framing = *framing;
            } else if (argument == "--rate-changes") {
                const auto changes = ParseRateChanges(value);
                if (!changes) return "--rate-changes must be follow or refuse, not " + value;
                common.rateChanges = *changes;
            } else if (argument == "--mode") {
                const auto mode = lib::WholeNumber(value, UINT32_MAX, 8);
                // The limit leaves the nine permission bits: 0660 passes, while 1777 is refused
                // for its extra bit.
                if (!mode || *mode > 0777) return "--mode must be octal permissions such as 0660";
                common.mode = *mode;
            } else if (argument == "--group") {
                if (value.empty()) return "--group needs a group name";
                common.group = value;
            } else {
                options.configPath = value;
                configGiven = true;
            }
        } else if (argument.starts_with("-")) {
            return "unknown option: " + argument;
        } else if (common.port.empty()) {
            common.port = argument;
        } else {
            return "one PORT only (" + common.port + " and " + argument +
                   "); start one quorvel-pty per port";
        }
    }
    // Help and version come before the checks for PORT and --link, so "--help" alone is good. A
    // bad argument anywhere still wins, since the loop has already returned.
    if (options.help || options.version) return "";
    if (options.services) {
        if (!common.port.empty() || !paths.empty()) {
            return "--services takes its links from the configuration file, not from PORT and "
                   "--link";
        }
        if (!perLink.empty()) {
            return perLink +
                   " does not go with --services: the [[pty]] entries of the "
                   "configuration file give it";
        }
        options.mode = common.mode;
        options.group = common.group;
        return "";
    }
    if (configGiven) return "--config goes with --services";
    if (common.port.empty()) return "no PORT given";
    if (paths.empty()) return "no --link PATH given";
    for (const std::string& path : paths) {
        // Each path gets its own copy of the shared settings: "COM1 --link a --link b --baud
        // 19200" gives two links, both for COM1 at 19200. The options may stand in any order, as
        // the copies are made after the loop.
        LinkSettings link = common;
        link.path = path;
        options.links.push_back(link);
    }
    return "";
}

}  // namespace pty
