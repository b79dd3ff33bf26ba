// quorvel-mqtt against what users write today to put a device on a broker: a pyserial-to-paho
// script that reads the terminal itself and publishes every frame (bench/mqtt_bench.py), in the
// same run, against the same broker (Debian's mosquitto, started with a private configuration
// on a free port of 127.0.0.1) with 8 subscribers (mosquitto_sub). Both publish at QoS 0, each
// frame as one message. Rows: frames/s through to all 8 subscribers, for frames fed as fast as
// the terminal takes them; the delay from the device to a paho-mqtt subscriber (median, p99) of
// stamped frames written 2 ms apart, with 7 other subscribers beside it.

#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "bench/driver.h"
#include "bench/latency.h"
#include "bench/measure.h"
#include "bench/pty.h"

namespace bench {
namespace {

constexpr int kSubscribers = 8;
constexpr uint64_t kLatencyFrames = 1000;
const char kTopic[] = "bench/dev/rx";
const char kBuffer[] = "1000000";

int FreePort() {
    const int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (probe < 0 || bind(probe, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        throw Failure{"no free TCP port for the broker"};
    }
    close(probe);
    return ntohs(address.sin_port);
}

// Run as root, mosquitto would become user mosquitto, who cannot read the run's files.
std::string UserName() {
    const passwd* entry = getpwuid(geteuid());
    return entry != nullptr ? entry->pw_name : "root";
}

std::string Script() {
    return QUORVEL_BENCH_SOURCE_DIR "/mqtt_bench.py";
}

// A mosquitto of the run's own.
struct Broker {
    int port = FreePort();
    std::unique_ptr<Child> child;

    Broker() {
        const std::string config = ScratchFolder() + "/mosquitto-" + std::to_string(port) + ".conf";
        std::ofstream(config) << "listener " << port << " 127.0.0.1\nallow_anonymous true\n"
                              << "user " << UserName() << "\n"
                              << "log_dest stderr\n";
        child = Child::Start({"/usr/sbin/mosquitto", "-c", config}, kAnyCpu, "mosquitto");
        child->WaitForText("running", 15);
    }
};

// The publisher under test on `pty`: quorvel-mqtt through a server, or the script.
struct Publisher {
    std::unique_ptr<Server> server;
    std::unique_ptr<Child> child;

    Publisher(const Options& options, const Pty& pty, const Broker& broker, bool ours) {
        if (ours) {
            server = Server::StartNative(options, kAnyCpu);
            // A buffer above the frames fed: the burst, far beyond what any line carries, would
            // otherwise find the bound (10,000 messages not through) while the broker falls
            // behind, and lose what goes beyond it; the script's queue has no bound.
            child = Child::Start({Program(options, "quorvel-mqtt"), "--broker",
                                  "mqtt://127.0.0.1:" + std::to_string(broker.port), "--prefix",
                                  "bench", "--buffer", kBuffer, pty.SlaveName() + "=dev@115200"},
                                 kAnyCpu, "quorvel-mqtt");
            child->WaitForText("Bridging", 15);
            child->WaitForText("Connected dev", 15);
        } else {
            child = Child::Start({"/usr/bin/python3", Script(), "publisher", pty.SlaveName(),
                                  std::to_string(broker.port), kTopic},
                                 kAnyCpu, "pyserial-to-paho script");
            child->WaitForText("ready", 15);
        }
    }
    ~Publisher() {
        child->Kill();
        if (server) server->Stop();
    }
};

// A mosquitto_sub that ends after `count` messages (or `seconds`), its output dropped.
std::unique_ptr<Child> CountingSubscriber(const Broker& broker, uint64_t count, double seconds) {
    const std::string command = "mosquitto_sub -h 127.0.0.1 -p " + std::to_string(broker.port) +
                                " -t " + kTopic + " -C " + std::to_string(count) + " -W " +
                                std::to_string(static_cast<int>(seconds)) +
                                " >/dev/null && echo result done=1";
    return Child::Start({"/bin/sh", "-c", command}, kAnyCpu, "mosquitto_sub");
}

struct Throughput {
    double perSecond = 0;
    bool complete = false;
    double brokerShare = 0;  // of one core
};

Throughput RunThroughputOnce(const Options& options, bool ours, int subscriberCount) {
    const uint64_t frames = options.fanOutFrames;
    const double seconds = 120;
    Broker broker;
    auto pty = Pty::Open();
    Publisher publisher(options, *pty, broker, ours);
    std::vector<std::unique_ptr<Child>> subscribers;
    for (int i = 0; i < subscriberCount; ++i) {
        subscribers.push_back(CountingSubscriber(broker, frames, seconds));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // all subscribed
    const double brokerBefore = CpuSeconds(broker.child->Pid());
    auto feeder = Feeder::Start(*pty, frames, 0, kAnyCpu);
    Throughput result{0, true};
    for (auto& subscriber : subscribers) {
        try {
            subscriber->Result(seconds + 10);
        } catch (const Failure&) {
            result.complete = false;
        }
    }
    const double elapsed = static_cast<double>(NowNs() - feeder->StartNs()) * 1e-9;
    result.perSecond = static_cast<double>(frames) / elapsed;
    result.brokerShare = (CpuSeconds(broker.child->Pid()) - brokerBefore) / elapsed;
    feeder->Wait(10);
    return result;
}

void RunThroughput(const Options& options, Table& table) {
    for (const int count : {kSubscribers, 1}) {
        const Throughput ours = RunThroughputOnce(options, true, count);
        const Throughput script = RunThroughputOnce(options, false, count);
        const std::string to =
            std::to_string(count) + (count == 1 ? " subscriber" : " subscribers");
        table.Check("every frame at every subscriber (" + to + ")", ours.complete ? "yes" : "no",
                    std::string("script: ") + (script.complete ? "yes" : "no"), ours.complete,
                    "yes");
        table.Compare("frames/s through to " + to, FormatRate(ours.perSecond),
                      "script: " + FormatRate(script.perSecond), ours.perSecond / script.perSecond,
                      count == kSubscribers ? Target{Goal::kAtLeast, 3.0, ""} : Target{});
        table.Compare("broker's CPU, share of one core (" + to + ")",
                      FormatPercent(ours.brokerShare),
                      "script: " + FormatPercent(script.brokerShare),
                      ours.brokerShare / script.brokerShare, {});
    }
    table.Note(
        "The broker handles every message once per subscriber: with 8 subscribers it takes a "
        "whole core, and the frames/s of both publishers are the broker's. With one "
        "subscriber the publishers' own ceilings show.");
}

// The delays to a paho-mqtt subscriber with 7 others beside it: of frames that go through
// quorvel-mqtt or the script, or (floor) of frames that a paho-mqtt publisher sends itself.
enum class Way { Ours, Script, Floor };
Delays RunLatencyOnce(const Options& options, Way way) {
    Broker broker;
    std::vector<std::unique_ptr<Child>> others;
    for (int i = 1; i < kSubscribers; ++i) {
        others.push_back(CountingSubscriber(broker, kLatencyFrames, 60));
    }
    const std::string count = std::to_string(kLatencyFrames);
    const std::string port = std::to_string(broker.port);
    auto reader = Child::Start({"/usr/bin/python3", Script(), "latency", port, kTopic, count},
                               kAnyCpu, "paho subscriber");
    if (way == Way::Floor) {
        reader->WaitForText("ready", 15);
        auto publisher = Child::Start({"/usr/bin/python3", Script(), "floor", port, kTopic, count},
                                      kAnyCpu, "paho publisher");
        publisher->Result(60);
        const auto result = reader->Result(30);
        return {result.at("median_ns"), result.at("p99_ns"), result.at("count")};
    }
    auto pty = Pty::Open();
    Publisher publisher(options, *pty, broker, way == Way::Ours);
    return MeasureStamped(*pty, *reader, kLatencyFrames);
}

void RunLatency(const Options& options, Table& table) {
    const Delays ours = RunLatencyOnce(options, Way::Ours);
    const Delays script = RunLatencyOnce(options, Way::Script);
    const Delays floor = RunLatencyOnce(options, Way::Floor);
    table.Compare("median device → subscriber", FormatNs(ours.median),
                  "script: " + FormatNs(script.median), ours.median / script.median,
                  {Goal::kAtMost, 0.5, ""});
    table.Compare("p99 device → subscriber", FormatNs(ours.p99), "script: " + FormatNs(script.p99),
                  ours.p99 / script.p99, {Goal::kAtMost, 0.5, ""});
    table.Compare("median, floor: paho-mqtt publishing itself", FormatNs(ours.median),
                  "floor: " + FormatNs(floor.median), ours.median / floor.median, {});
    table.Note(
        "The floor is the part of the delay that no publisher can save: broker and "
        "subscriber (the floor's ratio to the script's median bounds what any publisher "
        "can reach against it).");
    const double fewest = std::min(ours.count, script.count);
    table.Check("frames the subscriber got", FormatCount(fewest),
                FormatCount(static_cast<double>(kLatencyFrames)) + " sent",
                fewest == static_cast<double>(kLatencyFrames), "all");
}

}  // namespace

void RunMqttSection(const Options& options, std::vector<Table>& tables) {
    RunParts(options,
             {
                 {"mqtt: throughput",
                  "MQTT bridge throughput, unpinned: " +
                      FormatCount(static_cast<double>(options.fanOutFrames)) +
                      " 3-byte frames fed as fast as the terminal takes them, one message each at "
                      "QoS 0 (the bridge with --buffer 1000000), to 8 subscribers (mosquitto_sub) "
                      "of a local mosquitto, then to 1; the pyserial-to-paho script "
                      "(bench/mqtt_bench.py) in the same run",
                  RunThroughput},
                 {"mqtt: latency",
                  "MQTT bridge latency device → subscriber, unpinned: " +
                      FormatCount(static_cast<double>(kLatencyFrames)) +
                      " stamped 8-byte frames, 2 ms apart, to a paho-mqtt subscriber with 7 "
                      "others beside it; the pyserial-to-paho script in the same run",
                  RunLatency},
             },
             tables);
}

}  // namespace bench
