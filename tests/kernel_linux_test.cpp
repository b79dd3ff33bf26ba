// Linux-only checks of the platform layer: the files behind named objects are private to their
// owner, another user can neither reach an object nor plant one, links are not followed, a child
// made by fork holds nothing of its parent's objects, no descriptor outlives its use, and the
// console's key mode on pipes and terminals.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/fd_linux.h"
#include "platform/kernel.h"
#include "tests/support/child.h"
#include "tests/support/process.h"
#include "tests/support/unique_name.h"

extern char** environ;

namespace {

using platform::Handle;

constexpr uint32_t kLongWait = 30000;

// A name part unique to this run that the object file names show as it is (letters, digits, '-').
std::string Marker(const std::string& what) {
    static const std::string run = [] {
        std::random_device device;
        return std::to_string(device()) + "-" + std::to_string(getpid());
    }();
    return "QuorvelLinuxTest-" + run + "-" + what;
}

// The file in /dev/shm behind the named object whose name contains `marker`; "" when none.
std::string ObjectFile(const std::string& marker) {
    std::string found;
    DIR* dir = opendir("/dev/shm");
    if (dir == nullptr) return found;
    while (const dirent* entry = readdir(dir)) {
        if (std::strstr(entry->d_name, marker.c_str()) != nullptr) {
            found = std::string("/dev/shm/") + entry->d_name;
        }
    }
    closedir(dir);
    return found;
}

bool Signalled(Handle event) {
    return platform::WaitForOne(event, 0) == platform::kWaitSignalled;
}

// An unprivileged user to run child modes as: "nobody", or a user made for the tests.
bool OtherUser(uid_t* uid, gid_t* gid) {
    const passwd* user = getpwnam("nobody");
    if (user == nullptr) user = getpwnam("quorvel-test");
    if (user == nullptr) {
        auto useradd = test::ChildProcess::Start(
            "/usr/sbin/useradd",
            {"--system", "--no-create-home", "--shell", "/usr/sbin/nologin", "quorvel-test"});
        int status = -1;
        if (useradd == nullptr || !useradd->Wait(kLongWait, &status) || status != 0) return false;
        user = getpwnam("quorvel-test");
        if (user == nullptr) return false;
    }
    *uid = user->pw_uid;
    *gid = user->pw_gid;
    return *uid != 0;
}

// Runs a child mode of this executable as the other user; returns its exit status.
int RunAsOtherUser(uid_t uid, gid_t gid, const std::vector<std::string>& childArgs,
                   std::string* output) {
    std::vector<std::string> args = {"--reuid=" + std::to_string(uid),
                                     "--regid=" + std::to_string(gid),
                                     "--clear-groups",
                                     "--",
                                     test::SelfPath(),
                                     "--child"};
    args.insert(args.end(), childArgs.begin(), childArgs.end());
    auto child = test::ChildProcess::Start("/usr/bin/setpriv", args);
    if (child == nullptr) return -1;
    int status = -1;
    if (!child->Wait(kLongWait, &status)) return -1;
    *output = child->Output();
    return status;
}

// Child, run as another user: the named event of the first user is out of its reach, and
// creating that name gives it an event of its own.
QUORVEL_CHILD(other_user_event) {
    if (args.size() != 1) return 2;
    Handle opened = platform::OpenEventObject(args[0].c_str());
    if (opened != nullptr) {
        std::printf("opened the event of another user\n");
        return 3;
    }
    Handle created = platform::CreateEventObject(args[0].c_str());
    if (created == nullptr) {
        std::printf("cannot create an event of its own\n");
        return 4;
    }
    if (Signalled(created)) {
        std::printf("reached the set event of another user\n");
        return 5;
    }
    platform::CloseHandle(created);
    return 0;
}

// Child, run as another user: leaves a file of its own, open to all, at `path`.
QUORVEL_CHILD(plant_file) {
    if (args.size() != 1) return 2;
    const int fd = open(args[0].c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
    if (fd < 0 || fchmod(fd, 0666) != 0 || ftruncate(fd, 8192) != 0) {
        std::printf("cannot plant %s: %s\n", args[0].c_str(), std::strerror(errno));
        return 3;
    }
    close(fd);
    return 0;
}

TEST(LinuxObjects, FilesArePrivateToTheirOwnerWhateverTheUmask) {
    const mode_t oldMask = umask(0);
    bool existed = false;
    Handle objects[] = {
        platform::CreateEventObject(Marker("event").c_str()),
        platform::CreateMutexObject(Marker("mutex").c_str()),
        platform::CreateMappingObject(Marker("mapping").c_str(), 4096, &existed),
    };
    umask(oldMask);
    const char* what[] = {"event", "mutex", "mapping"};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(what[i]);
        ASSERT_NE(objects[i], nullptr);
        const std::string path = ObjectFile(Marker(what[i]));
        ASSERT_FALSE(path.empty());
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_uid, geteuid());
        EXPECT_TRUE(platform::CloseHandle(objects[i]));
        EXPECT_NE(lstat(path.c_str(), &st), 0) << "left behind: " << path;
    }
}

