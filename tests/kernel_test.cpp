// The contract of the kernel-object layer, the same on every platform: names, lifetimes,
// manual-reset events, waits on several events, recursive and abandoned mutexes, mappings.
// Uses only the platform interfaces and the test support, so the same file runs natively on
// Linux and as a Windows program.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/kernel.h"
#include "tests/support/child.h"
#include "tests/support/process.h"
#include "tests/support/unique_name.h"

namespace {

using platform::Handle;
using platform::kWaitAbandoned;
using platform::kWaitFailed;
using platform::kWaitSignalled;
using platform::kWaitTimeout;

// Counted in milliseconds, so 30 seconds. It is a limit and not a delay: a wait whose event comes
// returns early, and only a failing test spends the whole time.
constexpr uint32_t kLongWait = 30000;  // for waits that must succeed: generous on a slow machine

using Object = platform::UniqueHandle;

// Callers count on a new name from each call, even for the same word.
// ReturnsTheLowestSignalledIndex asks for "any" up to 32 times in one case and needs 32 separate
// events, and the loops over kEnds must not meet an object of the round before.
std::string UniqueName(const char* what) {
    return test::UniqueName("quorvel-kernel-test", what);
}

// Polls with a zero limit, which leaves a manual-reset event as it was, so a test may ask
// repeatedly. Every result other than kWaitSignalled reads as false, kWaitFailed included, so the
// tests check that a handle is not null before they rely on a false answer.
bool Signalled(Handle event) {
    return platform::WaitForOne(event, 0) == kWaitSignalled;
}

// Lets one loop in the Names tests try each pairing of kinds through Create and Open, in place of
// a separate test for every pair.
enum class Kind { kMutex, kEvent, kMapping };
const char* KindName(Kind kind) {
    return kind == Kind::kMutex ? "mutex" : kind == Kind::kEvent ? "event" : "mapping";
}

// The caller owns the handle that comes back. Whether a mapping existed before is dropped here,
// because the callers look only at whether they got a handle at all. The nullptr after the switch
// is reached only by a value outside the enum and would read as a refusal.
Handle Create(Kind kind, const std::string& name) {
    bool existed = false;
    switch (kind) {
        case Kind::kMutex:
            return platform::CreateMutexObject(name.c_str());
        case Kind::kEvent:
            return platform::CreateEventObject(name.c_str());
        case Kind::kMapping:
            return platform::CreateMappingObject(name.c_str(), 4096, &existed);
    }
    return nullptr;
}

// Unlike Create, this must not bring an object into being: the tests expect nullptr for a name
// that nobody holds.
Handle Open(Kind kind, const std::string& name) {
    switch (kind) {
        case Kind::kMutex:
            return platform::OpenMutexObject(name.c_str());
        case Kind::kEvent:
            return platform::OpenEventObject(name.c_str());
        case Kind::kMapping:
            return platform::OpenMappingObject(name.c_str());
    }
    return nullptr;
}

// An array and not a pointer, so that sizeof counts the text with its closing NUL: 20 characters
// and 1 make 21 bytes. The parent runs the same program, so it compares the mapping with this same
// constant as a C string and needs that NUL.
const char kChildText[] = "written by the child";

// Child: makes the object and takes hold of it (locks the mutex, sets the event, writes into the
// mapping), prints "ready", and waits for the end of its input. Then it ends without releasing
// or closing anything, unless it is killed before.
QUORVEL_CHILD(hold) {
    // The exit codes tell the failures apart: 2 for wrong arguments, 3 for an object that could
    // not be made or taken, 0 for a normal end once the input has closed.
    if (args.size() != 2) return 2;
    const std::string& name = args[0];
    const std::string& kind = args[1];
    if (kind == "mutex") {
        // A plain Handle on purpose, here and in the other branches: an Object would close it when
        // the function returns, and the kExit rounds would then no longer show what the end of a
        // process does to a handle left open.
        Handle mutex = platform::CreateMutexObject(name.c_str());
        // Only kWaitSignalled will do. A mutex that comes back as abandoned had another owner
        // before, and the child reports 3 for it.
        if (mutex == nullptr || platform::WaitForOne(mutex, kLongWait) != kWaitSignalled) return 3;
    } else if (kind == "event") {
        Handle event = platform::CreateEventObject(name.c_str());
        if (event == nullptr || !platform::SetEvent(event)) return 3;
    } else if (kind == "mapping") {
        // Starts as true so that a create call that never wrote the flag is caught by the check
        // below. The child must be the first to make the mapping, so a test starts it before
        // creating the mapping itself.
        bool existed = true;
        Handle mapping = platform::CreateMappingObject(name.c_str(), 4096, &existed);
        void* view = mapping != nullptr ? platform::MapView(mapping, 4096) : nullptr;
        if (view == nullptr || existed) return 3;
        std::memcpy(view, kChildText, sizeof kChildText);
    } else {
        return 2;
    }
    std::printf("ready\n");
    // Output that does not go to a terminal is usually held back in a buffer. Without the flush
    // the parent might not see "ready" while the child sits in the loop below, and StartHolder
    // would run into its limit.
    std::fflush(stdout);
    // Blocks until the parent closes the input; bytes that arrive before that are read and
    // dropped. This keeps the object held for as long as the parent needs it.
    while (std::getchar() != EOF) {
    }
    return 0;
}

// Child: sets the named event and ends.
QUORVEL_CHILD(set_event) {
    if (args.size() != 1) return 2;
    // Opens the event if it is there and makes it otherwise. The parent has to hold the event
    // before it starts this child: if the child had the only handle, the event would go away with
    // the close below and its set state with it.
    Handle event = platform::CreateEventObject(args[0].c_str());
    if (event == nullptr || !platform::SetEvent(event)) return 3;
    platform::CloseHandle(event);
    return 0;
}

// How a holding child ends: its input closes and it returns, or it is killed outright.
enum class End { kExit, kKill };
// An orderly end and a kill must leave the same state behind, so the tests that use a holder run
// their checks once for each.
const End kEnds[] = {End::kExit, End::kKill};
const char* EndName(End end) {
    return end == End::kExit ? "exit" : "kill";
}

// Returns only once the child has printed "ready", which it does after taking its object, so the
// caller can test the held state at once without a sleep. Gives nullptr if the child does not
// start or does not get ready. The failure is added by ADD_FAILURE because the ASSERT macros work
// only in functions that return void; a child that did not start is left to the caller's own
// check.
std::unique_ptr<test::ChildProcess> StartHolder(const std::string& name, const char* kind) {
    auto child = test::ChildProcess::Start(test::SelfPath(), {"--child", "hold", name, kind});
    if (child != nullptr && !child->WaitForOutput("ready", kLongWait)) {
        ADD_FAILURE() << "the holding child did not get ready: " << child->Output();
        return nullptr;
    }
    return child;
}

// Returns after the process is gone, so the caller's next calls see what its end left behind. A
// failed ASSERT_TRUE leaves only this helper and the calling test goes on. The status is checked
// for kExit alone, since the status of a killed process differs between platforms.
void EndHolder(test::ChildProcess& child, End end) {
    if (end == End::kKill) {
        child.Kill();
    } else {
        child.CloseInput();
    }
    int status = -1;
    ASSERT_TRUE(child.Wait(kLongWait, &status));
    if (end == End::kExit) {
        EXPECT_EQ(status, 0) << child.Output();
    }
}

// ---- events
// --------------------------------------------------------------------------------------

TEST(Event, FreshEventIsNotSignalledAndWaitZeroDoesNotBlock) {
    // Runs once with a name and once with an empty one. The block after the loop passes a null
    // name, which must also give an unnamed event.
    for (const std::string& name : {UniqueName("fresh"), std::string()}) {
        SCOPED_TRACE(name.empty() ? "unnamed" : "named");
        Object event(platform::CreateEventObject(name.c_str()));
        ASSERT_NE(event, nullptr);
        const uint64_t before = platform::MonotonicMicroseconds();
        EXPECT_EQ(platform::WaitForOne(event.Get(), 0), kWaitTimeout);
        // The bound is 5 seconds, far more than a poll needs so that a busy machine does not fail
        // the test, but well below kLongWait.
        EXPECT_LT(platform::MonotonicMicroseconds() - before, 5000000u);  // did not block
        EXPECT_EQ(platform::WaitForOne(event.Get(), 20), kWaitTimeout);
    }
    Object unnamed(platform::CreateEventObject(nullptr));
    ASSERT_NE(unnamed, nullptr);
    EXPECT_EQ(platform::WaitForOne(unnamed.Get(), 0), kWaitTimeout);
}

TEST(Event, OpenOrCreateReachesTheSameEventAndKeepsItsState) {
    const std::string name = UniqueName("shared");
    // Shows that opening does not create, and that the name is free, so the later successful open
    // can only have found the event made here.
    EXPECT_EQ(platform::OpenEventObject(name.c_str()), nullptr);
    Object first(platform::CreateEventObject(name.c_str()));
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(platform::SetEvent(first.Get()));

    Object second(platform::CreateEventObject(name.c_str()));
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(Signalled(second.Get()));  // an existing event keeps its state
    Object third(platform::OpenEventObject(name.c_str()));
    ASSERT_NE(third, nullptr);
    EXPECT_TRUE(Signalled(third.Get()));

    // State belongs to the event and not to the handle. A reset through the third handle must show
    // through the first and second, and a set through the second must show through the first.
    ASSERT_TRUE(platform::ResetEvent(third.Get()));
    EXPECT_FALSE(Signalled(first.Get()));
    EXPECT_FALSE(Signalled(second.Get()));
    ASSERT_TRUE(platform::SetEvent(second.Get()));
    EXPECT_TRUE(Signalled(first.Get()));

    // Unnamed events are each their own.
    Object a(platform::CreateEventObject(""));
    Object b(platform::CreateEventObject(""));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_TRUE(platform::SetEvent(a.Get()));
    EXPECT_FALSE(Signalled(b.Get()));
}

TEST(Event, SetReleasesEveryWaiterAndStaysSetUntilReset) {
    const std::string name = UniqueName("release-all");
    Object event(platform::CreateEventObject(name.c_str()));
    ASSERT_NE(event, nullptr);
    // 12345 stands for "no result yet", so a thread that never stored one fails the check at the
    // end. The vector has its full size before the threads start and each thread writes only its
    // own element, so no lock is needed.
    std::vector<uint32_t> results(4, 12345);
    std::vector<std::thread> waiters;
    for (size_t i = 0; i < results.size(); ++i) {
        // The index is copied because the loop goes on changing it; the rest is captured by
        // reference and outlives the threads, which are joined below. Waiters 0 and 2 share the
        // test's handle, while 1 and 3 open their own.
        waiters.emplace_back([&, i] {
            // Half of them through handles of their own.
            Handle own = i % 2 == 0 ? nullptr : platform::OpenEventObject(name.c_str());
            results[i] = platform::WaitForOne(own != nullptr ? own : event.Get(), kLongWait);
            if (own != nullptr) platform::CloseHandle(own);
        });
    }
    platform::Sleep(50);  // most of them are waiting by now; the others find it set
    ASSERT_TRUE(platform::SetEvent(event.Get()));
    // The joins have to come before the results are read and before the reset further down. A
    // waiter that starts late still finds the event set, but would miss it if the reset came
    // first.
    for (std::thread& waiter : waiters) waiter.join();
    for (uint32_t result : results) EXPECT_EQ(result, kWaitSignalled);
    EXPECT_TRUE(Signalled(event.Get()));  // manual reset: still set
    EXPECT_TRUE(Signalled(event.Get()));
    ASSERT_TRUE(platform::ResetEvent(event.Get()));
    EXPECT_FALSE(Signalled(event.Get()));
}

// A Set followed at once by a Reset still releases those already waiting. The waiter may not be
// asleep yet at the first pulse, so the pulses go on until it is out; a pulse that released no
// sleeper would leave it waiting until the limit.
TEST(Event, SetAndResetAtOnceReleasesThoseWaiting) {
    // The pulsed event is the named one in the middle, between two unnamed ones that stay unset,
    // so the wait on all three has to report index 1.
    Object events[3] = {Object(platform::CreateEventObject(nullptr)),
                        Object(platform::CreateEventObject(UniqueName("pulse").c_str())),
                        Object(platform::CreateEventObject(nullptr))};
    Handle handles[3] = {events[0].Get(), events[1].Get(), events[2].Get()};
    for (Handle handle : handles) ASSERT_NE(handle, nullptr);
    for (uint32_t waitOn : {1u, 3u}) {  // WaitForOne on event 1, WaitForAny on all three
        SCOPED_TRACE(waitOn == 1 ? "one" : "any");
        // Written by the waiter and polled by the loop below, hence atomic. The value 12345 means
        // that the waiter is still inside its wait.
        std::atomic<uint32_t> result{12345};
        std::thread waiter([&] {
            result = waitOn == 1 ? platform::WaitForOne(handles[1], kLongWait)
                                 : platform::WaitForAny(3, handles, kLongWait);
        });
        // The loop ends in either case. A waiter that misses every pulse returns with a time-out
        // after kLongWait, which also changes the result, and the comparison after the join then
        // fails.
        while (result == 12345) {
            platform::Sleep(10);
            ASSERT_TRUE(platform::SetEvent(handles[1]));
            ASSERT_TRUE(platform::ResetEvent(handles[1]));
        }
        waiter.join();
        // A wait on one event reports kWaitSignalled itself, and a wait on all three adds the
        // index of the event, here 1.
        EXPECT_EQ(result, kWaitSignalled + (waitOn == 1 ? 0 : 1));
        EXPECT_FALSE(Signalled(handles[1]));
    }
}

TEST(Event, SetInAnotherProcessWakesAWaiter) {
    const std::string name = UniqueName("cross-process");
    Object event(platform::CreateEventObject(name.c_str()));
    ASSERT_NE(event, nullptr);
    // The event exists before the child starts, so the child reaches this very event. It does not
    // matter whether the set comes before or after the wait below begins, because the event stays
    // set.
    auto child = test::ChildProcess::Start(test::SelfPath(), {"--child", "set_event", name});
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(platform::WaitForOne(event.Get(), kLongWait), kWaitSignalled);
    int status = -1;
    ASSERT_TRUE(child->Wait(kLongWait, &status));
    EXPECT_EQ(status, 0) << child->Output();
}

// Two threads hand a turn back and forth through a pair of events, many times, each waiting as
// the call path does: on one event or on several, sleeping at once or spinning first, on named
// and unnamed events. A Set that failed to wake a sleeping waiter would stall the exchange until
// the long time-out.
TEST(Event, PingPongNeverLosesAWakeUp) {
    struct Case {
        const char* how;
        bool named;
        bool any;  // WaitForAny on the event and one that is never set
        uint32_t spinMicroseconds;
    };
    const Case cases[] = {
        {"unnamed", false, false, 0},
        {"named", true, false, 0},
        {"unnamed, spin", false, false, 50},
        {"named, any", true, true, 0},
        {"unnamed, any, spin", false, true, 50},
        {"named, any, spin", true, true, 50},
    };
    // Six cases of 2000 rounds make 12000 exchanges. Many are needed because a wake-up is lost
    // only if the set falls in the short moment in which the waiter goes to sleep.
    constexpr int kRounds = 2000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        const std::string pingName = c.named ? UniqueName("ping") : std::string();
        const std::string pongName = c.named ? UniqueName("pong") : std::string();
        Object ping(platform::CreateEventObject(pingName.c_str()));
        Object pong(platform::CreateEventObject(pongName.c_str()));
        Object never(platform::CreateEventObject(nullptr));
        ASSERT_NE(ping, nullptr);
        ASSERT_NE(pong, nullptr);
        ASSERT_NE(never, nullptr);
        // Makes both kinds of wait look alike to the callers. The event that is never set stands
        // first, so a hit on the wanted one comes back as kWaitSignalled + 1 and is turned into
        // kWaitSignalled; time-outs and failures pass through unchanged.
        auto wait = [&](Handle event) {
            if (!c.any) return platform::WaitForOne(event, kLongWait, c.spinMicroseconds);
            const Handle set[2] = {never.Get(), event};
            const uint32_t result = platform::WaitForAny(2, set, kLongWait, c.spinMicroseconds);
            return result == kWaitSignalled + 1 ? kWaitSignalled : result;
        };
        std::atomic<int> answered{0};
        // If its wait fails the answerer leaves early. The main loop then gets no answer, breaks
        // off after its own time-out, and the round counts below show how far the exchange got.
        std::thread answerer([&] {
            for (int i = 0; i < kRounds; ++i) {
                if (wait(ping.Get()) != kWaitSignalled) return;
                // The reset must come before the answer. Once pong is set, the other thread may
                // set ping for the next round at once, and a reset done after that would wipe out
                // the new turn and stall both sides.
                platform::ResetEvent(ping.Get());
                platform::SetEvent(pong.Get());
                ++answered;
            }
        });
        int rounds = 0;
        for (; rounds < kRounds; ++rounds) {
            // The same rule on this side: pong is cleared before ping is set, because the answer
            // may come immediately and a later reset would erase it.
            platform::ResetEvent(pong.Get());
            platform::SetEvent(ping.Get());
            if (wait(pong.Get()) != kWaitSignalled) break;
        }
        // The join must come before the counts are compared. The answerer counts a round after
        // setting pong, so this thread can finish round 2000 while the counter still stands at
        // 1999.
        answerer.join();
        EXPECT_EQ(rounds, kRounds);
        EXPECT_EQ(answered, kRounds);
    }
}

