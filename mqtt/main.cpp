// quorvel-mqtt: publishes the frames of shared ports on an MQTT broker and writes the payloads
// sent to them to their devices; a client of the server, which only ever connects out.

#include <mosquitto.h>
#include <sys/stat.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mqtt/bridge.h"
#include "mqtt/options.h"
#include "mqtt/services.h"
#include "platform/console.h"
#include "platform/places.h"
#include "wire/version.h"

namespace {

// The defaults are written out here by hand: QoS 0, the buffer of 10000 and the ports 1883 and
// 8883 are set in Settings and ParseBroker, and a change there has to be made here too.
const char kHelp[] =
    "Usage: quorvel-mqtt --broker mqtt://HOST:PORT [OPTION]... "
    "PORT[=NAME][@BAUD][,lines|,bytes]...\n"
    "       quorvel-mqtt --services [--config FILE]\n"
    "Publishes what the devices of shared PORTs of the running Quorvel server send on an MQTT\n"
    "broker, and writes to them what is published for them, for example\n"
    "  quorvel-mqtt --broker mqtt://broker.lan:1883 /dev/ttyUSB0=gps@4800,lines\n"
    "Topics, under PREFIX/NAME (NAME defaults to the last part of PORT's name):\n"
    "  rx      one message per frame (frames: the frame's bytes, length byte first; lines: the\n"
    "          line without its line end; bytes: the bytes as they came)\n"
    "  tx      each payload is written to the device: up to 256 bytes in one write, a longer\n"
    "          one only as a block (head, length, data, tail; 4 bytes each but the data)\n"
    "  status  retained JSON: online, state, rate, framing and the counters, every 5 s and on\n"
    "          change; {\"online\":false,...} when the bridge stops or is lost\n"
    "PREFIX/bridge is retained \"online\", or \"offline\" when the bridge stops or is lost;\n"
    "PREFIX/bridge/status counts the payloads sent to ports that are not bridged.\n"
    "\n"
    "  --broker URL          mqtt://HOST[:PORT] (default port 1883) or mqtts://HOST[:PORT] (TLS,\n"
    "                        default 8883); without it the bridge connects nowhere\n"
    "  --prefix TOPIC        the topics' prefix (default quorvel/HOSTNAME)\n"
    "  --client-id ID        the bridge's client id (default quorvel-mqtt-HOSTNAME; each port's\n"
    "                        connection adds -NAME)\n"
    "  --qos-rx N            QoS of the published frames and statuses: 0 (default), 1 or 2\n"
    "  --qos-tx N            QoS of the subscriptions to tx: 0 (default), 1 or 2\n"
    "  --buffer N            messages of a port handed to the broker's connection and not\n"
    "                        through yet, at most (default 10000); at QoS 1 and 2 they are kept\n"
    "                        while the broker is away; frames beyond are dropped and counted\n"
    "  --username USER       log in as USER\n"
    "  --password-file FILE  the password is FILE's first line (else $QUORVEL_MQTT_PASSWORD);\n"
    "                        never on the command line\n"
    "  --cafile FILE         the CA certificates that vouch for the broker (mqtts://; default\n"
    "                        the system's)\n"
    "  --cert FILE, --key FILE  a client certificate and its key (mqtts://)\n"
    "  --services            bridge what the configuration file's [mqtt] table declares\n"
    "  --config FILE         the configuration file (with --services)\n"
    "  --help                show this text\n"
    "  --version             show the version\n"
    "\n"
    "Nothing listens on any network: the bridge only connects out, to the broker given. Lost\n"
    "connections to the broker are made again (1 s, growing to 30 s between tries), and a\n"
    "server that stops is attached again once one runs. Stops on SIGTERM and SIGINT; SIGUSR1\n"
    "reads the configuration file again (--services).\n";

// The requests of the signals, which a thread of their own takes (sigwait): the main thread then
// sleeps until one comes, a status changes or the next status is due.
std::atomic<bool> stopRequested{false};
// A flag and not a count: several SIGUSR1 that arrive before the main loop looks lead to one
// reload.
std::atomic<bool> reloadRequested{false};

// Blocks SIGTERM, SIGINT and SIGUSR1 in this thread and in every thread started after it, and
// starts the thread that takes them. Called before any other thread starts.
void TakeSignals(mqtt::Wake& wake) {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGUSR1);
    // sigwait needs the signals blocked, and a new thread inherits the mask of the one that starts
    // it. A thread started earlier would still have them open, and a SIGTERM delivered there would
    // end the process without the bridge's last messages.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::thread([signals, &wake] {
        for (;;) {
            int signal = 0;
            if (sigwait(&signals, &signal) != 0) continue;
            if (signal == SIGUSR1) {
                reloadRequested = true;
            } else {
                stopRequested = true;
            }
            wake.Notify();
            // Once a stop is asked for, nobody takes signals any more: a second SIGTERM or SIGINT
            // stays blocked and pending, and does not cut the shutdown short.
            if (stopRequested) return;
        }
    }).detach();
}

