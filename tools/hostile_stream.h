#pragma once
// Devices that do not send length-prefixed frames, or send them at the limit of what the framing
// allows: what the tests and the benchmarks stream into a port to show that nobody else waits
// for it. Each is a byte stream with the time at which every byte is due, as the device would
// put it on the line.

#include <cstdint>
#include <string>

namespace hostile {

enum class Kind {
    kNmeaText,    // NMEA sentences, 5 lines a second, each at the line's pace
    kRandom,      // random bytes at the line's pace
    kOnes,        // 0xFF at the line's pace: a stream of 255-byte frames
    kSlowBytes,   // one byte every (inter-byte time-out - 1 ms): frames that are always cut
    kLongFrames,  // 255-byte frames back to back at the line's pace
    kWrongRate,   // the simulator's 3-byte frames sent at 115200 bit/s, read by a line at `rate`
};

struct Device {
    const char* name;  // for tables and test names
    Kind kind;
    int32_t rate;  // bit/s of the line, which the port's clients connect at
    // kSlowBytes: microseconds between two bytes.
    uint64_t periodUs;
};

// The inter-byte time-outs (whole milliseconds, as the server waits them) less 1 ms: 44192 ms at
// 110 bit/s, 480 ms at 9600 bit/s.
inline constexpr Device kDevices[] = {
    {"NmeaText9600", Kind::kNmeaText, 9600, 0},
    {"RandomBytes115200", Kind::kRandom, 115200, 0},
    {"Ones256000", Kind::kOnes, 256000, 0},
    {"SlowBytes110", Kind::kSlowBytes, 110, 44191000},
    {"SlowBytes9600", Kind::kSlowBytes, 9600, 479000},
    {"LongFrames110", Kind::kLongFrames, 110, 0},
    {"Simulator115200ReadAt9600", Kind::kWrongRate, 9600, 0},
};

inline const std::string kNmeaLine =
    "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47\r\n";
inline constexpr uint64_t kNmeaLinePeriodUs = 200000;
inline constexpr unsigned char kLongFrameType = 0x0D;  // always delivered

// The 255-byte frame of kLongFrames: length, type, then 253 bytes counting up from 0.
inline std::string LongFrame() {
    std::string frame(255, '\0');
    frame[0] = static_cast<char>(0xFF);
    frame[1] = static_cast<char>(kLongFrameType);
    for (size_t i = 2; i < frame.size(); ++i) frame[i] = static_cast<char>(i - 2);
    return frame;
}

// The bytes of one device, in order, each with the time it is due. `speedup` divides every time
// (the tests squeeze a 23 s frame into a few seconds; a port's time-outs do not change with it).
class Stream {
  public:
    explicit Stream(const Device& of, double faster = 1.0)
        : device(of), speedup(faster), longFrame(LongFrame()) {}

    // Microseconds after the start at which the next byte is due.
    uint64_t NextDueUs() {
        Prepare();
        return static_cast<uint64_t>(static_cast<double>(dueUs) / speedup);
    }
    // The next byte; the one after it is due at NextDueUs.
    unsigned char Next() {
        Prepare();
        prepared = false;
        ++index;
        return value;
    }

  private:
    // Microseconds one character (start bit, 8 data bits, stop bit) takes at `rate`.
    static double CharacterUs(int32_t rate) { return 10e6 / rate; }

    void Prepare() {
        if (prepared) return;
        prepared = true;
        const double characterUs = CharacterUs(device.rate);
        switch (device.kind) {
            case Kind::kNmeaText: {
                const uint64_t line = index / kNmeaLine.size();
                const uint64_t column = index % kNmeaLine.size();
                dueUs = line * kNmeaLinePeriodUs +
                        static_cast<uint64_t>(static_cast<double>(column) * characterUs);
                value = static_cast<unsigned char>(kNmeaLine[column]);
                return;
            }
            case Kind::kRandom:
                // xorshift64: the same bytes every run.
                random ^= random << 13;
                random ^= random >> 7;
                random ^= random << 17;
                value = static_cast<unsigned char>(random >> 24);
                break;
            case Kind::kOnes:
                value = 0xFF;
                break;
            case Kind::kSlowBytes:
                dueUs = index * device.periodUs;
                value = 0x41;  // a 65-byte frame: never completes at this pace
                return;
            case Kind::kLongFrames:
                value = static_cast<unsigned char>(longFrame[index % longFrame.size()]);
                break;
            case Kind::kWrongRate:
                NextMisreadByte();
                return;
        }
        dueUs = static_cast<uint64_t>(static_cast<double>(index) * characterUs);
    }

    // The line of a sender at kSenderRate that sends the simulator's frames (3 bytes: length,
    // type 0x21, a counter) back to back: its level `bit` sender bit times after the start.
    static constexpr int32_t kSenderRate = 115200;
    static int LineLevel(uint64_t bit) {
        const uint64_t character = bit / 10;
        const uint64_t position = bit % 10;
        if (position == 0) return 0;  // start bit
        if (position == 9) return 1;  // stop bit
        const uint64_t frame = character / 3;
        const unsigned char bytes[3] = {0x03, 0x21, static_cast<unsigned char>(frame)};
        return (bytes[character % 3] >> (position - 1)) & 1;
    }

    // What a receiver at the line's rate makes of that line: it waits for a start bit, samples
    // 8 data bits and the stop bit in the middle of its own bit times, and reads a character
    // whose stop bit is missing (a framing error) as 0, as a raw terminal does.
    void NextMisreadByte() {
        const double senderBitUs = 1e6 / kSenderRate;
        const double bitUs = 1e6 / device.rate;
        auto level = [&](double us) { return LineLevel(static_cast<uint64_t>(us / senderBitUs)); };
        while (level(lineUs) != 0) lineUs += senderBitUs;
        unsigned byte = 0;
        for (int bit = 0; bit < 8; ++bit) {
            byte |= static_cast<unsigned>(level(lineUs + (1.5 + bit) * bitUs)) << bit;
        }
        const bool framed = level(lineUs + 9.5 * bitUs) == 1;
        value = framed ? static_cast<unsigned char>(byte) : 0;
        dueUs = static_cast<uint64_t>(lineUs + 10 * bitUs);
        lineUs += 9.5 * bitUs;  // the receiver looks for the next start bit from its stop bit
    }

    const Device& device;
    double speedup;
    std::string longFrame;
    bool prepared = false;
    uint64_t index = 0;
    uint64_t dueUs = 0;
    unsigned char value = 0;
    uint64_t random = 0x9E3779B97F4A7C15ull;
    double lineUs = 0.0;
};

}  // namespace hostile
