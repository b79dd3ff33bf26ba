// The call round trip, natively and under Wine, against its floors and peers in the same run.

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <utility>

#include "bench/driver.h"
#include "bench/measure.h"
#include "bench/pty.h"

namespace bench {
namespace {

// The Windows build opens this COM port; the driver links it to a pseudo-terminal.
constexpr char kWinePort[] = "COM7";
constexpr char kLineRate[] = "256000";
constexpr char kRoundsNote[] =
    "Each figure is the median over the rounds of each round's median and p99; the rate is over "
    "all calls.";
// This name and the next are also keys: RunCallSection finds the two rows again by them, so
// neither may be the beginning of the other.
constexpr char kSharedName[] =
    "Quorvel `Read` through the shared call block (time-out 0, empty queue; QUORVEL_LANES=0)";
constexpr char kLaneName[] = "Quorvel call through a lane (Generation; wire/lanes.h)";
constexpr char kLanesNote[] =
    "The shared call block's row is today's `Read` call (QUORVEL_LANES=0 keeps the library off the "
    "lanes, where a `Read` makes no call); the lane's row is a call of the same handshake through "
    "a lane of the program's own, posted in the lane and answered on its own event. The lane's "
    "call is Generation, which looks at no port; a `Read` also looks at its port.";

// One measurement: two times in nanoseconds and a rate per second. A figure that was not reported
// stays NAN, so it cannot pass for a measured 0.
struct RoundTrip {
    double medianNs = NAN;
    double p99Ns = NAN;
    double perSecond = NAN;
};

// Picks the three figures out of a program's result by key; a key that is absent gives NAN instead
// of an exception.
RoundTrip FromResult(const std::map<std::string, double>& result) {
    RoundTrip trip;
    auto field = [&](const char* key) {
        const auto found = result.find(key);
        return found == result.end() ? NAN : found->second;
    };
    trip.medianNs = field("median_ns");
    trip.p99Ns = field("p99_ns");
    trip.perSecond = field("per_s");
    return trip;
}

// The time limit in seconds for `count` calls: two minutes for the start and the end, plus 1 ms a
// call. 100,000 calls get 120 + 100 = 220 s.
double CallSeconds(uint64_t count) {
    return 120 + static_cast<double>(count) * 1e-3;
}

// A unique name for the objects or socket of one exchange.
std::string ExchangeName(const std::string& kind) {
    // The process id keeps two benchmark processes apart, the counter the exchanges within one, as
    // in "futex-4242-3". The counter is a plain int, so names must be made from one thread.
    static int counter = 0;
    return kind + "-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

// Runs an answerer and then a caller; the caller's arguments may use what follows "ready" in
// the answerer's first line (the TCP port).
RoundTrip Exchange(const std::vector<std::string>& serve,
                   const std::function<std::vector<std::string>(const std::string&)>& call, Pin pin,
                   uint64_t count, const std::string& label, double startSeconds = 15) {
    auto answerer = Child::Start(serve, AnswererCpu(pin), label + " (answerer)");
    // The caller starts only after this line has appeared, so it finds the answerer's objects or
    // socket in place.
    answerer->WaitForText("ready", startSeconds);
    const std::string output = answerer->Output();
    const size_t at = output.find("ready");
    // Takes the rest of the line after the five letters of "ready", and the next line drops one
    // leading space: "ready 4321" gives "4321", a bare "ready" gives an empty string.
    std::string detail = output.substr(at + 5, output.find('\n', at) - at - 5);
    if (!detail.empty() && detail[0] == ' ') detail.erase(0, 1);
    auto caller = Child::Start(call(detail), CallerCpu(pin), label + " (caller)");
    const RoundTrip trip = FromResult(caller->Result(CallSeconds(count)));
    // The figures are already in hand here, so an answerer that does not end in time is killed and
    // the exchange still counts.
    if (!answerer->Wait(startSeconds)) answerer->Kill();
    return trip;
}

// A contender that failed has no combined figures and gets no row here; its failure stands in the
// comparison table, where RunRounds puts it.
void AddFigures(Table& table, const std::string& name, const std::optional<RoundTrip>& trip) {
    if (!trip) return;
    table.Add({name, FormatNs(trip->medianNs), FormatNs(trip->p99Ns), FormatRate(trip->perSecond)});
}

// One exchange of a comparison: run once per round, each time with a fresh pair of processes.
struct Contender {
    Contender(std::string name_, std::function<RoundTrip(uint64_t count)> run_)
        : name(std::move(name_)), run(std::move(run_)) {}

    std::string name;  // as the tables show it
    // Makes one whole measurement of the given number of calls and throws Failure when it cannot.
    // The lambdas stored here refer to locals of the section's loop, so a contender must not
    // outlive the pass that built it.
    std::function<RoundTrip(uint64_t count)> run;
    std::vector<RoundTrip> rounds;
    // Empty means that no round has failed so far; both RunRounds and Combined test it that way.
    std::string failure;  // the first failure; the exchange is not run again after it
};

// Takes its own copy because it sorts. An even count gives the mean of the middle two: 4, 1, 3, 2
// gives 2.5. The list must not be empty, which Combined sees to before it calls.
double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

// The rounds summed up: the median of their medians and of their 99th percentiles, and the
// rate over all the calls.
std::optional<RoundTrip> Combined(const Contender& contender) {
    // One failed round voids the contender, even when earlier rounds gave figures, so that no row
    // rests on fewer rounds than its title says.
    if (!contender.failure.empty() || contender.rounds.empty()) return std::nullopt;
    std::vector<double> medians;
    std::vector<double> p99s;
    double secondsPerCall = 0;
    for (const RoundTrip& round : contender.rounds) {
        medians.push_back(round.medianNs);
        p99s.push_back(round.p99Ns);
        // Rates over equal numbers of calls are averaged through their times, not directly. Rounds
        // at 100,000 and 50,000 calls/s take 10 and 20 µs a call, so the result is 2 / 30 µs =
        // 66,667 calls/s, not 75,000. This holds because RunRounds gives every round the same
        // count.
        secondsPerCall += 1 / round.perSecond;
    }
    RoundTrip trip;
    trip.medianNs = Median(medians);
    trip.p99Ns = Median(p99s);
    trip.perSecond = static_cast<double>(contender.rounds.size()) / secondsPerCall;
    return trip;
}

// Runs every contender `rounds` times with `count` calls each, taking turns (each round starts
// with the next one), so that a change of the machine's load falls on all of them alike.
void RunRounds(std::vector<Contender>& contenders, uint64_t rounds, uint64_t count, Table& table) {
    for (uint64_t round = 0; round < rounds; ++round) {
        for (size_t i = 0; i < contenders.size(); ++i) {
            // Shifts the start by one place a round: three contenders run as 0 1 2, then 1 2 0,
            // then 2 0 1.
            Contender& contender = contenders[(i + round) % contenders.size()];
            if (!contender.failure.empty()) continue;
            // Only Failure is caught: it costs this contender its row and the others go on. An
            // exception of another type leaves the whole section.
            try {
                contender.rounds.push_back(contender.run(count));
            } catch (const Failure& failure) {
                Progress("  " + contender.name + " failed: " + failure.message);
                // Progress shows the message in full, the table only its first line; without a
                // line break, `find` gives npos and the whole message is kept.
                contender.failure = failure.message.substr(0, failure.message.find('\n'));
            }
        }
    }
    // Failures are entered after the last round, so they appear in the order of the list and not
    // in the order in which they happened.
    for (const Contender& contender : contenders) {
        if (!contender.failure.empty()) table.Failed(contender.name, contender.failure);
    }
}

// Adds the ratio of our median to the peer's, so below 1 we are faster: 5200 ns against 4000 ns
// gives 1.3. If either side has no figures the row is left out, which lets callers pass the
// results of failed or skipped contenders unchecked.
void CompareMedian(Table& table, const std::string& peer, const std::optional<RoundTrip>& ours,
                   const std::optional<RoundTrip>& theirs, const Target& target,
                   const std::string& what = "median") {
    if (!ours || !theirs) return;
    table.Compare(what + " vs " + peer, FormatNs(ours->medianNs), FormatNs(theirs->medianNs),
                  ours->medianNs / theirs->medianNs, target);
}

// Rounds up, so at least the requested number of calls is made: 1000 calls in 3 rounds become 334
// a round. `rounds` must not be 0.
uint64_t PerRound(uint64_t count, uint64_t rounds) {
    return (count + rounds - 1) / rounds;
}

// States the calls really made and not those asked for: 1000 in 3 rounds is shown as 1002.
std::string CallsTitle(uint64_t count, uint64_t rounds) {
    return FormatCount(static_cast<double>(PerRound(count, rounds) * rounds)) + " calls in " +
           std::to_string(rounds) + " rounds, the exchanges taking turns";
}

}  // namespace

// For each placement of the two processes, builds the list of contenders, runs them in turns, and
// turns the combined results into a table of ratios and a table of plain figures. The rates also
// go into `figures` under the placement, for use outside this section.
void RunCallSection(const Options& options, Figures& figures, std::vector<Table>& tables) {
    const uint64_t rounds = options.rounds;
    const uint64_t count = PerRound(options.calls, rounds);
    const std::string floors = Program(options, "quorvel-bench-floors");
    const std::string events = Program(options, "quorvel-bench-events");

    for (const Pin pin : {Pin::kSameCore, Pin::kAcrossCores, Pin::kUnpinned}) {
        Progress("call round trip, " + PinTitle(pin));
        Table comparison = Table::Comparison("Call round trip (Linux), " + PinTitle(pin) + ", " +
                                             CallsTitle(options.calls, rounds));
        Table table("Round-trip figures (Linux), " + PinTitle(pin),
                    {"Exchange", "Median", "p99", "Round trips/s"});

        // An exchange through a floor program: "serve KIND... NAME" and "call KIND... NAME
        // COUNT", with a name unique to the exchange; for TCP, "serve tcp" and "call tcp PORT
        // COUNT", with the port the answerer reports.
        auto pair = [&](const std::string& program, const std::vector<std::string>& kind,
                        bool named, const std::string& label) {
            // Captures by value: `kind` and `label` refer to temporaries of the calls to `pair`
            // below, which are gone by the time RunRounds runs this lambda.
            return [=](uint64_t calls) {
                std::vector<std::string> serve = {program, "serve"};
                serve.insert(serve.end(), kind.begin(), kind.end());
                std::vector<std::string> call = {program, "call"};
                call.insert(call.end(), kind.begin(), kind.end());
                if (named) {
                    // The name is made inside the lambda, so every round gets a new one and cannot
                    // meet objects left by the round before. The events program has no kind, hence
                    // the fixed word.
                    const std::string name = ExchangeName(kind.empty() ? "events" : kind[0]);
                    serve.push_back(name);
                    call.push_back(name);
                }
                return Exchange(
                    serve,
                    [=](const std::string& port) {
                        // The captured `call` is const in this lambda, so the port and the count
                        // are added to a copy. They must follow the kind in this order: "call tcp
                        // PORT COUNT".
                        std::vector<std::string> command = call;
                        if (!named) command.push_back(port);
                        command.push_back(std::to_string(calls));
                        return command;
                    },
                    pin, calls, label);
            };
        };

        std::vector<Contender> contenders;
        contenders.push_back(
            {kSharedName, [&](uint64_t calls) {
                 // Must come before both programs are started and stay in scope until they are
                 // done, since a child process gets its environment when it starts.
                 const ScopedVariable sharedOnly("QUORVEL_LANES", "0");
                 // Nothing here writes to the pseudo-terminal, so the port's queue stays empty and
                 // each `Read` measures the call alone.
                 auto pty = Pty::Open();
                 // The server stands where a floor's answerer stands and the client where its
                 // caller does, so the processor placement is the same for every contender.
                 auto server = Server::StartNative(options, AnswererCpu(pin));
                 auto client = Child::Start({Program(options, "quorvel-bench-client"), "roundtrip",
                                             pty->SlaveName(), kLineRate, std::to_string(calls)},
                                            CallerCpu(pin), "quorvel-bench-client");
                 const RoundTrip trip = FromResult(client->Result(CallSeconds(calls)));
                 server->Stop();
                 return trip;
             }});
        contenders.push_back(
            {kLaneName, [&](uint64_t calls) {
                 // No pseudo-terminal is needed, as Generation looks at no port, and QUORVEL_LANES
                 // is left as it is.
                 auto server = Server::StartNative(options, AnswererCpu(pin));
                 auto client = Child::Start(
                     {Program(options, "quorvel-bench-client"), "lanecall", std::to_string(calls)},
                     CallerCpu(pin), "quorvel-bench-client");
                 const RoundTrip trip = FromResult(client->Result(CallSeconds(calls)));
                 server->Stop();
                 return trip;
             }});
        // The empty kind makes the command lines "serve NAME" and "call NAME COUNT".
        contenders.push_back({"robust mutex + 2 manual-reset events (platform layer)",
                              pair(events, {}, true, "mutex + events floor")});
        contenders.push_back(
            {"futex ping-pong in shared memory", pair(floors, {"futex"}, true, "futex floor")});
        // Two busy pollers on one core would each use up their time slice before the other could
        // answer. Without this contender the list has six entries instead of seven, so positions
        // in it differ between placements.
        if (pin != Pin::kSameCore) {
            contenders.push_back({"cache-line ping-pong, busy polling",
                                  pair(floors, {"cacheline"}, true, "cache-line floor")});
        }
        // Not named: the answerer reports its port after "ready", and Exchange hands it to the
        // caller's command line.
        contenders.push_back({"TCP loopback 127.0.0.1, TCP_NODELAY, 8-byte request and answer",
                              pair(floors, {"tcp"}, false, "TCP peer")});
        contenders.push_back({"Unix stream socket, 8-byte request and answer",
                              pair(floors, {"unix"}, true, "Unix socket peer")});
        RunRounds(contenders, rounds, count, comparison);

        // Looks a contender up by the beginning of its name, because positions shift when the
        // cache-line exchange is left out. A renamed row needs its prefix below changed as well: a
        // prefix that matches nothing gives an empty result, and the comparisons drop out without
        // a message.
        auto result = [&](const std::string& prefix) -> std::optional<RoundTrip> {
            for (const Contender& contender : contenders) {
                if (contender.name.rfind(prefix, 0) == 0) return Combined(contender);
            }
            return std::nullopt;
        };
        const auto ours = result(kSharedName);
        const auto lane = result(kLaneName);
        const auto mutexEvents = result("robust mutex");
        const auto futex = result("futex");
        const auto cacheLine = result("cache-line");
        const auto tcp = result("TCP");
        const auto unixSocket = result("Unix");

        CompareMedian(comparison, "robust mutex + 2 events", ours, mutexEvents,
                      {Goal::kAtMost, 1.3, ""});
        // CompareMedian covers medians only, so the test for missing results has to be repeated
        // wherever another figure is compared.
        if (ours && mutexEvents) {
            comparison.Compare("p99 vs robust mutex + 2 events p99", FormatNs(ours->p99Ns),
                               FormatNs(mutexEvents->p99Ns), ours->p99Ns / mutexEvents->p99Ns,
                               {Goal::kAtMost, 2.0, ""});
        }
        CompareMedian(comparison, "TCP loopback (TCP_NODELAY)", ours, tcp, {Goal::kBelow, 1.0, ""});
        CompareMedian(comparison, "Unix socket", ours, unixSocket, {Goal::kBelow, 1.0, ""});
        CompareMedian(comparison, "futex ping-pong", ours, futex, {});
        // Only this placement is sure to have the two sides on different cores, so only here does
        // the ratio get a target. On the same core `cacheLine` is empty and the call below adds
        // nothing.
        if (pin == Pin::kAcrossCores) {
            CompareMedian(comparison, "cache-line ping-pong", ours, cacheLine,
                          {Goal::kAtMost, 3.0, "later"});
        } else {
            CompareMedian(comparison, "cache-line ping-pong", ours, cacheLine, {});
        }
        // For rates the ratio reads the other way round from the medians: above 1 we are faster.
        if (ours && mutexEvents) {
            comparison.Compare("calls/s vs robust mutex + 2 events", FormatRate(ours->perSecond),
                               FormatRate(mutexEvents->perSecond),
                               ours->perSecond / mutexEvents->perSecond, {});
        }
        CompareMedian(comparison, "robust mutex + 2 events", lane, mutexEvents, {},
                      "lane call: median");
        CompareMedian(comparison, "the shared call block's", lane, ours, {}, "lane call: median");
        // After a failure nothing is stored for this placement, so whoever reads the map must
        // expect the entry to be absent.
        if (ours) figures.callsPerSecond[pin] = ours->perSecond;
        if (mutexEvents) figures.floorPerSecond[pin] = mutexEvents->perSecond;
        if (pin == Pin::kSameCore) {
            comparison.Note(
                "The cache-line ping-pong busy polls and needs two cores; on one core it is not "
                "measured.");
        }
        for (const Contender& contender : contenders) {
            AddFigures(table, contender.name, Combined(contender));
        }
        table.Note(kRoundsNote);
        comparison.Note(kLanesNote);
        // Both tables are moved from here, so notes and rows have to be added before this point.
        tables.push_back(std::move(comparison));
        tables.push_back(std::move(table));
    }
}

// The same measurement for the Windows programs, with three contenders and their own number of
// calls. Without a Wine prefix it still delivers a table, one that holds the failure, so the
// report shows that the section did not run.
void RunWineSection(const Options& options, std::vector<Table>& tables) {
    const char* prefix = std::getenv("WINEPREFIX");
    if (prefix == nullptr || *prefix == '\0') {
        Table table = Table::Comparison("Call round trip under Wine");
        table.Failed("Wine", "WINEPREFIX is not set (scripts/bench.sh sets it up)");
        tables.push_back(std::move(table));
        return;
    }
    const uint64_t rounds = options.rounds;
    const uint64_t count = PerRound(options.wineCalls, rounds);
    // Wine finds its DOS devices as links in this directory under lower-case names, so the last
    // part must go with kWinePort.
    const std::string link = std::string(prefix) + "/dosdevices/com7";

    for (const Pin pin : {Pin::kSameCore, Pin::kUnpinned}) {
        const std::string where = pin == Pin::kSameCore
                                      ? "same core (both sides and the Wine server on CPU 0)"
                                      : PinTitle(pin);
        Progress("call round trip under Wine, " + where);
        Table comparison = Table::Comparison("Call round trip (Windows build under Wine), " +
                                             where + ", " + CallsTitle(options.wineCalls, rounds));
        Table table("Round-trip figures under Wine, " + where,
                    {"Exchange", "Median", "p99", "Round trips/s"});
        // Every request of a Wine program to a named object is a round trip to the Wine server.
        if (options.wineserverPid > 0) {
            // The Wine server takes part in the calls, so it is put on the answerer's processor;
            // left elsewhere, it would bring a second core into the same-core figures. A process
            // id of 0 or less skips this.
            SetProcessAffinity(options.wineserverPid, AnswererCpu(pin));
        }

        std::vector<Contender> contenders;
        contenders.push_back(
            {std::string(kSharedName) + ", Windows build", [&](uint64_t calls) {
                 const ScopedVariable sharedOnly("QUORVEL_LANES", "0");
                 auto pty = Pty::Open();
                 std::error_code error;
                 // create_symlink fails if the name exists, and a round that threw may have left
                 // its link behind. The result of the removal is not looked at: a link that could
                 // not be removed shows up as the error of the next call.
                 std::filesystem::remove(link, error);
                 std::filesystem::create_symlink(pty->SlaveName(), link, error);
                 // Thrown as Failure so that RunRounds gives up this contender alone and the other
                 // two still run.
                 if (error) throw Failure{"cannot link " + link + ": " + error.message()};
                 auto server = Server::StartWine(options, AnswererCpu(pin));
                 auto client = Child::Start(
                     WineCommand(options, "quorvel-bench-client.exe",
                                 {"roundtrip", kWinePort, kLineRate, std::to_string(calls)}),
                     CallerCpu(pin), "quorvel-bench-client.exe");
                 // Five times the native limit: 10,000 calls get (120 + 10) * 5 = 650 s.
                 const RoundTrip trip = FromResult(client->Result(CallSeconds(calls) * 5));
                 server->Stop();
                 std::filesystem::remove(link, error);
                 return trip;
             }});
        contenders.push_back({std::string(kLaneName) + ", Windows build", [&](uint64_t calls) {
                                  auto server = Server::StartWine(options, AnswererCpu(pin));
                                  auto client =
                                      Child::Start(WineCommand(options, "quorvel-bench-client.exe",
                                                               {"lanecall", std::to_string(calls)}),
                                                   CallerCpu(pin), "quorvel-bench-client.exe");
                                  const RoundTrip trip =
                                      FromResult(client->Result(CallSeconds(calls) * 5));
                                  server->Stop();
                                  return trip;
                              }});
        contenders.push_back(
            {"named mutex + 2 manual-reset events through Wine", [&](uint64_t calls) {
                 const std::string name = ExchangeName("wine-events");
                 return Exchange(
                     WineCommand(options, "quorvel-bench-events.exe", {"serve", name}),
                     [&](const std::string&) {
                         return WineCommand(options, "quorvel-bench-events.exe",
                                            {"call", name, std::to_string(calls)});
                     },
                     pin, calls, "Wine mutex + events floor", 60);
             }});
        RunRounds(contenders, rounds, count, comparison);
        // Lifts the pinning once the last exchange of this placement is over, so that it does not
        // carry over into what runs next.
        if (options.wineserverPid > 0) SetProcessAffinity(options.wineserverPid, kAnyCpu);

        // The list has the same three entries in both placements, so positions are enough here.
        // They must follow the order of the push_backs above: shared block, lane, floor.
        const auto ours = Combined(contenders[0]);
        const auto lane = Combined(contenders[1]);
        const auto floor = Combined(contenders[2]);
        CompareMedian(comparison, "Wine named mutex + 2 events", ours, floor,
                      {Goal::kAtMost, 1.3, ""});
        CompareMedian(comparison, "Wine named mutex + 2 events", lane, floor, {},
                      "lane call: median");
        // No worse than today's shared call block, against the same floor in the same run.
        CompareMedian(comparison, "the shared call block's", lane, ours, {Goal::kAtMost, 1.0, ""},
                      "lane call: median");
        if (ours && floor) {
            comparison.Compare("p99 vs Wine named mutex + 2 events p99", FormatNs(ours->p99Ns),
                               FormatNs(floor->p99Ns), ours->p99Ns / floor->p99Ns, {});
            comparison.Compare("calls/s vs Wine named mutex + 2 events",
                               FormatRate(ours->perSecond), FormatRate(floor->perSecond),
                               ours->perSecond / floor->perSecond, {});
        }
        for (const Contender& contender : contenders) {
            AddFigures(table, contender.name, Combined(contender));
        }
        table.Note(kRoundsNote);
        comparison.Note(kLanesNote);
        tables.push_back(std::move(comparison));
        tables.push_back(std::move(table));
    }
}

}  // namespace bench