// ---- waiting on several events ---------------------------------------------------------------

TEST(WaitForAny, ReturnsTheLowestSignalledIndex) {
    // The indexes in the set list are signalled in the order given, so the cases tell the lowest
    // index from the first one set. With {3, 1} event 3 is set first and the answer is 1; with
    // {40, 7, 63} it is 7. An empty list has to time out.
    struct Case {
        uint32_t count;
        std::vector<uint32_t> set;
        uint32_t expected;
    };
    const Case cases[] = {
        {2, {0, 1}, kWaitSignalled + 0},
        {4, {2}, kWaitSignalled + 2},
        {4, {3, 1}, kWaitSignalled + 1},
        {64, {63}, kWaitSignalled + 63},
        {64, {40, 7, 63}, kWaitSignalled + 7},
        {5, {}, kWaitTimeout},
        {64, {}, kWaitTimeout},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("count " + std::to_string(c.count) + ", expected " +
                     std::to_string(c.expected));
        // Named and unnamed events mixed: even indexes named, odd ones unnamed.
        std::vector<Object> events;
        // Holds plain copies of the handles for the call, which takes an array. The vector of
        // Objects owns them and must stay alive for as long as they are used.
        std::vector<Handle> handles;
        for (uint32_t i = 0; i < c.count; ++i) {
            const std::string name = i % 2 == 0 ? UniqueName("any") : std::string();
            events.emplace_back(platform::CreateEventObject(name.c_str()));
            ASSERT_NE(events.back(), nullptr);
            handles.push_back(events.back().Get());
        }
        for (uint32_t i : c.set) ASSERT_TRUE(platform::SetEvent(handles[i]));
        EXPECT_EQ(platform::WaitForAny(c.count, handles.data(), 0), c.expected);
        // The second call must give the same answer as the first, which shows that the poll
        // consumed nothing. For the empty lists it also takes the path that really waits.
        EXPECT_EQ(platform::WaitForAny(c.count, handles.data(), 20), c.expected);
        // Waiting reset nothing.
        for (uint32_t i : c.set) EXPECT_TRUE(Signalled(handles[i]));
    }
}

