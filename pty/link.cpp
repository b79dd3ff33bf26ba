#include "pty/link.h"

#include <grp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "pty/link_path.h"
#include "wire/rates.h"

namespace pty {

namespace {

// How long the device thread sleeps in one read. A request or a stop wakes the read at once
// (quorvel_wake), so with a lane the read sleeps until a frame comes. A handle without a lane
// may belong to an older server, which waits for a read itself: its reads are kept short.
constexpr float kLaneReadWait = 3600.0f;
constexpr float kReadWait = 0.01f;
// While the device or the server is away, the device thread looks again this often.
constexpr int kLookMilliseconds = 200;
// Frames taken in one call at most once a read has found one.
constexpr size_t kFramesPerTake = 64;
constexpr uint32_t kDefaultMode = 0600;

// Console lines from several threads, each written whole.
platform::Mutex sayLock;

bool Retried(int32_t reason) {
    switch (reason) {
        case QUORVEL_REASON_NO_SUCH_DEVICE:
        case QUORVEL_REASON_PERMISSION_DENIED:
        case QUORVEL_REASON_BUSY:
        case QUORVEL_REASON_NO_FREE_HANDLE:
        case QUORVEL_REASON_PORT_TABLE_FULL:
        case QUORVEL_REASON_DEVICE_GONE:
        case QUORVEL_REASON_SYSTEM_ERROR:
            return true;
        default:
            return false;
    }
}

bool ServerLost(quorvel_error error) {
    return error == QUORVEL_ERROR_SERVER_GONE || error == QUORVEL_ERROR_NO_SERVER;
}

}  // namespace

std::unique_ptr<Link> Link::Start(const LinkSettings& settings, std::function<void()> failed,
                                  std::string& error) {
    gid_t group = static_cast<gid_t>(-1);
    if (!settings.group.empty()) {
        std::vector<char> buffer(16384);
        struct group entry;
        struct group* found = nullptr;
        if (getgrnam_r(settings.group.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
            found == nullptr) {
            error = "there is no group " + settings.group + " (see --group)";
            return nullptr;
        }
        group = found->gr_gid;
    }
    std::optional<Terminal> terminal =
        Terminal::Open(settings.baud, settings.mode.value_or(kDefaultMode), group, error);
    if (!terminal) return nullptr;
    if (error = PlaceLink(settings.path, terminal->Path(), ""); !error.empty()) return nullptr;
    std::unique_ptr<Link> link(new Link(settings, group, std::move(*terminal), std::move(failed)));
    if (!link->wake) {
        error = "cannot make an eventfd";
        return nullptr;
    }
    link->deviceThread = std::thread([raw = link.get()] { raw->DeviceLoop(); });
    link->terminalThread = std::thread([raw = link.get()] { raw->TerminalLoop(); });
    return link;
}

Link::Link(const LinkSettings& given, gid_t groupId, Terminal first,
           std::function<void()> onFailure)
    : settings(given),
      group(groupId),
      onFailed(std::move(onFailure)),
      ptyRate(given.baud),
      rate(given.baud),
      wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    platform::MutexLock guard(terminalLock);
    linked = first.Path();
    terminal = std::move(first);
}

Link::~Link() {
    {
        platform::MutexLock guard(lock);
        stopping = true;
    }
    changed.notify_all();
    const uint64_t one = 1;
    if (write(wake.Get(), &one, sizeof one) < 0) {
        // The counter cannot overflow here; nothing else can fail.
    }
    // A read asleep ends; a read about to sleep ends at once (a wake is never lost).
    const int32_t current = handle.load();
    if (current >= 0) quorvel_wake(client, current);
    if (deviceThread.joinable()) deviceThread.join();
    if (terminalThread.joinable()) terminalThread.join();
    quorvel_close(client);
    platform::MutexLock guard(terminalLock);
    RemoveLink(settings.path, linked);
}

std::string Link::Device() {
    platform::MutexLock guard(terminalLock);
    return terminal ? terminal->Path() : "";
}

void Link::Say(const std::string& text) const {
    platform::MutexLock guard(sayLock);
    std::printf("%s: %s\n", settings.path.c_str(), text.c_str());
}

// ---- the device thread ------------------------------------------------------------------------

bool Link::Pause(int milliseconds) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    platform::MutexLock guard(lock);
    while (!stopping && rateRequest == 0) {
        if (changed.wait_until(guard, deadline) == std::cv_status::timeout) break;
    }
    return !stopping;
}

