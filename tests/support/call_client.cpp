/*
 * Attaches to a running server through its named kernel objects and makes calls through the shared
 * memory block, as a separate client program would. A call is posted under the server's mutex,
 * announced by the Call event, and collected once Return is signalled. The helpers at the end
 * build on this to detect a long call in progress and to run a single Read.
 */
#include "tests/support/call_client.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/clock.h"
#include "tests/support/server_process.h"
#include "wire/args.h"

namespace test {

namespace {

constexpr uint32_t kPendingStatus = 1;  // never written by the server

// An abandoned mutex still passes to the waiter, so a client that ended while holding it does not
// lock out the next one.
bool Acquired(uint32_t waitResult) {
    return waitResult == platform::kWaitSignalled || waitResult == platform::kWaitAbandoned;
}

}  // namespace

CallClient::CallClient(const std::string& serverName) {
    mutex.Reset(platform::OpenMutexObject((serverName + lib::kMutexSuffix).c_str()));
    serverRunning.Reset(
        platform::OpenEventObject((serverName + lib::kServerRunningSuffix).c_str()));
    idle.Reset(platform::OpenEventObject((serverName + lib::kIdleSuffix).c_str()));
    call.Reset(platform::OpenEventObject((serverName + lib::kCallSuffix).c_str()));
    returnEvent.Reset(platform::OpenEventObject((serverName + lib::kReturnSuffix).c_str()));
    mapping.Reset(platform::OpenMappingObject(serverName.c_str()));
    // The zero timeout only samples the event: objects that exist while the event is unsignalled
    // still count as no server.
    if (mutex == nullptr || serverRunning == nullptr || idle == nullptr || call == nullptr ||
        returnEvent == nullptr || mapping == nullptr ||
        platform::WaitForOne(serverRunning.Get(), 0) != platform::kWaitSignalled) {
        error = "no server";
        Close();
        return;
    }

    // The first word gives the size of the rest of the view.
    void* sizeView = platform::MapView(mapping.Get(), sizeof(uint32_t));
    if (sizeView == nullptr) {
        error = "cannot map the call block";
        Close();
        return;
    }
    uint32_t blockSize;
    std::memcpy(&blockSize, sizeView, sizeof blockSize);
    platform::UnmapView(sizeView);
    // Checked before the full mapping, since even a call without arguments needs the block's fixed
    // words.
    if (blockSize < lib::CallBlockView::BlockSizeFor(0)) {
        error = "call block too small";
        Close();
        return;
    }
    view = static_cast<unsigned char*>(
        platform::MapView(mapping.Get(), lib::CallBlockView::ViewSize(blockSize)));
    if (view == nullptr) {
        error = "cannot map the call block";
        Close();
    }
}

CallClient::~CallClient() {
    Close();
}

// Clearing the view makes IsOpen false and lets the destructor run this again after a failed
// constructor.
void CallClient::Close() {
    if (view != nullptr) platform::UnmapView(view);
    view = nullptr;
    for (platform::UniqueHandle* handle :
         {&mutex, &serverRunning, &idle, &call, &returnEvent, &mapping}) {
        handle->Reset();
    }
}

bool CallClient::Lock(uint32_t timeoutMs) {
    return mutex != nullptr && Acquired(platform::WaitForOne(mutex.Get(), timeoutMs));
}

void CallClient::Unlock() {
    platform::ReleaseMutex(mutex.Get());
}

// Return is reset before Call is signalled, so a late Return from an earlier call that timed out
// before this point is not taken for the answer to this one. The size is tested before anything is
// written.
bool CallClient::Post(uint32_t functionId, const void* block, size_t size, uint32_t timeoutMs) {
    if (!IsOpen() || size > MaxArgumentSize() || !Lock(timeoutMs)) return false;
    platform::ResetEvent(returnEvent.Get());
    Block().SetFunctionId(functionId);
    Block().SetStatus(kPendingStatus);
    if (size > 0) std::memcpy(Block().ArgumentArea(), block, size);
    platform::SetEvent(call.Get());
    Unlock();
    return true;
}

// The limit applies to each of the two waits separately. On failure `block` is left untouched and
// the status is whatever the block holds at that moment.
CallResult CallClient::Collect(void* block, size_t size, uint32_t timeoutMs) {
    if (!IsOpen()) return {false, 0};
    if (!Acquired(platform::WaitForOne(returnEvent.Get(), timeoutMs))) return {false, Status()};
    // The server releases the mutex right after signalling Return; taking it here makes sure the
    // call has ended before the results are read.
    if (!Lock(timeoutMs)) return {false, Status()};
    const CallResult result = {true, Status()};
    if (size > 0) std::memcpy(block, Block().ArgumentArea(), size);
    Unlock();
    return result;
}

CallResult CallClient::Call(uint32_t functionId, void* block, size_t size, uint32_t timeoutMs) {
    // Without a view there is no status word to read, hence 0.
    if (!Post(functionId, block, size, timeoutMs)) return {false, IsOpen() ? Status() : 0};
    return Collect(block, size, timeoutMs);
}

// The calling thread must not hold the mutex itself: its own Lock would succeed each time and keep
// resetting the count.
bool WaitUntilInLongCall(CallClient& raw) {
    const platform::SteadyClock::time_point start = platform::SteadyClock::now();
    int heldLooks = 0;
    while (heldLooks < 10) {
        if (raw.Lock(0)) {
            raw.Unlock();
            heldLooks = 0;
        } else {
            ++heldLooks;
        }
        if (platform::SteadyClock::now() - start > std::chrono::milliseconds(kLongMs)) return false;
        platform::Sleep(20);
    }
    return true;
}

bool WaitUntilInLongCall() {
    CallClient raw;
    if (!raw.IsOpen()) {
        ADD_FAILURE() << raw.Error();
        return false;
    }
    return WaitUntilInLongCall(raw);
}

std::string ServerSideRead(int32_t handle, float seconds) {
    CallClient raw;
    ReadArgs args{};
    args.clientHandle = handle;
    args.timeout = seconds;
    // The client waits longer than the server is asked to: 0.5 seconds gives 500 + kLongMs
    // milliseconds.
    const CallResult result = raw.Call(static_cast<uint32_t>(FunctionId::Read), &args, sizeof args,
                                       static_cast<uint32_t>(seconds * 1000.0f) + kLongMs);
    if (!result.returned) return "no answer";
    if (result.status != static_cast<uint32_t>(lib::CallStatus::Done)) return "refused";
    if (args.received == 0) return "none";
    static const char kDigits[] = "0123456789ABCDEF";
    std::string reply = "frame ";
    // The length comes from the server, so it is capped at the packet array. A byte 0x3A becomes
    // "3A", high half first.
    for (int32_t i = 0; i < args.length && i < static_cast<int32_t>(sizeof args.packet); ++i) {
        reply += kDigits[args.packet[i] >> 4];
        reply += kDigits[args.packet[i] & 0x0F];
    }
    return reply;
}

}  // namespace test
