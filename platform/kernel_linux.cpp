// Kernel objects on Linux, with the lifetimes and results that Windows gives them.
//
// Named objects live in POSIX shared memory (tmpfs), in a namespace of their own per user:
//   /dev/shm/quorvel-<uid>-lock              the namespace lock, held with LOCK_EX while an
//                                            object is created, opened or closed
//   /dev/shm/quorvel-<uid>-obj-<coded name>  one file per named object: an ObjectFile header
//                                            page, followed by the bytes of a mapping
// Every process that holds an object keeps flock(LOCK_SH) on its own descriptor of the file.
// A flock belongs to the open file description and goes away when the process ends, however it
// ends (kill -9 included), so "nobody holds it any more" is a LOCK_EX|LOCK_NB that succeeds. A
// file in that state is stale: the object it held is gone, and the file is removed by the last
// holder at close or, after a crash, by the next process that looks the name up (or that sweeps
// the namespace, once, at its first use of it).
//
// Within one process all handles of one object share one record (one descriptor, one mapping
// of the header), found by the file's device and inode. Descriptors are O_CLOEXEC, so a started
// program holds nothing. A child made by fork alone would share them, and with them the
// parent's holds (a flock belongs to the open file description, which the child's copies keep
// open): so the child lets go of every named object as it starts (see AfterForkInChild), and
// the fork waits until no thread of the parent is inside the namespace lock.

#include "platform/kernel.h"

#include "platform/deadline_linux.h"
#include "platform/fd_linux.h"
#include "platform/groups.h"
#include "platform/thread_safety.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#ifndef SYS_futex_waitv
#define SYS_futex_waitv 449
#endif

