// A stopped or killed client holds nobody. A device streams frames to reader processes of every
// kind: one that polls with quorvel_read(…, 0), one that polls with quorvel_read_many, one that
// waits in quorvel_read(…, 0.05). A victim of each kind in turn is stopped for 0.8 s at a few
// random moments (SIGSTOP and SIGCONT; every thread suspended on Windows), or held still for
// 0.8 s right after it has handed a call over (the library's pause hook: stopped exactly inside a
// call), or killed outright at a few random moments and started again. Meanwhile every other
// reader keeps getting frames: its longest wait between two frames stays far below the stop.
// The bound is loose (timing belongs in bench/: there, the same experiment with the figures).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/quorvel.h"
#include "client/quorvel_internal.h"
#include "platform/clock.h"
#include "tests/support/child.h"
#include "tests/support/device_pair.h"
#include "tests/support/process.h"
#include "tests/support/scripted_client.h"
#include "tests/support/server_test.h"

namespace {

using test::kLongMs;

// The device sends a frame this often.
constexpr uint32_t kFrameEveryMs = 5;
// How long a victim stays stopped.
constexpr uint32_t kStopMs = 800;
// A reader that waits this long between two frames was held up by somebody.
constexpr uint64_t kStallMs = 250;
// Random moments per victim kind and fault.
constexpr int kMoments = 3;

constexpr char kReaderMode[] = "stops_reader";
const char* const kKinds[] = {"poll", "many", "wait"};

// ---- the reader (a child process) -------------------------------------------------------------

std::atomic<bool> holdNextCall{false};

// The library's pause hook: the first call after "hold-in-call" stays where it is, handed over to
// the server and not yet answered, for as long as a stop lasts.
void HoldInCall() {
    if (holdNextCall.exchange(false)) platform::Sleep(kStopMs);
}

class Reader {
  public:
    Reader(quorvel_client* client_, int32_t handle_, std::string kind_)
        : client(client_), handle(handle_), kind(std::move(kind_)), last(Now()) {
        thread = std::thread([this] { Run(); });
    }
    ~Reader() {
        running.store(false);
        thread.join();
    }

    // "gap MS frames N [error CODE]": the longest wait between two frames since the last report
    // (a wait still going on counts), and the frames since then.
    std::string Report() {
        const std::lock_guard<std::mutex> lock(guard);
        const uint64_t now = Now();
        const uint64_t gap = std::max(longest, now - last);
        std::string text =
            "gap " + std::to_string(gap / 1000) + " frames " + std::to_string(frames);
        if (error != QUORVEL_OK) text += " error " + std::to_string(error);
        longest = 0;
        frames = 0;
        return text;
    }

    // The next call of this process is held inside; one is made at once (a reader of a ring
    // may make none of its own).
    void HoldNextCall() {
        holdNextCall.store(true);
        callNow.store(true);
    }

  private:
    static uint64_t Now() { return platform::MonotonicMicroseconds(); }

    void Note(size_t count) {
        if (count == 0) return;
        const std::lock_guard<std::mutex> lock(guard);
        const uint64_t now = Now();
        longest = std::max(longest, now - last);
        last = now;
        frames += count;
    }

    void Fail(quorvel_error code) {
        const std::lock_guard<std::mutex> lock(guard);
        if (error == QUORVEL_OK) error = code;
    }

    void Run() {
        std::vector<unsigned char> buffer(65532);
        while (running.load()) {
            if (callNow.exchange(false)) {
                const unsigned char byte = 0x5A;
                if (const quorvel_error code = quorvel_write(client, handle, &byte, 1);
                    code != QUORVEL_OK) {
                    Fail(code);
                }
            }
            quorvel_error code = QUORVEL_OK;
            size_t count = 0;
            if (kind == "many") {
                size_t bytes = 0;
                code = quorvel_read_many(client, handle, buffer.data(), buffer.size(), 65536,
                                         &count, &bytes);
            } else {
                size_t length = 0;
                int received = 0;
                code = quorvel_read(client, handle, kind == "wait" ? 0.05f : 0.0f, buffer.data(),
                                    buffer.size(), &length, &received);
                count = static_cast<size_t>(received);
            }
            if (code != QUORVEL_OK) {
                Fail(code);
                platform::Sleep(10);
            }
            Note(count);
            if (count == 0 && kind != "wait") std::this_thread::yield();
        }
    }