TEST(LinuxObjects, ALinkUnderTheNameIsNotFollowed) {
    const std::string name = Marker("link");
    Handle event = platform::CreateEventObject(name.c_str());
    ASSERT_NE(event, nullptr);
    const std::string path = ObjectFile(name);
    ASSERT_FALSE(path.empty());
    platform::CloseHandle(event);

    const std::string target = "/dev/shm/" + name + "-target";
    const int fd = open(target.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 8192), 0);
    close(fd);
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    EXPECT_EQ(platform::CreateEventObject(name.c_str()), nullptr);
    EXPECT_EQ(platform::OpenEventObject(name.c_str()), nullptr);
    struct stat st;
    EXPECT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 8192);  // the target was not touched
    unlink(path.c_str());
    unlink(target.c_str());
}

// A child made by fork lets go of its parent's named objects: once the parent has closed its
// handles, the objects are gone although the child lives on. In the child the inherited handles
// fail, and names open afresh.
TEST(LinuxObjects, AChildMadeByForkHoldsNothingOfItsParents) {
    const std::string eventName = Marker("fork-event");
    const std::string mappingName = Marker("fork-mapping");
    Handle event = platform::CreateEventObject(eventName.c_str());
    bool existed = false;
    Handle mapping = platform::CreateMappingObject(mappingName.c_str(), 4096, &existed);
    ASSERT_NE(event, nullptr);
    ASSERT_NE(mapping, nullptr);
    void* view = platform::MapView(mapping, 4096);
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(platform::SetEvent(event));
    int toChild[2];
    int fromChild[2];
    ASSERT_EQ(pipe(toChild), 0);
    ASSERT_EQ(pipe(fromChild), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The exit status tells which step failed.
        int failed = 0;
        if (platform::WaitForOne(event, 0) != platform::kWaitFailed || platform::SetEvent(event)) {
            failed = 1;
        } else if (!platform::CloseHandle(event) || !platform::CloseHandle(mapping)) {
            failed = 2;
        }
        char signal = 'r';
        if (write(fromChild[1], &signal, 1) != 1 || read(toChild[0], &signal, 1) != 1) failed = 3;
        // The parent has closed its handles: the names are free, and new objects work.
        Handle again = platform::OpenEventObject(eventName.c_str());
        if (failed == 0 && again != nullptr) failed = 4;
        again = platform::CreateEventObject(eventName.c_str());
        if (failed == 0 && (again == nullptr || !platform::SetEvent(again) ||
                            platform::WaitForOne(again, 0) != platform::kWaitSignalled)) {
            failed = 5;
        }
        _exit(failed);
    }
    char signal = 0;
    ASSERT_EQ(read(fromChild[0], &signal, 1), 1);
    EXPECT_TRUE(platform::UnmapView(view));
    EXPECT_TRUE(platform::CloseHandle(event));
    EXPECT_TRUE(platform::CloseHandle(mapping));
    EXPECT_EQ(ObjectFile(eventName), "") << "the child keeps the event";
    EXPECT_EQ(ObjectFile(mappingName), "") << "the child keeps the mapping";
    EXPECT_EQ(write(toChild[1], &signal, 1), 1);
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    for (int fd : {toChild[0], toChild[1], fromChild[0], fromChild[1]}) close(fd);
}