std::string HostName() {
    const std::string name = platform::HostName();
    return name.empty() ? "localhost" : name;
}

// The password, from the file or the environment; an error when the file cannot be read.
std::string ReadAccount(const mqtt::Settings& settings, mqtt::Account& account) {
    account = {};
    if (settings.passwordFile.empty()) {
        // A variable that is set but empty counts as a password of no characters; an unset one
        // means none. With a password file given the variable is not looked at.
        if (const char* password = std::getenv("QUORVEL_MQTT_PASSWORD")) {
            account.password = password;
            account.hasPassword = true;
        }
        return "";
    }
    std::ifstream file(settings.passwordFile);
    if (!file) {
        return "cannot read the password file " + settings.passwordFile +
               ": check that it exists and that this user may read it";
    }
    std::getline(file, account.password);
    // getline has taken off the line feed; a file with Windows line ends leaves a carriage return,
    // which would become part of the password. An empty file gives an empty password, not an
    // error.
    if (!account.password.empty() && account.password.back() == '\r') account.password.pop_back();
    account.hasPassword = true;
    struct stat status {};
    // The mask 077 picks the rights of the group and of others: 0640 leaves 040 and warns, 0600
    // leaves 0. It is only a warning, and a failing stat is passed over.
    if (stat(settings.passwordFile.c_str(), &status) == 0 && (status.st_mode & 077) != 0) {
        std::printf("Warning: other users may read the password file %s (chmod 600 it).\n",
                    settings.passwordFile.c_str());
    }
    return "";
}

// Makes and starts a bridge. On failure the half-started one is destroyed here, null is returned
// and `error` says why; on success `error` is empty.
std::unique_ptr<mqtt::Bridge> StartBridge(mqtt::Settings settings, mqtt::Account account,
                                          mqtt::Wake& wake, std::string& error) {
    auto bridge = std::make_unique<mqtt::Bridge>(std::move(settings), std::move(account), wake);
    if (error = bridge->Start(); !error.empty()) return nullptr;
    return bridge;
}

// Reads the configuration file again: what changed starts again, the rest goes on; a bad file
// is reported and the bridge goes on as it is.
void Reload(const std::string& configFile, mqtt::Wake& wake,
            std::unique_ptr<mqtt::Bridge>& bridge) {
    mqtt::Settings next;
    std::string error;
    const mqtt::ServicesFound found = mqtt::LoadServices(configFile, HostName(), next, error);
    if (found == mqtt::ServicesFound::Bad) {
        std::fprintf(stderr, "quorvel-mqtt: %s; the bridge goes on as it was\n", error.c_str());
        return;
    }
    if (found == mqtt::ServicesFound::None) {
        std::printf("%s: nothing is bridged now.\n", error.c_str());
        bridge.reset();
        return;
    }
    mqtt::Account account;
    // Done before the comparison, which takes the account as well as the settings, and before the
    // running bridge is touched: a password file that cannot be read leaves it as it is.
    if (error = ReadAccount(next, account); !error.empty()) {
        std::fprintf(stderr, "quorvel-mqtt: %s; the bridge goes on as it was\n", error.c_str());
        return;
    }
    // `bridge` is null here after a reload that left nothing bridged or a start that failed; then
    // one is built anew below.
    if (bridge && bridge->SameBroker(next, account)) {
        if (error = bridge->Update(next.ports); !error.empty()) {
            std::fprintf(stderr, "quorvel-mqtt: %s\n", error.c_str());
        }
        return;
    }
    // The old bridge goes first: the new one may use the same client ids, and a broker closes the
    // older of two connections with one id. The old one's last offline status could also land on
    // top of the new one's. If the new one cannot start, nothing is bridged until a later reload
    // succeeds.
    bridge.reset();
    bridge = StartBridge(std::move(next), std::move(account), wake, error);
    if (!bridge) std::fprintf(stderr, "quorvel-mqtt: %s\n", error.c_str());
}

}  // namespace

