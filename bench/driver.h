#pragma once
// What the driver's sections share: the options of the run, where each process is pinned, the
// server under test (natively or under Wine), and the figures one section hands to another.

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "bench/processes.h"
#include "bench/report.h"

namespace bench {

struct Options {
    uint64_t calls = 100000;     // call round trips, natively
    uint64_t wineCalls = 20000;  // call round trips under Wine
    uint64_t rounds = 5;         // the call round trips are split into this many rounds
    uint64_t frames = 100000;    // frame intake and memory
    uint64_t fanOutFrames = 50000;
    double lineSeconds = 5;
    double idleSeconds = 5;
    double writeSeconds = 30;    // the writes section
    double hostileSeconds = 30;  // each hostile device
    uint64_t stopMoments = 50;   // random moments of each stop and kill of the stops section
    std::string bin;             // the native programs
    std::string wineBin;         // the Windows programs; empty: no Wine rows
    pid_t wineserverPid = 0;     // pinned with the Wine processes when given
    std::string markdown;        // file for the report, when given
    std::set<std::string> sections;
};

// Where the two sides of an exchange run.
enum class Pin {
    kSameCore,     // both on CPU 0
    kAcrossCores,  // the caller on CPU 0, the answerer on CPU 1
    kUnpinned,     // wherever the scheduler puts them
};
std::string PinTitle(Pin pin);
int CallerCpu(Pin pin);
int AnswererCpu(Pin pin);

// Figures that later sections compare against: calls per second of the call round trip alone,
// and round trips per second of the mutex + events floor, by placement.
struct Figures {
    std::map<Pin, double> callsPerSecond;
    std::map<Pin, double> floorPerSecond;
};

std::string Program(const Options& options, const std::string& name);
// The command that runs a Windows program of the Windows build under Wine.
std::vector<std::string> WineCommand(const Options& options, const std::string& exe,
                                     const std::vector<std::string>& args);

// The server under test. Only one runs at a time per user (its name is fixed): a native start
// first waits for any other server to go, and gives up with a clear message after a minute.
class Server {
  public:
    static std::unique_ptr<Server> StartNative(const Options& options, int cpu);
    // Under Wine, in the prefix given by WINEPREFIX, whose server the caller keeps running.
    static std::unique_ptr<Server> StartWine(const Options& options, int cpu);
    pid_t Pid() const { return child->Pid(); }
    // Asks it to quit ('q' on its standard input); kills it when it does not end in time.
    void Stop();
    ~Server();

  private:
    std::unique_ptr<Child> child;
    double stopSeconds = 10;
};

class Pty;
class Feeder;
// Waits until the feeder has written everything and the terminal's input has stayed empty for
// 100 ms; returns when it first found it empty. Throws Failure after `seconds`.
int64_t WaitConsumed(Pty& pty, Feeder& feeder, double seconds);

// The delays from the device to `reader` (started, about to print "ready") of `frames` stamped
// frames (bench/latency.h) written into `pty` one at a time, 2 ms apart.
struct Delays {
    double median = 0;
    double p99 = 0;
    double count = 0;
};
Delays MeasureStamped(Pty& pty, Child& reader, uint64_t frames);

// One part of a section: its progress line, its table's title, and what fills the table.
struct SectionPart {
    const char* progress;
    std::string title;
    void (*run)(const Options&, Table&);
};
// Runs each part into a table of its own; a part that fails records its failure in its table.
void RunParts(const Options& options, const std::vector<SectionPart>& parts,
              std::vector<Table>& tables);

// The sections of the run; each adds its tables.
void RunCallSection(const Options& options, Figures& figures, std::vector<Table>& tables);
void RunWineSection(const Options& options, std::vector<Table>& tables);
void RunIntakeSection(const Options& options, std::vector<Table>& tables);
void RunFanOutSection(const Options& options, const Figures& figures, std::vector<Table>& tables);
void RunLineRateSection(const Options& options, const Figures& figures, std::vector<Table>& tables);
void RunIdleSection(const Options& options, std::vector<Table>& tables);
void RunMemorySection(const Options& options, std::vector<Table>& tables);
// Against ser2net on the same terminals: latency, idle clients, line rate.
void RunPeerSection(const Options& options, std::vector<Table>& tables);
// Calls on one port while hostile devices stream into another.
void RunHostileSection(const Options& options, std::vector<Table>& tables);
// Readers of every kind while another is stopped or killed at random moments; ser2net alike.
void RunStopsSection(const Options& options, std::vector<Table>& tables);

// A terminal unplugged and back under the same link, under an attached client; ser2net alike.
void RunDeviceSection(const Options& options, std::vector<Table>& tables);

// A port in Bytes mode against ser2net on the same terminals: a stream at line pace, latency.
void RunBytesSection(const Options& options, std::vector<Table>& tables);

// quorvel-mqtt against a pyserial-to-paho script on the same broker: throughput, latency.
void RunMqttSection(const Options& options, std::vector<Table>& tables);

// While slow blocks drain on one port: another client's calls on another port.
void RunWriteSection(const Options& options, std::vector<Table>& tables);

// Progress on standard error, so that standard output holds the report alone.
void Progress(const std::string& text);

}  // namespace bench