// The owner of a descriptor closes it exactly once: when it goes, is reset or is given another.
// A move hands the descriptor on and Release gives it up unclosed. Closing leaves errno alone.
TEST(LinuxDescriptors, AnFdClosesItsDescriptorOnceAndHandsItOn) {
    const auto isOpen = [](int fd) { return fcntl(fd, F_GETFD) != -1; };
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    {
        platform::Fd readEnd(ends[0]);
        const platform::Fd moved(std::move(readEnd));
        EXPECT_FALSE(readEnd);
        EXPECT_EQ(moved.Get(), ends[0]);
        platform::Fd writeEnd(ends[1]);
        errno = EINTR;
        writeEnd.Reset();
        EXPECT_EQ(errno, EINTR) << "errno changed by the close";
        EXPECT_FALSE(isOpen(ends[1])) << "open after Reset";
        EXPECT_TRUE(isOpen(ends[0])) << "closed by the owner it was moved from";
    }
    EXPECT_FALSE(isOpen(ends[0])) << "open after its owner went";

    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    int released = -1;
    {
        platform::Fd given(ends[0]);
        released = given.Release();
    }
    EXPECT_EQ(released, ends[0]);
    EXPECT_TRUE(isOpen(ends[0])) << "closed although released";
    platform::Fd assigned(ends[1]);
    assigned = platform::Fd(released);
    EXPECT_FALSE(isOpen(ends[1])) << "the descriptor replaced is still open";
    EXPECT_EQ(assigned.Get(), ends[0]);
    EXPECT_TRUE(assigned.Close());
    EXPECT_FALSE(isOpen(ends[0]));
    EXPECT_FALSE(assigned);
    EXPECT_FALSE(assigned.Close()) << "closed what it no longer holds";
}

