// The client library against call servers of the tests' own: a lib::IPCServer under a name of
// each test's own, in this process or in a child process, with stand-ins for the six remote
// functions that record what they were given and answer from it. Several client processes call
// at once, callers and servers are killed at awkward points, and each time every call must get
// its own answer or a clear error, never a hang.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/quorvel.h"
#include "client/quorvel.hpp"
#include "client/quorvel_internal.h"
#include "ipc/ipc_server.h"
#include "platform/clock.h"
#include "platform/kernel.h"
#include "tests/support/child.h"
#include "tests/support/process.h"
#include "tests/support/server_process.h"
#include "tests/support/unique_name.h"
#include "wire/args.h"
#include "wire/call_block.h"

namespace {

// Upper limit, in milliseconds, for waits that should end much sooner. A test that gets anywhere
// near a minute is hanging, so the limit turns a hang into a failure without being tight enough to
// trip on a slow machine.
constexpr uint32_t kLongMs = 60000;

// Puts one prefix on the names used here. Server and client meet through kernel objects found by
// name, so two tests sharing a name could reach each other's server.
std::string UniqueName(const char* what) {
    return test::UniqueName("quorvel-client-test", what);
}

// --- Stand-ins for the six remote functions -----------------------------------------------------
// They answer from their inputs, so that each caller can tell its own answer from another's:
// - Connect to "port-K" gives handle K; "refuse" is refused (connected 0), "throw" throws,
//   "bad-handle" answers with handle 42.
// - Disconnect of handle 7 throws, of handle 6 answers done 0.
// - Read gives the frame [8, 0x21, handle, the 4 bytes of the time-out, serial]; handle 5 has
//   nothing, handle 6 answers with length 300.
// - Probe waits for its time-out, then answers 1 for odd handles.

struct Seen {
    // Guards the fields below, which the server's thread writes and the test's thread reads. The
    // record is global and is not reset between tests, so a test compares against a count taken
    // earlier or looks right after its own call. A server in a child process fills that process's
    // own copy, which the test cannot see.
    std::mutex mutex;
    std::string portName;
    int32_t baudRate = 0;
    std::vector<unsigned char> written;
    uint32_t head = 0;
    uint32_t tail = 0;
    // Starts at -1 so that a recorded 0 means an empty block really arrived.
    int32_t blockLength = -1;
    std::vector<unsigned char> block;
    int disconnects = 0;
};
Seen seen;
std::atomic<int> callsServed{0};
// True while Probe sleeps. It is of use to a test whose server runs in the same process; for a
// child server the printed "probing" does the same job.
std::atomic<bool> probeRunning{false};
// One counter for the frames of all handles. Its low byte ends each frame, so it wraps from 255 to
// 0.
std::atomic<int> readSerial{0};
bool announceProbes = false;  // the server in a child process tells when a probe has begun

void Connect(void*, void* area) {
    ++callsServed;
    auto* args = static_cast<ConnectArgs*>(area);
    // The search is bounded by the end of the array, so a name that fills it without a terminator
    // is still read within bounds.
    const std::string name(args->portName,
                           std::find(args->portName, std::end(args->portName), '\0'));
    {
        std::lock_guard<std::mutex> lock(seen.mutex);
        seen.portName = name;
        seen.baudRate = args->baudRate;
    }
    // Thrown after the name is recorded and the lock released. The exception does not end the
    // server: the client sees QUORVEL_ERROR_REFUSED and later calls go on working.
    if (name == "throw") throw std::runtime_error("refused");
    if (name == "refuse") {
        args->connected = 0;
        return;
    }
    // The handle is the last character taken as a digit: "port-3" gives '3' - '0' = 3, and so does
    // any other name ending in 3. back() needs a non-empty name, which holds because the client
    // refuses an empty one before calling.
    args->clientHandle = name == "bad-handle" ? 42 : name.back() - '0';
    args->connected = 1;
}

void Disconnect(void*, void* area) {
    ++callsServed;
    auto* args = static_cast<DisconnectArgs*>(area);
    // Handle 7 throws before the count below, while handle 6 is counted although it answers done
    // 0.
    if (args->clientHandle == 7) throw std::runtime_error("not connected");
    std::lock_guard<std::mutex> lock(seen.mutex);
    ++seen.disconnects;
    args->done = args->clientHandle == 6 ? 0 : 1;
}

void Write(void*, void* area) {
    ++callsServed;
    auto* args = static_cast<WriteArgs*>(area);
    std::lock_guard<std::mutex> lock(seen.mutex);
    // assign replaces the earlier bytes, so an empty write leaves an empty vector behind. The
    // count is capped before it is used as a length for the copy.
    seen.written.assign(args->data, args->data + std::min(args->count, kMaxWriteCount));
    args->done = 1;
}

void Read(void*, void* area) {
    ++callsServed;
    auto* args = static_cast<ReadArgs*>(area);
    // Returns before the serial is advanced, so an empty read leaves no gap in the serials.
    if (args->clientHandle == 5) {
        args->received = 0;
        return;
    }
    // Widens the window in which other callers could disturb this call.
    platform::Sleep(1);
    args->packet[0] = 8;
    args->packet[1] = 0x21;
    args->packet[2] = static_cast<unsigned char>(args->clientHandle);
    std::memcpy(&args->packet[3], &args->timeout, sizeof args->timeout);
    args->packet[7] = static_cast<unsigned char>(++readSerial);
    // 300 is more than a frame buffer of 255 bytes can hold, so the client has to reject the
    // answer with QUORVEL_ERROR_PROTOCOL instead of copying that much.
    args->length = args->clientHandle == 6 ? 300 : 8;
    args->received = 1;
}

void WriteBlock(void*, void* area) {
    ++callsServed;
    auto* args = static_cast<WriteBlockArgs*>(area);
    std::lock_guard<std::mutex> lock(seen.mutex);
    seen.head = args->head;
    seen.tail = args->tail;
    seen.blockLength = args->length;
    // The copy is clamped to 0..65536 while blockLength above keeps the raw value, so a wrong
    // length shows up in the record without leading to a read outside the block.
    seen.block.assign(args->data, args->data + std::clamp<int32_t>(args->length, 0, 65536));
    args->done = 1;
}

void Probe(void*, void* area) {
    ++callsServed;
    auto* args = static_cast<ProbeArgs*>(area);
    if (announceProbes) {
        std::printf("probing\n");
        // Output to a pipe is normally held back in a buffer. Without the flush the parent would
        // not see the line before the sleep ends, and could not kill the server in the middle of
        // the probe.
        std::fflush(stdout);
    }
    probeRunning = true;
    // The time-out comes in seconds: 2.0 sleeps 2000 ms. The serving thread is held for that long,
    // so no other call is served meanwhile.
    platform::Sleep(static_cast<uint32_t>(args->timeout * 1000.0f));
    probeRunning = false;
    args->answered = (args->clientHandle % 2) == 1 ? 1 : 0;
}

// ConnectWhy: Connect's answers, and for "refuse" why; "older-K" ends the call with status 3, as
// a server without the function does.
std::atomic<int> connectWhyCalls{0};
void ConnectWhy(void*, void* area) {
    ++connectWhyCalls;
    auto* args = static_cast<ConnectWhyArgs*>(area);
    const std::string name(args->portName,
                           std::find(args->portName, std::end(args->portName), '\0'));
    if (name.rfind("older", 0) == 0) throw std::runtime_error("no such function");
    Connect(nullptr, area);
    if (args->connected == 1) return;
    args->reason = static_cast<uint32_t>(ConnectReason::Busy);
    args->systemError = 16;
    std::memset(args->text, 'x', sizeof args->text);  // no NUL: the library ends it itself
}

// ConnectWith: Connect's answers, and for "lines-port" a port open in lines that refuses every
// other mode; the mode asked for is kept in `connectWithFraming`. "older-K" and "framesonly-K"
// end the call with status 3, as a server without the function does (ConnectWhy connects the
// latter).
std::atomic<int> connectWithCalls{0};
std::atomic<uint32_t> connectWithFraming{99};
void ConnectWith(void*, void* area) {
    ++connectWithCalls;
    auto* args = static_cast<ConnectWithArgs*>(area);
    connectWithFraming = args->framing;
    const std::string name(args->portName,
                           std::find(args->portName, std::end(args->portName), '\0'));
    if (name == "lines-port" && args->framing != static_cast<uint32_t>(Framing::Lines)) {
        args->connected = 0;
        args->reason = static_cast<uint32_t>(ConnectReason::FramingMismatch);
        args->portFraming = static_cast<uint32_t>(Framing::Lines);
        std::snprintf(args->text, sizeof args->text, "open in lines");
        return;
    }
    if (name.rfind("older", 0) == 0 || name.rfind("framesonly", 0) == 0) {
        throw std::runtime_error("no such function");
    }
    Connect(nullptr, area);
    args->portFraming = args->framing;
}

const lib::IPCFunction kConnect{1, Connect, sizeof(ConnectArgs)};
const lib::IPCFunction kConnectWhy{12, ConnectWhy, sizeof(ConnectWhyArgs)};
const lib::IPCFunction kDisconnect{2, Disconnect, sizeof(DisconnectArgs)};
const lib::IPCFunction kWrite{3, Write, sizeof(WriteArgs)};
const lib::IPCFunction kRead{4, Read, sizeof(ReadArgs)};
const lib::IPCFunction kWriteBlock{5, WriteBlock, sizeof(WriteBlockArgs)};
const lib::IPCFunction kProbe{6, Probe, sizeof(ProbeArgs)};
const std::vector<lib::IPCFunction> kAllFunctions = {kConnect, kDisconnect, kWrite,
                                                     kRead,    kWriteBlock, kProbe};

// A call server on a thread of this process, serving until it is destroyed.
class TestServer {
  public:
    // Starts the thread and blocks until it reports whether Start succeeded, so a test can open a
    // client on the next line. The server is created, run and destroyed on that one thread. A
    // failed start is recorded as a test failure but does not throw, so the object still exists
    // and its thread is still joined.
    TestServer(const std::string& name, const std::vector<lib::IPCFunction>& functions) {
        std::promise<bool> started;
        std::future<bool> ready = started.get_future();
        thread = std::thread([this, name, functions, &started] {
            bool told = false;
            try {
                lib::IPCServer server(name.c_str());
                for (const lib::IPCFunction& function : functions) server.AddFunction(function);
                const bool running = server.Start();
                // Set before the promise is fulfilled. If ProcessCall throws later, the handler
                // must not fulfil it a second time: that would throw again inside the handler,
                // leave the thread function and terminate the whole test program.
                told = true;
                started.set_value(running);
                while (running && !stop) server.ProcessCall(std::chrono::milliseconds(10));
            } catch (const std::exception& error) {
                // Needed when the constructor, AddFunction or Start throws: without a value the
                // test's thread would wait in ready.get() for ever.
                if (!told) started.set_value(false);
                ADD_FAILURE() << "test server: " << error.what();
            }
        });
        if (!ready.get()) ADD_FAILURE() << "the test server did not start";
    }
    ~TestServer() {
        // The thread looks at stop between two ProcessCalls, so joining can take as long as the
        // call being served, for instance the rest of a probe.
        stop = true;
        thread.join();
    }

