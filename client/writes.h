#pragma once
// Writing: quorvel_write and quorvel_write_block, which sleep in this process until the server
// has sent the bytes. The caller's arguments have been checked.

#include <cstddef>
#include <cstdint>

#include "client/session.h"
#include "quorvel.h"

namespace client {

quorvel_error WriteBytes(quorvel_client& client, int32_t handle, const void* data, size_t count);

quorvel_error WriteFramedBlock(quorvel_client& client, int32_t handle, uint32_t head,
                               const void* data, size_t length, uint32_t tail);

}  // namespace client
