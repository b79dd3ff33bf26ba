#include "ipc/shared_memory.h"

#include <bit>
#include <cstring>

#include "ipc/exception.h"

namespace lib {

namespace {
constexpr uint32_t kSizeWord = sizeof(uint32_t);
// The size word is little-endian, as the clients read it; it is stored in native order.
static_assert(std::endian::native == std::endian::little);
}  // namespace

SharedMemory::SharedMemory(const char* name, uint32_t usableSize)
    : data(nullptr), size(usableSize), mapping(nullptr) {
    if (usableSize > UINT32_MAX - kSizeWord) throw exception("Failed to create shared memory.");
    const uint32_t viewSize = usableSize + kSizeWord;

    bool alreadyExists = false;
    mapping = platform::CreateMappingObject(name, viewSize, &alreadyExists);
    if (mapping == nullptr) throw exception("Failed to create shared memory.");
    if (alreadyExists) {
        // Somebody else's block (a client may keep the block of a server that has ended): it
        // is neither reused nor touched.
        platform::CloseHandle(mapping);
        throw exception("Shared memory object already exists.");
    }

    void* view = platform::MapView(mapping, viewSize);
    if (view == nullptr) {
        platform::CloseHandle(mapping);
        throw exception("Failed to map shared memory. (1)");
    }
    std::memcpy(view, &usableSize, kSizeWord);
    data = static_cast<unsigned char*>(view) + kSizeWord;
}

SharedMemory::~SharedMemory() {
    platform::UnmapView(data - kSizeWord);
    platform::CloseHandle(mapping);
}

}  // namespace lib
