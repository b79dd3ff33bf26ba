#include "net/telnet.h"

#include <cstring>
#include <initializer_list>

namespace net {

namespace {

// SET-CONTROL values (RFC 2217).
enum : unsigned char {
    kRequestFlow = 0,
    kNoFlow = 1,
    kRequestBreak = 4,
    kBreakOn = 5,
    kBreakOff = 6,
    kRequestDtr = 7,
    kDtrOn = 8,
    kDtrOff = 9,
    kRequestRts = 10,
    kRtsOn = 11,
    kRtsOff = 12,
    kRequestFlowIn = 13,
    kNoFlowIn = 14,
    kLastControl = 19,
};

// PURGE-DATA values.
enum : unsigned char { kPurgeReceive = 1, kPurgeTransmit = 2, kPurgeBoth = 3 };

const char kSignatureText[] = "Quorvel";

// Where an option's state is kept; -1 for the options this session refuses.
int OptionIndex(unsigned char option) {
    switch (option) {
        case kOptionBinary:
            return 0;
        case kOptionSuppressGoAhead:
            return 1;
        case kOptionComPort:
            return 2;
        default:
            return -1;
    }
}
constexpr int kBinaryIndex = 0, kSuppressGoAheadIndex = 1, kComPortIndex = 2;

}  // namespace

void AppendEscaped(std::span<const unsigned char> data, std::vector<unsigned char>& out) {
    for (unsigned char byte : data) {
        out.push_back(byte);
        if (byte == kIac) out.push_back(kIac);
    }
}

void TelnetSession::Send(std::initializer_list<unsigned char> bytes) {
    port.ToPeer(std::span<const unsigned char>(bytes.begin(), bytes.size()));
}

void TelnetSession::Start() {
    // We send binary data and never a go-ahead, and want the same from the peer; the COM port
    // option is the peer's to offer (it sends WILL), we ask for it too.
    for (const int index : {kBinaryIndex, kSuppressGoAheadIndex}) {
        us[index].requested = true;
        him[index].requested = true;
    }
    Send({kIac, kWill, kOptionBinary, kIac, kDo, kOptionBinary});
    Send({kIac, kWill, kOptionSuppressGoAhead, kIac, kDo, kOptionSuppressGoAhead});
    him[kComPortIndex].requested = true;
    Send({kIac, kDo, kOptionComPort});
}

void TelnetSession::FlushData() {
    if (data.empty()) return;
    port.ToDevice(data);
    data.clear();
}

void TelnetSession::Feed(std::span<const unsigned char> bytes) {
    for (unsigned char byte : bytes) {
        if (!failure.empty()) break;
        switch (state) {
            case State::Data:
                if (byte == kIac) {
                    state = State::Iac;
                } else {
                    data.push_back(byte);
                }
                break;
            case State::Iac:
                if (byte == kIac) {
                    data.push_back(byte);
                    state = State::Data;
                } else {
                    // Data before a command goes out before what the command does.
                    FlushData();
                    Command(byte);
                }
                break;
            case State::Option:
                Negotiate(verb, byte);
                state = State::Data;
                break;
            case State::Sub:
                if (byte == kIac) {
                    state = State::SubIac;
                } else {
                    AddToSub(byte);
                }
                break;
            case State::SubIac:
                if (byte == kIac) {
                    if (AddToSub(byte)) state = State::Sub;
                } else if (byte == kSe) {
                    Subnegotiation();
                    state = State::Data;
                } else {
                    // A subnegotiation cut off by another command: dropped, the command counts.
                    ++ignored;
                    Command(byte);
                }
                break;
        }
    }
    FlushData();
}

bool TelnetSession::AddToSub(unsigned char byte) {
    if (sub.size() == kMaxSubnegotiation) {
        failure = "a Telnet subnegotiation longer than any valid one";
        return false;
    }
    sub.push_back(byte);
    return true;
}

void TelnetSession::Command(unsigned char command) {
    state = State::Data;
    switch (command) {
        case kDo:
        case kDont:
        case kWill:
        case kWont:
            verb = command;
            state = State::Option;
            break;
        case kSb:
            sub.clear();
            state = State::Sub;
            break;
        default:
            // NOP, data mark, break, interrupt, go-ahead and the like mean nothing on a line
            // of frames; anything below SE is no command at all.
            if (command < kSe) ++ignored;
            break;
    }
}

void TelnetSession::Negotiate(unsigned char command, unsigned char option) {
    negotiated = true;
    const int index = OptionIndex(option);
    if (command == kDo || command == kDont) {
        if (index < 0) {
            if (command == kDo) Send({kIac, kWont, option});
            return;
        }
        Side& side = us[index];
        const bool wanted = command == kDo;
        if (side.requested) {
            // The answer to our own request: nothing to send back.
            side.requested = false;
            side.enabled = wanted;
        } else if (side.enabled != wanted) {
            side.enabled = wanted;
            Send({kIac, wanted ? kWill : kWont, option});
        }
    } else {
        if (index < 0) {
            if (command == kWill) Send({kIac, kDont, option});
            return;
        }
        Side& side = him[index];
        const bool offered = command == kWill;
        if (side.requested) {
            side.requested = false;
            side.enabled = offered;
        } else if (side.enabled != offered) {
            side.enabled = offered;
            Send({kIac, offered ? kDo : kDont, option});
        }
    }
}

void TelnetSession::Subnegotiation() {
    if (sub.size() < 2 || sub[0] != kOptionComPort) {
        ++ignored;
        return;
    }
    negotiated = true;
    ComPort(sub[1], std::span<const unsigned char>(sub).subspan(2));
}

void TelnetSession::Answer(unsigned char code, std::span<const unsigned char> value) {
    std::vector<unsigned char> out = {kIac, kSb, kOptionComPort,
                                      static_cast<unsigned char>(code + kServerOffset)};
    AppendEscaped(value, out);
    out.push_back(kIac);
    out.push_back(kSe);
    port.ToPeer(out);
}

unsigned char TelnetSession::Control(unsigned char value) {
    // No flow control, no break; DTR and RTS are kept as set but drive no line.
    switch (value) {
        case kRequestBreak:
        case kBreakOn:  // refused: the answer says it is off
        case kBreakOff:
            return kBreakOff;
        case kRequestDtr:
            return dtr ? kDtrOn : kDtrOff;
        case kDtrOn:
        case kDtrOff:
            dtr = value == kDtrOn;
            return value;
        case kRequestRts:
            return rts ? kRtsOn : kRtsOff;
        case kRtsOn:
        case kRtsOff:
            rts = value == kRtsOn;
            return value;
        case kRequestFlowIn:
        case kNoFlowIn:
        case 15:  // XON/XOFF inbound
        case 16:  // hardware inbound
        case 18:  // DTR inbound
            return kNoFlowIn;
        default:
            return kNoFlow;  // 0 to 3, 17 and 19: outbound flow control
    }
}

void TelnetSession::SetBaudRate(std::span<const unsigned char> value) {
    const uint32_t asked =
        uint32_t{value[0]} << 24 | uint32_t{value[1]} << 16 | uint32_t{value[2]} << 8 | value[3];
    const uint32_t rate = port.SetRate(asked);
    const unsigned char out[4] = {
        static_cast<unsigned char>(rate >> 24), static_cast<unsigned char>(rate >> 16),
        static_cast<unsigned char>(rate >> 8), static_cast<unsigned char>(rate)};
    Answer(kSetBaudRate, out);
}

std::vector<unsigned char> TelnetSession::CarrierNotice(bool carrier) const {
    const unsigned char mask = modemMask.load(std::memory_order_relaxed);
    if ((mask & (kModemCarrierDetect | kModemCarrierDetectChange)) == 0) return {};
    // Only the bits the peer asked for (never 0xFF: nothing to escape); no other line is set.
    const auto modem = static_cast<unsigned char>(
        ((carrier ? kModemCarrierDetect : 0) | kModemCarrierDetectChange) & mask);
    return {kIac, kSb, kOptionComPort, kNotifyModemState + kServerOffset, modem, kIac, kSe};
}

void TelnetSession::ComPort(unsigned char code, std::span<const unsigned char> value) {
    const auto one = [&](unsigned char answer) { Answer(code, std::span(&answer, 1)); };
    switch (code) {
        case kSignature:
            // Empty: the peer asks for ours. With text: the peer's own, nothing to answer.
            if (value.empty()) {
                Answer(code, std::span(reinterpret_cast<const unsigned char*>(kSignatureText),
                                       std::strlen(kSignatureText)));
            }
            return;
        case kSetBaudRate:
            if (value.size() == 4) return SetBaudRate(value);
            break;
        case kSetDataSize:
            if (value.size() == 1) return one(8);
            break;
        case kSetParity:
        case kSetStopSize:
            if (value.size() == 1) return one(1);  // no parity; one stop bit
            break;
        case kSetControl:
            if (value.size() == 1 && value[0] <= kLastControl) return one(Control(value[0]));
            break;
        case kNotifyLineState:
            // A poll of the line state: no line errors.
            if (value.size() <= 1) return one(0);
            break;
        case kNotifyModemState:
            // A poll of the modem state: carrier detect while the device is there, no other line.
            if (value.size() <= 1) return one(port.CarrierDetect() ? kModemCarrierDetect : 0);
            break;
        case kFlowControlSuspend:
        case kFlowControlResume:
            if (value.empty()) {
                port.Suspend(code == kFlowControlSuspend);
                return;
            }
            break;
        case kSetLineStateMask:
            if (value.size() == 1) return one(value[0]);
            break;
        case kSetModemStateMask:
            if (value.size() == 1) {
                modemMask.store(value[0], std::memory_order_relaxed);
                return one(value[0]);
            }
            break;
        case kPurgeData:
            if (value.size() == 1 && value[0] >= kPurgeReceive && value[0] <= kPurgeBoth) {
                // Bytes for the device go out as they come: nothing waits to be purged there.
                if (value[0] != kPurgeTransmit) port.PurgeReceived();
                return one(value[0]);
            }
            break;
        default:
            break;
    }
    ++ignored;
}

}  // namespace net
