#include "VellumbrightCore/ProviderAdapters/DezeZerivSubmission.hpp"

#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Platform/Notifications.hpp"
#include "TestSupport/Images.hpp"
#include "VellumbrightCore/Billing/NativeMeter.hpp"
#include "VellumbrightCore/CloudProviders/NativeDezeZeriv.hpp"
#include "VellumbrightCore/CloudProviders/NativeFal.hpp"
#include "VellumbrightCore/CloudProviders/NativeHeyGen.hpp"
#include "VellumbrightCore/CloudProviders/NativeHiggsfield.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/ProviderAdapters/DezeZerivAdapterLibrary.hpp"
#include "VellumbrightCore/ProviderAdapters/RawProviderServer.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderJobs.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderPump.hpp"
#include "VellumbrightCore/RenderQueue/RenderWorkers.hpp"

namespace {

using nlohmann::json;
using vb::test::DezeZerivLibrary;
using vb::test::ProviderReply;
using vb::test::ProviderRequest;
using vb::test::RawAnswer;
using vb::test::RawRequest;
using vb::test::toolAnswer;

const char* const uploading = "Uploading the take’s keyframe to DezeZeriv.";
const char* const modelGone = "This render’s DezeZeriv model is no longer available. Render the take again.";
const char* const signIn =
    "Rendering with DezeZeriv needs you to sign in to DezeZeriv. Open Settings → Connections, choose DezeZeriv and "
    "click Sign In to DezeZeriv.";

// The meter's gate for one test.
struct InstalledGate {
  explicit InstalledGate(vb::NativeMeter::Gate gate) { vb::NativeMeter::setGate(std::move(gate)); }
  ~InstalledGate() { vb::NativeMeter::setGate(std::nullopt); }
  InstalledGate(const InstalledGate&) = delete;
  InstalledGate& operator=(const InstalledGate&) = delete;
};

// A take planned for the tool endpoint as the planner leaves it: Seedance 2.0, no resolution
// asked for, 4 seconds, a keyframe and two named references.
json apiPlan() {
  json plan = {{"number", 2},
               {"duration", 4.0},
               {"keyframe", {{"file", "key.png"}, {"kind", "keyframe"}}},
               {"references", {{{"name", "Ann"}, {"file", "ann.png"}}, {{"name", "Bo"}, {"file", "bo.png"}}}},
               {"prompt", "<Picture 2> waves"},
               {"aspect", "16:9"}};
  vb::NativeDezeZeriv::annotate(plan, "dezezeriv/seedance-2", std::nullopt);
  return plan;
}

json waitingJob(vb::test::ProviderAdapterLibrary& library, const std::string& id, const json& plan) {
  return {{"_id", id},
          {"kind", "render"},
          {"chapter", vb::test::chapterA},
          {"take", "take-2"},
          {"runID", "run-1"},
          {"title", "Take 2"},
          {"status", "waiting"},
          {"target", "server:dezezeriv"},
          {"createdAt", library.clock.load()},
          {"plan", plan}};
}

class DezeZerivSubmission : public ::testing::Test {
 protected:
  DezeZerivSubmission() : server(library.serverEntry("dezezeriv")) {
    // The other services' addresses stay their own, so the meter names the call DezeZeriv's.
    vb::NativeHiggsfield::base.set(std::nullopt);
    vb::NativeFal::base.set(std::nullopt);
    vb::NativeHeyGen::base.set(std::nullopt);
    for (const char* name : {"key.png", "ann.png", "bo.png"})
      vb::test::writeFile(library.dir.path() / vb::test::chapterA / "media" / name,
                          vb::test::encodedImage(".png", 16, 9));
  }

  json waiting(const std::string& id, const json& plan) {
    const json job = waitingJob(library, id, plan);
    library.insert(job);
    return job;
  }

  // The library's transport, counting what the submission asks of it.
  vb::NativeRenderTransport transport() {
    vb::NativeRenderTransport made = library.dezeZerivTransport();
    const auto credentials = made.credentials;
    made.credentials = [this, credentials](const std::string& account) {
      ++credentialsAsked;
      return credentials(account);
    };
    const auto fetch = made.fetch;
    made.fetch = [this, fetch](const vb::platform::HttpRequest& request, std::stop_token stop) {
      ++fetched;
      return fetch(request, stop);
    };
    return made;
  }
  void submit(const json& job) { vb::submitDezeZeriv(*library.engine, job, server, transport()); }

