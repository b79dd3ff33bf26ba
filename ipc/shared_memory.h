#pragma once
// A named file mapping and its view, shared with the client processes. What the bytes mean is
// the business of its user (the call server lays a call block over them).

#include <cstdint>

#include "platform/kernel.h"

namespace lib {

class SharedMemory {
  public:
    // Creates a fresh mapping of `size` bytes, zero-filled, and maps all of it. Never attaches
    // to a mapping that exists already: that throws "Shared memory object already exists.".
    SharedMemory(const char* name, uint32_t size);
    ~SharedMemory();
    SharedMemory(const SharedMemory&) = delete;
    SharedMemory& operator=(const SharedMemory&) = delete;

    // The first byte of the view.
    unsigned char* Data() const { return data; }
    uint32_t Size() const { return size; }

  private:
    unsigned char* data;
    uint32_t size;
    platform::UniqueHandle mapping;
};

}  // namespace lib