// Every way through the named objects, refusals and stale files included, closes what it
// opened: the descriptors left are those of the objects still held, and they go with them.
TEST(LinuxObjects, NoWayThroughTheObjectsLeavesADescriptorOpen) {
    const std::string name = Marker("descriptors");
    const std::string mutexName = name + "-mutex";
    const std::string mappingName = name + "-mapping";
    const std::string staleEvent = name + "-stale-event";
    const std::string staleMapping = name + "-stale-mapping";
    bool existed = false;
    // The namespace is in use (and swept) before the stale files are left.
    platform::UniqueHandle mutex(platform::CreateMutexObject(mutexName.c_str()));
    ASSERT_TRUE(mutex);
    // A process that dies holding an event and a sealed mapping leaves their files stale.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        Handle sealed = platform::CreateMappingObject(staleMapping.c_str(), 4096, &existed);
        const bool made = platform::CreateEventObject(staleEvent.c_str()) != nullptr &&
                          sealed != nullptr && platform::SealMapping(sealed);
        _exit(made ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    ASSERT_NE(ObjectFile(staleEvent), "");
    ASSERT_NE(ObjectFile(staleMapping), "");

    const std::vector<int> before = test::OpenDescriptors();
    {
        platform::UniqueHandle again(platform::OpenMutexObject(mutexName.c_str()));
        ASSERT_TRUE(again);
        EXPECT_EQ(platform::WaitForOne(again.Get(), 0), platform::kWaitSignalled);
        EXPECT_TRUE(platform::ReleaseMutex(again.Get()));
        EXPECT_EQ(platform::OpenEventObject(mutexName.c_str()), nullptr) << "another kind";
        EXPECT_EQ(platform::OpenEventObject((name + "-none").c_str()), nullptr) << "no such";
        EXPECT_EQ(platform::OpenEventObject(staleEvent.c_str()), nullptr) << "stale";
        EXPECT_EQ(ObjectFile(staleEvent), "") << "a stale file left in place";
        platform::UniqueHandle taken(
            platform::CreateMappingObject(staleMapping.c_str(), 4096, &existed));
        EXPECT_TRUE(taken);
        EXPECT_FALSE(existed) << "a stale sealed mapping taken for a live one";

        platform::UniqueHandle mapping(
            platform::CreateMappingObject(mappingName.c_str(), 4096, &existed));
        ASSERT_TRUE(mapping);
        void* view = platform::MapView(mapping.Get(), 0);
        ASSERT_NE(view, nullptr);
        EXPECT_TRUE(platform::SealMapping(mapping.Get()));
        // Refused for writing (unless this process may override file modes).
        platform::UniqueHandle writer(
            platform::CreateMappingObject(mappingName.c_str(), 4096, &existed));
        EXPECT_TRUE(existed);
        platform::UniqueHandle reader(platform::OpenMappingObjectReadOnly(mappingName.c_str()));
        ASSERT_TRUE(reader);
        EXPECT_EQ(platform::MapView(reader.Get(), 0), nullptr);
        EXPECT_EQ(platform::MapReadOnlyView(reader.Get(), 8192), nullptr) << "beyond its end";
        const void* seen = platform::MapReadOnlyView(reader.Get(), 0);
        EXPECT_NE(seen, nullptr);
        EXPECT_TRUE(platform::UnmapView(seen));
        EXPECT_TRUE(platform::UnmapView(view));

        platform::UniqueHandle unnamed(platform::CreateMappingObject(nullptr, 4096, &existed));
        ASSERT_TRUE(unnamed);
        void* own = platform::MapView(unnamed.Get(), 0);
        EXPECT_NE(own, nullptr);
        EXPECT_TRUE(platform::UnmapView(own));
        EXPECT_GT(test::OpenDescriptors().size(), before.size()) << "the objects hold none";
    }
    EXPECT_EQ(test::OpenDescriptors(), before);
    mutex.Reset();
    EXPECT_EQ(ObjectFile(name), "") << "the files go with their last handles";
}

// Another process of the user may cut an object's file short under this process's views and
// headers (the seal of a mapping is a file mode its owner may change). The pages lost turn into
// private zero-filled memory instead of ending the process with SIGBUS, and the views say so; a
// page still in the file stays shared. A fault in a mapping this layer did not make still ends
// the process as it would have.
TEST(LinuxObjects, AFileCutShortCostsItsPagesNotTheProcess) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const std::string mappingName = Marker("cut-mapping");
    const std::string eventName = Marker("cut-event");
    bool existed = false;
    Handle mapping = platform::CreateMappingObject(mappingName.c_str(),
                                                   static_cast<uint32_t>(3 * page), &existed);
    Handle event = platform::CreateEventObject(eventName.c_str());
    ASSERT_NE(mapping, nullptr);
    ASSERT_NE(event, nullptr);
    auto* view = static_cast<unsigned char*>(platform::MapView(mapping, 0));
    const auto* reader = static_cast<const unsigned char*>(platform::MapReadOnlyView(mapping, 0));
    ASSERT_NE(view, nullptr);
    ASSERT_NE(reader, nullptr);
    std::memset(view, 0x5A, 3 * page);
    EXPECT_FALSE(platform::ViewLost(view));

    // The header page and the first page of the data stay in the file.
    ASSERT_EQ(truncate(ObjectFile(mappingName).c_str(), static_cast<off_t>(2 * page)), 0);
    view[page] = 1;
    view[2 * page + 10] = 2;
    EXPECT_EQ(view[page], 1);
    EXPECT_EQ(view[page + 1], 0);
    EXPECT_EQ(view[2 * page + 10], 2);
    EXPECT_EQ(reader[page], 0) << "the reader's page was lost too: zeros, not the writer's";
    EXPECT_TRUE(platform::ViewLost(view));
    EXPECT_TRUE(platform::ViewLost(reader));
    view[0] = 7;
    EXPECT_EQ(reader[0], 7) << "a page still in the file is still shared";

    // An event's header page, where its word lives.
    ASSERT_EQ(truncate(ObjectFile(eventName).c_str(), 0), 0);
    EXPECT_TRUE(platform::SetEvent(event));
    EXPECT_EQ(platform::WaitForOne(event, 0), platform::kWaitSignalled);

    EXPECT_TRUE(platform::UnmapView(view));
    EXPECT_TRUE(platform::UnmapView(reader));
    EXPECT_TRUE(platform::CloseHandle(mapping));
    EXPECT_TRUE(platform::CloseHandle(event));
    EXPECT_EQ(ObjectFile(mappingName), "");
    EXPECT_EQ(ObjectFile(eventName), "");

    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int fd = memfd_create("not-ours", 0);
        if (fd < 0 || ftruncate(fd, static_cast<off_t>(page)) != 0) _exit(1);
        void* p = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED || ftruncate(fd, 0) != 0) _exit(2);
        *static_cast<volatile unsigned char*>(p) = 1;
        _exit(3);
    }
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGBUS) << "status " << status;
}

