// Faults that only Linux can make: a client process stopped (SIGSTOP) in the middle of a call
// while it holds the server's mutex, processes of another user, who must neither reach the
// server nor take its name over, a client that forks, and the lock of the objects' namespace
// held elsewhere.

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/quorvel.h"
#include "platform/clock.h"
#include "platform/kernel.h"
#include "tests/faults.h"
#include "tests/support/child.h"
#include "tests/support/device_pair.h"
#include "tests/support/process.h"
#include "tests/support/server_process.h"
#include "tests/support/server_test.h"
#include "wire/args.h"
#include "wire/call_block.h"

namespace {

using faults::Bytes;
using faults::ErrorReply;
using faults::Hex;
using test::kLongMs;
using test::ScriptedClient;
using test::Text;
using test::WaitForText;

// ---------------------------------------------------------------------------------------------
// A client stopped while it holds the server's mutex.

// Child: a client of the server that goes through the handshake by hand and stops in the middle
// of it. It takes the call token and the server's mutex, writes a Connect to `args[0]` and
// signals Call, then says "holding PID" and waits for a line on its standard input before it
// releases the mutex and collects its answer ("connected HANDLE").
QUORVEL_CHILD(faults_stalled_caller) {
    if (args.size() != 1) return 2;
    const std::string server = lib::kServerName;
    const platform::UniqueHandle token(platform::CreateMutexObject((server + "::Client").c_str()));
    const platform::UniqueHandle mutex(
        platform::OpenMutexObject((server + lib::kMutexSuffix).c_str()));
    const platform::UniqueHandle idle(
        platform::OpenEventObject((server + lib::kIdleSuffix).c_str()));
    const platform::UniqueHandle call(
        platform::OpenEventObject((server + lib::kCallSuffix).c_str()));
    const platform::UniqueHandle answered(
        platform::OpenEventObject((server + lib::kReturnSuffix).c_str()));
    const platform::UniqueHandle mapping(platform::OpenMappingObject(server.c_str()));
    auto* view = mapping == nullptr
                     ? nullptr
                     : static_cast<unsigned char*>(platform::MapView(
                           mapping.Get(), lib::CallBlockView::ViewSizeFor(sizeof(ConnectArgs))));
    if (token == nullptr || mutex == nullptr || idle == nullptr || call == nullptr ||
        answered == nullptr || view == nullptr) {
        std::printf("no server\n");
        return 3;
    }
    auto taken = [](uint32_t result) {
        return result == platform::kWaitSignalled || result == platform::kWaitAbandoned;
    };
    if (!taken(platform::WaitForOne(token.Get(), kLongMs))) return 4;
    platform::ResetEvent(idle.Get());
    if (!taken(platform::WaitForOne(mutex.Get(), kLongMs))) return 5;
    platform::ResetEvent(answered.Get());
    lib::CallBlockView block(view);
    block.SetFunctionId(static_cast<uint32_t>(FunctionId::Connect));
    ConnectArgs connect = {};
    std::snprintf(connect.portName, sizeof connect.portName, "%s", args[0].c_str());
    connect.baudRate = 9600;
    std::memcpy(block.ArgumentArea(), &connect, sizeof connect);
    platform::SetEvent(call.Get());
    std::printf("holding %d\n", static_cast<int>(getpid()));
    std::fflush(stdout);

    std::string line;
    std::getline(std::cin, line);  // the test stops this process here
    platform::ReleaseMutex(mutex.Get());
    if (platform::WaitForOne(answered.Get(), kLongMs) != platform::kWaitSignalled) {
        std::printf("no answer\n");
        return 6;
    }
    const uint32_t status = block.Status();
    std::memcpy(&connect, block.ArgumentArea(), sizeof connect);
    platform::SetEvent(idle.Get());
    platform::ReleaseMutex(token.Get());
    if (status != static_cast<uint32_t>(lib::CallStatus::Done) || connect.connected != 1) {
        std::printf("not connected (status %u)\n", status);
        return 7;
    }
    std::printf("connected %d\n", static_cast<int>(connect.clientHandle));
    platform::UnmapView(view);
    return 0;
}

// The state letter of a process in /proc ('T' when stopped); 0 when it cannot be read.
char ProcessState(int pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) return 0;
    char text[512] = {};
    const size_t n = std::fread(text, 1, sizeof text - 1, file);
    std::fclose(file);
    const char* end = n > 0 ? std::strrchr(text, ')') : nullptr;  // the name may hold spaces
    return end != nullptr && end[1] == ' ' ? end[2] : 0;
}

