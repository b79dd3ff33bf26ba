#include "ipc/published_generation.h"

#include <atomic>

#include "base/exception.h"

namespace lib {

PublishedGeneration::PublishedGeneration(const std::string& serverName) {
    const std::string name = serverName + kGenerationSuffix;
    // An existing record is used as it is: it holds a generation number only, and a process that
    // still holds it (a reader of an earlier server) must not keep a new server from starting.
    bool existed = false;
    mapping.Reset(platform::CreateMappingObject(name.c_str(), sizeof(GenerationRecord), &existed));
    if (mapping) {
        record = static_cast<GenerationRecord*>(
            platform::MapView(mapping.Get(), sizeof(GenerationRecord)));
    }
    if (record == nullptr) {
        throw exception(name +
                        " cannot be written: another process made an object of that name. End "
                        "that process, then start the server again.");
    }
}

PublishedGeneration::~PublishedGeneration() {
    platform::UnmapView(record);
}

uint32_t PublishedGeneration::Next() const {
    const bool named = std::atomic_ref<uint32_t>(record->magic).load(std::memory_order_acquire) ==
                       kGenerationMagic;
    return named ? std::atomic_ref<uint32_t>(record->generation).load() + 1 : 1;
}

void PublishedGeneration::Publish(uint32_t generation) {
    std::atomic_ref<uint32_t>(record->generation).store(generation, std::memory_order_relaxed);
    std::atomic_ref<uint32_t>(record->magic).store(kGenerationMagic, std::memory_order_release);
}

}  // namespace lib
