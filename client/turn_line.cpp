#include "client/turn_line.h"

#include <utility>

namespace client {
namespace {

// How long the holder of the next ticket watches for its turn before it sleeps: the turn before
// is a call under way, over within microseconds.
constexpr Microseconds kNextInLineSpin{20};

std::atomic_ref<uint32_t> Word(uint32_t& word) {
    return lib::SharedWord(word);
}

// How far the line has to move from the turn of `serving` before the turn of `mine`; 0 once it
// is reached, or passed over (by a waiter that lost patience): either way, `mine` goes ahead.
uint32_t Ahead(uint32_t mine, uint32_t serving) {
    const auto distance = static_cast<int32_t>(mine - serving);
    return distance > 0 ? static_cast<uint32_t>(distance) : 0u;
}

}  // namespace

std::unique_ptr<TurnLine> TurnLine::Open(const std::string& serverName,
                                         std::shared_ptr<FramesMapping> block) {
    std::unique_ptr<TurnLine> line(new TurnLine(std::move(block)));
    const std::string name = serverName + lib::kTurnSuffix;
    for (uint32_t turn = 0; turn < lib::kTurnEvents; ++turn) {
        line->events[turn].Reset(platform::OpenEventObject((name + std::to_string(turn)).c_str()));
        if (!line->events[turn]) return nullptr;
    }
    return line;
}

TurnLine::TurnLine(std::shared_ptr<FramesMapping> block)
    : mapping(std::move(block)), words(mapping->Block().turn) {}

void TurnLine::Abandon() {
    mapping->Abandon();
    for (platform::UniqueHandle& event : events) event.Release();
    held.reset();  // the parent's, which the parent ends
}

void TurnLine::BeforeCall() {
    if (platform::MutexesHandOverToWaiters()) return;
    if (held && Serving(held->ticket) && MonotonicClock::now() - held->since < lib::kTurnQuantum) {
        return;
    }
    End();
    const uint32_t ticket = Take();
    held = Turn{ticket, MonotonicClock::now()};
}

void TurnLine::AfterCall(bool looping, TimePoint end) {
    if (held &&
        (!looping || !OthersWaiting(held->ticket) || end - held->since >= lib::kTurnQuantum)) {
        End();
    }
}

void TurnLine::End() {
    if (held) EndTurn(held->ticket);
    held.reset();
}

uint32_t TurnLine::Take() {
    const uint32_t mine = Word(words.next).fetch_add(1, std::memory_order_seq_cst);
    WaitForTurn(mine);
    return mine;
}

void TurnLine::WaitForTurn(uint32_t mine) {
    auto serving = Word(words.serving);
    uint32_t closest = Ahead(mine, serving.load(std::memory_order_seq_cst));
    if (closest == 0) return;
    platform::Handle event = events[mine % lib::kTurnEvents].Get();
    // Patience runs from the start of the wait and from each turn end that brought this ticket
    // closer than it has ever been, within the longest line there can be. Any other change of
    // the words (a process writing garbage into them, over and over) leaves it running: garbage
    // delays a call by at most the patience, however often it is written.
    TimePoint progressAt = MonotonicClock::now();
    for (;;) {
        // Reset before the look: a turn that ends after the look sets the event after this.
        platform::ResetEvent(event);
        const uint32_t now = serving.load(std::memory_order_seq_cst);
        const uint32_t distance = Ahead(mine, now);
        if (distance == 0) return;
        const TimePoint clock = MonotonicClock::now();
        if (distance < closest) {
            closest = distance;
            if (distance <= lib::kTurnLineMax) progressAt = clock;
        }
        const auto waited = clock - progressAt;
        // The next in line waits out the quantum of a holder that keeps its turn; the others
        // wait for the line to move at all.
        const bool nextInLine = closest == 1;
        const std::chrono::milliseconds patience =
            nextInLine ? lib::kNextInLinePatience : lib::kTurnPatience;
        if (waited >= patience) {
            // The holder of turn `now` is gone or stuck, or the words are garbage: every turn
            // up to this one is passed.
            uint32_t expected = now;
            serving.compare_exchange_strong(expected, mine, std::memory_order_seq_cst);
            return;
        }
        // Next in line: the turn before is a call under way, over within microseconds; the
        // event is watched that long before the wait sleeps.
        platform::WaitForOne(event, WaitMilliseconds(patience - waited),
                             nextInLine ? SpinMicroseconds(kNextInLineSpin) : 0);
    }
}

bool TurnLine::Serving(uint32_t ticket) const {
    return Word(words.serving).load(std::memory_order_seq_cst) == ticket;
}

bool TurnLine::OthersWaiting(uint32_t ticket) const {
    return Word(words.next).load(std::memory_order_seq_cst) != ticket + 1;
}

void TurnLine::EndTurn(uint32_t ticket) {
    uint32_t expected = ticket;
    // Passed over meanwhile: the line has moved on without this turn.
    if (!Word(words.serving)
             .compare_exchange_strong(expected, ticket + 1, std::memory_order_seq_cst)) {
        return;
    }
    // Someone holds the next ticket (drawn before this look, or it sees the new turn itself).
    if (OthersWaiting(ticket)) platform::SetEvent(events[(ticket + 1) % lib::kTurnEvents].Get());
}

}  // namespace client
