// The lib layer and the call server, in one process: the server and a client of its call block
// run side by side, each call posted, served with ProcessCall and collected in turn. Every test
// uses names of its own, so that runs never meet.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "base/exception.h"
#include "base/owning_ptr.h"
#include "base/timeout.h"
#include "ipc/ipc_server.h"
#include "ipc/shared_memory.h"
#include "ipc/sync.h"
#include "platform/clock.h"
#include "platform/kernel.h"
#include "tests/support/call_client.h"
#include "tests/support/child.h"
#include "tests/support/process.h"
#include "tests/support/unique_name.h"

namespace {

using namespace std::chrono_literals;

constexpr uint32_t kLongMs = 30000;

std::string UniqueName(const char* what) {
    return test::UniqueName("quorvel-ipc-test", what);
}

// Success when `action` throws `exception` with exactly `message`.
template <typename Action>
testing::AssertionResult ThrowsMessage(Action action, const std::string& message) {
    try {
        action();
    } catch (const exception& error) {
        if (message == error.what()) return testing::AssertionSuccess();
        return testing::AssertionFailure() << "threw \"" << error.what() << "\"";
    } catch (...) {
        return testing::AssertionFailure() << "threw something other than exception";
    }
    return testing::AssertionFailure() << "threw nothing";
}

bool Signalled(platform::Handle event) {
    return platform::WaitForOne(event, 0) == platform::kWaitSignalled;
}

// --- OwningPtr ----------------------------------------------------------------------------------

struct Tracked {
    explicit Tracked(int* destroyedCount) : destroyed(destroyedCount) {}
    ~Tracked() { ++*destroyed; }
    int* destroyed;
};

// What a holder holds before an assignment: nothing, or object x or y, owned or only pointed at
// (the state a holder is left in once its ownership has passed on).
enum class Held { Nothing, OwnsX, PointsAtX, OwnsY, PointsAtY };

struct OverwriteCase {
    const char* name;
    Held target;
    Held source;
    bool yDestroyed;  // by the assignment
    Held after;       // what the target holds afterwards; the source then owns nothing
};

// The overwrite rule: `target = std::move(source)` destroys what the target owned, unless the
// source points at the same object; then ownership is only gained, never lost.
TEST(OwningPtr, AssignmentPassesOwnershipAndDestroysWhatWasOverwritten) {
    const OverwriteCase cases[] = {
        {"owner of y takes x from its owner", Held::OwnsY, Held::OwnsX, true, Held::OwnsX},
        {"owner of y emptied", Held::OwnsY, Held::Nothing, true, Held::Nothing},
        {"owner of y takes a mere pointer to x", Held::OwnsY, Held::PointsAtX, true,
         Held::PointsAtX},
        {"pointer to y takes x from its owner", Held::PointsAtY, Held::OwnsX, false, Held::OwnsX},
        {"empty holder takes x from its owner", Held::Nothing, Held::OwnsX, false, Held::OwnsX},
        {"empty holder takes a mere pointer", Held::Nothing, Held::PointsAtX, false,
         Held::PointsAtX},
        {"owner of x keeps it against a pointer to x", Held::OwnsX, Held::PointsAtX, false,
         Held::OwnsX},
        {"pointer to x gains x from its owner", Held::PointsAtX, Held::OwnsX, false, Held::OwnsX},
        {"two pointers to x", Held::PointsAtX, Held::PointsAtX, false, Held::PointsAtX},
        {"two owners of x: one is left", Held::OwnsX, Held::OwnsX, false, Held::OwnsX},
    };
    for (const OverwriteCase& c : cases) {
        SCOPED_TRACE(c.name);
        int xDestroyed = 0;
        int yDestroyed = 0;
        Tracked* x = new Tracked(&xDestroyed);
        Tracked* y = new Tracked(&yDestroyed);
        auto make = [&](Held held) {
            Tracked* object = held == Held::OwnsX || held == Held::PointsAtX   ? x
                              : held == Held::OwnsY || held == Held::PointsAtY ? y
                                                                               : nullptr;
            OwningPtr<Tracked> holder(object);
            if (held == Held::PointsAtX || held == Held::PointsAtY) holder.Release();
            return holder;
        };
        bool xOwned = false;
        bool yOwned = false;
        {
            OwningPtr<Tracked> target = make(c.target);
            OwningPtr<Tracked> source = make(c.source);
            Tracked* const sourcePointer = source.Get();
            target = std::move(source);

            EXPECT_EQ(xDestroyed, 0);
            EXPECT_EQ(yDestroyed, c.yDestroyed ? 1 : 0);
            EXPECT_EQ(target.Get(), make(c.after).Release());
            EXPECT_EQ(target.Owns(), c.after == Held::OwnsX || c.after == Held::OwnsY);
            EXPECT_FALSE(source.Owns());
            EXPECT_EQ(source.Get(), sourcePointer);  // it still points at the object
            xOwned = target.Owns() && target.Get() == x;
            yOwned = target.Owns() && target.Get() == y;
        }
        // Each object is destroyed once: by its last owner, or here when none was left.
        EXPECT_EQ(xDestroyed, xOwned ? 1 : 0);
        if (!xOwned) delete x;
        if (!yOwned && !c.yDestroyed) delete y;
        EXPECT_EQ(xDestroyed, 1);
        EXPECT_EQ(yDestroyed, 1);
    }
}

TEST(OwningPtr, MovingIntoANewHolderPassesOwnershipOn) {
    int destroyed = 0;
    Tracked* x = new Tracked(&destroyed);
    {
        OwningPtr<Tracked> a(x);
        OwningPtr<Tracked> b(std::move(a));
        EXPECT_TRUE(b.Owns());
        EXPECT_EQ(b.Get(), x);
        EXPECT_FALSE(a.Owns());
        EXPECT_EQ(a.Get(), x);  // still points at it

        OwningPtr<Tracked>& same = b;
        b = std::move(same);  // onto itself: nothing changes
        EXPECT_TRUE(b.Owns());
        EXPECT_EQ(b.Get(), x);
        EXPECT_EQ(destroyed, 0);
    }
    EXPECT_EQ(destroyed, 1);  // once, by b
    static_assert(!std::is_copy_constructible_v<OwningPtr<Tracked>>);
    static_assert(!std::is_copy_assignable_v<OwningPtr<Tracked>>);
}

TEST(OwningPtr, EmptyAndReleasedHoldersDestroyNothing) {
    int destroyed = 0;
    OwningPtr<Tracked> null(nullptr);
    EXPECT_FALSE(null.Owns());

    Tracked* x = new Tracked(&destroyed);
    {
        OwningPtr<Tracked> holder(x);
        EXPECT_EQ(holder.Release(), x);
        EXPECT_EQ(holder.Get(), x);
        EXPECT_FALSE(holder.Owns());
    }
    EXPECT_EQ(destroyed, 0);

    {
        OwningPtr<Tracked> holder(x);
        holder = OwningPtr<Tracked>();  // emptying a holder destroys what it owned
        EXPECT_EQ(destroyed, 1);
        EXPECT_EQ(holder.Get(), nullptr);
        EXPECT_FALSE(holder.Owns());
    }
    EXPECT_EQ(destroyed, 1);
}

// --- time-outs, events, mutexes, shared memory ---------------------------------------------------

TEST(Timeout, SecondsBecomeRoundedMilliseconds) {
    const struct {
        float seconds;
        uint32_t milliseconds;
    } cases[] = {
        {0.0f, 0},
        {0.1f, 100},
        {0.0004f, 0},
        {0.0005f, 1},
        {1.5f, 1500},
        {60.0f, 60000},
        {-1.0f, 0},
        {std::numeric_limits<float>::quiet_NaN(), 0},
        {1e10f, 0xFFFFFFFEu},  // far, but never "no limit"
        {std::numeric_limits<float>::infinity(), 0xFFFFFFFEu},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lib::ToMilliseconds(c.seconds).count(), c.milliseconds) << c.seconds << " s";
    }
}

