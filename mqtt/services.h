#pragma once
// The bridge's settings from the [mqtt] table of the configuration file (--services).

#include <string>

#include "mqtt/options.h"

namespace mqtt {

enum class ServicesFound { Some, None, Bad };

// Reads the file (`explicitPath`, else the first of the usual places) into `settings`, its
// defaults filled in. None: no file, no [mqtt] table or no port in it (`message` says which);
// Bad: the file is wrong ("FILE:LINE: what is wrong" in `message`).
ServicesFound LoadServices(const std::string& explicitPath, const std::string& hostName,
                           Settings& settings, std::string& message);

}  // namespace mqtt
