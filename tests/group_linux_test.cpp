// A machine-wide server for a group, with real processes of three users that the test makes up
// (setpriv to user and group ids that no account has): A runs the server with --group G, B is a
// member of G, C is not. B reaches the server with no setting, through the library and the
// command-line client; C is told which group to join; the server's files belong to G and give
// nothing to others; B's own server, when it runs, wins. Needs root (to take on other users'
// ids); skipped otherwise.

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "client/quorvel.h"
#include "platform/kernel.h"
#include "tests/support/child.h"
#include "tests/support/device_pair.h"
#include "tests/support/process.h"
#include "tests/support/server_process.h"
#include "wire/call_block.h"
#include "wire/statistics.h"

namespace {

using test::kLongMs;
using test::Text;
using test::WaitForText;

// Ids that no account of this machine has (checked in SetUp).
constexpr uint32_t kGroup = 47310;       // G
constexpr uint32_t kOtherGroup = 47320;  // a group none of the users is in
constexpr uint32_t kUserA = 47311;       // runs the server, in G
constexpr uint32_t kUserB = 47312;       // a member of G
constexpr uint32_t kUserC = 47313;       // not in G

const std::string kG = std::to_string(kGroup);
const std::string kFolder = "/dev/shm/quorvel-g" + kG;

// A process of a user of ids `uid` (primary group `uid` too), in the supplementary `groups`
// ("" for none), with `environment` ("NAME=VALUE" each) added to the test's.
struct As {
    uint32_t uid;
    std::string groups;
    std::vector<std::string> environment;
};

std::unique_ptr<test::ChildProcess> Start(const As& as, const std::string& program,
                                          const std::vector<std::string>& args) {
    std::vector<std::string> line = {
        "--reuid=" + std::to_string(as.uid), "--regid=" + std::to_string(as.uid),
        as.groups.empty() ? "--clear-groups" : "--groups=" + as.groups, "--", "/usr/bin/env"};
    line.insert(line.end(), as.environment.begin(), as.environment.end());
    line.push_back(program);
    line.insert(line.end(), args.begin(), args.end());
    return test::ChildProcess::Start("/usr/bin/setpriv", line);
}

test::Outcome RunAs(const As& as, const std::string& program,
                    const std::vector<std::string>& args) {
    test::Outcome outcome;
    auto process = Start(as, program, args);
    if (!process) return outcome;
    process->CloseInput();
    if (!process->Wait(kLongMs, &outcome.status)) ADD_FAILURE() << program << " did not end";
    outcome.output = Text(*process);
    return outcome;
}

test::Outcome Quorvel(const As& as, const std::vector<std::string>& args) {
    return RunAs(as, test::ProgramPath("quorvel"), args);
}

const As kA{kUserA, kG, {}};
const As kB{kUserB, kG, {}};
const As kC{kUserC, "", {}};

// The server of the group G, run by A; null (and a failed test) when it does not start.
std::unique_ptr<test::ChildProcess> StartGroupServer() {
    auto server = Start(kA, test::ProgramPath("quorvel-server"), {"--group", kG});
    if (server && !WaitForText(*server, test::kRunning)) {
        ADD_FAILURE() << "the group's server did not start: " << Text(*server);
        return nullptr;
    }
    return server;
}

// "Server: running, process PID" of `quorvel status`: the process id of the server it reached.
std::string ServerProcessShown(const std::string& status) {
    const std::string marker = "Server: running, process ";
    const size_t at = status.find(marker);
    if (at == std::string::npos) return "";
    const size_t end = status.find(',', at + marker.size());
    return status.substr(at + marker.size(), end - at - marker.size());
}

// The client of the library that B runs: connects to DEVICE with no setting, writes 02 30 31,
// prints "connected", then waits for a frame and prints it in hex.
QUORVEL_CHILD(group_client) {
    if (args.size() != 1) return 64;
    quorvel_client* client = nullptr;
    quorvel_error error = quorvel_open(&client);
    if (error != QUORVEL_OK) {
        std::printf("open: %s\n", quorvel_error_text(error));
        return 1;
    }
    int32_t handle = -1;
    const unsigned char written[] = {0x02, 0x30, 0x31};
    if ((error = quorvel_connect(client, args[0].c_str(), 9600, &handle)) != QUORVEL_OK ||
        (error = quorvel_write(client, handle, written, sizeof written)) != QUORVEL_OK) {
        std::printf("connect or write: %s\n", quorvel_error_text(error));
        return 1;
    }
    std::printf("connected\n");
    std::fflush(stdout);
    unsigned char frame[QUORVEL_MAX_FRAME];
    size_t length = 0;
    int received = 0;
    error = quorvel_read(client, handle, 30.0f, frame, sizeof frame, &length, &received);
    if (error != QUORVEL_OK || received == 0) {
        std::printf("read: %s\n", error != QUORVEL_OK ? quorvel_error_text(error) : "no frame");
        return 1;
    }
    std::printf("frame");
    for (size_t i = 0; i < length; ++i) std::printf(" %02X", frame[i]);
    std::printf("\n");
    quorvel_close(client);
    return 0;
}

// Creates (or opens) the mutex NAME in the namespace of the group GID and says "made" or
// "refused"; holds it until its standard input ends.
QUORVEL_CHILD(group_object) {
    if (args.size() != 2) return 64;
    const std::string name =
        platform::GroupObjectName(static_cast<uint32_t>(std::stoul(args[0])), args[1]);
    const platform::UniqueHandle mutex(platform::CreateMutexObject(name.c_str()));
    std::printf("%s\n", mutex ? "made" : "refused");
    std::fflush(stdout);
    char ignored[64];
    while (read(0, ignored, sizeof ignored) > 0) {
    }
    return 0;
}

class GroupServer : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root, to run processes as other users";
        for (const uint32_t uid : {kUserA, kUserB, kUserC}) {
            ASSERT_EQ(getpwuid(uid), nullptr) << "user id " << uid << " is taken";
        }
        for (const uint32_t gid : {kGroup, kOtherGroup, kUserA, kUserB, kUserC}) {
            ASSERT_EQ(getgrgid(gid), nullptr) << "group id " << gid << " is taken";
        }
        if (Quorvel(kC, {"--help"}).status != 0) {
            GTEST_SKIP() << "other users cannot run the programs of "
                         << test::ProgramPath("quorvel");
        }
    }

    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(kFolder, ignored);
        std::filesystem::remove_all("/dev/shm/quorvel-g" + std::to_string(kOtherGroup), ignored);
    }
};

