#include "ipc/shared_memory.h"

#include "base/exception.h"

namespace lib {

SharedMemory::SharedMemory(const char* name, uint32_t viewSize)
    : data(nullptr), size(viewSize), mapping(nullptr) {
    bool alreadyExists = false;
    mapping = platform::CreateMappingObject(name, viewSize, &alreadyExists);
    if (mapping == nullptr) throw exception("Failed to create shared memory.");
    if (alreadyExists) {
        // Somebody else's block (a client may keep the block of a server that has ended): it
        // is neither reused nor touched.
        platform::CloseHandle(mapping);
        throw exception("Shared memory object already exists.");
    }

    data = static_cast<unsigned char*>(platform::MapView(mapping, viewSize));
    if (data == nullptr) {
        platform::CloseHandle(mapping);
        throw exception("Failed to map shared memory. (1)");
    }
}

SharedMemory::~SharedMemory() {
    platform::UnmapView(data);
    platform::CloseHandle(mapping);
}

}  // namespace lib
