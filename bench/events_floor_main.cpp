// quorvel-bench-events: the floor under a call, the call's own handshake with nothing else.
// Two processes exchange through a named mutex, two named manual-reset events (Call and Return)
// and one word in a named mapping, through the platform layer, exactly as a client and the
// server do around a call, but without the call token, the Idle event, the main loop and the
// remote function:
//   caller: lock the mutex, reset Return, write the word, set Call, release; wait for Return
//   answerer: wait for Call, lock the mutex, reset Call, read the word, set Return, release
// On Linux the objects are the platform layer's own (a robust process-shared mutex and futex
// words); built for Windows they are the system's named objects, so under Wine this is the
// ping-pong through Wine's named events and mutex.
//
//   quorvel-bench-events serve NAME        makes the objects, prints "ready", answers calls
//   quorvel-bench-events call NAME COUNT   times COUNT calls, prints the result, stops the server
// NAME must be unique to the run: it prefixes the objects' names.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/measure.h"
#include "platform/kernel.h"

namespace {

constexpr uint32_t kBlockSize = 4096;
constexpr uint32_t kCallWord = 4;      // what a call writes, as a function id would be
constexpr uint32_t kQuitWord = 0xFFu;  // the last call: the answerer ends after it
constexpr uint32_t kAnswered = 2;      // the answer, as a status would be

struct Objects {
    platform::UniqueHandle mutex;
    platform::UniqueHandle call;
    platform::UniqueHandle ret;
    platform::UniqueHandle mapping;
    volatile uint32_t* block = nullptr;  // [0] the call's word, [1] the answer
};

[[noreturn]] void Fail(const std::string& what) {
    bench::PrintLine("error " + what);
    std::exit(1);
}

bool Locked(uint32_t waitResult) {
    return waitResult == platform::kWaitSignalled || waitResult == platform::kWaitAbandoned;
}

int Serve(const std::string& name) {
    Objects o;
    bool existed = false;
    o.mutex.Reset(platform::CreateMutexObject((name + "::Mutex").c_str()));
    o.call.Reset(platform::CreateEventObject((name + "::Call").c_str()));
    o.ret.Reset(platform::CreateEventObject((name + "::Return").c_str()));
    o.mapping.Reset(platform::CreateMappingObject(name.c_str(), kBlockSize, &existed));
    if (o.mutex == nullptr || o.call == nullptr || o.ret == nullptr || o.mapping == nullptr ||
        existed) {
        Fail("cannot make the objects");
    }
    o.block = static_cast<volatile uint32_t*>(platform::MapView(o.mapping.Get(), kBlockSize));
    if (o.block == nullptr) Fail("cannot map the block");
    bench::PrintLine("ready");

    for (;;) {
        if (platform::WaitForOne(o.call.Get(), platform::kInfinite) != platform::kWaitSignalled) {
            Fail("wait for Call");
        }
        if (!Locked(platform::WaitForOne(o.mutex.Get(), platform::kInfinite))) Fail("lock");
        platform::ResetEvent(o.call.Get());
        const uint32_t word = o.block[0];
        o.block[1] = kAnswered;
        platform::SetEvent(o.ret.Get());
        platform::ReleaseMutex(o.mutex.Get());
        if (word == kQuitWord) break;
    }
    // The caller still holds every object, so closing them as this returns does not pull them
    // from under it.
    platform::UnmapView(const_cast<uint32_t*>(o.block));
    return 0;
}

bool OneCall(const Objects& o, uint32_t word) {
    if (!Locked(platform::WaitForOne(o.mutex.Get(), platform::kInfinite))) return false;
    platform::ResetEvent(o.ret.Get());
    o.block[0] = word;
    platform::SetEvent(o.call.Get());
    platform::ReleaseMutex(o.mutex.Get());
    if (platform::WaitForOne(o.ret.Get(), platform::kInfinite) != platform::kWaitSignalled)
        return false;
    return o.block[1] == kAnswered;
}

int Call(const std::string& name, uint64_t count) {
    Objects o;
    o.mutex.Reset(platform::OpenMutexObject((name + "::Mutex").c_str()));
    o.call.Reset(platform::OpenEventObject((name + "::Call").c_str()));
    o.ret.Reset(platform::OpenEventObject((name + "::Return").c_str()));
    o.mapping.Reset(platform::OpenMappingObject(name.c_str()));
    if (o.mutex == nullptr || o.call == nullptr || o.ret == nullptr || o.mapping == nullptr) {
        Fail("cannot open the objects (is the answerer running?)");
    }
    o.block = static_cast<volatile uint32_t*>(platform::MapView(o.mapping.Get(), kBlockSize));
    if (o.block == nullptr) Fail("cannot map the block");

    bench::Summary summary;
    const uint64_t warmup = count / 10 < 1000 ? count / 10 : 1000;
    if (!bench::TimeCalls(
            warmup, count, [&] { return OneCall(o, kCallWord); }, &summary)) {
        Fail("call failed");
    }
    OneCall(o, kQuitWord);
    bench::PrintResult(summary);
    platform::UnmapView(const_cast<uint32_t*>(o.block));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "serve") == 0) return Serve(argv[2]);
    uint64_t count = 0;
    if (argc == 4 && std::strcmp(argv[1], "call") == 0 && bench::ParseCount(argv[3], &count) &&
        count > 0) {
        return Call(argv[2], count);
    }
    bench::PrintLine("error usage: quorvel-bench-events serve NAME | call NAME COUNT");
    return 2;
}
