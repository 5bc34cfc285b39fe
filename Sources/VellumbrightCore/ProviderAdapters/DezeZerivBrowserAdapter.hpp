#pragma once
// One Seedance 2.5 render through the user's signed-in DezeZeriv Studio session: its pictures and
// recorded audio are uploaded once each (the map of uploads is stored after every file), one
// submission a minute leaves across the library, the submission's request id is stored before
// it is sent exactly once, and later checks look the request up by that id until the finished
// video goes to render completion. A submission is never sent again.
#include <exception>
#include <stop_token>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "Platform/Http.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderTransport.hpp"

namespace vb {

class NativeEngine;
struct NativeRenderServer;

// A failure worth trying again later: no HTTP answer at all, or DezeZeriv answering 429 or 5xx.
bool dezeZerivTemporary(std::exception_ptr failure);

// The transport's fetch as a send that returns the whole answer, for the DezeZeriv clients.
platform::HttpSend dezeZerivSend(const NativeRenderTransport::Fetch& fetch, std::stop_token stop);

// Holds the job back while another browser-session submission of the library left less than a
// minute ago: it is put to "waiting" until then, and true is returned. Takes the engine's lock;
// throws the store's errors.
bool deferDezeZerivBrowserSubmission(NativeEngine& engine, const std::string& id, const NativeRenderServer& server);

// Uploads what the job still lacks and sends its one submission. Every failure is recorded on
// the job; throws only when a failure could not be recorded.
void submitDezeZerivBrowser(NativeEngine& engine, const nlohmann::json& job, const NativeRenderServer& server,
                            const NativeRenderTransport& transport, std::stop_token stop = {});

// The check of one browser-session job: resumes a submission not yet sent, else looks the
// request up. True when the render was completed in this check. Throws only when a failure
// could not be recorded.
bool tickDezeZerivBrowser(NativeEngine& engine, const nlohmann::json& job, const NativeRenderServer& server,
                          const NativeRenderTransport& transport, std::stop_token stop = {});

}  // namespace vb
