#pragma once
// The ports that the configuration file names (host/ makes the list from it): a name that
// clients may connect to instead of the device, and the rate and framing mode that it pins. A
// port entry keeps a copy of its named port from its open to its close, so a file read again
// applies to the ports that open after it, and an open port keeps what it opened with.

#include <optional>
#include <span>
#include <string>

#include "wire/framing.h"

struct NamedPort {
    std::string name = {};             // what clients connect to, and what the port table shows
    std::string device = {};           // what is opened
    std::optional<int32_t> rate = {};  // pinned: a connect at another rate is refused (RatePinned)
    std::optional<Framing> framing = {};  // pinned: the port opens in it; a connect that asks for
                                          // another is refused (FramingMismatch)
    std::string file = {};                // the file that names it, for the refusals
};

// The named port that `request` (NUL-terminated) names: the one of that name, else the one whose
// device it leads to (platform::SameDevice); null when none.
const NamedPort* FindNamedPort(std::span<const NamedPort> names, const char* request);
