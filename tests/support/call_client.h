#pragma once
// A minimal client of the call block, as a client program would be: it opens the server's named
// objects, writes a function id and an argument block, signals Call and waits for Return.
//
//   test::CallClient client;                       // the server of kServerName
//   ASSERT_TRUE(client.IsOpen()) << client.Error();
//   ReadArgs args = {...};
//   test::CallResult result = client.Call(4, &args, sizeof args, 5000);
//
// All handles are closed by the destructor, so that the server's objects can go away and a new
// server can start after the old one has ended.

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/kernel.h"
#include "wire/call_block.h"

namespace test {

struct CallResult {
    bool returned;    // Return was signalled within the limit (and the results were copied back)
    uint32_t status;  // the call block's status word (a lib::CallStatus)
};

class CallClient {
  public:
    // Opens the objects of the running server `serverName`; see IsOpen.
    explicit CallClient(const std::string& serverName = lib::kServerName);
    ~CallClient();
    CallClient(const CallClient&) = delete;
    CallClient& operator=(const CallClient&) = delete;

    // True when every object of a running server was found and the call block is mapped.
    bool IsOpen() const { return view != nullptr; }
    // Why the client is not open: "no server" when the server's objects are absent or it does
    // not run.
    const std::string& Error() const { return error; }

    // The call block's words (valid while open).
    uint32_t BlockSize() const { return Block().BlockSize(); }
    uint32_t MaxArgumentSize() const { return Block().MaxArgumentSize(); }
    uint32_t Status() const { return Block().Status(); }
    unsigned char* View() const { return view; }
    lib::CallBlockView Block() const { return lib::CallBlockView(view); }

    // One whole call: Post, then Collect. Returned is false when the call could not be posted
    // (not open, block too large, mutex not had within the limit) or Return did not come.
    CallResult Call(uint32_t functionId, void* block, size_t size, uint32_t timeoutMs);

    // The two halves of a call, for a server in the same thread. Post takes the mutex, resets
    // Return, writes the id, the block and status 1 (a value the server never writes), signals
    // Call and releases the mutex.
    bool Post(uint32_t functionId, const void* block, size_t size, uint32_t timeoutMs);
    // Waits for Return, then copies `size` bytes of the argument area back into `block` under
    // the mutex.
    CallResult Collect(void* block, size_t size, uint32_t timeoutMs);

    // The server's mutex, for holding it across a test step (recursive for its owner).
    bool Lock(uint32_t timeoutMs);
    void Unlock();

    platform::Handle MutexHandle() const { return mutex.Get(); }
    platform::Handle ServerRunningEvent() const { return serverRunning.Get(); }
    platform::Handle IdleEvent() const { return idle.Get(); }
    platform::Handle CallEvent() const { return call.Get(); }
    platform::Handle ReturnEvent() const { return returnEvent.Get(); }

  private:
    void Close();

    std::string error;
    platform::UniqueHandle mutex;
    platform::UniqueHandle serverRunning;
    platform::UniqueHandle idle;
    platform::UniqueHandle call;
    platform::UniqueHandle returnEvent;
    platform::UniqueHandle mapping;
    unsigned char* view = nullptr;
};

// Waits until the call server is inside a long call: its mutex is held (by the server while it
// runs a call) at every look for a fifth of a second. Short calls of other clients, and the
// moment a caller holds the mutex to post its call, do not last that long. False after
// kLongMs.
bool WaitUntilInLongCall(CallClient& raw);
// The same through a raw client of its own; false also when that cannot attach (a failed test).
bool WaitUntilInLongCall();

// A Read of `handle` that waits in the server for up to `seconds`, made through the call block
// of the running server as a client that knows nothing of frames signals makes it. The reply:
// "frame HEX", "none", "refused" (status 3) or "no answer".
std::string ServerSideRead(int32_t handle, float seconds);

}  // namespace test
