#pragma once
// The server's statistics segment (see wire/statistics.h): created zeroed when the server starts,
// under the name of the server's generation (see wire/generation.h), sealed against writes by other
// processes, and removed with the server.

#include <cstdint>

#include "base/owning_ptr.h"
#include "platform/kernel.h"
#include "wire/statistics.h"

namespace lib {

class StatisticsPublisher {
  public:
    // Creates the segment of generation `generation` of `serverName`, fills in its header, the
    // process id and the start time, and seals it. An empty holder when that name is taken (a
    // reader of an earlier server holds it, or another process made an object under it); throws
    // `exception` when the segment cannot be mapped or sealed.
    static OwningPtr<StatisticsPublisher> Create(const char* serverName, uint32_t generation);
    ~StatisticsPublisher();
    StatisticsPublisher(const StatisticsPublisher&) = delete;
    StatisticsPublisher& operator=(const StatisticsPublisher&) = delete;

    StatisticsSegment& Segment() const { return *segment; }

  private:
    explicit StatisticsPublisher(platform::UniqueHandle created);

    platform::UniqueHandle mapping;
    StatisticsSegment* segment = nullptr;
};

}  // namespace lib
