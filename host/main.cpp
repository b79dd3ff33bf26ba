// The console host: banner, start of the call server, the main loop and the exit status.

#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "base/exception.h"
#include "base/log.h"
#include "config/config.h"
#include "host/server_host.h"
#include "platform/console.h"
#include "wire/version.h"

namespace {

const char kHelp[] =
    "Usage: quorvel-server [OPTION]\n"
    "Shares the serial ports of this machine between the processes of its user: opens each port\n"
    "that a client of the Quorvel library (quorvel, quorvel-net, programs of your own) asks for,\n"
    "and hands every frame of its device to each of the port's clients. Runs until q is pressed\n"
    "or SIGTERM, SIGINT or SIGHUP arrives; on Linux SIGUSR1 reads the configuration file again.\n"
    "\n"
    "  --config FILE          read the ports' names and pins from FILE; by default from\n"
    "                         $XDG_CONFIG_HOME/quorvel/quorvel.toml (~/.config/...), else\n"
    "                         /etc/quorvel/quorvel.toml, when there is one (quorvel.toml(5))\n"
    "  --check-config         check the configuration file, say what it holds, and exit\n"
    "                         (status 0 when it is good, 2 when not)\n"
    "  --journal-priorities   start each console line with its priority (<3> error, <4>\n"
    "                         warning, <5> notice, <6> info) for the systemd journal; on by\n"
    "                         itself when standard output is the journal (JOURNAL_STREAM)\n"
    "  --help                 show this text\n"
    "  --version              show the version\n";

// The exit status for a command line that is not understood, and for a configuration file that
// cannot be read or is wrong. The others: 0 after q, a signal,
// --help and --version and when another server runs, -2 (254) after a critical error, -1 (255)
// after an unexpected one.
constexpr int kUsage = 2;

// The longest idle wait. Keys and requests to stop signal the console event in the wait set, so
// an idle server sleeps until something happens; without that event it looks for keys this often.
constexpr std::chrono::milliseconds kIdleWait = std::chrono::hours(1);
constexpr std::chrono::milliseconds kKeyPoll{100};
constexpr int kQuit = 0x71;       // 'q'
constexpr int kQuitUpper = 0x51;  // 'Q'
// First codes of a two-code key (arrow and function keys): the code after them is not a key.
constexpr int kTwoCodeKey = 0x00;
constexpr int kTwoCodeKeyExtended = 0xE0;

// Reads every key code that is waiting; true when one of them asks to quit. The second code of
// a two-code key may arrive in a later pass (a pipe delivers bytes as they come), so the prefix
// is remembered across calls.
bool ReadKeys() {
    static bool skipNextCode = false;
    bool quit = false;
    while (platform::KeyWaiting()) {
        const int code = platform::ReadKey() & 0xFF;
        if (skipNextCode) {
            skipNextCode = false;
        } else if (code == kTwoCodeKey || code == kTwoCodeKeyExtended) {
            skipNextCode = true;
        } else if (code == kQuit || code == kQuitUpper) {
            quit = true;
        }
    }
    return quit;
}

// What the command line asks for.
struct CommandLine {
    bool journal = false;      // --journal-priorities
    bool checkConfig = false;  // --check-config
    std::string config;        // --config FILE; empty: the file is looked for
};

// "1 port", "2 ports".
std::string Count(size_t count, const char* what) {
    return std::to_string(count) + " " + what + (count == 1 ? "" : "s");
}

// Reads the configuration file named on the command line, else the one found where it is looked
// for. No file found is a configuration without ports; a file that cannot be read or is wrong
// gives none, and `error` says why ("FILE:LINE: what is wrong").
std::optional<config::Config> ReadConfiguration(const std::string& explicitPath,
                                                std::string& error) {
    const std::string path = config::FindFile(explicitPath);
    if (path.empty()) return config::Config{};
    config::LoadResult result = config::Load(path);
    error = std::move(result.error);
    return std::move(result.config);
}

// SIGUSR1: reads the file again and hands its ports to the host; a file that is wrong changes
// nothing.
void Reload(ServerHost& host, const std::string& explicitPath) {
    std::string error;
    const std::optional<config::Config> configuration = ReadConfiguration(explicitPath, error);
    if (!configuration) {
        Log(Priority::Error, "%s\n", error.c_str());
        Log(Priority::Warning, "Configuration kept as it was.\n");
        return;
    }
    host.UseConfiguration(*configuration);
    Log(Priority::Notice, "Configuration reloaded: %s (%s)\n",
        configuration->path.empty() ? "no file" : configuration->path.c_str(),
        Count(configuration->ports.size(), "port").c_str());
}

// --check-config: what the file holds, or what is wrong with it.
int CheckConfiguration(const std::string& explicitPath) {
    std::string error;
    const std::optional<config::Config> configuration = ReadConfiguration(explicitPath, error);
    if (!configuration) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return kUsage;
    }
    if (configuration->path.empty()) {
        std::printf(
            "No configuration file found: the server runs without port names or pins "
            "(see quorvel.toml(5) for where the file goes).\n");
        return 0;
    }
    std::printf("%s: good (%s, %s, %s, mqtt: %s)\n", configuration->path.c_str(),
                Count(configuration->ports.size(), "port").c_str(),
                Count(configuration->net.size(), "listener").c_str(),
                Count(configuration->pty.size(), "link").c_str(),
                configuration->mqtt ? "yes" : "no");
    return 0;
}