TEST(WaitForAny, WakesWhenAnotherThreadOrProcessSetsOne) {
    const std::string name1 = UniqueName("wake1");
    const std::string name2 = UniqueName("wake2");
    Object events[3] = {Object(platform::CreateEventObject(nullptr)),
                        Object(platform::CreateEventObject(name1.c_str())),
                        Object(platform::CreateEventObject(name2.c_str()))};
    Handle handles[3];
    for (int i = 0; i < 3; ++i) {
        ASSERT_NE(events[i], nullptr);
        handles[i] = events[i].Get();
    }

    for (uint32_t index : {0u, 2u}) {  // an unnamed and a named one, from a thread
        // The thread refers to the loop's index, which is sound because it is joined before the
        // round ends. Its short sleep usually lets the main thread get into its wait first.
        std::thread setter([&] {
            platform::Sleep(20);
            platform::SetEvent(handles[index]);
        });
        EXPECT_EQ(platform::WaitForAny(3, handles, kLongWait), kWaitSignalled + index);
        setter.join();
        // Event 0 would otherwise still be set in the round for event 2, and as the lowest index
        // it would be the one reported.
        ASSERT_TRUE(platform::ResetEvent(handles[index]));
    }

    // This sets the named event at index 1, the one the thread rounds left out, so each of the
    // three positions has caused a wake-up once.
    auto child = test::ChildProcess::Start(test::SelfPath(), {"--child", "set_event", name1});
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(platform::WaitForAny(3, handles, kLongWait), kWaitSignalled + 1);
    int status = -1;
    ASSERT_TRUE(child->Wait(kLongWait, &status));
    EXPECT_EQ(status, 0) << child->Output();
}

