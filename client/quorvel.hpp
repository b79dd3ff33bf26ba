#pragma once
// C++ interface of the Quorvel client library, over the C functions of quorvel.h:
//   quorvel::Connection connection;                 // throws quorvel::Error without a server
//   quorvel::Port port = connection.Connect("COM3", 9600);
//   port.Write({0x02, 0x10});
//   if (std::optional<quorvel::Frame> frame = port.Read(0.1f)) { ... frame->Type() ... }
// A Port disconnects when it is destroyed and must not outlive its Connection; a Connection
// closes the way to the server when it is destroyed. Failures throw quorvel::Error. One Port is
// used by one thread at a time (several Ports of one Connection by several threads at once),
// except for Wake, which ends another thread's Read of the Port; a thread that must end another
// thread's use of a handle for good uses the C functions, where a read ends with
// QUORVEL_ERROR_DISCONNECTED (see quorvel.h, "Handles and threads").
//
// Needs C++17. Bytes are passed and returned as quorvel::ByteView: std::span<const unsigned
// char> where the standard library has std::span (C++20), otherwise a small view of the same
// name with the part of std::span that this header uses (data, size, empty, begin, end, [],
// subspan), made from a pointer and a size, a std::vector, a std::array or a C array.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#if __has_include(<version>)
#include <version>
#endif
#if defined(__cpp_lib_span)
#include <span>
#endif

#include "quorvel.h"

namespace quorvel {

// A failure of the library. A connect that failed also says why: Reason() is a quorvel_reason
// and what() the server's line (what happened and what to do), for instance "permission denied:
// the device belongs to group dialout; ...".
class Error : public std::runtime_error {
  public:
    explicit Error(quorvel_error error)
        : std::runtime_error(quorvel_error_text(error)), code(error) {}
    Error(quorvel_error error, const quorvel_connect_failure& why)
        : std::runtime_error(why.text[0] != '\0' ? why.text : quorvel_error_text(error)),
          code(error),
          reason(why.reason),
          systemError(why.system_error) {}
    quorvel_error Code() const { return code; }
    // The reason of a failed connect (QUORVEL_REASON_UNKNOWN when the server does not say, and
    // for every other failure).
    int32_t Reason() const { return reason; }
    // The system's error number of a failed open (errno, GetLastError), 0 when none applies.
    int32_t SystemError() const { return systemError; }

  private:
    quorvel_error code;
    int32_t reason = QUORVEL_REASON_UNKNOWN;
    int32_t systemError = 0;
};

inline void Check(quorvel_error code) {
    if (code != QUORVEL_OK) throw Error(code);
}

#if defined(__cpp_lib_span)
using ByteView = std::span<const unsigned char>;
#else
// Bytes that someone else holds, as std::span<const unsigned char> would show them.
class ByteView {
  public:
    constexpr ByteView() noexcept = default;
    constexpr ByteView(const unsigned char* data, size_t size) noexcept
        : first(data), count(size) {}
    template <size_t N>
    constexpr ByteView(const unsigned char (&bytes)[N]) noexcept : first(bytes), count(N) {}
    template <size_t N>
    constexpr ByteView(const std::array<unsigned char, N>& bytes) noexcept
        : first(bytes.data()), count(N) {}
    ByteView(const std::vector<unsigned char>& bytes) noexcept
        : first(bytes.data()), count(bytes.size()) {}

    constexpr const unsigned char* data() const noexcept { return first; }
    constexpr size_t size() const noexcept { return count; }
    constexpr bool empty() const noexcept { return count == 0; }
    constexpr const unsigned char* begin() const noexcept { return first; }
    constexpr const unsigned char* end() const noexcept { return first + count; }
    constexpr const unsigned char& operator[](size_t index) const { return first[index]; }
    // The bytes from `offset` on (`offset` at most size()).
    constexpr ByteView subspan(size_t offset) const { return {first + offset, count - offset}; }