TEST_F(GroupServer, MembersReachItWithNoSettingAndOthersAreToldWhichGroupToJoin) {
    auto device = test::DevicePair::Create();
    ASSERT_TRUE(device);
    // The device is A's, as a serial port is the server user's (through dialout).
    ASSERT_EQ(chown(device->Name().c_str(), kUserA, static_cast<gid_t>(-1)), 0);
    auto server = StartGroupServer();
    ASSERT_TRUE(server);
    EXPECT_TRUE(WaitForText(*server, "Serial ports shared by the members of the group " + kG))
        << Text(*server);

    // Everything of the server is the group's, and nothing is anyone else's.
    struct stat st;
    ASSERT_EQ(lstat(kFolder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_gid, kGroup);
    EXPECT_EQ(st.st_mode & 07777, 02770u);
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(kFolder)) {
        const std::string name = entry.path().filename();
        ASSERT_EQ(lstat(entry.path().c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
        EXPECT_EQ(st.st_gid, kGroup) << name;
        EXPECT_EQ(st.st_uid, kUserA) << name;
        const bool sealed = name.find(lib::kStatisticsSuffix) != std::string::npos;
        EXPECT_EQ(st.st_mode & 0777, sealed ? 0440u : 0660u) << name;
        ++files;
    }
    EXPECT_GT(files, 20u);
    // A's own namespace has nothing of it.
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm")) {
        EXPECT_NE(entry.path().filename().string().rfind("quorvel-" + std::to_string(kUserA), 0),
                  0u)
            << entry.path();
    }

    // B connects with no setting, writes, and reads a frame of the device.
    auto client = Start(kB, test::SelfPath(), {"--child", "group_client", device->Name()});
    ASSERT_TRUE(client);
    ASSERT_TRUE(WaitForText(*client, "connected\n")) << Text(*client);
    EXPECT_EQ(device->Receive(3, kLongMs), std::string("\x02\x30\x31", 3));
    // The statistics show B's connection, to B as to any member.
    test::Outcome status = Quorvel(kB, {"status"});
    EXPECT_EQ(status.status, 0) << status.output;
    EXPECT_EQ(ServerProcessShown(status.output), std::to_string(test::ProcessId(*server)))
        << status.output;
    EXPECT_NE(status.output.find(device->Name()), std::string::npos) << status.output;

    ASSERT_TRUE(device->Send(std::string("\x03\x41\x42", 3)));
    int exitStatus = -1;
    ASSERT_TRUE(client->Wait(kLongMs, &exitStatus));
    EXPECT_EQ(exitStatus, 0) << Text(*client);
    EXPECT_NE(Text(*client).find("frame 03 41 42\n"), std::string::npos) << Text(*client);

    // C is not in the group: no server for C, and the text names the group to join; the
    // group's server is not taken for a user's own.
    const std::string join = "ask to be added to the group " + kG + " (sudo adduser " +
                             std::to_string(kUserC) + " " + kG + ") and log in again";
    for (const As& c : {kC, As{kUserC, "", {"QUORVEL_GROUP=" + kG}}}) {
        SCOPED_TRACE(c.environment.empty() ? "no setting" : c.environment[0]);
        const test::Outcome refused = Quorvel(c, {"write", device->Name(), "01"});
        EXPECT_EQ(refused.status, 1);
        EXPECT_NE(refused.output.find("quorvel: "), std::string::npos) << refused.output;
        EXPECT_NE(refused.output.find(join), std::string::npos) << refused.output;
        EXPECT_EQ(refused.output.find("a server of user"), std::string::npos) << refused.output;
    }
    EXPECT_EQ(Quorvel(kC, {"status"}).output, "quorvel: " + test::NoServerText() +
                                                  "; a machine-wide server for the group " + kG +
                                                  " is running: " + join + "\n");
    // Nothing of C's reached the device or the server.
    EXPECT_EQ(device->Receive(1, 300), "");
    EXPECT_EQ(test::Count(*server, "Connecting "), 1u) << Text(*server);

    test::QuitServer(*server);
    // Once it has ended, B finds no server, and C is told of none.
    EXPECT_EQ(Quorvel(kB, {"status"}).output, test::NoServerLine());
    EXPECT_EQ(Quorvel(kC, {"status"}).output, test::NoServerLine());
}

TEST_F(GroupServer, AUsersOwnServerWinsAndQuorvelGroupChoosesTheGroups) {
    auto group = StartGroupServer();
    ASSERT_TRUE(group);
    auto own = Start(kB, test::ProgramPath("quorvel-server"), {});
    ASSERT_TRUE(own);
    ASSERT_TRUE(WaitForText(*own, test::kRunning)) << Text(*own);

    const std::string groupPid = std::to_string(test::ProcessId(*group));
    const std::string ownPid = std::to_string(test::ProcessId(*own));
    EXPECT_EQ(ServerProcessShown(Quorvel(kB, {"status"}).output), ownPid);
    EXPECT_EQ(
        ServerProcessShown(Quorvel(As{kUserB, kG, {"QUORVEL_GROUP=" + kG}}, {"status"}).output),
        groupPid);
    // A member without a server of its own reaches the group's.
    EXPECT_EQ(ServerProcessShown(Quorvel(As{kUserC, kG, {}}, {"status"}).output), groupPid);

    // QUORVEL_GROUP takes no other server instead of the one it names.
    const test::Outcome none =
        Quorvel(As{kUserB, kG, {"QUORVEL_GROUP=" + std::to_string(kOtherGroup)}}, {"status"});
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.output.find("QUORVEL_GROUP=" + std::to_string(kOtherGroup) +
                               ": this process is not in the group"),
              std::string::npos)
        << none.output;
    const test::Outcome unknown =
        Quorvel(As{kUserB, kG, {"QUORVEL_GROUP=no-such-group-here"}}, {"status"});
    EXPECT_EQ(unknown.output,
              "quorvel: QUORVEL_GROUP=no-such-group-here: there is no such group on this machine; "
              "give the group of the machine-wide server, or unset QUORVEL_GROUP to use your own "
              "server\n");

    // A second server for the group does not start beside the first.
    const test::Outcome second = RunAs(kB, test::ProgramPath("quorvel-server"), {"--group", kG});
    EXPECT_EQ(second.status, 0);
    EXPECT_NE(second.output.find("Another server is already running."), std::string::npos)
        << second.output;

    test::QuitServer(*own);
    EXPECT_EQ(ServerProcessShown(Quorvel(kB, {"status"}).output), groupPid);
    test::QuitServer(*group);
    EXPECT_EQ(Quorvel(As{kUserB, kG, {"QUORVEL_GROUP=" + kG}}, {"status"}).output,
              "quorvel: no machine-wide Quorvel server is running for the group " + kG +
                  " (QUORVEL_GROUP=" + kG +
                  "); start it with \"sudo systemctl start quorvel-shared\", or unset "
                  "QUORVEL_GROUP to use your own server\n");
}

