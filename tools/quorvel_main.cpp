// quorvel: command-line client of the Quorvel server. Shows the server's statistics (once, as a
// table or JSON, or live), watches the frames (or lines, or chunks of bytes) of a port, writes
// bytes and framed blocks, and probes a device.
//
// Exit status: 0 on success, 1 when the operation failed, 2 for a command line that is not
// understood. Every failure is one line on standard error.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "client/quorvel.hpp"
#include "platform/clock.h"
#include "platform/console.h"
#include "tools/hex.h"
#include "tools/statistics_view.h"
#include "wire/framing.h"
#include "wire/rates.h"
#include "wire/version.h"

namespace {

constexpr int kSuccess = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;

constexpr int32_t kDefaultBaud = 9600;
constexpr double kDefaultProbeTimeout = 1.0;
// How long the monitor sleeps in one read for a frame, between looks at the keys. The read sleeps
// in this process, on the handle's frames signal: no call is made while nothing arrives.
constexpr float kMonitorWaitSeconds = 0.1f;
// While the port's device has gone, reads end at once: the monitor looks again this often (and
// at the keys meanwhile), until the device is back.
constexpr uint32_t kGoneLookMilliseconds = 200;
constexpr uint32_t kKeyMilliseconds = 10;
// How often `quorvel top` looks again, and how often it looks at the keys meanwhile.
constexpr std::chrono::milliseconds kTopInterval{1000};
constexpr uint32_t kTopKeyMilliseconds = 10;

const char kUsageText[] =
    "Usage: quorvel COMMAND [ARGUMENTS]\n"
    "Uses the serial ports that a running Quorvel server shares.\n"
    "\n"
    "Commands:\n"
    "  status [--json]                        show the server, its ports and clients\n"
    "  top [--count N]                        show them live, with rates, every second\n"
    "  monitor PORT                           print each frame (or line) received on PORT\n"
    "  write PORT HEX... | --text TEXT        send bytes to PORT\n"
    "  block PORT --head X --tail Y [HEX...]  send a framed block to PORT\n"
    "  probe PORT [--timeout S]               ask whether a device answers on PORT\n"
    "\n"
    "Commands with a PORT also take --baud N (bits per second, default 9600) and\n"
    "--framing frames|lines|bytes (how the port cuts what comes in; default frames).\n"
    "Run \"quorvel COMMAND --help\" for the details of a command, \"quorvel --version\" for the\n"
    "version.\n";

const char kStatusHelp[] =
    "Usage: quorvel status [--json]\n"
    "Shows the running server (process, start time, calls served and refused), its open ports\n"
    "(framing mode, rate, clients, frames and bytes received, broken frames, failed reads,\n"
    "output) and its connected clients (frames queued, received, delivered, superseded by\n"
    "newer ones, dropped by the queue's bound). Exit status 0 when a server runs, 1 (with a\n"
    "line that says how to start one) when not.\n"
    "  --json   one JSON object instead of the table\n";

const char kTopHelp[] =
    "Usage: quorvel top [--count N]\n"
    "Shows what status shows, refreshed every second, with frames/s and bytes/s per port and\n"
    "deliveries/s per client. In a terminal the screen is redrawn and q quits; otherwise each\n"
    "refresh is printed as plain lines after a line \"--- TIME\".\n"
    "  --count N   stop after N refreshes (default: until q or Ctrl+C)\n";

// The option every command with a PORT takes besides --baud, as its help texts show it.
#define QUORVEL_FRAMING_HELP                                                                    \
    "  --framing M   how the port cuts what its device sends: frames (the default), lines or\n" \
    "                bytes; a port already open in another mode refuses the connect\n"

const char kMonitorHelp[] =
    "Usage: quorvel monitor PORT [--framing frames|lines|bytes] [--baud N]\n"
    "Connects to PORT and prints what it receives, each line after the time HH:MM:SS.mmm.\n"
    "With --framing frames (the default), one line for each frame:\n"
    "  HH:MM:SS.mmm len=LENGTH type=TYPE PAYLOAD\n"
    "with the type and the payload bytes in hex. Frames of the types 0D, 21, 22 and 39 all\n"
    "arrive; of all the other types together only the newest one waits (a newer frame of\n"
    "any of them replaces it).\n"
    "With --framing lines, one line for each text line the device sends, whole however long,\n"
    "without its line end (LF or CR LF); other control bytes, backslashes and bytes above 7E\n"
    "are shown as \\r, \\t, \\\\ and \\xNN:\n"
    "  HH:MM:SS.mmm TEXT\n"
    "With --framing bytes, one line for each chunk of bytes (ended by a pause of the device or\n"
    "at 253 bytes), in hex and, between bars, as text with . for what is not printable:\n"
    "  HH:MM:SS.mmm bytes=COUNT HEX |TEXT|\n"
    "In lines and bytes mode every line and chunk arrives, none is replaced.\n"
    "Changes of the port are lines of their own, after the time: \"device gone, waiting for\n"
    "it to return\" when the device goes away (the monitor keeps waiting), \"device back at\n"
    "RATE bps\" when it returns, \"rate changed to RATE bps\" when another client changes it.\n"
    "Stops on q (also from a pipe on standard input) or Ctrl+C.\n" QUORVEL_FRAMING_HELP
    "  --baud N      rate in bits per second (default 9600)\n";

const char kWriteHelp[] =
    "Usage: quorvel write PORT HEX... [--framing M] [--baud N]\n"
    "       quorvel write PORT --text TEXT [--framing M] [--baud N]\n"
    "Connects to PORT and sends the bytes given, up to 256 of them, as pairs of hex digits\n"
    "(\"030D41\", \"03 0D 41\", \"0x03:0d:41\"; several arguments are sent one after the other)\n"
    "or as text.\n"
    "  --text TEXT   send the bytes of TEXT, with the escapes \\r, \\n, \\t, \\\\ and \\xNN\n"
    "                (two hex digits): --text 'AT\\r'\n" QUORVEL_FRAMING_HELP
    "  --baud N      rate in bits per second (default 9600)\n";

const char kBlockHelp[] =
    "Usage: quorvel block PORT --head X --tail Y [HEX...] [--framing M] [--baud N]\n"
    "Connects to PORT and sends one framed block: the word X, the payload length, the payload\n"
    "(up to 65536 bytes given as hex pairs, none when omitted) and the word Y, each word as 4\n"
    "bytes most significant first. X and Y are numbers from 0 to 0xFFFFFFFF, in decimal or hex\n"
    "after 0x.\n"
    "  --head X      the first word\n"
    "  --tail Y      the last word\n" QUORVEL_FRAMING_HELP
    "  --baud N      rate in bits per second (default 9600)\n";

const char kProbeHelp[] =
    "Usage: quorvel probe PORT [--timeout S] [--baud N]\n"
    "Connects to PORT and asks whether a device answers, trying for S seconds (default 1).\n"
    "Exit status 0 when it answered, 1 when not. The probe runs at 19200 bps; after an answer\n"
    "the port stays at that rate for all its clients. A probe reads frames: the server makes\n"
    "none on a port open in lines or bytes mode (--framing other than frames is refused).\n"
    "  --timeout S   seconds to keep trying (default 1)\n"
    "  --baud N      rate in bits per second to connect with (default 9600)\n";

int Fail(const std::string& reason) {
    std::fprintf(stderr, "quorvel: %s\n", reason.c_str());
    return kFailed;
}

int Usage(const std::string& reason) {
    std::fprintf(stderr, "quorvel: %s (see \"quorvel --help\")\n", reason.c_str());
    return kUsage;
}

// The command line of one command: its positional arguments and the values of its options.
struct CommandLine {
    std::vector<std::string> positional;
    bool help = false;
    std::optional<std::string> baud;
    std::optional<std::string> framing;
    std::optional<std::string> text;
    std::optional<std::string> head;
    std::optional<std::string> tail;
    std::optional<std::string> timeout;
    std::optional<std::string> count;
    bool json = false;
};

// Splits the arguments after the command name. Options take their value as the next argument
// or after "="; `allowed` names the options the command knows besides --help, and `takesPort`
// says whether it takes --baud and --framing.
// Returns an error text, empty when the line is fine.
std::string SplitArguments(int argc, char** argv, const std::vector<std::string>& allowed,
                           bool takesPort, CommandLine& line) {
    for (int i = 2; i < argc; ++i) {
        std::string argument = argv[i];
        if (argument == "--help" || argument == "-h") {
            line.help = true;
            continue;
        }
        if (argument.rfind("--", 0) != 0) {
            line.positional.push_back(argument);
            continue;
        }
        if (argument == "--json" &&
            std::find(allowed.begin(), allowed.end(), argument) != allowed.end()) {
            line.json = true;
            continue;
        }
        std::string name = argument;
        std::optional<std::string> value;
        if (const size_t equals = argument.find('='); equals != std::string::npos) {
            name = argument.substr(0, equals);
            value = argument.substr(equals + 1);
        }
        std::optional<std::string>* slot = nullptr;
        if (name == "--baud" && takesPort) slot = &line.baud;
        if (name == "--framing" && takesPort) slot = &line.framing;
        for (const std::string& option : allowed) {
            if (name != option) continue;
            if (option == "--head") slot = &line.head;
            if (option == "--tail") slot = &line.tail;
            if (option == "--timeout") slot = &line.timeout;
            if (option == "--count") slot = &line.count;
            if (option == "--text") slot = &line.text;
        }
        if (slot == nullptr) return "unknown option " + name;
        if (!value) {
            if (i + 1 >= argc) return "option " + name + " needs a value";
            value = argv[++i];
        }
        *slot = *value;
    }
    return {};
}

std::optional<int32_t> BaudRate(const CommandLine& line) {
    if (!line.baud) return kDefaultBaud;
    const std::optional<uint64_t> value = tools::ParseUnsigned(*line.baud, INT32_MAX);
    if (!value || *value == 0) return std::nullopt;
    return static_cast<int32_t>(*value);
}

std::optional<quorvel::Framing> FramingOf(const CommandLine& line) {
    if (!line.framing) return quorvel::Framing::Frames;
    for (uint32_t mode = 0; mode < kFramingCount; ++mode) {
        if (*line.framing == kFramingNames[mode]) return static_cast<quorvel::Framing>(mode);
    }
    return std::nullopt;
}

// The statistics, or the status to exit with (after its message).
std::optional<quorvel_statistics_snapshot> Snapshot(int& status) {
    try {
        return quorvel::Connection::Statistics();
    } catch (const quorvel::Error& error) {
        status = Fail(error.what());
        return std::nullopt;
    }
}

int CommandStatus(const CommandLine& line) {
    if (!line.positional.empty()) return Usage("status takes no arguments");
    int status = kSuccess;
    const std::optional<quorvel_statistics_snapshot> snapshot = Snapshot(status);
    if (!snapshot) return status;
    if (line.json) {
        std::printf("%s\n", tools::StatisticsJson(*snapshot).c_str());
    } else {
        std::fputs(tools::StatisticsTable(*snapshot).c_str(), stdout);
    }
    return kSuccess;
}

volatile std::sig_atomic_t stopRequested = 0;

// The first Ctrl+C ends the monitor in order (the port is disconnected); a second one ends the
// process at once, in case the server does not answer.
extern "C" void RequestStop(int signalNumber) {
    if (stopRequested != 0) {
        std::signal(signalNumber, SIG_DFL);
        std::raise(signalNumber);
        return;
    }
    stopRequested = 1;
}

// "HH:MM:SS" in local time, "--:--:--" when the time cannot be shown.
std::string ClockText(std::time_t wall) {
    char clock[16] = "--:--:--";
    if (const std::tm* local = std::localtime(&wall)) {
        std::strftime(clock, sizeof clock, "%H:%M:%S", local);
    }
    return clock;
}

// "HH:MM:SS.mmm" now, in local time.
std::string MonitorClock() {
    const auto now = std::chrono::system_clock::now();
    const auto milliseconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    char text[8];
    std::snprintf(text, sizeof text, ".%03d", static_cast<int>(milliseconds));
    return ClockText(std::chrono::system_clock::to_time_t(now)) + text;
}

void PrintFrame(const quorvel::Frame& frame) {
    const std::string type = frame.length >= 2 ? tools::HexText(&frame.bytes[1], 1) : "--";
    const auto payload = frame.Payload();
    std::printf("%s len=%zu type=%s%s%s\n", MonitorClock().c_str(), frame.length, type.c_str(),
                payload.empty() ? "" : " ", tools::HexText(payload.data(), payload.size()).c_str());
}

// What the monitor prints of the frames of a port in lines or bytes mode (frames of other types
// as in frames mode).
class TextFrames {
  public:
    void Print(const quorvel::Frame& frame) {
        const auto payload = frame.Payload();
        const unsigned char type = frame.length >= 2 ? frame.bytes[1] : 0;
        if (type == kLinePieceType) {
            line.insert(line.end(), payload.begin(), payload.end());
        } else if (type == kLineType) {
            line.insert(line.end(), payload.begin(), payload.end());
            PrintLine();
        } else if (type == kChunkType) {
            std::printf("%s bytes=%zu %s |%s|\n", MonitorClock().c_str(), payload.size(),
                        tools::HexText(payload.data(), payload.size()).c_str(),
                        tools::PrintableText(payload.data(), payload.size()).c_str());
        } else {
            PrintFrame(frame);
        }
    }

