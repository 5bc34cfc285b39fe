#pragma once
// The local queue of single-take video jobs: a take waits as a "waiting-local" job for a free
// slot of a render target (one bridge server, or a group of them), and each dispatch pass hands
// the waiting jobs, oldest first, to servers of their targets with room for them. Also the check
// that keeps a server-list edit from stranding the jobs that use a server.
#include <stop_token>
#include <string>

#include "VellumbrightCore/Bridge/NativeVideoSubmission.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderTransport.hpp"

namespace vb {

class NativeEngine;
struct NativeRenderConfiguration;

// Checks the take and records it as a job waiting for `target` ("server:<id>" or
// "group:<name>"); nothing is sent. Only the configuration's own bridge servers take video jobs.
void enqueueVideo(NativeEngine& engine, const std::string& chapterID, const std::string& takeID,
                  const std::string& target, const NativeRenderConfiguration& configuration,
                  const NativeRenderTransport::Credentials& credentials);

// One pass over the waiting jobs, oldest first: each goes to the first server of its target that
// is not held back and has fewer busy jobs than its limit, and is submitted there before the
// next is placed. A job whose take can no longer be submitted is marked failed. A call while a
// pass runs returns at once; `stop`, or the loss of the library's lease, ends the pass before the
// next job. Throws only when the lease renewal at the start or a read or write of the queue
// fails.
void dispatchVideoQueue(NativeEngine& engine, const NativeRenderConfiguration& configuration,
                        const NativeRenderTransport::Credentials& credentials, const NativeVideoSend& send,
                        std::stop_token stop = {});

// Refuses an edit of the server list that removes a server an unfinished video job still uses
// (by server id, bridge address or "server:" target). Disabling or readdressing a server that
// keeps its id passes. Writes nothing.
void validateRenderServerChanges(NativeEngine& engine, const NativeRenderConfiguration& from,
                                 const NativeRenderConfiguration& to);

}  // namespace vb