TEST(WaitForAny, TheSameEventMayBeGivenTwice) {
    Object a(platform::CreateEventObject(nullptr));
    Object b(platform::CreateEventObject(UniqueName("twice").c_str()));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // The second event stands at positions 1 and 2, so setting it must report 1, the lower of
    // them. The first event, at both ends, stays unset throughout.
    Handle handles[4] = {a.Get(), b.Get(), b.Get(), a.Get()};
    EXPECT_EQ(platform::WaitForAny(4, handles, 0), kWaitTimeout);
    std::thread setter([&] {
        platform::Sleep(20);
        platform::SetEvent(b.Get());
    });
    EXPECT_EQ(platform::WaitForAny(4, handles, kLongWait), kWaitSignalled + 1);
    setter.join();
}

TEST(WaitForAny, RefusesCountsOutsideOneToSixtyFour) {
    std::vector<Object> events;
    std::vector<Handle> handles;
    // Makes 65 real events, so that the call with a count of 65 can fail only because of the count
    // and not because of a bad handle.
    for (int i = 0; i < 65; ++i) {
        events.emplace_back(platform::CreateEventObject(nullptr));
        ASSERT_NE(events.back(), nullptr);
        handles.push_back(events.back().Get());
    }
    // With the first event set, a wait that quietly cut 65 down to 64 would report success where
    // kWaitFailed is expected. The last call, with a count of 1, confirms that the event is indeed
    // set.
    platform::SetEvent(handles[0]);
    EXPECT_EQ(platform::WaitForAny(0, handles.data(), 0), kWaitFailed);
    EXPECT_EQ(platform::WaitForAny(65, handles.data(), 0), kWaitFailed);
    EXPECT_EQ(platform::WaitForAny(1, handles.data(), 0), kWaitSignalled);
}

// ---- mutexes
// ---------------------------------------------------------------------------------------