TEST(Event, IsCreatedClearAndSharedByName) {
    const std::string name = UniqueName("event");
    lib::Event first(name.c_str());
    EXPECT_FALSE(first.Wait(0ms));
    first.Set();
    EXPECT_TRUE(first.Wait(0ms));

    lib::Event second(name.c_str());  // opens the same event, still signalled
    EXPECT_TRUE(second.Wait(0ms));
    second.Reset();
    EXPECT_FALSE(first.Wait(0ms));
    EXPECT_FALSE(first.Wait(50ms));  // a short wait ends by itself
}

QUORVEL_CHILD(hold_mutex) {
    lib::Mutex mutex(args.at(0).c_str());
    mutex.Lock();
    std::printf("locked\n");
    std::fflush(stdout);
    for (;;) platform::Sleep(1000);
}

TEST(Mutex, AbandonedByAKilledProcessIsTakenOver) {
    const std::string name = UniqueName("mutex");
    lib::Mutex mutex(name.c_str());  // keeps the mutex alive past the child
    auto child = test::ChildProcess::Start(test::SelfPath(), {"--child", "hold_mutex", name});
    ASSERT_TRUE(child);
    ASSERT_TRUE(child->WaitForOutput("locked", kLongMs)) << child->Output();
    child->Kill();
    int status = 0;
    ASSERT_TRUE(child->Wait(kLongMs, &status));

    mutex.Lock();
    mutex.Unlock();
    lib::ScopedLock again(mutex);
}