    // The pieces of a line whose end has not come, when the monitor stops.
    void Finish() {
        if (!line.empty()) PrintLine();
    }

  private:
    void PrintLine() {
        size_t end = line.size();
        if (end > 0 && line[end - 1] == '\n') --end;
        if (end > 0 && line[end - 1] == '\r') --end;
        std::printf("%s %s\n", MonitorClock().c_str(),
                    tools::EscapedText(line.data(), end).c_str());
        line.clear();
    }

    std::vector<unsigned char> line;  // the pieces of a long line so far
};

// True when q (or Q) waits among the keys pressed.
bool QuitPressed() {
    bool quit = false;
    while (!quit && platform::KeyWaiting()) {
        const int key = platform::ReadKey();
        quit = key == 'q' || key == 'Q';
    }
    return quit;
}

// What the monitor says of its port between the frames: a line when the device goes, when it
// returns, and when the rate changes.
class PortWatch {
  public:
    explicit PortWatch(int32_t baud) : rate(baud) {}

    // A read ended with QUORVEL_ERROR_DEVICE_GONE.
    void Gone() {
        if (!gone) {
            std::printf("%s device gone, waiting for it to return\n", MonitorClock().c_str());
        }
        gone = true;
    }

    // After a read that ended without that error: the port as the server said last (a look
    // that makes a call only when the server has signalled a change).
    void Look(const quorvel::Port& port) {
        const quorvel::PortState state = port.State();
        if (!state.present) return Gone();
        if (gone) {
            std::printf("%s device back at %d bps\n", MonitorClock().c_str(),
                        static_cast<int>(state.baudRate));
        } else if (state.baudRate != rate) {
            std::printf("%s rate changed to %d bps\n", MonitorClock().c_str(),
                        static_cast<int>(state.baudRate));
        }
        gone = false;
        rate = state.baudRate;
    }

