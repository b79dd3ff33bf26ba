// Fuzz target over the remote-function dispatch: an arbitrary function id and argument block,
// served the way the call server serves a call, against the real port tables, through the call
// block or in a lane (whose binding rules then apply; the lanes' objects have a name of this
// process's own).
//
// Every port the fuzzer may open is one of a few pseudo-terminals made here, whose other ends a
// thread keeps draining (so writes and probes never block on a full buffer). Names that are not
// one of them are rewritten to one of them, except names without a NUL, which stay as they are
// to exercise their refusal. Time-outs are replaced by a few small or invalid values, so that no
// call waits long; clamping of large ones is covered by the unit tests.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "functions/remote_functions.h"
#include "functions/server_lanes.h"
#include "host/server_host.h"
#include "ipc/lanes_publisher.h"
#include "wire/args.h"

namespace {

constexpr int kDevices = 3;
std::vector<std::string> devicePaths;
std::vector<int> masters;
alignas(8) unsigned char area[sizeof(WriteBlockArgs)];
// The tables and wait set the functions work on, as the server has them (no call server runs).
ServerHost host;
RemoteFunctionList functions;
OwningPtr<lib::LanesPublisher> lanesObjects;
OwningPtr<ServerLanes> lanes;

void Drain() {
    std::vector<pollfd> fds;
    for (int fd : masters) fds.push_back({fd, POLLIN, 0});
    unsigned char buffer[4096];
    for (;;) {
        if (poll(fds.data(), fds.size(), -1) < 0) continue;
        for (pollfd& p : fds) {
            if (p.revents & POLLIN) {
                [[maybe_unused]] ssize_t n = read(p.fd, buffer, sizeof buffer);
            }
        }
    }
}

void ConfineName(char* name, uint8_t choice) {
    if (std::memchr(name, 0, kPortNameSize) == nullptr) return;  // refused as it is
    for (const std::string& path : devicePaths) {
        if (strcasecmp(name, path.c_str()) == 0) return;
    }
    const std::string& path = devicePaths[choice % kDevices];
    std::memset(name, 0, kPortNameSize);
    std::memcpy(name, path.data(), path.size());
}

float SmallTimeout(uint8_t choice) {
    constexpr float kChoices[] = {0.0f, 0.001f, -1.0f, NAN, 0.003f, -0.0f};
    return kChoices[choice % (sizeof kChoices / sizeof kChoices[0])];
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    for (int i = 0; i < kDevices; ++i) {
        int master = -1, slave = -1;
        char path[128];
        if (openpty(&master, &slave, path, nullptr, nullptr) != 0) {
            std::perror("openpty");
            std::abort();
        }
        termios raw;
        tcgetattr(slave, &raw);
        cfmakeraw(&raw);
        tcsetattr(slave, TCSANOW, &raw);
        close(slave);  // the server opens the slave by its path, exclusively
        masters.push_back(master);
        devicePaths.push_back(path);
    }
    std::thread(Drain).detach();
    functions = RemoteFunctions(host.tables);
    lanesObjects = lib::LanesPublisher::Create("quorvel-fuzz-" + std::to_string(getpid()), 1);
    lanes = OwningPtr<ServerLanes>(new ServerLanes(*lanesObjects, host.tables));
    host.tables.lanes = lanes.Get();
    std::freopen("/dev/null", "w", stdout);  // the server's console lines
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint32_t id = data[0] % 13;  // 0 and 12 are not registered
    const uint8_t choice = data[1];
    std::memset(area, 0, sizeof area);
    std::memcpy(area, data + 2, std::min(size - 2, sizeof area));

    switch (static_cast<FunctionId>(id)) {
        case FunctionId::Connect:
            ConfineName(reinterpret_cast<ConnectArgs*>(area)->portName, choice);
            break;
        case FunctionId::Read:
            reinterpret_cast<ReadArgs*>(area)->timeout = SmallTimeout(choice);
            break;
        case FunctionId::Probe:
            reinterpret_cast<ProbeArgs*>(area)->timeout = SmallTimeout(choice);
            break;
        default:
            break;
    }

    // In a lane when the choice says so; now and then the owners are looked at (nobody holds
    // them here: every bound lane is freed).
    if (choice & 0x80) host.tables.callLane = (choice >> 3) % lib::kLaneCount;
    if ((choice & 0x07) == 0x07) lanes->SweepOwners();

    // Served as the call server serves a call: an unknown id or a handler that throws is a
    // failed call, and the next one goes on.
    for (const lib::IPCFunction& function : functions) {
        if (function.id != id) continue;
        try {
            function.handler(function.context, area);
        } catch (...) {
        }
    }
    host.tables.callLane.reset();
    // The main loop's part: started writes move on.
    PumpAllOutputs(host.portTable);
    return 0;
}
