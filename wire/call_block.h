#pragma once
// The call block: the layout of the call server's shared memory, read and written by the server
// and by every client process. Every word is unsigned 32-bit little-endian.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace lib {

// The name under which the one server runs; its objects are named after it.
inline constexpr char kServerName[] = "{41D1D860-17DB-46C8-B48F-9F788F808BB9}";

// Suffixes of the server's named objects; the call block's mapping has the server name alone.
inline constexpr char kMutexSuffix[] = "::Mutex";
inline constexpr char kServerRunningSuffix[] = "::ServerRunning";
inline constexpr char kIdleSuffix[] = "::Idle";
inline constexpr char kCallSuffix[] = "::Call";
inline constexpr char kReturnSuffix[] = "::Return";
// A mutex that the running server holds for its whole life. The system hands a mutex whose owner
// died to its next taker as abandoned, so unlike ServerRunning, which any process holding it
// keeps in its last state, it cannot outlive the server: a server runs while ServerRunning is
// signalled and this mutex is held.
inline constexpr char kServerAliveSuffix[] = "::ServerAlive";
// The call token: a mutex that a client holds from before it writes a call into the call block
// until it has read the answer. Only clients take it; the server makes it (a client opens it, or
// makes it where an older server did not) and holds it open for its life, so that its object
// belongs to the server's user (a machine-wide server's namespace keeps it when a member who
// would have made it logs out, and the system removes that user's objects).
inline constexpr char kClientTokenSuffix[] = "::Client";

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
// The words are little-endian, as the clients read them; they are stored in native order.
static_assert(std::endian::native == std::endian::little);

// A mapped call block, seen from the first byte of its view (the size word). The one place that
// knows where each word lies and how the sizes relate; the server, the client library and the
// tests' raw clients all go through it. Words are copied, never referenced: the block is shared
// with other processes, which may write into it at any time.
class CallBlockView {
  public:
    // The argument area starts right after the header.
    static constexpr uint32_t kArgumentAreaOffset = sizeof(CallBlock);
    static constexpr uint32_t kSizeWordSize = sizeof(CallBlock::blockSize);
    // The largest argument area whose whole view still has a 32-bit size.
    static constexpr uint32_t kMaxArgumentSizeLimit = UINT32_MAX - kArgumentAreaOffset;

    // The size word's value for an argument area of `maxArgumentSize` bytes: the bytes of the
    // view after that word.
    static constexpr uint32_t BlockSizeFor(uint32_t maxArgumentSize) {
        return maxArgumentSize + kArgumentAreaOffset - kSizeWordSize;
    }
    // The whole view for a size word of `blockSize`: the size word and what it counts.
    static constexpr uint32_t ViewSize(uint32_t blockSize) { return blockSize + kSizeWordSize; }
    // The whole view for an argument area of `maxArgumentSize` bytes.
    static constexpr uint32_t ViewSizeFor(uint32_t maxArgumentSize) {
        return ViewSize(BlockSizeFor(maxArgumentSize));
    }

    explicit CallBlockView(unsigned char* mapped) : view(mapped) {}

    // Writes the header of a freshly published block: both sizes, and no call served yet.
    void Initialize(uint32_t maxArgumentSize) {
        Put(offsetof(CallBlock, blockSize), BlockSizeFor(maxArgumentSize));
        Put(offsetof(CallBlock, maxArgumentSize), maxArgumentSize);
        SetStatus(static_cast<uint32_t>(CallStatus::None));
    }

    uint32_t BlockSize() const { return Get(offsetof(CallBlock, blockSize)); }
    uint32_t MaxArgumentSize() const { return Get(offsetof(CallBlock, maxArgumentSize)); }
    uint32_t FunctionId() const { return Get(offsetof(CallBlock, functionId)); }
    void SetFunctionId(uint32_t id) { Put(offsetof(CallBlock, functionId), id); }
    uint32_t Status() const { return Get(offsetof(CallBlock, status)); }
    void SetStatus(uint32_t status) { Put(offsetof(CallBlock, status), status); }

    unsigned char* FunctionIdWord() const { return view + offsetof(CallBlock, functionId); }
    unsigned char* ArgumentArea() const { return view + kArgumentAreaOffset; }

  private:
    uint32_t Get(size_t offset) const {
        uint32_t value;
        std::memcpy(&value, view + offset, sizeof value);
        return value;
    }
    void Put(size_t offset, uint32_t value) { std::memcpy(view + offset, &value, sizeof value); }

    unsigned char* view;
};

// The size word counts the three words after it and the argument area.
static_assert(CallBlockView::BlockSizeFor(0) == 12);
static_assert(CallBlockView::ViewSizeFor(100) == 116);

}  // namespace lib
