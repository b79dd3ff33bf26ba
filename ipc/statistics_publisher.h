#pragma once
// The server's statistics segment (see statistics.h): created zeroed when the server starts,
// sealed against writes by other processes, and removed with the server.

#include "ipc/statistics.h"
#include "platform/kernel.h"

namespace lib {

class StatisticsPublisher {
  public:
    // Creates `{serverName}::Statistics`, fills in its header, the process id and the start time,
    // and seals it. A mapping of that name that a process still holds (a reader that looked at
    // an earlier server a moment ago) is waited for up to about two seconds; after that, or on
    // any other failure, throws `exception`.
    explicit StatisticsPublisher(const char* serverName);
    ~StatisticsPublisher();
    StatisticsPublisher(const StatisticsPublisher&) = delete;
    StatisticsPublisher& operator=(const StatisticsPublisher&) = delete;

    StatisticsSegment& Segment() const { return *segment; }

  private:
    platform::UniqueHandle mapping;
    StatisticsSegment* segment = nullptr;
};

}  // namespace lib