    quorvel_client* client;
    int32_t handle;
    std::string kind;
    std::atomic<bool> running{true};
    std::atomic<bool> callNow{false};
    std::mutex guard;
    uint64_t last;
    uint64_t longest = 0;
    uint64_t frames = 0;
    quorvel_error error = QUORVEL_OK;
    std::thread thread;
};

// Commands: "connect NAME KIND" -> ok HANDLE | error CODE (then reads on a thread of its own),
// "gap" -> Reader::Report, "hold-in-call" -> armed.
QUORVEL_CHILD(stops_reader) {
    quorvel_pause_after_post(HoldInCall);
    quorvel_client* client = nullptr;
    const quorvel_error opened = quorvel_open(&client);
    std::unique_ptr<Reader> reader;
    int32_t handle = -1;
    test::AnswerScript(
        static_cast<int>(opened), [&](const std::string& command, std::istream& in) -> std::string {
            if (command == "connect" && !reader) {
                std::string name;
                std::string kind;
                in >> name >> kind;
                const quorvel_error code = quorvel_connect(client, name.c_str(), 256000, &handle);
                if (code != QUORVEL_OK) return "error " + std::to_string(code);
                reader = std::make_unique<Reader>(client, handle, kind);
                return "ok " + std::to_string(handle);
            }
            if (command == "gap" && reader) return reader->Report();
            if (command == "hold-in-call" && reader) {
                reader->HoldNextCall();
                return "armed";
            }
            return "unknown command " + command;
        });
    reader.reset();
    if (handle >= 0) quorvel_disconnect(client, handle);
    quorvel_close(client);
    return 0;
}

// ---- the test ---------------------------------------------------------------------------------

enum class Fault {
    kStop,         // stopped from outside at a random moment
    kStopInACall,  // held still right after it has handed a call over
    kKill,         // killed at a random moment, and started again
};

struct Running {
    std::string kind;
    std::unique_ptr<test::ScriptedClient> client;
};

class Stops : public test::ServerDeviceTest {
  protected:
    void SetUp() override {
        ServerDeviceTest::SetUp();
        if (HasFatalFailure()) return;
        feeder = std::thread([this] {
            unsigned char frame[3] = {3, 0x0D, 0};
            while (feeding.load()) {
                ++frame[2];
                device->Send(frame, sizeof frame);
                platform::Sleep(kFrameEveryMs);
            }
        });
    }
    void TearDown() override {
        feeding.store(false);
        if (feeder.joinable()) feeder.join();
        ServerDeviceTest::TearDown();
    }

    // A reader of `kind`, connected and reading; null (and a failed test) when it is not.
    std::unique_ptr<test::ScriptedClient> StartReader(const std::string& kind) {
        auto reader = test::ScriptedClient::Start(kReaderMode);
        if (!reader) return nullptr;
        const std::string reply = reader->Ask("connect " + device->Name() + " " + kind);
        if (reply.rfind("ok ", 0) != 0) {
            ADD_FAILURE() << "a " << kind << " reader did not connect: " << reply;
            return nullptr;
        }
        return reader;
    }

    // Every reader's longest wait since it last said; `what` names the moment.
    void ExpectNobodyHeldUp(std::vector<Running>& readers, const std::string& what) {
        for (Running& reader : readers) {
            const std::string reply = reader.client->Ask("gap");
            std::istringstream in(reply);
            std::string word;
            uint64_t gapMs = 0;
            uint64_t frames = 0;
            std::string frameWord;
            in >> word >> gapMs >> frameWord >> frames;
            ASSERT_EQ(word, "gap") << reply;
            EXPECT_LT(gapMs, kStallMs) << "the " << reader.kind << " reader waited " << gapMs
                                       << " ms for a frame " << what;
            EXPECT_EQ(reply.find("error"), std::string::npos) << reader.kind << ": " << reply;
            EXPECT_GT(frames, 0u) << "the " << reader.kind << " reader got nothing " << what;
        }
    }

    void Run(Fault fault) {
        const auto seed = static_cast<uint32_t>(platform::MonotonicMicroseconds());
        SCOPED_TRACE("random seed " + std::to_string(seed));
        std::mt19937 random(seed);
        std::uniform_int_distribution<uint32_t> pause(50, 500);

        std::vector<Running> others;
        for (const char* kind : kKinds) {
            others.push_back({kind, StartReader(kind)});
            ASSERT_TRUE(others.back().client);
        }
        for (const char* kind : kKinds) {
            auto victim = StartReader(kind);
            ASSERT_TRUE(victim);
            platform::Sleep(300);  // every reader has its first frames
            ASSERT_NO_FATAL_FAILURE(ExpectNobodyHeldUp(others, "before any fault"));
            for (int moment = 1; moment <= kMoments; ++moment) {
                const uint32_t waitMs = pause(random);
                platform::Sleep(waitMs);
                const std::string what = std::string("while a ") + kind + " reader was " +
                                         (fault == Fault::kKill ? "killed" : "stopped") +
                                         (fault == Fault::kStopInACall ? " inside a call" : "") +
                                         " (moment " + std::to_string(moment) + ", " +
                                         std::to_string(waitMs) + " ms after the last)";
                switch (fault) {
                    case Fault::kStop:
                        test::Hold(victim->Process(), true);
                        platform::Sleep(kStopMs);
                        test::Hold(victim->Process(), false);
                        break;
                    case Fault::kStopInACall:
                        ASSERT_EQ(victim->Ask("hold-in-call"), "armed");
                        platform::Sleep(kStopMs + 100);
                        break;
                    case Fault::kKill:
                        ASSERT_TRUE(test::KillAndWait(victim->Process()));
                        platform::Sleep(100);
                        victim = StartReader(kind);
                        ASSERT_TRUE(victim) << what;
                        break;
                }
                platform::Sleep(100);  // a reader held up until now has waited long enough
                ASSERT_NO_FATAL_FAILURE(ExpectNobodyHeldUp(others, what));
            }
            victim->Quit();
        }
        for (Running& reader : others) reader.client->Quit();
    }

    std::atomic<bool> feeding{true};
    std::thread feeder;
};

TEST_F(Stops, AStoppedClientHoldsNobody) {
    Run(Fault::kStop);
}

TEST_F(Stops, AClientStoppedInsideACallHoldsNobody) {
    Run(Fault::kStopInACall);
}

TEST_F(Stops, AKilledClientHoldsNobody) {
    Run(Fault::kKill);
}

}  // namespace