  private:
    const unsigned char* first = nullptr;
    size_t count = 0;
};
#endif

// One received frame: byte 0 is its length, byte 1 its type, the rest its payload.
struct Frame {
    std::array<unsigned char, QUORVEL_MAX_FRAME> bytes{};
    size_t length = 0;

    ByteView Bytes() const { return {bytes.data(), length}; }
    // The type byte; 0 for a frame of length 1, which has none.
    unsigned char Type() const { return length >= 2 ? bytes[1] : 0; }
    ByteView Payload() const { return length >= 2 ? Bytes().subspan(2) : ByteView{}; }
};

// How a port stands (see quorvel_port_state).
struct PortState {
    bool present = true;   // false while the device has gone
    int32_t baudRate = 0;  // the port's current rate
    uint32_t changes = 0;  // goes up whenever the device goes or returns or the rate changes
    uint32_t losses = 0;   // times the device went away since the handle connected
    std::string reason;    // while gone: why, in the system's words
};

// How a port cuts what its device sends into frames (see quorvel_framing): Frames, the
// default; Lines, a frame of type QUORVEL_LINE per text line (a long one in pieces of type
// QUORVEL_LINE_PIECE before it); Bytes, frames of type QUORVEL_CHUNK of the bytes as they came.
// In Lines and Bytes the payloads (from byte 2 on), one after the other, are the device's bytes.
enum class Framing : int32_t {
    Frames = QUORVEL_FRAMING_FRAMES,
    Lines = QUORVEL_FRAMING_LINES,
    Bytes = QUORVEL_FRAMING_BYTES,
};

// One connection to a port: a client handle of the server. While the port's device has gone,
// Read, ReadMany, Write and WriteBlock throw Error with QUORVEL_ERROR_DEVICE_GONE (frames
// queued before still come first); the same Port goes on once it is back.
class Port {
  public:
    Port(Port&& other) noexcept
        : client(std::exchange(other.client, nullptr)), handle(other.handle), mode(other.mode) {}
    Port& operator=(Port&& other) noexcept {
        if (this != &other) {
            Release();
            client = std::exchange(other.client, nullptr);
            handle = other.handle;
            mode = other.mode;
        }
        return *this;
    }
    Port(const Port&) = delete;
    Port& operator=(const Port&) = delete;
    // Disconnects; a failure (such as a server that has gone) is ignored here.
    ~Port() { Release(); }

    int32_t Handle() const { return handle; }
    bool Connected() const { return client != nullptr; }
    // The framing mode of its port, as connected.
    Framing Mode() const { return mode; }

    // Disconnects now and reports the outcome; the Port is unusable afterwards.
    void Disconnect() { Check(quorvel_disconnect(std::exchange(client, nullptr), handle)); }

    void Write(ByteView bytes) { Check(quorvel_write(client, handle, bytes.data(), bytes.size())); }
    void Write(std::initializer_list<unsigned char> bytes) {
        Write(ByteView(bytes.begin(), bytes.size()));
    }

    // The next frame, or nothing when none began within `timeout` seconds.
    std::optional<Frame> Read(float timeout) {
        Frame frame;
        int received = 0;
        Check(quorvel_read(client, handle, timeout, frame.bytes.data(), frame.bytes.size(),
                           &frame.length, &received));
        if (received == 0) return std::nullopt;
        return frame;
    }

    // The frames waiting, oldest first, at most `maxFrames` of them; never waits.
    std::vector<Frame> ReadMany(size_t maxFrames = kMostFrames) {
        std::vector<unsigned char> buffer(kReadManyBuffer);
        std::vector<Frame> frames;
        while (frames.size() < maxFrames) {
            size_t count = 0;
            size_t size = 0;
            Check(quorvel_read_many(client, handle, buffer.data(), buffer.size(),
                                    maxFrames - frames.size(), &count, &size));
            for (size_t at = 0; at < size;) {
                Frame& frame = frames.emplace_back();
                frame.length = buffer[at];
                std::copy_n(buffer.begin() + static_cast<std::ptrdiff_t>(at), frame.length,
                            frame.bytes.begin());
                at += frame.length;
            }
            // Room was left for more: nothing more was waiting.
            if (count == 0 || size + QUORVEL_MAX_FRAME <= buffer.size()) break;
        }
        return frames;
    }

