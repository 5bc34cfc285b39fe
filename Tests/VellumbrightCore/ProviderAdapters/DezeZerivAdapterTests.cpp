/*
 * Drives the DezeZeriv adapter one pass at a time against the loopback server and checks what each
 * pass stores in the job. A take goes through keyframe upload, price quote, confirmation and then
 * checks of the started generation. The fields omniImageURL, omniQuote and promptId mark how far a
 * job has come, so a test starts in the middle by inserting a job that already has them. Tests set
 * the server's answers first, then tick the stored job and read it back. Much of the checking
 * concerns money: a take that may have started must not be priced again or reported as plainly
 * failed.
 */
#include "VellumbrightCore/ProviderAdapters/DezeZerivAdapter.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TestSupport/Images.hpp"
#include "VellumbrightCore/ProviderAdapters/DezeZerivAdapterLibrary.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderJobs.hpp"

namespace {

using nlohmann::json;
using vb::test::DezeZerivLibrary;
using vb::test::ProviderReply;
using vb::test::ProviderRequest;
using vb::test::toolAnswer;

// The expected messages are built with this address, which the library's constructor also sets as
// the web address of the service.
const std::string web = DezeZerivLibrary::web;

class DezeZerivAdapter : public ::testing::Test {
 protected:
  // The keyframe is written to the media folder of the chapter under the name that apiJob's plan
  // refers to, so the upload finds a real image.
  DezeZerivAdapter() : server(library.serverEntry("dezezeriv")) {
    keyframe = vb::test::encodedImage(".png", 16, 9);
    vb::test::writeFile(library.dir.path() / vb::test::chapterA / "media" / "key.png", keyframe);
  }

  // A job as its first submission leaves it before the keyframe upload.
  json apiJob(const std::string& id, const json& extra = json::object()) {
    // Two values here return in expectations: the message, which a resumed job still shows at its
    // price check, and the number 4, which appears in "Take 4 has no keyframe to start from."
    json job = library.job(id, "dezezeriv", {{"message", "Uploading the take’s keyframe to DezeZeriv."}, {"number", 4}});
    job["plan"] = {{"model", "dezezeriv/seedance-2"},
                   {"prompt", "The keeper lights the lamp."},
                   {"resolution", "720p"},
                   {"duration", 5.0},
                   {"aspect", "16:9"},
                   {"keyframe", {{"file", "key.png"}, {"kind", "keyframe"}}}};
    // The merge is shallow: a "plan" in extra replaces the whole default plan, keyframe included.
    // Some tests rely on this to leave parts of the plan out.
    job.update(extra);
    library.insert(job);
    return job;
  }
  // A job whose quote `quoteID` was stored, valid for `seconds` more.
  json quoted(const std::string& id, const std::string& quoteID, double seconds, const json& extra = json::object()) {
    // The image address and the quote together put the job past upload and pricing, so its next
    // step is the confirmation. A negative number of seconds makes a quote that has already
    // expired.
    json changes = {{"omniImageURL", "https://cdn.dezezeriv.test/keyframe.png"},
                    {"omniQuote", {{"id", quoteID}, {"maxCredits", 40}, {"included", false},
                                   {"expiresAt", library.clock.load() + seconds}}}};
    changes.update(extra);
    return apiJob(id, changes);
  }

  // Runs a single pass on the job as passed in. The result is true when a finished video was
  // handed to completion and false when the job stays with the adapter or has ended.
  bool tick(const json& job) {
    return vb::tickDezeZeriv(*library.engine, job, server, library.configuration, library.dezeZerivTransport());
  }
  // The stored message when each call of `tool` arrived.
  std::vector<std::string>& messagesAt(const std::string& tool, const std::string& id) {
    // The hook runs before the server answers, so it catches the message stored ahead of the call
    // and not the one written after it. Returning nothing lets the reply table answer as usual.
    // Installing it replaces any earlier hook, and the list keeps old entries until the test
    // clears it.
    library.hook([this, tool, id](const ProviderRequest& request) -> std::optional<ProviderReply> {
      if (DezeZerivLibrary::tool(request) == tool) seen.push_back(library.stored(id)["message"]);
      return std::nullopt;
    });
    return seen;
  }

