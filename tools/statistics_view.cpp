/*
 * Turns a snapshot of the server's statistics into text in three forms: a full table, a JSON
 * document, and a view of rates per second worked out from two snapshots. The functions only read
 * the snapshots they are given and return a string, so fetching the snapshots and printing the
 * result are left to the caller. Both table forms start with the server's lines and stop early
 * when nothing is open; otherwise they walk the port slots and then the client slots, skipping
 * unused ones. The JSON form makes the same walk without the early stop, so its arrays are simply
 * empty. The small helpers above them keep names, states and times consistent across the forms.
 */
#include "tools/statistics_view.h"

#include <cstdio>
#include <ctime>
#include <string_view>

#include "tools/json.h"
#include "wire/framing.h"
#include "wire/functions.h"
#include "wire/statistics.h"

namespace tools {

namespace {

// The function ids 1 to kFunctionCount are named as the contract names them (the JSON object's
// names too); every other id counts as "other".
uint64_t OtherCalls(const quorvel_statistics_snapshot& s) {
    // Slot 0 belongs to no named function, so it starts the sum. With the loop over the ids above
    // kFunctionCount, and the callers' own loops over 1 to kFunctionCount, each slot of calls is
    // reported exactly once.
    uint64_t other = s.calls[0];
    for (size_t id = kFunctionCount + 1; id < QUORVEL_CALL_IDS; ++id) other += s.calls[id];
    return other;
}

// "open", or "waiting" while the port's device has gone and the port waits for it to return.
const char* PortState(const quorvel_port_statistics& port) {
    // A closed port (open equal to 0) would also come out as "open" here, so callers skip those
    // ports first.
    return port.open == lib::kPortWaiting ? "waiting" : "open";
}

// "frames", "lines" or "bytes"; "?" for a mode this program does not know.
const char* FramingName(const quorvel_port_statistics& port) {
    // The comparison keeps a mode number from the snapshot from indexing past the end of
    // kFramingNames.
    return port.framing < kFramingCount ? kFramingNames[port.framing] : "?";
}

// The single "Broken" figure of the tables. The JSON gives this sum and also its two parts.
uint64_t BrokenFrames(const quorvel_port_statistics& port) {
    return port.zero_length_frames + port.inter_byte_timeouts;
}

// A port name as a table shows it: bytes that are not printable ASCII as \xNN, so that a name
// cannot send commands to the terminal.
std::string Shown(const char* name) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char* p = name; *p != '\0'; ++p) {
        // Where char is signed, a byte from 0x80 up would be negative, and the shift below would
        // then give a negative index into kHex.
        const auto c = static_cast<unsigned char>(*p);
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            // One byte becomes four characters: 0x1B has the high half 1 and the low half 11,
            // which gives \x1B.
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// snprintf for a std::string, cut at 511 characters. The values pass through C variadic arguments,
// so each must match its conversion exactly: strings go in as c_str(), 64-bit counts as unsigned
// long long.
std::string Format(const char* format, auto... values) {
    char line[512];
    std::snprintf(line, sizeof line, format, values...);
    return line;
}

// Wall-clock microseconds as "YYYY-MM-DDTHH:MM:SS.mmmZ" (UTC), or "" for 0.
std::string IsoTime(int64_t microseconds) {
    // Negative times count as unset too. For example, 1500000 gives second 1 and 1500000 / 1000 %
    // 1000 = 500 milliseconds: "1970-01-01T00:00:01.500Z".
    if (microseconds <= 0) return "";
    const std::time_t seconds = static_cast<std::time_t>(microseconds / 1000000);
    // The result points to storage that the C library shares between calls, so it is turned into
    // text before any other time conversion is made.
    const std::tm* utc = std::gmtime(&seconds);
    if (utc == nullptr) return "";
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", utc);
    return Format("%s.%03dZ", text, static_cast<int>(microseconds / 1000 % 1000));
}

// Local time of day "HH:MM:SS.mmm", or "-" for 0.
std::string ClockTime(int64_t microseconds) {
    if (microseconds <= 0) return "-";
    const std::time_t seconds = static_cast<std::time_t>(microseconds / 1000000);
    const std::tm* local = std::localtime(&seconds);
    if (local == nullptr) return "-";
    char text[16];
    std::strftime(text, sizeof text, "%H:%M:%S", local);
    return Format("%s.%03d", text, static_cast<int>(microseconds / 1000 % 1000));
}

// The name of the port a client uses, looked up in the same snapshot, or "" when its port number
// is outside the table. The name is unescaped, so the tables pass it through Shown.
std::string PortOf(const quorvel_statistics_snapshot& s, const quorvel_client_statistics& c) {
    if (c.port < 0 || c.port >= QUORVEL_MAX_PORTS) return "";
    return s.ports[c.port].name;
}

std::string ServerLines(const quorvel_statistics_snapshot& s) {
    std::string out =
        Format("Server: running, process %llu, started %s\n",
               static_cast<unsigned long long>(s.process_id), IsoTime(s.started).c_str());
    out += "Calls:";
    for (uint32_t id = 1; id <= kFunctionCount; ++id) {
        // Each entry ends with a comma because "other" always follows to finish the list.
        out += Format(" %s %llu,", FunctionName(id), static_cast<unsigned long long>(s.calls[id]));
    }
    out += Format(" other %llu; refused %llu, answered with 0: %llu\n",
                  static_cast<unsigned long long>(OtherCalls(s)),
                  static_cast<unsigned long long>(s.refused),
                  static_cast<unsigned long long>(s.result_zero));
    return out;
}

// Shown instead of the tables of ports and clients, empty but for their headers, while no port
// is open and no client connected.
constexpr char kNoPort[] = "\nNo port is open.\n";

// Any non-zero open value counts, so a waiting port still brings up the tables, as does a
// connected client without an open port.
bool NothingOpen(const quorvel_statistics_snapshot& s) {
    for (const quorvel_port_statistics& port : s.ports) {
        if (port.open != 0) return false;
    }
    for (const quorvel_client_statistics& c : s.clients) {
        if (c.connected != 0) return false;
    }
    return true;
}

// %llu needs exactly unsigned long long, while uint64_t is unsigned long on some platforms.
unsigned long long U(uint64_t value) {
    return static_cast<unsigned long long>(value);
}

// Change per second between two counts; 0 when the count went back (a new session).
double Rate(uint64_t now, uint64_t before, double seconds) {
    // The counts are compared before subtracting because an unsigned difference would wrap to a
    // huge number. From 100 to 150 in 2 seconds gives 25.0; an interval of zero gives 0.0 instead
    // of a division by zero.
    return now >= before && seconds > 0.0 ? static_cast<double>(now - before) / seconds : 0.0;
}

}  // namespace

std::string StatisticsTable(const quorvel_statistics_snapshot& s) {
    if (NothingOpen(s)) return ServerLines(s) + kNoPort;
    std::string out = ServerLines(s);
    // The widths here must match those of the row format below. "Probes" has 7 because its cell is
    // answered/sent, 3 + 1 + 3 characters.
    out += Format("\n%-24s %-7s %-6s %7s %7s %10s %12s %7s %7s %12s %7s %7s %-12s\n", "Port",
                  "State", "Mode", "Baud", "Clients", "Frames", "Bytes", "Broken", "Failed",
                  "Written", "Blocks", "Probes", "Last frame");
    for (const quorvel_port_statistics& port : s.ports) {
        if (port.open == 0) continue;
        out += Format(
            "%-24s %-7s %-6s %7d %7u %10llu %12llu %7llu %7llu %12llu %7llu %3llu/%-3llu "
            "%-12s\n",
            Shown(port.name).c_str(), PortState(port), FramingName(port), port.baud_rate,
            port.clients, U(port.frames), U(port.bytes), U(BrokenFrames(port)),
            U(port.failed_reads), U(port.bytes_written), U(port.blocks_written),
            U(port.probes_answered), U(port.probes), ClockTime(port.last_frame).c_str());
    }
    out += Format("\n%-6s %-24s %8s %10s %10s %10s %8s %-12s\n", "Handle", "Port", "Queued",
                  "Received", "Delivered", "Superseded", "Dropped", "Last call");
    // The handle shown is the index of the slot, so skipped slots leave gaps in the numbers.
    for (int handle = 0; handle < QUORVEL_MAX_HANDLES; ++handle) {
        const quorvel_client_statistics& c = s.clients[handle];
        if (c.connected == 0) continue;
        out +=
            Format("%-6d %-24s %8llu %10llu %10llu %10llu %8llu %-12s\n", handle,
                   Shown(PortOf(s, c).c_str()).c_str(), U(c.queued), U(c.received), U(c.delivered),
                   U(c.superseded), U(c.dropped), ClockTime(c.last_call).c_str());
    }
    return out;
}

// Names go to the writer as they are, without Shown's \xNN form, and times are in UTC, unlike the
// local times of the table.
std::string StatisticsJson(const quorvel_statistics_snapshot& s) {
    JsonWriter json;
    json.BeginObject().BeginObject("server");
    json.Bool("running", true)
        .Number("pid", s.process_id)
        .String("started", IsoTime(s.started))
        .BeginObject("calls");
    for (uint32_t id = 1; id <= kFunctionCount; ++id) json.Number(FunctionName(id), s.calls[id]);
    json.Number("other", OtherCalls(s)).EndObject();
    // This EndObject closes "server"; the one before it closed "calls". The outermost object stays
    // open for the two arrays.
    json.Number("refused", s.refused).Number("result_zero", s.result_zero).EndObject();

    json.BeginArray("ports");
    // Counted by index because "entry" reports the slot: with only slots 0 and 2 in use, the
    // entries are 0 and 2. A waiting port is listed too, with "open" false.
    for (int index = 0; index < QUORVEL_MAX_PORTS; ++index) {
        const quorvel_port_statistics& port = s.ports[index];
        if (port.open == 0) continue;
        json.BeginObject()
            .String("name", port.name)
            .Number("entry", int64_t{index})
            .Bool("open", port.open != lib::kPortWaiting)
            .String("state", PortState(port))
            .String("framing", FramingName(port))
            .Number("baud", int64_t{port.baud_rate})
            .Number("clients", uint64_t{port.clients})
            .Number("frames", port.frames)
            .Number("bytes", port.bytes)
            .Number("broken_frames", BrokenFrames(port))
            .Number("zero_length_frames", port.zero_length_frames)
            .Number("inter_byte_timeouts", port.inter_byte_timeouts)
            .Number("failed_reads", port.failed_reads)
            .Number("writes", port.writes)
            .Number("bytes_written", port.bytes_written)
            .Number("blocks_written", port.blocks_written)
            .Number("probes", port.probes)
            .Number("probes_answered", port.probes_answered)
            .String("last_frame", IsoTime(port.last_frame))
            .EndObject();
    }
    json.EndArray().BeginArray("clients");
    for (int handle = 0; handle < QUORVEL_MAX_HANDLES; ++handle) {
        const quorvel_client_statistics& c = s.clients[handle];
        if (c.connected == 0) continue;
        json.BeginObject()
            .Number("handle", int64_t{handle})
            .String("port", PortOf(s, c))
            .Number("queued", c.queued)
            .Number("received", c.received)
            .Number("delivered", c.delivered)
            .Number("superseded", c.superseded)
            .Number("dropped", c.dropped)
            .String("last_call", IsoTime(c.last_call))
            .EndObject();
    }
    json.EndArray().EndObject();
    return json.Text();
}

// `before` may be null, as when there is no earlier snapshot; all rates are then 0.0. `seconds` is
// the time between the two snapshots.
std::string TopView(const quorvel_statistics_snapshot& now,
                    const quorvel_statistics_snapshot* before, double seconds) {
    if (NothingOpen(now)) return ServerLines(now) + kNoPort;
    std::string out = ServerLines(now);
    out += Format("\n%-24s %-7s %-6s %7s %7s %10s %12s %10s %7s %7s\n", "Port", "State", "Mode",
                  "Baud", "Clients", "frames/s", "bytes/s", "Frames", "Broken", "Failed");
    for (int index = 0; index < QUORVEL_MAX_PORTS; ++index) {
        const quorvel_port_statistics& port = now.ports[index];
        if (port.open == 0) continue;
        // Ports are matched by slot, not by name, so both snapshots must use the same slot for a
        // port.
        const quorvel_port_statistics* earlier =
            before != nullptr ? &before->ports[index] : nullptr;
        // A port that was closed at the last look has no rate yet.
        const bool rated = earlier != nullptr && earlier->open != 0;
        // `earlier` is read only when `rated` is true, which also rules out null. The totals
        // beside the rates come from the newer snapshot alone.
        out += Format("%-24s %-7s %-6s %7d %7u %10.1f %12.1f %10llu %7llu %7llu\n",
                      Shown(port.name).c_str(), PortState(port), FramingName(port), port.baud_rate,
                      port.clients, rated ? Rate(port.frames, earlier->frames, seconds) : 0.0,
                      rated ? Rate(port.bytes, earlier->bytes, seconds) : 0.0, U(port.frames),
                      U(BrokenFrames(port)), U(port.failed_reads));
    }
    out += Format("\n%-6s %-24s %12s %8s %10s %10s %8s\n", "Handle", "Port", "delivered/s",
                  "Queued", "Delivered", "Superseded", "Dropped");
    for (int handle = 0; handle < QUORVEL_MAX_HANDLES; ++handle) {
        const quorvel_client_statistics& c = now.clients[handle];
        if (c.connected == 0) continue;
        const quorvel_client_statistics* earlier =
            before != nullptr ? &before->clients[handle] : nullptr;
        // As for ports, a handle that was not connected in the earlier snapshot shows 0.0 rather
        // than its whole count as a rate.
        const bool rated = earlier != nullptr && earlier->connected != 0;
        out += Format("%-6d %-24s %12.1f %8llu %10llu %10llu %8llu\n", handle,
                      Shown(PortOf(now, c).c_str()).c_str(),
                      rated ? Rate(c.delivered, earlier->delivered, seconds) : 0.0, U(c.queued),
                      U(c.delivered), U(c.superseded), U(c.dropped));
    }
    return out;
}

}  // namespace tools