TEST(ScopedLock, FailedReleaseEndsTheScopeQuietly) {
    const std::string name = UniqueName("mutex");
    lib::Mutex mutex(name.c_str());
    EXPECT_TRUE(ThrowsMessage([&] { mutex.Unlock(); }, "Failed to release mutex."));
    EXPECT_NO_THROW({
        lib::ScopedLock lock(mutex);
        mutex.Unlock();  // the guard's own release now fails
    });
}

TEST(SharedMemory, ViewIsSeenByOtherHoldersAndIsNeverShared) {
    const std::string name = UniqueName("memory");
    {
        lib::SharedMemory memory(name.c_str(), 16);
        EXPECT_EQ(memory.Size(), 16u);
        memory.Data()[0] = 0x0C;

        // Another holder of the name sees the same 16 bytes.
        const platform::UniqueHandle mapping(platform::OpenMappingObject(name.c_str()));
        ASSERT_NE(mapping, nullptr);
        auto* view = static_cast<unsigned char*>(platform::MapView(mapping.Get(), 16));
        ASSERT_NE(view, nullptr);
        EXPECT_EQ(view[0], 0x0C);
        view[15] = 0x5A;
        EXPECT_EQ(memory.Data()[15], 0x5A);
        platform::UnmapView(view);

        EXPECT_TRUE(ThrowsMessage([&] { lib::SharedMemory again(name.c_str(), 16); },
                                  "Shared memory object already exists."));
    }
    // The refused creation kept no handle: with the first one gone, the name is free again.
    lib::SharedMemory fresh(name.c_str(), 16);
    EXPECT_EQ(fresh.Data()[15], 0);
}

// --- IPCServer -----------------------------------------------------------------------------------

constexpr uint32_t kAddId = 1;
constexpr uint32_t kThrowId = 2;
constexpr uint32_t kThrowOtherId = 3;
constexpr uint32_t kWideId = 9;
constexpr uint32_t kWideSize = 272;

// Block of kAddId: writes in[0] + in[1] to out.
struct AddArgs {
    uint32_t in[2];
    uint32_t out;
};

void Add(void*, void* area) {
    auto* args = static_cast<AddArgs*>(area);
    args->out = args->in[0] + args->in[1];
}
void Throw(void*, void*) {
    throw exception("handler failed");
}
void ThrowOther(void*, void*) {
    throw 42;
}
void Nothing(void*, void*) {}

// Posts one call, lets `server` serve it and collects the result.
test::CallResult Serve(lib::IPCServer& server, test::CallClient& client, uint32_t id,
                       void* block = nullptr, size_t size = 0) {
    if (!client.Post(id, block, size, kLongMs)) return {false, 0};
    if (!server.ProcessCall(0ms)) return {false, client.Status()};
    return client.Collect(block, size, kLongMs);
}