using FaultsStoppedClient = test::ServerDeviceTest;

TEST_F(FaultsStoppedClient, HoldsUpTheServerUntilItContinuesAndNothingIsLost) {
    const std::string& name = device->Name();
    auto reader = ScriptedClient::Start(faults::kClientMode);
    ASSERT_TRUE(reader);
    ASSERT_EQ(reader->Ask("connect " + name + " 9600"), "ok 0");

    auto stalled =
        test::ChildProcess::Start(test::SelfPath(), {"--child", "faults_stalled_caller", name});
    ASSERT_TRUE(stalled);
    ASSERT_TRUE(WaitForText(*stalled, "\n")) << Text(*stalled);
    int pid = 0;
    ASSERT_EQ(std::sscanf(Text(*stalled).c_str(), "holding %d", &pid), 1) << Text(*stalled);
    ASSERT_EQ(kill(pid, SIGSTOP), 0);
    const platform::SteadyClock::time_point start = platform::SteadyClock::now();
    while (ProcessState(pid) != 'T') {
        ASSERT_LT(platform::SteadyClock::now() - start, std::chrono::milliseconds(kLongMs))
            << "the client did not stop";
        platform::Sleep(10);
    }
    stalled->WriteInput("go\n");  // taken only once it continues

    // Meanwhile the server waits for its mutex, asleep, and every other call waits for it: a
    // frame that arrives now and a read that asks for it.
    const std::string frame = Bytes({0x03, 0x0D, 0x5C});
    ASSERT_TRUE(device->Send(frame));
    const std::string tag = reader->Post("read 0 10");
    const double cpuBefore = server->CpuSeconds();
    platform::Sleep(1500);
    EXPECT_LT(server->CpuSeconds() - cpuBefore, 0.15);
    EXPECT_EQ(Text(reader->Process()).find(tag + " "), std::string::npos)
        << "a call was served while the server's mutex was held";
    EXPECT_EQ(ProcessState(pid), 'T');

    // Once it continues, its own call is served, then the read, with the frame.
    ASSERT_EQ(kill(pid, SIGCONT), 0);
    EXPECT_TRUE(WaitForText(*stalled, "connected 1\n")) << Text(*stalled);
    int status = -1;
    EXPECT_TRUE(stalled->Wait(kLongMs, &status));
    EXPECT_EQ(status, 0) << Text(*stalled);
    EXPECT_EQ(reader->Await(tag), "frame " + Hex(frame));

    // And the server goes on as before.
    EXPECT_EQ(reader->Ask("write 0 7E"), "ok");
    EXPECT_EQ(Hex(device->Receive(1, kLongMs)), "7E");
    EXPECT_EQ(reader->Ask("disconnect 1"), "ok");  // the stalled client's, which has ended
    EXPECT_EQ(reader->Ask("disconnect 0"), "ok");
    EXPECT_TRUE(WaitForText(*server, "Disconnecting " + name + ".\n")) << Text(*server);
    reader->Quit();
}

// ---------------------------------------------------------------------------------------------
// Another user.

constexpr char kTestUser[] = "quorvel-test";

// The user made for these tests (made here when missing); false when there is none.
bool TestUser(uid_t* uid, gid_t* gid) {
    if (getpwnam(kTestUser) == nullptr) {
        auto useradd = test::ChildProcess::Start(
            "/usr/sbin/useradd",
            {"--system", "--no-create-home", "--shell", "/usr/sbin/nologin", kTestUser});
        int status = -1;
        if (useradd != nullptr) useradd->Wait(kLongMs, &status);
        // Another test may have made it at the same time: look again either way.
    }
    const passwd* user = getpwnam(kTestUser);
    if (user == nullptr || user->pw_uid == 0) return false;
    *uid = user->pw_uid;
    *gid = user->pw_gid;
    return true;
}