  std::vector<ProviderRequest> mcp() { return library.requests("POST", "/mcp"); }

  DezeZerivLibrary library;
  vb::NativeRenderServer server;
  std::atomic<int> credentialsAsked{0};
  std::atomic<int> fetched{0};
};

TEST_F(DezeZerivSubmission, TheStartIsSavedBeforeTheFirstToolCallAndConfirmedOnce) {
  std::vector<vb::NativeCallGate> asked;
  InstalledGate gate([&](const vb::NativeCallGate& call) { asked.push_back(call); });
  std::vector<json> atFirstCall;
  library.hook([&](const ProviderRequest& request) -> std::optional<ProviderReply> {
    if (request.path == "/mcp" && atFirstCall.empty()) atFirstCall.push_back(library.stored("s1"));
    return std::nullopt;
  });
  library.reply("preview_generation", toolAnswer({{"quote_id", "q-77"}, {"max_credits", 40}, {"wallet_remaining", 100}}));
  submit(waiting("s1", apiPlan()));

  ASSERT_EQ(atFirstCall.size(), 1u);
  EXPECT_EQ(atFirstCall[0]["status"], "submitting");
  EXPECT_EQ(atFirstCall[0]["message"], uploading);
  EXPECT_EQ(atFirstCall[0]["serverID"], "dezezeriv");
  EXPECT_EQ(atFirstCall[0]["clientRef"], "s1");

  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].provider, "DezeZeriv");
  EXPECT_EQ(asked[0].model, "seedance-2");
  EXPECT_EQ(asked[0].step, vb::NativeCostStep::video);
  EXPECT_EQ(asked[0].context,
            (vb::NativeMeterContext{std::nullopt, vb::test::chapterA, "take-2", "run-1", vb::NativeCostStep::video}));

  const auto previews = library.toolCalls("preview_generation");
  ASSERT_EQ(previews.size(), 1u);
  const json arguments = DezeZerivLibrary::arguments(previews[0]);
  EXPECT_EQ(arguments, json({{"model", "seedance-2"},
                             {"prompt", "Bo waves"},
                             {"duration", 5},
                             {"resolution", "720p"},
                             {"aspect_ratio", "16:9"},
                             {"included_only", false},
                             {"image_url", "https://cdn.dezezeriv.test/keyframe.png"}}));
  EXPECT_TRUE(arguments["duration"].is_number_integer());
  const auto confirmations = library.toolCalls("confirm_generation");
  ASSERT_EQ(confirmations.size(), 1u);
  EXPECT_EQ(DezeZerivLibrary::arguments(confirmations[0]), json({{"quote_id", "q-77"}, {"confirmed", true}}));
  EXPECT_EQ(library.requests("POST", "/store/u1").size(), 1u);

  const json stored = library.stored("s1");
  EXPECT_EQ(stored["status"], "queued");
  EXPECT_EQ(stored["promptId"], "g1");
  EXPECT_EQ(stored["clientRef"], "s1");
  EXPECT_EQ(credentialsAsked.load(), 1);
}

