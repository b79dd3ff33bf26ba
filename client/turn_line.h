#pragma once
// The client's side of the turn line of a server's frames block (wire/frames_block.h, the section
// TurnLineWords): the order in which client processes make their calls.
//
// Where the system's mutexes hand a released mutex over to the next waiter (Windows, Wine), the
// call token itself keeps callers in order and the line is not used. Elsewhere (Linux) the token
// goes to whoever takes it first, often the process that has just let go of it: there a call
// first waits for its turn here.
//
// One TurnLine is one channel's place in the line: it holds at most one turn, which may cover
// several calls. It is not made for threads: its channel uses it under its own lock.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "client/clock.h"
#include "client/frames_mapping.h"
#include "platform/kernel.h"
#include "wire/frames_block.h"

namespace client {

class TurnLine {
  public:
    // The turn line of the server `serverName` in its block `block`; null when its events are
    // not there.
    static std::unique_ptr<TurnLine> Open(const std::string& serverName,
                                          std::shared_ptr<FramesMapping> block);
    TurnLine(const TurnLine&) = delete;
    TurnLine& operator=(const TurnLine&) = delete;

    // Before a call: the turn held from the previous call serves while it lasts (nobody has
    // passed it over) and its quantum has time left; otherwise it ends, and a new ticket is
    // drawn and its turn waited for.
    void BeforeCall();
    // After a call, which ended at `end`. A caller that calls in a loop (`looping`: this call
    // came right after its previous one) keeps its turn for its next call while others wait and
    // the quantum lasts: it then makes a millisecond of calls per turn instead of one process
    // switch per call. Any other call ends the turn: at once when nobody waits, which costs
    // nothing, and so as not to keep the others waiting when no next call comes.
    void AfterCall(bool looping, TimePoint end);
    // Ends the turn held, if any: the caller is about to sleep, or lets go of the server.
    void End();

    // For a child made by fork: the objects and the turn are the parent's; they are let go of
    // untouched.
    void Abandon();

  private:
    struct Turn {
        uint32_t ticket;
        TimePoint since;  // when it began
    };

    explicit TurnLine(std::shared_ptr<FramesMapping> block);

    // Draws a ticket and waits for its turn; returns the ticket.
    uint32_t Take();
    // Waits until the turns before `mine` have ended, or no turn end has brought it closer for
    // the patience (see frames_block.h); then it is `mine`'s turn.
    void WaitForTurn(uint32_t mine);
    // Ends the turn of `ticket` and wakes the holder of the next one.
    void EndTurn(uint32_t ticket);
    // True while the turn of `ticket` lasts (nobody has ended it or passed it over).
    bool Serving(uint32_t ticket) const;
    // True when a ticket after `ticket` has been drawn: someone waits for a turn.
    bool OthersWaiting(uint32_t ticket) const;

    const std::shared_ptr<FramesMapping> mapping;
    lib::TurnLineWords& words;
    platform::UniqueHandle events[lib::kTurnEvents];
    std::optional<Turn> held;
};

}  // namespace client
