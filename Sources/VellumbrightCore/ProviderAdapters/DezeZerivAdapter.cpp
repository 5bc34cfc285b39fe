/*
 * Moves one DezeZeriv render forward a step per tick, with the job record as the memory between
 * ticks. Without a `promptId` the job is being submitted: the opening frame is uploaded, a quote
 * is fetched and stored, and the quote is confirmed; what is already stored lets a later tick skip
 * that step. With a `promptId` the tick asks for the render's state and hands a finished video
 * over for download. Tool calls run outside the locked stretches, so the job can change meanwhile
 * and is read again before an answer is recorded.
 */
#include "VellumbrightCore/ProviderAdapters/DezeZerivAdapter.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "VellumbrightCore/Bridge/RenderCompletionHandOver.hpp"
#include "VellumbrightCore/CloudProviders/NativeDezeZeriv.hpp"
#include "VellumbrightCore/CloudProviders/NativeHiggsfield.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Library/MediaReferences.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"
#include "VellumbrightCore/ProviderAdapters/DezeZerivBrowserAdapter.hpp"
#include "VellumbrightCore/ProviderAdapters/SubmissionSteps.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderJobs.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderSlots.hpp"
#include "VellumbrightCore/RenderQueue/NativeServerActions.hpp"
#include "VellumbrightCore/RenderQueue/RenderFailures.hpp"
#include "VellumbrightCore/Services/NativeRenderConfiguration.hpp"