TEST(IPCServer, WithoutFunctionsEveryCallFails) {
    const std::string name = UniqueName("server");
    lib::IPCServer server(name.c_str());
    ASSERT_TRUE(server.Start());

    test::CallClient client(name);
    ASSERT_TRUE(client.IsOpen()) << client.Error();
    EXPECT_EQ(client.BlockSize(), 12u);
    EXPECT_EQ(client.MaxArgumentSize(), 0u);
    EXPECT_EQ(client.Status(), 0u);
    EXPECT_TRUE(Signalled(client.ServerRunningEvent()));
    EXPECT_TRUE(Signalled(client.IdleEvent()));

    for (uint32_t id : {0u, 1u, 6u, 0xFFFFFFFFu}) {
        const test::CallResult result = Serve(server, client, id);
        EXPECT_TRUE(result.returned) << id;
        EXPECT_EQ(result.status, 3u) << id;
        EXPECT_TRUE(Signalled(client.ReturnEvent()));
        EXPECT_FALSE(Signalled(client.CallEvent()));  // one signal, one call
    }
}

TEST(IPCServer, DispatchesByIdAndSurvivesFailingFunctions) {
    const std::string name = UniqueName("server");
    lib::IPCServer server(name.c_str());
    server.AddFunction({kAddId, &Add, sizeof(AddArgs)});
    server.AddFunction({kWideId, &Nothing, kWideSize});
    server.AddFunction({kThrowId, &Throw, 4});
    server.AddFunction({kThrowOtherId, &ThrowOther, 4});
    ASSERT_TRUE(server.Start());

    test::CallClient client(name);
    ASSERT_TRUE(client.IsOpen()) << client.Error();
    EXPECT_EQ(client.MaxArgumentSize(), kWideSize);
    EXPECT_EQ(client.BlockSize(), lib::CallBlockView::BlockSizeFor(kWideSize));
    // A fresh mapping: the id word and the whole argument area read 0.
    const unsigned char* view = client.View();
    for (uint32_t i = 4; i < 8; ++i) EXPECT_EQ(view[i], 0) << i;
    for (uint32_t i = 16; i < 16 + kWideSize; ++i) ASSERT_EQ(view[i], 0) << i;

    const struct {
        uint32_t id;
        uint32_t status;
    } calls[] = {
        {kAddId, 2},      {kThrowId, 3},      {kAddId, 2}, {kThrowOtherId, 3},
        {kAddId, 2},      {kWideId, 2},       {4, 3},      {kFunctionIdLimit, 3},
        {0xFFFFFFFFu, 3}, {kAddId + 256u, 3}, {kAddId, 2},
    };
    uint32_t n = 0;
    for (const auto& call : calls) {
        ++n;
        AddArgs args = {{n, 1000}, 0xDEADBEEF};
        const test::CallResult result = Serve(server, client, call.id, &args, sizeof args);
        EXPECT_TRUE(result.returned) << "call " << n;
        EXPECT_EQ(result.status, call.status) << "call " << n << " id " << call.id;
        if (call.id == kAddId) {
            EXPECT_EQ(args.out, n + 1000) << "call " << n;
        }
    }
}