uint32_t Link::TakeRateRequest() {
    platform::MutexLock guard(lock);
    return std::exchange(rateRequest, 0);
}

void Link::SetHandle(int32_t given) {
    platform::MutexLock guard(writeLock);
    handle = given;
}

void Link::NoteDevice() {
    char* real = realpath(settings.port.c_str(), nullptr);
    platform::MutexLock guard(terminalLock);
    devicePath = real != nullptr ? real : settings.port;
    std::free(real);
}

void Link::RequestHangUp() {
    {
        platform::MutexLock guard(lock);
        hangUp = true;
    }
    const uint64_t one = 1;
    if (write(wake.Get(), &one, sizeof one) < 0) {
        // The counter cannot overflow here.
    }
}

void Link::RateBack() {
    platform::MutexLock guard(terminalLock);
    ptyRate = rate;
    if (terminal) terminal->SetRate(rate);
}

bool Link::Connect() {
    if (client == nullptr) {
        quorvel_client* opened = nullptr;
        const quorvel_error error = quorvel_open(&opened);
        if (error != QUORVEL_OK) return NoServer();
        client = opened;
    }
    quorvel_connect_options options{};
    options.size = sizeof options;
    options.framing = static_cast<int32_t>(settings.framing);
    quorvel_connect_failure why{};
    int32_t given = -1;
    const quorvel_error error = quorvel_connect_with(
        client, settings.port.c_str(), static_cast<int32_t>(rate), &options, &given, &why);
    if (error == QUORVEL_OK) {
        SetHandle(given);
        laned = quorvel_has_lane(client, given) == 1;
        NoteDevice();
        if (waitingForServer) {
            Say("server back, connected at " + std::to_string(rate) + " bps");
        } else if (!refusal.empty()) {
            Say("connected at " + std::to_string(rate) + " bps");
        }
        waitingForServer = false;
        refusal.clear();
        RateBack();  // the terminal has the port's rate
        return true;
    }
    if (ServerLost(error)) return NoServer();
    const std::string text = error == QUORVEL_ERROR_CONNECT_FAILED && why.text[0] != '\0'
                                 ? why.text
                                 : quorvel_error_text(error);
    if (error == QUORVEL_ERROR_CONNECT_FAILED && !Retried(why.reason)) {
        Say("cannot connect to " + settings.port + ": " + text);
        failed = true;
        onFailed();
        return false;
    }
    if (text != refusal) Say("cannot connect to " + settings.port + ": " + text + "; trying again");
    refusal = text;
    return false;
}

bool Link::NoServer() {
    if (!waitingForServer && refusal.empty()) {
        Say(std::string(quorvel_error_text(QUORVEL_ERROR_NO_SERVER)) +
            "; waiting for one (the link stays, silent)");
    }
    waitingForServer = true;
    return false;
}

void Link::Deliver(const unsigned char* frame, size_t length) {
    // A tty program expects the device's byte stream: in frames mode that is each frame as it
    // came, length byte included; in lines and bytes mode the payloads.
    const size_t skip = settings.framing == Framing::Frames ? 0 : 2;
    if (length <= skip) return;
    platform::MutexLock guard(terminalLock);
    // Bytes that come while no program has the terminal open are dropped, as on a serial line.
    if (terminal && terminal->Used()) terminal->Write(frame + skip, length - skip);
}

quorvel_error Link::Pump() {
    unsigned char frame[QUORVEL_MAX_FRAME];
    size_t length = 0;
    int received = 0;
    quorvel_error error = quorvel_read(client, handle, laned ? kLaneReadWait : kReadWait, frame,
                                       sizeof frame, &length, &received);
    if (error != QUORVEL_OK || received == 0) return error;
    Deliver(frame, length);
    frames.resize(kFramesPerTake * QUORVEL_MAX_FRAME);
    for (;;) {
        size_t count = 0;
        size_t bytes = 0;
        error = quorvel_read_many(client, handle, frames.data(), frames.size(), kFramesPerTake,
                                  &count, &bytes);
        if (error != QUORVEL_OK || count == 0) return error;
        for (size_t at = 0; at < bytes; at += frames[at]) Deliver(&frames[at], frames[at]);
    }
}

void Link::ServerGone() {
    Say("server gone, waiting for it to return");
    // The old handle belongs to the server that has gone: nothing to give back.
    SetHandle(-1);
    waitingForServer = true;
    RequestHangUp();
}

