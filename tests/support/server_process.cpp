#include "tests/support/server_process.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "client/current_generation.h"
#include "platform/clock.h"
#include "platform/kernel.h"
#include "wire/call_block.h"
#include "wire/generation.h"

namespace test {

namespace {

// The end of a long output, enough to show why a server failed without flooding the log.
std::string Tail(const std::string& output) {
    constexpr size_t kShown = 4000;
    return output.size() > kShown ? "...\n" + output.substr(output.size() - kShown) : output;
}

}  // namespace

std::string Text(ChildProcess& process) {
    std::string text = process.Output();
    // After an erase `at` stands on the "\n", so the search goes on behind the removed "\r" and a
    // "\r\r\n" keeps one "\r".
    size_t at = 0;
    while ((at = text.find("\r\n", at)) != std::string::npos) text.erase(at, 1);
    return text;
}

size_t Count(const std::string& output, const std::string& text) {
    size_t count = 0;
    // Occurrences do not overlap: "aa" is found twice in "aaaa". The search advances by the length
    // of `text`, which must therefore not be empty.
    for (size_t at = output.find(text); at != std::string::npos;
         at = output.find(text, at + text.size())) {
        ++count;
    }
    return count;
}

size_t Count(ChildProcess& process, const std::string& text) {
    return Count(Text(process), text);
}

bool WaitForCount(ChildProcess& process, const std::string& text, size_t times,
                  uint32_t milliseconds) {
    const platform::SteadyClock::time_point start = platform::SteadyClock::now();
    // Counts from the start of the output, so text printed before the call counts too; to wait for
    // a second occurrence, pass 2.
    while (Count(process, text) < times) {
        if (platform::SteadyClock::now() - start > std::chrono::milliseconds(milliseconds))
            return false;
        platform::Sleep(10);
    }
    return true;
}

bool WaitForText(ChildProcess& process, const std::string& text, uint32_t milliseconds) {
    return WaitForCount(process, text, 1, milliseconds);
}

bool KillAndWait(ChildProcess& process) {
    process.Kill();
    int status = 0;
    return process.Wait(kLongMs, &status);
}

std::string PublishedName(const std::string& suffix) {
    const std::optional<uint32_t> generation = client::CurrentGeneration(lib::kServerName);
    // The failure does not end the function: a name is still returned, made with generation 0.
    if (!generation) ADD_FAILURE() << "no server names a generation";
    return lib::GenerationName(lib::kServerName + suffix, generation.value_or(0));
}

bool CallBlockLetGo(uint32_t milliseconds) {
    const platform::SteadyClock::time_point start = platform::SteadyClock::now();
    for (platform::Handle mapping; (mapping = platform::OpenMappingObject(lib::kServerName));) {
        // A successful open is itself a handle to the mapping; kept, it would hold the block alive
        // and the loop could never see it gone.
        platform::CloseHandle(mapping);
        if (platform::SteadyClock::now() - start > std::chrono::milliseconds(milliseconds))
            return false;
        platform::Sleep(10);
    }
    return true;
}

std::unique_ptr<ChildProcess> StartServer(const std::vector<std::string>& args) {
    auto server = ChildProcess::Start(ProgramPath("quorvel-server"), args);
    if (server && !WaitForText(*server, kRunning)) {
        ADD_FAILURE() << "the server did not say that it runs:\n" << Tail(Text(*server));
        return nullptr;
    }
    return server;
}

std::string WithPriority(int priority, const std::string& lines) {
    const std::string prefix = "<" + std::to_string(priority) + ">";
    std::string out;
    for (size_t at = 0; at < lines.size();) {
        const size_t end = std::min(lines.find('\n', at), lines.size() - 1) + 1;
        out += prefix + lines.substr(at, end - at);
        at = end;
    }
    return out;
}

void ExpectStaysIdle(ChildProcess& process) {
    const double cpuBefore = process.CpuSeconds();
    const uint64_t start = platform::MonotonicMicroseconds();
    platform::Sleep(3000);
    const double cpu = process.CpuSeconds() - cpuBefore;
    // Measured rather than taken as 3 s, since a sleep can overrun on a busy machine; at 3.0 s the
    // limit is 0.3 s of processor time.
    const double wall = static_cast<double>(platform::MonotonicMicroseconds() - start) / 1e6;
    EXPECT_LT(cpu, 0.1 * wall) << cpu << " s of processor time in " << wall << " s";
}

void QuitServer(ChildProcess& server, const std::string& key) {
    server.WriteInput(key);
    int status = -1;
    if (!server.Wait(kLongMs, &status)) {
        ADD_FAILURE() << "the server did not end on " << key << ":\n" << Tail(Text(server));
        server.Kill();
        return;
    }
    // Read only after Wait succeeded, so that error lines printed during shutdown are searched as
    // well.
    const std::string output = Text(server);
    EXPECT_EQ(status, 0) << Tail(output);
    EXPECT_EQ(output.find("Critical Error"), std::string::npos) << Tail(output);
    EXPECT_EQ(output.find("Unexpected error"), std::string::npos) << Tail(output);
}

Outcome RunProgram(const std::string& name, const std::vector<std::string>& args) {
    Outcome outcome;
    auto process = ChildProcess::Start(ProgramPath(name), args);
    if (!process) return outcome;
    process->CloseInput();
    if (!process->Wait(kLongMs, &outcome.status)) {
        ADD_FAILURE() << name << " did not end";
        process->Kill();
    }
    outcome.output = Text(*process);
    return outcome;
}

}  // namespace test