    void WriteBlock(uint32_t head, ByteView data, uint32_t tail) {
        Check(quorvel_write_block(client, handle, head, data.data(), data.size(), tail));
    }

    // True when the device answered within about `timeout` seconds.
    bool Probe(float timeout) {
        int answered = 0;
        Check(quorvel_probe(client, handle, timeout, &answered));
        return answered != 0;
    }

    // Ends a Read of this Port asleep in another thread at once, with nothing; when none sleeps,
    // the next Read that would sleep ends so (see quorvel_wake). The one call of a Port that
    // another thread may make while the Port is in use.
    void Wake() { Check(quorvel_wake(client, handle)); }

    // How the port stands now; asks the server only when it has signalled a change.
    PortState State() const {
        quorvel_port_info info{};
        Check(quorvel_port_state(client, handle, &info));
        return {info.present != 0, info.baud_rate, info.changes, info.losses, info.reason};
    }

    // True when the connection has a lane of its own in the server (see quorvel_has_lane).
    bool HasLane() const { return quorvel_has_lane(client, handle) == 1; }

  private:
    friend class Connection;
    static constexpr size_t kReadManyBuffer = QUORVEL_MAX_BLOCK;
    // As many as a client's queue holds.
    static constexpr size_t kMostFrames = 65536;

    Port(quorvel_client* owner, int32_t clientHandle, Framing framing)
        : client(owner), handle(clientHandle), mode(framing) {}
    void Release() noexcept {
        if (client != nullptr) quorvel_disconnect(std::exchange(client, nullptr), handle);
    }

    quorvel_client* client;
    int32_t handle;
    Framing mode;
};

// The way to the server.
class Connection {
  public:
    // Opens the way to the running server; throws Error (QUORVEL_ERROR_NO_SERVER) without one.
    Connection() { Check(quorvel_open(&client)); }
    // Takes over a client opened by other means.
    explicit Connection(quorvel_client* opened) noexcept : client(opened) {}
    Connection(Connection&& other) noexcept : client(std::exchange(other.client, nullptr)) {}
    Connection& operator=(Connection&& other) noexcept {
        if (this != &other) {
            quorvel_close(client);
            client = std::exchange(other.client, nullptr);
        }
        return *this;
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() { quorvel_close(client); }

    static bool ServerRunning() { return quorvel_server_running() != 0; }

    // The running server's statistics (see quorvel_statistics); throws Error without a server.
    // Needs no Connection.
    static quorvel_statistics_snapshot Statistics() {
        quorvel_statistics_snapshot snapshot{};
        snapshot.size = sizeof snapshot;
        Check(quorvel_statistics(&snapshot));
        return snapshot;
    }

    quorvel_client* Get() const { return client; }

    // Connects to the port `portName` at `baudRate` bits per second, in `framing` (a port open
    // in another mode, or an older server asked for another mode than Frames, refuses with
    // QUORVEL_REASON_FRAMING_MISMATCH); a failure says why (see Error::Reason).
    Port Connect(const std::string& portName, int32_t baudRate, Framing framing = Framing::Frames) {
        int32_t handle = -1;
        quorvel_connect_failure why{};
        quorvel_connect_options options{};
        options.size = sizeof options;
        options.framing = static_cast<int32_t>(framing);
        const quorvel_error error =
            quorvel_connect_with(client, portName.c_str(), baudRate, &options, &handle, &why);
        if (error == QUORVEL_ERROR_CONNECT_FAILED) throw Error(error, why);
        Check(error);
        return Port(client, handle, framing);
    }

  private:
    quorvel_client* client = nullptr;
};

}  // namespace quorvel