void Link::WaitForDevice() {
    Say("device gone, waiting for it to return");
    RequestHangUp();
    while (Pause(kLookMilliseconds)) {
        if (const uint32_t asked = TakeRateRequest(); asked != 0) ChangeRate(asked);
        quorvel_port_info info{};
        const quorvel_error error = quorvel_port_state(client, handle, &info);
        if (ServerLost(error)) return ServerGone();
        if (error != QUORVEL_OK || info.present == 0) continue;
        if (info.baud_rate > 0) rate = static_cast<uint32_t>(info.baud_rate);
        RateBack();
        NoteDevice();
        Say("device back at " + std::to_string(rate) + " bps");
        return;
    }
}

void Link::ChangeRate(uint32_t asked) {
    const int32_t old = handle;
    if (const uint32_t now = PortRate(old); now != 0) rate = now;
    if (asked == rate) return;
    if (old < 0) {
        Say("rate change to " + std::to_string(asked) + " bps refused: not connected");
        return RateBack();
    }
    quorvel_connect_options options{};
    options.size = sizeof options;
    options.framing = static_cast<int32_t>(settings.framing);
    // A connect at another rate sets the port's rate for all its clients; the new handle takes
    // over from the old one, whose waiting frames (of the old rate) are dropped.
    quorvel_connect_failure why{};
    int32_t fresh = -1;
    quorvel_error error = quorvel_connect_with(client, settings.port.c_str(),
                                               static_cast<int32_t>(asked), &options, &fresh, &why);
    bool oldGone = false;
    if (error == QUORVEL_ERROR_CONNECT_FAILED && why.reason == QUORVEL_REASON_NO_FREE_HANDLE) {
        // No handle to spare: ours goes first, and comes back at the old rate on a refusal.
        oldGone = true;
        SetHandle(-1);
        quorvel_disconnect(client, old);
        error = quorvel_connect_with(client, settings.port.c_str(), static_cast<int32_t>(asked),
                                     &options, &fresh, &why);
        if (error != QUORVEL_OK) {
            quorvel_connect_failure again{};
            int32_t back = -1;
            if (quorvel_connect_with(client, settings.port.c_str(), static_cast<int32_t>(rate),
                                     &options, &back, &again) == QUORVEL_OK) {
                SetHandle(back);
            }
        }
    }
    if (error == QUORVEL_OK) {
        // Writes move to the new handle before the old one is given back.
        SetHandle(fresh);
        if (!oldGone) quorvel_disconnect(client, old);
        laned = quorvel_has_lane(client, fresh) == 1;
        rate = asked;
        Say("rate changed to " + std::to_string(rate) + " bps by the program");
        return;
    }
    const std::string text = error == QUORVEL_ERROR_CONNECT_FAILED && why.text[0] != '\0'
                                 ? why.text
                                 : quorvel_error_text(error);
    Say("rate change to " + std::to_string(asked) + " bps refused, set back to " +
        std::to_string(rate) + " bps: " + text);
    RateBack();
}

void Link::DeviceLoop() {
    while (Pause(0)) {
        if (const uint32_t asked = TakeRateRequest(); asked != 0) ChangeRate(asked);
        if (handle < 0) {
            if (Connect()) continue;
            if (failed) return;
            Pause(kLookMilliseconds);
            continue;
        }
        const quorvel_error error = Pump();
        if (error == QUORVEL_ERROR_DEVICE_GONE) {
            WaitForDevice();
        } else if (ServerLost(error)) {
            ServerGone();
        } else if (error != QUORVEL_OK) {
            // Disconnected or refused: the server no longer knows the handle.
            Say(std::string("read: ") + quorvel_error_text(error) + "; connecting again");
            SetHandle(-1);
        }
    }
    if (handle >= 0) quorvel_disconnect(client, handle);
    SetHandle(-1);
}

// ---- the terminal thread ----------------------------------------------------------------------

void Link::ToDevice(const unsigned char* data, size_t count) {
    while (count > 0) {
        const size_t piece = count < QUORVEL_MAX_WRITE ? count : QUORVEL_MAX_WRITE;
        // The lock for one piece at a time, so that the device thread's change of handle waits
        // for one write at most.
        platform::MutexLock guard(writeLock);
        const int32_t current = handle;
        // Bytes written while the device or the server is away are lost, as on an unplugged
        // line.
        if (current < 0 ||
            quorvel_write(client, current, data, piece) == QUORVEL_ERROR_DEVICE_GONE) {
            return;
        }
        data += piece;
        count -= piece;
    }
}

