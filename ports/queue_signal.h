#pragma once
// What a client tells the outside: a frame entered its queue (the server raises the client's
// "frames waiting" signal, on which client processes sleep until they have something to read),
// or its write ended (the "write ended" signal, on which a writer sleeps).

class QueueSignal {
  public:
    // A frame has just been put into the queue, or the write has just ended. Must not throw.
    virtual void Raise() = 0;

  protected:
    ~QueueSignal() = default;
};