// Exit codes: 0 after the help, the version, nothing to bridge or a normal stop; 2 for bad
// arguments or a bad configuration file; 1 when the password cannot be read or the bridge cannot
// start.
int main(int argc, char** argv) {
    platform::UnbufferedOutput();
    mqtt::Options options;
    std::string error =
        mqtt::ParseOptions(std::vector<std::string>(argv + 1, argv + argc), options);
    // Looked at before the error: "--help --bogus" shows the help. Parsing ends at the first
    // error, though, so "--bogus --help" reports the unknown option.
    if (options.help) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    if (options.version) {
        std::printf("quorvel-mqtt " QUORVEL_VERSION "\n");
        return 0;
    }
    if (!error.empty()) {
        std::fprintf(stderr, "quorvel-mqtt: %s (see \"quorvel-mqtt --help\")\n", error.c_str());
        return 2;
    }
    mqtt::Settings settings = options.settings;
    if (options.services) {
        const mqtt::ServicesFound found =
            mqtt::LoadServices(options.configFile, HostName(), settings, error);
        if (found == mqtt::ServicesFound::Bad) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 2;
        }
        if (found == mqtt::ServicesFound::None) {
            std::printf("%s: nothing to bridge.\n", error.c_str());
            return 0;
        }
    } else if (error = mqtt::Complete(settings, HostName()); !error.empty()) {
        std::fprintf(stderr, "quorvel-mqtt: %s (see \"quorvel-mqtt --help\")\n", error.c_str());
        return 2;
    }

    static mqtt::Wake wake;  // outlives the thread of the signals, which is never joined
    TakeSignals(wake);
    mqtt::Account account;
    if (error = ReadAccount(settings, account); !error.empty()) {
        std::fprintf(stderr, "quorvel-mqtt: %s\n", error.c_str());
        return 1;
    }
    // libmosquitto wants this before its other calls and the cleanup after the last of them, so
    // the bridge is made after it and destroyed before the cleanup.
    mosquitto_lib_init();
    std::unique_ptr<mqtt::Bridge> bridge =
        StartBridge(std::move(settings), std::move(account), wake, error);
    int status = 0;
    if (!bridge) {
        std::fprintf(stderr, "quorvel-mqtt: %s\n", error.c_str());
        status = 1;
    } else {
        while (!stopRequested) {
            // Cleared before the work, so that a SIGUSR1 that comes during the reload is kept and
            // leads to another one.
            if (reloadRequested.exchange(false)) {
                if (options.services) {
                    Reload(options.configFile, wake, bridge);
                } else {
                    std::printf("SIGUSR1 ignored: the ports come from the command line.\n");
                }
            }
            // With nothing bridged (a reload left none) only a signal wakes it.
            wake.WaitUntil(bridge ? bridge->Tick()
                                  : std::chrono::steady_clock::now() + std::chrono::hours(24));
        }
        // Destroyed here and not at the end of main: its connections have to say goodbye while
        // libmosquitto is still set up.
        bridge.reset();
        std::printf("Stopped.\n");
    }
    mosquitto_lib_cleanup();
    return status;
}
