/*
 * Starts child processes with fork and exec, gathers what they print and reads their processor
 * time and memory through the system. A child's standard output and error share one file in the
 * scratch folder, and the waiting calls poll: they reread that file or ask waitpid, then sleep 2
 * ms. Running or Kill collects the exit, and the reaped flag they set keeps later calls off a pid
 * the system may have given to another process. The scratch folder and the file counter are shared
 * without a lock, so children are to be started from one thread at a time.
 */
#include "bench/processes.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "bench/measure.h"

namespace bench {
namespace {

// Empty means that no folder exists at the moment.
std::string scratch;
// Goes into the output file names, so two runs of one program get files of their own, such as
// 1-ser2net.out and 2-ser2net.out.
int childCounter = 0;

[[noreturn]] void Throw(const std::string& message) {
    throw Failure{message};
}

// A file that cannot be opened reads as an empty string; ResidentBytes relies on this to return -1
// for a process that is gone.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The search resumes one character after each match's start, so overlapping matches count: "aa" is
// found three times in "aaaa".
int Occurrences(const std::string& text, const std::string& what) {
    int count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

}  // namespace

const std::string& ScratchFolder() {
    if (scratch.empty()) {
        // mkdtemp writes the final name over the X's, so this has to be a writable array.
        char pattern[] = "/tmp/quorvel-bench.XXXXXX";
        if (mkdtemp(pattern) == nullptr) Throw("cannot make a scratch folder in /tmp");
        scratch = pattern;
    }
    return scratch;
}

// Clearing the name lets a later ScratchFolder() make a new folder. Output() of children started
// before reads as empty from here on.
void RemoveScratch() {
    if (scratch.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(scratch, ignored);
    scratch.clear();
}

int CpuCount() {
    const long count = sysconf(_SC_NPROCESSORS_ONLN);
    return count > 0 ? static_cast<int>(count) : 1;
}

bool SetAffinity(pid_t pid, int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (cpu == kAnyCpu) {
        // With 8 processors this sets bits 0 to 7; CPU_SETSIZE bounds what the set can hold.
        for (int i = 0; i < CpuCount() && i < CPU_SETSIZE; ++i) CPU_SET(i, &set);
    } else {
        CPU_SET(cpu, &set);
    }
    return sched_setaffinity(pid, sizeof set, &set) == 0;
}

// Linux keeps the affinity per thread, so this walks /proc/PID/task, where each folder is named
// after a thread id. If that folder cannot be opened the loop has no rounds and `error` makes the
// result false.
bool SetProcessAffinity(pid_t pid, int cpu) {
    bool all = true;
    std::error_code error;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        const pid_t tid = static_cast<pid_t>(std::atoi(task.path().filename().c_str()));
        // SetAffinity stands first so that && cannot skip the remaining threads after one refusal.
        all = SetAffinity(tid, cpu) && all;
    }
    return all && !error;
}

// The death signal set in the child is tied to the thread that forked it, not to the whole driver,
// so the calling thread must live as long as the child is needed.
std::unique_ptr<Child> Child::Start(const std::vector<std::string>& argv, int cpu,
                                    const std::string& label) {
    std::unique_ptr<Child> child(new Child);
    child->label = label;
    child->outputPath = ScratchFolder() + "/" + std::to_string(++childCounter) + "-" +
                        std::filesystem::path(argv[0]).filename().string() + ".out";
    // Close-on-exec here and on the pipe keeps these descriptors out of other children. One that
    // inherited the pipe's write end would hold it open, and CloseInput() would no longer give
    // this child an end of input. The dup2 copies do not carry the flag, so they survive the exec.
    const int output =
        open(child->outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int pipeFds[2];
    if (output < 0 || pipe2(pipeFds, O_CLOEXEC) != 0) Throw("cannot start " + label);

    // Built before the fork because allocating memory is not async-signal-safe. The pointers lead
    // into `argv`, which stays alive throughout the call.
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    const pid_t pid = fork();
    if (pid < 0) Throw("cannot start " + label + ": fork failed");
    if (pid == 0) {
        // The child: only async-signal-safe calls until exec.
        prctl(PR_SET_PDEATHSIG, SIGKILL);  // ends with the driver, however the driver ends
        // The affinity survives exec and passes to the threads the program creates. A refusal is
        // ignored, and the child then runs unpinned.
        if (cpu != kAnyCpu) {
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(cpu, &set);
            sched_setaffinity(0, sizeof set, &set);
        }
        dup2(pipeFds[0], STDIN_FILENO);
        dup2(output, STDOUT_FILENO);
        dup2(output, STDERR_FILENO);
        // Returns only on failure. The message then lands in the output file, where its "error "
        // prefix lets Result() quote it as the reason.
        execv(args[0], args.data());
        const char message[] = "error cannot run the program\n";
        (void)!write(STDOUT_FILENO, message, sizeof message - 1);
        // Unlike exit, this does not flush the stdio buffers copied from the driver, which would
        // print their contents a second time.
        _exit(127);
    }
    // With the driver's copy of the read end closed, writing to an ended child fails instead of
    // filling a pipe nobody reads.
    close(pipeFds[0]);
    close(output);
    child->pid = pid;
    child->input = pipeFds[1];
    return child;
}

Child::~Child() {
    if (input >= 0) close(input);
    if (!reaped) Kill();
}

std::string Child::Output() const {
    return ReadFile(outputPath);
}

bool Child::Running() {
    if (reaped) return false;
    int status = 0;
    // With WNOHANG the result is 0 while the child runs. Its pid comes back once, when it has
    // ended, so the status has to be stored now.
    const pid_t result = waitpid(pid, &status, WNOHANG);
    if (result == pid) {
        reaped = true;
        // An exit with 3 is kept as 3, an end by a signal as -1.
        exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return false;
    }
    return result == 0;
}

// Counts from the start of the output at each look, so text seen before still counts: to wait for
// a second "ready", pass `times` 2.
void Child::WaitForText(const std::string& text, double seconds, int times) {
    const int64_t deadline = NowNs() + static_cast<int64_t>(seconds * 1e9);
    for (;;) {
        if (Occurrences(Output(), text) >= times) return;
        if (!Running()) {
            // It may have printed the text just before it ended.
            if (Occurrences(Output(), text) >= times) return;
            Throw(label + " ended before it printed \"" + text + "\":\n" + Output());
        }
        if (NowNs() > deadline) {
            Throw(label + " did not print \"" + text + "\" in time:\n" + Output());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// The pipe is blocking: once it is full, this waits until the child reads. A partial write also
// returns false, though part of the line has been sent.
bool Child::Send(const std::string& line) {
    if (input < 0) return false;
    const std::string bytes = line + "\n";
    // The pipe of a child that has ended would raise SIGPIPE; the driver ignores it.
    return write(input, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

void Child::CloseInput() {
    if (input >= 0) close(input);
    // Keeps the destructor from closing the same number again, which may belong to another file by
    // then.
    input = -1;
}

// On a timeout the child goes on running and `status` is left untouched.
bool Child::Wait(double seconds, int* status) {
    const int64_t deadline = NowNs() + static_cast<int64_t>(seconds * 1e9);
    while (Running()) {
        if (NowNs() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (status != nullptr) *status = exitStatus;
    return true;
}

void Child::Kill() {
    if (reaped) return;
    // Until it is reaped, an ended child keeps its pid, so the signal cannot hit an unrelated
    // process.
    kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    reaped = true;
    // Set even if the child had exited by itself just before the signal.
    exitStatus = -1;
}

std::map<std::string, double> Child::Result(double seconds) {
    int status = 0;
    if (!Wait(seconds, &status)) {
        Kill();
        Throw(label + " did not finish in time:\n" + Output());
    }
    const std::string output = Output();
    // The last match counts, so earlier result lines are passed over.
    const size_t at = output.rfind("result ");
    if (status != 0 || at == std::string::npos) {
        // Its own word for it, on the first line (tables show only that).
        const size_t error = output.rfind("error ");
        const std::string why = error == std::string::npos
                                    ? ""
                                    : output.substr(error, output.find('\n', error) - error);
        Throw(label + " failed (status " + std::to_string(status) + "): " + why + "\n" + output);
    }
    std::map<std::string, double> fields;
    // 7 is the length of "result ". For "result a=1 b=2" and a newline at 14, the count is 14 - 0
    // - 7 = 7, which gives "a=1 b=2". Without a newline the count is huge and substr stops at the
    // end.
    std::istringstream line(output.substr(at + 7, output.find('\n', at) - at - 7));
    std::string field;
    while (line >> field) {
        const size_t equals = field.find('=');
        if (equals == std::string::npos) continue;
        // A value that is not a number becomes 0, and a repeated field keeps its last value.
        fields[field.substr(0, equals)] = std::strtod(field.c_str() + equals + 1, nullptr);
    }
    return fields;
}

// The clock covers all threads of the process. It has to be read before the process is reaped;
// after that this throws.
double CpuSeconds(pid_t pid) {
    clockid_t clock;
    timespec t;
    if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &t) != 0) {
        Throw("cannot read the processor time of process " + std::to_string(pid));
    }
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

long long ResidentBytes(pid_t pid, const std::string& field) {
    std::istringstream status(ReadFile("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(status, line)) {
        // The field must start the line and include its colon, since atoll reads right behind it:
        // "VmRSS:  2048 kB" gives 2048 * 1024 = 2097152.
        if (line.rfind(field, 0) == 0) return std::atoll(line.c_str() + field.size()) * 1024;
    }
    return -1;
}

}  // namespace bench
