// Child processes for tests on Linux: posix_spawn with pipes, a reader thread for the output, a
// pidfd to wait for the end with a limit, and the process's CPU-time clock.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <thread>

#include "tests/support/process.h"

extern char** environ;

namespace test {
namespace {

// Through syscall(): the glibc 2.36 header <sys/pidfd.h> lacks extern "C" for C++.
int PidfdOpen(pid_t pid) {
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}
void PidfdKill(int pidfd, int signalNumber = SIGKILL) {
    syscall(SYS_pidfd_send_signal, pidfd, signalNumber, nullptr, 0);
}

void CloseFd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

class LinuxChildProcess final : public ChildProcess {
  public:
    LinuxChildProcess(pid_t pid, int pidfd, int input, int output, int stop)
        : pid_(pid), pidfd_(pidfd), input_(input), output_(output), stop_(stop) {
        reader_ = std::thread([this] { ReadOutput(); });
    }

    ~LinuxChildProcess() override {
        CloseInput();
        if (!reaped_) {
            Kill();
            int raw = 0;
            while (waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
            }
        }
        // The reader may still wait for output of a grandchild that holds the pipe: stop it.
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = write(stop_, &one, sizeof one);
        reader_.join();
        CloseFd(output_);
        CloseFd(stop_);
        CloseFd(pidfd_);
    }

    void WriteInput(const std::string& bytes) override {
        size_t done = 0;
        while (input_ >= 0 && done < bytes.size()) {
            const ssize_t n = write(input_, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;  // EPIPE: the child is gone (SIGPIPE is ignored in tests)
            done += static_cast<size_t>(n);
        }
    }

    void CloseInput() override { CloseFd(input_); }

    std::string Output() override {
        std::lock_guard<std::mutex> lock(mutex_);
        return text_;
    }

    bool WaitForOutput(const std::string& text, uint32_t milliseconds) override {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, std::chrono::milliseconds(milliseconds),
                          [&] { return text_.find(text) != std::string::npos || ended_; });
        return text_.find(text) != std::string::npos;
    }

    bool Wait(uint32_t milliseconds, int* exitStatus) override {
        if (!reaped_) {
            const auto deadline =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
            for (;;) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                      deadline - std::chrono::steady_clock::now())
                                      .count();
                pollfd process = {pidfd_, POLLIN, 0};
                const int ready = poll(
                    &process, 1,
                    static_cast<int>(std::max<long long>(0, std::min<long long>(left, INT_MAX))));
                if (ready > 0) break;
                if (ready < 0 && errno == EINTR) continue;
                if (ready < 0) ADD_FAILURE() << "poll on the pidfd: " << std::strerror(errno);
                return false;
            }
            int raw = 0;
            rusage usage = {};
            while (wait4(pid_, &raw, 0, &usage) < 0) {
                if (errno != EINTR) {
                    ADD_FAILURE() << "wait4: " << std::strerror(errno);
                    return false;
                }
            }
            reaped_ = true;
            cpuSeconds_ = Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
            // The low 8 bits of the exit status; a process ended by a signal reads 128 + signal,
            // as in the shell.
            status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            // What the child printed before it ended is in the pipe: let the reader take it all,
            // so that Output() is complete (bounded, a grandchild may keep the pipe open).
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait_for(lock, std::chrono::seconds(5), [&] { return ended_; });
        }
        if (exitStatus != nullptr) *exitStatus = status_;
        return true;
    }

    void Kill() override { Signal(SIGKILL); }

    pid_t Pid() const { return pid_; }

    void Signal(int signalNumber) {
        // Through the pidfd: a pid that was reaped and reused can never be hit.
        if (!reaped_) PidfdKill(pidfd_, signalNumber);
    }

    double CpuSeconds() override {
        if (reaped_) return cpuSeconds_;
        // The process's CPU-time clock, while it runs (or is a zombie not yet reaped).
        clockid_t clock;
        timespec used;
        if (clock_getcpuclockid(pid_, &clock) != 0 || clock_gettime(clock, &used) != 0) {
            return cpuSeconds_;
        }
        return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
    }

  private:
    static double Seconds(const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    }

