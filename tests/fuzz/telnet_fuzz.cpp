// The fuzz target over the Telnet session of quorvel-net: arbitrary bytes from a peer, fed
// whole and fed in pieces. Both ways must ask the port for the same things in the same order
// (a sequence split between two reads from the socket means what it means whole), and the
// sanitizers watch every access.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "net/telnet.h"

namespace {

// Records every request as a tagged byte string.
class RecordingPort : public net::TelnetPort {
  public:
    std::vector<unsigned char> device;  // every byte for the device, joined
    std::vector<unsigned char> log;     // the peer's bytes and the requests, in order

    void ToDevice(std::span<const unsigned char> data) override {
        device.insert(device.end(), data.begin(), data.end());
    }
    void ToPeer(std::span<const unsigned char> bytes) override {
        log.push_back('P');
        log.insert(log.end(), bytes.begin(), bytes.end());
    }
    uint32_t SetRate(uint32_t rate) override {
        log.push_back('R');
        for (int shift = 24; shift >= 0; shift -= 8) log.push_back(uint8_t(rate >> shift));
        return rate == 0 ? 9600 : rate;
    }
    void PurgeReceived() override { log.push_back('U'); }
    void Suspend(bool suspended) override { log.push_back(suspended ? 'S' : 'C'); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const unsigned char> input(data, size);

    RecordingPort whole;
    net::TelnetSession wholeSession(whole);
    wholeSession.Start();
    wholeSession.Feed(input);

    // Pieces of 1 to 8 bytes, their lengths taken from the input itself.
    RecordingPort pieces;
    net::TelnetSession piecesSession(pieces);
    piecesSession.Start();
    for (size_t at = 0; at < size;) {
        const size_t length = std::min<size_t>(size - at, 1 + data[at] % 8);
        piecesSession.Feed(input.subspan(at, length));
        at += length;
    }

    if (whole.device != pieces.device || whole.log != pieces.log ||
        wholeSession.Failure() != piecesSession.Failure() ||
        wholeSession.Ignored() != piecesSession.Ignored()) {
        std::abort();
    }
    // Every byte for the device came in as at least one byte from the peer.
    if (whole.device.size() > size) std::abort();
    return 0;
}
