#pragma once
// Kernel objects and waiting: named mutexes, manual-reset events and file mappings shared
// between processes, and waiting on up to 64 objects at once.
//
// The contract is the Windows one, on both platforms:
// - A named object lives while any process holds a handle to it and is destroyed when the
//   last handle closes, including when its last holder is killed.
// - Named objects are private to the user who made them. An object of that name that belongs
//   to another user, or that is of another kind, is never used: creation fails. A name made by
//   GroupObjectName is in a namespace that the members of a group share instead (below).
// - Mutexes are owned by the thread that locked them and are recursive for it. A mutex whose
//   owner ended without releasing it is handed to the next waiter as "abandoned", which counts
//   as acquired.
// - Events are manual-reset: once set they stay set, releasing every waiter, until reset.
// - WaitForAny returns the lowest index among the signalled objects.
// - A name of null or "" makes an unnamed object, private to the process.
//
// Handles are opaque. Close each one exactly once with CloseHandle, or hold it in a UniqueHandle,
// which does. The names avoid the Windows header's macros (CreateMutex, CreateEvent, ...), so
// that both can be included together.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

using Handle = void*;

inline constexpr uint32_t kInfinite = 0xFFFFFFFFu;
inline constexpr uint32_t kMaxWaitObjects = 64;

// Results of the waits, with the Windows values: kWaitSignalled + i when object i was signalled
// (for a mutex: acquired), kWaitAbandoned + i when mutex i was acquired abandoned.
inline constexpr uint32_t kWaitSignalled = 0x00000000u;
inline constexpr uint32_t kWaitAbandoned = 0x00000080u;
inline constexpr uint32_t kWaitTimeout = 0x00000102u;
inline constexpr uint32_t kWaitFailed = 0xFFFFFFFFu;

// Opens the named mutex, or creates it not owned. Null on failure.
Handle CreateMutexObject(const char* name);
// Opens an existing named mutex; null when there is none (or it cannot be used).
Handle OpenMutexObject(const char* name);
// Releases one level of ownership; false when the calling thread does not own the mutex.
bool ReleaseMutex(Handle mutex);

// Opens the named manual-reset event in its current state, or creates it not signalled.
// Null on failure.
Handle CreateEventObject(const char* name);
// Opens an existing named event; null when there is none (or it cannot be used).
Handle OpenEventObject(const char* name);
bool SetEvent(Handle event);
bool ResetEvent(Handle event);

// Creates a named mapping of `size` bytes, zero-filled. When a mapping of that name exists
// already, returns a handle to it and sets *alreadyExists (the caller decides what to do).
// Null on failure.
Handle CreateMappingObject(const char* name, uint32_t size, bool* alreadyExists);
// Opens an existing named mapping; null when there is none (or it cannot be used).
Handle OpenMappingObject(const char* name);
// Maps `size` bytes of the mapping from its start, read and write. Null on failure.
void* MapView(Handle mapping, uint32_t size);
bool UnmapView(const void* view);

// Read-only mappings, for a mapping that one process writes and others only read.
//
// After SealMapping, the mapping can no longer be opened for writing by name: an open for
// reading and writing fails (on Linux the object's file becomes mode 0400; on Windows its DACL
// grants the user the right to map it for reading only). Views mapped before keep their access.
// A process of the same user can still undo that on purpose (chmod, or rewrite the DACL as the
// object's owner); what the seal stops is writing by mistake or through a read-only view.
bool SealMapping(Handle mapping);
// Opens an existing named mapping for reading only; null when there is none (or it cannot be
// used). MapView refuses such a handle; map it with MapReadOnlyView.
Handle OpenMappingObjectReadOnly(const char* name);
// Maps `size` bytes of the mapping from its start for reading only: a write through the view
// faults. Works on any mapping handle. Null on failure; unmap with UnmapView.
const void* MapReadOnlyView(Handle mapping, uint32_t size);

// True once part of `view` (as MapView or MapReadOnlyView gave it) has been lost. On Linux a
// process of the same user can cut a mapping's file short under the views of other processes (a
// sealed mapping too: the seal is a file mode, which its owner may change). A view's page beyond
// the new end is not left to fault (SIGBUS would end the process): at the first touch it turns
// into a private zero-filled page, and the view counts as lost. The process keeps running, but
// what it writes there reaches no other process, and what it reads there are zeros. A Windows
// mapping cannot shrink: there a view is never lost.
bool ViewLost(const void* view);

