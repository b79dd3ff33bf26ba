#pragma once
// Which generation of the server's own mappings belongs to the running server.
//
// The frames block and the statistics segment are mappings that other processes open and may
// keep open for any time (a client asleep in a read, a reader that was stopped). A mapping that
// a process still holds cannot be made afresh under its name, and a server never takes over a
// mapping that another process made. So every server publishes them under names of a generation
// of its own: the base name, "-" and the generation in decimal ("{…}::Frames-3",
// "{…}::Statistics-3"), picking a generation whose names no process holds. A leftover of an
// earlier server, or an object that another process made under such a name, is left alone.
//
// The one fixed name kGenerationSuffix is a small mapping that says which generation is the
// running server's. A server opens it (or makes it), writes its generation into it before it
// signals ServerRunning, and holds it open while it runs. Any process of the user may write into
// it, so the client library never takes its server's generation from it: it asks the server (the
// remote function Generation). Only tools that look without calling read it (the statistics, the
// network gateway's count of free handles): they first make sure that a server runs
// (ServerRunning and ServerAlive, see call_block.h), then open this mapping for reading only and
// take `generation` once `magic` is there. A rewritten record spoils only what they see.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace lib {

inline constexpr char kGenerationSuffix[] = "::Generation";
inline constexpr uint32_t kGenerationMagic = 0x4E475651u;  // "QVGN" in memory

struct GenerationRecord {
    uint32_t generation;  // the generation of the running server's mappings
    uint32_t magic;       // kGenerationMagic, written after `generation`
};
static_assert(offsetof(GenerationRecord, generation) == 0);
static_assert(offsetof(GenerationRecord, magic) == 4);
static_assert(sizeof(GenerationRecord) == 8);

// The name of `baseName`'s mapping of generation `generation`.
inline std::string GenerationName(const std::string& baseName, uint32_t generation) {
    return baseName + "-" + std::to_string(generation);
}

// The generation in a mapped record (a view that may be read-only), once `magic` is there; none
// when it is not (no record yet, or not one). Says nothing about whether that server still runs:
// ask that first. The opening of the record is the reader's (client/current_generation.h).
inline std::optional<uint32_t> GenerationIn(const GenerationRecord& mapped) {
    // atomic_ref needs a non-const object; only loads are made through it.
    auto& record = const_cast<GenerationRecord&>(mapped);
    const uint32_t magic = std::atomic_ref<uint32_t>(record.magic).load(std::memory_order_acquire);
    const uint32_t generation =
        std::atomic_ref<uint32_t>(record.generation).load(std::memory_order_relaxed);
    if (magic != kGenerationMagic) return std::nullopt;
    return generation;
}

}  // namespace lib
