#include "ipc/shared_memory.h"

#include "base/exception.h"

namespace lib {

SharedMemory::SharedMemory(const char* name, uint32_t viewSize, bool* taken)
    : data(nullptr), size(viewSize) {
    bool alreadyExists = false;
    mapping.Reset(platform::CreateMappingObject(name, viewSize, &alreadyExists));
    // Somebody else's block (a client may keep the block of a server that has ended): it is
    // neither reused nor touched. Where the caller asks, an object of another kind under the
    // name counts as taken too.
    if (taken != nullptr && (!mapping || alreadyExists)) {
        *taken = true;
        mapping.Reset();
        return;
    }
    if (!mapping) throw exception("Failed to create shared memory.");
    if (alreadyExists) throw exception("Shared memory object already exists.");

    data = static_cast<unsigned char*>(platform::MapView(mapping.Get(), viewSize));
    if (data == nullptr) throw exception("Failed to map shared memory. (1)");
}

OwningPtr<SharedMemory> SharedMemory::CreateIfFree(const char* name, uint32_t viewSize) {
    bool taken = false;
    OwningPtr<SharedMemory> memory(new SharedMemory(name, viewSize, &taken));
    if (taken) return OwningPtr<SharedMemory>();
    return memory;
}

SharedMemory::~SharedMemory() {
    if (data != nullptr) platform::UnmapView(data);
}

}  // namespace lib