uint32_t Link::PortRate(int32_t of) {
    quorvel_port_info info{};
    if (of < 0 || quorvel_port_state(client, of, &info) != QUORVEL_OK || info.baud_rate <= 0) {
        return 0;
    }
    return static_cast<uint32_t>(info.baud_rate);
}

void Link::TermiosChanged() {
    // Compared with the port's rate now: another client may have changed it since the
    // terminal was set, and a program that sets its rate sets it for the port.
    const uint32_t portRate = PortRate(handle);
    uint32_t asked = 0;
    {
        platform::MutexLock guard(terminalLock);
        if (!terminal) return;
        terminal->KeepWatching();
        asked = terminal->Rate();
        const uint32_t current = portRate != 0 ? portRate : ptyRate;
        // Other changes (echo, canonical input) are the program's own business.
        if (asked == current || asked == 0) {
            ptyRate = current;
            return;
        }
        if (settings.rateChanges == RateChanges::Refuse || !IsSupportedRate(asked)) {
            ptyRate = current;
            terminal->SetRate(current);
            Say("rate change to " + std::to_string(asked) + " bps refused, set back to " +
                std::to_string(current) + " bps" +
                (settings.rateChanges == RateChanges::Refuse
                     ? std::string(": this link refuses rate changes (--rate-changes refuse, "
                                   "or the port's rate is pinned)")
                     : std::string(": not one of the 15 rates the server accepts (see "
                                   "quorvel-pty --help)")));
            return;
        }
        ptyRate = asked;
    }
    {
        platform::MutexLock guard(lock);
        rateRequest = asked;
    }
    changed.notify_all();
    const int32_t current = handle;
    if (current >= 0) quorvel_wake(client, current);
}

void Link::HangUp() {
    std::optional<Terminal> old;
    {
        platform::MutexLock guard(terminalLock);
        std::string error;
        std::optional<Terminal> fresh =
            Terminal::Open(ptyRate, settings.mode.value_or(kDefaultMode), group, error);
        // The device that has gone may have been a pseudo-terminal itself, whose number the
        // system hands out again: the server would take ours for the device come back.
        std::optional<Terminal> avoided;
        if (fresh && fresh->Path() == devicePath) {
            avoided = std::move(fresh);
            fresh = Terminal::Open(ptyRate, settings.mode.value_or(kDefaultMode), group, error);
        }
        if (fresh) error = PlaceLink(settings.path, fresh->Path(), linked);
        if (!error.empty()) {
            Say("cannot make a new pseudo-terminal: " + error);
        } else {
            linked = fresh->Path();
        }
        // The new one is in place before the old one hangs up: a program that opens the link
        // again at once finds the new one.
        old = std::move(terminal);
        terminal = std::move(fresh);
    }
}

void Link::TerminalLoop() {
    std::vector<unsigned char> buffer(4096);
    for (;;) {
        pollfd watched[3] = {{wake.Get(), POLLIN, 0}, {-1, POLLIN, 0}, {-1, POLLIN, 0}};
        {
            platform::MutexLock guard(terminalLock);
            if (terminal) {
                watched[1].fd = terminal->Master();
                watched[2].fd = terminal->Watch();
            }
        }
        if (poll(watched, 3, -1) < 0) continue;
        if (watched[0].revents != 0) {
            uint64_t count = 0;
            if (read(wake.Get(), &count, sizeof count) < 0) {
                // Nothing was waiting: another look finds the same.
            }
            bool hang = false;
            {
                platform::MutexLock guard(lock);
                if (stopping) return;
                hang = std::exchange(hangUp, false);
            }
            if (hang) {
                HangUp();
                continue;
            }
        }
        if (watched[2].revents != 0) {
            platform::MutexLock guard(terminalLock);
            if (terminal && terminal->CountOpens()) {
                Say(terminal->Used() ? "opened by a program"
                                     : "closed by the last program that had it open");
            }
        }
        if (watched[1].revents != 0) {
            Terminal::Packet packet;
            {
                platform::MutexLock guard(terminalLock);
                if (terminal) packet = terminal->Read(buffer.data(), buffer.size());
            }
            if (packet.bytes > 0) ToDevice(buffer.data(), packet.bytes);
            if (packet.termios) TermiosChanged();
            // Not to be: its slave is held open. Should it fail all the same, a new one serves.
            if (packet.closed) HangUp();
        }
    }
}

}  // namespace pty