  // Declared before the server entry because that entry is made from it, and members are built in
  // this order.
  DezeZerivLibrary library;
  vb::NativeRenderServer server;
  std::string keyframe;
  std::vector<std::string> seen;
};

TEST_F(DezeZerivAdapter, TheQuoteIsHeldAgainstTheCreditsLeft) {
  struct Case {
    const char* name;
    json quote;
    bool confirmed;
    std::string messageAtConfirmation;
  };
  // With a price of up to 40 credits, 10 left stops the take and exactly 40 lets it through. A
  // quote included with the plan passes even with 0 left, and a missing wallet figure is not taken
  // as an empty wallet.
  const std::vector<Case> cases = {
      {"more than is left", {{"quote_id", "q1"}, {"max_credits", 40}, {"wallet_remaining", 10}, {"plan_included", false}},
       false, ""},
      {"included with the plan", {{"quote_id", "q2"}, {"max_credits", 40}, {"wallet_remaining", 0}, {"plan_included", true}},
       true, "Submitting to DezeZeriv once (included with your plan)."},
      {"no wallet figure", {{"quote_id", "q3"}, {"max_credits", 40}}, true,
       "Submitting to DezeZeriv once (up to 40 credits)."},
      {"exactly enough", {{"quote_id", "q4"}, {"max_credits", 40}, {"wallet_remaining", 40}}, true,
       "Submitting to DezeZeriv once (up to 40 credits)."},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "p" + std::to_string(++n);
    library.reply("preview_generation", toolAnswer(c.quote));
    seen.clear();
    messagesAt("confirm_generation", id);
    // One server serves all the cases and its request list keeps growing, so the counts are
    // compared with those from before the pass.
    const auto uploadsBefore = library.toolCalls("start_reference_upload").size();
    const auto confirmsBefore = library.toolCalls("confirm_generation").size();
    // One pass covers the upload, the price and, where the credits suffice, the confirmation.
    EXPECT_FALSE(tick(apiJob(id)));

    const json stored = library.stored(id);
    EXPECT_EQ(stored["omniImageURL"], "https://cdn.dezezeriv.test/keyframe.png");
    EXPECT_EQ(library.toolCalls("start_reference_upload").size(), uploadsBefore + 1);
    const auto preview = library.toolCalls("preview_generation").back();
    EXPECT_EQ(DezeZerivLibrary::arguments(preview)["image_url"], "https://cdn.dezezeriv.test/keyframe.png");
    EXPECT_EQ(preview.header("Authorization"), "Bearer access-1");
    if (!c.confirmed) {
      EXPECT_EQ(stored["status"], "failed");
      EXPECT_EQ(stored["message"], "DezeZeriv: this take costs up to 40 credits and 10 are left. Add credits at " + web +
                                       ", then render the take again. Nothing was charged.");
      // A refused price must leave no quote behind, since a stored quote marks a take that may
      // have been submitted.
      EXPECT_FALSE(stored.contains("omniQuote"));
      EXPECT_EQ(library.toolCalls("confirm_generation").size(), confirmsBefore);
    } else {
      // Exactly one entry shows a single confirmation, and that its message was stored before the
      // request went out.
      EXPECT_EQ(seen, std::vector<std::string>{c.messageAtConfirmation});
      const auto confirm = library.toolCalls("confirm_generation").back();
      EXPECT_EQ(DezeZerivLibrary::arguments(confirm), json({{"quote_id", c.quote["quote_id"]}, {"confirmed", true}}));
      // The service's answer has no expiry, so the adapter sets its own: 600 seconds from the
      // library's clock. A quote that doesn't mention the plan is stored as not included.
      EXPECT_EQ(stored["omniQuote"],
                json({{"id", c.quote["quote_id"]}, {"maxCredits", 40}, {"included", c.quote.value("plan_included", false)},
                      {"expiresAt", library.clock.load() + 600}}));
      EXPECT_EQ(stored["status"], "queued");
      EXPECT_EQ(stored["promptId"], "g1");
    }
  }

  // A job whose keyframe was stored resumes at the price check.
  library.reply("preview_generation", toolAnswer({{"quote_id", "q9"}, {"max_credits", 10}}));
  seen.clear();
  messagesAt("preview_generation", "resumed");
  const auto uploads = library.toolCalls("start_reference_upload").size();
  // The earlier address differs from the one the server would hand out, so finding it in the price
  // request proves that the stored upload was used again.
  tick(apiJob("resumed", {{"omniImageURL", "https://cdn.dezezeriv.test/earlier.png"}}));
  EXPECT_EQ(library.toolCalls("start_reference_upload").size(), uploads);
  EXPECT_EQ(DezeZerivLibrary::arguments(library.toolCalls("preview_generation").back())["image_url"],
            "https://cdn.dezezeriv.test/earlier.png");
  EXPECT_EQ(seen, std::vector<std::string>{"Uploading the take’s keyframe to DezeZeriv."});
  EXPECT_EQ(library.stored("resumed")["status"], "queued");
}

TEST_F(DezeZerivAdapter, AStoredQuoteIsConfirmedOnlyWhileItIsValid) {
  const std::string lost = "DezeZeriv’s answer was lost and its quote has expired, so Vellumbright can’t confirm whether "
                           "the take started. Check My Media at " +
                           web + ", then render the take again if needed.";
  // This quote ran out one second ago. The next job's quote has no expiry at all and is treated in
  // the same way.
  quoted("expired", "q1", -1);
  apiJob("no-expiry", {{"omniQuote", {{"id", "q2"}, {"maxCredits", 40}}}});
  for (const char* id : {"expired", "no-expiry"}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(tick(library.stored(id)));
    const json stored = library.stored(id);
    EXPECT_EQ(stored["status"], "submission_unknown");
    EXPECT_EQ(stored["message"], lost);
  }
  // Both jobs were settled from their stored fields alone. Confirming an expired quote or asking
  // for a new price could lead to a second take.
  EXPECT_TRUE(library.requests().empty());

  quoted("valid", "q3", 100);
  library.reply("confirm_generation", toolAnswer({{"id", "g3"}}));
  EXPECT_FALSE(tick(library.stored("valid")));
  ASSERT_EQ(library.toolCalls("confirm_generation").size(), 1u);
  EXPECT_EQ(DezeZerivLibrary::arguments(library.toolCalls("confirm_generation").front())["quote_id"], "q3");
  // A quote that is still valid goes straight to confirmation, with no new price and no new
  // upload.
  EXPECT_TRUE(library.toolCalls("preview_generation").empty());
  EXPECT_TRUE(library.toolCalls("start_reference_upload").empty());
  EXPECT_EQ(library.stored("valid")["promptId"], "g3");
}

TEST_F(DezeZerivAdapter, TheConfirmationAnswerDecidesWhetherTheTakeStarted) {
  struct Case {
    const char* name;
    ProviderReply reply;
    std::string status;
    std::string message;  // "" when only its beginning is checked
    std::string begins;
  };
  // An id alone does not prove a start: "not_started" and the notice view both carry g0 and still
  // fail. A charge of 12.7 is shown as 12 credits, and a charge of 0 is left out of the message. A
  // refusal leaves the outcome unknown, while a 503 is worth another try.
  const std::vector<Case> cases = {
      {"not started with a cheaper offer",
       toolAnswer({{"status", "not_started"}, {"notice", "Your included renders are used up"}, {"id", "g0"},
                   {"start_now", {{"max_credits", 40}}}}),
       "failed",
       "DezeZeriv did not start the take: Your included renders are used up. Your plan’s included render can’t start "
       "yet; starting it now would cost 40 credits. Render the take again later. Nothing was charged.",
       ""},
      {"no id and no reason", toolAnswer(json::object()), "failed",
       "DezeZeriv did not start the take: no reason given. Nothing was charged.", ""},
      {"a notice view", toolAnswer({{"id", "g0"}, {"view", "notice"}, {"error", "Busy"}}), "failed",
       "DezeZeriv did not start the take: Busy. Nothing was charged.", ""},
      {"started with a charge", toolAnswer({{"id", "g1"}, {"credits", {{"charged", 12.7}}}}), "queued",
       "Submitted to DezeZeriv · Seedance 2.0 720p · 12 credits.", ""},
      {"started free", toolAnswer({{"id", "g1"}, {"credits", {{"charged", 0}}}}), "queued",
       "Submitted to DezeZeriv · Seedance 2.0 720p.", ""},
      {"refused", ProviderReply::json(400, {{"error", {{"message", "bad quote"}}}}), "submission_unknown", "", ""},
      {"unavailable", ProviderReply::text(503, "busy"), "reconnecting", "",
       "Reconnecting to DezeZeriv to confirm the take: "},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "c" + std::to_string(++n);
    library.reply("confirm_generation", c.reply);
    quoted(id, "q" + std::to_string(n), 300);
    EXPECT_FALSE(tick(library.stored(id)));
    const json stored = library.stored(id);
    EXPECT_EQ(stored["status"], c.status);
    if (!c.message.empty()) {
      EXPECT_EQ(stored["message"], c.message);
    }
    if (!c.begins.empty()) {
      EXPECT_TRUE(stored["message"].get<std::string>().starts_with(c.begins)) << stored["message"];
    }
    // An acknowledged start stores the generation's id and resets the error count and the next
    // check. In the other cases no promptId may appear, because later passes would take it for a
    // started generation.
    if (c.status == "queued") {
      EXPECT_EQ(stored["promptId"], "g1");
      EXPECT_EQ(stored["submittedAt"], library.clock.load());
      EXPECT_EQ(stored["communicationErrors"], 0);
      EXPECT_EQ(stored["nextCheckAt"], 0);
    } else {
      EXPECT_FALSE(stored.contains("promptId"));
    }
    if (c.status == "reconnecting") {
      // The confirmation is due again 20 seconds later, well within the 300 seconds for which this
      // quote is valid.
      EXPECT_EQ(stored["nextCheckAt"], library.clock.load() + 20);
    }
  }
  // The ids follow the order of the table: c4 is the charged start, c5 the free one, c6 the
  // refusal and c7 the unavailable service. Inserting a case shifts them. The stored credits keep
  // the fraction that the message drops.
  EXPECT_EQ(library.stored("c4")["omniCredits"], 12.7);
  EXPECT_EQ(library.stored("c5")["omniCredits"], 0);
  EXPECT_NE(library.stored("c6")["message"], "");

  // The quote that may have started the take is confirmed again, never priced again.
  library.reply("confirm_generation", toolAnswer({{"id", "g7"}}));
  // Ticks the job directly without waiting for its next check. The quote stored for c7 is still
  // there, so the pass repeats the confirmation.
  EXPECT_FALSE(tick(library.stored("c7")));
  EXPECT_EQ(library.stored("c7")["promptId"], "g7");
  EXPECT_TRUE(library.toolCalls("preview_generation").empty());
}

TEST_F(DezeZerivAdapter, ACancellationStopsTheJobUntilAQuoteIsStored) {
  apiJob("early", {{"cancelRequested", true}});
  EXPECT_FALSE(tick(library.stored("early")));
  json stored = library.stored("early");
  EXPECT_EQ(stored["status"], "cancelled");
  EXPECT_EQ(stored["message"], "Cancelled before it was sent to DezeZeriv.");
  EXPECT_TRUE(library.requests().empty());

  // Cancelled while the price was asked for: nothing is stored and nothing confirmed.
  apiJob("during");
  // Sets the flag while the price request is being answered, after the pass began with a job that
  // was not cancelled. The adapter therefore has to look at the stored job again before it keeps
  // the quote.
  library.hook([&](const ProviderRequest& request) -> std::optional<ProviderReply> {
    if (DezeZerivLibrary::tool(request) == "preview_generation")
      vb::updateRender(*library.engine, "during", {{"cancelRequested", true}});
    return std::nullopt;
  });
  EXPECT_FALSE(tick(library.stored("during")));
  EXPECT_FALSE(library.stored("during").contains("omniQuote"));
  EXPECT_TRUE(library.toolCalls("confirm_generation").empty());
  library.hook({});

  // With a quote stored, an earlier confirmation may already have started the take. The adapter
  // confirms it in spite of the cancellation, which gets it the generation's id, and then records
  // that the render won't be downloaded.
  quoted("late", "q1", 300, {{"cancelRequested", true}});
  EXPECT_FALSE(tick(library.stored("late")));
  stored = library.stored("late");
  // This is the first confirmation of the whole test, as neither earlier job reached that step.
  EXPECT_EQ(library.toolCalls("confirm_generation").size(), 1u);
  EXPECT_EQ(stored["status"], "cancel_requested");
  EXPECT_EQ(stored["promptId"], "g1");
  EXPECT_EQ(stored["cancellationSentAt"], library.clock.load());
  EXPECT_EQ(stored["message"],
            "Late submission acknowledged; DezeZeriv can’t cancel a started render, so it is not downloaded.");

  quoted("halted", "q2", 300, {{"haltedAt", 5.0}});
  // The queue does not check a halted job; a pass that was under way when it was halted goes on.
  vb::advanceDezeZeriv(*library.engine, library.stored("halted"), *vb::NativeDezeZeriv::videoModel("dezezeriv/seedance-2"),
                       "access-1", library.dezeZerivTransport().fetch);
  stored = library.stored("halted");
  // The start was acknowledged after the halt, so the job stays halted and notes that the render
  // itself could not be called back.
  EXPECT_EQ(stored["status"], "halted");
  EXPECT_EQ(stored["haltCancellation"],
            "unconfirmed: DezeZeriv can’t cancel a render once it has started; it is not downloaded");
}

TEST_F(DezeZerivAdapter, ChecksFollowTheStartedGeneration) {
  // A reference to the growing list, so the size taken before each pass shows whether that pass
  // handed a video on.
  auto& completions = library.recordCompletions();
  struct Case {
    const char* name;
    json answer;
    bool cancelRequested;
    std::string status;  // "" when handed to completion
    std::string message;
  };
  const std::string video = "https://cdn.dezezeriv.test/take.mp4";
  // Waiting times are rounded up to whole minutes with a minimum of one: 0 and 30 seconds give 1,
  // and 61 gives 2. The service's states come in several spellings and cases, such as "waiting"
  // for queued, "IN_PROGRESS" for running and "SUCCEEDED" for completed.
  const std::vector<Case> cases = {
      {"starts now", {{"status", "queued"}, {"queue", {{"starts_in_seconds", 0}}}}, false, "queued",
       "Queued on DezeZeriv · starts in about 1 min."},
      {"half a minute", {{"status", "queued"}, {"queue", {{"starts_in_seconds", 30}}}}, false, "queued",
       "Queued on DezeZeriv · starts in about 1 min."},
      {"just over a minute", {{"status", "queued"}, {"queue", {{"starts_in_seconds", 61}}}}, false, "queued",
       "Queued on DezeZeriv · starts in about 2 min."},
      {"a queue notice", {{"status", "waiting"}, {"queue", {{"notice", "High demand"}}}}, false, "queued",
       "Queued on DezeZeriv · High demand."},
      {"no queue", {{"status", "queued"}}, false, "queued", "Queued on DezeZeriv."},
      {"running", {{"status", "IN_PROGRESS"}}, false, "running", "Rendering on DezeZeriv."},
      {"running after a cancellation", {{"status", "running"}}, true, "cancel_requested", ""},
      {"succeeded", {{"status", "SUCCEEDED"}, {"result_url", video}}, false, "", ""},
      {"succeeded after a cancellation", {{"status", "completed"}, {"result_url", video}}, true, "cancelled",
       "DezeZeriv finished before cancellation. Download and attachment were cancelled."},
      {"completed without a result", {{"status", "completed"}}, false, "failed", "DezeZeriv finished without a result."},
      {"failed", {{"status", "failed"}, {"error", "moderation"}}, false, "failed",
       "DezeZeriv: moderation DezeZeriv refunds failed renders under its refund rules."},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "k" + std::to_string(++n);
    // The promptId puts the job past submission, so the pass asks about this generation and
    // nothing is uploaded or priced.
    apiJob(id, {{"status", "queued"}, {"promptId", "gen-" + std::to_string(n)}, {"cancelRequested", c.cancelRequested}});
    library.reply("get_media_generation", toolAnswer(c.answer));
    const auto before = completions.size();
    const bool completed = tick(library.stored(id));
    EXPECT_EQ(DezeZerivLibrary::arguments(library.toolCalls("get_media_generation").back()),
              json({{"id", "gen-" + std::to_string(n)}}));
    const json stored = library.stored(id);
    if (c.status.empty()) {
      EXPECT_TRUE(completed);
      // Has to stop the test on failure, because the lines below read the last element of the
      // list.
      ASSERT_EQ(completions.size(), before + 1);
      EXPECT_EQ(completions.back().promptID, "gen-" + std::to_string(n));
      EXPECT_EQ(completions.back().video.url, video);
      // The service answered "SUCCEEDED", but completion receives the adapter's own word for it.
      EXPECT_EQ(completions.back().fields["remoteStatus"], "completed");
      continue;
    }
    EXPECT_FALSE(completed);
    EXPECT_EQ(completions.size(), before);
    EXPECT_EQ(stored["status"], c.status);
    if (!c.message.empty()) {
      EXPECT_EQ(stored["message"], c.message);
    }
    EXPECT_EQ(stored["checkedAt"], library.clock.load());
    // The time is stamped even though DezeZeriv can't cancel a started render; it marks that the
    // request was dealt with.
    if (c.cancelRequested) {
      EXPECT_EQ(stored["cancellationSentAt"], library.clock.load());
    }
  }
  // k6 is the sixth case, "running", which is the first sight of the render at work.
  EXPECT_EQ(library.stored("k6")["runningSince"], library.clock.load());
}

TEST_F(DezeZerivAdapter, AJobHaltedDuringItsCheckIsLeftAlone) {
  apiJob("j", {{"status", "running"}, {"promptId", "gen-1"}});
  // Halts the job while its check is under way, so the pass holds a copy without haltedAt when the
  // answer arrives.
  library.hook([&](const ProviderRequest& request) -> std::optional<ProviderReply> {
    if (DezeZerivLibrary::tool(request) == "get_media_generation")
      vb::updateRender(*library.engine, "j", {{"haltedAt", 3.0}});
    return std::nullopt;
  });
  // An answer that would normally end the job as failed, so an adapter that ignored the halt would
  // change the status.
  library.reply("get_media_generation", toolAnswer({{"status", "failed"}}));
  EXPECT_FALSE(tick(library.stored("j")));
  const json stored = library.stored("j");
  EXPECT_EQ(stored["status"], "running");
  // Not even the time of the check is written, so the late answer leaves no trace in the halted
  // job.
  EXPECT_FALSE(stored.contains("checkedAt"));
}

TEST_F(DezeZerivAdapter, FailuresAfterAQuoteNeverEndTheJobAsFailed) {
  struct Case {
    const char* name;
    json extra;
    std::string status;
  };
  const json quote = {{"id", "q1"}, {"maxCredits", 40}, {"included", false}, {"expiresAt", library.clock.load() + 300}};
  // All three jobs name a retired model; what differs is how far they came. Without a quote
  // nothing can have been charged, so the job may fail. With a quote the take may have started,
  // and with a promptId it has.
  const std::vector<Case> cases = {
      {"before a quote", json::object(), "failed"},
      {"with a stored quote", {{"omniQuote", quote}}, "submission_unknown"},
      {"started", {{"promptId", "gen-1"}}, "reconnecting"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "m" + std::to_string(++n);
    json extra = c.extra;
    // Replaces the default plan whole, leaving just the unknown model and the keyframe.
    extra["plan"] = {{"model", "dezezeriv/retired"}, {"keyframe", {{"file", "key.png"}}}};
    apiJob(id, extra);
    library.reply("get_media_generation", ProviderReply::json(403, {{"error", {{"message", "denied"}}}}));
    EXPECT_FALSE(tick(library.stored(id)));
    const json stored = library.stored(id);
    EXPECT_EQ(stored["status"], c.status);
  }
  EXPECT_EQ(library.stored("m1")["message"], "This render’s DezeZeriv model is no longer available. Render the take again.");
  // The same message as for m1, though the status differs: the reason is known, but not whether
  // the take started.
  EXPECT_EQ(library.stored("m2")["message"], "This render’s DezeZeriv model is no longer available. Render the take again.");
  EXPECT_TRUE(library.toolCalls("confirm_generation").empty());

  // The sign-in is missing: the job waits for it once started, fails before.
  library.signIn.reset();
  // This job has neither a quote nor a promptId, so the missing sign-in ends it at once.
  apiJob("signed-out");
  EXPECT_FALSE(tick(library.stored("signed-out")));
  EXPECT_EQ(library.stored("signed-out")["status"], "failed");
  EXPECT_EQ(library.stored("signed-out")["message"],
            "Rendering with DezeZeriv needs you to sign in to DezeZeriv. Open Settings → Connections, choose DezeZeriv "
            "and click Sign In to DezeZeriv.");
}

TEST_F(DezeZerivAdapter, AKeyframeUploadThatFailsChargesNothing) {
  struct Case {
    const char* name;
    ProviderReply reply;
    std::string status;
    std::string begins;
    std::string ends;
  };
  // The refusal arrives with HTTP status 200 and its error inside the JSON-RPC body, so the status
  // code alone doesn't decide. The 502 counts as a passing fault, and the job stays alive to try
  // again.
  const std::vector<Case> cases = {
      {"refused", ProviderReply::json(200, {{"jsonrpc", "2.0"}, {"id", 1}, {"error", {{"message", "no uploads"}}}}),
       "failed", "DezeZeriv: no uploads.", " Nothing was charged."},
      {"unavailable", ProviderReply::text(502, "down"), "reconnecting", "Reconnecting to DezeZeriv (uploading the keyframe): ",
       ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "u" + std::to_string(++n);
    library.reply("start_reference_upload", c.reply);
    EXPECT_FALSE(tick(apiJob(id)));
    const json stored = library.stored(id);
    const std::string message = stored["message"];
    EXPECT_EQ(stored["status"], c.status);
    EXPECT_TRUE(message.starts_with(c.begins)) << message;
    EXPECT_TRUE(message.ends_with(c.ends)) << message;
    // Without a stored address, a later pass can't mistake the failed upload for a finished one
    // and skip to the price.
    EXPECT_FALSE(stored.contains("omniImageURL"));
  }
  EXPECT_TRUE(library.toolCalls("preview_generation").empty());

  // The plan given here replaces the default one entirely, which is how the keyframe goes missing.
  apiJob("no-keyframe", {{"plan", {{"model", "dezezeriv/seedance-2"}, {"prompt", "x"}}}});
  EXPECT_FALSE(tick(library.stored("no-keyframe")));
  EXPECT_EQ(library.stored("no-keyframe")["status"], "failed");
  EXPECT_EQ(library.stored("no-keyframe")["message"], "Take 4 has no keyframe to start from.");
}

}  // namespace
