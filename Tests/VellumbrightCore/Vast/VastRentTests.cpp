#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <limits>
#include <mutex>

#include <nlohmann/json.hpp>

#include "Platform/Text.hpp"
#include "TestSupport/FailureMessage.hpp"
#include "VellumbrightCore/Billing/NativeMeter.hpp"
#include "VellumbrightCore/Vast/NativeVast.hpp"
#include "VellumbrightCore/Vast/VastFake.hpp"

namespace vb {
namespace {

using nlohmann::json;
using test::VastReply;

const char* const kBundles = "POST /api/v0/bundles/";
const char* const kHash = "abc-123";
const char* const kSubmitted = "Rental submitted; outcome must be reconciled before retrying.";
const char* const kUnknown =
    "A previous rental has an unknown outcome. Sync the inventory and reconcile it before renting another server.";
const char* const kAlreadySubmitted =
    "This rental was already submitted. Reconcile its outcome; it will not be submitted twice.";
const char* const kNoInstance =
    "Vast returned no instance ID. Sync inventory to reconcile the rental; do not rent again.";

class VastRent : public test::VastManagerTest {
 protected:
  void SetUp() override {
    VastManagerTest::SetUp();
    if (IsSkipped()) return;
    offer.id = 7;
    offer.gpu = "RTX PRO 6000";
    offer.hourly = 0.5;
    offer.location = "Texas, US";
    offer.quotedAt = clock - 10;
    offer.machineID = 77;
    quoteAgain(0.5);
    fake->answer("PUT /api/v0/asks/7/", [](const test::VastSeen&) { return VastReply::json({{"success", true}, {"new_contract", 4242}}); });
    NativeMeter::setGate([this](const NativeCallGate& call) {
      std::error_code error;
      gateCalls.push_back(call);
      journalAtGate.push_back(std::filesystem::exists(journalFile(), error));
      if (refusal) throw NativeFailure(*refusal);
    });
  }

  // Vast's answer to the re-check of offer 7.
  void quoteAgain(double hourly, json change = json::object()) {
    json item = {{"ask_contract_id", 7}, {"dph_total", hourly},           {"disk_space", 250},
                 {"gpu_name", "RTX PRO 6000"}, {"geolocation", "Texas, US"}, {"machine_id", 77}};
    for (const auto& [key, value] : change.items()) {
      if (value.is_null()) item.erase(key);
      else item[key] = value;
    }
    fake->answerInTurn(kBundles, {VastReply::json({{"offers", {item}}})});
  }

  std::int64_t rentOffer(std::optional<std::string> label = std::nullopt, std::string group = "Night",
                         int maxJobs = 2, std::optional<double> idleHours = 1.5) {
    return manager->rent(offer, kHash, false, idleHours, label, group, maxJobs);
  }
  std::string rentFailure(std::optional<std::string> label = std::nullopt, std::string group = "Night",
                          int maxJobs = 2, std::optional<double> idleHours = 1.5) {
    return test::failureMessage([&] { rentOffer(label, group, maxJobs, idleHours); });
  }
  std::string journalText() const { return test::readFile(journalFile()); }

  VastOffer offer;
  std::vector<NativeCallGate> gateCalls;
  std::vector<bool> journalAtGate;
  std::optional<std::string> refusal;
};

TEST_F(VastRent, OneRentalSendsOneRequestAndRecordsTheInstance) {
  EXPECT_EQ(rentOffer(), 4242);
  EXPECT_EQ(fake->asks(), 1);

  const auto log = fake->log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].path, "/api/v0/bundles/");
  json recheck = NativeVast::offerQuery(false);
  recheck["ask_contract_id"] = {{"eq", 7}};
  EXPECT_EQ(json::parse(log[0].body), recheck);
  EXPECT_EQ(log[1].method, "PUT");
  EXPECT_EQ(log[1].path, "/api/v0/asks/7/");
  const std::string label = "vellumbright-mac-00000000-0000-4000-8000-000000000001";
  EXPECT_EQ(label.size(), 53u);
  EXPECT_EQ(json::parse(log[1].body),
            (json{{"cancel_unavail", true}, {"disk", 200}, {"label", label}, {"template_hash_id", kHash}}));