TEST(IPCServer, RegistryIsFixedBeforeStart) {
    const std::string name = UniqueName("server");
    lib::IPCServer server(name.c_str());
    server.AddFunction({kAddId, &Add, sizeof(AddArgs)});
    EXPECT_TRUE(ThrowsMessage(
        [&] {
            server.AddFunction({kAddId, &Throw, 1000});
        },
        "Failed to register function."));
    // The table has one entry per id of the contract; a record needs a handler.
    const lib::IPCFunction refused[] = {
        {kFunctionIdLimit, &Nothing, 2000},
        {0xFFFFFFFFu, &Nothing, 2000},
        {kWideId, nullptr, 2000},
    };
    for (const lib::IPCFunction& function : refused) {
        EXPECT_TRUE(
            ThrowsMessage([&] { server.AddFunction(function); }, "Failed to register function."))
            << function.id;
    }
    ASSERT_TRUE(server.Start());
    EXPECT_TRUE(ThrowsMessage(
        [&] {
            server.AddFunction({kWideId, &Nothing, kWideSize});
        },
        "Cannot add functions while the server is running."));

    test::CallClient client(name);
    ASSERT_TRUE(client.IsOpen()) << client.Error();
    EXPECT_EQ(client.MaxArgumentSize(), sizeof(AddArgs));  // no refused size counts
    AddArgs args = {{2, 3}, 0};
    EXPECT_EQ(Serve(server, client, kAddId, &args, sizeof args).status, 2u);  // the first stays
    EXPECT_EQ(args.out, 5u);
    EXPECT_EQ(Serve(server, client, kWideId).status, 3u);
}

TEST(IPCServer, OneRunningServerPerName) {
    const std::string name = UniqueName("server");
    lib::IPCServer server(name.c_str());
    ASSERT_TRUE(server.Start());
    EXPECT_FALSE(server.Start());
    {
        lib::IPCServer second(name.c_str());
        EXPECT_FALSE(second.Start());
        EXPECT_FALSE(second.ProcessCall(0ms));
    }  // a server that never ran leaves ServerRunning alone

    test::CallClient client(name);
    ASSERT_TRUE(client.IsOpen()) << client.Error();
    EXPECT_TRUE(Signalled(client.ServerRunningEvent()));
    const test::CallResult result = Serve(server, client, 1);
    EXPECT_TRUE(result.returned);
    EXPECT_EQ(result.status, 3u);
}

TEST(IPCServer, ServesNothingWithoutACallOrBeforeStart) {
    const std::string name = UniqueName("server");
    lib::IPCServer server(name.c_str());
    lib::Event call((name + lib::kCallSuffix).c_str());
    lib::Event returned((name + lib::kReturnSuffix).c_str());

    call.Set();
    EXPECT_FALSE(server.ProcessCall(0ms));
    EXPECT_TRUE(call.Wait(0ms));  // left for a server that runs
    EXPECT_FALSE(returned.Wait(0ms));

    call.Reset();
    ASSERT_TRUE(server.Start());
    EXPECT_FALSE(server.ProcessCall(0ms));
    EXPECT_FALSE(server.ProcessCall(50ms));
    call.Set();  // a call signalled before Start is served once the server runs
    EXPECT_TRUE(server.ProcessCall(0ms));
    EXPECT_FALSE(call.Wait(0ms));
    EXPECT_TRUE(returned.Wait(0ms));
}

TEST(IPCServer, BlockKeptByAClientStopsTheNextStart) {
    const std::string name = UniqueName("server");
    auto client = std::make_unique<test::CallClient>(name);
    EXPECT_FALSE(client->IsOpen());
    EXPECT_EQ(client->Error(), "no server");
    {
        lib::IPCServer first(name.c_str());
        ASSERT_TRUE(first.Start());
        client = std::make_unique<test::CallClient>(name);
        ASSERT_TRUE(client->IsOpen()) << client->Error();
    }
    EXPECT_FALSE(Signalled(client->ServerRunningEvent()));  // withdrawn

    lib::IPCServer second(name.c_str());
    EXPECT_TRUE(ThrowsMessage([&] { second.Start(); }, "Shared memory object already exists."));
    EXPECT_FALSE(Signalled(client->ServerRunningEvent()));
    platform::SetEvent(client->CallEvent());
    EXPECT_FALSE(second.ProcessCall(0ms));  // not running

    client.reset();  // the last holder of the old block lets go
    ASSERT_TRUE(second.Start());
    test::CallClient next(name);
    ASSERT_TRUE(next.IsOpen()) << next.Error();
    EXPECT_EQ(next.Status(), 0u);
    EXPECT_TRUE(second.ProcessCall(0ms));  // the call signalled meanwhile is served now
    EXPECT_EQ(next.Status(), 3u);
}

}  // namespace