struct Outcome {
    int status = -1;
    std::string output;
};

class OtherUser {
  public:
    OtherUser(uid_t userId, gid_t groupId) : uid(userId), gid(groupId) {}

    // Starts `program` with `args` as the other user.
    std::unique_ptr<test::ChildProcess> Start(const std::string& program,
                                              const std::vector<std::string>& args) const {
        std::vector<std::string> line = {"--reuid=" + std::to_string(uid),
                                         "--regid=" + std::to_string(gid), "--clear-groups", "--",
                                         program};
        line.insert(line.end(), args.begin(), args.end());
        return test::ChildProcess::Start("/usr/bin/setpriv", line);
    }

    // Runs `quorvel` with `args` as the other user, its standard input closed.
    Outcome Quorvel(const std::vector<std::string>& args) const {
        return Finish(Start(test::ProgramPath("quorvel"), args));
    }

    static Outcome Finish(std::unique_ptr<test::ChildProcess> process) {
        Outcome outcome;
        if (!process) return outcome;
        process->CloseInput();
        if (!process->Wait(kLongMs, &outcome.status)) ADD_FAILURE() << "it did not end";
        outcome.output = Text(*process);
        return outcome;
    }

  private:
    uid_t uid;
    gid_t gid;
};

// ---------------------------------------------------------------------------------------------
// A device that takes output slowly but steadily: the write goes on as long as the device keeps
// taking bytes, however long the whole write takes, and ends when every byte has gone out.
// (A pseudo-terminal makes room for its writer in steps of about 2 KiB; the device takes 2 KiB
// every 0.4 s.)

using FaultsSlowDevice = test::ServerDeviceTest;

TEST_F(FaultsSlowDevice, AWriteThatKeepsGoingOutIsNotGivenUp) {
    auto writer = ScriptedClient::Start(faults::kClientMode);
    ASSERT_TRUE(writer);
    ASSERT_EQ(writer->Ask("connect " + device->Name() + " 256000"), "ok 0");
    // 64 KiB need 2.6 s at this rate; the device takes them in about 13 s.
    const size_t total = 12 + 65536;
    const uint64_t start = platform::MonotonicMicroseconds();
    const std::string block = writer->Post("block 0 65536");
    std::string received;
    while (received.size() < total &&
           platform::MonotonicMicroseconds() - start < uint64_t{kLongMs} * 1000) {
        platform::Sleep(400);
        received += device->Receive(std::min<size_t>(2048, total - received.size()), 100);
    }
    EXPECT_EQ(writer->Await(block), "ok");
    EXPECT_EQ(received.size(), total);
    EXPECT_GT(platform::MonotonicMicroseconds() - start, 7000000u) << "the device was not slow";
    writer->Quit();
}

// ---------------------------------------------------------------------------------------------
// The server's standard output is a pipe whose reader goes away (`quorvel-server | head`).

