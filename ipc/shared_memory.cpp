#include "ipc/shared_memory.h"

#include "base/exception.h"

namespace lib {

SharedMemory::SharedMemory(const char* name, uint32_t viewSize) : data(nullptr), size(viewSize) {
    bool alreadyExists = false;
    mapping.Reset(platform::CreateMappingObject(name, viewSize, &alreadyExists));
    if (!mapping) throw exception("Failed to create shared memory.");
    // Somebody else's block (a client may keep the block of a server that has ended): it is
    // neither reused nor touched.
    if (alreadyExists) throw exception("Shared memory object already exists.");

    data = static_cast<unsigned char*>(platform::MapView(mapping.Get(), viewSize));
    if (data == nullptr) throw exception("Failed to map shared memory. (1)");
}

SharedMemory::~SharedMemory() {
    platform::UnmapView(data);
}

}  // namespace lib