// Waits for one object (event or mutex) for up to `milliseconds` (kInfinite: no limit).
//
// `spinMicroseconds` lets a waiter that expects a signal within microseconds watch its events
// (or a mutex, its owner) for up to that long before it goes to sleep: waking a sleeping thread
// on another core costs far more than watching a word for a few microseconds. The spin counts
// towards `milliseconds`; it never changes the result, only how soon it is seen. 0 (the default)
// sleeps at once, which is what every wait with no such expectation must do, so that an idle
// process stays idle.
uint32_t WaitForOne(Handle object, uint32_t milliseconds, uint32_t spinMicroseconds = 0);
// Waits until any one of `count` (1 to 64) objects is signalled, for up to `milliseconds`.
// Events only on Linux. Returns the lowest signalled index. `spinMicroseconds` as above.
uint32_t WaitForAny(uint32_t count, const Handle* objects, uint32_t milliseconds,
                    uint32_t spinMicroseconds = 0);
// Takes two mutexes: both, or neither when `milliseconds` pass first. kWaitSignalled, or
// kWaitAbandoned when the last owner of either died holding it (both are taken all the same).
// Windows waits for both at once, in one system call; Linux takes the first, then the second
// within the time that is left.
uint32_t WaitForBoth(Handle first, Handle second, uint32_t milliseconds);
// Signals `signal` (sets it when it is an event, releases it when it is a mutex), then waits for
// `object` as WaitForOne does; kWaitFailed when the signal fails. Windows does both in one
// system call.
uint32_t SignalAndWait(Handle signal, Handle object, uint32_t milliseconds,
                       uint32_t spinMicroseconds = 0);

bool CloseHandle(Handle object);

// Owns one handle (or none) and closes it exactly once: when destroyed, reset, or given another.
// Moves pass the ownership on; it is never copied.
class UniqueHandle {
  public:
    UniqueHandle() = default;
    explicit UniqueHandle(Handle object) : handle(object) {}
    UniqueHandle(UniqueHandle&& other) noexcept : handle(other.Release()) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) Reset(other.Release());
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    ~UniqueHandle() { Reset(); }

    Handle Get() const { return handle; }
    explicit operator bool() const { return handle != nullptr; }
    bool operator==(std::nullptr_t) const { return handle == nullptr; }
    // Closes the handle held, if any, and holds `object` instead.
    void Reset(Handle object = nullptr) {
        if (handle != nullptr) CloseHandle(handle);
        handle = object;
    }
    // Gives the handle up without closing it; the caller closes it (or, after a fork, leaves it).
    Handle Release() {
        Handle released = handle;
        handle = nullptr;
        return released;
    }

  private:
    Handle handle = nullptr;
};

// True when a released mutex goes to a thread that waits for it, so that the thread releasing it
// cannot take it straight back ahead of the waiters (Windows, and Wine). False on Linux, where
// the releaser often takes it again before a woken waiter runs: callers that need turns in
// arrival order must queue up themselves.
bool MutexesHandOverToWaiters();

// A child process made by fork() (Linux) holds none of its parent's named objects: as it starts,
// it lets go of each one, and the handles it inherited fail every use but CloseHandle. Opening a
// name again in the child works as in any process.
//
// Registers handlers run around a fork() of this process, as pthread_atfork does: `prepare` in
// the parent just before, `parent` and `child` in each process just after. Windows has no fork:
// there they never run. False when they could not be registered.
bool AtFork(void (*prepare)(), void (*parent)(), void (*child)());

// The calling process's id.
uint32_t CurrentProcessId();

// The other users of this machine for whom a process holds the named object `name` (their user
// names, or user ids where there is no name), for messages that explain why this user cannot
// reach their objects. Cheap, and never fails: what cannot be told is left out. Linux sees the
// names of every user's object files (not their contents); Windows shows no other session's
// objects, so there it finds none.
std::vector<std::string> OtherUsersHolding(const char* name);

// Named objects of a group, for a server that the members of the group share (Linux): the
// object GroupObjectName(group, name) is in the namespace of that group, apart from every user's
// own namespace. Every process in the group (with it as its effective or a supplementary group)
// may open and create objects there, and no other process can open, or see, any of them. The
// checks are the same as for a user's objects, for the group instead of the user: an object's
// file is used only when it belongs to the group and gives nothing to others, whichever member
// made it. A sealed mapping there opens for reading only for every member. Windows builds no
// group namespace (it would be Global\ with a DACL for the group): such a name opens and
// creates nothing there.
std::string GroupObjectName(uint32_t group, const std::string& name);

// Makes the namespace of `group` ready for a server of the group (Linux: its folder, made when
// missing). "" when it can be used; else what is wrong with it and what to do, for the server to
// say before it starts: a folder, or a file in it, that is not the group's alone (of another
// group, or with access for others: no member of the group made it) is never used.
std::string PrepareGroupNamespace(uint32_t group);

// The groups whose namespace some process (of any user) holds objects in, in ascending order, for
// messages that tell a user outside the group that a server of the group runs: the namespace of
// a group is no one else's to open, but that it is in use shows. Linux only; cheap, and never
// fails.
std::vector<uint32_t> GroupNamespacesInUse();

// How this user starts the server on this platform, as one or more quoted commands for a
// message ("start one with ...").
const char* ServerStartCommands();

}  // namespace platform