TEST(Mutex, IsRecursiveForItsOwnerAndRefusesOtherThreads) {
    for (const std::string& name : {UniqueName("recursive"), std::string()}) {
        SCOPED_TRACE(name.empty() ? "unnamed" : "named");
        Object mutex(platform::CreateMutexObject(name.c_str()));
        ASSERT_NE(mutex, nullptr);
        EXPECT_FALSE(platform::ReleaseMutex(mutex.Get()));  // created not owned

        // Taken twice by the same thread, so it needs two releases. After the first one the thread
        // stillHeld must still be refused, and only after the second may the thread taker get it.
        ASSERT_EQ(platform::WaitForOne(mutex.Get(), 0), kWaitSignalled);
        ASSERT_EQ(platform::WaitForOne(mutex.Get(), kLongWait), kWaitSignalled);
        // The checks need another thread, because a further wait by the owner would simply succeed
        // and count one higher.
        std::thread other([&] {
            EXPECT_FALSE(platform::ReleaseMutex(mutex.Get()));  // not the owner
            EXPECT_EQ(platform::WaitForOne(mutex.Get(), 0), kWaitTimeout);
            EXPECT_EQ(platform::WaitForOne(mutex.Get(), 20), kWaitTimeout);
        });
        other.join();

        EXPECT_TRUE(platform::ReleaseMutex(mutex.Get()));
        std::thread stillHeld(
            [&] { EXPECT_EQ(platform::WaitForOne(mutex.Get(), 0), kWaitTimeout); });
        stillHeld.join();
        EXPECT_TRUE(platform::ReleaseMutex(mutex.Get()));
        EXPECT_FALSE(platform::ReleaseMutex(mutex.Get()));  // one release too many

        // A zero limit shows that the mutex is free at this moment. The thread releases it again,
        // since ending while it owned the mutex would leave it abandoned.
        std::thread taker([&] {
            EXPECT_EQ(platform::WaitForOne(mutex.Get(), 0), kWaitSignalled);
            EXPECT_TRUE(platform::ReleaseMutex(mutex.Get()));
        });
        taker.join();
    }
}

TEST(Mutex, OpenOrCreateReachesTheSameMutex) {
    const std::string name = UniqueName("same-mutex");
    EXPECT_EQ(platform::OpenMutexObject(name.c_str()), nullptr);
    Object first(platform::CreateMutexObject(name.c_str()));
    Object second(platform::CreateMutexObject(name.c_str()));
    Object third(platform::OpenMutexObject(name.c_str()));
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    ASSERT_NE(third, nullptr);
    // Taken through the first handle and once more through the third below, which makes two holds
    // by one thread. They are given back through the second and third handles, so the release
    // through the first finds nothing left and fails.
    ASSERT_EQ(platform::WaitForOne(first.Get(), 0), kWaitSignalled);
    std::thread other([&] {
        EXPECT_EQ(platform::WaitForOne(second.Get(), 0), kWaitTimeout);
        EXPECT_EQ(platform::WaitForOne(third.Get(), 0), kWaitTimeout);
    });
    other.join();
    // Ownership is the thread's, whatever handle it goes through.
    EXPECT_EQ(platform::WaitForOne(third.Get(), 0), kWaitSignalled);
    EXPECT_TRUE(platform::ReleaseMutex(second.Get()));
    EXPECT_TRUE(platform::ReleaseMutex(third.Get()));
    EXPECT_FALSE(platform::ReleaseMutex(first.Get()));
}

TEST(Mutex, LeftByAnEndedThreadIsTakenAsAbandoned) {
    Object mutex(platform::CreateMutexObject(UniqueName("thread-abandoned").c_str()));
    ASSERT_NE(mutex, nullptr);
    // The thread ends while it still owns the mutex. The join guarantees that it has ended before
    // the main thread waits, so the result must be kWaitAbandoned and not a plain success.
    std::thread owner([&] { ASSERT_EQ(platform::WaitForOne(mutex.Get(), 0), kWaitSignalled); });
    owner.join();
    EXPECT_EQ(platform::WaitForOne(mutex.Get(), kLongWait), kWaitAbandoned);
    EXPECT_TRUE(platform::ReleaseMutex(mutex.Get()));  // abandoned counts as acquired
    EXPECT_EQ(platform::WaitForOne(mutex.Get(), 0), kWaitSignalled);  // reported once only
    EXPECT_TRUE(platform::ReleaseMutex(mutex.Get()));
}

TEST(Mutex, LeftByAnEndedProcessIsTakenAsAbandoned) {
    for (End end : kEnds) {
        SCOPED_TRACE(EndName(end));
        const std::string name = UniqueName("process-abandoned");
        // The parent holds its own handle from before the child starts. Without it the mutex would
        // disappear with the child's last handle, and a mutex made later under that name would be
        // new instead of abandoned.
        Object mutex(platform::CreateMutexObject(name.c_str()));
        ASSERT_NE(mutex, nullptr);
        auto child = StartHolder(name, "mutex");
        ASSERT_NE(child, nullptr);
        // Confirms that the child holds this same mutex before it is made to end; otherwise the
        // abandoned result below would prove little.
        EXPECT_EQ(platform::WaitForOne(mutex.Get(), 0), kWaitTimeout);
        EndHolder(*child, end);
        EXPECT_EQ(platform::WaitForOne(mutex.Get(), kLongWait), kWaitAbandoned);
        EXPECT_TRUE(platform::ReleaseMutex(mutex.Get()));
        EXPECT_EQ(platform::WaitForOne(mutex.Get(), 0), kWaitSignalled);
        EXPECT_TRUE(platform::ReleaseMutex(mutex.Get()));
    }
}

