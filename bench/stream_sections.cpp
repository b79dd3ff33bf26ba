// The benchmarks with a stream of frames: frame intake, fan-out, line rate, idle load and
// memory per queued packet. The device is a pseudo-terminal fed by the feeder; the server runs
// natively.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "bench/driver.h"
#include "bench/measure.h"
#include "bench/pty.h"
#include "client/current_generation.h"
#include "platform/kernel.h"
#include "wire/call_block.h"
#include "wire/lanes.h"

namespace bench {
namespace {

// Handed to the clients as text. kLineFramesPerSecond repeats the same rate as a number, so the
// two must change together.
constexpr char kLineRate[] = "256000";
// A 256000 bit/s line carries 10 bits per byte (start, 8 data, stop), 3 bytes per frame.
constexpr double kLineFramesPerSecond = 256000.0 / (10 * kFrameLength);
// Readers wait this long (seconds) in one quorvel_read, asleep on their side until a frame is
// queued (each frame still costs one Read call), and give up after this long without a frame.
constexpr char kReadTimeout[] = "0.1";
constexpr char kReaderIdle[] = "5";
// Upper bound for RunMemorySection, which takes the smaller of this and options.frames. It has to
// stay under the 65,536 packets a queue keeps, or dropped packets would still be counted in the
// divisor.
constexpr uint64_t kMemoryFrames = 50000;

// The CPU of every process of a stream benchmark: all on CPU 0, or wherever they go.
int StreamCpu(Pin pin) {
    return pin == Pin::kSameCore ? 0 : kAnyCpu;
}

std::string StreamTitle(Pin pin) {
    return pin == Pin::kSameCore ? "every process on CPU 0" : "unpinned";
}

// Time limit in seconds for a run: a fixed minute plus a millisecond a frame, so 50,000 frames get
// 60 + 50 = 110 s. It only bounds the waiting and enters no measured figure.
double StreamSeconds(uint64_t frames) {
    return 60 + static_cast<double>(frames) * 1e-3;
}

void Sleep(double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// Returns without waiting for the reader to be ready, so that several can start up side by side.
// The caller has to wait for "ready" from each before it starts the feeder.
std::unique_ptr<Child> StartReader(const Options& options, const Pty& pty, uint64_t frames, int cpu,
                                   int index) {
    auto reader = Child::Start({Program(options, "quorvel-bench-client"), "read", pty.SlaveName(),
                                kLineRate, std::to_string(frames), kReadTimeout, kReaderIdle},
                               cpu, "reader " + std::to_string(index));
    return reader;
}

// Starts a client that keeps its handles open and acts only on commands sent to its input ("poll",
// "write", "read", "quit"). `ports` is one terminal name or several joined by commas. It returns
// after "ready", so measurements that follow do not include the opening. The commands callers wait
// on are answered by "done", which they have to count, as earlier answers stay in the output.
std::unique_ptr<Child> StartHolder(const Options& options, const std::string& ports, int handles,
                                   int cpu) {
    auto holder = Child::Start(
        {Program(options, "quorvel-bench-client"), "hold", ports, std::to_string(handles)}, cpu,
        "holding client");
    holder->WaitForText("ready", 15);
    return holder;
}

// Asks the holder to leave and kills it if it has not ended within 15 s. Send's result is ignored
// on purpose: a holder that is already gone needs no command. Memory and processor time have to be
// read before this call, since the handles and their queues end with the client.
void EndHolder(Child& holder) {
    holder.Send("quit");
    holder.CloseInput();
    if (!holder.Wait(15)) holder.Kill();
}

// One reader's result as ReadResult takes it over: counts of frames, and the time of the last one
// on the clock that the feeder's StartNs uses.
struct Reading {
    double received = 0;
    double lost = 0;
    double disorder = 0;
    int64_t lastNs = 0;
    double perSecond = 0;  // from the start of the feed to its last frame
};

// Waits up to `seconds` for the reader's result. The rate runs from the start of the feed, not
// from the reader's first frame, so the delay of the first delivery counts: 10,000 frames with the
// last one 0.5 s after feedStart give 20,000/s. A last time that is not after feedStart gives 0
// instead of a negative or infinite rate.
Reading ReadResult(Child& reader, int64_t feedStart, double seconds) {
    const auto result = reader.Result(seconds);
    Reading reading;
    reading.received = result.at("received");
    reading.lost = result.at("lost");
    reading.disorder = result.at("disorder");
    reading.lastNs = static_cast<int64_t>(result.at("last_ns"));
    const double elapsed = static_cast<double>(reading.lastNs - feedStart) * 1e-9;
    reading.perSecond = elapsed > 0 ? reading.received / elapsed : 0;
    return reading;
}

// Turns a failure into a row of the table, so that the remaining measurements still run. The
// progress output gets the whole message, the table its first line; without a line break, find
// gives npos and substr keeps the whole text.
void Record(Table& table, const std::string& what, const Failure& failure) {
    Progress("  " + what + " failed: " + failure.message);
    table.Failed(what, failure.message.substr(0, failure.message.find('\n')));
}

// Server processor time over a stretch of wall time: the share of one core.
class CpuShare {
  public:
    // The window opens here, so construct it once the process has settled. The members are
    // initialized in the order of their declaration: processor time first, then wall time.
    explicit CpuShare(pid_t pid_) : pid(pid_), cpu(CpuSeconds(pid_)), wall(NowNs()) {}
    // Processor seconds since construction over wall seconds since construction: 0.5 s used in 2 s
    // is 0.25. Several threads can bring it above 1. Call it while the process still runs, and
    // some time after construction, as the wall time is the divisor.
    double Share() const {
        const double seconds = static_cast<double>(NowNs() - wall) * 1e-9;
        return (CpuSeconds(pid) - cpu) / seconds;
    }

  private:
    pid_t pid;
    double cpu;
    int64_t wall;
};

}  // namespace

// Waits until the feeder has written everything and the terminal's input is empty, and stays
// empty for 100 ms; returns when it first found it empty. The input queue that FIONREAD shows is
// refilled from the terminal's own buffers by a kernel worker, which may run late on a busy
// machine: the queue can look empty for a while although bytes are still on their way.
int64_t WaitConsumed(Pty& pty, Feeder& feeder, double seconds) {
    const int64_t deadline = NowNs() + static_cast<int64_t>(seconds * 1e9);
    int64_t emptySince = 0;
    for (;;) {
        // Done is asked before Unread. The other way round, the feeder could write its last frames
        // between the two questions, and an old "empty" would be paired with a new "done".
        const bool fed = feeder.Done();
        const bool empty = pty.Unread() == 0;
        const int64_t now = NowNs();
        if (fed && empty) {
            // 0 stands for "not empty at the last look". The first empty look only starts the 100
            // ms, so at least one more look has to confirm it.
            if (emptySince == 0) emptySince = now;
            if (now - emptySince >= 100'000'000) break;
        } else {
            // A single look that finds bytes, or a feeder still writing, starts the 100 ms over.
            emptySince = 0;
        }
        // Tested after the exit above, so a wait that completes on its last look still succeeds
        // even when the deadline has just passed.
        if (now > deadline) throw Failure{"the server did not take in every frame in time"};
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    feeder.Wait(1);
    // The start of the quiet stretch, not its end: counted in, the 100 ms would turn 100,000
    // frames taken in 1 s from 100,000/s into about 90,900/s.
    return emptySince;
}

// For each placement, first a raw reader without any server takes the stream from a terminal of
// its own, then the server takes the same number of frames from a fresh one; the first rate is the
// yardstick for the second. The two have separate try blocks, so a failed raw run costs only the
// ratio, and the table is pushed in either case.
void RunIntakeSection(const Options& options, std::vector<Table>& tables) {
    const uint64_t frames = options.frames;
    for (const Pin pin : {Pin::kSameCore, Pin::kUnpinned}) {
        Progress("frame intake, " + StreamTitle(pin));
        const int cpu = StreamCpu(pin);
        Table table = Table::Comparison(
            "Frame intake, " + StreamTitle(pin) + ", " + FormatCount(static_cast<double>(frames)) +
            " frames of 3 bytes fed as fast as the terminal takes them");
        // Stays NAN when the raw run fails; the intake row below then has neither ratio nor goal.
        double raw = NAN;
        try {
            auto pty = Pty::Open();
            auto reader = Child::Start({Program(options, "quorvel-bench-floors"), "rawread",
                                        pty->SlaveName(), std::to_string(frames)},
                                       cpu, "raw reader");
            reader->WaitForText("ready", 15);
            // The 0 is the pace in frames per second and means unpaced; RunLine passes the line's
            // rate in its place.
            auto feeder = Feeder::Start(*pty, frames, 0, cpu);
            const auto result = reader->Result(StreamSeconds(frames));
            feeder->Wait(10);
            // Frames received over the seconds from the start of the feed to the raw reader's last
            // frame. The two times are subtracted as integers before the conversion to seconds.
            raw = result.at("received") /
                  (static_cast<double>(static_cast<int64_t>(result.at("last_ns")) -
                                       feeder->StartNs()) *
                   1e-9);
        } catch (const Failure& failure) {
            Record(table, "raw two-read rate", failure);
        }
        try {
            auto pty = Pty::Open();
            auto server = Server::StartNative(options, cpu);
            auto reader = StartReader(options, *pty, frames, cpu, 1);
            reader->WaitForText("ready", 15);
            // The second client, the one that does not read: it is sent no command until
            // EndHolder, so the server has a queue to fill that nobody empties.
            auto holder = StartHolder(options, pty->SlaveName(), 1, cpu);
            auto feeder = Feeder::Start(*pty, frames, 0, cpu);
            // Has to come before ReadResult, which blocks until the reader is through.
            // WaitConsumed would otherwise first look at the terminal after that, and would date
            // the empty input too late, making the intake look slower.
            const int64_t end = WaitConsumed(*pty, *feeder, StreamSeconds(frames));
            const double intake =
                static_cast<double>(frames) / (static_cast<double>(end - feeder->StartNs()) * 1e-9);
            const Reading reading = ReadResult(*reader, feeder->StartNs(), StreamSeconds(frames));
            EndHolder(*holder);
            server->Stop();
            // The goal is half the raw rate: 200,000/s raw and 120,000/s intake give 0.6, which
            // meets it.
            if (std::isfinite(raw)) {
                table.Compare("frames/s cut and queued by the server (1 client reading, 1 not)",
                              FormatRate(intake), "raw 1-byte + body reads: " + FormatRate(raw),
                              intake / raw, {Goal::kAtLeast, 0.5, ""});
            } else {
                table.Compare("frames/s cut and queued by the server (1 client reading, 1 not)",
                              FormatRate(intake), "—", std::nullopt, {});
            }
            // Below 1 when the client falls behind the intake; the row has no goal, as the feed is
            // not held to any line's pace.
            table.Compare("frames/s delivered to the reading client", FormatRate(reading.perSecond),
                          "intake: " + FormatRate(intake), reading.perSecond / intake, {});
            if (reading.lost == 0) {
                table.Check("frames lost or out of order (reading client)",
                            FormatCount(reading.disorder), "none allowed", reading.disorder == 0,
                            "0");
            } else {
                // Fed far faster than any line, the frames come in faster than one client reads
                // them, and its queue, which keeps the newest 65,536, drops the oldest. That is
                // the queue's bound at work, not intake losing frames.
                table.Compare(
                    "frames the reading client missed (fed faster than it reads; its "
                    "queue keeps the newest 65,536)",
                    FormatCount(reading.lost), "fed: " + FormatCount(static_cast<double>(frames)),
                    reading.lost / static_cast<double>(frames), {});
            }
        } catch (const Failure& failure) {
            Record(table, "server intake", failure);
        }
        tables.push_back(std::move(table));
    }
}

// Each client count gets a terminal and a server of its own, so no run inherits queues or
// processor time from the one before. The rates are set against the calls per second of a lone
// caller, since each frame delivered costs a Read call. A failed count becomes a row and the next
// count still runs.
void RunFanOutSection(const Options& options, const Figures& figures, std::vector<Table>& tables) {
    const uint64_t frames = options.fanOutFrames;
    for (const Pin pin : {Pin::kSameCore, Pin::kUnpinned}) {
        const int cpu = StreamCpu(pin);
        Table table = Table::Comparison(
            "Fan-out, " + StreamTitle(pin) + ", " + FormatCount(static_cast<double>(frames)) +
            " always-delivered frames (type 0x0D) fed as fast as the terminal takes them");
        // Calls per second alone, measured in the call section with the same placement.
        const Pin callPin = pin;
        // The figure exists only if the call section ran with this placement. Without it the rows
        // show a dash and no ratio, and the note under the table says why.
        const auto alone = figures.callsPerSecond.find(callPin);
        const bool haveAlone = alone != figures.callsPerSecond.end();
        const std::string aloneText =
            haveAlone ? "calls/s alone: " + FormatRate(alone->second) : "—";

        for (const int clients : {1, 2, 4, 8}) {
            const std::string label =
                std::to_string(clients) + (clients == 1 ? " client" : " clients");
            Progress("fan-out to " + label + ", " + StreamTitle(pin));
            try {
                auto pty = Pty::Open();
                auto server = Server::StartNative(options, cpu);
                std::vector<std::unique_ptr<Child>> readers;
                for (int i = 0; i < clients; ++i) {
                    readers.push_back(StartReader(options, *pty, frames, cpu, i + 1));
                }
                // The feeder may start only when all readers are open; a late one could miss the
                // first frames, which would count as lost.
                for (auto& reader : readers) reader->WaitForText("ready", 15);
                auto feeder = Feeder::Start(*pty, frames, 0, cpu);
                double received = 0;
                double lost = 0;
                double perClient = 0;
                int64_t last = 0;
                // The limit grows with the deliveries, not the frames fed: 10,000 frames to 8
                // clients get 60 + 80 = 140 s.
                const double seconds = StreamSeconds(frames * static_cast<uint64_t>(clients));
                for (auto& reader : readers) {
                    // The results are collected one after another, which does not distort them:
                    // each reader reports the time of its own last frame, however long its result
                    // waits here.
                    const Reading reading = ReadResult(*reader, feeder->StartNs(), seconds);
                    received += reading.received;
                    lost += reading.lost + reading.disorder;
                    // Adds up to the mean of the clients' rates: 30,000/s and 50,000/s give 15,000
                    // + 25,000 = 40,000/s.
                    perClient += reading.perSecond / clients;
                    last = std::max(last, reading.lastNs);
                }
                feeder->Wait(10);
                server->Stop();
                // All deliveries over the time until the last client is done, so the slowest
                // client sets the divisor and the figure is not the sum of the clients' rates. Two
                // clients with 10,000 frames each, done after 0.5 s and 1 s, give 20,000/s,
                // although their own rates are 20,000/s and 10,000/s.
                const double total =
                    received / (static_cast<double>(last - feeder->StartNs()) * 1e-9);
                auto ratio = [&](double value) {
                    return haveAlone ? std::optional<double>(value / alone->second) : std::nullopt;
                };
                table.Compare(label + ": frames/s per client", FormatRate(perClient), aloneText,
                              ratio(perClient), {});
                // Only the run with 8 clients has a goal, 0.8 of the lone caller's rate; the
                // smaller runs show how the total grows.
                table.Compare(label + ": deliveries/s in total", FormatRate(total), aloneText,
                              ratio(total),
                              clients == 8 ? Target{Goal::kAtLeast, 0.8, ""} : Target{});
                table.Check(label + ": frames lost or out of order", FormatCount(lost),
                            "none allowed", lost == 0, "0");
            } catch (const Failure& failure) {
                Record(table, label, failure);
            }
        }
        if (!haveAlone)
            table.Note("Calls per second alone come from the call section, which did not run.");
        tables.push_back(std::move(table));
    }
}

namespace {

// Figures of one paced run, reduced over the clients to the worst one where a single laggard
// matters and summed where any loss matters.
struct LineRun {
    double fewest = 0;   // frames the client with the fewest got
    double lost = 0;     // lost or out of order, all clients
    double slowest = 0;  // frames/s of the slowest client
    int64_t latestNs = 0;
    double cpu = 0;  // the server's share of one core
    double fed = 0;  // frames/s the feeder held
    int64_t feedEndNs = 0;
};

// One run at the line's pace with a server, terminal and readers of its own. The variable is set
// before any process starts, because a child takes its environment when it is started; it stays
// set until the run is over.
LineRun RunLine(const Options& options, uint64_t frames, int clients, bool spin) {
    const ScopedVariable spinning("QUORVEL_SPIN", spin ? nullptr : "0");  // "0": spinning off
    auto pty = Pty::Open();
    auto server = Server::StartNative(options, kAnyCpu);
    std::vector<std::unique_ptr<Child>> readers;
    for (int i = 0; i < clients; ++i) {
        readers.push_back(StartReader(options, *pty, frames, kAnyCpu, i + 1));
    }
    for (auto& reader : readers) reader->WaitForText("ready", 15);
    // Opened after the readers are ready and just before the feed, so that starting the server and
    // opening the port are not charged to the stream.
    const CpuShare share(server->Pid());
    auto feeder = Feeder::Start(*pty, frames, kLineFramesPerSecond, kAnyCpu);
    LineRun run;
    // Starting values for the minima below: no reader should get more than `frames`, and any rate
    // is below infinity.
    run.fewest = static_cast<double>(frames);
    run.slowest = INFINITY;
    for (auto& reader : readers) {
        // Allows twenty times the planned length plus a minute, so 10 s of line time get 260 s: a
        // slow server then shows up as a low rate instead of a failure.
        const Reading reading =
            ReadResult(*reader, feeder->StartNs(), options.lineSeconds * 20 + 60);
        run.fewest = std::min(run.fewest, reading.received);
        run.lost += reading.lost + reading.disorder;
        run.slowest = std::min(run.slowest, reading.perSecond);
        run.latestNs = std::max(run.latestNs, reading.lastNs);
    }
    // Read as soon as the last reader has reported: the server must still run, and idle time after
    // the stream would dilute the share.
    run.cpu = share.Share();
    feeder->Wait(10);
    server->Stop();
    // The pace really held, from the feeder's own start and end. EndNs is taken after Wait, when
    // the feeder has finished.
    run.fed = static_cast<double>(frames) /
              (static_cast<double>(feeder->EndNs() - feeder->StartNs()) * 1e-9);
    run.feedEndNs = feeder->EndNs();
    return run;
}

}  // namespace

void RunLineRateSection(const Options& options, const Figures& figures,
                        std::vector<Table>& tables) {
    // The count is rounded to a whole frame: 10 s at 8,533.3 frames/s are 85,333 frames.
    const auto frames =
        static_cast<uint64_t>(std::llround(kLineFramesPerSecond * options.lineSeconds));
    const int clients = 8;
    Progress("line rate, 8 clients");
    Table table = Table::Comparison(
        "Line rate, unpinned: 3-byte always-delivered frames at the pace of a 256000 bit/s line "
        "(8,533 frames/s) for " +
        FormatCount(options.lineSeconds) + " s, 8 clients reading");
    // Every frame costs each client one call: what the line asks of the call handshake.
    const double needed = kLineFramesPerSecond * clients;
    try {
        const LineRun run = RunLine(options, frames, clients, true);
        // Shows whether the feeder kept the pace. The rows below mean what they say about the line
        // only when this ratio is close to 1.
        table.Compare("pace the feeder held", FormatRate(run.fed),
                      "line: " + FormatRate(kLineFramesPerSecond), run.fed / kLineFramesPerSecond,
                      {});
        // A client that keeps up gets its last frame just after the feeder wrote it.
        table.Compare("frames/s delivered to the slowest client (first frame fed to its last read)",
                      FormatRate(run.slowest), "line: " + FormatRate(kLineFramesPerSecond),
                      run.slowest / kLineFramesPerSecond, {Goal::kAtLeast, 0.95, ""});
        table.Compare("slowest client's last read after the last frame was fed",
                      FormatNs(static_cast<double>(run.latestNs - run.feedEndNs)), "—",
                      std::nullopt, {});
        // If the client with the fewest frames got them all, so did the others. Comparing doubles
        // with == is exact here, as both are whole numbers far below 2^53.
        table.Check("frames delivered to every one of the 8 clients",
                    FormatCount(run.fewest) + " of " + FormatCount(static_cast<double>(frames)),
                    FormatCount(static_cast<double>(frames)) + " sent",
                    run.fewest == static_cast<double>(frames), "all");
        table.Check("frames lost or out of order (all clients)", FormatCount(run.lost),
                    "none allowed", run.lost == 0, "0");
        table.Compare("server CPU, share of one core", FormatPercent(run.cpu), "limit: 25 %",
                      run.cpu / 0.25, {Goal::kBelow, 1.0, ""});
        // The share is processor seconds per second, and `needed` is 8 × 8,533.3 = 68,267 calls
        // per second, so a share of 0.10 is about 1.5 µs a call and the limit of 0.25 about 3.7
        // µs. `needed` cancels in the ratio, which equals that of the row above.
        table.Compare("server CPU per Read call", FormatNs(run.cpu / needed * 1e9),
                      "the limit's share: " + FormatNs(0.25 / needed * 1e9), run.cpu / 0.25, {});
        // A second, separate run for comparison. If it fails, the rows already in the table stay
        // and the failure is added below them.
        const LineRun calm = RunLine(options, frames, clients, false);
        table.Compare(
            "server CPU with spinning off (QUORVEL_SPIN=0), every frame delivered: " +
                std::string(calm.fewest == static_cast<double>(frames) && calm.lost == 0 ? "yes"
                                                                                         : "no"),
            FormatPercent(calm.cpu), "limit: 25 %", calm.cpu / 0.25, {});
        // The floor is there only if its section ran; otherwise this row is left out.
        const auto floor = figures.floorPerSecond.find(Pin::kUnpinned);
        if (floor != figures.floorPerSecond.end()) {
            table.Compare("Read calls/s that 8 clients need to keep up (8 × 8,533)",
                          FormatRate(needed),
                          "mutex + 2 events floor, unpinned: " + FormatRate(floor->second),
                          needed / floor->second, {});
        }
    } catch (const Failure& failure) {
        Record(table, "line rate", failure);
    }
    tables.push_back(std::move(table));
}

namespace {

// Server and client processor time per call of a client that calls once a second (a read with
// time-out 0), in seconds, with spinning allowed or, through QUORVEL_SPIN=0 in the environment of
// both, turned off.
double LoneCallCost(const Options& options, int calls, bool spin) {
    const ScopedVariable spinning("QUORVEL_SPIN", spin ? nullptr : "0");  // "0": spinning off
    auto pty = Pty::Open();
    auto server = Server::StartNative(options, kAnyCpu);
    auto holder = StartHolder(options, pty->SlaveName(), 1, kAnyCpu);
    // Lets the work of starting and opening die down before the first reading of the processor
    // time.
    Sleep(0.5);
    const double before = CpuSeconds(server->Pid()) + CpuSeconds(holder->Pid());
    for (int i = 1; i <= calls; ++i) {
        Sleep(1.0);
        holder->Send("poll");
        // Waits for the i-th "done", since the answers to earlier polls are still in the output
        // and would satisfy a plain search at once.
        holder->WaitForText("done", 15, i);
    }
    // Both processes have to be alive for this reading, so it comes before EndHolder and Stop. It
    // covers the seconds between the calls too, hence the idle wake-ups in the figure.
    const double spent = CpuSeconds(server->Pid()) + CpuSeconds(holder->Pid()) - before;
    EndHolder(*holder);
    server->Stop();
    return spent / calls;
}

void MeasureLoneCalls(const Options& options, Table& table) {
    // The spin after a call would cost at least this much per call: the server's millisecond
    // and the client's 20 µs.
    constexpr double kSpinCostSeconds = 1020e-6;
    // One call takes about a second, so the idle time in seconds is also the number of calls; the
    // fraction is cut off and 2 is the least: 10.0 gives 10, 0.5 gives 2.
    const int calls = std::max(2, static_cast<int>(options.idleSeconds));
    Progress("one call a second, with and without spinning");
    try {
        const double withSpin = LoneCallCost(options, calls, true);
        const double withoutSpin = LoneCallCost(options, calls, false);
        const std::string label = "one call a second (" + FormatCount(calls) +
                                  " calls): server and client CPU per call, idle wake-ups included";
        table.Compare(label, FormatNs(withSpin * 1e9),
                      "spinning off (QUORVEL_SPIN=0): " + FormatNs(withoutSpin * 1e9),
                      withSpin / withoutSpin, {});
        // Both figures carry the noise of the idle wake-ups; a spin would stand out from it.
        const double extra = withSpin - withoutSpin;
        // Passes when the difference is under a tenth of a spin's cost, 102 µs: 150 µs with
        // spinning and 90 µs without differ by 60 µs. A negative difference is noise and passes
        // too. The factor 1e8 in the text is that tenth, in nanoseconds.
        table.Check("one call a second: extra CPU per call with spinning on",
                    (extra < 0 ? "−" : "+") + FormatNs(std::fabs(extra) * 1e9),
                    "a spin after each call: ≥ " + FormatNs(kSpinCostSeconds * 1e9),
                    extra < kSpinCostSeconds / 10, "< " + FormatNs(kSpinCostSeconds * 1e8));
    } catch (const Failure& failure) {
        Record(table, "one call a second", failure);
    }
}

// 8 clients that poll with reads of time-out 0, 1 ms apart each, as old clients wait for frames:
// the server must not spin for calls that come at a steady pace.
void MeasurePacedPollers(const Options& options, Table& table) {
    constexpr int kClients = 8;
    constexpr double kLimit = 0.25;  // a quarter of a core
    Progress("8 clients polling every millisecond");
    try {
        auto pty = Pty::Open();
        auto server = Server::StartNative(options, kAnyCpu);
        // The pollers run a second longer than the window measured: 0.5 s to settle, then
        // idleSeconds, which leaves about 0.5 s at the end. The window thus sees steady polling
        // only.
        const double seconds = options.idleSeconds + 1.0;
        std::vector<std::unique_ptr<Child>> pollers;
        for (int i = 0; i < kClients; ++i) {
            pollers.push_back(
                Child::Start({Program(options, "quorvel-bench-client"), "pace", pty->SlaveName(),
                              "256000", std::to_string(seconds), "0.001"},
                             kAnyCpu, "poller"));
        }
        for (auto& poller : pollers) poller->WaitForText("ready", 15);
        Sleep(0.5);
        const CpuShare share(server->Pid());
        Sleep(options.idleSeconds);
        // Taken before the results are collected, because that waits for the pollers to end and
        // would let quiet time into the share.
        const double cpu = share.Share();
        double calls = 0;
        for (auto& poller : pollers) calls += poller->Result(60).at("calls");
        server->Stop();
        table.Compare("8 clients polling Read(0), each 1 ms apart: server CPU", FormatPercent(cpu),
                      "limit: 25 %", cpu / kLimit, {Goal::kBelow, 1.0, ""});
        // The ceiling is 8 × 1,000 = 8,000 calls/s. The clients stay below it by the time the
        // calls themselves take and by sleeps that overrun.
        table.Compare("8 clients polling 1 ms apart: calls/s", FormatRate(calls / seconds),
                      "one call per client and ms at most: " + FormatRate(kClients * 1000.0),
                      calls / seconds / (kClients * 1000.0), {});
    } catch (const Failure& failure) {
        Record(table, "8 clients polling", failure);
    }
}

}  // namespace

// One server and one holder go through three states in turn (untouched, after a write, after a
// read), and each is measured over its own window. The order matters, as the answers of the holder
// are counted. The two measurements after the try block start servers of their own, so they run
// even if this part fails, and their rows join the same table.
void RunIdleSection(const Options& options, std::vector<Table>& tables) {
    Progress("idle, 8 open ports");
    constexpr int kPorts = 8;
    constexpr double kLimit = 0.001;  // 0.1 % of a core
    Table table = Table::Comparison("Idle, unpinned: 8 open ports, server CPU over " +
                                    FormatCount(options.idleSeconds) + " s each");
    try {
        std::vector<std::unique_ptr<Pty>> ptys;
        std::string ports;
        for (int i = 0; i < kPorts; ++i) {
            ptys.push_back(Pty::Open());
            // Joins the terminals' names with commas, the form in which the holder takes several
            // ports.
            ports += (i == 0 ? "" : ",") + ptys.back()->SlaveName();
        }
        auto server = Server::StartNative(options, kAnyCpu);
        auto holder = StartHolder(options, ports, 1, kAnyCpu);
        double tick = NAN;
        // Measures one state against the limit: a share of 0.0005 is 0.5 of it. While `tick` holds
        // a figure, it also adds the comparison with the ticker, then clears it, so only the first
        // state gets that row.
        auto measure = [&](const std::string& what) {
            Sleep(0.5);  // let the last exchange settle
            const CpuShare share(server->Pid());
            Sleep(options.idleSeconds);
            const double cpu = share.Share();
            table.Compare(what, FormatPercent(cpu), "limit: 0.1 %", cpu / kLimit,
                          {Goal::kBelow, 1.0, ""});
            if (std::isfinite(tick)) {
                table.Compare(what + ": against a process that only wakes every 100 ms",
                              FormatPercent(cpu), "that process: " + FormatPercent(tick),
                              cpu / tick, {});
                tick = NAN;  // once is enough
            }
        };
        {
            // What waking every 100 ms costs by itself on this machine, as the idle server does.
            auto ticker = Child::Start({Program(options, "quorvel-bench-floors"), "tick", "100"},
                                       kAnyCpu, "ticker");
            ticker->WaitForText("ready", 15);
            Sleep(0.5);
            const CpuShare share(ticker->Pid());
            Sleep(options.idleSeconds);
            // Read while the ticker still runs; setting it makes the next measurement add the
            // comparison row.
            tick = share.Share();
            ticker->Kill();
        }
        measure("no traffic");
        holder->Send("write");
        holder->WaitForText("done", 15);
        // Takes the written bytes out of the terminals, so that nothing is left on its way during
        // the idle window.
        for (auto& pty : ptys) pty->Drain();
        measure("after a 2-byte write through every port");
        const unsigned char frame[kFrameLength] = {kFrameLength, kFrameType, 0};
        // Each terminal gets its frame before the holder is told to read, so there is something
        // for each port to deliver.
        for (auto& pty : ptys) pty->Send(frame, sizeof frame);
        holder->Send("read");
        holder->WaitForText("done", 15, 2);  // the second "done" answers the read
        measure("after a frame received and read on every port");
        EndHolder(*holder);
        server->Stop();
    } catch (const Failure& failure) {
        Record(table, "idle", failure);
    }
    MeasureLoneCalls(options, table);
    MeasurePacedPollers(options, table);
    tables.push_back(std::move(table));
}

namespace {

struct Resident {
    double total = NAN;   // VmRSS
    double anon = NAN;    // heap and stacks
    double shared = NAN;  // shared mappings: the call block, frames block, lanes block, ...
    int lanes = -1;       // lanes bound to a connection; -1: the server offers none
};

// The lanes of the running server that are bound to a connection, as its lanes block says; -1
// when it offers no lanes.
int BoundLanes() {
    // Looks into the running server's shared memory from outside: the current generation gives the
    // name of the lanes block, which is opened and mapped read-only. No generation, no such block
    // or no view gives -1, whereas 0 means that lanes exist and none is taken.
    const std::optional<uint32_t> generation = client::CurrentGeneration(lib::kServerName);
    if (!generation) return -1;
    const platform::UniqueHandle mapping(platform::OpenMappingObjectReadOnly(
        lib::GenerationName(std::string(lib::kServerName) + lib::kLanesSuffix, *generation)
            .c_str()));
    if (!mapping) return -1;
    const auto* block = static_cast<const lib::LanesBlock*>(
        platform::MapReadOnlyView(mapping.Get(), sizeof(lib::LanesBlock)));
    if (block == nullptr) return -1;
    int bound = 0;
    // A handle number of 0 or more marks a lane as bound. The server goes on running meanwhile, so
    // the count is a snapshot.
    for (const lib::Lane& lane : block->lanes) bound += lane.control.handle >= 0 ? 1 : 0;
    // The view is released by hand, after the last use of `block`; the mapping's handle closes
    // itself.
    platform::UnmapView(block);
    return bound;
}

std::string Describe(const Resident& resident) {
    return FormatBytes(resident.total) + " (anonymous " + FormatBytes(resident.anon) + ", shared " +
           FormatBytes(resident.shared) + ")";
}

// The server's resident memory with 8 handles of one client connected to one port and
// kFullRingFrames frames queued for each (more than a ring holds); with `lanes` false the
// client uses the shared call block only (QUORVEL_LANES=0).
Resident FullRings(const Options& options, bool lanes) {
    // Has to stay above lib::kRingSlots, or the rings would not be full.
    constexpr uint64_t kFullRingFrames = 1000;
    const ScopedVariable sharedOnly("QUORVEL_LANES", lanes ? nullptr : "0");
    Resident resident;
    {
        auto pty = Pty::Open();
        auto server = Server::StartNative(options, kAnyCpu);
        auto holder = StartHolder(options, pty->SlaveName(), 8, kAnyCpu);
        // Asked after the holder is ready, when its handles are open, and before it is ended.
        resident.lanes = BoundLanes();
        auto feeder = Feeder::Start(*pty, kFullRingFrames, 0, kAnyCpu);
        WaitConsumed(*pty, *feeder, StreamSeconds(kFullRingFrames));
        // An empty terminal only shows that the bytes were read; the pause gives the server time
        // to cut and queue the last frames.
        Sleep(0.2);
        const pid_t pid = server->Pid();
        // The three readings are taken with the client still connected, as ending it first would
        // let go of the queues being measured.
        resident.total = static_cast<double>(ResidentBytes(pid, "VmRSS:"));
        resident.anon = static_cast<double>(ResidentBytes(pid, "RssAnon:"));
        resident.shared = static_cast<double>(ResidentBytes(pid, "RssShmem:"));
        EndHolder(*holder);
        server->Stop();
    }
    // A negative number marks a value that could not be read. It is checked after the client and
    // server have been shut down in the usual way.
    if (resident.total < 0 || resident.anon < 0 || resident.shared < 0) {
        throw Failure{"cannot read the server's memory"};
    }
    return resident;
}

void MeasureFullRings(const Options& options, Table& table) {
    // sizeof does not evaluate its operand, so the size of the whole slot array is had without a
    // Lane object. This row is computed from the types, not measured.
    const double ring = sizeof(lib::Lane::slots);
    table.Compare("a lane's frame ring: " + FormatCount(lib::kRingSlots) + " slots × " +
                      FormatBytes(sizeof(lib::RingSlot)),
                  FormatBytes(ring),
                  "a lane: " + FormatBytes(sizeof(lib::Lane)) + "; the lanes block (" +
                      FormatCount(lib::kLaneCount) +
                      " lanes): " + FormatBytes(sizeof(lib::LanesBlock)),
                  std::nullopt, {});
    Progress("memory, 8 clients with lanes and full rings");
    try {
        // The two runs differ only in QUORVEL_LANES, so their ratio shows what lanes cost in
        // memory; above 1 they take more. Both have to succeed for the row to appear.
        const Resident laned = FullRings(options, true);
        const Resident shared = FullRings(options, false);
        const std::string lanes = laned.lanes < 0 ? "the server offers no lanes"
                                                  : FormatCount(laned.lanes) + " lanes bound";
        table.Compare("server resident memory, 8 handles (" + lanes +
                          ") with 1,000 frames queued for each (more than a ring holds)",
                      Describe(laned),
                      "shared call block only (QUORVEL_LANES=0): " + Describe(shared),
                      laned.total / shared.total, {});
    } catch (const Failure& failure) {
        Record(table, "8 clients with lanes and full rings", failure);
    }
}

}  // namespace

// Measures how much the server's anonymous memory grows while frames pile up for clients that do
// not read, once with 1 handle and once with 8. The first run gives the cost of a packet, the
// difference between the two what each further client adds to it.
void RunMemorySection(const Options& options, std::vector<Table>& tables) {
    // The server keeps at most 65,536 always-delivered packets in one queue and drops the oldest
    // beyond that, so the count stays below it.
    const uint64_t frames = std::min<uint64_t>(options.frames, kMemoryFrames);
    Table table = Table::Comparison(
        "Memory, unpinned: the server's resident anonymous memory per queued packet, " +
        FormatCount(static_cast<double>(frames)) + " frames queued for clients that read nothing");
    // NAN marks a run that failed; the rows that need its figure are left out or lack a usable
    // comparison.
    double perPacket[2] = {NAN, NAN};
    const int clientCounts[2] = {1, 8};
    for (int i = 0; i < 2; ++i) {
        const int clients = clientCounts[i];
        Progress("memory, " + std::to_string(clients) + (clients == 1 ? " client" : " clients"));
        try {
            auto pty = Pty::Open();
            auto server = Server::StartNative(options, kAnyCpu);
            auto holder = StartHolder(options, pty->SlaveName(), clients, kAnyCpu);
            Sleep(0.3);
            // The baseline comes after the handles are open and have settled, so the cost of the
            // connections themselves is not spread over the packets.
            const long long before = ResidentAnonymousBytes(server->Pid());
            auto feeder = Feeder::Start(*pty, frames, 0, kAnyCpu);
            WaitConsumed(*pty, *feeder, StreamSeconds(frames));
            Sleep(0.2);
            const long long after = ResidentAnonymousBytes(server->Pid());
            EndHolder(*holder);
            server->Stop();
            if (before < 0 || after < 0) throw Failure{"cannot read the server's memory"};
            // Divided by the frames fed, not by frames times clients: 10,000,000 bytes of growth
            // for 50,000 frames are 200 B a packet, however many queues it is in.
            perPacket[i] = static_cast<double>(after - before) / static_cast<double>(frames);
        } catch (const Failure& failure) {
            Record(table, std::to_string(clients) + " clients", failure);
        }
    }
    table.Note(
        "The count stays below the 65,536 always-delivered packets that one queue holds; "
        "beyond that the server drops the oldest.");
    if (std::isfinite(perPacket[0])) {
        table.Compare("1 client: bytes per queued packet", FormatBytes(perPacket[0]),
                      "limit: 400 B", perPacket[0] / 400, {Goal::kBelow, 1.0, ""});
    }
    if (std::isfinite(perPacket[1])) {
        table.Compare("8 clients: bytes per queued packet", FormatBytes(perPacket[1]),
                      "1 client: " + FormatBytes(perPacket[0]), perPacket[1] / perPacket[0], {});
    }
    if (std::isfinite(perPacket[0]) && std::isfinite(perPacket[1])) {
        // Going from 1 client to 8 adds 7, hence the divisor: 200 B and 480 B a packet give 280 /
        // 7 = 40 B for each further client, 0.625 of the limit.
        const double further = (perPacket[1] - perPacket[0]) / 7;
        table.Compare("each further client: bytes per queued packet", FormatBytes(further),
                      "limit: 64 B", further / 64, {Goal::kBelow, 1.0, ""});
    }
    MeasureFullRings(options, table);
    tables.push_back(std::move(table));
}

}  // namespace bench