namespace vb {

namespace {

using nlohmann::json;

// A confirmation cut off by its time limit leaves open whether the take has started, so it gets a
// longer limit than the other tool calls.
constexpr double toolTimeout = 120;
constexpr double confirmTimeout = 180;

// A field stored as null counts as absent, the same as one that was never written.
bool present(const json& job, const char* key) {
  const json* value = fields::member(job, key);
  return value && !value->is_null();
}

// Whether the work must not go on before its next paid step. Throws the store's errors.
bool stopped(NativeEngine& engine, const std::string& id, std::stop_token stop) {
  // Reads the job afresh, because the caller's copy dates from the start of the tick and would not
  // show a later cancellation. A job that has left the queue counts as stopped.
  if (stop.stop_requested() || engine.closing()) return true;
  auto guard = engine.serialise();
  auto found = queueJobs(engine, {{"_id", id}});
  return found.empty() || !isActive(found.front()) || fields::isTrue(found.front(), "cancelRequested");
}

// A number of credits or minutes cut to a whole number, as messages show it.
std::string wholeCredits(double value) {
  if (!std::isfinite(value)) return "0";
  // The clamp keeps the value inside the range of `long long`, since converting a larger double
  // would be undefined. 12.9 gives "12", and infinity or not-a-number has already given "0".
  return std::to_string(static_cast<long long>(std::clamp(std::trunc(value), -9.2e18, 9.2e18)));
}

// The job's status and message once DezeZeriv answered the confirmation.
void recordConfirmation(NativeEngine& engine, const std::string& id, const json& job, const json& plan,
                        const NativeDezeZerivVideoModel& model, const json& answer) {
  const auto generation = fields::text(answer, "id");
  // An answer without a generation id counts as not started whatever else it says, because there
  // would be nothing to ask about in later ticks.
  const bool notStarted = !generation || fields::textIs(answer, "view", "notice") ||
                          fields::textIs(answer, "status", "not_started");
  if (notStarted) {
    std::string reason = "no reason given";
    // The first of these fields that holds text gives the reason, so a notice is preferred to an
    // error and an error to a status label.
    for (const char* key : {"notice", "error", "status_label"}) {
      if (const auto text = fields::text(answer, key)) {
        reason = *text;
        break;
      }
    }
    std::string message = "DezeZeriv did not start the take: " + reason + ".";
    if (const json* startNow = fields::member(answer, "start_now"); startNow && startNow->is_object()) {
      message += " Your plan’s included render can’t start yet";
      // The upper limit is quoted when the answer has one, the plain `credits` figure otherwise;
      // with neither, the sentence leaves the cost out.
      std::optional<double> cost = fields::number(*startNow, "max_credits");
      if (!cost) cost = fields::number(*startNow, "credits");
      if (cost) message += "; starting it now would cost " + wholeCredits(*cost) + " credits";
      message += ". Render the take again later.";
    }
    message += " Nothing was charged.";
    auto guard = engine.serialise();
    updateRender(engine, id, {{"status", "failed"}, {"message", message}});
    return;
  }

  // Stays 0 when the answer gives no charge, and the message then mentions no credits.
  double charged = 0;
  if (const json* credits = fields::member(answer, "credits")) charged = fields::number(*credits, "charged").value_or(0);
  auto guard = engine.serialise();
  // The confirmation ran without this lock, so a halt or cancellation may have arrived since `job`
  // was read. Reading and writing under one guard keeps another from slipping in between.
  const json current = adapters::currentJob(engine, id, job);
  const bool halted = present(current, "haltedAt");
  const bool cancelled = fields::isTrue(current, "cancelRequested");
  std::string message = "Submitted to DezeZeriv · " + model.name + " " + fields::text(plan, "resolution").value_or("");
  if (charged > 0) message += " · " + wholeCredits(charged) + " credits";
  if (fields::isTrue(plan, "closingFrameDropped")) message += " · opening frame only (DezeZeriv’s API takes no closing frame)";
  message += ".";
  const json* submitted = fields::member(current, "submittedAt");
  // A halt outranks a cancellation, and either outranks "queued". `promptId` is written in all
  // three cases, which makes the next tick ask for the render's state and not confirm again. A
  // submission time that is already stored is kept.
  json written = {{"status", halted ? "halted" : cancelled ? "cancel_requested" : "queued"},
                  {"promptId", *generation},
                  {"omniCredits", charged},
                  {"submittedAt", submitted && !submitted->is_null() ? *submitted : json(engine.now())},
                  {"communicationErrors", 0},
                  {"nextCheckAt", 0},
                  {"message", message}};
  // The take has started although the user stopped it. No cancel call is sent; the time and the
  // message only record how the stop was dealt with.
  if (halted || cancelled) {
    written["cancellationSentAt"] = engine.now();
    written["message"] = "Late submission acknowledged; DezeZeriv can’t cancel a started render, so it is not downloaded.";
  }
  if (halted)
    written["haltCancellation"] = "unconfirmed: DezeZeriv can’t cancel a render once it has started; it is not downloaded";
  updateRender(engine, id, written);
}

// Confirms the stored quote while it is valid; once it has expired nobody can tell whether an
// earlier confirmation started the take, so nothing more is sent.
void confirm(NativeEngine& engine, const std::string& id, const json& job, const json& plan,
             const NativeDezeZerivVideoModel& model, const std::string& quoteID, double expiresAt,
             const std::string& token, const platform::HttpSend& send) {
  double now = 0;
  {
    auto guard = engine.serialise();
    now = engine.now();
    // A quote expiring exactly now counts as expired, and so does an `expiresAt` that is not a
    // number. A stored quote without the field arrives here as 0 and is expired as well.
    if (!(expiresAt > now)) {
      updateRender(engine, id,
                   {{"status", "submission_unknown"},
                    {"message", "DezeZeriv’s answer was lost and its quote has expired, so Vellumbright can’t confirm "
                                "whether the take started. Check My Media at " +
                                    NativeDezeZerivBrowser::origin() + ", then render the take again if needed."}});
      return;
    }
  }
  json answer;
  try {
    answer = NativeDezeZeriv::call("confirm_generation", {{"quote_id", quoteID}, {"confirmed", true}}, token, send,
                                   confirmTimeout);
  } catch (...) {
    const auto failure = std::current_exception();
    const std::string description = failureDescription(failure);
    // A temporary failure goes to a retry. While `omniQuote` is on the job, the next
    // `advanceDezeZeriv` comes straight back here with the same quote id, so no second quote is
    // bought for the take.
    if (dezeZerivTemporary(failure)) {
      retryRender(engine, id, job, "Reconnecting to DezeZeriv to confirm the take: " + description);
    } else {
      // The confirmation may have been received: the take may be rendering and charged.
      auto guard = engine.serialise();
      updateRender(engine, id, {{"status", "submission_unknown"}, {"message", description}});
    }
    return;
  }
  recordConfirmation(engine, id, job, plan, model, answer);
}

}  // namespace

// Takes the job through upload, price check and confirmation, as far as it gets in one call. Any
// step may end the call, after recording a failure or a retry or on finding the job stopped, and a
// later call resumes from the stored `omniQuote` or `omniImageURL`.
void advanceDezeZeriv(NativeEngine& engine, const json& job, const NativeDezeZerivVideoModel& model,
                      const std::string& token, const NativeRenderTransport::Fetch& fetch, std::stop_token stop) {
  const auto id = fields::text(job, "_id");
  const auto chapter = fields::text(job, "chapter");
  const json* plan = fields::member(job, "plan");
  if (!id || !chapter || !plan || !plan->is_object()) return;
  const platform::HttpSend send = dezeZerivSend(fetch, stop);

  // Used only for the steps before the confirmation, which is why it can say that nothing was
  // charged. A temporary failure is retried and any other ends the job.
  const auto fail = [&](std::exception_ptr failure, const std::string& stage) {
    const std::string description = failureDescription(failure);
    if (dezeZerivTemporary(failure)) {
      retryRender(engine, *id, job, "Reconnecting to DezeZeriv (" + stage + "): " + description);
    } else {
      auto guard = engine.serialise();
      updateRender(engine, *id, {{"status", "failed"}, {"message", description + " Nothing was charged."}});
    }
  };

  // A stored quote may already have been confirmed with the answer lost. Asking for a new price
  // here could start the take twice, so the only way on is to confirm this one.
  if (const json* stored = fields::member(job, "omniQuote"); stored && !stored->is_null()) {
    const auto quoteID = fields::text(*stored, "id");
    if (!quoteID) return;
    confirm(engine, *id, job, *plan, model, *quoteID, fields::number(*stored, "expiresAt").value_or(0), token, send);
    return;
  }

  std::optional<std::string> imageURL = fields::text(job, "omniImageURL");
  if (!imageURL) {
    const std::optional<json> frame = NativeHiggsfield::firstFrame(*plan);
    const auto file = frame ? fields::text(*frame, "file") : std::nullopt;
    if (!file) {
      auto guard = engine.serialise();
      updateRender(engine, *id,
                   {{"status", "failed"},
                    {"message", "Take " + std::to_string(fields::integral(job, "number").value_or(0)) +
                                    " has no keyframe to start from."}});
      return;
    }
    try {
      // Reading the file shares the handler with the upload, so an unreadable keyframe is also
      // reported through `fail`.
      const std::string bytes = readMediaFile(mediaURL(engine, *chapter, *file), *file);
      imageURL = NativeDezeZeriv::upload(bytes, token, send);
    } catch (...) {
      fail(std::current_exception(), "uploading the keyframe");
      return;
    }
    // Stored at once, so that a retry after a failed price check reuses the uploaded picture.
    auto guard = engine.serialise();
    updateRender(engine, *id,
                 {{"omniImageURL", *imageURL}, {"message", "Keyframe uploaded; checking the price with DezeZeriv."}});
  }

  // The upload may have taken a while, so a cancellation is looked for before the price is asked.
  // The job is left as it stands; the next tick marks it cancelled, as no quote is stored yet.
  if (stopped(engine, *id, stop)) return;

  NativeDezeZerivQuote quote;
  try {
    const json arguments = NativeDezeZeriv::videoArguments(*plan, imageURL);
    quote = NativeDezeZeriv::quote(NativeDezeZeriv::call("preview_generation", arguments, token, send, toolTimeout));
  } catch (...) {
    fail(std::current_exception(), "checking the price");
    return;
  }

  // The balance is compared only when DezeZeriv reported one and the plan does not cover the take.
  // With 25 credits left, a take of up to 40 fails here; with exactly 40 left it goes on.
  if (quote.available && !quote.included && *quote.available < quote.maxCredits) {
    auto guard = engine.serialise();
    updateRender(engine, *id,
                 {{"status", "failed"},
                  {"message", "DezeZeriv: this take costs up to " + std::to_string(quote.maxCredits) + " credits and " +
                                  std::to_string(*quote.available) + " are left. Add credits at " +
                                  NativeDezeZerivBrowser::origin() +
                                  ", then render the take again. Nothing was charged."}});
    return;
  }

  double expiresAt = 0;
  {
    // One guard covers the last stop check and the storing of the quote, so no cancellation can
    // fall between them. `stopped` takes the lock again inside it, which relies on `serialise`
    // allowing nested use by the same caller.
    auto guard = engine.serialise();
    if (stopped(engine, *id, stop)) return;
    // The lifetime is counted on the engine's clock, the same one `confirm` compares with.
    expiresAt = engine.now() + dezeZerivQuoteLifetime;
    const json record = {
        {"id", quote.id}, {"maxCredits", quote.maxCredits}, {"included", quote.included}, {"expiresAt", expiresAt}};
    // Must come before the confirmation: if the app ends during that call, the stored quote is
    // what tells the next run that the take may have started.
    updateRender(engine, *id,
                 {{"omniQuote", record},
                  {"message", "Submitting to DezeZeriv once (" +
                                  (quote.included ? std::string("included with your plan")
                                                  : "up to " + std::to_string(quote.maxCredits) + " credits") +
                                  ")."}});
  }
  confirm(engine, *id, job, *plan, model, quote.id, expiresAt, token, send);
}

// Runs one step for a job. The result is that of the browser adapter or of the hand-over when the
// tick gets that far, and false on the other paths.
bool tickDezeZeriv(NativeEngine& engine, const json& job, const NativeRenderServer& server,
                   const NativeRenderConfiguration&, const NativeRenderTransport& transport, std::stop_token stop) {
  const auto id = fields::text(job, "_id");
  const json* plan = fields::member(job, "plan");
  if (!id || !plan || !plan->is_object()) return false;
  // Plans that go through the browser leave here, before an access token is asked for.
  if (NativeDezeZerivBrowser::uses(*plan)) return tickDezeZerivBrowser(engine, job, server, transport, stop);

  const platform::HttpSend send = dezeZerivSend(transport.fetch, stop);
  // An error before the take can have started fails the job; once a quote is stored its
  // confirmation may have reached DezeZeriv, and once a generation is known it may still finish.
  const auto unfinished = [&](const std::string& message) {
    // Starts from the tick's own copy, so a status can still be chosen when reading the job again
    // fails.
    json current = job;
    try {
      current = adapters::currentJob(engine, *id, job);
    } catch (...) {
    }
    // The furthest stage reached decides. `promptId` is tested first because a job that was
    // confirmed got its quote stored earlier and can hold both fields.
    const std::string status = present(current, "promptId")   ? "reconnecting"
                               : present(current, "omniQuote") ? "submission_unknown"
                                                               : "failed";
    auto guard = engine.serialise();
    updateRender(engine, *id, {{"status", status}, {"message", message}});
  };

  try {
    // Fetched inside the `try`, so that a sign-in failure is recorded on the job like any other
    // error.
    const std::string token = NativeDezeZeriv::accessToken(
        transport.credentials(NativeDezeZeriv::account), "Rendering with DezeZeriv", send, NativeDezeZeriv::saveTokens,
        [&engine] { return engine.now(); });

    const auto generation = fields::text(job, "promptId");
    if (!generation) {
      const auto model = NativeDezeZeriv::videoModel(fields::text(*plan, "model"));
      if (!model) {
        unfinished("This render’s DezeZeriv model is no longer available. Render the take again.");
        return false;
      }
      // Only a job without a quote can be called cancelled outright. With one stored, the take may
      // have started already, so the tick goes on to `confirm`, and `recordConfirmation` then
      // turns the cancellation into "cancel_requested".
      if (fields::isTrue(job, "cancelRequested") && !present(job, "omniQuote")) {
        auto guard = engine.serialise();
        updateRender(engine, *id, {{"status", "cancelled"}, {"message", "Cancelled before it was sent to DezeZeriv."}});
        return false;
      }
      advanceDezeZeriv(engine, job, *model, token, transport.fetch, stop);
      // The job passed in has no `promptId` even if the submission just stored one, so asking for
      // the state waits for a later tick.
      return false;
    }

    {
      auto guard = engine.serialise();
      const json current = adapters::currentJob(engine, *id, job);
      // Records the request without sending anything to DezeZeriv. The tick still asks for the
      // state below, so that the job reaches a final status once the render ends.
      if (adapters::cancellationDue(current)) {
        updateRender(engine, *id,
                     {{"cancellationSentAt", engine.now()},
                      {"status", "cancel_requested"},
                      {"message", "DezeZeriv can’t cancel a started render; it is not downloaded when it finishes."}});
      }
    }

    const json answer = NativeDezeZeriv::call("get_media_generation", {{"id", *generation}}, token, send, toolTimeout);

    json current;
    json checked;
    std::string video;
    {
      auto guard = engine.serialise();
      // The job is read again because it may have ended or been cancelled during the call. An
      // answer for a job that is no longer active is dropped, so it cannot overwrite the final
      // status.
      current = adapters::currentJob(engine, *id, job);
      if (!isActive(current) || stop.stop_requested()) return false;
      const std::string state = NativeDezeZeriv::status(answer);
      checked = adapters::checkFields(engine, state);
      // Set only the first time the render is seen running, so later ticks do not move the start.
      if (state == "running" && !present(current, "runningSince")) checked["runningSince"] = engine.now();
      const bool cancelled = fields::isTrue(current, "cancelRequested");
      const NativeDezeZerivResult result = NativeDezeZeriv::result(answer);

      json written = checked;
      if (state == "completed") {
        // A completed render without a video address counts as failed, or as cancelled if the user
        // had asked for that.
        if (!result.url) {
          written["status"] = cancelled ? "cancelled" : "failed";
          written["message"] = result.error;
        } else if (cancelled) {
          written["status"] = "cancelled";
          written["message"] = "DezeZeriv finished before cancellation. Download and attachment were cancelled.";
        } else {
          // Only this branch fills `video`, which marks the job for the hand-over below. `written`
          // is then not stored; its check fields travel on in `checked`.
          video = *result.url;
        }
      } else if (state == "failed" || state == "cancelled") {
        written["status"] = cancelled ? "cancelled" : "failed";
        written["message"] = result.error + " DezeZeriv refunds failed renders under its refund rules.";
      } else {
        // Any other state becomes the job's status as it is, unless a cancellation is waiting,
        // which keeps "cancel_requested" on show while the render goes on.
        written["status"] = cancelled ? std::string("cancel_requested") : state;
        if (state == "running") {
          written["message"] = "Rendering on DezeZeriv.";
        } else {
          std::string detail;
          const json* queue = fields::member(answer, "queue");
          // Stands in for a missing or malformed `queue`, so both lookups below find nothing and
          // the message stays plain.
          const json none = json::object();
          const json& queued = queue && queue->is_object() ? *queue : none;
          if (const auto seconds = fields::number(queued, "starts_in_seconds")) {
            // Rounded up to whole minutes and never below one: 130 seconds give 3, 20 seconds give
            // 1, and 0 also gives 1.
            const double minutes = std::max(1.0, std::ceil(*seconds / 60));
            detail = " · starts in about " + wholeCredits(minutes) + " min";
          } else if (const auto notice = fields::text(queued, "notice")) {
            detail = " · " + *notice;
          }
          written["message"] = "Queued on DezeZeriv" + detail + ".";
        }
      }
      // Everything except a video to download is stored here and ends the tick.
      if (video.empty()) {
        updateRender(engine, *id, written);
        return false;
      }
    }
    // Called after the guard has ended, so this function does not hold the lock through the
    // download. It passes the job as read after the answer, not the tick's older copy.
    return handOverCompletedRender(engine, current, server, *generation, checked, transport,
                                   adapters::videoDownload(video), stop);
  } catch (...) {
    const auto failure = std::current_exception();
    const std::string description = failureDescription(failure);
    // Recording the failure can itself throw when the store fails. That second error is dropped,
    // so the tick still returns false and the job can be tried again from what is stored.
    try {
      if (dezeZerivTemporary(failure)) adapters::retryQuietly(engine, *id, job, "Reconnecting to DezeZeriv: " + description);
      else unfinished(description);
    } catch (...) {
    }
    return false;
  }
}

}  // namespace vb
