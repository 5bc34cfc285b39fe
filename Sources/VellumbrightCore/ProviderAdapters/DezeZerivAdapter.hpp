#pragma once
// One render job on DezeZeriv's tool endpoint: the take's opening keyframe is uploaded, the price
// is asked for and held against the user's credits, and the stored quote is confirmed; each of
// these results is stored on the job before the next step that could cost money, so a pass
// that was interrupted resumes where it stopped and never repeats a stored step. A take is only
// ever started by confirming the stored quote, again only while the quote is valid. The status
// check follows a started generation and hands the finished video to render completion;
// browser-session jobs go to their own adapter.
#include <stop_token>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "VellumbrightCore/RenderQueue/NativeRenderTransport.hpp"

namespace vb {

class NativeEngine;
struct NativeDezeZerivVideoModel;
struct NativeRenderConfiguration;
struct NativeRenderServer;

// Seconds a stored quote may be confirmed after the price was asked for.
inline constexpr double dezeZerivQuoteLifetime = 600;

// Carries a job that has no generation yet through upload, price and confirmation, from the last
// stored result on. Records every provider failure on the job; throws only the store's errors.
void advanceDezeZeriv(NativeEngine& engine, const nlohmann::json& job, const NativeDezeZerivVideoModel& model,
                      const std::string& token, const NativeRenderTransport::Fetch& fetch, std::stop_token stop = {});

// The status check of one DezeZeriv job. True when the job's render was completed in this check.
// Every failure is recorded on the job and never thrown, except for browser-session jobs, whose
// check throws when a failure could not be recorded.
bool tickDezeZeriv(NativeEngine& engine, const nlohmann::json& job, const NativeRenderServer& server,
                   const NativeRenderConfiguration& configuration, const NativeRenderTransport& transport,
                   std::stop_token stop = {});

}  // namespace vb
