#pragma once
// The remote functions that the console host registers with the call server before it starts.

#include <span>

#include "ipc/ipc_server.h"

// The functions in id order, each with its handler and the size of its argument block.
std::span<const lib::IPCFunction> RemoteFunctions();
