#pragma once
// Child processes for tests: start a program with a pipe on its standard input, collect what it
// prints, wait for it with a limit, or kill it outright.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace test {

class ChildProcess {
  public:
    // Starts `program` with `args`. Standard input is a pipe; standard output and standard error
    // are collected together. Fails the calling test (and returns null) when it cannot start.
    static std::unique_ptr<ChildProcess> Start(const std::string& program,
                                               const std::vector<std::string>& args = {});
    virtual ~ChildProcess() = default;  // kills the process if it still runs

    virtual void WriteInput(const std::string& bytes) = 0;
    virtual void CloseInput() = 0;
    // Everything printed so far.
    virtual std::string Output() = 0;
    // Waits until the output contains `text`; false after `milliseconds`.
    virtual bool WaitForOutput(const std::string& text, uint32_t milliseconds) = 0;
    // Waits for the process to end; true and its exit status (on Linux the low 8 bits, on
    // Windows all 32) when it ended within `milliseconds`.
    virtual bool Wait(uint32_t milliseconds, int* exitStatus) = 0;
    // Ends the process at once, as kill -9 or TerminateProcess does.
    virtual void Kill() = 0;
    // Processor time (user and system) the process has used so far, in seconds; for checking
    // that an idle process stays idle.
    virtual double CpuSeconds() = 0;
};

// Stops every thread of the process where it is (`held`), or lets them go on, as SIGSTOP and
// SIGCONT do on Linux.
void Hold(ChildProcess& process, bool held);

// Sends the signal `signalNumber` to the process (Linux only).
void SendSignal(ChildProcess& process, int signalNumber);
// Its process id, while it has not been waited for (Linux only).
int ProcessId(ChildProcess& process);

// The file descriptors open in this process, in ascending order (Linux only).
std::vector<int> OpenDescriptors();

// True when this process may open files whatever their mode says (root on Linux, with its
// CAP_DAC_OVERRIDE); never on Windows, where object access is checked for everyone.
bool MayOverrideFileModes();

// Path of a program built into the same folder as the running test (name without ".exe").
std::string ProgramPath(const std::string& name);

// The running test executable itself, for tests that need a second process: start it with
// {"--child", mode, args...}; the shared main() dispatches to the mode before any test runs.
std::string SelfPath();

}  // namespace test
