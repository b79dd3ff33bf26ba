#pragma once
// What a client's queue tells the outside when a frame enters it: the server raises the
// client's "frames waiting" signal, on which client processes sleep until they have something
// to read.

class QueueSignal {
  public:
    // A frame has just been put into the queue. Must not throw.
    virtual void Raise() = 0;

  protected:
    ~QueueSignal() = default;
};
