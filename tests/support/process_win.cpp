// Child processes on Windows: CreateProcessA with anonymous pipes on standard input and on
// standard output and error together, and a thread that collects the output.

#include <windows.h>

#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "tests/support/process.h"

namespace test {

namespace {

// How long to wait for the rest of the output once the process has ended: the pipe stays open
// as long as any process that inherited it runs, so this is bounded.
constexpr auto kOutputDrainLimit = std::chrono::seconds(5);

// Only one process is created at a time: the pipe ends meant for a child are inheritable only
// inside this lock, so that no other child started meanwhile inherits them and keeps the pipes
// open after this child has ended.
std::mutex creationLock;

// Appends `argument` to a command line, quoted so that the C runtime's parser of the child
// gives it back unchanged (backslashes are literal except before a quote).
void AppendArgument(std::string& commandLine, const std::string& argument) {
    if (!commandLine.empty()) commandLine += ' ';
    if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string::npos) {
        commandLine += argument;
        return;
    }
    commandLine += '"';
    for (size_t i = 0;; ++i) {
        size_t backslashes = 0;
        while (i < argument.size() && argument[i] == '\\') {
            ++backslashes;
            ++i;
        }
        if (i == argument.size()) {
            // Doubled, so that the closing quote stays a quote.
            commandLine.append(backslashes * 2, '\\');
            break;
        }
        if (argument[i] == '"') {
            commandLine.append(backslashes * 2 + 1, '\\');
        } else {
            commandLine.append(backslashes, '\\');
        }
        commandLine += argument[i];
    }
    commandLine += '"';
}

std::string ModulePath() {
    std::string path(MAX_PATH, '\0');
    for (;;) {
        const DWORD length =
            ::GetModuleFileNameA(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) return {};
        // A path that does not fit is cut short and fills the whole buffer.
        if (length < path.size()) {
            path.resize(length);
            return path;
        }
        path.resize(path.size() * 2);
    }
}

// What the child printed, shared with the reader thread (which may outlive the process object
// when a grandchild keeps the pipe open).
struct OutputState {
    std::mutex lock;
    std::condition_variable changed;
    std::string text;
    bool ended = false;
};

// Collects the output, with the line ends of a Windows text stream ("\r\n") turned into "\n",
// so that tests compare the same text on both platforms. A "\r" at the end of a chunk is held
// back until the next byte shows whether a "\n" follows.
void ReadOutput(HANDLE pipe, std::shared_ptr<OutputState> output) {
    char buffer[4096];
    bool carriageReturn = false;
    for (;;) {
        DWORD got = 0;
        // Ends with ERROR_BROKEN_PIPE once every writer (the child and whatever inherited its
        // handles) has closed its end.
        if (!::ReadFile(pipe, buffer, sizeof(buffer), &got, nullptr) || got == 0) break;
        std::string text;
        text.reserve(got + 1);
        for (DWORD i = 0; i < got; ++i) {
            if (carriageReturn && buffer[i] != '\n') text += '\r';
            carriageReturn = buffer[i] == '\r';
            if (!carriageReturn) text += buffer[i];
        }
        std::lock_guard<std::mutex> hold(output->lock);
        output->text += text;
        output->changed.notify_all();
    }
    ::CloseHandle(pipe);
    std::lock_guard<std::mutex> hold(output->lock);
    if (carriageReturn) output->text += '\r';
    output->ended = true;
    output->changed.notify_all();
}

class WindowsProcess final : public ChildProcess {
  public:
    WindowsProcess(HANDLE processHandle, HANDLE inputPipe, HANDLE outputPipe)
        : process(processHandle), input(inputPipe), output(std::make_shared<OutputState>()) {
        reader = std::thread(ReadOutput, outputPipe, output);
    }

    ~WindowsProcess() override {
        if (::WaitForSingleObject(process, 0) == WAIT_TIMEOUT) Kill();
        CloseInput();
        if (WaitForOutputEnd(kOutputDrainLimit)) {
            reader.join();
        } else {
            reader.detach();  // a grandchild holds the pipe; the thread ends with it
        }
        ::CloseHandle(process);
    }

    void WriteInput(const std::string& bytes) override {
        size_t done = 0;
        while (input != nullptr && done < bytes.size()) {
            DWORD written = 0;
            // Fails with ERROR_NO_DATA once the child has closed its end or ended.
            if (!::WriteFile(input, bytes.data() + done, static_cast<DWORD>(bytes.size() - done),
                             &written, nullptr)) {
                return;
            }
            done += written;
        }
    }

    void CloseInput() override {
        if (input == nullptr) return;
        ::CloseHandle(input);
        input = nullptr;
    }

    std::string Output() override {
        std::lock_guard<std::mutex> hold(output->lock);
        return output->text;
    }

    bool WaitForOutput(const std::string& text, uint32_t milliseconds) override {
        std::unique_lock<std::mutex> hold(output->lock);
        // Gives up early when the output has ended without the text.
        output->changed.wait_for(hold, std::chrono::milliseconds(milliseconds), [&] {
            return output->text.find(text) != std::string::npos || output->ended;
        });
        return output->text.find(text) != std::string::npos;
    }

    bool Wait(uint32_t milliseconds, int* exitStatus) override {
        if (::WaitForSingleObject(process, milliseconds) != WAIT_OBJECT_0) return false;
        DWORD code = 0;
        ::GetExitCodeProcess(process, &code);
        // All 32 bits: exit(-2) reads back as -2.
        if (exitStatus != nullptr) *exitStatus = static_cast<int>(code);
        // What the process printed last may still be in the pipe; let the reader take it, so
        // that Output() is complete once Wait has returned.
        WaitForOutputEnd(kOutputDrainLimit);
        return true;
    }

