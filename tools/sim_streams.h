#pragma once
// The generated streams of quorvel-sim that are not frames: NMEA-0183 sentences and random
// bytes. Both are fixed by their counter or seed, so that a test can make the same stream again
// and compare.

#include <cstdint>
#include <cstdio>
#include <string>

namespace tools {

// Sentence `counter` (from 0) of the simulator's NMEA stream, with its checksum and CR LF: a
// $GPGGA for an even counter, a $GPRMC for an odd one. The time field counts the sentences:
// sentence N is at N seconds after midnight (modulo a day), its hundredths N / 86400 modulo 100,
// so that the order can be checked for 8,640,000 sentences.
inline std::string NmeaSentence(uint64_t counter) {
    const unsigned seconds = static_cast<unsigned>(counter % 86400);
    const unsigned hundredths = static_cast<unsigned>(counter / 86400 % 100);
    char time[16];
    std::snprintf(time, sizeof time, "%02u%02u%02u.%02u", seconds / 3600, seconds / 60 % 60,
                  seconds % 60, hundredths);
    const std::string body =
        counter % 2 == 0
            ? std::string("GPGGA,") + time + ",4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,"
            : std::string("GPRMC,") + time + ",A,4807.038,N,01131.000,E,022.4,084.4,040127,003.1,W";
    unsigned checksum = 0;
    for (const char c : body) checksum ^= static_cast<unsigned char>(c);
    char tail[8];
    std::snprintf(tail, sizeof tail, "*%02X\r\n", checksum);
    return "$" + body + tail;
}

// The simulator's random bytes for a seed: the outputs of splitmix64 started at the seed, each
// as 8 bytes least significant first.
class RandomBytes {
  public:
    explicit RandomBytes(uint64_t seed) : state(seed) {}

    unsigned char Next() {
        if (used == 8) {
            state += 0x9E3779B97F4A7C15ull;
            uint64_t z = state;
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
            word = z ^ (z >> 31);
            used = 0;
        }
        return static_cast<unsigned char>(word >> (8 * used++));
    }

  private:
    uint64_t state;
    uint64_t word = 0;
    unsigned used = 8;
};

}  // namespace tools
