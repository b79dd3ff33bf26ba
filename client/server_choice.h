#pragma once
// Which server this process's calls go to: the one place that chooses, for every client of the
// library (connections, quorvel_server_running, the statistics, the "no server" text, and so the
// tools, the gateway and Python). In order:
//   1. QUORVEL_GROUP=NAME (a group's name or number) in the environment: the machine-wide server
//      of that group, and no other;
//   2. otherwise the user's own server, when it runs;
//   3. otherwise the machine-wide server of a group this process is in, when one runs (the lowest
//      group id first);
//   4. otherwise the user's own server's name, under which none runs.
// The environment is read at each choice: a program needs no call to choose.

#include <optional>
#include <string>

namespace client {

// The name of the server to use (the prefix of its objects' names); nothing when QUORVEL_GROUP
// names no group, so that no server is reached.
std::optional<std::string> ChosenServer();

// Why no server is reached, and what to do about it, for QUORVEL_ERROR_NO_SERVER; kept for the
// life of the process, as every text of quorvel_error_text is.
const char* NoServerText();

}  // namespace client
