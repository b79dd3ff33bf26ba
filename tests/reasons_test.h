#pragma once
// The refused connects of reasons_test.cpp, and those that only one platform can bring about
// (reasons_linux_test.cpp, reasons_win_test.cpp).

#include <cstdint>
#include <string>

#include "tests/support/device_pair.h"
#include "tests/support/process.h"

namespace test {

struct RefusalCase {
    const char* what;
    std::string name;
    int32_t rate;
    int32_t reason;    // a quorvel_reason
    std::string text;  // a part of the reason's text
    std::string line;  // the console's line of Connect before the reason
    bool systemError;  // the system's error number is given
};

// Connects as `row` says, expecting the refusal it describes from the library, on the server's
// console, from the command line and from the C++ interface.
void ExpectRefusal(ChildProcess& server, const RefusalCase& row);

// The refusals of the platform's own: on Linux a device that another program holds, one that
// this user may not open; under Wine a COM name of no device.
void ExpectPlatformRefusals(ChildProcess& server, DevicePair& device);

}  // namespace test
