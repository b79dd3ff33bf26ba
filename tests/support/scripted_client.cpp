/*
 * Runs a line protocol over a child's standard input and output: AnswerScript loops in the child,
 * while ScriptedClient drives it from the test. Post gives each command a fresh tag, and Await
 * searches everything printed so far for that tag, so replies can be awaited in any order. Start
 * hands out a client only after the child printed "open 0".
 */
#include "tests/support/scripted_client.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <iostream>
#include <sstream>

#include "platform/clock.h"

namespace test {

void AnswerScript(int opened,
                  const std::function<std::string(const std::string&, std::istream&)>& execute) {
    std::printf("open %d\n", opened);
    // Standard output to a pipe is buffered in blocks; unflushed, this line would stay in the
    // child while the test waits for it.
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::istringstream in(line);
        std::string tag;
        std::string command;
        in >> tag >> command;
        const std::string reply = command == "quit" ? "bye" : execute(command, in);
        std::printf("%s %s\n", tag.c_str(), reply.c_str());
        std::fflush(stdout);
        if (command == "quit") break;
    }
}

std::unique_ptr<ScriptedClient> ScriptedClient::Start(const std::string& mode) {
    auto process = ChildProcess::Start(SelfPath(), {"--child", mode});
    if (!process) return nullptr;
    if (!WaitForText(*process, "open 0\n")) {
        ADD_FAILURE() << "the client process did not open its way to the server: "
                      << Text(*process);
        return nullptr;
    }
    return std::unique_ptr<ScriptedClient>(new ScriptedClient(std::move(process)));
}

std::string ScriptedClient::Post(const std::string& command) {
    // Appended piece by piece: GCC 12 at -O3 warns (-Wrestrict, wrongly) about "<" + string.
    std::string tag = "<";
    tag += std::to_string(++sent);
    tag += '>';
    process->WriteInput(tag + " " + command + "\n");
    return tag;
}

std::string ScriptedClient::Await(const std::string& tag, uint32_t milliseconds) {
    const std::string start = tag + " ";
    const platform::SteadyClock::time_point begun = platform::SteadyClock::now();
    for (;;) {
        const std::string output = Text(*process);
        // With tag "<3>" and output "open 0\n<3> ok\n", `at` is 7 and `end` 13, which leaves the
        // two characters "ok". A reply still lacking its newline counts as not yet there.
        const size_t at = output.find(start);
        const size_t end = at == std::string::npos ? at : output.find('\n', at);
        if (end != std::string::npos) {
            return output.substr(at + start.size(), end - at - start.size());
        }
        // Checked after the search, so even a limit of 0 looks once.
        if (platform::SteadyClock::now() - begun > std::chrono::milliseconds(milliseconds)) {
            ADD_FAILURE() << "no reply to " << tag << "; the client printed:\n" << output;
            return {};
        }
        platform::Sleep(10);
    }
}

void ScriptedClient::Quit() {
    EXPECT_EQ(Ask("quit"), "bye");
    int status = -1;
    EXPECT_TRUE(process->Wait(kLongMs, &status));
    EXPECT_EQ(status, 0);
}

}  // namespace test