// A fork while another thread is inside the namespace lock must not leave the child holding it:
// it would stay taken for the child's whole life, and every other process would wait for it.
TEST(LinuxObjects, NoChildMadeByForkHoldsTheNamespaceLock) {
    const std::string name = Marker("fork-churn");
    std::atomic<bool> stop{false};
    std::thread churn([&] {  // inside the namespace lock much of the time
        while (!stop) {
            Handle event = platform::CreateEventObject(name.c_str());
            if (event != nullptr) platform::CloseHandle(event);
        }
    });
    std::vector<pid_t> children;
    for (int i = 0; i < 50; ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
            pause();
            _exit(0);
        }
        if (pid > 0) children.push_back(pid);
    }
    stop = true;

    const std::string path = "/dev/shm/quorvel-" + std::to_string(geteuid()) + "-lock";
    const int lock = open(path.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(lock, 0);
    bool free = false;
    for (int look = 0; look < 500 && !free; ++look) {
        free = flock(lock, LOCK_EX | LOCK_NB) == 0;
        if (!free) platform::Sleep(10);
    }
    EXPECT_TRUE(free) << "a child holds the namespace lock";
    close(lock);
    for (pid_t pid : children) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    churn.join();  // after the children: one that held the lock would hold up the churn
}

TEST(LinuxObjects, AnotherUserNeitherReachesNorPlantsObjects) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
    uid_t uid = 0;
    gid_t gid = 0;
    ASSERT_TRUE(OtherUser(&uid, &gid));

    // Our set event is out of the other user's reach.
    const std::string name = Marker("private");
    Handle event = platform::CreateEventObject(name.c_str());
    ASSERT_NE(event, nullptr);
    ASSERT_TRUE(platform::SetEvent(event));
    std::string output;
    EXPECT_EQ(RunAsOtherUser(uid, gid, {"other_user_event", name}, &output), 0) << output;
    EXPECT_TRUE(Signalled(event));

    // A file that the other user put where our object would be is refused, not used.
    const std::string path = ObjectFile(name);
    ASSERT_FALSE(path.empty());
    platform::CloseHandle(event);
    ASSERT_NE(access(path.c_str(), F_OK), 0);
    EXPECT_EQ(RunAsOtherUser(uid, gid, {"plant_file", path}, &output), 0) << output;
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    ASSERT_EQ(st.st_uid, uid);
    EXPECT_EQ(platform::CreateEventObject(name.c_str()), nullptr);
    EXPECT_EQ(platform::OpenEventObject(name.c_str()), nullptr);
    EXPECT_EQ(stat(path.c_str(), &st), 0);  // and left where it is
    unlink(path.c_str());
}

// True once the thread sleeps (state S in /proc): a waiter thread that does nothing else is then
// asleep in its futex wait.
bool Sleeping(pid_t tid) {
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[512] = {};
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    const char* end = n > 0 ? std::strrchr(text, ')') : nullptr;  // the name may hold spaces
    return end != nullptr && end[1] == ' ' && end[2] == 'S';
}

// One Set followed at once by a Reset, made while the waiter surely sleeps, releases it: the
// waiter sees the word's generation move, although the signalled bit is clear again.
TEST(LinuxObjects, SetAndResetAtOnceReleasesASleepingWaiter) {
    Handle handles[3] = {platform::CreateEventObject(nullptr),
                         platform::CreateEventObject(Marker("pulse").c_str()),
                         platform::CreateEventObject(nullptr)};
    for (Handle handle : handles) ASSERT_NE(handle, nullptr);
    for (uint32_t waitOn : {1u, 3u}) {  // WaitForOne on event 1, WaitForAny on all three
        SCOPED_TRACE(waitOn == 1 ? "one" : "any");
        std::atomic<pid_t> tid{0};
        std::atomic<uint32_t> result{12345};
        std::thread waiter([&] {
            tid = gettid();
            result = waitOn == 1 ? platform::WaitForOne(handles[1], kLongWait)
                                 : platform::WaitForAny(3, handles, kLongWait);
        });
        while (tid == 0 || !Sleeping(tid)) platform::Sleep(1);
        ASSERT_TRUE(platform::SetEvent(handles[1]));
        ASSERT_TRUE(platform::ResetEvent(handles[1]));
        waiter.join();
        EXPECT_EQ(result, platform::kWaitSignalled + (waitOn == 1 ? 0 : 1));
    }
    for (Handle handle : handles) platform::CloseHandle(handle);
}

// ---- console -----------------------------------------------------------------------------------

