#pragma once
// What a client tells the outside: a frame entered its queue (the server raises the client's
// "frames waiting" signal, on which client processes sleep until they have something to read),
// or its write ended (the "write ended" signal, on which a writer sleeps), or its port's state
// changed (a notice: the device went or came back, the rate changed).

#include <cstdint>

class QueueSignal {
  public:
    // A frame has just been put into the queue, or the write has just ended. Must not throw.
    virtual void Raise() = 0;
    // The client's port changed state: its notice count is now `count`. Must not throw. Only
    // the frames signal tells of it; by default nothing.
    virtual void Notice(uint32_t /*count*/) {}

  protected:
    ~QueueSignal() = default;
};
