/*
 * Checks what a batch of takes is expected to cost before it is rendered. Each test saves a
 * chapter with takes of known length, asks for an estimate by take id, and compares the title,
 * film seconds, cost line and credits. Estimates from estimateRenders come from GPU time or a
 * price table, while estimateDezeZerivRenders uses a catalog or asks a quoting endpoint that a
 * loopback server plays. That server has to exist before the estimate is requested, because its
 * constructor redirects the shared API address and its destructor puts it back.
 */
#include "VellumbrightCore/Billing/NativeRenderEstimates.hpp"

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TestSupport/ChapterLibrary.hpp"
#include "TestSupport/FailureMessage.hpp"
#include "TestSupport/LoopbackHttpServer.hpp"
#include "VellumbrightCore/CloudProviders/NativeDezeZeriv.hpp"
#include "VellumbrightCore/CloudProviders/NativeDezeZerivSignIn.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Services/KeyringFixture.hpp"
#include "VellumbrightCore/Services/NativeRenderConfiguration.hpp"
#include "VellumbrightCore/Services/NativeSecrets.hpp"

namespace vb {
namespace {

using nlohmann::json;
using test::chapterA;

// A chapter whose takes "t1", "t2", ... last the given seconds.
void saveChapter(NativeEngine& engine, const std::vector<double>& lengths) {
  json project = test::chapterDocument(chapterA, 0);
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    // The loop index starts at 0 but the ids start at 1, so lengths {5, 3} give "t1" of 5 s and
    // "t2" of 3 s. With start at 0, the end time is also the length.
    json take = test::takeObject(static_cast<int>(i));
    take.update({{"id", "t" + std::to_string(i + 1)}, {"start", 0.0}, {"end", lengths[i]}});
    project["shots"].push_back(take);
  }
  save(engine, project, 0);
}

// Counts from 1 to match the ids saveChapter writes; takeIDs(2) gives "t1" and "t2".
std::vector<std::string> takeIDs(std::size_t count) {
  std::vector<std::string> ids;
  for (std::size_t i = 1; i <= count; ++i) ids.push_back("t" + std::to_string(i));
  return ids;
}

NativeRenderServer server(std::optional<std::string> provider, std::optional<std::int64_t> instance = std::nullopt) {
  NativeRenderServer made;
  // The id is built before provider is moved from below; reading it afterwards would lose the
  // name. server("fal") becomes "s0fal" and server(std::nullopt, 7) becomes "s7".
  made.id = "s" + std::to_string(instance.value_or(0)) + provider.value_or("");
  made.provider = std::move(provider);
  made.vastInstanceID = instance;
  return made;
}

class RenderEstimatesTest : public ::testing::Test {
 protected:
  test::ChapterLibrary library;
  // Bound to the engine inside library, so library has to stay declared first: members are
  // initialised in declaration order.
  NativeEngine& engine = *library.engine;
};

// Ten seconds of film count as 10 GPU minutes, or 600 s. At $0.50 an hour that is about $0.083,
// shown as $0.042 for each of the two takes. The expected range runs from 0.7 to 1.5 times that
// figure, about $0.058 to $0.125.
TEST_F(RenderEstimatesTest, BridgeServersArePricedByGpuTime) {
  saveChapter(engine, {5, 5});
  const std::string vast = NativeDataLocations::providerName("vast");
  struct Case {
    const char* name;
    std::vector<NativeRenderServer> servers;
    std::string provider;
    NativeDataLocation location;
    std::string detail;
    double low, high;
  };
  // The cases separate who is named from what is charged. Rented servers without a known price
  // still name the rental provider and the cloud location, but cost 0 and use the wording of an
  // own server. A user's own bridge standing among rented ones does not pull the average down.
  const std::vector<Case> cases = {
      {"no servers", {}, "No server ready yet; the cost depends on the servers you order", NativeDataLocation::local,
       "10 s of film · ≈10 GPU min on your server", 0, 0},
      {"own bridges", {server(std::nullopt), server(std::nullopt)}, "Your GPU server", NativeDataLocation::local,
       "10 s of film · ≈10 GPU min on your server", 0, 0},
      {"rented servers averaged",
       {server(std::nullopt, 1), server(std::nullopt), server(std::nullopt, 2)},
       vast, NativeDataLocation::cloud,
       "10 s of film · ≈10 GPU min at $0.500/hr ≈ $0.042 per take", 0.7 * 600 / 3600 * 0.5, 1.5 * 600 / 3600 * 0.5},
      {"rented servers without prices", {server(std::nullopt, 7), server(std::nullopt, 8)}, vast,
       NativeDataLocation::cloud, "10 s of film · ≈10 GPU min on your server", 0, 0},
      {"a fal server with a model fal does not know",
       {server("fal")}, "Your GPU server", NativeDataLocation::local, "10 s of film · ≈10 GPU min on your server", 0, 0},
  };
  // Instances 1 and 2 average to $0.50. Instance 3 belongs to no server in the cases, so its 9.0
  // must stay out; averaging the whole map would give about $3.33.
  const std::map<std::int64_t, double> hourly = {{1, 0.40}, {2, 0.60}, {3, 9.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The model is one the fal price table lacks, which is why the fal case falls back to GPU time
    // instead of a list price.
    const NativeCostEstimate estimate =
        estimateRenders(engine, chapterA, takeIDs(2), c.servers, hourly, "fal/nothing", std::nullopt);
    EXPECT_EQ(estimate.title, "Render 2 takes");
    EXPECT_EQ(estimate.filmSeconds, std::optional<double>(10));
    EXPECT_EQ(estimate.chapterID, std::optional<std::string>(chapterA));
    EXPECT_EQ(estimate.bookID, std::nullopt);
    EXPECT_EQ(estimate.credits, std::nullopt);
    ASSERT_EQ(estimate.lines.size(), 1u);
    const NativeCostLine& line = estimate.lines[0];
    EXPECT_EQ(line.step, NativeCostStep::video);
    EXPECT_EQ(line.provider, c.provider);
    EXPECT_EQ(line.location, c.location);
    EXPECT_EQ(line.detail, c.detail);
    // Compared with a tolerance because the expected range is computed in floating point here,
    // possibly in another order of operations.
    EXPECT_NEAR(line.lowUSD, c.low, 1e-12);
    EXPECT_NEAR(line.highUSD, c.high, 1e-12);
  }
}

// In both cases with two servers the chosen provider stands second, so position in the list does
// not decide. HeyGen is chosen even though the model id there names fal. Two 5 s takes give the 10
// billed seconds in the details.
TEST_F(RenderEstimatesTest, HostedProvidersUseTheirPriceTables) {
  saveChapter(engine, {5, 5});
  struct Case {
    const char* name;
    std::vector<NativeRenderServer> servers;
    std::optional<std::string> model, resolution;
    std::string title, provider, detail;
  };
  // A resolution the provider does not offer is replaced rather than refused: "4k" becomes 768p in
  // the first case. With no resolution given, the fal case uses 720p.
  const std::vector<Case> cases = {
      {"HeyGen at a resolution it does not offer", {server("fal"), server("heygen")}, "fal/seedance-2.5", "4k",
       "Render 2 takes with HeyGen", "HeyGen", "HeyGen Video 768p · 10 billed s at $0.036–$0.100/s list (October 19, 2026)"},
      {"HeyGen at 1080p", {server("heygen")}, std::nullopt, "1080p", "Render 2 takes with HeyGen", "HeyGen",
       "HeyGen Video 1080p · 10 billed s at $0.108–$0.300/s list (October 19, 2026)"},
      {"fal at the model's own resolution", {server("higgsfield"), server("fal")}, "fal/seedance-2.5", std::nullopt,
       "Render 2 takes with fal", "fal", "Seedance 2.5 720p · 10 billed s at $0.473/s list (October 24, 2026)"},
      {"Higgsfield", {server("higgsfield")}, "seedance-2.5", "1080p", "Render 2 takes with Higgsfield", "Higgsfield",
       "Seedance 2.5 1080p · 10 billed s at $1.137/s list (October 17, 2026)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const NativeCostEstimate estimate = estimateRenders(engine, chapterA, takeIDs(2), c.servers, {}, c.model, c.resolution);
    EXPECT_EQ(estimate.title, c.title);
    EXPECT_EQ(estimate.filmSeconds, std::optional<double>(10));
    ASSERT_EQ(estimate.lines.size(), 1u);
    EXPECT_EQ(estimate.lines[0].provider, c.provider);
    EXPECT_EQ(estimate.lines[0].location, NativeDataLocation::cloud);
    EXPECT_EQ(estimate.lines[0].detail, c.detail);
    // The exact rate is pinned by the detail text, so it is enough here that the upper cost is not
    // zero.
    EXPECT_GT(estimate.lines[0].highUSD, 0);
  }
}

// The title and the film length count differently. For {"t1", "t1", "gone"} the title says 3
// takes, while the film is 5 s: the repeated id adds its length once and the unknown id adds
// nothing.
TEST_F(RenderEstimatesTest, TitleCountsTheIdsGiven) {
  saveChapter(engine, {5, 3});
  const NativeCostEstimate none = estimateRenders(engine, chapterA, {}, {}, {}, std::nullopt, std::nullopt);
  EXPECT_EQ(none.title, "Render 0 takes");
  // An empty selection still has a film length, zero, rather than no value.
  EXPECT_EQ(none.filmSeconds, std::optional<double>(0));

  const NativeCostEstimate one = estimateRenders(engine, chapterA, {"t2"}, {}, {}, std::nullopt, std::nullopt);
  EXPECT_EQ(one.title, "Render 1 take");
  EXPECT_EQ(one.filmSeconds, std::optional<double>(3));

  const NativeCostEstimate repeated =
      estimateRenders(engine, chapterA, {"t1", "t1", "gone"}, {}, {}, std::nullopt, std::nullopt);
  EXPECT_EQ(repeated.title, "Render 3 takes");
  EXPECT_EQ(repeated.filmSeconds, std::optional<double>(5));

  // An unknown chapter is a failure even with no ids to look up, so it cannot pass for an empty
  // estimate.
  EXPECT_EQ(test::failureMessage([&] { estimateRenders(engine, "gone", {}, {}, {}, std::nullopt, std::nullopt); }),
            "Chapter not found.");
}

// DezeZeriv's tool endpoint on loopback, quoting by clip length.
class QuoteServer {
 public:
  QuoteServer() {
    http_.server().Post("/mcp", [this](const httplib::Request& request, httplib::Response& response) {
      // The handler runs on the HTTP server's thread while the test adds quotes and reads
      // requests, so both containers are used under this lock.
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      // Parsing without exceptions turns a malformed body into a value that is not an object. Its
      // duration then counts as 0, and the reply is whatever is stored for 0 seconds.
      const json call = json::parse(request.body, nullptr, false);
      const int seconds = call.is_object() ? call["params"]["arguments"].value("duration", 0) : 0;
      auto found = quotes_.find(seconds);
      json result;
      // A length without a stored quote gets a tool error inside an ordinary successful response.
      // A client has to look at isError, since neither the HTTP status nor the JSON-RPC envelope
      // shows the refusal.
      if (found == quotes_.end()) {
        result = {{"content", {{{"type", "text"}, {"text", "No credits left for this."}}}}, {"isError", true}};
      } else {
        // The quote travels as a JSON string inside the text field, so the reader must parse
        // twice: first the envelope, then the text.
        result = {{"content", {{{"type", "text"}, {"text", found->second.dump()}}}}};
      }
      response.set_content(json({{"jsonrpc", "2.0"}, {"id", 1}, {"result", result}}).dump(), "application/json");
    });
    // The handler is registered before the server starts, so no request can arrive without an
    // answer ready.
    http_.start();
    NativeDezeZeriv::api.set(http_.base());
  }
  // Stopping comes first because the handler uses quotes_ and requests_, which are destroyed
  // before http_ as members go in reverse order. Clearing the address keeps later tests from
  // calling a server that is gone.
  ~QuoteServer() {
    http_.stop();
    NativeDezeZeriv::api.set(std::nullopt);
  }
  // Stores the answer under the clip length in seconds; a second call for the same length replaces
  // the first.
  void quote(int seconds, json answer) {
    std::lock_guard lock(mutex_);
    quotes_[seconds] = std::move(answer);
  }
  // Returns a copy, so the test can go through the requests without holding the lock.
  std::vector<httplib::Request> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  test::LoopbackHttpServer http_;
  std::mutex mutex_;
  std::map<int, json> quotes_;
  std::vector<httplib::Request> requests_;
};

class DezeZerivRenderEstimatesTest : public test::KeyringTest {
 protected:
  void SetUp() override {
    KeyringTest::SetUp();
    // The base fixture can skip the test. GoogleTest then leaves out the test body but still calls
    // TearDown, where resetting the empty library pointer does nothing.
    if (IsSkipped()) return;
    library = std::make_unique<test::ChapterLibrary>();
  }
  void TearDown() override {
    library.reset();
    KeyringTest::TearDown();
  }

  NativeEngine& engine() { return *library->engine; }
  // A sign-in whose access token lasts an hour more.
  std::string signIn() const {
    // The expiry is counted from the library's clock rather than the real time, so the token stays
    // valid however that clock is set. The same JSON serves as a saved secret and as the stored
    // argument.
    NativeDezeZerivTokens tokens{"client-1", "access-1", "refresh-1", library->clock + 3600, "generations:write"};
    return tokens.json();
  }
  NativeCostEstimate estimate(const std::vector<std::string>& ids, std::optional<std::string> model,
                              std::optional<std::string> resolution, std::optional<std::string> stored = std::nullopt) {
    return estimateDezeZerivRenders(engine(), chapterA, ids, model, resolution, std::nullopt, stored, fetch);
  }

  std::unique_ptr<test::ChapterLibrary> library;
  // Counts the requests that pass through fetch, which still sends them for real. A test can thus
  // prove that an estimate came about without any network call.
  int sent = 0;
  platform::HttpSend fetch = [this](const platform::HttpRequest& request) {
    ++sent;
    return platform::Http::send(request);
  };
};

// Three takes of 4 s cost 2400 credits at 1080p, which at $0.015 a credit makes an upper cost of
// $36. No resolution is priced like 720p, at 1800 credits or $27. The low end is 0, and no credit
// summary is given.
TEST_F(DezeZerivRenderEstimatesTest, BrowserModelIsPricedFromItsCatalogWithoutAsking) {
  saveChapter(engine(), {4, 4, 4});
  struct Case {
    std::optional<std::string> resolution;
    double credits;
  };
  for (const Case& c : std::vector<Case>{{"1080p", 2400}, {"480p", 900}, {"720p", 1800}, {std::nullopt, 1800}}) {
    SCOPED_TRACE(c.resolution.value_or("none"));
    const NativeCostEstimate priced = estimate(takeIDs(3), "dezezeriv/seedance-2-5-safari", c.resolution);
    EXPECT_EQ(priced.title, "Render 3 takes with DezeZeriv Studio");
    EXPECT_EQ(priced.filmSeconds, std::optional<double>(12));
    EXPECT_EQ(priced.credits, std::nullopt);
    ASSERT_EQ(priced.lines.size(), 1u);
    EXPECT_EQ(priced.lines[0].provider, "DezeZeriv");
    EXPECT_EQ(priced.lines[0].lowUSD, 0);
    EXPECT_NEAR(priced.lines[0].highUSD, c.credits * 0.015, 1e-9);
    EXPECT_NE(priced.lines[0].detail.find("estimated up to " + std::to_string(static_cast<int>(c.credits)) + " credits"),
              std::string::npos);
  }
  EXPECT_EQ(sent, 0);
  EXPECT_EQ(estimate({"t1"}, "dezezeriv/seedance-2-5-safari", "1080p").title, "Render 1 takes with DezeZeriv Studio");
}

TEST_F(DezeZerivRenderEstimatesTest, ApiModelsAreQuotedOncePerClipLength) {
  QuoteServer server;
  server.quote(5, {{"quote_id", "q5"}, {"max_credits", 100}, {"estimated_credits", 80}});
  server.quote(10, {{"quote_id", "q10"}, {"max_credits", 200}, {"estimated_credits", 150}});
  saveChapter(engine(), {4, 5.001, 5.2, 10, 12});
  // No sign-in is passed to the estimate below, so it has to come from the keyring; the Bearer
  // header shows that it does.
  NativeSecrets::save(signIn(), NativeDezeZeriv::account);

  const NativeCostEstimate priced = estimate(takeIDs(5), "dezezeriv/seedance-2-5", "4k");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(requests[i].get_header_value("MCP-Protocol-Version"), "2025-06-18");
    EXPECT_EQ(requests[i].get_header_value("Authorization"), "Bearer access-1");
    const json call = json::parse(requests[i].body);
    EXPECT_EQ(call["method"], "tools/call");
    EXPECT_EQ(call["params"]["name"], "preview_generation");
    // Comparing the whole object also catches an extra argument. The requested "4k" has become
    // 720p here, and the shorter clip is asked for first.
    EXPECT_EQ(call["params"]["arguments"],
              json({{"model", "seedance-2-5"},
                    {"prompt", "Price check for a Vellumbright take."},
                    {"duration", i == 0 ? 5 : 10},
                    {"resolution", "720p"},
                    {"aspect_ratio", "16:9"},
                    {"included_only", false}}));
  }
  EXPECT_EQ(priced.title, "Render 5 takes with DezeZeriv");
  // The film length includes the 12 s take, although no quote covers it: 4 + 5.001 + 5.2 + 10 +
  // 12.
  EXPECT_NEAR(*priced.filmSeconds, 36.201, 1e-9);
  ASSERT_EQ(priced.lines.size(), 1u);
  const NativeCostLine& line = priced.lines[0];
  EXPECT_EQ(line.step, NativeCostStep::video);
  EXPECT_EQ(line.location, NativeDataLocation::cloud);
  EXPECT_EQ(line.provider, "DezeZeriv");
  EXPECT_EQ(line.detail,
            "Seedance 2.5 (API) 720p · 2 × 5 s at up to 100 credits, 2 × 10 s at up to 200 credits · credits at "
            "$0.0121–$0.015");
  // The low end prices the expected credits, 2 × 80 + 2 × 150 = 460, at $0.0121. The high end is
  // 1.5 times the maximum of 600 credits at $0.015, so 1.5 × $9.
  EXPECT_NEAR(line.lowUSD, 5.566, 1e-9);
  EXPECT_NEAR(line.highUSD, 13.5, 1e-9);
  ASSERT_TRUE(priced.credits);
  EXPECT_EQ(priced.credits->provider, "DezeZeriv");
  EXPECT_EQ(priced.credits->maximum, 600);
  EXPECT_EQ(priced.credits->expected, 460);
  EXPECT_EQ(priced.credits->available, std::nullopt);
  EXPECT_EQ(priced.credits->detail,
            "Each take is charged at most its credit limit; failed renders are refunded under DezeZeriv’s rules.");
}

// The takes of 4 and 8 s need one quote each. A single included quote is enough to change the
// closing explanation, and the wallet balance is taken from the one quote that carries it.
TEST_F(DezeZerivRenderEstimatesTest, PlanInclusionAndWalletFromTheQuotes) {
  QuoteServer server;
  server.quote(5, {{"quote_id", "q5"}, {"max_credits", 100}, {"plan_included", true}, {"wallet_remaining", 500}});
  server.quote(10, {{"quote_id", "q10"}, {"max_credits", 200}, {"estimated_credits", 150}});
  saveChapter(engine(), {4, 8});

  const NativeCostEstimate priced = estimate(takeIDs(2), "dezezeriv/hailuo-3-max", "1080p", signIn());
  ASSERT_EQ(priced.lines.size(), 1u);
  EXPECT_EQ(priced.lines[0].detail,
            "MiniMax H3 Max 1080p · 1 × 5 s at up to 100 credits (included with your plan now), 1 × 10 s at up to 200 "
            "credits · credits at $0.0121–$0.015");
  ASSERT_TRUE(priced.credits);
  EXPECT_EQ(priced.credits->available, std::optional<std::int64_t>(500));
  EXPECT_EQ(priced.credits->expected, 250);  // a quote without an estimate expects its maximum
  EXPECT_EQ(priced.credits->detail,
            "Included renders cost nothing while your plan allows them (DezeZeriv includes up to 5 through its "
            "connector); after that each take is charged up to its credit limit.");
  EXPECT_EQ(priced.title, "Render 2 takes with DezeZeriv");
}

// The 5 s clip gets a quote and the 10 s clip is refused. Both requests go out, yet no partial
// estimate is returned, since it would understate the cost.
TEST_F(DezeZerivRenderEstimatesTest, AFailedCheckFailsTheWholeEstimate) {
  QuoteServer server;
  server.quote(5, {{"quote_id", "q5"}, {"max_credits", 100}});
  saveChapter(engine(), {4, 8});
  EXPECT_EQ(test::failureMessage([&] { estimate(takeIDs(2), "dezezeriv/seedance-2", std::nullopt, signIn()); }),
            "DezeZeriv: No credits left for this.");
  EXPECT_EQ(server.requests().size(), 2u);
}

// The limit is tight: 10.002 s is already too long for a 10 s clip, though 5.001 s still passed as
// 5 s in the quote test. With nothing to ask, the sign-in is still checked before an estimate is
// given.
TEST_F(DezeZerivRenderEstimatesTest, LongTakesAreNotQuotedButTheSignInIsStillNeeded) {
  QuoteServer server;
  saveChapter(engine(), {12, 10.002});
  EXPECT_EQ(test::failureMessage([&] { estimate(takeIDs(2), "dezezeriv/seedance-2-5", std::nullopt); }),
            "Rendering with DezeZeriv needs you to sign in to DezeZeriv. Open Settings → Connections, choose DezeZeriv "
            "and click Sign In to DezeZeriv.");

  const NativeCostEstimate nothing = estimate(takeIDs(2), "dezezeriv/seedance-2-5", std::nullopt, signIn());
  EXPECT_EQ(nothing.lines.at(0).detail, "Seedance 2.5 (API) 720p ·  · credits at $0.0121–$0.015");
  EXPECT_EQ(nothing.lowUSD(), 0);
  EXPECT_EQ(nothing.highUSD(), 0);
  // Credits are present with a maximum of 0, so callers can read them without treating this as a
  // special case.
  EXPECT_EQ(nothing.credits->maximum, 0);
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(sent, 0);
}

// Fixes the order of the checks. The chapter id is wrong in each call, so the model message proves
// that the model was checked before the chapter was read. An id with the right prefix but an
// unsupported model is refused like none at all.
TEST_F(DezeZerivRenderEstimatesTest, AModelIsNeededBeforeAnythingIsRead) {
  for (const std::optional<std::string>& model :
       {std::optional<std::string>(), std::optional<std::string>("dezezeriv/nano-banana"),
        std::optional<std::string>("fal/seedance-2.5")}) {
    SCOPED_TRACE(model.value_or("none"));
    EXPECT_EQ(test::failureMessage([&] {
                estimateDezeZerivRenders(engine(), "no such chapter", {"t1"}, model, std::nullopt, std::nullopt,
                                         std::nullopt, fetch);
              }),
              "Choose an DezeZeriv model in the Render dialog.");
  }
  // With a supported model and a sign-in supplied, the same call gets as far as the chapter and
  // fails there.
  EXPECT_EQ(test::failureMessage([&] {
              estimateDezeZerivRenders(engine(), "no such chapter", {"t1"}, "dezezeriv/seedance-2", std::nullopt,
                                       std::nullopt, signIn(), fetch);
            }),
            "Chapter not found.");
}

}  // namespace
}  // namespace vb
