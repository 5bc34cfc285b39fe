/*
 * Checks how rental charges are read page by page and settled against the billing ledger. The
 * first fixture plays the rental service from a queue of canned pages and records what was
 * requested. The second fills a ledger with render entries, runs reconcileVast on made-up rentals
 * and charges, and reads back the entry written under "vast-instance-" plus the instance number.
 * That entry holds what the instance cost beyond its renders, so the render entries have to be in
 * the ledger before the call.
 */
#include "VellumbrightCore/Billing/NativeRentalCharges.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "TestSupport/ChapterLibrary.hpp"
#include "VellumbrightCore/Billing/NativeBillingLedger.hpp"
#include "VellumbrightCore/Billing/NativeMeter.hpp"
#include "VellumbrightCore/Services/KeyringFixture.hpp"
#include "VellumbrightCore/Services/NativeProviderKey.hpp"
#include "VellumbrightCore/Services/NativeSecrets.hpp"
#include "VellumbrightCore/Vast/NativeVast.hpp"
#include "VellumbrightCore/Vast/VastRental.hpp"
#include "TestSupport/FailureMessage.hpp"

namespace vb {
namespace {

using nlohmann::json;

// Turns "%7B" back into "{" so the filter can be parsed as JSON. A percent sign without two
// characters after it is copied unchanged, a plus sign is not turned into a space, and non-hex
// text such as "%zz" makes stoi throw.
std::string percentDecoded(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      // Skips the two hex digits; the loop's own increment steps over the percent sign.
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Charges are read with the user's real saved key, from the test keyring.
class VastChargesTest : public test::KeyringTest {
 protected:
  void SetUp() override {
    test::KeyringTest::SetUp();
    if (IsSkipped()) return;
    // The base address is shared state, so TearDown clears it again. Nothing is sent to this host,
    // because manager() supplies its own sender.
    NativeVast::base.set("https://vast.test/api/");
  }
  void TearDown() override {
    NativeVast::base.set(std::nullopt);
    test::KeyringTest::TearDown();
  }

  // Answers requests from the front of pages, in order. The lambda keeps a pointer to the fixture,
  // so the manager must not outlive the test.
  NativeVast manager() {
    return NativeVast(folder.path(), {}, [this](const platform::HttpRequest& request) {
      // Recorded before the queue is checked, so a request that finds no page left still shows up
      // in the counts.
      paths.push_back(request.url);
      authorizations.push_back(request.headers.at(0).second);
      // Reading one page too many ends in a failure instead of an endless loop.
      if (pages.empty()) throw NativeFailure("no more pages");
      std::string page = pages.front();
      pages.erase(pages.begin());
      return page;
    });
  }

  test::TempDir folder;
  std::vector<std::string> pages;
  std::vector<std::string> paths;
  std::vector<std::string> authorizations;
};

// The second page repeats the token "abc123", which must end the reading: a third request would
// find the queue empty and throw. Rows are accepted under "results" or "charges", and the token
// under "next_token" or "after_token". "instance-+8" is read as instance 8, and absent times
// become 0.
TEST_F(VastChargesTest, PagesAreFollowedUntilTheTokenEndsOrRepeats) {
  NativeSecrets::save("vast-key-1", "vast");
  pages = {
      json{{"results",
            {{{"source", "instance-4711"}, {"amount", 0.5}},
             {{"source", "instance-"}, {"amount", 1}},
             {{"source", "x-1"}, {"amount", 1}}}},
           {"next_token", "abc123"}}
          .dump(),
      json{{"charges", {{{"source", "instance-+8"}, {"amount", 2}, {"start", 10}, {"end", 20.5}}}},
           {"after_token", "abc123"}}
          .dump(),
  };
  NativeVast vast = manager();
  const std::vector<VastCharge> found = charges(vast, 100.9, 200);
  EXPECT_EQ(found, (std::vector<VastCharge>{{4711, 0, 0, 0.5}, {8, 10, 20.5, 2}}));
  ASSERT_EQ(paths.size(), 2u);
  const std::string prefix = "https://vast.test/api/v0/charges/?select_filters=";
  ASSERT_EQ(paths[0].rfind(prefix, 0), 0u);
  const std::string rest = paths[0].substr(prefix.size());
  ASSERT_TRUE(rest.ends_with("&limit=500"));
  const std::string filter = rest.substr(0, rest.size() - std::string("&limit=500").size());
  // The braces, quotes, colons and commas of the JSON filter must not appear raw in the address.
  EXPECT_EQ(filter.find_first_of("{}\":,"), std::string::npos) << filter;
  // The start of 100.9 is cut to the whole number 100, which widens the range rather than losing
  // the start of it.
  EXPECT_EQ(json::parse(percentDecoded(filter)), (json{{"day", {{"gte", 100}, {"lte", 200}}}}));
  // A later page repeats the whole first query and adds the token, so the filter and the limit
  // stay the same.
  EXPECT_EQ(paths[1], paths[0] + "&after_token=abc123");
  EXPECT_EQ(authorizations, (std::vector<std::string>{"Bearer vast-key-1", "Bearer vast-key-1"}));
}

// A row is dropped when its source is not text, has trailing letters, or does not fit 64 bits, and
// when its amount is absent or not a number. A negative instance number is still a number, so
// "instance--3" is kept, with its unreadable start taken as 0. When "results" is present,
// "charges" is not read as well.
TEST_F(VastChargesTest, RowsThatAreNoInstanceChargeArePassedOver) {
  NativeSecrets::save("vast-key-1", "vast");
  pages = {json{{"results",
                 {{{"source", "instance-12a"}, {"amount", 1}},
                  {{"source", "instance-7"}, {"amount", "1"}},
                  {{"source", "instance-7"}},
                  {{"source", 7}, {"amount", 1}},
                  {{"source", "instance-99999999999999999999"}, {"amount", 1}},
                  {{"source", "instance--3"}, {"amount", 1.25}, {"start", "soon"}}}},
                {"charges", {{{"source", "instance-1"}, {"amount", 9}}}}}
                .dump()};
  NativeVast vast = manager();
  EXPECT_EQ(charges(vast, 0, 10), (std::vector<VastCharge>{{-3, 0, 0, 1.25}}));
  EXPECT_EQ(paths.size(), 1u);

  // A token with characters that would change the query is encoded.
  pages = {json{{"results", json::array()}, {"next_token", "a&b=c d"}}.dump(), json{{"results", "none"}}.dump()};
  // The second page has text where the list belongs; that counts as no rows, not as a failure.
  paths.clear();
  EXPECT_TRUE(charges(vast, 0, 10).empty());
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_TRUE(paths[1].ends_with("&after_token=a%26b%3Dc%20d")) << paths[1];
}

TEST_F(VastChargesTest, FailuresEndTheReading) {
  NativeVast vast = manager();
  EXPECT_EQ(test::failureMessage([&] { charges(vast, 0, 10); }),
            NativeProviderKey::missingMessage("vast", "Renting and managing GPU servers"));
  // Without a saved key the reading fails before any request is made.
  EXPECT_TRUE(paths.empty());

  // The manager was made before this key was saved, so the key must be looked up at the time of
  // the call.
  NativeSecrets::save("vast-key-1", "vast");
  pages = {json{{"results", {{{"source", "instance-1"}, {"amount", 1}}}}, {"next_token", "t"}}.dump(),
           json{{"success", false}, {"msg", "slow down"}}.dump()};
  // The first page held a valid charge, but the refusal on the second fails the whole call. A
  // partial list would make the instance look cheaper than it was.
  const std::string message = test::failureMessage([&] { charges(vast, 0, 10); });
  EXPECT_EQ(message.rfind("Vast GET charges/?select_filters=", 0), 0u) << message;
  EXPECT_TRUE(message.ends_with(" failed: slow down")) << message;
  EXPECT_EQ(paths.size(), 2u);
}

class ReconcileTest : public ::testing::Test {
 protected:
  // Fixes the current time at 9000, which serves as the end of a rental that has not been
  // destroyed.
  ReconcileTest() { library.clock = 9000; }

  // Inserts a ledger row directly. The default unit marks render time; the session test passes
  // other units to make rows that must not count as renders.
  void entry(const std::string& id, double at, const std::string& session, double estimate,
             std::optional<std::int64_t> instance, const std::string& unit = "GPU seconds", bool reconciled = false) {
    NativeBillingEntry value(id, at, session, NativeCostStep::video, NativeDataLocation::cloud, "Vast.ai", "render", 1,
                             unit, 0, estimate);
    value.instanceID = instance;
    value.reconciled = reconciled;
    engine.command({{"insert", "native_billing"}, {"documents", json::array({ledgerDocument(value)})}});
  }
  VastRental rental(std::optional<std::int64_t> instance, std::optional<double> created, std::optional<double> destroyed,
                    std::optional<double> hourly) {
    VastRental value;
    value.id = "rental";
    value.instanceID = instance;
    value.createdAt = created;
    value.destroyedAt = destroyed;
    value.hourly = hourly;
    return value;
  }
  std::optional<NativeBillingEntry> stored(const std::string& id) {
    auto rows = library.rows("native_billing", {{"_id", id}});
    if (rows.empty()) return std::nullopt;
    return ledgerEntry(rows.front());
  }

  test::ChapterLibrary library;
  NativeEngine& engine = *library.engine;
};

// The rental runs 3600 s at $0.90 an hour, so $0.90. Its two renders already account for $0.30,
// which leaves $0.60 for the new entry. The charges of 0.5 and 0.4 give the same remainder as the
// actual cost. Charges and entries of instance 43 stay out, as it is not among the rentals.
TEST_F(ReconcileTest, InstanceTimeNotSpentRenderingIsSettledAgainstTheCharges) {
  entry("r1", 2000, "render-session", 0.2, 42);
  entry("r2", 2500, "older-render-session", 0.1, 42);
  entry("other-instance", 3000, "x", 5, 43);
  const std::vector<VastCharge> charged = {{42, 0, 0, 0.5}, {43, 0, 0, 7}, {42, 1, 2, 0.4}};
  const std::vector<VastRental> rentals = {rental(42, 1000, 4600, 0.9)};

  EXPECT_EQ(reconcileVast(engine, rentals, {}, charged), 1);
  const auto instance = stored("vast-instance-42");
  ASSERT_TRUE(instance);
  EXPECT_DOUBLE_EQ(instance->at, 4600);
  // The session comes from the instance's latest render, r2 at 2500, not from the first one.
  EXPECT_EQ(instance->session, "older-render-session");
  EXPECT_EQ(instance->step, NativeCostStep::video);
  EXPECT_EQ(instance->location, NativeDataLocation::cloud);
  EXPECT_EQ(instance->provider, NativeDataLocations::providerName("vast"));
  EXPECT_EQ(instance->model, "instance 42");
  EXPECT_DOUBLE_EQ(instance->units, 3600);
  EXPECT_EQ(instance->unit, "instance seconds");
  EXPECT_DOUBLE_EQ(instance->unitPrice, 0.00025);
  EXPECT_NEAR(instance->estimatedUSD, 0.6, 1e-12);
  ASSERT_TRUE(instance->actualUSD);
  EXPECT_NEAR(*instance->actualUSD, 0.6, 1e-12);
  EXPECT_TRUE(instance->reconciled);
  EXPECT_EQ(instance->instanceID, std::optional<std::int64_t>(42));
  EXPECT_EQ(instance->detail, std::optional<std::string>("Setup, idle and storage time not spent rendering"));
  EXPECT_EQ(instance->chapterID, std::nullopt);
  EXPECT_EQ(instance->filmSeconds, std::nullopt);
  // The renders are marked as settled but keep their own estimates and gain no actual cost,
  // because the difference sits in the instance entry.
  EXPECT_TRUE(stored("r1")->reconciled);
  EXPECT_TRUE(stored("r2")->reconciled);
  EXPECT_DOUBLE_EQ(stored("r1")->estimatedUSD, 0.2);
  EXPECT_EQ(stored("r1")->actualUSD, std::nullopt);
  EXPECT_FALSE(stored("other-instance")->reconciled);

  // A second run replaces the entry under the same id. The ledger stays at four rows: the three
  // inserted above and one for the instance.
  EXPECT_EQ(reconcileVast(engine, rentals, {}, charged), 1);
  EXPECT_EQ(library.rows("native_billing").size(), 4u);
}

// The one charge belongs to another instance. The result is 0 because nothing was settled, yet the
// $0.60 estimate is still written, and both it and the renders stay open for a later run.
TEST_F(ReconcileTest, WithoutChargesOnlyTheEstimateIsWritten) {
  entry("r1", 2000, "s", 0.2, 42);
  entry("r2", 2500, "s", 0.1, 42);
  EXPECT_EQ(reconcileVast(engine, {rental(42, 1000, 4600, 0.9)}, {}, {{43, 0, 0, 1}}), 0);
  const auto instance = stored("vast-instance-42");
  ASSERT_TRUE(instance);
  EXPECT_NEAR(instance->estimatedUSD, 0.6, 1e-12);
  EXPECT_EQ(instance->actualUSD, std::nullopt);
  EXPECT_FALSE(instance->reconciled);
  EXPECT_FALSE(stored("r1")->reconciled);
  EXPECT_FALSE(stored("r2")->reconciled);
}

TEST_F(ReconcileTest, RatesEndsAndAmountsNeverNegative) {
  // This $5 render exceeds both the $1 rental and the $2 charge of instance 1, so the estimate and
  // the actual cost must both stop at 0.
  entry("big", 2000, "s", 5, 1);
  struct Case {
    std::string name;
    VastRental rental;
    std::map<std::int64_t, double> hourly;
    std::vector<VastCharge> charges;
    double units, unitPrice, estimate;
    std::optional<double> actual;
    double at;
  };
  // Each case has its own instance number, so no entry overwrites another. The running rental
  // lasts from 8000 to the clock's 9000, and 1000 s at $3.60 an hour is $1. A rental destroyed
  // before it was created counts 0 seconds. The last charge lies far outside the rental's time and
  // is still counted in full.
  const std::vector<Case> cases = {
      {"renders cost more than the instance", rental(1, 0, 3600, 1), {}, {{1, 0, 0, 2}}, 3600, 1.0 / 3600, 0, 0.0, 3600},
      {"rate from the map", rental(2, 0, 7200, std::nullopt), {{2, 0.5}}, {}, 7200, 0.5 / 3600, 1, std::nullopt, 7200},
      {"own rate wins", rental(3, 0, 3600, 0.9), {{3, 0.5}}, {}, 3600, 0.9 / 3600, 0.9, std::nullopt, 3600},
      {"no rate known", rental(4, 0, 3600, std::nullopt), {}, {}, 3600, 0, 0, std::nullopt, 3600},
      {"still running", rental(5, 8000, std::nullopt, 3.6), {}, {}, 1000, 0.001, 1, std::nullopt, 9000},
      {"destroyed before created", rental(6, 5000, 4000, 3.6), {}, {}, 0, 0.001, 0, std::nullopt, 4000},
      {"old charge still counts", rental(7, 5000, 8600, 1), {}, {{7, -1e9, -1e9 + 1, 3}}, 3600, 1.0 / 3600, 1, 3.0, 8600},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.name);
    reconcileVast(engine, {item.rental}, item.hourly, item.charges);
    const auto instance = stored("vast-instance-" + std::to_string(*item.rental.instanceID));
    ASSERT_TRUE(instance);
    EXPECT_DOUBLE_EQ(instance->units, item.units);
    EXPECT_NEAR(instance->unitPrice, item.unitPrice, 1e-15);
    EXPECT_NEAR(instance->estimatedUSD, item.estimate, 1e-12);
    // An actual cost of 0.0 means charges were found, while no value means there were none; the
    // comparison keeps the two apart.
    EXPECT_EQ(instance->actualUSD, item.actual);
    EXPECT_DOUBLE_EQ(instance->at, item.at);
  }
}

// Without an instance number there is no id to write under, and without a creation time there is
// no duration. The charge for instance 8 does not change that.
TEST_F(ReconcileTest, RentalsWithoutInstanceOrCreationWriteNothing) {
  const auto before = library.rows("native_billing");
  EXPECT_EQ(reconcileVast(engine, {rental(std::nullopt, 0, 10, 1), rental(8, std::nullopt, 10, 1)}, {}, {{8, 0, 0, 1}}),
            0);
  EXPECT_EQ(library.rows("native_billing"), before);
}

TEST_F(ReconcileTest, SessionOfTheNewEntry) {
  // No ledger at all: this program run.
  reconcileVast(engine, {rental(1, 0, 100, 1)}, {}, {});
  EXPECT_EQ(stored("vast-instance-1")->session, NativeMeter::sessionID());

  // Other entries: the last one at or before the end, else the first; instance entries never count.
  entry("early", 50, "early-session", 1, std::nullopt, "tokens");
  entry("late", 500, "late-session", 1, std::nullopt, "tokens");
  entry("instance-like", 60, "instance-session", 1, 9, "instance seconds");
  // Instance 2 ends at 100. The row at 60 is nearer than the one at 50 but is counted in instance
  // seconds, so it is passed over. Instance 3 ends at 10, before any other entry, and falls back
  // to the first.
  reconcileVast(engine, {rental(2, 0, 100, 1), rental(3, 0, 10, 1)}, {}, {});
  EXPECT_EQ(stored("vast-instance-2")->session, "early-session");
  EXPECT_EQ(stored("vast-instance-3")->session, "early-session");
  // Ending at 1000 brings the entry at 500 within reach, and it is later than the one at 50.
  reconcileVast(engine, {rental(4, 0, 1000, 1)}, {}, {});
  EXPECT_EQ(stored("vast-instance-4")->session, "late-session");

  // A render entry of the instance wins; on equal times the earlier in the ledger.
  entry("render-a", 700, "render-a-session", 0, 4);
  entry("render-b", 700, "render-b-session", 0, 4);
  reconcileVast(engine, {rental(4, 0, 1000, 1)}, {}, {});
  const std::string session = stored("vast-instance-4")->session;
  const auto ledger = billingEntries(engine, {});
  std::string first;
  // Finds which of the two renders the ledger lists first instead of assuming it, since their
  // equal times do not settle the order.
  for (const auto& item : ledger) {
    if (item.id == "render-a" || item.id == "render-b") {
      first = item.session;
      break;
    }
  }
  EXPECT_EQ(session, first);
}

// The first run writes an entry that the second would replace. The NaN rate makes the second run
// fail, and the old row must survive unchanged, so replacing it cannot lose the earlier entry
// along the way.
TEST_F(ReconcileTest, FailedInsertKeepsTheEarlierEntry) {
  reconcileVast(engine, {rental(42, 1000, 4600, 0.9)}, {}, {});
  const auto before = library.rows("native_billing");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_NE(test::failureMessage([&] {
              reconcileVast(engine, {rental(42, 1000, 4600, nan)}, {}, {{42, 0, 0, 1}});
            }),
            "(no failure)");
  EXPECT_EQ(library.rows("native_billing"), before);
}

}  // namespace
}  // namespace vb
