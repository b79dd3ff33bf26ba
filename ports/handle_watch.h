#pragma once
// What an open port needs of the main loop's wait set: its read and write events join the set
// while the port is open, so that completed I/O ends the loop's idle wait at once.

#include "platform/kernel.h"

class HandleWatch {
  public:
    // Adds the handle; throws `exception` when the set is full.
    virtual void Watch(platform::Handle handle) = 0;
    // Takes the handle out again.
    virtual void Unwatch(platform::Handle handle) = 0;

  protected:
    ~HandleWatch() = default;
};
