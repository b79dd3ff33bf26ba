#pragma once
// How many client handles the running server has free, read from its statistics segment: no
// call, so it holds up nobody. The gateway keeps one free for the programs of this machine.

#include <cstdint>

#include "quorvel.h"

namespace net {

struct HandleCount {
    quorvel_error error = QUORVEL_OK;  // the statistics' error; `free` is 0 then
    uint32_t free = 0;
    uint32_t total = QUORVEL_MAX_HANDLES;
};

HandleCount FreeHandles();

}  // namespace net