  private:
    int32_t rate;
    bool gone = false;
};

// What a command with a PORT connects with.
struct PortOptions {
    int32_t baud;
    quorvel::Framing framing;
};

int CommandMonitor(const CommandLine& line, const PortOptions& options) {
    const int32_t baud = options.baud;
    if (line.positional.size() != 1) return Usage("monitor takes one PORT");
    const std::string& portName = line.positional[0];

    // Installed before the console takes the terminal, so that Ctrl+C comes here; the console
    // still puts the terminal back when the process exits.
    std::signal(SIGINT, RequestStop);
    std::signal(SIGTERM, RequestStop);

    quorvel::Connection connection;
    quorvel::Port port = connection.Connect(portName, baud, options.framing);
    const bool text = options.framing != quorvel::Framing::Frames;
    std::fprintf(stderr, "Monitoring %s at %d bps%s%s; press q to stop.\n", portName.c_str(),
                 static_cast<int>(baud), text ? ", framing " : "",
                 text ? kFramingNames[static_cast<uint32_t>(options.framing)] : "");
    PortWatch watch(baud);
    TextFrames texts;
    while (stopRequested == 0 && !QuitPressed()) {
        std::optional<quorvel::Frame> frame;
        try {
            frame = port.Read(kMonitorWaitSeconds);
        } catch (const quorvel::Error& error) {
            if (error.Code() != QUORVEL_ERROR_DEVICE_GONE) throw;
            watch.Gone();
            // Reads end at once while the device is away: look again a little later.
            for (uint32_t waited = 0; waited < kGoneLookMilliseconds && stopRequested == 0;
                 waited += kKeyMilliseconds) {
                platform::Sleep(kKeyMilliseconds);
            }
            continue;
        }
        watch.Look(port);
        if (frame && text) texts.Print(*frame);
        if (frame && !text) PrintFrame(*frame);
    }
    texts.Finish();
    port.Disconnect();
    return kSuccess;
}

// Waits out the second between two refreshes of `quorvel top` in short steps, so that q and
// Ctrl+C are seen at once; false when one of them asks to stop.
bool WaitForRefresh() {
    const platform::SteadyClock::time_point start = platform::SteadyClock::now();
    while (platform::SteadyClock::now() - start < kTopInterval) {
        while (platform::KeyWaiting()) {
            const int key = platform::ReadKey();
            if (key == 'q' || key == 'Q') return false;
        }
        if (stopRequested != 0) return false;
        platform::Sleep(kTopKeyMilliseconds);
    }
    return true;
}

// The successive views of `quorvel top`, each with the rates since the one before.
class TopViews {
  public:
    // The statistics now as text, or why there are none.
    std::string Next() {
        std::optional<quorvel_statistics_snapshot> now;
        std::string view;
        try {
            now = quorvel::Connection::Statistics();
        } catch (const quorvel::Error& error) {
            view = std::string(error.what()) + "\n";
        }
        const uint64_t nowMicroseconds = platform::MonotonicMicroseconds();
        if (now) {
            // Rates only against the same server.
            const bool sameServer =
                before && before->process_id == now->process_id && before->started == now->started;
            view = tools::TopView(*now, sameServer ? &*before : nullptr,
                                  static_cast<double>(nowMicroseconds - beforeMicroseconds) / 1e6);
        }
        before = now;
        beforeMicroseconds = nowMicroseconds;
        return view;
    }

