// Kernel objects on Windows: thin wrappers over kernel32, which already has the contract of
// kernel.h (object lifetime, recursive and abandoned mutexes, manual-reset events, lowest index
// first in multi-object waits).

#include <windows.h>

#include <aclapi.h>

#include <vector>

#include "platform/kernel.h"

namespace platform {

static_assert(kInfinite == INFINITE);
static_assert(kMaxWaitObjects == MAXIMUM_WAIT_OBJECTS);
static_assert(kWaitSignalled == WAIT_OBJECT_0);
static_assert(kWaitAbandoned == WAIT_ABANDONED_0);
static_assert(kWaitTimeout == WAIT_TIMEOUT);
static_assert(kWaitFailed == WAIT_FAILED);

namespace {

// A null or empty name makes an unnamed object. "" is turned into null here rather than relying
// on how the object manager treats a zero-length name.
const char* ObjectName(const char* name) {
    return (name != nullptr && name[0] != '\0') ? name : nullptr;
}

}  // namespace

Handle CreateMutexObject(const char* name) {
    // Opens an existing mutex of that name without taking it (initial owner FALSE); a name that
    // belongs to an object of another kind fails with ERROR_INVALID_HANDLE and gives null.
    return ::CreateMutexA(nullptr, FALSE, ObjectName(name));
}

Handle OpenMutexObject(const char* name) {
    if (ObjectName(name) == nullptr) return nullptr;
    return ::OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, name);
}

bool ReleaseMutex(Handle mutex) {
    return ::ReleaseMutex(mutex) != FALSE;
}

Handle CreateEventObject(const char* name) {
    // Manual reset, created not signalled; an existing event keeps its state.
    return ::CreateEventA(nullptr, TRUE, FALSE, ObjectName(name));
}

Handle OpenEventObject(const char* name) {
    if (ObjectName(name) == nullptr) return nullptr;
    return ::OpenEventA(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, name);
}

bool SetEvent(Handle event) {
    return ::SetEvent(event) != FALSE;
}

bool ResetEvent(Handle event) {
    return ::ResetEvent(event) != FALSE;
}

Handle CreateMappingObject(const char* name, uint32_t size, bool* alreadyExists) {
    *alreadyExists = false;
    // GetLastError tells a new mapping from an existing one only when read straight after the
    // call, and only on success; clear it first so that a stale ERROR_ALREADY_EXISTS from an
    // earlier call cannot leak through.
    ::SetLastError(ERROR_SUCCESS);
    // INVALID_HANDLE_VALUE: backed by the paging file, zero-filled when new.
    HANDLE mapping = ::CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, size,
                                          ObjectName(name));
    if (mapping != nullptr && ::GetLastError() == ERROR_ALREADY_EXISTS) *alreadyExists = true;
    return mapping;
}

Handle OpenMappingObject(const char* name) {
    if (ObjectName(name) == nullptr) return nullptr;
    return ::OpenFileMappingA(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, name);
}

void* MapView(Handle mapping, uint32_t size) {
    return ::MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, size);
}

bool SealMapping(Handle mapping) {
    // The user (the token's own SID) may open the mapping to map it for reading, and nobody may
    // do more. PROTECTED: no inherited entry adds rights. The handles open already keep theirs.
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    DWORD needed = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &needed);
    std::vector<unsigned char> user(needed);
    const bool haveUser =
        needed != 0 && ::GetTokenInformation(token, TokenUser, user.data(), needed, &needed);
    ::CloseHandle(token);
    if (!haveUser) return false;
    PSID sid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;

    std::vector<unsigned char> acl(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + ::GetLengthSid(sid));
    auto* list = reinterpret_cast<PACL>(acl.data());
    if (!::InitializeAcl(list, static_cast<DWORD>(acl.size()), ACL_REVISION) ||
        !::AddAccessAllowedAce(list, ACL_REVISION,
                               SECTION_QUERY | SECTION_MAP_READ | READ_CONTROL | SYNCHRONIZE,
                               sid)) {
        return false;
    }
    return ::SetSecurityInfo(mapping, SE_KERNEL_OBJECT,
                             DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                             nullptr, nullptr, list, nullptr) == ERROR_SUCCESS;
}

Handle OpenMappingObjectReadOnly(const char* name) {
    if (ObjectName(name) == nullptr) return nullptr;
    return ::OpenFileMappingA(FILE_MAP_READ, FALSE, name);
}

const void* MapReadOnlyView(Handle mapping, uint32_t size) {
    return ::MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, size);
}

// A section's size is fixed when it is made: nobody can cut it short under a view.
bool ViewLost(const void* /*view*/) {
    return false;
}

bool UnmapView(const void* view) {
    return ::UnmapViewOfFile(view) != FALSE;
}

// The spin is not done here: the state of a Windows event can only be looked at through a
// system call (a wait with a zero time-out), so watching it would cost what it means to save.
// Waits go to sleep at once.
uint32_t WaitForOne(Handle object, uint32_t milliseconds, uint32_t /*spinMicroseconds*/) {
    return ::WaitForSingleObject(object, milliseconds);
}

uint32_t WaitForAny(uint32_t count, const Handle* objects, uint32_t milliseconds,
                    uint32_t /*spinMicroseconds*/) {
    // bWaitAll FALSE: returns WAIT_OBJECT_0 + the lowest signalled index, or WAIT_ABANDONED_0 +
    // index for a mutex whose owner died. More than 64 handles fail with WAIT_FAILED.
    return ::WaitForMultipleObjects(count, objects, FALSE, milliseconds);
}

uint32_t WaitForBoth(Handle first, Handle second, uint32_t milliseconds) {
    const HANDLE both[2] = {first, second};
    // bWaitAll TRUE: WAIT_OBJECT_0 (or + 1) when both are taken; WAIT_ABANDONED_0 + the index
    // of an abandoned one, taken as well.
    const DWORD result = ::WaitForMultipleObjects(2, both, TRUE, milliseconds);
    if (result == WAIT_OBJECT_0 || result == WAIT_OBJECT_0 + 1) return kWaitSignalled;
    if (result == WAIT_ABANDONED_0 || result == WAIT_ABANDONED_0 + 1) return kWaitAbandoned;
    return result;
}

uint32_t SignalAndWait(Handle signal, Handle object, uint32_t milliseconds,
                       uint32_t /*spinMicroseconds*/) {
    // Sets an event, releases a mutex.
    return ::SignalObjectAndWait(signal, object, milliseconds, FALSE);
}

bool AtFork(void (*)(), void (*)(), void (*)()) {
    return true;  // Windows makes no process by fork
}

uint32_t CurrentProcessId() {
    return ::GetCurrentProcessId();
}

std::vector<std::string> OtherUsersHolding(const char*) {
    return {};
}

const char* ServerStartCommands() {
    return "\"quorvel-server.exe\"";
}

// Not built on Windows: the name is in no namespace that Windows knows ("Group\..."), so every
// create and open of it fails.
std::string GroupObjectName(uint32_t group, const std::string& name) {
    return "Group\\" + std::to_string(group) + "\\" + name;
}

std::string PrepareGroupNamespace(uint32_t) {
    return "a machine-wide server for a group is built for Linux only";
}

std::vector<uint32_t> GroupNamespacesInUse() {
    return {};
}

bool CloseHandle(Handle object) {
    return ::CloseHandle(object) != FALSE;
}

// ReleaseMutex makes a waiting thread the owner at once (Wine's server does the same: 8 clients
// calling in a loop got equal shares without a queue of their own).
bool MutexesHandOverToWaiters() {
    return true;
}

}  // namespace platform
