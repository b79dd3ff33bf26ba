#pragma once
// The call block: the layout of the call server's shared memory, read and written by the server
// and by every client process. Every word is unsigned 32-bit little-endian.

#include <cstddef>
#include <cstdint>

namespace lib {

// The name under which the one server runs; its objects are named after it.
inline constexpr char kServerName[] = "{41D1D860-17DB-46C8-B48F-9F788F808BB9}";

// Suffixes of the server's named objects; the call block's mapping has the server name alone.
inline constexpr char kMutexSuffix[] = "::Mutex";
inline constexpr char kServerRunningSuffix[] = "::ServerRunning";
inline constexpr char kIdleSuffix[] = "::Idle";
inline constexpr char kCallSuffix[] = "::Call";
inline constexpr char kReturnSuffix[] = "::Return";

// Outcome of the last call, in CallBlock::status.
enum class CallStatus : uint32_t {
    None = 0,    // no call served yet
    Done = 2,    // the function's handler returned
    Failed = 3,  // no function with that id, or the handler threw
};

// The start of the mapped view; the argument area of maxArgumentSize bytes follows it.
struct CallBlock {
    uint32_t blockSize;        // maxArgumentSize + 12: the size of the view after this word
    uint32_t functionId;       // written by the client before it signals Call
    uint32_t status;           // a CallStatus, written by the server at the end of each call
    uint32_t maxArgumentSize;  // the size of the argument area
    // unsigned char argumentArea[maxArgumentSize];
};

static_assert(offsetof(CallBlock, blockSize) == 0);
static_assert(offsetof(CallBlock, functionId) == 4);
static_assert(offsetof(CallBlock, status) == 8);
static_assert(offsetof(CallBlock, maxArgumentSize) == 12);
static_assert(sizeof(CallBlock) == 16);

inline constexpr uint32_t kArgumentAreaOffset = sizeof(CallBlock);

}  // namespace lib