namespace platform {
namespace {

enum class Kind : uint32_t { kMutex = 1, kEvent = 2, kMapping = 3 };

// A namespace of named objects: the calling user's own, or a group's (see "names and namespaces"
// below).
struct Space {
    bool group = false;  // a group's namespace, else the user's
    uint32_t gid = 0;
    auto operator<=>(const Space&) const = default;
};

constexpr uint32_t kFileMagic = 0x4C56524Fu;    // "ORVL", written last by the creator
constexpr uint32_t kHandleMagic = 0x444E4851u;  // "QHND", cleared when the handle is closed
constexpr uint32_t kEventSignalled = 1u;        // bit 0 of the event word
constexpr uint32_t kEventGenerationStep = 2u;   // bits 1-31 count the Set calls

// The first page of every object file. The event word and the mutex fields are used only by
// objects of that kind; a mapping's bytes start at dataOffset (one page, so that a view can be
// mapped at a page-aligned offset).
struct ObjectFile {
    uint32_t magic;
    uint32_t kind;
    uint32_t dataOffset;
    uint32_t dataSize;
    uint32_t eventWord;
    // The mutex's owner as this layer sees it, written only by the owning thread: its process
    // and thread ids and how many times it holds the mutex (0: not owned). A dead owner leaves
    // them behind; the next owner, told EOWNERDEAD, starts them afresh.
    uint32_t ownerPid;
    uint32_t ownerTid;
    uint32_t ownerDepth;
    // How many threads are about to sleep, or sleep, on the event word. Set makes its wake-up
    // system call only when this is not 0. A waiter killed while counted leaves it above 0 for
    // good: every Set then wakes, as if nothing were known, which is slower but never wrong.
    uint32_t eventWaiters;
    uint32_t reserved[7];
    pthread_mutex_t mutex;
};
static_assert(offsetof(ObjectFile, magic) == 0);
static_assert(offsetof(ObjectFile, kind) == 4);
static_assert(offsetof(ObjectFile, dataOffset) == 8);
static_assert(offsetof(ObjectFile, dataSize) == 12);
static_assert(offsetof(ObjectFile, eventWord) == 16);
static_assert(offsetof(ObjectFile, ownerPid) == 20);
static_assert(offsetof(ObjectFile, ownerTid) == 24);
static_assert(offsetof(ObjectFile, ownerDepth) == 28);
static_assert(offsetof(ObjectFile, eventWaiters) == 32);
static_assert(offsetof(ObjectFile, reserved) == 36);
static_assert(offsetof(ObjectFile, mutex) == 64);
static_assert(sizeof(pthread_mutex_t) == 40);
static_assert(sizeof(ObjectFile) == 104);
static_assert(sizeof(ObjectFile) <= 4096);

// Guards the records below and orders this process's threads around the namespace lock: a flock
// belongs to an open file description, so it would not keep two threads of one process apart.
// Every hold of the namespace lock is inside a hold of this mutex, and a fork takes it first, so
// a child never inherits the namespace lock.
Mutex registryMutex;

// One object as this process holds it.
struct Object {
    Kind kind = Kind::kEvent;
    bool named = false;
    bool shared = false;         // reached by other processes: shared futexes, process-shared mutex
    Fd fd;                       // named objects and mappings; for named ones it holds LOCK_SH
    ObjectFile* file = nullptr;  // null once a child made by fork has let go of the object
    size_t fileMapSize = 0;
    dev_t dev = 0;
    ino_t ino = 0;
    // A named object's namespace and the name of its file in the namespace's folder.
    Space space;
    std::string leaf;
    // Handles of this process; a new record has the one that it is made for.
    int refs QUORVEL_GUARDED_BY(registryMutex) = 1;
};

struct HandleData {
    uint32_t magic;
    Object* object;
    bool readOnly;  // opened with OpenMappingObjectReadOnly: MapView refuses it
};

// Never destroyed: handles may still be closed by static destructors of other files.
std::map<std::pair<dev_t, ino_t>, Object*>& NamedObjects() QUORVEL_REQUIRES(registryMutex) {
    static auto* objects = new std::map<std::pair<dev_t, ino_t>, Object*>;
    return *objects;
}
struct View {
    size_t length;
    bool named;  // of a named mapping
};
std::map<void*, View>& Views() QUORVEL_REQUIRES(registryMutex) {  // address -> every mapped view
    static auto* views = new std::map<void*, View>;
    return *views;
}

size_t PageSize() {
    static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

// ---- shared pages that lose their file -------------------------------------------------------
//
// A process of the same user may cut an object's file short under this process (the seal of a
// mapping is a file mode, which its owner may change): a touch of a shared page beyond the new
// end of the file would raise SIGBUS and kill this process. Every shared mapping of a file made
// here is registered in a table that a SIGBUS handler reads without locks; a fault inside one
// replaces the page with a private zero-filled page at the same address (mmap MAP_FIXED, which
// the kernel does as one step) and the access is made again, into that page. The process so
// keeps running with the mapping's lost part in private memory, and ViewLost tells its owner.

struct GuardedRange {
    std::atomic<uintptr_t> begin{0};  // 0: a free entry; set last, cleared first
    std::atomic<uintptr_t> end{0};
    std::atomic<int> prot{0};
    std::atomic<bool> lost{false};
};
constexpr size_t kGuardedRanges = 1024;
GuardedRange guardedRanges[kGuardedRanges];
std::atomic<uint32_t> pagesLost{0};  // a quick "nothing lost" for ViewLost
std::atomic<size_t> guardedPageSize{0};
struct sigaction busErrorBefore;  // the handler found at installation, called for other faults

void OnBusError(int signal, siginfo_t* info, void* context) {
    if (info != nullptr && info->si_code == BUS_ADRERR) {
        const auto address = reinterpret_cast<uintptr_t>(info->si_addr);
        for (GuardedRange& range : guardedRanges) {
            const uintptr_t begin = range.begin.load(std::memory_order_acquire);
            if (begin == 0 || address < begin || address >= range.end.load()) continue;
            const uintptr_t page = address & ~(guardedPageSize.load() - 1);
            void* replaced =
                mmap(reinterpret_cast<void*>(page), guardedPageSize.load(), range.prot.load(),
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
            if (replaced == MAP_FAILED) break;
            range.lost.store(true);
            pagesLost.fetch_add(1);
            return;
        }
    }
    // Not a page of ours: what would have happened without this handler.
    if ((busErrorBefore.sa_flags & SA_SIGINFO) != 0 && busErrorBefore.sa_sigaction != nullptr) {
        busErrorBefore.sa_sigaction(signal, info, context);
    } else if (busErrorBefore.sa_handler != SIG_DFL && busErrorBefore.sa_handler != SIG_IGN) {
        busErrorBefore.sa_handler(signal);
    } else {
        // The fault comes again as the handler returns, and ends the process as it would have.
        struct sigaction fallback {};
        fallback.sa_handler = SIG_DFL;
        sigaction(SIGBUS, &fallback, nullptr);
    }
}

bool InstallBusErrorHandler() {
    guardedPageSize.store(static_cast<size_t>(sysconf(_SC_PAGESIZE)));
    struct sigaction action {};
    action.sa_sigaction = OnBusError;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    return sigaction(SIGBUS, &action, &busErrorBefore) == 0;
}

// Maps `length` bytes of `fd` from `offset`, shared, and registers them. MAP_FAILED on failure.
void* MapShared(size_t length, int prot, int fd, off_t offset) {
    static const bool installed = InstallBusErrorHandler();
    (void)installed;
    void* p = mmap(nullptr, length, prot, MAP_SHARED, fd, offset);
    if (p == MAP_FAILED) return p;
    for (GuardedRange& range : guardedRanges) {
        uintptr_t expected = 0;
        // Claimed with a marker no address has, so that the handler skips it until it is whole.
        if (!range.begin.compare_exchange_strong(expected, 1)) continue;
        range.end.store(reinterpret_cast<uintptr_t>(p) + length);
        range.prot.store(prot);
        range.lost.store(false);
        range.begin.store(reinterpret_cast<uintptr_t>(p), std::memory_order_release);
        break;
    }
    // With the table full the mapping works all the same, only without the guard.
    return p;
}

GuardedRange* GuardOf(const void* p) {
    const auto begin = reinterpret_cast<uintptr_t>(p);
    for (GuardedRange& range : guardedRanges) {
        if (range.begin.load(std::memory_order_acquire) == begin) return &range;
    }
    return nullptr;
}

// Unregisters and unmaps what MapShared mapped (or any other mapping).
void UnmapShared(void* p, size_t length) {
    if (GuardedRange* range = GuardOf(p)) range->begin.store(0, std::memory_order_release);
    munmap(p, length);
}

// ---- names and namespaces ----------------------------------------------------------------------
//
// A name made by GroupObjectName ("Group\<gid>\<name>") is in the namespace of that group; every
// other name is in the calling user's own. Their files:
//   user's:  /dev/shm/quorvel-<uid>-lock and /dev/shm/quorvel-<uid>-obj-<coded name>, mode 0600,
//            owned by the user;
//   group's: /dev/shm/quorvel-g<gid>/lock and /dev/shm/quorvel-g<gid>/obj-<coded name>, mode
//            0660, of the group and owned by whichever member made them, in a folder of the
//            group (mode 2770).
// A group's files are in a folder of their own because /dev/shm is sticky: there only a file's
// owner may remove it, and members must remove the stale files of other members. The folder
// gives nothing to others: no process outside the group can open, or even list, what is in it.

constexpr char kShmFolder[] = "/dev/shm";  // where glibc's shm_open keeps its objects
constexpr char kGroupNamePrefix[] = "Group\\";

// The namespace of `name`, and in *rest the name within it.
Space SpaceOf(const char* name, const char** rest) {
    *rest = name;
    constexpr size_t kPrefixSize = sizeof kGroupNamePrefix - 1;
    if (std::strncmp(name, kGroupNamePrefix, kPrefixSize) != 0) return {};
    const char* end = std::strchr(name + kPrefixSize, '\\');
    const std::optional<uint32_t> gid =
        end == nullptr ? std::nullopt : GroupIdFromText(std::string(name + kPrefixSize, end));
    if (!gid) return {};  // not a group's name after all: the user's, as it stands
    *rest = end + 1;
    return {true, *gid};
}

std::string UserPrefix() {
    return "quorvel-" + std::to_string(geteuid()) + "-";
}
std::string GroupFolderName(uint32_t gid) {
    return "quorvel-g" + std::to_string(gid);
}
// The names, within the namespace's folder, of its objects' files and of its lock.
std::string ObjectPrefix(const Space& space) {
    return space.group ? "obj-" : UserPrefix() + "obj-";
}
std::string LockLeaf(const Space& space) {
    return space.group ? "lock" : UserPrefix() + "lock";
}
mode_t FileMode(const Space& space) {
    return space.group ? 0660 : 0600;
}
// A sealed mapping opens for reading only (SealMapping).
mode_t SealedMode(const Space& space) {
    return space.group ? 0440 : 0400;
}

// Object names may hold any byte but NUL. Letters, digits and "{}-_:" stand for themselves;
// every other byte (among them '/', '.', '%') becomes %XX, so a name can never reach outside
// the namespace and two names never meet in one file.
std::string CodedName(const char* name) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string coded;
    for (const char* p = name; *p != '\0'; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '{' || c == '}' || c == '-' || c == '_' ||
                           c == ':';
        if (plain) {
            coded += static_cast<char>(c);
        } else {
            coded += '%';
            coded += kHex[c >> 4];
            coded += kHex[c & 15];
        }
    }
    return coded;
}

// The namespace of the object `name` and the name of its file in the namespace's folder.
bool ObjectPlace(const char* name, Space* space, std::string* leaf) {
    const char* rest = nullptr;
    *space = SpaceOf(name, &rest);
    *leaf = ObjectPrefix(*space) + CodedName(rest);
    if (leaf->size() > NAME_MAX) {
        errno = ENAMETOOLONG;
        return false;
    }
    return true;
}

// An object file is used only when it is a regular file that no one outside its namespace may
// read or write: in the user's namespace, one that the calling user owns and that gives nothing
// to anyone else; in a group's, one of the group (whichever member made it: clients make some
// objects) that gives nothing to others. Anything else (another user's file planted under our
// name, a device, a directory) is refused.
bool Acceptable(const Space& space, const struct stat& st) {
    if (!S_ISREG(st.st_mode)) return false;
    if (space.group) return st.st_gid == space.gid && (st.st_mode & 007) == 0;
    return st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}
bool AcceptableFile(const Space& space, int fd, struct stat* st) {
    if (fstat(fd, st) != 0) return false;
    if (!Acceptable(space, *st)) {
        errno = EACCES;
        return false;
    }
    return true;
}

// Gives a file or folder that this process made the group of its namespace and then `mode`:
// the umask may have changed the mode asked for, and a new file belongs to its maker's own
// group. Made with a mode for its owner alone, it gives nothing to anyone else before that.
bool Adopt(const Space& space, int fd, mode_t mode) {
    if (space.group && fchown(fd, static_cast<uid_t>(-1), space.gid) != 0) return false;
    return fchmod(fd, mode) == 0;
}

// Opens `leaf` in the folder `folder`; a symbolic link is refused, not followed.
Fd OpenIn(int folder, const char* leaf, int flags, mode_t mode = 0) {
    return Fd(openat(folder, leaf, flags | O_NOFOLLOW | O_CLOEXEC, mode));
}

// The folder of the namespace: /dev/shm for the user's; for a group's, its folder there, used
// only when it is a folder (a symbolic link is not followed) of the group that gives nothing to
// others. `make` creates a group's folder that is missing. Empty (errno set) on failure: ENOENT
// when there is no such folder, EACCES when it is refused or this process is not in the group.
Fd OpenFolder(const Space& space, bool make) {
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    if (!space.group) return Fd(open(kShmFolder, kFlags));
    const std::string path = std::string(kShmFolder) + "/" + GroupFolderName(space.gid);
    Fd folder(open(path.c_str(), kFlags));
    if (!folder && errno == ENOENT && make) {
        // Another member may make it at the same time: then its folder is used.
        const bool made = mkdir(path.c_str(), 0700) == 0;
        if (!made && errno != EEXIST) return {};
        folder.Reset(open(path.c_str(), kFlags));
        // Set-group-ID: what is made in it belongs to the group from the start.
        if (folder && made && !Adopt(space, folder.Get(), 02770)) return {};
    }
    if (!folder) {
        if (errno == ELOOP || errno == ENOTDIR) errno = EACCES;  // not a folder
        return {};
    }
    struct stat st;
    if (fstat(folder.Get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_gid != space.gid ||
        (st.st_mode & 007) != 0) {
        errno = EACCES;
        return {};
    }
    return folder;
}

bool Flock(int fd, int operation) {
    while (flock(fd, operation) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

// Held with LOCK_EX around every create, open and close of a named object of a namespace, so
// that the probe for holders, the unlink of a stale file and the creation of a new one happen
// as one step; it keeps the namespace's folder open meanwhile. The file is opened anew each
// time: a descriptor kept open would be shared with a child made by fork, and the child's flock
// on it would then not exclude the parent. It is taken only within a hold of registryMutex (see
// there). `make` creates a group's folder that is missing.
class NamespaceLock {
  public:
    NamespaceLock(const Space& space, bool make) QUORVEL_REQUIRES(registryMutex) : space_(space) {
        folder_ = OpenFolder(space, make);
        if (!folder_) return;
        Fd fd = OpenIn(folder_.Get(), LockLeaf(space).c_str(), O_RDWR | O_CREAT, FileMode(space));
        struct stat st;
        if (!fd || fstat(fd.Get(), &st) != 0) return;
        // A lock file of ours gets the namespace's mode (the umask may have changed it); one that
        // another member made has it already, or is refused.
        const bool groupRight = !space.group || st.st_gid == space.gid;
        if (S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
            (!groupRight || (st.st_mode & 0777) != FileMode(space)) &&
            (!Adopt(space, fd.Get(), FileMode(space)) || fstat(fd.Get(), &st) != 0)) {
            return;
        }
        if (!Acceptable(space, st) || !Flock(fd.Get(), LOCK_EX)) {
            errno = EACCES;
            return;
        }
        fd_ = std::move(fd);
    }
    // Closing the only descriptor (as fd_ goes) drops the lock.
    NamespaceLock(const NamespaceLock&) = delete;
    NamespaceLock& operator=(const NamespaceLock&) = delete;
    bool Held() const { return static_cast<bool>(fd_); }
    const Space& NamespaceOf() const { return space_; }
    // The namespace's folder, open while the lock is held.
    int Folder() const { return folder_.Get(); }

  private:
    Space space_;
    Fd folder_;
    Fd fd_;
};

// ---- object records ----------------------------------------------------------------------------

uint32_t Load(uint32_t& field) {
    return std::atomic_ref<uint32_t>(field).load(std::memory_order_relaxed);
}
void Store(uint32_t& field, uint32_t value) {
    std::atomic_ref<uint32_t>(field).store(value, std::memory_order_relaxed);
}
// getpid() and gettid() are system calls, and a mutex needs both on every lock and release: they
// are asked once per thread. A child made by fork has new ids; the fork handler makes its thread
// ask again.
std::atomic<uint32_t> forkGeneration{1};
struct ThreadIds {
    uint32_t generation = 0;
    uint32_t pid = 0;
    uint32_t tid = 0;
};
thread_local ThreadIds threadIds;

const ThreadIds& Ids() {
    static const bool forkHandler =
        pthread_atfork(nullptr, nullptr, [] { forkGeneration.fetch_add(1); }) == 0;
    (void)forkHandler;
    const uint32_t generation = forkGeneration.load(std::memory_order_relaxed);
    if (threadIds.generation != generation) {
        threadIds = {generation, static_cast<uint32_t>(getpid()), static_cast<uint32_t>(gettid())};
    }
    return threadIds;
}
uint32_t ThisProcess() {
    return Ids().pid;
}
uint32_t ThisThread() {
    return Ids().tid;
}

// True while a thread of this process owns the mutex (or died owning it, unnoticed so far).
// Such a mutex must stay mapped at its address: glibc links every robust mutex that a thread
// holds into that thread's robust list, through the mutex itself. With the page unmapped, the
// next unlock of another mutex that walks the list would fault, and at the thread's end the
// kernel would stop marking the rest of the list as abandoned, or write into whatever was
// mapped at that address meanwhile.
bool OwnedHere(Object* object) {
    return object->kind == Kind::kMutex && Load(object->file->ownerDepth) != 0 &&
           Load(object->file->ownerPid) == ThisProcess();
}

void InitMutex(ObjectFile* file, bool shared) {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    // Windows mutexes are recursive for their owner, and a mutex whose owner died is handed on
    // as abandoned: a robust mutex reports that as EOWNERDEAD.
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
    pthread_mutexattr_setpshared(&attributes,
                                 shared ? PTHREAD_PROCESS_SHARED : PTHREAD_PROCESS_PRIVATE);
    pthread_mutex_init(&file->mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
}

void InitFile(ObjectFile* file, Kind kind, uint32_t dataSize, bool shared) {
    file->kind = static_cast<uint32_t>(kind);
    file->dataOffset = static_cast<uint32_t>(PageSize());
    file->dataSize = dataSize;
    file->eventWord = 0;
    file->eventWaiters = 0;
    if (kind == Kind::kMutex) InitMutex(file, shared);
    file->magic = kFileMagic;
}

// `prot` is PROT_READ for a descriptor opened read-only (a reader of a sealed mapping); only the
// holders of mutexes and events write into the header.
ObjectFile* MapHeader(int fd, int prot = PROT_READ | PROT_WRITE) {
    void* p = MapShared(PageSize(), prot, fd, 0);
    return p == MAP_FAILED ? nullptr : static_cast<ObjectFile*>(p);
}

// The folders of the groups' namespaces in which this process holds objects, each held with
// LOCK_SH while it holds one: users outside a group can look at its folder, but not into it, and
// this tells them that the namespace is in use (GroupNamespacesInUse).
struct FolderHold {
    Fd fd;
    int objects = 0;
};
std::map<uint32_t, FolderHold>& FolderHolds() QUORVEL_REQUIRES(registryMutex) {
    static auto* holds = new std::map<uint32_t, FolderHold>;
    return *holds;
}

// One more object held in the namespace whose folder `folder` is.
void HoldFolder(const Space& space, int folder) QUORVEL_REQUIRES(registryMutex) {
    if (!space.group) return;
    FolderHold& hold = FolderHolds()[space.gid];
    if (hold.objects++ > 0) return;
    // A description of its own, which keeps the lock; without it only the messages lose.
    hold.fd.Reset(openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (hold.fd) Flock(hold.fd.Get(), LOCK_SH);
}

void LetGoOfFolder(const Space& space) QUORVEL_REQUIRES(registryMutex) {
    if (!space.group) return;
    auto found = FolderHolds().find(space.gid);
    if (found != FolderHolds().end() && --found->second.objects == 0) FolderHolds().erase(found);
}

// Drops this process's hold on a named object's file and, with the namespace lock `lock` held,
// removes the file if that was the last hold of any process. Without the lock (null) the removal
// is left to the next process that opens the name and finds the file stale.
void ReleaseFile(Object* object, const NamespaceLock* lock) QUORVEL_REQUIRES(registryMutex) {
    // Unmapped first: a mapping holds a reference to the open file description, so our flock
    // would outlive close() and the probe below would find the object still held.
    UnmapShared(object->file, object->fileMapSize);
    object->fd.Reset();  // drops our LOCK_SH
    LetGoOfFolder(object->space);
    if (lock == nullptr) return;
    // The probe needs a description of its own: a flock on ours would just convert it. Read-only
    // is enough for a flock, and a sealed mapping (mode 0400) opens no other way.
    const Fd probe = OpenIn(lock->Folder(), object->leaf.c_str(), O_RDONLY);
    if (!probe) return;
    struct stat st;
    if (fstat(probe.Get(), &st) == 0 && st.st_dev == object->dev && st.st_ino == object->ino &&
        flock(probe.Get(), LOCK_EX | LOCK_NB) == 0) {
        unlinkat(lock->Folder(), object->leaf.c_str(), 0);
    }
}

// Gives up one handle; the last one releases the object.
void Unref(Object* object) QUORVEL_REQUIRES(registryMutex) {
    if (--object->refs > 0) return;
    if (object->file == nullptr) {  // let go of at a fork: nothing is held any more
        delete object;
        return;
    }
    // A mutex that a thread of this process still owns is kept, mapped and held, with its record
    // (so that opening the name again reaches the same address) until the process ends.
    if (OwnedHere(object)) return;
    if (object->named) {
        NamedObjects().erase({object->dev, object->ino});
        const NamespaceLock lock(object->space, false);
        ReleaseFile(object, lock.Held() ? &lock : nullptr);
    } else {
        UnmapShared(object->file, object->fileMapSize);
    }
    delete object;  // closes the descriptor of an unnamed mapping, after the unmap
}

// The namespaces this process has swept (see SweepStaleFiles).
std::set<Space>& SweptNamespaces() QUORVEL_REQUIRES(registryMutex) {
    static auto* swept = new std::set<Space>;
    return *swept;
}

// Removes the files of the namespace's objects that no process holds any more (its lock `lock`
// held). A crash leaves such a file behind; its object is gone already (the next open of the
// name finds it stale), but the file would keep its memory in tmpfs. Done once per process and
// namespace.
void SweepStaleFiles(const NamespaceLock& lock) QUORVEL_REQUIRES(registryMutex) {
    const Space& space = lock.NamespaceOf();
    if (!SweptNamespaces().insert(space).second) return;
    const std::string prefix = ObjectPrefix(space);
    const int listed = openat(lock.Folder(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listed < 0) return;
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(fdopendir(listed), closedir);
    if (dir == nullptr) {
        close(listed);
        return;
    }
    while (const dirent* entry = readdir(dir.get())) {
        if (std::strncmp(entry->d_name, prefix.c_str(), prefix.size()) != 0) continue;
        const Fd fd = OpenIn(lock.Folder(), entry->d_name, O_RDONLY);
        if (!fd) continue;
        struct stat st;
        if (AcceptableFile(space, fd.Get(), &st) && flock(fd.Get(), LOCK_EX | LOCK_NB) == 0) {
            unlinkat(lock.Folder(), entry->d_name, 0);
        }
    }
}

// Records a named object that this process now holds (fd with LOCK_SH, header mapped), whose
// file is `leaf` in the namespace of `lock` (held).
Object* AddNamed(Kind kind, Fd fd, ObjectFile* file, const struct stat& st,
                 const NamespaceLock& lock, const std::string& leaf)
    QUORVEL_REQUIRES(registryMutex) {
    auto* object = new Object;
    object->kind = kind;
    object->named = true;
    object->shared = true;
    object->fd = std::move(fd);
    object->file = file;
    object->fileMapSize = PageSize();
    object->dev = st.st_dev;
    object->ino = st.st_ino;
    object->space = lock.NamespaceOf();
    object->leaf = leaf;
    NamedObjects()[{st.st_dev, st.st_ino}] = object;
    HoldFolder(object->space, lock.Folder());
    return object;
}

// ---- fork --------------------------------------------------------------------------------------

void BeforeFork() QUORVEL_ACQUIRE(registryMutex) {
    registryMutex.lock();
}

void AfterForkInParent() QUORVEL_RELEASE(registryMutex) {
    registryMutex.unlock();
}

// The child lets go of every named object: it unmaps the headers and views and closes its copies
// of the descriptors, so that it keeps no object of its parent's alive (a server that has ended
// could not start again while the child lives). Handles stay valid to close, and fail every
// other use; opening a name again makes a new record. Unnamed objects are the child's copies.
void AfterForkInChild() QUORVEL_RELEASE(registryMutex) {
    for (auto& entry : NamedObjects()) {
        Object* object = entry.second;
        UnmapShared(object->file, object->fileMapSize);
        object->fd.Reset();
        object->file = nullptr;
        // A record that no handle reaches any more (a mutex owned by a thread of the parent).
        if (object->refs == 0) delete object;
    }
    NamedObjects().clear();
    FolderHolds().clear();
    for (auto view = Views().begin(); view != Views().end();) {
        if (view->second.named) {
            UnmapShared(view->first, view->second.length);
            view = Views().erase(view);
        } else {
            ++view;
        }
    }
    registryMutex.unlock();
}

// Registered at the first use of a name.
bool ForkHandlersInstalled() {
    static const bool installed =
        pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild) == 0;
    return installed;
}

// ---- named objects -----------------------------------------------------------------------------

// The file `leaf` of the namespace of `lock` (held) refused to open for writing: a sealed
// mapping (mode 0400, or 0440 in a group's), which opens for reading only. It is in the way only
// while some process holds it: a stale one is removed, and true says the name is free. False
// while it is held (errno EACCES, *existed set), or when it cannot be looked at.
bool RemoveStaleSealed(const NamespaceLock& lock, const std::string& leaf, bool* existed) {
    const Fd probe = OpenIn(lock.Folder(), leaf.c_str(), O_RDONLY);
    if (!probe) return false;
    struct stat st;
    const bool stale = AcceptableFile(lock.NamespaceOf(), probe.Get(), &st) &&
                       flock(probe.Get(), LOCK_EX | LOCK_NB) == 0;
    if (!stale) {
        *existed = true;
        errno = EACCES;
        return false;
    }
    unlinkat(lock.Folder(), leaf.c_str(), 0);
    return true;  // the probe closes after the unlink
}

// Opens the file `leaf` of a live object in the namespace of `lock` (held) into *fd, with its
// status in *st. *fd stays empty when there is none: no file, or a stale one, which is removed.
// False (errno set) on failure, a file that is not ours (or not the group's) included.
bool OpenLiveFile(const NamespaceLock& lock, const std::string& leaf, bool readOnly, Fd* fd,
                  struct stat* st, bool* existed) {
    // OpenIn refuses a symbolic link under the object's name rather than following it.
    Fd opened = OpenIn(lock.Folder(), leaf.c_str(), readOnly ? O_RDONLY : O_RDWR);
    if (!opened) {
        if (errno == EACCES && !readOnly) return RemoveStaleSealed(lock, leaf, existed);
        return errno == ENOENT;
    }
    if (!AcceptableFile(lock.NamespaceOf(), opened.Get(), st)) return false;
    // This fresh descriptor is the probe. LOCK_EX succeeds only when no process holds the
    // object: the file was left by holders that died, and the object is gone.
    if (flock(opened.Get(), LOCK_EX | LOCK_NB) == 0) {
        unlinkat(lock.Folder(), leaf.c_str(), 0);
        return true;  // the probe closes after the unlink
    }
    if (errno != EWOULDBLOCK) return false;
    *fd = std::move(opened);
    return true;
}

// Whether a mapped header is that of an object of `kind` whose file holds all its data.
bool HeaderFits(const ObjectFile* file, Kind kind, const struct stat& st) {
    return file->magic == kFileMagic && file->kind == static_cast<uint32_t>(kind) &&
           file->dataOffset == PageSize() &&
           static_cast<uint64_t>(st.st_size) >= uint64_t{file->dataOffset} + file->dataSize;
}

// Joins the live object whose file `fd` (a fresh descriptor, which holds no lock) has opened:
// this process's record of it when there is one, a new record otherwise. Null (errno set) when
// the object is of another kind, or the file not one of ours.
Object* JoinLive(Fd fd, const struct stat& st, const NamespaceLock& lock, const std::string& leaf,
                 Kind kind, bool readOnly) QUORVEL_REQUIRES(registryMutex) {
    auto found = NamedObjects().find({st.st_dev, st.st_ino});
    if (found != NamedObjects().end()) {
        fd.Reset();
        Object* object = found->second;
        if (object->kind != kind) {
            errno = EEXIST;
            return nullptr;
        }
        ++object->refs;
        return object;
    }
    // The probe failed, so this descriptor holds nothing yet: taking LOCK_SH now is not a
    // conversion (flock converts by dropping the old lock first, which is not atomic).
    ObjectFile* file = nullptr;
    if (static_cast<size_t>(st.st_size) < PageSize() || !Flock(fd.Get(), LOCK_SH) ||
        (file = MapHeader(fd.Get(), readOnly ? PROT_READ : PROT_READ | PROT_WRITE)) == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    if (!HeaderFits(file, kind, st)) {  // another kind of object under this name, or not ours
        UnmapShared(file, PageSize());
        errno = EEXIST;
        return nullptr;  // the descriptor closes after the unmap
    }
    return AddNamed(kind, std::move(fd), file, st, lock, leaf);
}

// Creates the object file `leaf`, which no live object has, in the namespace of `lock` (held),
// and holds it. Null (errno set) on failure.
Object* CreateNamed(const NamespaceLock& lock, const std::string& leaf, Kind kind,
                    uint32_t dataSize) QUORVEL_REQUIRES(registryMutex) {
    // O_EXCL: under the namespace lock nobody else creates it, so EEXIST means a file that
    // appeared from outside this protocol; it is refused rather than trusted.
    Fd fd = OpenIn(lock.Folder(), leaf.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (!fd) return nullptr;
    struct stat st;
    ObjectFile* file = nullptr;
    // Adopt: the namespace's group and mode. ftruncate zero-fills.
    const bool made = Adopt(lock.NamespaceOf(), fd.Get(), FileMode(lock.NamespaceOf())) &&
                      ftruncate(fd.Get(), static_cast<off_t>(PageSize() + dataSize)) == 0 &&
                      Flock(fd.Get(), LOCK_SH) && fstat(fd.Get(), &st) == 0 &&
                      (file = MapHeader(fd.Get())) != nullptr;
    if (!made) {
        const int error = errno;
        unlinkat(lock.Folder(), leaf.c_str(), 0);
        errno = error;
        return nullptr;  // the descriptor closes after the unlink
    }
    InitFile(file, kind, dataSize, true);
    return AddNamed(kind, std::move(fd), file, st, lock, leaf);
}

// Opens the named object, or creates it when `create` is set and no process holds one of that
// name. *existed tells which. Null (errno set) on failure, an object of another kind included.
// `readOnly` opens an existing mapping for reading (never creates one).
Object* AcquireNamed(const char* name, Kind kind, bool create, uint32_t dataSize, bool* existed,
                     bool readOnly) {
    *existed = false;
    Space space;
    std::string leaf;
    if (!ObjectPlace(name, &space, &leaf)) return nullptr;
    if (!ForkHandlersInstalled()) {
        errno = ENOMEM;
        return nullptr;
    }
    MutexLock guard(registryMutex);
    // Only a process that may create the object makes a group's missing folder.
    const NamespaceLock lock(space, create && !readOnly);
    if (!lock.Held()) return nullptr;
    SweepStaleFiles(lock);

    Fd fd;
    struct stat st;
    if (!OpenLiveFile(lock, leaf, readOnly, &fd, &st, existed)) return nullptr;
    if (fd) {
        *existed = true;
        return JoinLive(std::move(fd), st, lock, leaf, kind, readOnly);
    }
    if (!create) {
        errno = ENOENT;
        return nullptr;
    }
    return CreateNamed(lock, leaf, kind, dataSize);
}

// An object private to this process. Mutexes and events live in private memory (their futexes
// are private); a mapping needs a file, so that all its views show the same bytes.
Object* CreateUnnamed(Kind kind, uint32_t dataSize) {
    auto object = std::make_unique<Object>();
    object->kind = kind;
    object->fileMapSize = PageSize();
    void* p = MAP_FAILED;
    if (kind == Kind::kMapping) {
        object->shared = true;
        object->fd.Reset(memfd_create("quorvel-mapping", MFD_CLOEXEC));
        if (object->fd &&
            ftruncate(object->fd.Get(), static_cast<off_t>(PageSize() + dataSize)) == 0) {
            p = MapShared(PageSize(), PROT_READ | PROT_WRITE, object->fd.Get(), 0);
        }
    } else {
        p = mmap(nullptr, PageSize(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    }
    if (p == MAP_FAILED) return nullptr;  // the record goes, with its descriptor; errno kept
    object->file = static_cast<ObjectFile*>(p);
    InitFile(object->file, kind, dataSize, object->shared);
    return object.release();
}

Handle MakeHandle(Object* object, bool readOnly = false) {
    if (object == nullptr) return nullptr;
    return new HandleData{kHandleMagic, object, readOnly};
}

Handle Acquire(const char* name, Kind kind, bool create, uint32_t dataSize, bool* existed,
               bool readOnly = false) {
    bool ignored = false;
    if (existed == nullptr) existed = &ignored;
    *existed = false;
    if (name == nullptr || *name == '\0') {
        if (!create) {
            errno = EINVAL;
            return nullptr;
        }
        return MakeHandle(CreateUnnamed(kind, dataSize));
    }
    return MakeHandle(AcquireNamed(name, kind, create, dataSize, existed, readOnly), readOnly);
}

Object* ObjectOf(Handle handle, Kind kind) {
    auto* data = static_cast<HandleData*>(handle);
    if (data == nullptr || data->magic != kHandleMagic || data->object->kind != kind ||
        data->object->file == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    return data->object;
}

Object* AnyObjectOf(Handle handle) {
    auto* data = static_cast<HandleData*>(handle);
    if (data == nullptr || data->magic != kHandleMagic || data->object->file == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    return data->object;
}

// ---- waiting -----------------------------------------------------------------------------------

std::atomic_ref<uint32_t> EventWord(Object* object) {
    return std::atomic_ref<uint32_t>(object->file->eventWord);
}

// The waiter count pairs with the event word the way two flags do in a handshake: a waiter
// counts itself and then looks at the word; Set changes the word and then looks at the count.
// Both steps are sequentially consistent, so at least one side sees the other: either the waiter
// sees the Set and does not sleep, or Set sees the waiter and wakes it (a wake-up that comes
// before the waiter's futex wait makes that wait return at once, as the word no longer holds the
// value it expects).
std::atomic_ref<uint32_t> EventWaiters(Object* object) {
    return std::atomic_ref<uint32_t>(object->file->eventWaiters);
}

// Counts the calling thread among the waiters of `count` events while it exists.
class CountedWaiter {
  public:
    CountedWaiter(Object* const* events, uint32_t count) : events_(events), count_(count) {
        for (uint32_t i = 0; i < count_; ++i) {
            EventWaiters(events_[i]).fetch_add(1, std::memory_order_seq_cst);
        }
    }
    ~CountedWaiter() {
        for (uint32_t i = 0; i < count_; ++i) {
            EventWaiters(events_[i]).fetch_sub(1, std::memory_order_relaxed);
        }
    }
    CountedWaiter(const CountedWaiter&) = delete;
    CountedWaiter& operator=(const CountedWaiter&) = delete;

  private:
    Object* const* events_;
    uint32_t count_;
};

// ---- spinning before sleeping ------------------------------------------------------------------

// Tells the core that this is a busy-wait loop: it saves power and lets the other hardware thread
// of the core run.
inline void SpinPause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#endif
}

uint64_t MonotonicNanoseconds() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

// Passes of the spin loop that take about a microsecond, measured once per process, so that the
// loop itself reads no clock. The fastest of a few short runs counts: a run that was interrupted
// only makes the spin shorter.
uint32_t SpinPassesPerMicrosecond() {
    static const uint32_t passes = [] {
        constexpr uint32_t kProbePasses = 2000;
        std::atomic<uint32_t> word{0};
        uint64_t best = UINT64_MAX;
        for (int run = 0; run < 3; ++run) {
            const uint64_t begin = MonotonicNanoseconds();
            for (uint32_t i = 0; i < kProbePasses; ++i) {
                if (word.load(std::memory_order_relaxed) != 0) break;
                SpinPause();
            }
            const uint64_t took = MonotonicNanoseconds() - begin;
            if (took < best) best = took;
        }
        const uint64_t perMicrosecond = best == 0 ? kProbePasses : kProbePasses * 1000u / best;
        return static_cast<uint32_t>(perMicrosecond < 1 ? 1 : perMicrosecond);
    }();
    return passes;
}

// Calls `done` in a loop for up to `microseconds` without a system call; true as soon as it
// returns true. SpinUntilChanged below watches event words this way (true once one differs from
// its value at the start of the wait: a Set since then), LockMutex a mutex's owner.
//
// The thread that is to set the event may be waiting for this very CPU (both pinned to one core,
// or put there by the scheduler): the spin offers the CPU with sched_yield, which returns at once
// when nothing else wants it. Without that, a spin would hold back the very Set it waits for
// until the scheduler took the CPU away. The first offer comes after a microsecond, so that a
// peer on the same CPU answers almost as soon as it could; the gaps then double up to 16 µs,
// so that a longer spin, whose peer is elsewhere, does not spend itself on system calls.
template <typename Done>
bool SpinUntil(uint32_t microseconds, Done done) {
    constexpr uint32_t kFirstYieldMicroseconds = 1;
    constexpr uint32_t kLongestYieldGapMicroseconds = 16;
    const uint64_t perMicrosecond = SpinPassesPerMicrosecond();
    const uint64_t passes = uint64_t{microseconds} * perMicrosecond;
    uint64_t yieldGap = kFirstYieldMicroseconds * perMicrosecond;
    uint64_t untilYield = yieldGap;
    for (uint64_t pass = 0; pass < passes; ++pass) {
        if (done()) return true;
        SpinPause();
        if (--untilYield == 0) {
            sched_yield();
            if (yieldGap < kLongestYieldGapMicroseconds * perMicrosecond) yieldGap *= 2;
            untilYield = yieldGap;
        }
    }
    return false;
}

bool SpinUntilChanged(Object* const* events, const uint32_t* start, uint32_t count,
                      uint32_t microseconds) {
    return SpinUntil(microseconds, [&] {
        for (uint32_t i = 0; i < count; ++i) {
            if (EventWord(events[i]).load(std::memory_order_relaxed) != start[i]) return true;
        }
        return false;
    });
}

// The spin never outlasts the wait's own time-out. QUORVEL_SPIN=0 in the environment turns
// spinning off for the process (every wait sleeps at once), for machines where a spare
// microsecond of CPU matters more than a fast answer, and to measure what the spin saves.
uint32_t SpinBudget(uint32_t spinMicroseconds, uint32_t milliseconds) {
    static const bool spinOff = [] {
        const char* setting = std::getenv("QUORVEL_SPIN");
        return setting != nullptr && std::strcmp(setting, "0") == 0;
    }();
    if (spinOff) return 0;
    if (milliseconds != kInfinite && uint64_t{milliseconds} * 1000u < spinMicroseconds) {
        return milliseconds * 1000u;
    }
    return spinMicroseconds;
}

// Named events are shared futexes (keyed by the page of the file); unnamed ones live in private
// memory and must be waited and woken with FUTEX_PRIVATE_FLAG on both sides.
int FutexPrivateFlag(const Object* object) {
    return object->shared ? 0 : FUTEX_PRIVATE_FLAG;
}

uint32_t WaitEvent(Object* object, uint32_t milliseconds, uint32_t spinMicroseconds) {
    auto word = EventWord(object);
    const uint32_t start = word.load(std::memory_order_acquire);
    if ((start & kEventSignalled) != 0) return kWaitSignalled;
    if (milliseconds == 0) return kWaitTimeout;
    const timespec deadline = DeadlineAfter(milliseconds);
    const timespec* limit = milliseconds == kInfinite ? nullptr : &deadline;
    const uint32_t spin = SpinBudget(spinMicroseconds, milliseconds);
    if (spin != 0 && SpinUntilChanged(&object, &start, 1, spin)) {
        std::atomic_thread_fence(std::memory_order_acquire);
        return kWaitSignalled;
    }
    // Counted before the last look at the word: a Set after that look sees the count and wakes.
    const CountedWaiter counted(&object, 1);
    if (word.load(std::memory_order_seq_cst) != start) return kWaitSignalled;
    for (;;) {
        // FUTEX_WAIT_BITSET takes an absolute CLOCK_MONOTONIC time, so wake-ups do not stretch
        // the wait. Any change of the word since `start` is a Set: the generation also
        // releases this waiter when a Reset followed the Set at once, as Windows does.
        const long result = syscall(SYS_futex, &object->file->eventWord,
                                    FUTEX_WAIT_BITSET | FutexPrivateFlag(object), start, limit,
                                    nullptr, FUTEX_BITSET_MATCH_ANY);
        if (word.load(std::memory_order_acquire) != start) return kWaitSignalled;
        if (result == -1 && errno == ETIMEDOUT) return kWaitTimeout;
        if (result == -1 && errno != EINTR && errno != EAGAIN) return kWaitFailed;
    }
}

// Takes the mutex's pthread mutex within `milliseconds`: pthread's result (0, EOWNERDEAD, EBUSY
// or ETIMEDOUT when it was not taken in time, another error).
int TakeMutex(Object* object, uint32_t milliseconds, uint32_t spinMicroseconds) {
    pthread_mutex_t* mutex = &object->file->mutex;
    // CLOCK_MONOTONIC: a change of the wall clock does not shorten or stretch the wait.
    const bool timed = milliseconds != 0 && milliseconds != kInfinite;
    const timespec deadline = timed ? DeadlineAfter(milliseconds) : timespec{};
    int result = pthread_mutex_trylock(mutex);
    const uint32_t spin = SpinBudget(spinMicroseconds, milliseconds);
    if (result == EBUSY && spin != 0) {
        // The owner clears its depth just before it unlocks: only then is a try worth its
        // atomic exchange on the mutex word.
        SpinUntil(spin, [&] {
            if (Load(object->file->ownerDepth) != 0) return false;
            result = pthread_mutex_trylock(mutex);
            return result != EBUSY;
        });
    }
    if (result != EBUSY || milliseconds == 0) {
        // Taken (or failed) without waiting.
    } else if (milliseconds == kInfinite) {
        result = pthread_mutex_lock(mutex);
    } else {
        result = pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, &deadline);
    }
    return result;
}

uint32_t LockMutex(Object* object, uint32_t milliseconds, uint32_t spinMicroseconds) {
    const int result = TakeMutex(object, milliseconds, spinMicroseconds);
    ObjectFile* file = object->file;
    switch (result) {
        case 0:
            if (Load(file->ownerDepth) == 0) {
                Store(file->ownerPid, ThisProcess());
                Store(file->ownerTid, ThisThread());
            }
            Store(file->ownerDepth, Load(file->ownerDepth) + 1);
            return kWaitSignalled;
        case EOWNERDEAD:
            // The owner died holding it. Mark it consistent at once: unlocking it without that
            // would leave it unusable for good (ENOTRECOVERABLE) for every process.
            if (pthread_mutex_consistent(&file->mutex) != 0) return kWaitFailed;
            Store(file->ownerPid, ThisProcess());
            Store(file->ownerTid, ThisThread());
            Store(file->ownerDepth, 1);
            return kWaitAbandoned;
        case EBUSY:
        case ETIMEDOUT:
            return kWaitTimeout;
        default:
            errno = result;
            return kWaitFailed;
    }
}

// futex_waitv appeared in Linux 5.16 and has no glibc wrapper. Checked once; without it a wait
// on several objects fails with a message that says why.
bool FutexWaitvAvailable() {
    static const bool available = [] {
        // Zero waiters is invalid (EINVAL) where the call exists.
        const long result = syscall(SYS_futex_waitv, nullptr, 0, 0, nullptr, 0);
        if (result == -1 && errno == ENOSYS) {
            std::fprintf(stderr,
                         "Waiting on several objects needs futex_waitv (Linux 5.16 or later), "
                         "which this kernel does not offer.\n");
            return false;
        }
        return true;
    }();
    return available;
}

// The lowest index among `events` whose word differs from its value at `start` (a Set since
// then); `count` when none does. Every scan runs from index 0, so that the lowest signalled index
// wins, as on Windows.
uint32_t LowestChanged(Object* const* events, const uint32_t* start, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        if (EventWord(events[i]).load(std::memory_order_acquire) != start[i]) return i;
    }
    return count;
}

// Sleeps until one of `events` is Set after its word was read into `start`, or until `limit`
// (absolute, on CLOCK_MONOTONIC; null: no limit). WaitForAny's result.
uint32_t SleepOnEvents(Object* const* events, const uint32_t* start, uint32_t count,
                       const timespec* limit) {
    // Counted before the last look at the words: a Set after that look sees the count and wakes.
    const CountedWaiter counted(events, count);
    for (uint32_t i = 0; i < count; ++i) {
        if (EventWord(events[i]).load(std::memory_order_seq_cst) != start[i]) {
            return kWaitSignalled + LowestChanged(events, start, count);
        }
    }

    futex_waitv waiters[kMaxWaitObjects] = {};
    for (uint32_t i = 0; i < count; ++i) {
        waiters[i].val = start[i];
        waiters[i].uaddr = reinterpret_cast<uintptr_t>(&events[i]->file->eventWord);
        // Per entry: 32-bit word, plus the private flag for an unnamed event. The call's own
        // flags argument must stay 0.
        waiters[i].flags = FUTEX_32 | static_cast<uint32_t>(FutexPrivateFlag(events[i]));
    }
    for (;;) {
        // The time-out is absolute on CLOCK_MONOTONIC. EAGAIN: a word differed already.
        const long result = syscall(SYS_futex_waitv, waiters, count, 0, limit, CLOCK_MONOTONIC);
        const int error = errno;
        // futex_waitv names one woken entry, not the lowest: rescan from index 0.
        if (const uint32_t i = LowestChanged(events, start, count); i < count) {
            return kWaitSignalled + i;
        }
        if (result == -1 && error == ETIMEDOUT) return kWaitTimeout;
        if (result == -1 && error != EINTR && error != EAGAIN) {
            errno = error;
            return kWaitFailed;
        }
    }
}

}  // namespace

// ---- mutexes -----------------------------------------------------------------------------------

Handle CreateMutexObject(const char* name) {
    return Acquire(name, Kind::kMutex, true, 0, nullptr);
}

Handle OpenMutexObject(const char* name) {
    return Acquire(name, Kind::kMutex, false, 0, nullptr);
}

bool ReleaseMutex(Handle mutex) {
    Object* object = ObjectOf(mutex, Kind::kMutex);
    if (object == nullptr) return false;
    ObjectFile* file = object->file;
    // Only the owner may touch the owner fields, so they are checked first; the unlock checks
    // again (a robust mutex knows its owner: EPERM for anyone else).
    const uint32_t depth = Load(file->ownerDepth);
    if (depth == 0 || Load(file->ownerTid) != ThisThread() ||
        Load(file->ownerPid) != ThisProcess()) {
        errno = EPERM;
        return false;
    }
    // Updated before the unlock, while still the owner. Should the process die in between, the
    // next owner gets EOWNERDEAD and starts the fields afresh.
    Store(file->ownerDepth, depth - 1);
    if (depth == 1) Store(file->ownerPid, 0);
    const int result = pthread_mutex_unlock(&file->mutex);
    if (result != 0) {
        Store(file->ownerPid, ThisProcess());
        Store(file->ownerDepth, depth);
        errno = result;
        return false;
    }
    return true;
}

// ---- events ------------------------------------------------------------------------------------

Handle CreateEventObject(const char* name) {
    return Acquire(name, Kind::kEvent, true, 0, nullptr);
}

Handle OpenEventObject(const char* name) {
    return Acquire(name, Kind::kEvent, false, 0, nullptr);
}

bool SetEvent(Handle event) {
    Object* object = ObjectOf(event, Kind::kEvent);
    if (object == nullptr) return false;
    auto word = EventWord(object);
    uint32_t value = word.load(std::memory_order_relaxed);
    do {
        // Already set: nobody sleeps on a signalled word, there is no one to wake.
        if ((value & kEventSignalled) != 0) return true;
    } while (!word.compare_exchange_weak(
        value, ((value & ~kEventSignalled) + kEventGenerationStep) | kEventSignalled,
        std::memory_order_seq_cst, std::memory_order_relaxed));
    // Only a counted waiter can be asleep on the word (see EventWaiters): with none, the wake-up
    // system call is saved.
    if (EventWaiters(object).load(std::memory_order_seq_cst) != 0) {
        syscall(SYS_futex, &object->file->eventWord, FUTEX_WAKE | FutexPrivateFlag(object), INT_MAX,
                nullptr, nullptr, 0);
    }
    return true;
}

bool ResetEvent(Handle event) {
    Object* object = ObjectOf(event, Kind::kEvent);
    if (object == nullptr) return false;
    EventWord(object).fetch_and(~kEventSignalled, std::memory_order_acq_rel);
    return true;
}

// ---- mappings ----------------------------------------------------------------------------------

Handle CreateMappingObject(const char* name, uint32_t size, bool* alreadyExists) {
    if (alreadyExists != nullptr) *alreadyExists = false;
    if (size == 0) {
        errno = EINVAL;
        return nullptr;
    }
    return Acquire(name, Kind::kMapping, true, size, alreadyExists);
}

Handle OpenMappingObject(const char* name) {
    return Acquire(name, Kind::kMapping, false, 0, nullptr);
}

namespace {

// Maps `size` bytes of a mapping's data (0: all of it) with `prot`.
void* MapData(Object* object, uint32_t size, int prot) {
    // As on Windows, a view keeps the memory after the last handle is closed, but not the name:
    // the name goes with the last handle. A mapping holds a reference to the open file
    // description it came from, and with it that description's flock; so a named mapping's view
    // is made from a description of its own, which holds no lock.
    Fd own;
    int fd = object->fd.Get();
    // The header's size word is written by every holder; the file's own size is the kernel's.
    uint32_t available = object->file->dataSize;
    if (object->named) {
        const int access = (prot & PROT_WRITE) != 0 ? O_RDWR : O_RDONLY;
        const Fd folder = OpenFolder(object->space, false);
        if (!folder) return nullptr;
        own = OpenIn(folder.Get(), object->leaf.c_str(), access);
        if (!own) return nullptr;
        fd = own.Get();
        struct stat st;
        if (fstat(fd, &st) != 0 || st.st_dev != object->dev || st.st_ino != object->ino) {
            errno = ENOENT;
            return nullptr;
        }
        const uint64_t bytes = static_cast<uint64_t>(st.st_size);
        available = bytes <= PageSize()
                        ? 0
                        : static_cast<uint32_t>(std::min<uint64_t>(bytes - PageSize(), UINT32_MAX));
    }
    if (size == 0) size = available;  // as on Windows: 0 maps the whole mapping
    // Beyond the end of the file a view would raise SIGBUS on access: refuse it here.
    if (size == 0 || size > available) {
        errno = EINVAL;
        return nullptr;
    }
    void* view = MapShared(size, prot, fd, static_cast<off_t>(PageSize()));
    own.Reset();  // the view keeps the description it needs
    if (view == MAP_FAILED) return nullptr;
    MutexLock guard(registryMutex);
    Views()[view] = {size, object->named};
    return view;
}

}  // namespace

void* MapView(Handle mapping, uint32_t size) {
    Object* object = ObjectOf(mapping, Kind::kMapping);
    if (object == nullptr) return nullptr;
    if (static_cast<HandleData*>(mapping)->readOnly) {
        errno = EACCES;
        return nullptr;
    }
    return MapData(object, size, PROT_READ | PROT_WRITE);
}

bool SealMapping(Handle mapping) {
    Object* object = ObjectOf(mapping, Kind::kMapping);
    if (object == nullptr) return false;
    // The owner's own descriptor stays open for reading and writing; every later open, this
    // process's included, gets EACCES for O_RDWR (root aside).
    return !object->named || fchmod(object->fd.Get(), SealedMode(object->space)) == 0;
}

Handle OpenMappingObjectReadOnly(const char* name) {
    if (name == nullptr || *name == '\0') {
        errno = EINVAL;
        return nullptr;
    }
    return Acquire(name, Kind::kMapping, false, 0, nullptr, true);
}

const void* MapReadOnlyView(Handle mapping, uint32_t size) {
    Object* object = ObjectOf(mapping, Kind::kMapping);
    if (object == nullptr) return nullptr;
    return MapData(object, size, PROT_READ);
}

bool ViewLost(const void* view) {
    if (pagesLost.load() == 0) return false;
    const GuardedRange* range = GuardOf(view);
    return range != nullptr && range->lost.load();
}

bool UnmapView(const void* view) {
    MutexLock guard(registryMutex);
    auto found = Views().find(const_cast<void*>(view));
    if (found == Views().end()) {
        errno = EINVAL;
        return false;
    }
    UnmapShared(const_cast<void*>(view), found->second.length);
    Views().erase(found);
    return true;
}

// ---- waiting -----------------------------------------------------------------------------------

uint32_t WaitForOne(Handle object, uint32_t milliseconds, uint32_t spinMicroseconds) {
    Object* target = AnyObjectOf(object);
    if (target == nullptr) return kWaitFailed;
    switch (target->kind) {
        case Kind::kEvent:
            return WaitEvent(target, milliseconds, spinMicroseconds);
        case Kind::kMutex:
            return LockMutex(target, milliseconds, spinMicroseconds);
        case Kind::kMapping:
            break;
    }
    errno = EINVAL;
    return kWaitFailed;
}

uint32_t WaitForAny(uint32_t count, const Handle* objects, uint32_t milliseconds,
                    uint32_t spinMicroseconds) {
    if (count == 0 || count > kMaxWaitObjects || objects == nullptr) {
        errno = EINVAL;
        return kWaitFailed;
    }
    if (count == 1) return WaitForOne(objects[0], milliseconds, spinMicroseconds);
    // A glibc mutex word is glibc's own and cannot join a futex_waitv: events only.
    Object* events[kMaxWaitObjects];
    for (uint32_t i = 0; i < count; ++i) {
        events[i] = ObjectOf(objects[i], Kind::kEvent);
        if (events[i] == nullptr) return kWaitFailed;
    }

    uint32_t start[kMaxWaitObjects];
    for (uint32_t i = 0; i < count; ++i) {
        start[i] = EventWord(events[i]).load(std::memory_order_acquire);
        if ((start[i] & kEventSignalled) != 0) return kWaitSignalled + i;
    }
    if (milliseconds == 0) return kWaitTimeout;
    if (!FutexWaitvAvailable()) {
        errno = ENOSYS;
        return kWaitFailed;
    }

    const timespec deadline = DeadlineAfter(milliseconds);
    const uint32_t spin = SpinBudget(spinMicroseconds, milliseconds);
    if (spin != 0 && SpinUntilChanged(events, start, count, spin)) {
        if (const uint32_t i = LowestChanged(events, start, count); i < count) {
            return kWaitSignalled + i;
        }
    }
    return SleepOnEvents(events, start, count, milliseconds == kInfinite ? nullptr : &deadline);
}

uint32_t WaitForBoth(Handle first, Handle second, uint32_t milliseconds) {
    const uint64_t start = MonotonicNanoseconds();
    const uint32_t firstResult = WaitForOne(first, milliseconds);
    if (firstResult != kWaitSignalled && firstResult != kWaitAbandoned) return firstResult;
    uint32_t left = milliseconds;
    if (milliseconds != kInfinite) {
        const uint64_t spent = (MonotonicNanoseconds() - start) / 1000000u;
        left = spent >= milliseconds ? 0 : milliseconds - static_cast<uint32_t>(spent);
    }
    const uint32_t secondResult = WaitForOne(second, left);
    if (secondResult != kWaitSignalled && secondResult != kWaitAbandoned) {
        ReleaseMutex(first);
        return secondResult;
    }
    return firstResult == kWaitAbandoned ? firstResult : secondResult;
}

uint32_t SignalAndWait(Handle signal, Handle object, uint32_t milliseconds,
                       uint32_t spinMicroseconds) {
    const Object* target = AnyObjectOf(signal);
    if (target == nullptr) return kWaitFailed;
    const bool signalled = target->kind == Kind::kMutex ? ReleaseMutex(signal) : SetEvent(signal);
    if (!signalled) return kWaitFailed;
    return WaitForOne(object, milliseconds, spinMicroseconds);
}

// ---- handles -----------------------------------------------------------------------------------

bool AtFork(void (*prepare)(), void (*parent)(), void (*child)()) {
    return pthread_atfork(prepare, parent, child) == 0;
}

// A robust pthread mutex wakes a waiter at unlock, but the lock goes to whoever takes it first,
// usually the thread that has just unlocked it and is still running.
bool MutexesHandOverToWaiters() {
    return false;
}

uint32_t CurrentProcessId() {
    return static_cast<uint32_t>(getpid());
}

namespace {

// The files on which some process holds a lock, as /proc/locks lists them (" MAJOR:MINOR:INODE "
// each); nothing when it cannot be read (hidden, or another kind of system).
std::optional<std::string> LockedFiles() {
    std::ifstream locksFile("/proc/locks");
    if (!locksFile.is_open()) return std::nullopt;
    return std::string{std::istreambuf_iterator<char>(locksFile), std::istreambuf_iterator<char>()};
}

// Whether `locks` lists the file `st`; without the list the file alone tells.
bool Locked(const std::optional<std::string>& locks, const struct stat& st) {
    if (!locks) return true;
    char held[64];
    std::snprintf(held, sizeof held, " %02x:%02x:%llu ", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    return locks->find(held) != std::string::npos;
}

}  // namespace

std::vector<std::string> OtherUsersHolding(const char* name) {
    std::vector<std::string> users;
    try {
        // Another user's object is the file quorvel-<uid>-obj-<coded name>, owned by that uid;
        // it is held while /proc/locks lists a lock on it (its holders keep LOCK_SH), which tells
        // a running server from the files a killed one left. The file itself is the other
        // user's alone to open. A group's objects are in the group's folder, never among these.
        const std::string prefix = "quorvel-";
        const std::string suffix = "-obj-" + CodedName(name);
        const std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(kShmFolder), closedir);
        if (dir == nullptr) return users;
        const std::optional<std::string> locks = LockedFiles();
        while (const dirent* entry = readdir(dir.get())) {
            const std::string file = entry->d_name;
            if (file.size() <= prefix.size() + suffix.size() || !file.starts_with(prefix) ||
                !file.ends_with(suffix)) {
                continue;
            }
            const std::string uid =
                file.substr(prefix.size(), file.size() - prefix.size() - suffix.size());
            struct stat st;
            if (uid == std::to_string(geteuid()) ||
                fstatat(dirfd(dir.get()), file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                !S_ISREG(st.st_mode) || uid != std::to_string(st.st_uid) || !Locked(locks, st)) {
                continue;
            }
            passwd entryOfUser;
            passwd* found = nullptr;
            char buffer[1024];
            const bool named =
                getpwuid_r(st.st_uid, &entryOfUser, buffer, sizeof buffer, &found) == 0 &&
                found != nullptr;
            users.push_back(named ? found->pw_name : uid);
        }
    } catch (...) {
        // Out of memory: the users found so far.
    }
    return users;
}

std::string GroupObjectName(uint32_t group, const std::string& name) {
    return kGroupNamePrefix + std::to_string(group) + "\\" + name;
}

namespace {

// A file's owner, group and mode, for messages.
std::string Described(const struct stat& st) {
    char text[96];
    std::snprintf(text, sizeof text, "owner %u, group %u, mode %04o",
                  static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_gid),
                  static_cast<unsigned>(st.st_mode & 07777));
    return text;
}

}  // namespace

std::string PrepareGroupNamespace(uint32_t group) {
    const Space space{true, group};
    const std::string path = std::string(kShmFolder) + "/" + GroupFolderName(group);
    const std::string remove = "; remove it (sudo rm -r " + path + ") and start the server again";
    try {
        MutexLock guard(registryMutex);
        const Fd folder = OpenFolder(space, true);
        if (!folder) {
            const int error = errno;
            struct stat st;
            if (lstat(path.c_str(), &st) != 0) {
                return "cannot make the folder " + path + ": " + std::strerror(error);
            }
            if (!S_ISDIR(st.st_mode)) return path + " is not a folder" + remove;
            if (st.st_gid != group || (st.st_mode & 007) != 0) {
                return path + " (" + Described(st) + ") is not the group's alone" + remove;
            }
            return "cannot open the folder " + path + ": " + std::strerror(error);
        }
        const int listed = openat(folder.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const std::unique_ptr<DIR, int (*)(DIR*)> dir(listed < 0 ? nullptr : fdopendir(listed),
                                                      closedir);
        if (dir == nullptr) {
            if (listed >= 0) close(listed);
            return "cannot list the folder " + path + ": " + std::strerror(errno);
        }
        while (const dirent* entry = readdir(dir.get())) {
            const std::string name = entry->d_name;
            struct stat st;
            if (name == "." || name == ".." ||
                fstatat(folder.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                Acceptable(space, st)) {
                continue;
            }
            return path + "/" + name + " (" + Described(st) +
                   (S_ISREG(st.st_mode) ? "" : ", not a regular file") +
                   ") is not the group's alone: no member made it" + remove;
        }
        return "";
    } catch (...) {
        return "out of memory";
    }
}

std::vector<uint32_t> GroupNamespacesInUse() {
    std::vector<uint32_t> groups;
    try {
        // A group's folder is quorvel-g<gid>, of that group; every process that holds an object
        // in it holds LOCK_SH on the folder, which /proc/locks shows to anyone.
        const std::string prefix = "quorvel-g";
        const std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(kShmFolder), closedir);
        if (dir == nullptr) return groups;
        const std::optional<std::string> locks = LockedFiles();
        while (const dirent* entry = readdir(dir.get())) {
            const std::string file = entry->d_name;
            if (!file.starts_with(prefix)) continue;
            const std::optional<uint32_t> gid = GroupIdFromText(file.substr(prefix.size()));
            struct stat st;
            if (!gid || fstatat(dirfd(dir.get()), file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                !S_ISDIR(st.st_mode) || st.st_gid != *gid || (st.st_mode & 007) != 0 ||
                !Locked(locks, st)) {
                continue;
            }
            groups.push_back(*gid);
        }
    } catch (...) {
        // Out of memory: the groups found so far.
    }
    std::sort(groups.begin(), groups.end());
    return groups;
}

const char* ServerStartCommands() {
    // The package's systemd user unit, or the program itself.
    return "\"systemctl --user start quorvel\" or \"quorvel-server\"";
}

bool CloseHandle(Handle object) {
    auto* data = static_cast<HandleData*>(object);
    if (data == nullptr || data->magic != kHandleMagic) {
        errno = EINVAL;
        return false;
    }
    MutexLock guard(registryMutex);
    data->magic = 0;
    Unref(data->object);
    delete data;
    return true;
}

}  // namespace platform