TEST(FaultsConsoleGone, OutputThatCannotBeWrittenIsDroppedAndTheServerGoesOn) {
    ASSERT_EQ(quorvel_server_running(), 0) << "another server runs under the server name";
    int input[2];
    int output[2];
    ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);
    const std::string program = test::ProgramPath("quorvel-server");
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        signal(SIGPIPE, SIG_DFL);  // as a shell starts it, whatever this process inherited
        dup2(input[0], STDIN_FILENO);
        dup2(output[1], STDOUT_FILENO);
        dup2(output[1], STDERR_FILENO);
        execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(input[0]);
    close(output[1]);

    // The reader takes the first lines, up to the one that says the server runs, and goes.
    std::string lines;
    char chunk[256];
    ssize_t got = 0;
    while (lines.find(test::kRunning) == std::string::npos &&
           (got = read(output[0], chunk, sizeof chunk)) > 0) {
        lines.append(chunk, static_cast<size_t>(got));
    }
    close(output[0]);
    EXPECT_NE(lines.find(test::kRunning), std::string::npos) << lines;

    // Each call makes the server print a line that goes nowhere; the calls are served all the
    // same, and the server ends normally on q.
    quorvel_client* client = nullptr;
    ASSERT_EQ(quorvel_open(&client), QUORVEL_OK);
    for (int i = 0; i < 3; ++i) {
        int32_t handle = -1;
        EXPECT_EQ(quorvel_connect(client, "quorvel-no-such-port", 9600, &handle),
                  QUORVEL_ERROR_CONNECT_FAILED)
            << "call " << i;
    }
    quorvel_close(client);
    EXPECT_EQ(write(input[1], "q", 1), 1);
    close(input[1]);
    int status = 0;
    pid_t ended = 0;
    for (int waited = 0; waited < static_cast<int>(kLongMs) / 10; ++waited) {
        ended = waitpid(pid, &status, WNOHANG);
        if (ended != 0) break;
        platform::Sleep(10);
    }
    if (ended == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "the server did not end on q";
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << (WIFSIGNALED(status) ? "ended by signal " + std::to_string(WTERMSIG(status))
                                : "status " + std::to_string(WEXITSTATUS(status)));
}

// What `quorvel` says to a user whose own server is not running while that of `owner` is.
std::string NoServerButOwners(uid_t owner) {
    const passwd* user = getpwuid(owner);
    return "quorvel: " + test::NoServerText() + " (a server of user " +
           (user != nullptr ? user->pw_name : std::to_string(owner)) +
           " is running, but it serves only its own user)\n";
}

// Runs programs as the unprivileged test user; skipped where that cannot be done.
class FaultsOtherUser : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to run programs as another user";
        ASSERT_TRUE(TestUser(&uid, &gid)) << "no user " << kTestUser;
        other.emplace(uid, gid);
        if (other->Quorvel({"--help"}).status != 0) {
            GTEST_SKIP() << kTestUser << " cannot run the programs of "
                         << test::ProgramPath("quorvel");
        }
    }

    uid_t uid = 0;
    gid_t gid = 0;
    std::optional<OtherUser> other;
};

TEST_F(FaultsOtherUser, NeitherReachesNorTakesOverTheServerAndRunsItsOwnApart) {
    auto device = test::DevicePair::Create();
    ASSERT_TRUE(device);
    const std::string& name = device->Name();
    auto ours = test::StartServer();
    ASSERT_TRUE(ours);
    auto client = ScriptedClient::Start(faults::kClientMode);
    ASSERT_TRUE(client);
    ASSERT_EQ(client->Ask("connect " + name + " 9600"), "ok 0");

    // To the other user no server runs: nothing it asks reaches ours, and it is told whose
    // server it found.
    const std::string oursOnly = NoServerButOwners(geteuid());
    Outcome outcome = other->Quorvel({"status"});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.output, oursOnly);
    outcome = other->Quorvel({"write", name, "0102"});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.output, oursOnly);
    outcome = other->Quorvel({"probe", name});
    EXPECT_EQ(outcome.output, oursOnly);

    // Its own server starts beside ours, under the same name in a world of its own. What it is
    // asked to do with our device fails at the device (which is not the other user's to open),
    // and ours never hears of it.
    auto theirs = other->Start(test::ProgramPath("quorvel-server"), {});
    ASSERT_TRUE(theirs);
    ASSERT_TRUE(WaitForText(*theirs, "Server is running.")) << Text(*theirs);
    EXPECT_EQ(other->Quorvel({"status"}).output.rfind("Server: running, process ", 0), 0u);
    // Its server says why: the device's mode lets the other user neither read nor write it.
    outcome = other->Quorvel({"write", name, "0102"});
    EXPECT_EQ(outcome.status, 1);
    const std::string denied = "permission denied: the device's mode ";
    EXPECT_EQ(outcome.output.rfind("quorvel: cannot connect to " + name + ": " + denied, 0), 0u)
        << outcome.output;
    EXPECT_TRUE(WaitForText(*theirs, "Failed to open COM port.\n  reason: " + name + ": " + denied))
        << Text(*theirs);
    EXPECT_EQ(test::Count(*ours, "Connecting"), 1u) << Text(*ours);
    EXPECT_EQ(device->Receive(1, 300), "");

    // Ours goes on serving its clients meanwhile.
    const std::string frame = Bytes({0x03, 0x0D, 0x11});
    ASSERT_TRUE(device->Send(frame));
    EXPECT_EQ(client->Ask("read 0 10"), "frame " + Hex(frame));
    EXPECT_EQ(client->Ask("write 0 A5"), "ok");
    EXPECT_EQ(Hex(device->Receive(1, kLongMs)), "A5");
    EXPECT_EQ(client->Ask("disconnect 0"), "ok");
    client->Quit();

    // With ours stopped, its name stays free for us: our clients do not find theirs, and ours
    // starts again while theirs runs.
    test::QuitServer(*ours);
    auto status = test::ChildProcess::Start(test::ProgramPath("quorvel"), {"status"});
    outcome = OtherUser::Finish(std::move(status));
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.output, NoServerButOwners(uid));
    auto again = test::StartServer();
    ASSERT_TRUE(again);
    EXPECT_EQ(Text(*again).find("Another server"), std::string::npos) << Text(*again);
    test::QuitServer(*again);
    test::QuitServer(*theirs);
}