TEST_F(DezeZerivSubmission, NothingGoesOutUnlessModelSignInAndGateAllowIt) {
  int gateCalls = 0;
  std::optional<std::string> refusal;
  InstalledGate gate([&](const vb::NativeCallGate&) {
    ++gateCalls;
    if (refusal) throw vb::NativeFailure(*refusal);
  });
  std::vector<std::string> posted;
  const auto observer = vb::platform::NotificationCenter::defaultCenter().observe(
      vb::NativeDezeZeriv::signInNeeded, [&](const vb::platform::Notification& note) { posted.push_back(note.object); });

  json gone = apiPlan();
  gone["model"] = "dezezeriv/seedance-1";
  json unnamed = apiPlan();
  unnamed.erase("model");
  json browserGone = gone;
  browserGone["omniRoute"] = "studio-seedance-2-5";
  struct Case {
    const char* name;
    json plan;
    std::optional<std::string> stored;  // the sign-in the vault holds
    std::optional<std::string> gate;    // the gate's refusal
    std::string message;
    int gateCalls;
    std::vector<std::string> posted;
  };
  const std::vector<Case> cases = {
      {"model gone", gone, library.signIn, std::nullopt, modelGone, 0, {}},
      {"no model", unnamed, library.signIn, std::nullopt, modelGone, 0, {}},
      {"model gone on the browser route", browserGone, library.signIn, std::nullopt, modelGone, 0, {}},
      {"no sign-in", apiPlan(), std::nullopt, std::nullopt, signIn, 0, {signIn}},
      {"a sign-in that does not read", apiPlan(), std::string("not tokens"), std::nullopt, signIn, 0, {signIn}},
      {"the gate refuses", apiPlan(), library.signIn, std::string("Budget reached."), "Budget reached.", 1, {}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "n" + std::to_string(++n);
    library.signIn = c.stored;
    refusal = c.gate;
    gateCalls = 0;
    posted.clear();
    fetched = 0;
    submit(waiting(id, c.plan));

    const json stored = library.stored(id);
    EXPECT_EQ(stored["status"], "failed");
    EXPECT_EQ(stored["message"], c.message);
    EXPECT_FALSE(stored.contains("serverID"));
    EXPECT_FALSE(stored.contains("clientRef"));
    EXPECT_EQ(gateCalls, c.gateCalls);
    EXPECT_EQ(posted, c.posted);
    EXPECT_EQ(fetched.load(), 0);
  }
  EXPECT_TRUE(library.requests().empty());

  // A job without its basic fields is left as it is, and nothing is asked.
  json bare = waitingJob(library, "bare", apiPlan());
  bare.erase("plan");
  library.insert(bare);
  credentialsAsked = 0;
  submit(bare);
  EXPECT_EQ(library.stored("bare"), bare);
  EXPECT_EQ(credentialsAsked.load(), 0);
  EXPECT_EQ(fetched.load(), 0);
}

TEST_F(DezeZerivSubmission, ABrowserPlanGoesToTheBrowserSessionWithoutTheSignIn) {
  library.signIn.reset();
  json plan = {{"number", 2}, {"duration", 4.0}, {"prompt", "<Picture 1> waves"},
               {"references", {{{"file", "ann.png"}, {"kind", "character"}}}},
               {"keyframe", {{"file", "key.png"}, {"kind", "keyframe"}}}};
  vb::NativeDezeZerivBrowser::annotate(plan, std::nullopt);
  plan["model"] = "dezezeriv/seedance-2-5";
  ASSERT_TRUE(vb::NativeDezeZerivBrowser::uses(plan));
  submit(waiting("b1", plan));

  EXPECT_EQ(credentialsAsked.load(), 0);
  EXPECT_EQ(library.requests("POST", "/send-to-workflow").size(), 1u);
  EXPECT_EQ(library.requests("POST", "/api/upload/attachment").size(), 2u);
  EXPECT_TRUE(mcp().empty());
  EXPECT_EQ(library.stored("b1")["status"], "queued");
}

// The gate waits on the user; meanwhile the job is cancelled or halted.
TEST_F(DezeZerivSubmission, AJobStoppedWhileTheGateWaitsIsNotStarted) {
  struct Case {
    const char* name;
    json change;
  };
  const std::vector<Case> cases = {
      {"cancellation requested", {{"cancelRequested", true}}},
      {"halted", {{"haltedAt", 1.0}}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "l" + std::to_string(++n);
    std::promise<void> entered;
    std::promise<void> released;
    std::shared_future<void> release = released.get_future().share();
    InstalledGate gate([&](const vb::NativeCallGate&) {
      entered.set_value();
      release.wait();
    });
    const json job = waiting(id, apiPlan());
    std::thread submission([&] { submit(job); });
    entered.get_future().wait();
    vb::updateRender(*library.engine, id, c.change);
    released.set_value();
    submission.join();

    const json stored = library.stored(id);
    EXPECT_EQ(stored["status"], "waiting");
    EXPECT_FALSE(stored.contains("clientRef"));
    EXPECT_FALSE(stored.contains("serverID"));
    for (const auto& [key, value] : c.change.items()) EXPECT_EQ(stored[key], value);
  }
  EXPECT_TRUE(mcp().empty());
  EXPECT_TRUE(library.requests().empty());
}

// The whole way through the queue, over the real transport: the tool endpoint is played on plain
// sockets, so every confirmation can be read whole and lost; the keyframe goes to the TLS server.
class DezeZerivConfirmedOnce : public ::testing::Test {
 protected:
  DezeZerivConfirmedOnce() : tools([this](const RawRequest& request) { return play(request); }) {
    vb::NativeDezeZeriv::api.set(tools.base());
    vb::test::writeFile(library.dir.path() / vb::test::chapterA / "media" / "key.png",
                        vb::test::encodedImage(".png", 16, 9));
  }

  static RawAnswer tool(const nlohmann::json& structured) {
    return RawAnswer::json(200, {{"jsonrpc", "2.0"}, {"id", 1}, {"result", {{"structuredContent", structured}}}});
  }
  static std::string toolName(const RawRequest& request) {
    const json body = request.json();
    if (!body.is_object() || !body.contains("params") || !body["params"].is_object()) return "";
    return body["params"].value("name", "");
  }
  std::vector<RawRequest> calls(const std::string& name) const {
    std::vector<RawRequest> found;
    for (const auto& request : tools.requests("POST", "/mcp"))
      if (toolName(request) == name) found.push_back(request);
    return found;
  }

  RawAnswer play(const RawRequest& request) {
    if (request.method == "GET" && request.target == "/probe") return RawAnswer::json(200, json::object());
    if (request.method != "POST" || request.target != "/mcp") return RawAnswer::json(404, json::object());
    const std::string name = toolName(request);
    if (name == "start_reference_upload")
      return tool({{"upload_id", "u1"}, {"upload_url", library.root() + "/store/u1"}});
    if (name == "get_reference_upload") return tool({{"image_url", "https://cdn.dezezeriv.test/keyframe.png"}});
    if (name == "preview_generation") return tool({{"quote_id", "q1"}, {"max_credits", 40}, {"wallet_remaining", 100}});
    if (name == "confirm_generation") {
      // Like DezeZeriv, a quote starts one generation however often it is confirmed.
      std::lock_guard lock(mutex);
      paid.insert(request.json()["params"]["arguments"].value("quote_id", ""));
      return RawAnswer::closeUnanswered();
    }
    return RawAnswer::json(404, json::object());
  }

  void pass() {
    vb::pumpRenderQueue(*library.engine, library.configuration, library.dezeZerivTransport());
    vb::waitForRenderWorkers(*library.engine);
  }
  void passLater() {
    library.clock = library.clock.load() + 150;
    pass();
  }

  DezeZerivLibrary library;
  std::mutex mutex;
  std::set<std::string> paid;
  vb::test::RawProviderServer tools;  // stops before what its answers use
};

TEST_F(DezeZerivConfirmedOnce, ALostConfirmationNeverBecomesASecondPaidRender) {
  library.insert(waitingJob(library, "j1", apiPlan()));
  // A connection to the tool endpoint's host that the transport keeps, and would reuse.
  vb::platform::HttpRequest probe;
  probe.url = tools.base() + "/probe";
  for (int i = 0; i < 2; ++i) ASSERT_EQ(library.dezeZerivTransport().fetch(probe, {}).second, 200);
  const auto probes = tools.requests("GET", "/probe");
  ASSERT_EQ(probes.size(), 2u);
  ASSERT_EQ(probes[0].connection, probes[1].connection);

  pass();
  ASSERT_EQ(calls("confirm_generation").size(), 1u);
  json now = library.stored("j1");
  EXPECT_EQ(now["status"], "reconnecting");
  const std::string message = now["message"];
  EXPECT_TRUE(message.starts_with("Reconnecting to DezeZeriv to confirm the take: ")) << message;
  ASSERT_TRUE(now.contains("omniQuote"));
  EXPECT_EQ(now["omniQuote"]["id"], "q1");
  EXPECT_EQ(library.requests("POST", "/store/u1").size(), 1u);

  for (int i = 0; i < 20; ++i) passLater();
  library.engine->close();
  library.engine->connect();
  for (int i = 0; i < 5; ++i) passLater();

  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(paid, (std::set<std::string>{"q1"}));
  }
  // While the quote was valid its confirmation was followed up, always with that quote.
  EXPECT_GT(calls("confirm_generation").size(), 1u);
  for (const auto& confirmation : calls("confirm_generation"))
    EXPECT_EQ(confirmation.json()["params"]["arguments"], json({{"quote_id", "q1"}, {"confirmed", true}}));
  EXPECT_EQ(calls("preview_generation").size(), 1u);
  EXPECT_EQ(calls("start_reference_upload").size(), 1u);
  now = library.stored("j1");
  EXPECT_EQ(now["status"], "submission_unknown");
  EXPECT_EQ(now["message"],
            "DezeZeriv’s answer was lost and its quote has expired, so Vellumbright can’t confirm whether the take "
            "started. Check My Media at " +
                std::string(DezeZerivLibrary::web) + ", then render the take again if needed.");
  EXPECT_FALSE(now.contains("promptId"));
  EXPECT_EQ(library.allJobs().size(), 1u);
}

}  // namespace