    void Kill() override {
        // Asynchronous: wait until the process is really gone, so that what it held (its
        // handles, an owned mutex) is released when this returns.
        if (::TerminateProcess(process, 1)) ::WaitForSingleObject(process, 10000);
    }

    // Suspends or resumes every thread of the process.
    void Hold(bool held) {
        const DWORD id = ::GetProcessId(process);
        HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
        if (snapshot == INVALID_HANDLE_VALUE) return;
        THREADENTRY32 entry = {};
        entry.dwSize = sizeof(entry);
        for (BOOL more = ::Thread32First(snapshot, &entry); more;
             more = ::Thread32Next(snapshot, &entry)) {
            if (entry.th32OwnerProcessID != id) continue;
            HANDLE thread = ::OpenThread(THREAD_SUSPEND_RESUME, FALSE, entry.th32ThreadID);
            if (thread == nullptr) continue;
            if (held) {
                ::SuspendThread(thread);
            } else {
                ::ResumeThread(thread);
            }
            ::CloseHandle(thread);
        }
        ::CloseHandle(snapshot);
    }

    double CpuSeconds() override {
        // The sum over the process's threads: under Wine, GetProcessTimes on another process
        // reports the caller's own times, while GetThreadTimes reads the thread's real ones.
        // Threads that have ended are no longer counted, so the figure is kept from falling;
        // once the process has ended it stays at the last one seen.
        const DWORD id = ::GetProcessId(process);
        HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
        if (snapshot == INVALID_HANDLE_VALUE) return cpuSeconds;
        double sum = 0;
        THREADENTRY32 entry = {};
        entry.dwSize = sizeof(entry);
        for (BOOL more = ::Thread32First(snapshot, &entry); more;
             more = ::Thread32Next(snapshot, &entry)) {
            if (entry.th32OwnerProcessID != id) continue;
            HANDLE thread =
                ::OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ThreadID);
            if (thread == nullptr) continue;
            FILETIME created, ended, kernel, user;
            if (::GetThreadTimes(thread, &created, &ended, &kernel, &user)) {
                sum += Seconds(kernel) + Seconds(user);
            }
            ::CloseHandle(thread);
        }
        ::CloseHandle(snapshot);
        if (sum > cpuSeconds) cpuSeconds = sum;
        return cpuSeconds;
    }

  private:
    // A FILETIME span (100-nanosecond units) in seconds.
    static double Seconds(const FILETIME& t) {
        return static_cast<double>((static_cast<uint64_t>(t.dwHighDateTime) << 32) |
                                   t.dwLowDateTime) /
               1e7;
    }

    bool WaitForOutputEnd(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> hold(output->lock);
        return output->changed.wait_for(hold, limit, [&] { return output->ended; });
    }

    HANDLE process;
    HANDLE input;
    std::shared_ptr<OutputState> output;
    std::thread reader;
    double cpuSeconds = 0;
};

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::Start(const std::string& program,
                                                  const std::vector<std::string>& args) {
    std::string commandLine;
    AppendArgument(commandLine, program);
    for (const std::string& argument : args) AppendArgument(commandLine, argument);

    std::lock_guard<std::mutex> hold(creationLock);
    SECURITY_ATTRIBUTES inheritable = {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE inputRead = nullptr, inputWrite = nullptr, outputRead = nullptr, outputWrite = nullptr;
    if (!::CreatePipe(&inputRead, &inputWrite, &inheritable, 0)) {
        ADD_FAILURE() << "CreatePipe failed: " << ::GetLastError();
        return nullptr;
    }
    if (!::CreatePipe(&outputRead, &outputWrite, &inheritable, 0)) {
        ADD_FAILURE() << "CreatePipe failed: " << ::GetLastError();
        ::CloseHandle(inputRead);
        ::CloseHandle(inputWrite);
        return nullptr;
    }
    // The child gets only its own ends.
    ::SetHandleInformation(inputWrite, HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(outputRead, HANDLE_FLAG_INHERIT, 0);

    STARTUPINFOA startup = {};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = inputRead;
    startup.hStdOutput = outputWrite;
    startup.hStdError = outputWrite;
    PROCESS_INFORMATION info = {};
    // No application name: the program is the first word of the command line, so that a name
    // without ".exe" is found as well.
    // Under load Wine now and then fails a process start with ERROR_INTERNAL_ERROR (1359) and
    // succeeds when asked again; a few tries keep that from failing a test.
    BOOL started = FALSE;
    DWORD error = 0;
    for (int attempt = 0; attempt < 5; ++attempt) {
        started = ::CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                   nullptr, &startup, &info);
        error = ::GetLastError();
        if (started || error != ERROR_INTERNAL_ERROR) break;
        ::Sleep(100);
    }
    // The child holds its ends now; ours must go, or the output pipe never reports its end.
    ::CloseHandle(inputRead);
    ::CloseHandle(outputWrite);
    if (!started) {
        ADD_FAILURE() << "cannot start " << commandLine << ": error " << error;
        ::CloseHandle(inputWrite);
        ::CloseHandle(outputRead);
        return nullptr;
    }
    ::CloseHandle(info.hThread);
    return std::make_unique<WindowsProcess>(info.hProcess, inputWrite, outputRead);
}

void Hold(ChildProcess& process, bool held) {
    static_cast<WindowsProcess&>(process).Hold(held);
}

std::string ProgramPath(const std::string& name) {
    std::string path = ModulePath();
    const size_t slash = path.find_last_of("\\/");
    path.resize(slash == std::string::npos ? 0 : slash + 1);
    return path + name + ".exe";
}

std::string SelfPath() {
    return ModulePath();
}

bool MayOverrideFileModes() {
    return false;
}

}  // namespace test
