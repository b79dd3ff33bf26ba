// quorvel-bench: builds nothing, runs everything. Starts the server, its clients, the floors and
// the peers as processes of their own, pinned as each measurement asks, and prints one report:
// every figure next to the floor or peer measured in the same run, their ratio and the target.
//
// The server's name is fixed, so only one server runs at a time per user: every measurement
// that starts it waits first until no other server runs (the test suite's, for instance) and
// gives up after a minute. Run the benchmarks on their own, not beside the test suite.

#include <signal.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "bench/driver.h"
#include "bench/measure.h"
#include "quorvel.h"

namespace bench {

// Turns the command line into one set of options, runs the chosen sections in a fixed order, and
// joins their tables into one Markdown report. Sections append to a shared list of tables, and the
// figures handed to the call section are passed on to the fan-out and line-rate sections, so the
// call section has to come first. The helpers at the top serve the sections: they map a placement
// to CPUs, build command lines, and start and stop the server under test. A Failure is caught per
// part or per section and becomes a row in a table, so the remaining measurements still run. A
// failed table shows only in the exit status, after the report has been printed.
std::string PinTitle(Pin pin) {
    switch (pin) {
        case Pin::kSameCore:
            return "same core (both on CPU 0)";
        case Pin::kAcrossCores:
            return "across cores (caller on CPU 0, answerer on CPU 1)";
        case Pin::kUnpinned:
            break;
    }
    return "unpinned";
}

// Both pinned placements keep the caller on CPU 0; only the answerer's CPU tells them apart.
int CallerCpu(Pin pin) {
    return pin == Pin::kUnpinned ? kAnyCpu : 0;
}

int AnswererCpu(Pin pin) {
    switch (pin) {
        case Pin::kSameCore:
            return 0;
        case Pin::kAcrossCores:
            // A machine with a single CPU has no CPU 1 to pin to, so the answerer then shares CPU
            // 0 with the caller.
            return CpuCount() > 1 ? 1 : 0;
        case Pin::kUnpinned:
            break;
    }
    return kAnyCpu;
}

std::string Program(const Options& options, const std::string& name) {
    return options.bin + "/" + name;
}

// The program comes first and its own arguments follow in the order given, so {"serve", "x"} ends
// up as wine64, the path of the exe, serve, x.
std::vector<std::string> WineCommand(const Options& options, const std::string& exe,
                                     const std::vector<std::string>& args) {
    std::vector<std::string> command = {"/usr/lib/wine/wine64", options.wineBin + "/" + exe};
    command.insert(command.end(), args.begin(), args.end());
    return command;
}

void Progress(const std::string& text) {
    std::fprintf(stderr, "bench: %s\n", text.c_str());
}

// Gives each part a fresh table and passes it by reference, so rows a part added before it threw
// stay in the report above its failure row. Only Failure is caught here; any other exception
// leaves the function, and the table of that part is lost with it.
void RunParts(const Options& options, const std::vector<SectionPart>& parts,
              std::vector<Table>& tables) {
    for (const SectionPart& part : parts) {
        Progress(part.progress);
        Table table = Table::Comparison(part.title);
        try {
            part.run(options, table);
        } catch (const Failure& failure) {
            table.Failed(part.progress, failure.message);
        }
        // Reached after success and failure alike, so every part that ran or failed with a Failure
        // has its table in the report. The table is moved from and must not be used after this.
        tables.push_back(std::move(table));
    }
}

std::unique_ptr<Server> Server::StartNative(const Options& options, int cpu) {
    // Another server (of the test suite, or a leftover) would take our clients' calls. It is
    // waited for once per run; after that, a server in the way fails the measurement at once.
    static bool waitedInVain = false;
    const int64_t deadline = NowNs() + (waitedInVain ? 0 : 60'000'000'000);
    // The server is looked for before the deadline is checked, so even with no patience left a
    // start goes ahead when the name is free. After one wait in vain the deadline is the present
    // moment: the first look that finds a server throws, and later measurements do not cost a
    // minute each.
    while (quorvel_server_running() != 0) {
        if (NowNs() >= deadline) {
            waitedInVain = true;
            throw Failure{
                "another Quorvel server is running (the test suite?): run the benchmarks on "
                "their own"};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The Server owns the child before the wait for its text begins. If that wait throws, the
    // unique_ptr destroys the Server, whose destructor stops the process just started, so it does
    // not stay behind in the way of the next start.
    std::unique_ptr<Server> server(new Server);
    server->child = Child::Start({Program(options, "quorvel-server")}, cpu, "quorvel-server");
    server->child->WaitForText("Server is running", 15);
    return server;
}

// Does not look for another running server first, as the native start does. It allows more time at
// both ends: 60 s instead of 15 to report that it is running, and 30 s instead of 10 to quit.
std::unique_ptr<Server> Server::StartWine(const Options& options, int cpu) {
    std::unique_ptr<Server> server(new Server);
    server->stopSeconds = 30;
    server->child =
        Child::Start(WineCommand(options, "quorvel-server.exe", {}), cpu, "quorvel-server.exe");
    server->child->WaitForText("Server is running", 60);
    return server;
}

// Returns at once when the child has already ended, so a section may call it and leave the
// destructor to call it again. Otherwise it can block for up to stopSeconds before it resorts to
// killing.
void Server::Stop() {
    if (!child->Running()) return;
    child->Send("q");
    if (!child->Wait(stopSeconds)) {
        Progress("the server did not stop when asked; killed it");
        child->Kill();
    }
}

Server::~Server() {
    // The child is null when starting the process threw before the assignment; Stop would
    // dereference it.
    if (child) Stop();
}

}  // namespace bench

namespace {

using bench::Options;

// Serves both as the default choice and as the list of names that --only accepts. A new section
// needs its name here and a matching run call in main: without the entry it can never be chosen,
// without the call it is accepted and does nothing. The order here does not set the order of the
// run.
const char* const kSections[] = {"call", "wine",  "intake", "fanout",  "line",  "idle",   "memory",
                                 "peer", "bytes", "writes", "hostile", "stops", "device", "mqtt"};

// Help that was asked for goes to standard output with status 0, a usage error to standard error.
// It never returns, and the argument parsers rely on that: they call it on bad input and then go
// on as if the value were good.
[[noreturn]] void Usage(int status) {
    std::fprintf(
        status == 0 ? stdout : stderr,
        "usage: quorvel-bench [options]\n"
        "  --calls N          call round trips natively (default 100000)\n"
        "  --wine-calls N     call round trips under Wine (default 20000)\n"
        "  --rounds N         rounds the call round trips are split into, every exchange taking\n"
        "                     its turn in each (default 5)\n"
        "  --frames N         frames for the intake and memory measurements (default 100000)\n"
        "  --fanout-frames N  frames for each fan-out measurement (default 50000)\n"
        "  --line-seconds S   length of the line-rate run (default 5)\n"
        "  --idle-seconds S   length of each idle measurement (default 5)\n"
        "  --write-seconds S  length of the writes run (default 30)\n"
        "  --hostile-seconds S  calls timed beside each hostile device (default 30)\n"
        "  --stop-moments N   random moments of each stop and each kill of the stops section\n"
        "                     (default 50)\n"
        "  --quick            10000 calls, 6000 under Wine, 3 rounds, 20000 frames, 10000 for\n"
        "                     fan-out, 2 s line rate, 2 s idle, 5 s writes, 5 s per hostile\n"
        "                     device, 5 stop moments\n"
        "  --only LIST        sections, comma-separated: "
        "call,wine,intake,fanout,line,idle,memory,\n"
        "                     peer,bytes,writes,hostile,stops,device\n"
        "  --bin DIR          the native programs (default: this program's folder)\n"
        "  --wine-bin DIR     the Windows programs; the Wine rows run only with it, in the prefix\n"
        "                     given by WINEPREFIX, whose Wine server must be running\n"
        "  --wineserver-pid P the Wine server's process, pinned with the Wine processes\n"
        "  --markdown FILE    also write the report to FILE\n");
    std::exit(status);
}

uint64_t CountArgument(const char* text) {
    uint64_t value = 0;
    // Zero is refused along with text that is no number, since each option read through here needs
    // at least one of what it counts, or a real process id.
    if (!bench::ParseCount(text, &value) || value == 0) Usage(2);
    return value;
}

double SecondsArgument(const char* text) {
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    // The end pointer must have moved and must stand at the end of the text, so "" and "5s" are
    // refused while "0.5" passes. Writing the test as !(value > 0) also refuses NaN, for which
    // every comparison is false; the upper bound of an hour refuses infinity.
    if (end == text || *end != '\0' || !(value > 0) || value > 3600) Usage(2);
    return value;
}

// Arguments are applied from left to right and the last one wins.
Options Parse(int argc, char** argv) {
    Options options;
    // The link is resolved to the program's real location, so the default folder does not depend
    // on the current directory or on a symlink used to start it.
    options.bin = std::filesystem::canonical("/proc/self/exe").parent_path().string();
    for (const char* section : kSections) options.sections.insert(section);
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the next argument as the option's value and moves the loop's index past it, so it
        // must be called exactly once per option. The value is not inspected: in "--bin --quick"
        // the folder becomes "--quick".
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) Usage(2);
            return argv[++i];
        };
        if (arg == "--calls") {
            options.calls = CountArgument(value());
        } else if (arg == "--wine-calls") {
            options.wineCalls = CountArgument(value());
        } else if (arg == "--rounds") {
            options.rounds = CountArgument(value());
        } else if (arg == "--frames") {
            options.frames = CountArgument(value());
        } else if (arg == "--fanout-frames") {
            options.fanOutFrames = CountArgument(value());
        } else if (arg == "--line-seconds") {
            options.lineSeconds = SecondsArgument(value());
        } else if (arg == "--idle-seconds") {
            options.idleSeconds = SecondsArgument(value());
        } else if (arg == "--write-seconds") {
            options.writeSeconds = SecondsArgument(value());
        } else if (arg == "--hostile-seconds") {
            options.hostileSeconds = SecondsArgument(value());
        } else if (arg == "--stop-moments") {
            options.stopMoments = CountArgument(value());
        } else if (arg == "--quick") {
            options.calls = 10000;
            options.wineCalls = 6000;
            options.rounds = 3;
            options.frames = 20000;
            options.fanOutFrames = 10000;
            options.lineSeconds = 2;
            options.idleSeconds = 2;
            options.writeSeconds = 5;
            options.hostileSeconds = 5;
            options.stopMoments = 5;
        } else if (arg == "--only") {
            // The default holds every section, so it is emptied before the named ones are added; a
            // second --only replaces the first. An empty item, as in "call,,idle", matches no
            // known name and is a usage error.
            options.sections.clear();
            std::stringstream list(value());
            std::string section;
            while (std::getline(list, section, ',')) {
                bool known = false;
                for (const char* name : kSections) known = known || section == name;
                if (!known) Usage(2);
                options.sections.insert(section);
            }
        } else if (arg == "--bin") {
            options.bin = value();
        } else if (arg == "--wine-bin") {
            options.wineBin = value();
        } else if (arg == "--wineserver-pid") {
            options.wineserverPid = static_cast<pid_t>(CountArgument(value()));
        } else if (arg == "--markdown") {
            options.markdown = value();
        } else if (arg == "--help" || arg == "-h") {
            Usage(0);
        } else {
            Usage(2);
        }
    }
    // Decided only after all arguments are read, so --wine-bin may stand before or after --only.
    // Without it, even "--only wine" leaves nothing to run.
    if (options.wineBin.empty()) options.sections.erase("wine");
    return options;
}

std::string RunLine(const Options& options) {
    char text[320];
    // The temporary strings behind the c_str() pointers live until the end of this whole
    // statement, which is long enough for the call. %g prints 5 as "5" and 2.5 as "2.5".
    std::snprintf(text, sizeof text,
                  "%s calls natively, %s under Wine; %s frames for intake and memory, %s for each "
                  "fan-out; line rate for %g s; idle for %g s per measurement; %g s per hostile "
                  "device",
                  bench::FormatCount(static_cast<double>(options.calls)).c_str(),
                  bench::FormatCount(static_cast<double>(options.wineCalls)).c_str(),
                  bench::FormatCount(static_cast<double>(options.frames)).c_str(),
                  bench::FormatCount(static_cast<double>(options.fanOutFrames)).c_str(),
                  options.lineSeconds, options.idleSeconds, options.hostileSeconds);
    return text;
}

std::string MachineLine() {
    std::string cpu = "unknown processor";
    std::ifstream info("/proc/cpuinfo");
    std::string line;
    while (std::getline(info, line)) {
        // rfind with position 0 tests for a prefix only. The first processor's entry stands for
        // the whole machine; where the kernel prints no such line, the text stays "unknown
        // processor".
        if (line.rfind("model name", 0) == 0) {
            cpu = line.substr(line.find(':') + 2);
            break;
        }
    }
    utsname name;
    uname(&name);
    char when[64];
    const std::time_t now = std::time(nullptr);
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
    return std::string(when) + ", " + cpu + ", " + std::to_string(bench::CpuCount()) +
           " CPUs, Linux " + name.release;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = Parse(argc, argv);
    // A child that ends early must not end the driver through its pipe.
    signal(SIGPIPE, SIG_IGN);
    // The driver's children inherit its placement; "unpinned" means every CPU.
    bench::SetAffinity(0, bench::kAnyCpu);

    std::vector<bench::Table> tables;
    bench::Figures figures;
    // Runs one section if it was chosen; otherwise it leaves no trace in the report. Tables the
    // section added before it threw are kept, and a table for the failure follows them. The full
    // message goes to standard error, its first line alone into the table.
    auto run = [&](const char* section, auto&& body) {
        if (options.sections.count(section) == 0) return;
        try {
            body();
        } catch (const bench::Failure& failure) {
            bench::Progress(std::string(section) + " failed: " + failure.message);
            bench::Table table("Section " + std::string(section), {"Failure"});
            table.Failed(failure.message.substr(0, failure.message.find('\n')), "");
            tables.push_back(std::move(table));
        }
    };
    // Figures is filled here and only read by the fan-out and line sections below, so this must
    // stay ahead of them. When --only leaves this section out, they receive it empty.
    run("call", [&] { bench::RunCallSection(options, figures, tables); });
    run("wine", [&] { bench::RunWineSection(options, tables); });
    run("intake", [&] { bench::RunIntakeSection(options, tables); });
    run("fanout", [&] { bench::RunFanOutSection(options, figures, tables); });
    run("line", [&] { bench::RunLineRateSection(options, figures, tables); });
    run("idle", [&] { bench::RunIdleSection(options, tables); });
    run("memory", [&] { bench::RunMemorySection(options, tables); });
    run("peer", [&] { bench::RunPeerSection(options, tables); });
    run("bytes", [&] { bench::RunBytesSection(options, tables); });
    run("writes", [&] { bench::RunWriteSection(options, tables); });
    run("hostile", [&] { bench::RunHostileSection(options, tables); });
    run("stops", [&] { bench::RunStopsSection(options, tables); });
    run("device", [&] { bench::RunDeviceSection(options, tables); });
    run("mqtt", [&] { bench::RunMqttSection(options, tables); });
    // Comes after the last section, because sections keep files in the scratch folder while they
    // run, such as the link of the device section.
    bench::RemoveScratch();

    std::string report = "## Benchmarks\n\n" + MachineLine() + ". " + RunLine(options) +
                         ". Every ratio compares two figures of this same run (ours divided by "
                         "the floor's or peer's); round trips are timed one by one, each with one "
                         "steady-clock read.\n\n";
    bool failed = false;
    for (const bench::Table& table : tables) {
        report += table.Markdown();
        failed = failed || table.HasFailures();
    }
    // Printed before the file is tried, so an unwritable --markdown path does not lose the results
    // of a long run.
    std::fputs(report.c_str(), stdout);
    if (!options.markdown.empty()) {
        std::ofstream out(options.markdown);
        out << report;
        // A file that could not be opened leaves the stream in a failed state and the write above
        // does nothing, so this one test covers the open as well.
        if (!out) {
            std::fprintf(stderr, "bench: cannot write %s\n", options.markdown.c_str());
            return 1;
        }
    }
    // A missed target is a finding, not a failure of the run; a measurement that failed is.
    return failed ? 1 : 0;
}