// Number of read system calls this process has made so far.
long ReadCalls() {
    const int fd = open("/proc/self/io", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char text[512] = {};
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    const char* field = n > 0 ? std::strstr(text, "syscr:") : nullptr;
    return field != nullptr ? std::strtol(field + 6, nullptr, 10) : -1;
}

// Child: prints the key codes of its input until 'q', then, once the end of the input is
// known, counts the reads that 1000 more key checks make (none).
QUORVEL_CHILD(keys_from_pipe) {
    platform::UnbufferedOutput();
    const uint64_t start = platform::MonotonicMicroseconds();
    for (;;) {
        if (platform::MonotonicMicroseconds() - start > 20000000u) return 3;
        if (!platform::KeyWaiting()) {
            platform::Sleep(1);
            continue;
        }
        const int key = platform::ReadKey();
        std::printf("key %d\n", key);
        if (key == 'q') break;
    }
    // The input ended after 'q': ReadKey, which would wait for another key, gives -1 instead
    // once the end is known.
    if (platform::ReadKey() != -1) return 4;
    const long base = ReadCalls();
    const long idle = ReadCalls() - base;  // the reads of one measurement
    const long before = ReadCalls();
    for (int i = 0; i < 1000; ++i) {
        if (platform::KeyWaiting()) return 5;
    }
    std::printf("reads after the end: %ld\n", ReadCalls() - before - idle);
    return 0;
}

TEST(LinuxConsole, PipeBytesAreKeysAndItsEndIsFinal) {
    auto child = test::ChildProcess::Start(test::SelfPath(), {"--child", "keys_from_pipe"});
    ASSERT_NE(child, nullptr);
    child->WriteInput(std::string("a\0\xFFq", 4));
    child->CloseInput();
    int status = -1;
    ASSERT_TRUE(child->Wait(kLongWait, &status));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(child->Output(), "key 97\nkey 0\nkey 255\nkey 113\nreads after the end: 0\n");
}

// Child: prints "ready" once its terminal is in key mode, then the codes of the keys typed
// until 'q'; between keys it sleeps on the console event.
QUORVEL_CHILD(keys_from_terminal) {
    const rlimit noCore = {0, 0};
    setrlimit(RLIMIT_CORE, &noCore);  // SIGQUIT ends it with a core dump otherwise
    platform::UnbufferedOutput();
    platform::KeyWaiting();
    std::printf("ready\n");
    const uint64_t start = platform::MonotonicMicroseconds();
    while (platform::MonotonicMicroseconds() - start < 60000000u) {
        while (platform::KeyWaiting()) {
            const int key = platform::ReadKey();
            std::printf("key %d\n", key);
            if (key == 'q') return 0;
        }
        platform::WaitForOne(platform::ConsoleEvent(), 60000);
    }
    return 3;
}

// Reads `fd` until `text` has come or the time is up; returns all that came.
std::string ReadUntil(int fd, const std::string& text, std::string* all) {
    const uint64_t start = platform::MonotonicMicroseconds();
    while (all->find(text) == std::string::npos &&
           platform::MonotonicMicroseconds() - start < uint64_t{kLongWait} * 1000) {
        pollfd input = {fd, POLLIN, 0};
        if (poll(&input, 1, 100) <= 0) continue;
        char buffer[256];
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        all->append(buffer, static_cast<size_t>(n));
    }
    return *all;
}

bool WaitForExit(pid_t pid, int* raw) {
    const uint64_t start = platform::MonotonicMicroseconds();
    while (platform::MonotonicMicroseconds() - start < uint64_t{kLongWait} * 1000) {
        const pid_t done = waitpid(pid, raw, WNOHANG);
        if (done == pid) return true;
        if (done < 0 && errno != EINTR) return false;
        platform::Sleep(5);
    }
    return false;
}

TEST(LinuxConsole, TerminalIsInKeyModeWhileRunningAndRestoredAfterwards) {
    struct Case {
        const char* how;
        const char* typed;  // typed on the terminal to end it, or null
        int signal;         // sent to end it, or 0
        int expectedSignal;
    };
    const Case cases[] = {
        {"q", "q", 0, 0},
        {"Ctrl+C", "\x03", 0, SIGINT},
        {"SIGTERM", nullptr, SIGTERM, SIGTERM},
        {"SIGHUP", nullptr, SIGHUP, SIGHUP},
        {"SIGQUIT", nullptr, SIGQUIT, SIGQUIT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(master, 0);
        ASSERT_EQ(grantpt(master), 0);
        ASSERT_EQ(unlockpt(master), 0);
        const std::string slaveName = ptsname(master);
        const int slave = open(slaveName.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(slave, 0);
        termios before;
        ASSERT_EQ(tcgetattr(slave, &before), 0);
        ASSERT_NE(before.c_lflag & ICANON, 0u);
        ASSERT_NE(before.c_lflag & ECHO, 0u);
        int output[2];
        ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);

        // The child gets a session of its own with the terminal as its controlling terminal
        // (opened after setsid), so that it is the terminal's foreground group.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, slaveName.c_str(), O_RDWR, 0);
        posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, output[1], STDERR_FILENO);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t defaults;
        sigfillset(&defaults);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        sigset_t empty;
        sigemptyset(&empty);
        posix_spawnattr_setsigmask(&attributes, &empty);
        posix_spawnattr_setflags(
            &attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
        const std::string self = test::SelfPath();
        char* argv[] = {const_cast<char*>(self.c_str()), const_cast<char*>("--child"),
                        const_cast<char*>("keys_from_terminal"), nullptr};
        pid_t pid = -1;
        const int spawned = posix_spawn(&pid, self.c_str(), &actions, &attributes, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        close(output[1]);
        ASSERT_EQ(spawned, 0);

        std::string printed;
        ReadUntil(output[0], "ready\n", &printed);
        ASSERT_NE(printed.find("ready\n"), std::string::npos) << printed;
        termios running;
        ASSERT_EQ(tcgetattr(slave, &running), 0);
        EXPECT_EQ(running.c_lflag & (ICANON | ECHO), 0u);
        EXPECT_NE(running.c_lflag & ISIG, 0u);  // Ctrl+C still interrupts

        // One key, no Enter: it arrives at once.
        ASSERT_EQ(write(master, "x", 1), 1);
        ReadUntil(output[0], "key 120\n", &printed);
        EXPECT_NE(printed.find("key 120\n"), std::string::npos) << printed;

        if (c.typed != nullptr) {
            ASSERT_EQ(write(master, c.typed, std::strlen(c.typed)),
                      static_cast<ssize_t>(std::strlen(c.typed)));
        } else {
            kill(pid, c.signal);
        }
        int raw = 0;
        ASSERT_TRUE(WaitForExit(pid, &raw));
        if (c.expectedSignal == 0) {
            EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << raw;
        } else {
            // Re-raised with the default action: the end looks as it would without us.
            EXPECT_TRUE(WIFSIGNALED(raw) && WTERMSIG(raw) == c.expectedSignal) << raw;
        }
        termios after;
        ASSERT_EQ(tcgetattr(slave, &after), 0);
        EXPECT_EQ(after.c_lflag, before.c_lflag);
        EXPECT_EQ(after.c_cc[VMIN], before.c_cc[VMIN]);
        EXPECT_EQ(after.c_cc[VTIME], before.c_cc[VTIME]);
        close(output[0]);
        close(slave);
        close(master);
    }
}

// Another user's object is seen by its file, by that user's id where it has no name, while a
// process holds it; never while the file is stale, when the file's owner is not the user its
// name says, or for an object of the calling user.
TEST(OtherUsersHolding, SeesOnlyHeldObjectsOfOtherUsers) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make the files of another user";
    const std::string name = test::UniqueName("quorvel-kernel-test", "other-user");
    constexpr uid_t kOther = 54321;  // no user of the system
    const std::string path = "/dev/shm/quorvel-54321-obj-" + name;
    const platform::Fd file(open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(file) << path << ": " << std::strerror(errno);
    ASSERT_EQ(fchown(file.Get(), kOther, kOther), 0) << std::strerror(errno);
    EXPECT_TRUE(platform::OtherUsersHolding(name.c_str()).empty()) << "a stale file";

    const platform::Fd holder(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(flock(holder.Get(), LOCK_SH), 0) << std::strerror(errno);
    EXPECT_EQ(platform::OtherUsersHolding(name.c_str()), std::vector<std::string>{"54321"});
    EXPECT_TRUE(platform::OtherUsersHolding((name + "x").c_str()).empty()) << "another name";

    ASSERT_EQ(fchown(file.Get(), kOther + 1, kOther + 1), 0) << std::strerror(errno);
    EXPECT_TRUE(platform::OtherUsersHolding(name.c_str()).empty()) << "planted by another user";
    unlink(path.c_str());

    const platform::UniqueHandle own(platform::CreateMutexObject(name.c_str()));
    ASSERT_TRUE(own);
    EXPECT_TRUE(platform::OtherUsersHolding(name.c_str()).empty()) << "our own object";
}

}  // namespace
