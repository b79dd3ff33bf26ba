#pragma once
// A named file mapping and its view, shared with the client processes. What the bytes mean is
// the business of its user (the call server lays a call block over them).

#include <cstdint>

#include "base/owning_ptr.h"
#include "platform/kernel.h"

namespace lib {

class SharedMemory {
  public:
    // Creates a fresh mapping of `viewSize` bytes, zero-filled, and maps all of it. Never attaches
    // to a mapping that exists already: that throws "Shared memory object already exists.".
    SharedMemory(const char* name, uint32_t viewSize) : SharedMemory(name, viewSize, nullptr) {}
    // The same, except that a name that is taken (a mapping of that name exists already, or an
    // object of another kind) gives an empty holder instead of an exception.
    static OwningPtr<SharedMemory> CreateIfFree(const char* name, uint32_t viewSize);
    ~SharedMemory();
    SharedMemory(const SharedMemory&) = delete;
    SharedMemory& operator=(const SharedMemory&) = delete;

    // The first byte of the view.
    unsigned char* Data() const { return data; }
    uint32_t Size() const { return size; }

  private:
    // With `taken` set, a name that is taken sets *taken and leaves the object empty.
    SharedMemory(const char* name, uint32_t viewSize, bool* taken);

    unsigned char* data;
    uint32_t size;
    platform::UniqueHandle mapping;
};

}  // namespace lib