  const json journal = json::parse(journalText());
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0], (json{{"id", label},
                              {"instanceID", 4242},
                              {"message", "Rented. Setup starts automatically once the server is running."},
                              {"createdAt", clock - 978307200},
                              {"machineID", 77},
                              {"hourly", 0.5},
                              {"readinessIdleHours", 1.5},
                              {"group", "Night"},
                              {"maxJobs", 2}}));
  EXPECT_TRUE(journal[0]["instanceID"].is_number_integer());

  ASSERT_EQ(gateCalls.size(), 1u);
  EXPECT_EQ(gateCalls[0].step, NativeCostStep::video);
  EXPECT_EQ(gateCalls[0].location, NativeDataLocation::cloud);
  EXPECT_EQ(gateCalls[0].provider, "Vast.ai");
  EXPECT_TRUE(gateCalls[0].billable);
  EXPECT_EQ(journalAtGate, std::vector<bool>{false});

  // The same label again returns the instance with no request, even with a stale quote.
  offer.quotedAt = clock - 1000;
  EXPECT_EQ(rentOffer(label), 4242);
  EXPECT_EQ(fake->log().size(), 2u);
}

TEST_F(VastRent, ALostAnswerIsNeverSentAgainAndBlocksRenting) {
  fake->answer("PUT /api/v0/asks/7/", [](const test::VastSeen&) { return VastReply::lostAnswer(); });
  EXPECT_NE(rentFailure("batch-1"), "(no failure)");
  EXPECT_EQ(fake->asks(), 1);
  const std::vector<VastRental> journal = manager->rentals();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].id, "batch-1");
  EXPECT_EQ(journal[0].message, kSubmitted);
  EXPECT_EQ(journal[0].instanceID, std::nullopt);

  const std::size_t asked = fake->log().size();
  offer.id = 8;
  quoteAgain(0.5, {{"ask_contract_id", 8}});
  EXPECT_EQ(rentFailure(), kUnknown);
  offer.id = 7;
  EXPECT_EQ(rentFailure("batch-1"), kAlreadySubmitted);
  EXPECT_EQ(fake->asks(), 1);
  EXPECT_EQ(fake->log().size(), asked + 1);  // only the other offer's re-check
  EXPECT_EQ(manager->rentals(), journal);

  // Settled by the user as never created: renting goes on, but the label stays used.
  VastRental settled = journal[0];
  settled.resolved = true;
  manager->saveRentals({settled});
  EXPECT_EQ(rentFailure("batch-1"), kAlreadySubmitted);
  quoteAgain(0.5);
  fake->answer("PUT /api/v0/asks/7/", [](const test::VastSeen&) { return VastReply::json({{"new_contract", 5}}); });
  EXPECT_EQ(rentOffer("batch-2"), 5);
  EXPECT_EQ(fake->asks(), 2);
}

TEST_F(VastRent, ARefusingGateStopsEverything) {
  refusal = "Budget reached for this book.";
  EXPECT_EQ(rentFailure(), "Budget reached for this book.");
  EXPECT_FALSE(std::filesystem::exists(journalFile()));
  EXPECT_EQ(fake->asks(), 0);
  EXPECT_EQ(gateCalls.size(), 1u);
}

TEST_F(VastRent, AnswersWithoutAnInstanceLeaveTheOutcomeUnknown) {
  const std::vector<json> replies = {{{"new_contract", 0}}, {{"new_contract", "12"}}, json::object(),
                                     {{"new_contract", -3}}, {{"new_contract", 12.5}}};
  int label = 0;
  for (const json& reply : replies) {
    SCOPED_TRACE(reply.dump());
    std::filesystem::remove(journalFile());
    fake->answer("PUT /api/v0/asks/7/", [reply](const test::VastSeen&) { return VastReply::json(reply); });
    const std::string name = "r" + std::to_string(++label);
    EXPECT_EQ(rentFailure(name), kNoInstance);
    const auto journal = manager->rentals();
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0].id, name);
    EXPECT_EQ(journal[0].message, kSubmitted);
    EXPECT_EQ(journal[0].instanceID, std::nullopt);
  }
  EXPECT_EQ(fake->asks(), static_cast<int>(replies.size()));
}

