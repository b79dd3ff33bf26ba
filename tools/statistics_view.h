#pragma once
// What `quorvel status` and `quorvel top` show of the server's statistics: a table, a JSON
// object, and a live view with rates.

#include <cstdint>
#include <string>

#include "client/quorvel.h"

namespace tools {

// The server, its open ports and its connected clients as a table for people.
std::string StatisticsTable(const quorvel_statistics_snapshot& snapshot);
// The same as one JSON object (one line, no line end).
std::string StatisticsJson(const quorvel_statistics_snapshot& snapshot);
// One screen of `quorvel top`: the server, then per open port frames/s and bytes/s and per
// connected client deliveries/s, from the change since `before`, `seconds` earlier (no rates
// when `before` is null).
std::string TopView(const quorvel_statistics_snapshot& now,
                    const quorvel_statistics_snapshot* before, double seconds);

}  // namespace tools
