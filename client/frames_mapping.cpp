#include "client/frames_mapping.h"

#include <cstddef>

#include "wire/generation.h"

namespace client {

std::shared_ptr<FramesMapping> FramesMapping::Open(const std::string& serverName,
                                                   uint32_t generation) {
    std::shared_ptr<FramesMapping> opened(new FramesMapping);
    const std::string name = lib::GenerationName(serverName + lib::kFramesSuffix, generation);
    opened->mapping.Reset(platform::OpenMappingObject(name.c_str()));
    if (!opened->mapping) return nullptr;
    // The block's existence, at its full size, is what tells that the server offers it. The
    // words in it say nothing about the server: every client may write them.
    opened->block = static_cast<lib::FramesBlock*>(
        platform::MapView(opened->mapping.Get(), sizeof(lib::FramesBlock)));
    opened->notices = opened->block != nullptr;
    if (opened->block == nullptr) {
        // An older server's block ends before the notice words.
        opened->block = static_cast<lib::FramesBlock*>(
            platform::MapView(opened->mapping.Get(), offsetof(lib::FramesBlock, notices)));
    }
    if (opened->block == nullptr) return nullptr;
    return opened;
}

FramesMapping::~FramesMapping() {
    if (block != nullptr && !abandoned) platform::UnmapView(block);
}

void FramesMapping::Abandon() {
    abandoned = true;
    mapping.Release();
}

}  // namespace client