// What --group refuses, before the server starts anything: exit status 2 and one line that says
// what is wrong.
TEST_F(GroupServer, RefusesAGroupItCannotServe) {
    struct Case {
        const char* what;
        As as;
        std::string group;
        void (*plant)();  // what is in the way, made beforehand (as root)
        std::string says;
    };
    const std::string other = std::to_string(kOtherGroup);
    const std::string otherFolder = "/dev/shm/quorvel-g" + other;
    static const auto plantFolder = [] {
        // A folder of the group, but open to others.
        const std::string folder = "/dev/shm/quorvel-g" + std::to_string(kOtherGroup);
        ASSERT_EQ(mkdir(folder.c_str(), 0777), 0);
        ASSERT_EQ(chown(folder.c_str(), kUserC, kOtherGroup), 0);
        ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
    };
    static const auto plantFile = [] {
        // A good folder, with a file of another group in it.
        const std::string folder = "/dev/shm/quorvel-g" + std::to_string(kOtherGroup);
        ASSERT_EQ(mkdir(folder.c_str(), 0770), 0);
        ASSERT_EQ(chown(folder.c_str(), kUserA, kOtherGroup), 0);
        ASSERT_EQ(chmod(folder.c_str(), 0770), 0);
        const int fd = open((folder + "/lock").c_str(), O_CREAT | O_WRONLY, 0660);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(fchmod(fd, 0660), 0);
        close(fd);
    };
    const Case cases[] = {
        {"no name", kA, "", nullptr, "quorvel-server: --group needs the name or number of a group"},
        {"no such group", kA, "no-such-group-here", nullptr,
         "quorvel-server: --group no-such-group-here: there is no such group on this machine"},
        {"not in the group", kC, kG, nullptr,
         "quorvel-server: --group " + kG + ": user " + std::to_string(kUserC) +
             " is not in the group " + kG},
        {"a folder open to others", As{kUserA, other, {}}, other, plantFolder,
         "quorvel-server: --group " + other + ": " + otherFolder +
             " (owner 47313, group 47320, mode 0777) is not the group's alone; remove it (sudo "
             "rm -r " +
             otherFolder + ") and start the server again"},
        {"a file of another group", As{kUserA, other, {}}, other, plantFile,
         "quorvel-server: --group " + other + ": " + otherFolder +
             "/lock (owner 0, group 0, mode 0660) is not the group's alone: no member made it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ignored;
        std::filesystem::remove_all(otherFolder, ignored);
        if (c.plant != nullptr) c.plant();
        const test::Outcome refused =
            RunAs(c.as, test::ProgramPath("quorvel-server"), {"--group", c.group});
        EXPECT_EQ(refused.status, 2);
        EXPECT_EQ(refused.output.rfind(c.says, 0), 0u) << refused.output;
        EXPECT_EQ(std::count(refused.output.begin(), refused.output.end(), '\n'), 1)
            << refused.output;
    }
}

// In the group's namespace a member makes objects of the group that other members open; a file
// there that gives access to others, or is of another group, or is a link, is never used.
TEST_F(GroupServer, MembersShareObjectsAndPlantedFilesAreRefused) {
    auto maker = Start(kA, test::SelfPath(), {"--child", "group_object", kG, "shared"});
    ASSERT_TRUE(maker);
    ASSERT_TRUE(WaitForText(*maker, "made\n")) << Text(*maker);
    const std::string file = kFolder + "/obj-shared";
    struct stat st;
    ASSERT_EQ(lstat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kUserA);
    EXPECT_EQ(st.st_gid, kGroup);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    const test::Outcome member =
        RunAs(kB, test::SelfPath(), {"--child", "group_object", kG, "shared"});
    EXPECT_EQ(member.output, "made\n");
    const test::Outcome outsider =
        RunAs(kC, test::SelfPath(), {"--child", "group_object", kG, "shared"});
    EXPECT_EQ(outsider.output, "refused\n");
    maker->CloseInput();
    int status = -1;
    ASSERT_TRUE(maker->Wait(kLongMs, &status));
    EXPECT_NE(lstat(file.c_str(), &st), 0) << "the last holder removes the file";

    // Each planted file is one that B may open, but only the last is the group's alone: that
    // one, left by a member that has died, B removes (it is A's) and makes anew.
    struct Planted {
        const char* what;
        uint32_t uid;
        uint32_t gid;
        mode_t mode;
        bool link;
        const char* outcome;
    };
    const Planted planted[] = {
        {"readable by others", kUserB, kGroup, 0664, false, "refused\n"},
        {"of another group", kUserB, kOtherGroup, 0660, false, "refused\n"},
        {"a symbolic link to a file of the group", kUserA, kGroup, 0660, true, "refused\n"},
        {"the group's, left by a member", kUserA, kGroup, 0660, false, "made\n"},
    };
    for (const Planted& p : planted) {
        SCOPED_TRACE(p.what);
        const std::string target = kFolder + "/target";
        const std::string name = kFolder + "/obj-planted";
        const int fd = open((p.link ? target : name).c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, 8192), 0);
        ASSERT_EQ(fchown(fd, p.uid, p.gid), 0);
        ASSERT_EQ(fchmod(fd, p.mode), 0);
        close(fd);
        if (p.link) {
            ASSERT_EQ(symlink(target.c_str(), name.c_str()), 0);
        }
        const test::Outcome opened =
            RunAs(kB, test::SelfPath(), {"--child", "group_object", kG, "planted"});
        EXPECT_EQ(opened.output, p.outcome);
        unlink(name.c_str());
        unlink(target.c_str());
    }
}

}  // namespace

// Only a name that GroupObjectName makes is in a group's namespace; one that merely looks like it
// stays in the user's, under its coded name.
TEST_F(GroupServer, OnlyAGroupsNamesAreInItsNamespace) {
    const std::string own = "/dev/shm/quorvel-" + std::to_string(geteuid()) + "-obj-";
    const struct {
        std::string name;
        std::string file;
    } cases[] = {
        {platform::GroupObjectName(kGroup, "probe"), kFolder + "/obj-probe"},
        {"Group\\" + kG + "x\\probe", own + "Group%5C" + kG + "x%5Cprobe"},
        {"Group\\\\probe", own + "Group%5C%5Cprobe"},
        {"Group\\4294967295\\probe", own + "Group%5C4294967295%5Cprobe"},
        {"Group\\99999999999\\probe", own + "Group%5C99999999999%5Cprobe"},
        {"group\\" + kG + "\\probe", own + "group%5C" + kG + "%5Cprobe"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const platform::UniqueHandle mutex(platform::CreateMutexObject(c.name.c_str()));
        ASSERT_TRUE(mutex);
        struct stat st;
        EXPECT_EQ(lstat(c.file.c_str(), &st), 0) << c.file;
    }
}