TEST_F(VastRent, ChecksBeforeAnythingIsWritten) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string group = "Night";
    int maxJobs = 2;
    std::optional<double> idleHours = 1.5;
    std::string expected;
  };
  const std::string changed = "The offer changed or its price increased. Search again before renting.";
  const std::string pool = "Enter a render pool name up to 100 characters.";
  const std::string jobs = "Use 1–200 concurrent jobs per server.";
  const std::string idle = "Use an idle allowance from 0 to 168 hours.";
  const std::vector<Case> cases = {
      {"quote 300 s old", [&] { offer.quotedAt = clock - 300; }, "Night", 2, 1.5, "This quote expired. Search again."},
      {"dearer by more than the tolerance", [&] { quoteAgain(0.5 + 0.000000002); }, "Night", 2, 1.5, changed},
      {"another machine", [&] { quoteAgain(0.5, {{"machine_id", 78}}); }, "Night", 2, 1.5, changed},
      {"no machine now", [&] { quoteAgain(0.5, {{"machine_id", nullptr}}); }, "Night", 2, 1.5, changed},
      {"another place", [&] { quoteAgain(0.5, {{"geolocation", "Ohio, US"}}); }, "Night", 2, 1.5, changed},
      {"another GPU", [&] { quoteAgain(0.5, {{"gpu_name", "RTX PRO 5000"}}); }, "Night", 2, 1.5, changed},
      {"gone", [&] { quoteAgain(0.5, {{"ask_contract_id", 9}}); }, "Night", 2, 1.5, changed},
      {"pool of 101", [] {}, std::string(101, 'p'), 2, 1.5, pool},
      {"pool of 101 with spaces", [] {}, " " + std::string(99, 'p') + " ", 2, 1.5, pool},
      {"spaces only", [] {}, "   ", 2, 1.5, pool},
      {"no jobs", [] {}, "Night", 0, 1.5, jobs},
      {"201 jobs", [] {}, "Night", 201, 1.5, jobs},
      {"idle 168.01", [] {}, "Night", 2, 168.01, idle},
      {"idle -1", [] {}, "Night", 2, -1.0, idle},
      {"idle infinite", [] {}, "Night", 2, std::numeric_limits<double>::infinity(), idle},
      {"idle NaN", [] {}, "Night", 2, std::numeric_limits<double>::quiet_NaN(), idle},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.name);
    offer.quotedAt = clock - 10;
    quoteAgain(0.5);
    item.arrange();
    EXPECT_EQ(rentFailure(std::nullopt, item.group, item.maxJobs, item.idleHours), item.expected);
  }
  EXPECT_FALSE(std::filesystem::exists(journalFile()));
  EXPECT_EQ(fake->asks(), 0);
  EXPECT_TRUE(gateCalls.empty());
}

TEST_F(VastRent, EdgesThatPass) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string group = "Night";
    int maxJobs = 2;
    std::optional<double> idleHours = 1.5;
    double recorded = 0.5;
  };
  const std::vector<Case> cases = {
      {"quote 299.9 s old", [&] { offer.quotedAt = clock - 299.9; }},
      {"dearer within the tolerance", [&] { quoteAgain(0.5 + 0.0000000005); }, "Night", 2, 1.5, 0.5 + 0.0000000005},
      {"cheaper", [&] { quoteAgain(0.25); }, "Night", 2, 1.5, 0.25},
      {"pool of 100", [] {}, std::string(100, 'p')},
      {"pool trimmed", [] {}, "  Night \n"},
      {"1 job", [] {}, "Night", 1},
      {"200 jobs", [] {}, "Night", 200},
      {"idle 168", [] {}, "Night", 2, 168.0},
      {"idle 0", [] {}, "Night", 2, 0.0},
      {"no idle allowance", [] {}, "Night", 2, std::nullopt},
  };
  int label = 0;
  for (const Case& item : cases) {
    SCOPED_TRACE(item.name);
    offer.quotedAt = clock - 10;
    quoteAgain(0.5);
    item.arrange();
    fake->answer("PUT /api/v0/asks/7/", [&](const test::VastSeen&) { return VastReply::json({{"new_contract", 100 + label}}); });
    EXPECT_EQ(rentOffer("p" + std::to_string(label), item.group, item.maxJobs, item.idleHours), 100 + label);
    const VastRental last = manager->rentals().back();
    EXPECT_EQ(last.id, "p" + std::to_string(label));
    EXPECT_EQ(last.hourly, item.recorded);
    EXPECT_EQ(last.readinessIdleHours, item.idleHours);
    EXPECT_EQ(last.group, platform::Text::trimmed(item.group));
    EXPECT_EQ(last.maxJobs, item.maxJobs);
    ++label;
  }
}