    void ReadOutput() {
        char buffer[4096];
        for (;;) {
            pollfd fds[2] = {{output_, POLLIN, 0}, {stop_, POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (fds[1].revents != 0) break;
            const ssize_t n = read(output_, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            std::lock_guard<std::mutex> lock(mutex_);
            text_.append(buffer, static_cast<size_t>(n));
            changed_.notify_all();
        }
        std::lock_guard<std::mutex> lock(mutex_);
        ended_ = true;
        changed_.notify_all();
    }

    pid_t pid_;
    int pidfd_;
    int input_;
    int output_;
    int stop_;
    bool reaped_ = false;
    int status_ = -1;
    double cpuSeconds_ = 0;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string text_;
    bool ended_ = false;
};

std::string SelfPathOrEmpty() {
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::Start(const std::string& program,
                                                  const std::vector<std::string>& args) {
    // A write to a child that has ended must fail with EPIPE, not end the test with SIGPIPE.
    static const bool sigpipeIgnored = signal(SIGPIPE, SIG_IGN) != SIG_ERR;
    (void)sigpipeIgnored;

    int input[2] = {-1, -1};
    int output[2] = {-1, -1};
    int stop = -1;
    // O_CLOEXEC on every end: a child started at the same time by another thread must not
    // inherit them (it would keep this child's pipes open).
    if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0 ||
        (stop = eventfd(0, EFD_CLOEXEC)) < 0) {
        ADD_FAILURE() << "cannot make pipes for " << program << ": " << std::strerror(errno);
        for (int* fd : {&input[0], &input[1], &output[0], &output[1]}) CloseFd(*fd);
        return nullptr;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // An ignored signal stays ignored across exec: give the child the default SIGPIPE back, and
    // an empty signal mask whatever thread starts it.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    sigset_t empty;
    sigemptyset(&empty);
    posix_spawnattr_setsigmask(&attributes, &empty);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    const int error =
        posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    CloseFd(input[0]);
    CloseFd(output[1]);
    if (error != 0) {
        ADD_FAILURE() << "cannot start " << program << ": " << std::strerror(error);
        CloseFd(input[1]);
        CloseFd(output[0]);
        CloseFd(stop);
        return nullptr;
    }
    const int pidfd = PidfdOpen(pid);
    if (pidfd < 0) {
        ADD_FAILURE() << "pidfd_open: " << std::strerror(errno);
        kill(pid, SIGKILL);
        int raw = 0;
        waitpid(pid, &raw, 0);
        CloseFd(input[1]);
        CloseFd(output[0]);
        CloseFd(stop);
        return nullptr;
    }
    return std::make_unique<LinuxChildProcess>(pid, pidfd, input[1], output[0], stop);
}

bool MayOverrideFileModes() {
    // The effective capabilities, in hex, on the line "CapEff:"; CAP_DAC_OVERRIDE is bit 1.
    FILE* status = std::fopen("/proc/self/status", "r");
    if (status == nullptr) return geteuid() == 0;
    char line[256];
    unsigned long long effective = 0;
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::sscanf(line, "CapEff: %llx", &effective) == 1) break;
    }
    std::fclose(status);
    return (effective & (1ull << 1)) != 0;
}

void SendSignal(ChildProcess& process, int signalNumber) {
    static_cast<LinuxChildProcess&>(process).Signal(signalNumber);
}

void Hold(ChildProcess& process, bool held) {
    SendSignal(process, held ? SIGSTOP : SIGCONT);
}

std::vector<int> OpenDescriptors() {
    std::vector<int> open;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return open;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const int fd = std::atoi(entry->d_name);
        if (fd != dirfd(dir)) open.push_back(fd);  // the listing's own descriptor
    }
    closedir(dir);
    std::sort(open.begin(), open.end());
    return open;
}

int ProcessId(ChildProcess& process) {
    return static_cast<LinuxChildProcess&>(process).Pid();
}

std::string ProgramPath(const std::string& name) {
    const std::string self = SelfPathOrEmpty();
    return self.substr(0, self.rfind('/') + 1) + name;
}

std::string SelfPath() {
    return SelfPathOrEmpty();
}

}  // namespace test
