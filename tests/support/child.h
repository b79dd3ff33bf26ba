#pragma once
// Tests that need a second process re-run their own executable in a child mode:
//   QUORVEL_CHILD(name) { ...; return exitStatus; }
// registers a mode; test::ChildProcess::Start(test::SelfPath(), {"--child", "name", args...})
// runs it. The shared main() (test_main.cpp) dispatches on "--child" before any test runs.

#include <string>
#include <vector>

namespace test {

using ChildMain = int (*)(const std::vector<std::string>& args);
bool RegisterChild(const char* name, ChildMain main);
// Runs the registered mode `name` and returns its exit status (used by the shared main()).
int RunChild(const std::string& name, const std::vector<std::string>& args);

}  // namespace test

#define QUORVEL_CHILD(name)                                                                   \
    static int ChildMain_##name(const std::vector<std::string>& args);                        \
    static const bool childRegistered_##name = test::RegisterChild(#name, &ChildMain_##name); \
    static int ChildMain_##name([[maybe_unused]] const std::vector<std::string>& args)