TEST_F(VastRent, ASecondRentWhileOneWaitsIsRefused) {
  std::mutex mutex;
  std::condition_variable changed;
  bool arrived = false;
  bool release = false;
  fake->answer(kBundles, [&](const test::VastSeen&) {
    std::unique_lock lock(mutex);
    arrived = true;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
    return VastReply::json({{"offers", json::array()}});
  });
  auto first = std::async(std::launch::async, [&] { return rentFailure("first"); });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return arrived; });
  }
  // The manager is free for other work while the first rental waits for Vast.
  EXPECT_EQ(rentFailure("second"), "Another Vast operation is running.");
  EXPECT_TRUE(manager->rentals().empty());
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  EXPECT_EQ(first.get(), "The offer changed or its price increased. Search again before renting.");
  // The flag is cleared on the way out.
  quoteAgain(0.5);
  EXPECT_EQ(rentOffer("third"), 4242);
}

TEST_F(VastRent, FailureSentencesOfTheRental) {
  struct Case {
    VastReply reply;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {VastReply::json({{"success", false}, {"error", "no_such_ask"}, {"msg", "Offer not available"}}),
       "Vast PUT asks/7/ failed: no_such_ask; Offer not available"},
      {VastReply::json({{"error", ""}, {"detail", "bad"}}, 400), "Vast PUT /api/v0/asks/7/ failed (HTTP 400): bad"},
      {VastReply::json({{"error", std::string("key ") + test::VastFake::key + " refused"}}, 403),
       "Vast PUT /api/v0/asks/7/ failed (HTTP 403): key [redacted] refused"},
      {VastReply::json({{"error", std::string(5000, 'x')}}, 500), ""},
      {{500, "", false}, "Vast PUT /api/v0/asks/7/ failed (HTTP 500). No error details were returned."},
  };
  int label = 0;
  for (const Case& item : cases) {
    SCOPED_TRACE(item.expected);
    fake->answer("PUT /api/v0/asks/7/", [&](const test::VastSeen&) { return item.reply; });
    const std::string message = rentFailure("f" + std::to_string(++label));
    if (item.expected.empty()) {
      EXPECT_EQ(message.size(), 1200u);
      EXPECT_EQ(message.rfind("Vast PUT /api/v0/asks/7/ failed (HTTP 500): xxx", 0), 0u);
    } else {
      EXPECT_EQ(message, item.expected);
    }
    EXPECT_EQ(message.find(test::VastFake::key), std::string::npos);
    // Each failed rental is left unknown; clear it so the next case can rent.
    std::vector<VastRental> journal = manager->rentals();
    ASSERT_EQ(journal.size(), static_cast<std::size_t>(label));
    EXPECT_EQ(journal.back().instanceID, std::nullopt);
    for (VastRental& rental : journal) rental.resolved = true;
    manager->saveRentals(journal);
  }
  EXPECT_EQ(fake->asks(), static_cast<int>(cases.size()));
}

TEST(VastRentalMeter, OnlyTheRentalIsAPaidRequest) {
  NativeVast::base.set("https://vast.test/api/");
  struct Case {
    std::string method, path;
    bool content;
  };
  const std::vector<Case> cases = {
      {"PUT", "/api/v0/asks/7/", true},          {"GET", "/api/v0/asks/7/", false},
      {"PUT", "/api/v0/asks/x/", false},         {"POST", "/api/v0/bundles/", false},
      {"GET", "/api/v1/instances/", false},      {"PUT", "/api/v0/instances/7/", false},
      {"DELETE", "/api/v0/instances/7/", false}, {"PUT", "/api/v0/instances/request_logs/7/", false},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.method + " " + item.path);
    platform::HttpRequest request;
    request.method = item.method;
    request.url = "https://vast.test" + item.path;
    request.body = "{}";
    const auto described = NativeMeter::describe(request);
    ASSERT_TRUE(described);
    EXPECT_EQ(described->provider, "Vast.ai");
    EXPECT_EQ(described->step, NativeCostStep::video);
    EXPECT_EQ(described->location, NativeDataLocation::cloud);
    EXPECT_EQ(described->content, item.content);
  }
  NativeVast::base.set(std::nullopt);
}

}  // namespace
}  // namespace vb