// A server without root, killed (kill -9) while it has a pseudo-terminal open: the next one opens
// the port again. A terminal left marked exclusive (TIOCEXCL) would turn away every opener
// without root for as long as its master stays open.
TEST_F(FaultsOtherUser, AKilledServerLeavesItsPseudoTerminalFreeForTheNext) {
    auto device = test::DevicePair::Create();
    ASSERT_TRUE(device);
    const std::string& name = device->Name();
    ASSERT_EQ(chown(name.c_str(), uid, gid), 0) << std::strerror(errno);
    ASSERT_EQ(chmod(name.c_str(), 0600), 0) << std::strerror(errno);

    auto killed = other->Start(test::ProgramPath("quorvel-server"), {});
    ASSERT_TRUE(killed);
    ASSERT_TRUE(WaitForText(*killed, test::kRunning)) << Text(*killed);
    auto monitor = other->Start(test::ProgramPath("quorvel"), {"monitor", name});
    ASSERT_TRUE(monitor);
    ASSERT_TRUE(WaitForText(*monitor, "Monitoring " + name)) << Text(*monitor);
    ASSERT_TRUE(test::KillAndWait(*killed));
    ASSERT_TRUE(test::KillAndWait(*monitor));

    auto next = other->Start(test::ProgramPath("quorvel-server"), {});
    ASSERT_TRUE(next);
    ASSERT_TRUE(WaitForText(*next, test::kRunning)) << Text(*next);
    const Outcome outcome = other->Quorvel({"write", name, "A5"});
    EXPECT_EQ(outcome.status, 0) << outcome.output;
    EXPECT_EQ(Hex(device->Receive(1, kLongMs)), "A5");
    EXPECT_EQ(test::Count(*next, "Failed"), 0u) << Text(*next);
    test::QuitServer(*next);
}

// ---------------------------------------------------------------------------------------------
// A client that forks.

// The exit status of the child `pid`, or -1 when it has not ended within kLongMs (it is killed).
int ChildStatus(pid_t pid) {
    const platform::SteadyClock::time_point start = platform::SteadyClock::now();
    int status = -1;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (platform::SteadyClock::now() - start > std::chrono::milliseconds(kLongMs)) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            return -1;
        }
        platform::Sleep(10);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A child that uses the library attaches to the server afresh: the handles of its parent are not
// its own, and those it connects work. A child that does not use it keeps nothing of the server:
// once the server is killed, a new one starts while the child lives on.
using FaultsFork = test::ServerDeviceTest;

