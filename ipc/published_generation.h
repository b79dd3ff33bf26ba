#pragma once
// The server's side of the generation record (see wire/generation.h): opened, or made, when the
// server starts, written before it signals ServerRunning, and held while it runs.

#include <cstdint>
#include <string>

#include "platform/kernel.h"
#include "wire/generation.h"

namespace lib {

class PublishedGeneration {
  public:
    // Opens or makes the record of `serverName`. Throws `exception`, saying what to do, when it
    // cannot be written (another process made an object under its name that this one cannot
    // write).
    explicit PublishedGeneration(const std::string& serverName);
    ~PublishedGeneration();
    PublishedGeneration(const PublishedGeneration&) = delete;
    PublishedGeneration& operator=(const PublishedGeneration&) = delete;

    // The generation after the one the record names (1 when it names none): where the search for
    // a free generation starts.
    uint32_t Next() const;
    // Names `generation` as the running server's.
    void Publish(uint32_t generation);

  private:
    platform::UniqueHandle mapping;
    GenerationRecord* record = nullptr;
};

}  // namespace lib