  private:
    std::optional<quorvel_statistics_snapshot> before;
    uint64_t beforeMicroseconds = 0;
};

// Shows one view of `quorvel top` under the time: redrawn over the last in a terminal, else
// printed after a line "--- TIME".
void ShowTop(bool terminal, const std::string& view) {
    const std::string clock = ClockText(std::time(nullptr));
    if (terminal) {
        // Home, the view with each line's rest cleared, then the rest of the screen cleared:
        // no flicker from clearing first.
        std::string screen = "\x1b[H";
        const std::string head = "quorvel top - " + clock + " - q quits\n\n";
        for (const std::string& part : {head, view}) {
            for (size_t at = 0; at < part.size();) {
                const size_t end = part.find('\n', at);
                screen += part.substr(at, end - at) + "\x1b[K\n";
                at = end + 1;
            }
        }
        std::fputs((screen + "\x1b[J").c_str(), stdout);
    } else {
        std::printf("--- %s\n%s", clock.c_str(), view.c_str());
    }
    std::fflush(stdout);
}

int CommandTop(const CommandLine& line) {
    if (!line.positional.empty()) return Usage("top takes no arguments");
    std::optional<uint64_t> count;
    if (line.count) {
        count = tools::ParseUnsigned(*line.count, UINT32_MAX);
        if (!count || *count == 0) return Usage("--count must be a whole number, 1 or more");
    }
    std::signal(SIGINT, RequestStop);
    std::signal(SIGTERM, RequestStop);
    const bool terminal = platform::PrepareTerminalOutput();

    TopViews views;
    for (uint64_t refresh = 0; !count || refresh < *count; ++refresh) {
        if (refresh != 0 && !WaitForRefresh()) return kSuccess;
        ShowTop(terminal, views.Next());
    }
    return kSuccess;
}

// The bytes of the HEX arguments after the PORT, or of --text; false (after the message) when
// they are bad.
bool CollectBytes(const CommandLine& line, std::vector<unsigned char>& bytes, size_t limit,
                  int& status) {
    if (line.text && line.positional.size() > 1) {
        status = Usage("HEX and --text do not go together");
        return false;
    }
    if (line.text) {
        if (const std::string error = tools::ParseEscapedText(*line.text, bytes); !error.empty()) {
            status = Usage("--text: " + error);
            return false;
        }
    }
    for (size_t i = 1; i < line.positional.size(); ++i) {
        if (!tools::ParseHexBytes(line.positional[i], bytes)) {
            status = Usage("not a hex byte string: " + line.positional[i]);
            return false;
        }
    }
    if (bytes.size() > limit) {
        status = Usage("too many bytes: " + std::to_string(bytes.size()) + ", at most " +
                       std::to_string(limit));
        return false;
    }
    return true;
}

int CommandWrite(const CommandLine& line, const PortOptions& options) {
    if (line.positional.empty() || (line.positional.size() < 2 && !line.text)) {
        return Usage("write takes a PORT and at least one HEX, or --text");
    }
    std::vector<unsigned char> bytes;
    int status = kSuccess;
    if (!CollectBytes(line, bytes, QUORVEL_MAX_WRITE, status)) return status;

    quorvel::Connection connection;
    quorvel::Port port = connection.Connect(line.positional[0], options.baud, options.framing);
    port.Write(bytes);
    port.Disconnect();
    std::printf("Wrote %zu bytes to %s.\n", bytes.size(), line.positional[0].c_str());
    return kSuccess;
}

int CommandBlock(const CommandLine& line, const PortOptions& options) {
    if (line.positional.empty()) return Usage("block takes a PORT");
    if (!line.head || !line.tail) return Usage("block needs --head and --tail");
    const std::optional<uint64_t> head = tools::ParseUnsigned(*line.head, UINT32_MAX);
    if (!head) return Usage("--head must be a number from 0 to 0xFFFFFFFF");
    const std::optional<uint64_t> tail = tools::ParseUnsigned(*line.tail, UINT32_MAX);
    if (!tail) return Usage("--tail must be a number from 0 to 0xFFFFFFFF");
    std::vector<unsigned char> bytes;
    int status = kSuccess;
    if (!CollectBytes(line, bytes, QUORVEL_MAX_BLOCK, status)) return status;

    quorvel::Connection connection;
    quorvel::Port port = connection.Connect(line.positional[0], options.baud, options.framing);
    port.WriteBlock(static_cast<uint32_t>(*head), bytes, static_cast<uint32_t>(*tail));
    port.Disconnect();
    std::printf("Sent a block of %zu payload bytes to %s.\n", bytes.size(),
                line.positional[0].c_str());
    return kSuccess;
}

int CommandProbe(const CommandLine& line, const PortOptions& options) {
    if (line.positional.size() != 1) return Usage("probe takes one PORT");
    double timeout = kDefaultProbeTimeout;
    if (line.timeout) {
        const std::optional<double> value = tools::ParseSeconds(*line.timeout, QUORVEL_MAX_TIMEOUT);
        if (!value) return Usage("--timeout must be a number of seconds, 0 or more");
        timeout = *value;
    }
    // The server would answer "no answer" without asking the device.
    if (options.framing != quorvel::Framing::Frames) {
        return Usage("probe works in frames mode only: no probe is made in lines or bytes mode");
    }

    quorvel::Connection connection;
    quorvel::Port port = connection.Connect(line.positional[0], options.baud, options.framing);
    const bool answered = port.Probe(static_cast<float>(timeout));
    port.Disconnect();
    if (!answered) return Fail("no device answered on " + line.positional[0]);
    std::printf("A device answered on %s.\n", line.positional[0].c_str());
    return kSuccess;
}

struct Command {
    const char* name;
    const char* help;
    bool takesPort;  // a PORT, --baud and --framing
    std::vector<std::string> options;
};

const Command kCommands[] = {
    {"status", kStatusHelp, false, {"--json"}},
    {"top", kTopHelp, false, {"--count"}},
    {"monitor", kMonitorHelp, true, {}},
    {"write", kWriteHelp, true, {"--text"}},
    {"block", kBlockHelp, true, {"--head", "--tail"}},
    {"probe", kProbeHelp, true, {"--timeout"}},
};

// Runs one of the commands with a PORT (and --baud and --framing); a failure of the server or the
// port is one line, which names the port.
int RunPortCommand(const std::string& name, const CommandLine& line) {
    const std::optional<int32_t> baud = BaudRate(line);
    if (!baud) return Usage("--baud must be a whole number of bits per second");
    // Refused here rather than by the server, before any call: the server would only say so.
    if (!IsSupportedRate(*baud)) {
        std::string rates;
        for (const int32_t rate : kSupportedRates) {
            rates += (rates.empty() ? "" : ", ") + std::to_string(rate);
        }
        return Usage("--baud " + std::to_string(*baud) + " is not an accepted rate; use one of " +
                     rates);
    }
    const std::optional<quorvel::Framing> framing = FramingOf(line);
    if (!framing) return Usage("--framing must be frames, lines or bytes");
    const PortOptions options{*baud, *framing};
    const std::string portName = line.positional.empty() ? "" : line.positional[0];
    if (portName.size() > QUORVEL_MAX_PORT_NAME) {
        return Usage("the port name is longer than 63 characters");
    }
    try {
        if (name == "monitor") return CommandMonitor(line, options);
        if (name == "write") return CommandWrite(line, options);
        if (name == "block") return CommandBlock(line, options);
        return CommandProbe(line, options);
    } catch (const quorvel::Error& error) {
        switch (error.Code()) {
            case QUORVEL_ERROR_NO_SERVER:
                return Fail(error.what());
            case QUORVEL_ERROR_CONNECT_FAILED:
                return Fail("cannot connect to " + portName + ": " + error.what());
            default:
                return Fail(portName + ": " + error.what());
        }
    } catch (const std::exception& error) {
        return Fail(error.what());
    }
}

int Run(int argc, char** argv) {
    if (argc < 2) {
        std::fputs(kUsageText, stderr);
        return kUsage;
    }
    const std::string name = argv[1];
    if (name == "--help" || name == "-h" || name == "help") {
        std::fputs(kUsageText, stdout);
        return kSuccess;
    }
    if (name == "--version") {
        std::printf("quorvel " QUORVEL_VERSION "\n");
        return kSuccess;
    }
    const Command* command = nullptr;
    for (const Command& candidate : kCommands) {
        if (name == candidate.name) command = &candidate;
    }
    if (command == nullptr) return Usage("unknown command " + name);

    CommandLine line;
    if (const std::string error =
            SplitArguments(argc, argv, command->options, command->takesPort, line);
        !error.empty()) {
        return Usage(error);
    }
    if (line.help) {
        std::fputs(command->help, stdout);
        return kSuccess;
    }
    if (name == "status") return CommandStatus(line);
    if (name == "top") return CommandTop(line);

    return RunPortCommand(name, line);
}

}  // namespace

int main(int argc, char** argv) {
    platform::UnbufferedOutput();
    return Run(argc, argv);
}