TEST_F(FaultsFork, AChildKeepsNothingOfTheServerAndAttachesAfresh) {
    const std::string name = device->Name();
    quorvel_client* client = nullptr;
    ASSERT_EQ(quorvel_open(&client), QUORVEL_OK);
    std::unique_ptr<quorvel_client, void (*)(quorvel_client*)> closer(client, quorvel_close);
    int32_t handle = -1;
    ASSERT_EQ(quorvel_connect(client, name.c_str(), 9600, &handle), QUORVEL_OK);

    const pid_t user = fork();
    ASSERT_GE(user, 0);
    if (user == 0) {
        // The exit status tells which step failed.
        const unsigned char bytes[] = {0xC1, 0xC2, 0xC3};
        int32_t own = -1;
        int failed = 0;
        if (quorvel_write(client, handle, &bytes[0], 1) != QUORVEL_ERROR_SERVER_GONE) {
            failed = 1;
        } else if (quorvel_connect(client, name.c_str(), 9600, &own) != QUORVEL_OK || own != 1 ||
                   quorvel_write(client, own, &bytes[1], 1) != QUORVEL_OK ||
                   quorvel_disconnect(client, own) != QUORVEL_OK) {
            failed = 2;
        }
        quorvel_close(client);
        quorvel_client* fresh = nullptr;
        if (failed == 0 && (quorvel_open(&fresh) != QUORVEL_OK ||
                            quorvel_connect(fresh, name.c_str(), 9600, &own) != QUORVEL_OK ||
                            quorvel_write(fresh, own, &bytes[2], 1) != QUORVEL_OK ||
                            quorvel_disconnect(fresh, own) != QUORVEL_OK)) {
            failed = 3;
        }
        quorvel_close(fresh);
        _exit(failed);
    }
    EXPECT_EQ(ChildStatus(user), 0);
    EXPECT_EQ(Hex(device->Receive(2, kLongMs)), "C2C3");
    // The parent's own handle is untouched.
    const unsigned char parents = 0xC4;
    EXPECT_EQ(quorvel_write(client, handle, &parents, 1), QUORVEL_OK);
    EXPECT_EQ(Hex(device->Receive(1, kLongMs)), "C4");

    const pid_t idle = fork();
    ASSERT_GE(idle, 0);
    if (idle == 0) {
        pause();
        _exit(0);
    }
    ASSERT_TRUE(KillServer());
    // The parent lets go within about a second; the child holds nothing.
    const bool letGo = test::CallBlockLetGo(10000);
    int status = -1;
    kill(idle, SIGKILL);
    waitpid(idle, &status, 0);
    ASSERT_TRUE(letGo) << "the call block of the killed server is still held";
    auto second = test::StartServer();
    ASSERT_TRUE(second);
    test::QuitServer(*second);
}

// The lock of the objects' namespace, held by another process for long (stopped, or a forked
// child of an older client that inherited it): a client's check between calls that waits for it
// holds up no call.
TEST(FaultsNamespaceLock, CallsGoOnWhileTheCheckBetweenCallsWaitsForIt) {
    ASSERT_EQ(quorvel_server_running(), 0) << "another server runs under the server name";
    auto device = test::DevicePair::Create();
    ASSERT_TRUE(device);
    auto server = test::StartServer();
    ASSERT_TRUE(server);
    quorvel_client* client = nullptr;
    ASSERT_EQ(quorvel_open(&client), QUORVEL_OK);
    std::unique_ptr<quorvel_client, void (*)(quorvel_client*)> closer(client, quorvel_close);
    int32_t handle = -1;
    ASSERT_EQ(quorvel_connect(client, device->Name().c_str(), 9600, &handle), QUORVEL_OK);

    const std::string path = "/dev/shm/quorvel-" + std::to_string(geteuid()) + "-lock";
    const int lock = open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);
    platform::Sleep(2500);  // the check between calls, once a second, now waits for the lock
    auto call = std::async(std::launch::async, [&] {
        unsigned char frame[QUORVEL_MAX_FRAME];
        size_t length = 0;
        int received = 0;
        return quorvel_read(client, handle, 0.0f, frame, sizeof frame, &length, &received);
    });
    const bool answered = call.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    close(lock);
    EXPECT_TRUE(answered) << "the call waited for the namespace lock";
    EXPECT_EQ(call.get(), QUORVEL_OK);
    EXPECT_EQ(quorvel_disconnect(client, handle), QUORVEL_OK);
    test::QuitServer(*server);
}

}  // namespace
