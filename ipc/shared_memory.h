#pragma once
// A named file mapping and its view, shared with the client processes. The view starts with a
// 32-bit word holding the usable size S; the S usable bytes follow it.

#include <cstdint>

#include "platform/kernel.h"

namespace lib {

class SharedMemory {
  public:
    // Creates a fresh mapping of S + 4 bytes and maps it. Never attaches to a mapping that exists
    // already: that throws "Shared memory object already exists.".
    SharedMemory(const char* name, uint32_t size);
    ~SharedMemory();
    SharedMemory(const SharedMemory&) = delete;
    SharedMemory& operator=(const SharedMemory&) = delete;

    // The first usable byte: the view + 4.
    unsigned char* Data() const { return data; }
    uint32_t Size() const { return size; }

  private:
    unsigned char* data;
    uint32_t size;
    platform::Handle mapping;
};

}  // namespace lib
