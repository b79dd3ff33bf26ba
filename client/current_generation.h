#pragma once
// The generation that the running server published in its record (wire/generation.h), read
// without a call: for readers that only look (the statistics) and for the tests. The client
// library's calls never take it from here: they ask the server.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/kernel.h"
#include "wire/generation.h"

namespace client {

// The generation that the server `serverName` published; none when there is no record (or it is
// not one). Says nothing about whether that server still runs: ask that first.
inline std::optional<uint32_t> CurrentGeneration(const std::string& serverName) {
    const platform::UniqueHandle mapping(
        platform::OpenMappingObjectReadOnly((serverName + lib::kGenerationSuffix).c_str()));
    if (!mapping) return std::nullopt;
    const void* view = platform::MapReadOnlyView(mapping.Get(), sizeof(lib::GenerationRecord));
    if (view == nullptr) return std::nullopt;
    const std::optional<uint32_t> generation =
        lib::GenerationIn(*static_cast<const lib::GenerationRecord*>(view));
    platform::UnmapView(view);
    return generation;
}

}  // namespace client
