#pragma once
// One link: a pseudo-terminal standing for a shared port, with a symbolic link to it and a
// client handle of the server of its own (so a queue of its own). Two threads, both on blocking
// calls:
// - the device thread holds the handle: it connects (and again after the server has gone),
//   sleeps in a read until frames come and writes their bytes to the pseudo-terminal, carries
//   out the rate changes the program asks for, and waits while the device or the server is away;
// - the terminal thread holds the pseudo-terminal: it sleeps in poll() until the program writes
//   (the bytes go to the device), changes its termios, opens or closes the terminal, or the
//   device thread asks for a hang-up (the device or the server has gone): then a new
//   pseudo-terminal takes the old one's place under the link, and the old one is closed, so
//   that the programs that hold it see the hang-up as with an unplugged adapter.
// Locks: `lock` guards the requests between the threads; `terminalLock` the pseudo-terminal
// (written to by the device thread, replaced by the terminal thread); `writeLock` is held for
// each write to the device, so that the device thread never gives the handle's number back
// while a write with it is under way. None of the three is held while another is taken.

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/fd_linux.h"
#include "platform/thread_safety.h"
#include "pty/options.h"
#include "pty/terminal.h"
#include "quorvel.h"

namespace pty {

class Link {
  public:
    // Makes the pseudo-terminal and the link, then starts the threads; `failed` is called (on
    // the device thread) when the link stops for good because the server refuses its settings.
    // Null, with why in `error`, when the link cannot be made.
    static std::unique_ptr<Link> Start(const LinkSettings& settings, std::function<void()> failed,
                                       std::string& error);
    // Stops the threads, gives the handle back, closes its client and removes the link.
    ~Link();

    const LinkSettings& Settings() const { return settings; }
    // The device of its pseudo-terminal now, /dev/pts/N (empty while it has none).
    std::string Device() QUORVEL_EXCLUDES(terminalLock);
    // True once the link has stopped for good (see Start).
    bool Failed() const { return failed; }

  private:
    Link(const LinkSettings& given, gid_t groupId, Terminal first, std::function<void()> onFailure);

    void DeviceLoop() QUORVEL_EXCLUDES(lock, terminalLock, writeLock);
    // Connects the handle; false (with the reason said once) when it cannot yet.
    bool Connect() QUORVEL_EXCLUDES(lock, terminalLock, writeLock);
    // Says once that no server runs; false.
    bool NoServer();
    // Reads and delivers what comes, until an error or a request ends the read.
    quorvel_error Pump() QUORVEL_EXCLUDES(lock, terminalLock, writeLock);
    // Hangs the terminal up and waits while the port's device is away (or until the server
    // has gone too).
    void WaitForDevice() QUORVEL_EXCLUDES(lock, terminalLock, writeLock);
    // Hangs the terminal up and lets the handle go: the next connect is to a new server.
    void ServerGone() QUORVEL_EXCLUDES(lock, terminalLock, writeLock);
    // Connects at the rate the program set, for the port; sets the terminal back on a refusal.
    void ChangeRate(uint32_t asked) QUORVEL_EXCLUDES(lock, terminalLock, writeLock);
    void SetHandle(int32_t given) QUORVEL_EXCLUDES(writeLock);
    void Deliver(const unsigned char* frame, size_t length) QUORVEL_EXCLUDES(terminalLock);
    // Sets the pseudo-terminal's rate back to the port's.
    void RateBack() QUORVEL_EXCLUDES(terminalLock);
    void RequestHangUp() QUORVEL_EXCLUDES(lock);
    // Notes the file the port's name stands for now (a link is followed).
    void NoteDevice() QUORVEL_EXCLUDES(terminalLock);
    // Sleeps up to `milliseconds`, less when asked to stop or given a request; false once stopping.
    bool Pause(int milliseconds) QUORVEL_EXCLUDES(lock);
    uint32_t TakeRateRequest() QUORVEL_EXCLUDES(lock);

    // The rate of the port of handle `of` now; 0 when it cannot be told.
    uint32_t PortRate(int32_t of);

    void TerminalLoop() QUORVEL_EXCLUDES(lock, terminalLock, writeLock);
    void ToDevice(const unsigned char* data, size_t count) QUORVEL_EXCLUDES(writeLock);
    // The program set its termios: a new rate is followed (asked of the device thread) or set
    // back.
    void TermiosChanged() QUORVEL_EXCLUDES(lock, terminalLock);
    // A new terminal under the link, then the old one closed.
    void HangUp() QUORVEL_EXCLUDES(terminalLock);

    void Say(const std::string& text) const;

    // Its own way to the server, opened by the device thread once a server runs (and kept: it
    // finds a new server by itself); set before the first handle.
    std::atomic<quorvel_client*> client{nullptr};
    const LinkSettings settings;
    const gid_t group;
    std::function<void()> onFailed;

    platform::Mutex lock;
    std::condition_variable_any changed;
    bool stopping QUORVEL_GUARDED_BY(lock) = false;
    bool hangUp QUORVEL_GUARDED_BY(lock) = false;
    uint32_t rateRequest QUORVEL_GUARDED_BY(lock) = 0;  // 0: none

    platform::Mutex terminalLock;
    std::optional<Terminal> terminal QUORVEL_GUARDED_BY(terminalLock);
    std::string linked QUORVEL_GUARDED_BY(terminalLock);      // the target of the link made
    uint32_t ptyRate QUORVEL_GUARDED_BY(terminalLock);        // the rate the terminal is to have
    std::string devicePath QUORVEL_GUARDED_BY(terminalLock);  // see NoteDevice

    platform::Mutex writeLock;
    // Changed by the device thread only, under writeLock; -1 while not connected.
    std::atomic<int32_t> handle{-1};

    // Owned by the device thread.
    uint32_t rate;  // the port's rate, as connected
    bool laned = false;
    bool waitingForServer = false;
    std::string refusal;                // the last reason a connect failed, said once
    std::vector<unsigned char> frames;  // what one take of waiting frames gave

    std::atomic<bool> failed{false};
    platform::Fd wake;  // an eventfd: the terminal thread's poll ends for a request
    std::thread deviceThread;
    std::thread terminalThread;
};

}  // namespace pty