// Both or neither: while another thread holds one of the two, the wait times out holding
// nothing; once both are free it takes both. An abandoned one counts as taken.
TEST(Mutex, WaitForBothTakesBothOrNeither) {
    Object first(platform::CreateMutexObject(UniqueName("both-first").c_str()));
    Object second(platform::CreateMutexObject(UniqueName("both-second").c_str()));
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // Tells whether a thread other than the probe holds the mutex, which may well be the caller.
    // It needs a thread of its own because the caller's wait on a mutex it owns would succeed. If
    // the probe gets the mutex it gives it back before ending, so that it leaves nothing
    // abandoned.
    auto heldElsewhere = [](Handle mutex) {
        bool held = false;
        std::thread probe([&] {
            held = platform::WaitForOne(mutex, 0) == kWaitTimeout;
            if (!held) platform::ReleaseMutex(mutex);
        });
        probe.join();
        return held;
    };

    // Each mutex is the busy one in turn. When the second is busy, a wait that takes the first one
    // first has to give it back on time-out.
    for (Handle busy : {first.Get(), second.Get()}) {
        // The two flags order the threads: the main thread goes on only after the holder reports
        // the mutex as taken, and the holder keeps it until the wait for both has timed out and
        // been checked.
        std::atomic<bool> release{false};
        std::atomic<bool> taken{false};
        std::thread holder([&] {
            taken = platform::WaitForOne(busy, 0) == kWaitSignalled;
            while (!release) platform::Sleep(1);
            platform::ReleaseMutex(busy);
        });
        while (!taken) platform::Sleep(1);
        EXPECT_EQ(platform::WaitForBoth(first.Get(), second.Get(), 50), kWaitTimeout);
        // A release fails for a thread that does not own the mutex, so these two failures show
        // that the timed-out wait kept neither of them, not even the free one.
        EXPECT_FALSE(platform::ReleaseMutex(first.Get()));
        EXPECT_FALSE(platform::ReleaseMutex(second.Get()));
        release = true;
        holder.join();
    }

    ASSERT_EQ(platform::WaitForBoth(first.Get(), second.Get(), kLongWait), kWaitSignalled);
    EXPECT_TRUE(heldElsewhere(first.Get()));
    EXPECT_TRUE(heldElsewhere(second.Get()));
    EXPECT_TRUE(platform::ReleaseMutex(first.Get()));
    EXPECT_TRUE(platform::ReleaseMutex(second.Get()));

    // Leaves the second mutex abandoned while the first is simply free. One abandoned mutex is
    // enough to make the whole result kWaitAbandoned, and the two releases afterwards show that
    // both were still taken.
    std::thread owner([&] { ASSERT_EQ(platform::WaitForOne(second.Get(), 0), kWaitSignalled); });
    owner.join();
    EXPECT_EQ(platform::WaitForBoth(first.Get(), second.Get(), kLongWait), kWaitAbandoned);
    EXPECT_TRUE(platform::ReleaseMutex(first.Get()));
    EXPECT_TRUE(platform::ReleaseMutex(second.Get()));
}

TEST(Event, SignalAndWaitSetsOneAndWaitsForTheOther) {
    Object call(platform::CreateEventObject(nullptr));
    Object answer(platform::CreateEventObject(nullptr));
    ASSERT_NE(call, nullptr);
    ASSERT_NE(answer, nullptr);
    // Nobody answers yet, so the wait times out, but the signal has already been given and is not
    // taken back: the check after it finds the event set.
    EXPECT_EQ(platform::SignalAndWait(call.Get(), answer.Get(), 20), kWaitTimeout);
    EXPECT_TRUE(Signalled(call.Get()));

    // Clears what the first part left behind. Otherwise the answerer would pass its wait without
    // the second signal, and the test would not show that the signal was given.
    ASSERT_TRUE(platform::ResetEvent(call.Get()));
    std::thread answerer([&] {
        if (platform::WaitForOne(call.Get(), kLongWait) == kWaitSignalled) {
            platform::SetEvent(answer.Get());
        }
    });
    EXPECT_EQ(platform::SignalAndWait(call.Get(), answer.Get(), kLongWait, 20), kWaitSignalled);
    answerer.join();
}

TEST(Mutex, SignalAndWaitReleasesTheMutexAndWaitsForTheOther) {
    Object mutex(platform::CreateMutexObject(nullptr));
    Object answer(platform::CreateEventObject(nullptr));
    ASSERT_NE(mutex, nullptr);
    ASSERT_NE(answer, nullptr);
    ASSERT_EQ(platform::WaitForOne(mutex.Get(), 0), kWaitSignalled);
    // Despite its name it does not say that the other thread has the mutex. It is set just before
    // that thread starts to wait, so the main thread knows the thread is running before it lets go
    // of the mutex.
    std::atomic<bool> holding{false};
    // The other thread takes the mutex as soon as it is released (watching it for a moment
    // first) and answers.
    std::thread answerer([&] {
        holding = true;
        if (platform::WaitForOne(mutex.Get(), kLongWait, 20) == kWaitSignalled) {
            platform::SetEvent(answer.Get());
            platform::ReleaseMutex(mutex.Get());
        }
    });
    while (!holding) std::this_thread::yield();
    // The release has to happen before the wait. If the mutex were kept, the other thread could
    // not take it to send its answer, and both sides would run into their limits.
    EXPECT_EQ(platform::SignalAndWait(mutex.Get(), answer.Get(), kLongWait, 20), kWaitSignalled);
    answerer.join();
    // Released once: not owned by this thread any more.
    EXPECT_FALSE(platform::ReleaseMutex(mutex.Get()));
}

// ---- mappings
// --------------------------------------------------------------------------------------

TEST(Mapping, FreshMappingIsZeroedAndReachedByName) {
    const std::string name = UniqueName("mapping");
    EXPECT_EQ(platform::OpenMappingObject(name.c_str()), nullptr);
    // Starts as the opposite of the expected value, so the check fails if the call leaves the flag
    // alone.
    bool existed = true;
    Object mapping(platform::CreateMappingObject(name.c_str(), 8192, &existed));
    ASSERT_NE(mapping, nullptr);
    EXPECT_FALSE(existed);
    auto* view = static_cast<unsigned char*>(platform::MapView(mapping.Get(), 8192));
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(std::vector<unsigned char>(view, view + 8192), std::vector<unsigned char>(8192, 0));
    // Six bytes carry the closing NUL too, which the string comparison through the other views
    // needs. The offset lies beyond the first 4096 bytes, so more than the start of the mapping is
    // tested.
    std::memcpy(view + 5000, "hello", 6);

    Object again(platform::CreateMappingObject(name.c_str(), 8192, &existed));
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(existed);
    Object opened(platform::OpenMappingObject(name.c_str()));
    ASSERT_NE(opened, nullptr);
    for (Handle handle : {again.Get(), opened.Get()}) {
        auto* other = static_cast<unsigned char*>(platform::MapView(handle, 8192));
        ASSERT_NE(other, nullptr);
        EXPECT_STREQ(reinterpret_cast<char*>(other + 5000), "hello");
        other[0] = 7;
        EXPECT_EQ(view[0], 7);
        // Puts the zero back through the first view, so that the next handle in the loop has to
        // make its own write visible. A 7 left over from the round before would pass the check by
        // itself.
        view[0] = 0;
        EXPECT_TRUE(platform::UnmapView(other));
    }
    EXPECT_EQ(platform::MapView(mapping.Get(), 16384), nullptr);  // larger than the mapping
    EXPECT_TRUE(platform::UnmapView(view));

    // An unnamed mapping: its views show the same bytes.
    Object unnamed(platform::CreateMappingObject("", 4096, &existed));
    ASSERT_NE(unnamed, nullptr);
    EXPECT_FALSE(existed);
    auto* a = static_cast<unsigned char*>(platform::MapView(unnamed.Get(), 4096));
    auto* b = static_cast<unsigned char*>(platform::MapView(unnamed.Get(), 4096));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    a[100] = 42;
    EXPECT_EQ(b[100], 42);
    EXPECT_TRUE(platform::UnmapView(a));
    EXPECT_TRUE(platform::UnmapView(b));
}

