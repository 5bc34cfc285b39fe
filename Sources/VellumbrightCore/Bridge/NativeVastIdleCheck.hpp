#pragma once
// The library's side of the idle rule for a rented GPU server: whether any render job still holds
// the server and when its last job completed, handed to the caller's idle-shutdown operation.
// While that operation decides, the server gets no new work from this library.
#include <functional>
#include <optional>
#include <string>

namespace vb {

class NativeEngine;

// Decides on the rented server with the two facts: `busy` (a job still holds it) and
// `completedAt` (seconds since 1970 of its last completed job, none without one). True when it
// destroyed, or began destroying, the server.
using NativeVastIdleOperation = std::function<bool(bool busy, std::optional<double> completedAt)>;

// The server's jobs are those whose `serverID` is `serverID` and, with an address, those whose
// `endpoint` is that address (exact text). While `operation` runs the server id and the address
// are held back from new render and video jobs; false from it lifts both holds back to what they
// were, true keeps them. One check runs at a time for the whole library: a call meanwhile
// returns false without calling its operation. Throws the lease renewal's and the read's
// failures (nothing held then) and the operation's (both holds stay).
bool checkVastIdle(NativeEngine& engine, const std::string& serverID, const std::optional<std::string>& address,
                   const NativeVastIdleOperation& operation);

}  // namespace vb