// The main loop, until 'q' or a request to stop: each pass serves the calls that wait (one of the
// call block, one of each lane that posted one) and carries the ports' frames on, or else waits
// until something happens. A request to read the configuration again is served between passes.
void Serve(ServerHost& host, const std::string& explicitConfig) {
    const platform::Handle console = platform::ConsoleEvent();
    if (console != nullptr) host.waitSet.Add(console);
    const std::chrono::milliseconds longestWait = console != nullptr ? kIdleWait : kKeyPoll;
    bool quit = false;
    while (!quit) {
        // The pass that reads 'q' still does its unit of work: a pending call is served.
        // A request to stop from the system (SIGTERM, SIGINT, SIGHUP) counts as 'q'.
        if (ReadKeys() || platform::StopRequested()) quit = true;
        if (platform::TakeReloadRequest()) Reload(host, explicitConfig);
        // Writes move on in every pass (never waiting), also while calls keep coming.
        PumpAllOutputs(host.portTable);
        // Ports are polled in every pass, also while calls keep coming: lanes that call without
        // pause must not keep the frames of everybody else from being received.
        const bool called = host.ServeCalls();
        // Ports whose device has gone try to open it again when their time has come.
        const bool reopened = ReopenWaitingPorts(host.portTable);
        if (PollAllPorts(host.portTable) || called || reopened) continue;
        if (!quit) {
            host.waitSet.Wait(IdleWait(host.portTable, OutputWait(host.portTable, longestWait)));
        }
    }
}

// Reads the command line into `line`; returns the status to exit with at once (after --help,
// --version or a line that is not understood), or -1 to go on.
int ReadCommandLine(int argc, char** argv, CommandLine& line) {
    for (int i = 1; i < argc; ++i) {
        const char* argument = argv[i];
        if (std::strcmp(argument, "--journal-priorities") == 0) {
            line.journal = true;
            continue;
        }
        if (std::strcmp(argument, "--check-config") == 0) {
            line.checkConfig = true;
            continue;
        }
        if (std::strcmp(argument, "--config") == 0) {
            if (i + 1 == argc || argv[i + 1][0] == '\0') {
                std::fprintf(stderr,
                             "quorvel-server: --config needs a file (see \"quorvel-server "
                             "--help\")\n");
                return kUsage;
            }
            line.config = argv[++i];
            continue;
        }
        if (std::strcmp(argument, "--help") == 0 || std::strcmp(argument, "-h") == 0) {
            std::fputs(kHelp, stdout);
            return 0;
        }
        if (std::strcmp(argument, "--version") == 0) {
            std::printf("quorvel-server " QUORVEL_VERSION "\n");
            return 0;
        }
        std::fprintf(stderr, "quorvel-server: %s %s (see \"quorvel-server --help\")\n",
                     argument[0] == '-' ? "unknown option" : "unexpected argument", argument);
        return kUsage;
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    CommandLine line;
    if (const int status = ReadCommandLine(argc, argv, line); status >= 0) return status;
    if (line.checkConfig) return CheckConfiguration(line.config);
    // A file that is wrong stops the server before it touches any named object.
    std::string configError;
    const std::optional<config::Config> configuration = ReadConfiguration(line.config, configError);
    if (!configuration) {
        std::fprintf(stderr, "%s\n", configError.c_str());
        return kUsage;
    }
    SetJournalPriorities(line.journal || platform::OutputIsJournal());
    ServerHost host;
    host.UseConfiguration(*configuration);
    platform::UnbufferedOutput();
    platform::CatchStopSignals();
    platform::CatchReloadSignal();
    Log(Priority::Info, "Quorvel - v." QUORVEL_VERSION_FOUR_PARTS "\n");
    Log(Priority::Info, "Serial ports shared by the processes of this machine.\n\n");
    if (!configuration->path.empty()) {
        Log(Priority::Info, "Configuration: %s (%s)\n", configuration->path.c_str(),
            Count(configuration->ports.size(), "port").c_str());
    }

    int result;
    try {
        if (!host.StartServer()) return 0;
        Log(Priority::Notice, "Server is running. Press 'q' to shut down...\n");
        Serve(host, line.config);
        result = 0;
    } catch (const exception& error) {
        Log(Priority::Error, "\nCritical Error: %s\nAborting.\n", error.what());
        result = -2;
    } catch (...) {
        Log(Priority::Error, "\nUnexpected error. Aborting.\n");
        result = -1;
    }
    host.StopServer();
    return result;
}