  private:
    std::atomic<bool> stop{false};
    std::thread thread;
};

// A client of the server `name`, closed at the end of the scope.
struct OpenClient {
    // Keeps the result in error instead of asserting, because a constructor cannot end the test.
    // Each test checks it before it uses client; after a failed open client stays null, and the
    // destructor passes that null to quorvel_close.
    explicit OpenClient(const std::string& name) {
        error = quorvel_open_named(name.c_str(), &client);
    }
    ~OpenClient() { quorvel_close(client); }
    quorvel_client* client = nullptr;
    quorvel_error error;
};

// The frame that Read answers for `handle` and `timeout`, up to its serial byte.
bool IsOwnFrame(const unsigned char* frame, size_t length, int32_t handle, float timeout) {
    unsigned char expected[7] = {8, 0x21, static_cast<unsigned char>(handle)};
    std::memcpy(&expected[3], &timeout, sizeof timeout);
    return length == 8 && std::memcmp(frame, expected, sizeof expected) == 0;
}

// --- Child modes
// ----------------------------------------------------------------------------------

// A call server with the stand-ins under the name args[0], until killed.
QUORVEL_CHILD(client_test_server) {
    // Set in this process alone; a TestServer in the parent stays silent.
    announceProbes = true;
    try {
        lib::IPCServer server(args.at(0).c_str());
        for (const lib::IPCFunction& function : kAllFunctions) server.AddFunction(function);
        if (!server.Start()) {
            std::printf("start failed\n");
            return 3;
        }
        // Printed after Start has succeeded, so a parent that has seen the line can open a client
        // without trying repeatedly.
        std::printf("serving\n");
        std::fflush(stdout);
        // There is no way out of the loop but an exception or being killed. Killing is what the
        // tests want here: the server then has no chance to withdraw in order.
        for (;;) server.ProcessCall(std::chrono::milliseconds(50));
    } catch (const std::exception& error) {
        std::printf("server failed: %s\n", error.what());
        return 4;
    }
}

// Connects as "port-K" and makes `count` rounds of read, write and probe, checking every answer.
QUORVEL_CHILD(client_test_caller) {
    const std::string name = args.at(0);
    const int32_t expectedHandle = std::stoi(args.at(1));
    const int rounds = std::stoi(args.at(2));
    quorvel_client* client = nullptr;
    if (quorvel_open_named(name.c_str(), &client) != QUORVEL_OK) return 10;
    int32_t handle = -1;
    const std::string port = "port-" + std::to_string(expectedHandle);
    if (quorvel_connect(client, port.c_str(), 9600, &handle) != QUORVEL_OK) return 11;
    if (handle != expectedHandle) return 12;
    for (int round = 0; round < rounds; ++round) {
        // A time-out no other caller uses, as long as there are fewer than 1000 rounds: handle 2
        // in round 5 sends 2005 / 1024, handle 3 sends 3005 / 1024. Dividing by a power of two
        // keeps these values exact in a float, so neighbouring rounds cannot round to the same
        // bits.
        const float nonce = static_cast<float>(expectedHandle * 1000 + round) / 1024.0f;
        unsigned char frame[QUORVEL_MAX_FRAME];
        size_t length = 0;
        int received = 0;
        if (quorvel_read(client, handle, nonce, frame, sizeof frame, &length, &received) !=
            QUORVEL_OK) {
            return 13;
        }
        if (received != 1 || !IsOwnFrame(frame, length, handle, nonce)) {
            std::printf("round %d: another caller's frame\n", round);
            return 14;
        }
        const unsigned char bytes[2] = {static_cast<unsigned char>(handle),
                                        static_cast<unsigned char>(round)};
        if (quorvel_write(client, handle, bytes, sizeof bytes) != QUORVEL_OK) return 15;
        int answered = -1;
        if (quorvel_probe(client, handle, 0.0f, &answered) != QUORVEL_OK) return 16;
        if (answered != handle % 2) return 17;
    }
    quorvel_close(client);
    std::printf("callers done\n");
    return 0;
}

// Takes the call token of server args[0] and keeps it until killed.
QUORVEL_CHILD(client_test_hold_token) {
    const std::string tokenName = args.at(0) + "::Client";
    // The mutex that clients take in turn before a call, found by its name. It is never released
    // here, so the death of this process is what gives it up, as an abandoned mutex that the next
    // waiter can take.
    platform::Handle token = platform::CreateMutexObject(tokenName.c_str());
    if (token == nullptr || platform::WaitForOne(token, platform::kInfinite) > 0x80) return 10;
    std::printf("holding\n");
    std::fflush(stdout);
    for (;;) platform::Sleep(1000);
}

// Starts a probe of args[1] seconds on handle 1 and is killed while the server runs it.
QUORVEL_CHILD(client_test_slow_call) {
    quorvel_client* client = nullptr;
    if (quorvel_open_named(args.at(0).c_str(), &client) != QUORVEL_OK) return 10;
    int answered = 0;
    quorvel_probe(client, 1, std::stof(args.at(1)), &answered);
    // Reached if the probe returns before the kill; the code differs from that of a failed open.
    return 11;
}

// Runs this same test program again with "--child" and the mode's name, followed by the mode's own
// arguments. The result can be null, so each test checks it before use.
std::unique_ptr<test::ChildProcess> StartChild(const char* mode,
                                               const std::vector<std::string>& args) {
    std::vector<std::string> all = {"--child", mode};
    all.insert(all.end(), args.begin(), args.end());
    return test::ChildProcess::Start(test::SelfPath(), all);
}

// Polls every 5 ms and returns false once the time is over. The condition is tested before the
// clock, so one that becomes true during the last sleep still counts, and one that is already true
// costs no wait.
bool WaitUntil(const std::function<bool()>& condition, uint32_t milliseconds) {
    const platform::SteadyClock::time_point start = platform::SteadyClock::now();
    while (!condition()) {
        if (platform::SteadyClock::now() - start > std::chrono::milliseconds(milliseconds))
            return false;
        platform::Sleep(5);
    }
    return true;
}

// True when no process holds a mapping of `name` any more; the check holds it only for an instant.
bool MappingGone(const std::string& name) {
    return platform::UniqueHandle(platform::OpenMappingObject(name.c_str())) == nullptr;
}

// --- No server -----------------------------------------------------------------------------------

TEST(ClientNoServer, OpenFailsClearlyWhenNoServerRuns) {
    const std::string name = UniqueName("none");
    quorvel_client* client = nullptr;
    EXPECT_EQ(quorvel_open_named(name.c_str(), &client), QUORVEL_ERROR_NO_SERVER);
    EXPECT_EQ(client, nullptr);
    EXPECT_EQ(quorvel_server_running_named(name.c_str()), 0);

    // A server that has made its objects but not yet started is not running either.
    lib::IPCServer starting(name.c_str());
    EXPECT_EQ(quorvel_open_named(name.c_str(), &client), QUORVEL_ERROR_NO_SERVER);
    EXPECT_EQ(quorvel_server_running_named(name.c_str()), 0);
    EXPECT_TRUE(starting.Start());
    EXPECT_EQ(quorvel_server_running_named(name.c_str()), 1);
    OpenClient open(name);
    EXPECT_EQ(open.error, QUORVEL_OK);

    EXPECT_EQ(quorvel_error_text(QUORVEL_ERROR_NO_SERVER), test::NoServerText());
    EXPECT_STREQ(quorvel_error_text(static_cast<quorvel_error>(15)), "unknown error");
}

// --- One client, one server
// -----------------------------------------------------------------------

class ClientCalls : public testing::Test {
  protected:
    // The order of these members matters. The server needs the name and the client needs a started
    // server; destruction runs backwards, so the client closes while its server is still there.
    const std::string name = UniqueName("calls");
    TestServer server{name, kAllFunctions};
    OpenClient open{name};
    quorvel_client* client = open.client;
};

TEST_F(ClientCalls, ArgumentsOutOfRangeAreRefusedBeforeAnyCall) {
    ASSERT_EQ(open.error, QUORVEL_OK);
    int32_t handle = 0;
    unsigned char bytes[QUORVEL_MAX_BLOCK + 1] = {};
    unsigned char frame[QUORVEL_MAX_FRAME];
    size_t length = 0;
    int flag = 0;
    // One character over the limit, as is the array of QUORVEL_MAX_BLOCK + 1 bytes above: the
    // cases probe the first value that is out of range.
    const std::string longName(QUORVEL_MAX_PORT_NAME + 1, 'x');
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Each case spoils an argument of a call that would otherwise be valid. The time-out 4294968 s
    // is 4294968000 ms, just above the 4294967295 that 32 bits hold; it is below 2^24, so a float
    // represents it exactly.
    const struct {
        const char* what;
        std::function<quorvel_error()> call;
    } cases[] = {
        {"open: null name", [&] { return quorvel_open_named(nullptr, &client); }},
        {"open: null result", [&] { return quorvel_open(nullptr); }},
        {"connect: null client", [&] { return quorvel_connect(nullptr, "port-1", 9600, &handle); }},
        {"connect: null name", [&] { return quorvel_connect(client, nullptr, 9600, &handle); }},
        {"connect: empty name", [&] { return quorvel_connect(client, "", 9600, &handle); }},
        {"connect: 64 characters",
         [&] { return quorvel_connect(client, longName.c_str(), 9600, &handle); }},
        {"connect: rate 0", [&] { return quorvel_connect(client, "port-1", 0, &handle); }},
        {"connect: null handle", [&] { return quorvel_connect(client, "port-1", 9600, nullptr); }},
        {"disconnect: handle -1", [&] { return quorvel_disconnect(client, -1); }},
        {"disconnect: handle 8", [&] { return quorvel_disconnect(client, 8); }},
        {"write: 257 bytes", [&] { return quorvel_write(client, 1, bytes, 257); }},
        {"write: null data", [&] { return quorvel_write(client, 1, nullptr, 1); }},
        {"write: handle 8", [&] { return quorvel_write(client, 8, bytes, 1); }},
        {"read: negative time-out",
         [&] { return quorvel_read(client, 1, -0.5f, frame, sizeof frame, &length, &flag); }},
        {"read: NaN", [&] { return quorvel_read(client, 1, nan, frame, 255, &length, &flag); }},
        {"read: infinite",
         [&] { return quorvel_read(client, 1, inf, frame, 255, &length, &flag); }},
        {"read: beyond 32-bit milliseconds",
         [&] { return quorvel_read(client, 1, 4294968.0f, frame, 255, &length, &flag); }},
        {"read: small buffer",
         [&] { return quorvel_read(client, 1, 0.0f, frame, 254, &length, &flag); }},
        {"read: null frame",
         [&] { return quorvel_read(client, 1, 0.0f, nullptr, 255, &length, &flag); }},
        {"read: null length",
         [&] { return quorvel_read(client, 1, 0.0f, frame, 255, nullptr, &flag); }},
        {"read: null flag",
         [&] { return quorvel_read(client, 1, 0.0f, frame, 255, &length, nullptr); }},
        {"block: 65537 bytes",
         [&] { return quorvel_write_block(client, 1, 0, bytes, QUORVEL_MAX_BLOCK + 1, 0); }},
        {"block: null data", [&] { return quorvel_write_block(client, 1, 0, nullptr, 1, 0); }},
        {"probe: NaN", [&] { return quorvel_probe(client, 1, nan, &flag); }},
        {"probe: null flag", [&] { return quorvel_probe(client, 1, 1.0f, nullptr); }},
        {"probe: handle -3", [&] { return quorvel_probe(client, -3, 1.0f, &flag); }},
        {"read many: null client",
         [&] { return quorvel_read_many(nullptr, 1, bytes, 255, 1, &length, &length); }},
        {"read many: handle 8",
         [&] { return quorvel_read_many(client, 8, bytes, 255, 1, &length, &length); }},
        {"read many: null buffer",
         [&] { return quorvel_read_many(client, 1, nullptr, 255, 1, &length, &length); }},
        {"read many: small buffer",
         [&] { return quorvel_read_many(client, 1, bytes, 254, 1, &length, &length); }},
        {"read many: no frames",
         [&] { return quorvel_read_many(client, 1, bytes, 255, 0, &length, &length); }},
        {"read many: null count",
         [&] { return quorvel_read_many(client, 1, bytes, 255, 1, nullptr, &length); }},
        {"read many: null size",
         [&] { return quorvel_read_many(client, 1, bytes, 255, 1, &length, nullptr); }},
    };
    const int servedBefore = callsServed;
    for (const auto& testCase : cases) {
        EXPECT_EQ(testCase.call(), QUORVEL_ERROR_INVALID_ARGUMENT) << testCase.what;
    }
    // The error code alone could also stem from a check made after the call; the unchanged count
    // shows that the server was not reached.
    EXPECT_EQ(callsServed, servedBefore);
    // The first case hands this pointer to a failing open. Had that cleared it, the later cases
    // would be refused for a null client and prove nothing about their own argument.
    EXPECT_EQ(client, open.client);
}

TEST_F(ClientCalls, EachFunctionCarriesItsArgumentsAndResults) {
    ASSERT_EQ(open.error, QUORVEL_OK);
    int32_t handle = -1;
    const std::string longestName = std::string(QUORVEL_MAX_PORT_NAME - 1, 'p') + "3";
    ASSERT_EQ(quorvel_connect(client, longestName.c_str(), 19200, &handle), QUORVEL_OK);
    EXPECT_EQ(handle, 3);
    {
        std::lock_guard<std::mutex> lock(seen.mutex);
        EXPECT_EQ(seen.portName, longestName);
        EXPECT_EQ(seen.baudRate, 19200);
    }

    const unsigned char bytes[] = {0x02, 0x10, 0x00, 0xFF};
    ASSERT_EQ(quorvel_write(client, handle, bytes, sizeof bytes), QUORVEL_OK);
    // Null data is allowed with a count of 0, but refused with a count of 1. The empty write also
    // wipes the record of the first one, so the check after the third write cannot pass on
    // leftover bytes.
    ASSERT_EQ(quorvel_write(client, handle, nullptr, 0), QUORVEL_OK);
    {
        std::lock_guard<std::mutex> lock(seen.mutex);
        EXPECT_TRUE(seen.written.empty());
    }
    ASSERT_EQ(quorvel_write(client, handle, bytes, sizeof bytes), QUORVEL_OK);
    {
        std::lock_guard<std::mutex> lock(seen.mutex);
        EXPECT_EQ(seen.written, std::vector<unsigned char>(bytes, bytes + sizeof bytes));
    }

    unsigned char frame[QUORVEL_MAX_FRAME];
    // A filler that shows any write beyond the 8 bytes of the frame, checked at frame[8] below.
    std::memset(frame, 0xEE, sizeof frame);
    size_t length = 0;
    int received = 0;
    ASSERT_EQ(quorvel_read(client, handle, 0.25f, frame, sizeof frame, &length, &received),
              QUORVEL_OK);
    EXPECT_EQ(received, 1);
    EXPECT_TRUE(IsOwnFrame(frame, length, handle, 0.25f));
    EXPECT_EQ(frame[8], 0xEE) << "bytes beyond the frame are left alone";

    std::vector<unsigned char> payload(QUORVEL_MAX_BLOCK);
    // The pattern repeats every 256 bytes and no value occurs twice within a period, because 7 is
    // odd. A block that is shifted by a few bytes or cut short therefore does not compare equal.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<unsigned char>(i * 7);
    // The largest block allowed. Head and tail consist of different bytes, so swapping the two or
    // reordering their bytes would be noticed.
    ASSERT_EQ(quorvel_write_block(client, handle, 0x01020304u, payload.data(), payload.size(),
                                  0xA0B0C0D0u),
              QUORVEL_OK);
    {
        std::lock_guard<std::mutex> lock(seen.mutex);
        EXPECT_EQ(seen.head, 0x01020304u);
        EXPECT_EQ(seen.tail, 0xA0B0C0D0u);
        EXPECT_EQ(seen.blockLength, QUORVEL_MAX_BLOCK);
        EXPECT_EQ(seen.block, payload);
    }
    ASSERT_EQ(quorvel_write_block(client, handle, 1, nullptr, 0, 0x120), QUORVEL_OK);
    {
        std::lock_guard<std::mutex> lock(seen.mutex);
        EXPECT_EQ(seen.blockLength, 0);
        EXPECT_EQ(seen.tail, 0x120u);
    }

    int answered = -1;
    ASSERT_EQ(quorvel_probe(client, handle, 0.0f, &answered), QUORVEL_OK);
    EXPECT_EQ(answered, 1);
    ASSERT_EQ(quorvel_probe(client, 2, 0.0f, &answered), QUORVEL_OK);
    EXPECT_EQ(answered, 0);

    EXPECT_EQ(quorvel_disconnect(client, handle), QUORVEL_OK);
}

// This server is of the kind that knows no frames signals: a read with a time-out waits in it
// (see above), and a ReadMany is made of Reads with time-out 0, one per frame.
TEST_F(ClientCalls, ReadManyFromAServerWithoutItReadsFrameByFrame) {
    ASSERT_EQ(open.error, QUORVEL_OK);
    int32_t handle = -1;
    ASSERT_EQ(quorvel_connect(client, "port-3", 9600, &handle), QUORVEL_OK);
    std::vector<unsigned char> buffer(1000, 0xEE);
    size_t frames = 0;
    size_t bytes = 0;
    ASSERT_EQ(quorvel_read_many(client, handle, buffer.data(), buffer.size(), 3, &frames, &bytes),
              QUORVEL_OK);
    EXPECT_EQ(frames, 3u);
    // Three frames of 8 bytes, packed one after the other without gaps.
    EXPECT_EQ(bytes, 24u);
    for (size_t at = 0; at < 24; at += 8) {
        // The first byte of a frame is its length, so it serves as the length argument here. The
        // time-out in the frame must be 0, the value the client uses for these Reads.
        EXPECT_TRUE(IsOwnFrame(&buffer[at], buffer[at], handle, 0.0f));
        if (at > 0) {
            // buffer[at - 1] is the serial of the frame before. Nobody else reads from this
            // server, so the serials follow each other directly; the cast makes 0 follow 255.
            EXPECT_EQ(buffer[at + 7], static_cast<unsigned char>(buffer[at - 1] + 1));
        }
    }
    EXPECT_EQ(buffer[24], 0xEE);

    // Frames are taken while a frame of any length still fits: 300 bytes hold six of these.
    ASSERT_EQ(quorvel_read_many(client, handle, buffer.data(), 300, 10, &frames, &bytes),
              QUORVEL_OK);
    // Room for 255 bytes must remain before each read. After five frames 300 - 40 = 260 bytes are
    // left, so a sixth is taken; after six 300 - 48 = 252 are left, so the client stops although
    // 10 were asked for.
    EXPECT_EQ(frames, 6u);
    EXPECT_EQ(bytes, 48u);

    // Handle 5 never has a frame.
    ASSERT_EQ(quorvel_connect(client, "port-5", 9600, &handle), QUORVEL_OK);
    ASSERT_EQ(quorvel_read_many(client, handle, buffer.data(), buffer.size(), 3, &frames, &bytes),
              QUORVEL_OK);
    // No frame is a success with both counts set to 0, not an error; the 6 and 48 of the call
    // before must be overwritten.
    EXPECT_EQ(frames, 0u);
    EXPECT_EQ(bytes, 0u);
}

TEST_F(ClientCalls, ServerAnswersBecomeErrors) {
    ASSERT_EQ(open.error, QUORVEL_OK);
    int32_t handle = -1;
    unsigned char frame[QUORVEL_MAX_FRAME];
    // Starts at 99, like received below, so that the zeros expected of the empty read at the end
    // must have been stored by a call.
    size_t length = 99;
    int received = 99;
    // The errors keep apart who said no: a thrown exception gives REFUSED, an orderly negative
    // answer gives CONNECT_FAILED or NOT_DONE, and an answer out of range, such as handle 42 or
    // length 300, gives PROTOCOL.
    const struct {
        const char* what;
        std::function<quorvel_error()> call;
        quorvel_error expected;
    } cases[] = {
        {"connect refused", [&] { return quorvel_connect(client, "refuse", 9600, &handle); },
         QUORVEL_ERROR_CONNECT_FAILED},
        {"connect throws", [&] { return quorvel_connect(client, "throw", 9600, &handle); },
         QUORVEL_ERROR_REFUSED},
        {"connect answers handle 42",
         [&] { return quorvel_connect(client, "bad-handle", 9600, &handle); },
         QUORVEL_ERROR_PROTOCOL},
        {"disconnect throws", [&] { return quorvel_disconnect(client, 7); }, QUORVEL_ERROR_REFUSED},
        {"disconnect not done", [&] { return quorvel_disconnect(client, 6); },
         QUORVEL_ERROR_NOT_DONE},
        {"read answers length 300",
         [&] { return quorvel_read(client, 6, 0.0f, frame, sizeof frame, &length, &received); },
         QUORVEL_ERROR_PROTOCOL},
    };
    for (const auto& testCase : cases) {
        EXPECT_EQ(testCase.call(), testCase.expected) << testCase.what;
    }
    // This covers "bad-handle" too: the answer said connected, yet the 42 must not reach the
    // caller.
    EXPECT_EQ(handle, -1) << "no handle is given out by a failed connect";

    EXPECT_EQ(quorvel_read(client, 5, 0.0f, frame, sizeof frame, &length, &received), QUORVEL_OK);
    EXPECT_EQ(received, 0);
    EXPECT_EQ(length, 0u);
    // A refused call leaves the way to the server usable.
    ASSERT_EQ(quorvel_connect(client, "port-4", 9600, &handle), QUORVEL_OK);
    EXPECT_EQ(handle, 4);
}

// quorvel_connect_why passes on the server's reason; a server that refuses ConnectWhy (an older
// one) is asked once, and its connects go through Connect from then on, with reason UNKNOWN.
TEST(ClientReasons, TheServersReasonOrUnknownFromAnOlderServer) {
    const std::string name = UniqueName("reasons");
    std::vector<lib::IPCFunction> functions = kAllFunctions;
    functions.push_back(kConnectWhy);
    TestServer server(name, functions);
    OpenClient open(name);
    ASSERT_EQ(open.error, QUORVEL_OK);
    int32_t handle = -1;
    quorvel_connect_failure why{};
    EXPECT_EQ(quorvel_connect_why(open.client, "refuse", 9600, &handle, &why),
              QUORVEL_ERROR_CONNECT_FAILED);
    EXPECT_EQ(why.reason, QUORVEL_REASON_BUSY);
    EXPECT_EQ(why.system_error, 16);
    EXPECT_EQ(std::string(why.text), std::string(QUORVEL_REASON_TEXT_SIZE - 1, 'x'));
    EXPECT_EQ(quorvel_connect_why(open.client, "port-2", 9600, &handle, &why), QUORVEL_OK);
    EXPECT_EQ(handle, 2);
    EXPECT_EQ(why.reason, QUORVEL_REASON_NONE);
    EXPECT_STREQ(why.text, "");
    EXPECT_EQ(connectWhyCalls, 2);

    // The stand-in refuses "older-3" as a server without ConnectWhy would: Connect connects it.
    EXPECT_EQ(quorvel_connect_why(open.client, "older-3", 9600, &handle, &why), QUORVEL_OK);
    EXPECT_EQ(connectWhyCalls, 3);
    EXPECT_EQ(quorvel_connect_why(open.client, "refuse", 9600, &handle, &why),
              QUORVEL_ERROR_CONNECT_FAILED);
    EXPECT_EQ(why.reason, QUORVEL_REASON_UNKNOWN);
    EXPECT_NE(std::string(why.text).find("does not say why"), std::string::npos) << why.text;
    EXPECT_EQ(connectWhyCalls, 3) << "asked again of a server that refused it";
    EXPECT_STRNE(quorvel_reason_text(QUORVEL_REASON_BUSY), quorvel_reason_text(1234));
}

// quorvel_connect_with names the mode to a server that has ConnectWith; a server without it
// (an older one) is asked once, and serves only frames from then on: a connect in frames goes by
// ConnectWhy, one in another mode fails with FRAMING_MISMATCH without reaching it.
TEST(ClientFraming, TheModeAskedForOrFramesOnlyFromAnOlderServer) {
    const lib::IPCFunction connectWith{14, ConnectWith, sizeof(ConnectWithArgs)};
    const std::string name = UniqueName("framing");
    std::vector<lib::IPCFunction> functions = kAllFunctions;
    functions.push_back(kConnectWhy);
    functions.push_back(connectWith);
    TestServer server(name, functions);
    OpenClient open(name);
    ASSERT_EQ(open.error, QUORVEL_OK);
    int32_t handle = -1;
    quorvel_connect_failure why{};
    quorvel_connect_options options{sizeof options, QUORVEL_FRAMING_LINES, 0, 0};
    EXPECT_EQ(quorvel_connect_with(open.client, "port-1", 9600, &options, &handle, &why),
              QUORVEL_OK);
    EXPECT_EQ(handle, 1);
    EXPECT_EQ(connectWithFraming, static_cast<uint32_t>(Framing::Lines));
    EXPECT_EQ(quorvel_connect_with(open.client, "port-2", 9600, nullptr, &handle, &why),
              QUORVEL_OK);
    EXPECT_EQ(connectWithFraming, static_cast<uint32_t>(Framing::Frames));
    EXPECT_EQ(quorvel_connect(open.client, "port-3", 9600, &handle), QUORVEL_OK);
    EXPECT_EQ(connectWithFraming, static_cast<uint32_t>(Framing::Frames));
    options.framing = QUORVEL_FRAMING_BYTES;
    EXPECT_EQ(quorvel_connect_with(open.client, "lines-port", 9600, &options, &handle, &why),
              QUORVEL_ERROR_CONNECT_FAILED);
    EXPECT_EQ(why.reason, QUORVEL_REASON_FRAMING_MISMATCH);
    EXPECT_STREQ(why.text, "open in lines");
    EXPECT_EQ(connectWithCalls, 4);

    // Options refused before any call.
    const quorvel_connect_options refused[] = {
        {8, QUORVEL_FRAMING_LINES, 0, 0},               // smaller than the first version
        {sizeof options, 3, 0, 0},                      // no such mode
        {sizeof options, -1, 0, 0},                     // no such mode
        {sizeof options, QUORVEL_FRAMING_LINES, 1, 0},  // no flag is defined
    };
    for (const quorvel_connect_options& bad : refused) {
        EXPECT_EQ(quorvel_connect_with(open.client, "port-4", 9600, &bad, &handle, &why),
                  QUORVEL_ERROR_INVALID_ARGUMENT)
            << bad.size << " " << bad.framing << " " << bad.flags;
    }
    EXPECT_EQ(connectWithCalls, 4);

    // "framesonly-5": refused as a server without ConnectWith refuses it; ConnectWhy connects it.
    const int connectWhyBefore = connectWhyCalls;
    EXPECT_EQ(quorvel_connect_why(open.client, "framesonly-5", 9600, &handle, &why), QUORVEL_OK);
    EXPECT_EQ(handle, 5);
    EXPECT_EQ(connectWithCalls, 5);
    EXPECT_EQ(connectWhyCalls, connectWhyBefore + 1);
    options.framing = QUORVEL_FRAMING_LINES;
    EXPECT_EQ(quorvel_connect_with(open.client, "port-6", 9600, &options, &handle, &why),
              QUORVEL_ERROR_CONNECT_FAILED);
    EXPECT_EQ(why.reason, QUORVEL_REASON_FRAMING_MISMATCH);
    EXPECT_NE(std::string(why.text).find("older"), std::string::npos) << why.text;
    EXPECT_NE(std::string(why.text).find("only frames"), std::string::npos) << why.text;
    options.framing = QUORVEL_FRAMING_FRAMES;
    EXPECT_EQ(quorvel_connect_with(open.client, "port-6", 9600, &options, &handle, &why),
              QUORVEL_OK);
    EXPECT_EQ(handle, 6);
    EXPECT_EQ(connectWithCalls, 5) << "asked again of a server that refused it";
    EXPECT_EQ(connectWhyCalls, connectWhyBefore + 2);
}

TEST(ClientBlock, CallsThatDoNotFitTheServerAreRefused) {
    // Connect and Disconnect only: an argument area of 80 bytes, no Probe.
    const std::string name = UniqueName("small");
    TestServer server(name, {kConnect, kDisconnect});
    OpenClient open(name);
    ASSERT_EQ(open.error, QUORVEL_OK);
    const int servedBefore = callsServed;
    unsigned char frame[QUORVEL_MAX_FRAME];
    size_t length = 0;
    int flag = 0;
    EXPECT_EQ(quorvel_read(open.client, 1, 0.0f, frame, sizeof frame, &length, &flag),
              QUORVEL_ERROR_PROTOCOL);
    EXPECT_EQ(quorvel_write_block(open.client, 1, 0, nullptr, 0, 0), QUORVEL_ERROR_PROTOCOL);
    EXPECT_EQ(callsServed, servedBefore) << "a block too large for the server is never written";
    // An id the server does not know is refused by the server.
    EXPECT_EQ(quorvel_probe(open.client, 1, 0.0f, &flag), QUORVEL_ERROR_REFUSED);
    // The refusals before must not have left the call block in use or the token taken.
    EXPECT_EQ(quorvel_disconnect(open.client, 1), QUORVEL_OK);
}

TEST(ClientCpp, PortsDisconnectWhenDestroyedAndErrorsThrow) {
    const std::string name = UniqueName("cpp");
    TestServer server(name, kAllFunctions);
    quorvel_client* client = nullptr;
    ASSERT_EQ(quorvel_open_named(name.c_str(), &client), QUORVEL_OK);
    quorvel::Connection connection(client);
    auto disconnects = [] {
        std::lock_guard<std::mutex> lock(seen.mutex);
        return seen.disconnects;
    };
    const int before = disconnects();
    {
        quorvel::Port port = connection.Connect("port-1", 9600);
        EXPECT_EQ(port.Handle(), 1);
        std::optional<quorvel::Frame> frame = port.Read(0.5f);
        ASSERT_TRUE(frame.has_value());
        EXPECT_EQ(frame->Type(), 0x21);
        EXPECT_EQ(frame->Bytes().size(), 8u);
        EXPECT_EQ(frame->Payload().size(), 6u);
        EXPECT_TRUE(port.Probe(0.0f));
        port.Write({0x02, 0x10});
        {
            std::lock_guard<std::mutex> lock(seen.mutex);
            EXPECT_EQ(seen.written, (std::vector<unsigned char>{0x02, 0x10}));
        }
        const std::vector<unsigned char> payload = {0xAA, 0xBB};
        port.WriteBlock(1, payload, 0x120);
        {
            std::lock_guard<std::mutex> lock(seen.mutex);
            EXPECT_EQ(seen.block, payload);
        }
        quorvel::Port moved = std::move(port);
        EXPECT_FALSE(port.Connected());
        EXPECT_TRUE(moved.Connected());
    }
    EXPECT_EQ(disconnects(), before + 1) << "the moved Port disconnects once";

    quorvel::Port nothing = connection.Connect("port-5", 9600);
    EXPECT_FALSE(nothing.Read(0.0f).has_value());
    nothing.Disconnect();
    EXPECT_FALSE(nothing.Connected());
    EXPECT_EQ(disconnects(), before + 2);

    try {
        connection.Connect("refuse", 9600);
        ADD_FAILURE() << "no exception";
    } catch (const quorvel::Error& error) {
        // The server has no ConnectWhy: it does not say why.
        EXPECT_EQ(error.Code(), QUORVEL_ERROR_CONNECT_FAILED);
        EXPECT_EQ(error.Reason(), QUORVEL_REASON_UNKNOWN);
        EXPECT_NE(std::string(error.what()).find("does not say why"), std::string::npos);
    }
}

// --- Several processes
// ----------------------------------------------------------------------------

TEST(ClientProcesses, CallersAtOnceEachGetTheirOwnAnswers) {
    const std::string name = UniqueName("many");
    TestServer server(name, kAllFunctions);
    std::vector<std::unique_ptr<test::ChildProcess>> callers;
    for (int k = 0; k < 4; ++k) {
        callers.push_back(StartChild("client_test_caller", {name, std::to_string(k), "100"}));
        ASSERT_TRUE(callers.back());
    }
    for (auto& caller : callers) {
        int status = -1;
        // Three minutes, since 4 callers with 100 rounds of 3 calls queue for one server, and each
        // read alone sleeps at least 1 ms there.
        ASSERT_TRUE(caller->Wait(kLongMs * 3, &status)) << caller->Output();
        EXPECT_EQ(status, 0) << caller->Output();
    }
}

TEST(ClientProcesses, TokenOfAKilledHolderIsTakenOver) {
    const std::string name = UniqueName("token");
    TestServer server(name, kAllFunctions);
    OpenClient open(name);
    ASSERT_EQ(open.error, QUORVEL_OK);
    auto holder = StartChild("client_test_hold_token", {name});
    ASSERT_TRUE(holder);
    // The call below must not start before the child owns the token, or it would get through at
    // once and test nothing.
    ASSERT_TRUE(holder->WaitForOutput("holding", kLongMs)) << holder->Output();

    // Runs on a thread of its own so that the test can watch it block. The future's destructor
    // waits for the call, so the references captured here stay valid even if an assertion ends the
    // test early.
    auto call = std::async(std::launch::async, [&] {
        unsigned char frame[QUORVEL_MAX_FRAME];
        size_t length = 0;
        int received = 0;
        const quorvel_error error =
            quorvel_read(open.client, 2, 0.5f, frame, sizeof frame, &length, &received);
        return error == QUORVEL_OK && received == 1 && IsOwnFrame(frame, length, 2, 0.5f);
    });
    // The holder never lets go: the call waits until it dies.
    EXPECT_EQ(call.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    holder->Kill();
    ASSERT_EQ(call.wait_for(std::chrono::milliseconds(kLongMs)), std::future_status::ready);
    EXPECT_TRUE(call.get());

    // The block is free again afterwards.
    const platform::UniqueHandle idle(platform::OpenEventObject((name + lib::kIdleSuffix).c_str()));
    ASSERT_NE(idle, nullptr);
    // A wait of 0 ms merely asks for the state: signalled means that no call occupies the block.
    EXPECT_EQ(platform::WaitForOne(idle.Get(), 0), platform::kWaitSignalled);
}

TEST(ClientProcesses, CallerKilledMidCallDoesNotDisturbTheNextCall) {
    const std::string name = UniqueName("midcall");
    TestServer server(name, kAllFunctions);
    OpenClient open(name);
    ASSERT_EQ(open.error, QUORVEL_OK);
    auto caller = StartChild("client_test_slow_call", {name, "2.0"});
    ASSERT_TRUE(caller);
    // The server is in this process, so the flag can be polled. Killing the caller earlier could
    // hit it before its call had reached the server.
    ASSERT_TRUE(WaitUntil([] { return probeRunning.load(); }, kLongMs));
    caller->Kill();
    int status = 0;
    ASSERT_TRUE(caller->Wait(kLongMs, &status));

    // The server is still busy with the dead caller's probe; this call waits for it to end and
    // then gets its own answer, not the probe's Return.
    unsigned char frame[QUORVEL_MAX_FRAME];
    size_t length = 0;
    int received = 0;
    ASSERT_EQ(quorvel_read(open.client, 4, 0.125f, frame, sizeof frame, &length, &received),
              QUORVEL_OK);
    EXPECT_EQ(received, 1);
    EXPECT_TRUE(IsOwnFrame(frame, length, 4, 0.125f));
    // The server handles calls one after the other on a single thread, so the read can have been
    // answered only after the probe's 2 seconds were over.
    EXPECT_FALSE(probeRunning);
}

TEST(ClientProcesses, ServerGoneEndsTheCallAndANewServerIsFound) {
    const std::string name = UniqueName("gone");
    // A child process, because a server on a thread of this process could not be killed without
    // ending the test.
    auto server = StartChild("client_test_server", {name});
    ASSERT_TRUE(server);
    ASSERT_TRUE(server->WaitForOutput("serving", kLongMs)) << server->Output();
    OpenClient open(name);
    ASSERT_EQ(open.error, QUORVEL_OK);

    auto call = std::async(std::launch::async, [&] {
        int answered = 0;
        return quorvel_probe(open.client, 1, 60.0f, &answered);
    });
    // Makes sure the server dies while it is running the probe, not before it has picked the call
    // up.
    ASSERT_TRUE(server->WaitForOutput("probing", kLongMs)) << server->Output();
    server->Kill();
    ASSERT_EQ(call.wait_for(std::chrono::milliseconds(kLongMs)), std::future_status::ready);
    // SERVER_GONE means that the server stopped under a client that was attached to it. The
    // connect that follows gets NO_SERVER, because by then there is none to be found.
    EXPECT_EQ(call.get(), QUORVEL_ERROR_SERVER_GONE);
    int status = 0;
    ASSERT_TRUE(server->Wait(kLongMs, &status));

    int32_t handle = -1;
    EXPECT_EQ(quorvel_connect(open.client, "port-2", 9600, &handle), QUORVEL_ERROR_NO_SERVER);

    // The client let go of everything of the old server, so a new one can start under the name,
    // and the same client finds it.
    auto second = StartChild("client_test_server", {name});
    ASSERT_TRUE(second);
    ASSERT_TRUE(second->WaitForOutput("serving", kLongMs)) << second->Output();
    // The client was not opened again: a call made after the loss looks for a server under the
    // same name by itself.
    ASSERT_EQ(quorvel_connect(open.client, "port-2", 9600, &handle), QUORVEL_OK);
    EXPECT_EQ(handle, 2);
}

TEST(ClientProcesses, IdleClientsLetGoOfAServerThatEndedSoThatANewOneStarts) {
    const std::string name = UniqueName("idle");
    auto first = StartChild("client_test_server", {name});
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->WaitForOutput("serving", kLongMs)) << first->Output();
    OpenClient calling(name);
    OpenClient quiet(name);  // opens the way and makes no call until the third server
    ASSERT_EQ(calling.error, QUORVEL_OK);
    ASSERT_EQ(quiet.error, QUORVEL_OK);
    int32_t handle = -1;
    ASSERT_EQ(quorvel_connect(calling.client, "port-1", 9600, &handle), QUORVEL_OK);
    platform::Sleep(600);  // the clients sit idle beside the running server...
    // Guards the checks below against passing for the wrong reason: if clients let go of a living
    // server when idle, the mapping's disappearance after the kill would prove nothing.
    EXPECT_FALSE(MappingGone(name)) << "...and keep its call block";

    // Killed outright, the server leaves its call block to the clients that hold it: each lets go
    // by itself, without a call, and a new server starts.
    first->Kill();
    int status = 0;
    ASSERT_TRUE(first->Wait(kLongMs, &status));
    // The name disappears when the last holder has let go, so this needs both clients, including
    // the one that has not made a single call.
    ASSERT_TRUE(WaitUntil([&] { return MappingGone(name); }, kLongMs))
        << "an idle client still holds the call block of the killed server";
    {
        TestServer second(name, kAllFunctions);
        ASSERT_EQ(quorvel_connect(calling.client, "port-2", 9600, &handle), QUORVEL_OK);
        EXPECT_EQ(handle, 2);
        // Ended in order, the server withdraws, and the clients let go of it the same way.
    }
    ASSERT_TRUE(WaitUntil([&] { return MappingGone(name); }, kLongMs))
        << "an idle client still holds the call block of the ended server";

    auto third = StartChild("client_test_server", {name});
    ASSERT_TRUE(third);
    ASSERT_TRUE(third->WaitForOutput("serving", kLongMs)) << third->Output();
    // The first call of this client, which was opened while the first server ran. It must find the
    // third one without an error left over from the two that ended in between.
    ASSERT_EQ(quorvel_connect(quiet.client, "port-3", 9600, &handle), QUORVEL_OK);
    EXPECT_EQ(handle, 3);
    ASSERT_EQ(quorvel_connect(calling.client, "port-4", 9600, &handle), QUORVEL_OK);
    EXPECT_EQ(handle, 4);
}

}  // namespace
