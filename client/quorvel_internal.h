#pragma once
// Entry points of the client library for its own tests (C++ only): the same calls under another
// server name, so that a test can run its own server beside the real one. They are in the static
// library only and not exported from the shared one.

#include "quorvel.h"

extern "C" quorvel_error quorvel_open_named(const char* server_name, quorvel_client** client);
extern "C" int quorvel_server_running_named(const char* server_name);
// Runs `pause` in every call of this process once the call has been handed to the server, before
// the wait for its answer (null: no pause), to hold a caller at the point where preemption could.
extern "C" void quorvel_pause_after_post(void (*pause)(void));
