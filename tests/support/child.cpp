// The registry of child modes of a test executable.

#include "tests/support/child.h"

#include <cstdio>
#include <cstdlib>
#include <map>

namespace test {
namespace {

// Filled by static initialisers of the test files, so built on first use.
std::map<std::string, ChildMain>& Modes() {
    static std::map<std::string, ChildMain> modes;
    return modes;
}

}  // namespace

bool RegisterChild(const char* name, ChildMain main) {
    if (!Modes().emplace(name, main).second) {
        std::fprintf(stderr, "child mode \"%s\" is registered twice\n", name);
        std::abort();
    }
    return true;
}

int RunChild(const std::string& name, const std::vector<std::string>& args) {
    const auto found = Modes().find(name);
    if (found == Modes().end()) {
        std::fprintf(stderr, "no child mode \"%s\"\n", name.c_str());
        return 125;
    }
    const int status = found->second(args);
    std::fflush(stdout);
    std::fflush(stderr);
    return status;
}

}  // namespace test