TEST(Mapping, ExistsWhileAnotherProcessHoldsItAndIsFreshAfterwards) {
    for (End end : kEnds) {
        SCOPED_TRACE(EndName(end));
        const std::string name = UniqueName("held-mapping");
        auto child = StartHolder(name, "mapping");
        ASSERT_NE(child, nullptr);
        {
            bool existed = false;
            // This handle lives only inside the block and the view is unmapped there too, so that
            // once the child ends nothing in this process keeps the mapping or its name alive.
            Object mapping(platform::CreateMappingObject(name.c_str(), 4096, &existed));
            ASSERT_NE(mapping, nullptr);
            EXPECT_TRUE(existed);
            auto* view = static_cast<char*>(platform::MapView(mapping.Get(), 4096));
            ASSERT_NE(view, nullptr);
            EXPECT_STREQ(view, kChildText);
            EXPECT_TRUE(platform::UnmapView(view));
        }
        EndHolder(*child, end);
        EXPECT_EQ(platform::OpenMappingObject(name.c_str()), nullptr);
        bool existed = true;
        Object mapping(platform::CreateMappingObject(name.c_str(), 4096, &existed));
        ASSERT_NE(mapping, nullptr);
        EXPECT_FALSE(existed);
        auto* view = static_cast<unsigned char*>(platform::MapView(mapping.Get(), 4096));
        ASSERT_NE(view, nullptr);
        // All bytes must be zero, which shows that the child's text did not survive under the
        // name.
        EXPECT_EQ(std::vector<unsigned char>(view, view + 4096),
                  std::vector<unsigned char>(4096, 0));
        EXPECT_TRUE(platform::UnmapView(view));
    }
}

TEST(Mapping, AViewOutlivesTheLastHandleButTheNameDoesNot) {
    const std::string name = UniqueName("view-outlives");
    bool existed = true;
    // A plain Handle because the test closes it by hand while the view is still mapped, and checks
    // that the close succeeds.
    Handle mapping = platform::CreateMappingObject(name.c_str(), 4096, &existed);
    ASSERT_NE(mapping, nullptr);
    auto* view = static_cast<char*>(platform::MapView(mapping, 4096));
    ASSERT_NE(view, nullptr);
    std::strcpy(view, "kept");
    EXPECT_TRUE(platform::CloseHandle(mapping));

    // The view still works, but the name went with the last handle: a new mapping of that
    // name is fresh and apart from the old view.
    EXPECT_STREQ(view, "kept");
    EXPECT_EQ(platform::OpenMappingObject(name.c_str()), nullptr);
    Object fresh(platform::CreateMappingObject(name.c_str(), 4096, &existed));
    ASSERT_NE(fresh, nullptr);
    EXPECT_FALSE(existed);
    auto* other = static_cast<char*>(platform::MapView(fresh.Get(), 4096));
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other[0], 0);
    // The two views are written in turn and each time the other one is checked: "new" must not
    // replace "kept", and "still writable" must not replace "new". This shows that they do not
    // share memory although both came from the same name.
    std::strcpy(other, "new");
    EXPECT_STREQ(view, "kept");
    std::strcpy(view, "still writable");
    EXPECT_STREQ(other, "new");
    EXPECT_TRUE(platform::UnmapView(other));
    EXPECT_TRUE(platform::UnmapView(view));
}

// ---- lifetime and names
// ------------------------------------------------------------------------------

TEST(Lifetime, ObjectIsGoneWhenItsLastHandleCloses) {
    const std::string name = UniqueName("last-handle");
    Object first(platform::CreateEventObject(name.c_str()));
    ASSERT_NE(first, nullptr);
    // The set state serves as a mark: it tells the old event, seen through the third handle, from
    // the fresh one made at the end, which must be unset.
    ASSERT_TRUE(platform::SetEvent(first.Get()));
    Object second(platform::OpenEventObject(name.c_str()));
    ASSERT_NE(second, nullptr);
    // This Reset is that of the handle wrapper and closes the handle. It does not clear the event,
    // which is what platform::ResetEvent is for.
    first.Reset();  // one handle left: the event lives on
    Object third(platform::OpenEventObject(name.c_str()));
    ASSERT_NE(third, nullptr);
    EXPECT_TRUE(Signalled(third.Get()));
    second.Reset();
    third.Reset();
    EXPECT_EQ(platform::OpenEventObject(name.c_str()), nullptr);
    Object fresh(platform::CreateEventObject(name.c_str()));
    ASSERT_NE(fresh, nullptr);
    EXPECT_FALSE(Signalled(fresh.Get()));
}

TEST(Lifetime, EventHeldOnlyByAnEndedProcessIsGone) {
    for (End end : kEnds) {
        SCOPED_TRACE(EndName(end));
        const std::string name = UniqueName("held-event");
        auto child = StartHolder(name, "event");
        ASSERT_NE(child, nullptr);
        {
            // Opened inside a block so that the handle is closed before the child ends. A handle
            // still open here would keep the event alive, and the open after EndHolder would find
            // it.
            Object opened(platform::OpenEventObject(name.c_str()));
            ASSERT_NE(opened, nullptr);
            EXPECT_TRUE(Signalled(opened.Get()));
        }
        EndHolder(*child, end);
        EXPECT_EQ(platform::OpenEventObject(name.c_str()), nullptr);
        Object fresh(platform::CreateEventObject(name.c_str()));
        ASSERT_NE(fresh, nullptr);
        EXPECT_FALSE(Signalled(fresh.Get()));  // not the set event of the dead holder
    }
}

