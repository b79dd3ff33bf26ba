#pragma once
// Helpers of the fault tests: clients of the library in child processes (this executable in its
// "faults_client" mode), driven line by line through test::ScriptedClient.

#include <initializer_list>
#include <string>

#include "tests/support/scripted_client.h"

namespace faults {

// The bytes with these values.
std::string Bytes(std::initializer_list<unsigned> values);
// The bytes as pairs of hex digits, "030D41".
std::string Hex(const std::string& bytes);

// The mode of this executable whose child is a client of the library driven by a
// test::ScriptedClient, with the commands:
//   connect NAME RATE  -> ok HANDLE | error CODE
//   disconnect H       -> ok | error CODE
//   write H HEX        -> ok | error CODE
//   read H SECONDS     -> frame HEX | none | error CODE
//   rawread H SECONDS  -> frame HEX | none | refused | no answer   (a Read that waits in the
//                         server, made through the call block: test::ServerSideRead)
//   probe H SECONDS    -> answered | silent | error CODE
//   block H LENGTH     -> ok | error CODE   (a WriteBlock of LENGTH payload bytes)
//   reads H COUNT MS   -> served COUNT | error CODE   (COUNT reads that do not wait, MS
//                         milliseconds apart)
//   block-disconnect H LENGTH -> REPLY REPLY   (a block on a thread, and 0.3 s later a
//                         disconnect of H from another: the two outcomes, "ok" or "error CODE")
//   two-blocks H LENGTH -> REPLY REPLY   (two blocks through H from two threads, 0.3 s apart)
//   readfor H S T      -> frames COUNT HEX... | error CODE   (reads with time-out T for S
//                         seconds: the number of frames, then the distinct ones, at most 64)
//   readmanyfor H S    -> the same, with quorvel_read_many
//   callsfor H S MS    -> calls COUNT longest MILLISECONDS | error CODE   (for S seconds, a
//                         one-byte write and a read that does not wait, MS milliseconds apart)
//   quit               -> bye (and the process ends)
// CODE is the quorvel_error number.
inline constexpr char kClientMode[] = "faults_client";

// The reply that reports `error` (a quorvel_error).
std::string ErrorReply(int error);

}  // namespace faults
