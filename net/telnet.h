#pragma once
// The Telnet side of one network connection (RFC 854 with the COM port option of RFC 2217), as
// a pure state machine: bytes from the peer go in through Feed, and what they ask for comes out
// through the TelnetPort it was given. No sockets, no threads, no clock: a fuzz target and the
// unit tests drive it directly.
//
// The session negotiates BINARY and SUPPRESS-GO-AHEAD both ways and the COM port option, and
// refuses every other option (DONT, WONT). The stream is binary whatever the peer negotiates: no
// CR NUL translation. Inside data and subnegotiations IAC IAC stands for one 0xFF byte.
//
// Input that means nothing (a command byte no Telnet defines, IAC followed by anything but SE or
// IAC inside a subnegotiation, a subnegotiation of another option, an unknown COM port
// subcommand or one with a payload of the wrong size) is ignored and counted in Ignored(). A
// subnegotiation longer than any valid one ends the session: Failure() says why, and nothing of
// it reaches the port.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace net {

// What a session asks of the port behind it. Called only from within Feed and Start.
class TelnetPort {
  public:
    virtual ~TelnetPort() = default;
    // Data bytes for the device, unescaped, in order.
    virtual void ToDevice(std::span<const unsigned char> data) = 0;
    // Telnet bytes for the peer, already encoded.
    virtual void ToPeer(std::span<const unsigned char> bytes) = 0;
    // Asks for the line rate `rate` (0: only asks which is in use); returns the rate in use
    // afterwards, which the peer is told.
    virtual uint32_t SetRate(uint32_t rate) = 0;
    // Drops every byte from the device that has not been sent to the peer yet.
    virtual void PurgeReceived() = 0;
    // Stops (true) or resumes (false) sending bytes from the device to the peer.
    virtual void Suspend(bool suspended) = 0;
    // True while the port's device is there: the modem state's carrier detect (DCD) bit.
    virtual bool CarrierDetect() { return true; }
};

// Telnet command and option bytes.
enum : unsigned char {
    kIac = 255,
    kDont = 254,
    kDo = 253,
    kWont = 252,
    kWill = 251,
    kSb = 250,
    kSe = 240,
    kOptionBinary = 0,
    kOptionSuppressGoAhead = 3,
    kOptionComPort = 44,
};

// COM port subcommands from the client; the server answers with the same code plus 100.
enum : unsigned char {
    kSignature = 0,
    kSetBaudRate = 1,
    kSetDataSize = 2,
    kSetParity = 3,
    kSetStopSize = 4,
    kSetControl = 5,
    kNotifyLineState = 6,
    kNotifyModemState = 7,
    kFlowControlSuspend = 8,
    kFlowControlResume = 9,
    kSetLineStateMask = 10,
    kSetModemStateMask = 11,
    kPurgeData = 12,
    kServerOffset = 100,
};

// NOTIFY-MODEMSTATE bits: carrier detect (receive line signal detect), and its change.
enum : unsigned char { kModemCarrierDetect = 0x80, kModemCarrierDetectChange = 0x08 };

// The longest subnegotiation accepted, option byte included: a COM port subcommand with a
// signature text of up to 64 characters.
constexpr size_t kMaxSubnegotiation = 2 + 64;

// Appends `data` to `out` with every 0xFF byte doubled, as Telnet data must be sent.
void AppendEscaped(std::span<const unsigned char> data, std::vector<unsigned char>& out);

class TelnetSession {
  public:
    explicit TelnetSession(TelnetPort& target) : port(target) {}

    // Sends the opening negotiation to the peer.
    void Start();
    // Takes bytes received from the peer. Does nothing once Failure() is set.
    void Feed(std::span<const unsigned char> bytes);

    // Why the session cannot go on (empty while it can): the connection should be closed.
    const std::string& Failure() const { return failure; }
    // True once the peer has taken part in Telnet: it has negotiated an option (answered one of
    // the offers Start sends, or made its own) or sent a COM port subnegotiation. A raw TCP
    // client, which only sends data, never does.
    bool Negotiated() const { return negotiated; }
    // How many meaningless sequences were ignored so far.
    uint64_t Ignored() const { return ignored; }

    // The NOTIFY-MODEMSTATE that tells the peer that carrier detect has changed to `carrier`
    // (the device has gone, or is back), as far as the peer's SET-MODEMSTATE-MASK lets it see
    // the change; empty when it does not. May be called from any thread, beside Feed: the
    // caller sends it.
    std::vector<unsigned char> CarrierNotice(bool carrier) const;

  private:
    enum class State { Data, Iac, Option, Sub, SubIac };
    // Per option and direction: enabled, and whether our own request awaits its answer.
    struct Side {
        bool enabled = false;
        bool requested = false;
    };

    void Command(unsigned char command);
    void Negotiate(unsigned char verb, unsigned char option);
    void Subnegotiation();
    void ComPort(unsigned char code, std::span<const unsigned char> value);
    // SET-BAUDRATE with its 4 bytes (most significant first): the rate asked of the port, the
    // rate in use afterwards told to the peer.
    void SetBaudRate(std::span<const unsigned char> value);
    unsigned char Control(unsigned char value);
    void Send(std::initializer_list<unsigned char> bytes);
    void Answer(unsigned char code, std::span<const unsigned char> value);
    void FlushData();
    // Adds a byte to the subnegotiation being read; false (and the session fails) when it
    // would be longer than any valid one.
    bool AddToSub(unsigned char byte);

    TelnetPort& port;
    State state = State::Data;
    unsigned char verb = 0;
    std::vector<unsigned char> data;  // data bytes of the current Feed, not yet passed on
    std::vector<unsigned char> sub;   // the subnegotiation being read
    Side us[3], him[3];               // by OptionIndex: BINARY, SUPPRESS-GO-AHEAD, COM port
    bool dtr = true, rts = true;      // as the peer last set them; they drive nothing
    // The peer's SET-MODEMSTATE-MASK: the modem state bits it is told of when they change.
    std::atomic<unsigned char> modemMask{0xFF};
    std::string failure;
    uint64_t ignored = 0;
    bool negotiated = false;
};

}  // namespace net
