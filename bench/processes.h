#pragma once
// The driver's child processes (Linux): started with an optional CPU to pin them to, standard
// input on a pipe, standard output and error into a file of the run's scratch folder that is
// read back while they run. And what the driver reads about a process from outside: its
// processor time and its resident memory.

#include <sys/types.h>

#include <stdlib.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace bench {

inline constexpr int kAnyCpu = -1;

// Every failure of the driver's own machinery is thrown as this.
struct Failure {
    std::string message;
};

// The folder for the children's output; made on first use, removed by RemoveScratch().
const std::string& ScratchFolder();
void RemoveScratch();

// Pins the thread `pid` (0: the calling thread) to `cpu`, or lets it run on every CPU of the
// machine with kAnyCpu. False when the system refuses.
bool SetAffinity(pid_t pid, int cpu);
// The same for every thread of the running process `pid`.
bool SetProcessAffinity(pid_t pid, int cpu);
int CpuCount();

class Child {
  public:
    // Starts argv[0] (a path) with `argv`, pinned to `cpu` unless kAnyCpu. `label` names the
    // child in messages. Throws Failure.
    static std::unique_ptr<Child> Start(const std::vector<std::string>& argv, int cpu,
                                        const std::string& label);
    ~Child();  // a child still running is killed and reaped
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t Pid() const { return pid; }
    const std::string& Label() const { return label; }
    // Everything it printed so far.
    std::string Output() const;
    // Waits until its output holds `text` (`times` times); throws Failure (with its output)
    // after `seconds` or when it ends first.
    void WaitForText(const std::string& text, double seconds, int times = 1);
    // Sends a line to its standard input; false when it cannot take it.
    bool Send(const std::string& line);
    void CloseInput();
    // Waits for it to end; false after `seconds`. `status` gets the exit status (-1: killed).
    bool Wait(double seconds, int* status = nullptr);
    // Ends it at once (SIGKILL to its own pid) and reaps it.
    void Kill();
    bool Running();

    // Waits for it to end (throws Failure after `seconds`) and returns the fields of its
    // "result ..." line; throws Failure when it printed none.
    std::map<std::string, double> Result(double seconds);

  private:
    Child() = default;

    pid_t pid = -1;
    int input = -1;
    bool reaped = false;
    int exitStatus = 0;
    std::string outputPath;
    std::string label;
};

// Sets an environment variable for the children started while it lives (none: nothing set).
class ScopedVariable {
  public:
    ScopedVariable(const char* name_, const char* value) : name(name_), set(value != nullptr) {
        if (set) setenv(name, value, 1);
    }
    ~ScopedVariable() {
        if (set) unsetenv(name);
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

  private:
    const char* name;
    bool set;
};

// Processor time, user and system, of the whole process `pid` so far, in seconds.
double CpuSeconds(pid_t pid);
// Resident memory of `pid` as the field `field` of /proc/PID/status gives it ("VmRSS:", "RssAnon:"
// for the heap and stacks, "RssShmem:" for shared mappings), in bytes; -1 when it cannot be read.
long long ResidentBytes(pid_t pid, const std::string& field);
inline long long ResidentAnonymousBytes(pid_t pid) {
    return ResidentBytes(pid, "RssAnon:");
}

}  // namespace bench
