// Test devices under Wine: pairs of COM ports joined by a relay between two pseudo-terminals
// (tests/wine/pty_relay.cpp), set up by tests/wine/run-tests.sh and listed in the environment:
//   QUORVEL_TEST_PORTS=COM2:COM12,COM3:COM13,...
// The first name of a pair is the one the server opens, the second the one the test drives.
// The device of the first name can be unplugged and plugged in again through the relay's control
// FIFO, relay-comN.ctl in the folder QUORVEL_TEST_RELAY_DIR.
//
// A pair in use is marked by a named event that only its DevicePair holds, so that every Create
// takes a pair that no test (in this process or another one) is using, and the pair is free
// again when the DevicePair is destroyed or its process ends.

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/device_pair.h"

namespace test {

namespace {

// A byte that has not come for this long after the last one means the relay has passed on
// everything the other side had written.
constexpr DWORD kSettleMilliseconds = 50;
constexpr DWORD kDrainLimitMilliseconds = 2000;
// How long the relay may take to carry out a command.
constexpr DWORD kRelayLimitMilliseconds = 10000;

struct PortNames {
    std::string server;
    std::string tester;
};

std::vector<PortNames> ConfiguredPairs() {
    std::vector<PortNames> pairs;
    const char* list = std::getenv("QUORVEL_TEST_PORTS");
    if (list == nullptr) return pairs;
    std::string text = list;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        const std::string entry = text.substr(start, end - start);
        const size_t colon = entry.find(':');
        if (colon != std::string::npos && colon > 0 && colon + 1 < entry.size()) {
            pairs.push_back({entry.substr(0, colon), entry.substr(colon + 1)});
        }
        start = end + 1;
    }
    return pairs;
}

// The relay's control FIFO for the server's side `serverName`; empty when there is none.
std::string ControlPath(const std::string& serverName) {
    const char* folder = std::getenv("QUORVEL_TEST_RELAY_DIR");
    if (folder == nullptr || *folder == '\0') return {};
    std::string lower = serverName;
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return std::string(folder) + "\\relay-" + lower + ".ctl";
}

// What the relay's state file says: "plugged", "unplugged", "held", or empty when it cannot be
// read.
std::string RelayState(const std::string& control) {
    const std::string path = control + ".state";
    HANDLE file = ::CreateFileA(path.c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return {};
    char text[32] = {};
    DWORD got = 0;
    const BOOL read = ::ReadFile(file, text, sizeof(text) - 1, &got, nullptr);
    ::CloseHandle(file);
    std::string state(text, read ? got : 0);
    while (!state.empty() && (state.back() == '\n' || state.back() == '\r')) state.pop_back();
    return state;
}

// Sends `command` to the relay and waits until its state is `expected`.
bool RelayCommand(const std::string& control, const std::string& command,
                  const std::string& expected) {
    if (control.empty()) {
        ADD_FAILURE() << "no relay control: QUORVEL_TEST_RELAY_DIR is not set (run the tests "
                         "through tests/wine/run-tests.sh)";
        return false;
    }
    HANDLE fifo = ::CreateFileA(control.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
    if (fifo == INVALID_HANDLE_VALUE) {
        ADD_FAILURE() << "cannot open " << control << ": error " << ::GetLastError();
        return false;
    }
    const std::string line = command + "\n";
    DWORD written = 0;
    const bool sent =
        ::WriteFile(fifo, line.data(), static_cast<DWORD>(line.size()), &written, nullptr) &&
        written == line.size();
    ::CloseHandle(fifo);
    if (!sent) {
        ADD_FAILURE() << "cannot write to " << control << ": error " << ::GetLastError();
        return false;
    }
    const DWORD start = ::GetTickCount();
    while (RelayState(control) != expected) {
        if (::GetTickCount() - start > kRelayLimitMilliseconds) {
            ADD_FAILURE() << "the relay did not say \"" << expected << "\" after " << command;
            return false;
        }
        ::Sleep(10);
    }
    return true;
}

// COM1 to COM9 are device names anywhere; higher numbers only in the device namespace.
std::string DevicePath(const std::string& name) {
    if (name.rfind("\\\\.\\", 0) == 0) return name;
    return "\\\\.\\" + name;
}

class ScopedEvent {
  public:
    ScopedEvent() : handle(::CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}
    ~ScopedEvent() {
        if (handle != nullptr) ::CloseHandle(handle);
    }
    ScopedEvent(const ScopedEvent&) = delete;
    ScopedEvent& operator=(const ScopedEvent&) = delete;
    HANDLE handle;
};

class WinePair final : public DevicePair {
  public:
    WinePair(std::string serverName, HANDLE claimHandle, HANDLE testerPort)
        : name(std::move(serverName)),
          control(ControlPath(name)),
          claim(claimHandle),
          port(testerPort) {}

    ~WinePair() override {
        // The next user of the pair gets its device back, taking output.
        if (unplugged) RelayCommand(control, "plug", "plugged");
        if (held) RelayCommand(control, "release", "plugged");
        ::CancelIo(port);
        ::CloseHandle(port);
        ::CloseHandle(claim);
    }

    const std::string& Name() const override { return name; }

    std::string OtherName() override {
        std::string other = name;
        for (char& c : other) {
            if (c >= 'a' && c <= 'z') {
                c = static_cast<char>(c - 'a' + 'A');
            } else if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c - 'A' + 'a');
            }
        }
        return other;
    }

    bool Unplug() override {
        unplugged = RelayCommand(control, "unplug", "unplugged");
        return unplugged;
    }

    bool Plug() override {
        const bool plugged = RelayCommand(control, "plug", "plugged");
        if (plugged) unplugged = false;
        return plugged;
    }

    bool HoldOutput(bool hold) override {
        const bool done = hold ? RelayCommand(control, "hold", "held")
                               : RelayCommand(control, "release", "plugged");
        if (done) held = hold;
        return done;
    }

    bool Send(const void* data, size_t count) override {
        ScopedEvent done;
        OVERLAPPED overlapped = {};
        overlapped.hEvent = done.handle;
        if (!::WriteFile(port, data, static_cast<DWORD>(count), nullptr, &overlapped) &&
            ::GetLastError() != ERROR_IO_PENDING) {
            return false;
        }
        DWORD written = 0;
        return ::GetOverlappedResult(port, &overlapped, &written, TRUE) && written == count;
    }

    std::string Receive(size_t count, uint32_t milliseconds) override {
        std::string received;
        const DWORD start = ::GetTickCount();
        ScopedEvent done;
        while (received.size() < count) {
            // One byte through an overlapped read, which ends when the byte comes or is
            // cancelled at the deadline; the rest of what is already queued is then taken in one
            // read that completes at once. (With zero time-outs a read of more bytes would only
            // end once all of them are in, and a cancelled read may lose what it had taken.)
            char first = 0;
            OVERLAPPED overlapped = {};
            overlapped.hEvent = done.handle;
            if (!::ReadFile(port, &first, 1, nullptr, &overlapped) &&
                ::GetLastError() != ERROR_IO_PENDING) {
                break;
            }
            const DWORD elapsed = ::GetTickCount() - start;
            const DWORD left = elapsed < milliseconds ? milliseconds - elapsed : 0;
            DWORD got = 0;
            if (::WaitForSingleObject(done.handle, left) != WAIT_OBJECT_0) {
                ::CancelIo(port);
                // The read may have completed just before it was cancelled.
                if (::GetOverlappedResult(port, &overlapped, &got, TRUE) && got == 1) {
                    received += first;
                }
                break;
            }
            if (!::GetOverlappedResult(port, &overlapped, &got, TRUE) || got != 1) break;
            received += first;
            TakeQueued(received, count);
        }
        return received;
    }

    void Drain() override {
        // What the server wrote may still be on its way through the relay: take everything
        // until the line has been quiet for a moment (bounded, in case it never is).
        const DWORD start = ::GetTickCount();
        while (!Receive(SIZE_MAX, kSettleMilliseconds).empty() &&
               ::GetTickCount() - start < kDrainLimitMilliseconds) {
        }
    }

  private:
    // Appends what the driver holds already, up to `count` bytes in all.
    void TakeQueued(std::string& received, size_t count) {
        DWORD errors = 0;
        COMSTAT status = {};
        if (!::ClearCommError(port, &errors, &status) || status.cbInQue == 0) return;
        const size_t wanted = std::min<size_t>(status.cbInQue, count - received.size());
        std::string chunk(wanted, '\0');
        ScopedEvent done;
        OVERLAPPED overlapped = {};
        overlapped.hEvent = done.handle;
        DWORD got = 0;
        if (!::ReadFile(port, chunk.data(), static_cast<DWORD>(wanted), nullptr, &overlapped) &&
            ::GetLastError() != ERROR_IO_PENDING) {
            return;
        }
        if (::GetOverlappedResult(port, &overlapped, &got, TRUE)) received.append(chunk, 0, got);
    }

    std::string name;
    std::string control;  // the relay's control FIFO; empty when there is none
    HANDLE claim;
    HANDLE port;
    bool unplugged = false;
    bool held = false;
};

// Empties both directions of a pair that an earlier test may have left bytes in: what the
// server side holds, what is still in the relay, and what the test side holds.
void Clean(WinePair& pair, const std::string& serverName) {
    HANDLE server = ::CreateFileA(serverName.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
    if (server != INVALID_HANDLE_VALUE) {
        ::PurgeComm(server, PURGE_RXCLEAR | PURGE_TXCLEAR);
    }
    pair.Drain();
    if (server != INVALID_HANDLE_VALUE) {
        ::PurgeComm(server, PURGE_RXCLEAR | PURGE_TXCLEAR);
        ::CloseHandle(server);
    }
}

}  // namespace

std::unique_ptr<DevicePair> DevicePair::Create() {
    const std::vector<PortNames> pairs = ConfiguredPairs();
    if (pairs.empty()) {
        ADD_FAILURE() << "no test ports: QUORVEL_TEST_PORTS is not set (run the tests through "
                         "tests/wine/run-tests.sh)";
        return nullptr;
    }
    for (const PortNames& names : pairs) {
        const std::string claimName = "quorvel-test-pair-" + names.server;
        ::SetLastError(ERROR_SUCCESS);
        HANDLE claim = ::CreateEventA(nullptr, TRUE, FALSE, claimName.c_str());
        if (claim == nullptr) continue;
        if (::GetLastError() == ERROR_ALREADY_EXISTS) {  // in use by another DevicePair
            ::CloseHandle(claim);
            continue;
        }
        const std::string testerPath = DevicePath(names.tester);
        HANDLE port = ::CreateFileA(testerPath.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
        if (port == INVALID_HANDLE_VALUE) {
            ADD_FAILURE() << "cannot open the test side " << testerPath << " of " << names.server
                          << ": error " << ::GetLastError();
            ::CloseHandle(claim);
            return nullptr;
        }
        // No time-outs: a read ends when its bytes are in or when it is cancelled.
        COMMTIMEOUTS timeouts = {};
        ::SetCommTimeouts(port, &timeouts);
        // A test that ended without plugging its device in again leaves it out.
        const std::string control = ControlPath(names.server);
        if (!control.empty() && RelayState(control) == "unplugged") {
            RelayCommand(control, "plug", "plugged");
        }
        if (!control.empty() && RelayState(control) == "held") {
            RelayCommand(control, "release", "plugged");
        }
        auto pair = std::make_unique<WinePair>(names.server, claim, port);
        Clean(*pair, names.server);
        return pair;
    }
    ADD_FAILURE() << "all " << pairs.size() << " test port pairs are in use";
    return nullptr;
}

std::unique_ptr<DevicePair> DevicePair::CreatePluggable() {
    // Every pair is: the relay of each one takes commands.
    return Create();
}

}  // namespace test