TEST(Names, AnObjectOfAnotherKindIsRefused) {
    const Kind kinds[] = {Kind::kMutex, Kind::kEvent, Kind::kMapping};
    for (Kind existing : kinds) {
        const std::string name = UniqueName(KindName(existing));
        // Stays alive through the inner loop, so the name is in use for all the attempts with the
        // two other kinds. Over both loops that makes 3 times 2, or 6 pairs.
        Object object(Create(existing, name));
        ASSERT_NE(object, nullptr);
        for (Kind other : kinds) {
            if (other == existing) continue;
            SCOPED_TRACE(std::string(KindName(other)) + " under the name of a " +
                         KindName(existing));
            Handle created = Create(other, name);
            EXPECT_EQ(created, nullptr);
            // Should a call wrongly succeed, its handle is closed here so that it does not stay
            // open during the later attempts.
            if (created != nullptr) platform::CloseHandle(created);
            Handle opened = Open(other, name);
            EXPECT_EQ(opened, nullptr);
            if (opened != nullptr) platform::CloseHandle(opened);
        }
    }
}

TEST(Names, OperationsOfAnotherKindFail) {
    Object mutex(platform::CreateMutexObject(UniqueName("m").c_str()));
    Object event(platform::CreateEventObject(UniqueName("e").c_str()));
    bool existed = false;
    Object mapping(platform::CreateMappingObject(UniqueName("s").c_str(), 4096, &existed));
    ASSERT_NE(mutex, nullptr);
    ASSERT_NE(event, nullptr);
    ASSERT_NE(mapping, nullptr);
    // The handles in these calls are all valid but of the wrong kind, so each failure must come
    // from the kind. Waiting on a mapping has to give kWaitFailed and not kWaitTimeout, which
    // would look like an object not yet signalled.
    EXPECT_FALSE(platform::SetEvent(mutex.Get()));
    EXPECT_FALSE(platform::ResetEvent(mapping.Get()));
    EXPECT_FALSE(platform::ReleaseMutex(event.Get()));
    EXPECT_EQ(platform::MapView(event.Get(), 4096), nullptr);
    EXPECT_EQ(platform::WaitForOne(mapping.Get(), 0), kWaitFailed);
}

TEST(Names, AnyBytesButNulNameDistinctObjects) {
    const std::string base = UniqueName("bytes");
    // The first two names differ only in "/" against its percent form "%2F", so a layer that
    // escapes names has to escape the percent sign too or the two would meet. The others try a
    // dot, a space, bytes beyond ASCII and control bytes; 0xFF never occurs in UTF-8, so names
    // must be treated as bytes and not as text.
    const std::string names[] = {base + "/../x", base + "%2F..%2Fx", base + ".x",
                                 base + " x",    base + "\xC3\xA9",  base + "\x01\x7F\xFF"};
    std::vector<Object> events;
    for (const std::string& name : names) {
        events.emplace_back(platform::CreateEventObject(name.c_str()));
        ASSERT_NE(events.back(), nullptr) << name;
    }
    for (size_t i = 0; i < events.size(); ++i) {
        SCOPED_TRACE(names[i]);
        ASSERT_TRUE(platform::SetEvent(events[i].Get()));
        Object again(platform::OpenEventObject(names[i].c_str()));
        ASSERT_NE(again, nullptr);
        EXPECT_TRUE(Signalled(again.Get()));
        // With one event set at a time, all six are looked at. Two names that led to the same
        // event would show up as a second one set.
        for (size_t j = 0; j < events.size(); ++j) {
            EXPECT_EQ(Signalled(events[j].Get()), i == j) << names[j];
        }
        // Needed before the next round, which expects its own event to be the only one set.
        ASSERT_TRUE(platform::ResetEvent(events[i].Get()));
    }
}

// ---- clock
// -------------------------------------------------------------------------------------------

TEST(Clock, SleepAdvancesTheClock) {
    const platform::SteadyClock::time_point start = platform::SteadyClock::now();
    const uint64_t micros = platform::MonotonicMicroseconds();
    // Both clocks are read before the sleep and again after it. The checks ask for 45 milliseconds
    // out of 50, or 45000 microseconds, which leaves some room for coarse timers.
    platform::Sleep(std::chrono::milliseconds(50));
    // Lower bounds only: a slow machine may sleep longer, never shorter.
    EXPECT_GE(platform::SteadyClock::now() - start, std::chrono::milliseconds(45));
    EXPECT_GE(platform::MonotonicMicroseconds() - micros, 45000u);
    platform::Sleep(0);
    platform::Sleep(std::chrono::milliseconds(-5));  // nothing to wait: gives up its time slice
}

TEST(Clock, WaitsAreWholeMillisecondsRoundedUp) {
    using std::chrono::microseconds;
    using std::chrono::milliseconds;
    // Rounding up keeps a wait from ending before its time: 1001 microseconds become 2
    // milliseconds, and a single nanosecond becomes 1 and not a mere poll. Negative durations
    // become 0. The last case is 60 days, or 5184000000 milliseconds, more than 32 bits can hold,
    // so it is capped at 0xFFFFFFFE, one below the value that Windows takes as an endless wait.
    const struct {
        platform::SteadyClock::duration duration;
        uint32_t milliseconds;
    } cases[] = {
        {milliseconds(0), 0},
        {milliseconds(-3), 0},
        {std::chrono::nanoseconds(1), 1},
        {microseconds(999), 1},
        {microseconds(1000), 1},
        {microseconds(1001), 2},
        {milliseconds(100), 100},
        {std::chrono::hours(24 * 60), 0xFFFFFFFEu},  // far, but never "no limit"
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::WaitMilliseconds(c.duration), c.milliseconds) << c.duration.count();
    }
}

}  // namespace
