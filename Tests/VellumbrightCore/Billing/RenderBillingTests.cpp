/*
 * Checks how finished render jobs become entries in the billing ledger. A pass reads the stored
 * jobs, works out time or price from the job, its plan, the server list and the hourly rates, adds
 * an entry where there is a charge, and marks the job with the time of billing. The mark keeps
 * later passes from taking the job again, and the entry's id, made from the job's id, guards
 * against a second charge if the mark is lost. Jobs on the same server share its time, which is
 * tested both through the pass and directly. Time comes from the library's clock, so results do
 * not depend on the real date.
 */
#include "VellumbrightCore/Billing/NativeRenderBilling.hpp"

#include <gtest/gtest.h>

#include "TestSupport/ChapterLibrary.hpp"
#include "VellumbrightCore/Billing/NativeBillingLedger.hpp"
#include "VellumbrightCore/Billing/NativeMeter.hpp"
#include "VellumbrightCore/Services/NativeRenderConfiguration.hpp"

namespace vb {
namespace {

using nlohmann::json;

// The extra fields are merged last and can therefore replace the defaults, which one test uses to
// change the kind.
json job(const std::string& id, const std::string& status, json fields = json::object()) {
  json document = {{"_id", id}, {"kind", "render"}, {"status", status}};
  document.update(fields);
  return document;
}

NativeRenderServer server(const std::string& id, const std::string& name, std::optional<std::int64_t> instance) {
  NativeRenderServer entry;
  entry.id = id;
  entry.name = name;
  entry.vastInstanceID = instance;
  return entry;
}

// Holds two rented servers, one of them in the separate standby list, and one server without a
// rental instance. Tests add job documents, run the pass and then compare both the ledger and the
// stored jobs.
class RenderBillingTest : public ::testing::Test {
 protected:
  RenderBillingTest() {
    configuration.servers = {server("rented", "Rented A100", 555), server("own", "Studio PC", std::nullopt)};
    configuration.standbyVastServers = std::vector<NativeRenderServer>{server("standby", "Standby 4090", 777)};
    // Serves as the current time: it becomes the billedAt mark and also stands in for a missing
    // end time.
    library.clock = 5000;
  }
  void add(const json& document) {
    engine.command({{"insert", "native_render_jobs"}, {"documents", json::array({document})}});
  }
  // Rates are dollars per hour, keyed by rental instance. 0.72 an hour is 0.0002 a second, and
  // 0.36 is 0.0001. The result counts new ledger entries, not marked jobs.
  std::int64_t pass() { return recordRenderBilling(engine, configuration, {{555, 0.72}, {777, 0.36}}); }
  // Gives a null value when the job is missing, so the comparison in the test fails instead of the
  // lookup.
  json stored(const std::string& id) {
    auto rows = library.rows("native_render_jobs", {{"_id", id}});
    return rows.empty() ? json() : rows.front();
  }
  std::vector<NativeBillingEntry> ledger() { return billingEntries(engine, {}); }
  // Throws on a wrong count because GoogleTest's ASSERT macros cannot be used in a function that
  // returns a value, and reading the first of no entries would be undefined.
  NativeBillingEntry only() {
    auto entries = ledger();
    if (entries.size() != 1) throw std::runtime_error("expected one entry, found " + std::to_string(entries.size()));
    return entries.front();
  }

  test::ChapterLibrary library;
  // Refers into the library, so it must be declared after it: members are initialised in order of
  // declaration.
  NativeEngine& engine = *library.engine;
  NativeRenderConfiguration configuration;
};

// A job that already has a mark is skipped and its mark is not renewed, hence the comparison of
// the whole collection before and after.
TEST_F(RenderBillingTest, NothingToBill) {
  add(job("done", "completed", {{"billedAt", 1.0}}));
  const auto before = library.rows("native_render_jobs");
  EXPECT_EQ(pass(), 0);
  EXPECT_TRUE(ledger().empty());
  EXPECT_EQ(library.rows("native_render_jobs"), before);
}

// The job ran from 1000 to 1100, so it has 100 GPU seconds at 0.72 / 3600 = 0.0002 each, which is
// 0.02. The entry is dated at the end of the job, not at the time of the pass.
TEST_F(RenderBillingTest, RentedServerJobIsBilledOnceForItsServerTime) {
  add(job("job1", "completed",
          {{"serverID", "rented"}, {"runningSince", 1000}, {"completedAt", 1100}, {"chapter", "c1"}, {"take", "t1"},
           {"runID", "r1"}, {"plan", {{"workflow", "wan-i2v"}, {"duration", 4.5}}}}));
  EXPECT_EQ(pass(), 1);
  NativeBillingEntry entry = only();
  EXPECT_EQ(entry.id, "render-job1");
  EXPECT_DOUBLE_EQ(entry.at, 1100);
  EXPECT_EQ(entry.session, NativeMeter::sessionID());
  EXPECT_EQ(entry.step, NativeCostStep::video);
  EXPECT_EQ(entry.location, NativeDataLocation::cloud);
  EXPECT_EQ(entry.provider, NativeDataLocations::providerName("vast"));
  EXPECT_EQ(entry.model, "wan-i2v");
  EXPECT_DOUBLE_EQ(entry.units, 100);
  EXPECT_EQ(entry.unit, "GPU seconds");
  EXPECT_DOUBLE_EQ(entry.unitPrice, 0.0002);
  EXPECT_DOUBLE_EQ(entry.estimatedUSD, 0.02);
  // The amount is worked out from the hourly rate, so there is no actual charge yet and the entry
  // stays unreconciled.
  EXPECT_EQ(entry.actualUSD, std::nullopt);
  EXPECT_FALSE(entry.reconciled);
  EXPECT_EQ(entry.instanceID, std::optional<std::int64_t>(555));
  EXPECT_EQ(entry.detail, std::optional<std::string>("Rented A100"));
  EXPECT_EQ(entry.filmSeconds, std::optional<double>(4.5));
  EXPECT_EQ(entry.chapterID, std::optional<std::string>("c1"));
  EXPECT_EQ(entry.takeID, std::optional<std::string>("t1"));
  EXPECT_EQ(entry.runID, std::optional<std::string>("r1"));
  EXPECT_EQ(stored("job1")["billedAt"], 5000.0);

  // The mark from the first pass is enough to skip the job here.
  EXPECT_EQ(pass(), 0);
  // A job whose mark was lost after its entry was stored is marked again, not billed again.
  engine.command({{"update", "native_render_jobs"},
                  {"updates", json::array({{{"q", {{"_id", "job1"}}}, {"u", {{"$unset", {{"billedAt", ""}}}}}}})}});
  // Moving the clock makes the new mark distinguishable from the old one. The pass returns 0
  // although it writes a mark, because the entry already exists and nothing is added to the
  // ledger.
  library.clock = 6000;
  EXPECT_EQ(pass(), 0);
  EXPECT_EQ(ledger().size(), 1u);
  EXPECT_EQ(stored("job1")["billedAt"], 6000.0);
}

TEST_F(RenderBillingTest, ServerJobsByServerAndStatus) {
  struct Case {
    std::string name;
    json fields;
    std::string status;
    NativeDataLocation location;
    std::string provider;
    double units, estimate;
    std::optional<std::int64_t> instance;
    std::optional<std::string> detail;
    std::optional<double> film;
    double at;
    std::string model;
  };
  const std::string vast = NativeDataLocations::providerName("vast");
  // A server with a rental instance, standby included, is cloud and costs its hourly rate; any
  // other is local and free. The start is runningSince or else submittedAt, and the end is
  // completedAt, then checkedAt, then the clock: a job open since 4000 gets 5000 − 4000 = 1000 s,
  // or 0.20. An end before the start gives zero seconds. The detail names the server, preceded by
  // the status unless the job completed. A plan that is not an object is tolerated.
  const std::vector<Case> cases = {
      {"own server", {{"serverID", "own"}, {"runningSince", 1000}, {"completedAt", 1100}, {"plan", {{"duration", 3}}}},
       "completed", NativeDataLocation::local, "Your GPU server", 100, 0, std::nullopt, std::string("Studio PC"), 3.0,
       1100, "render"},
      {"standby rented server", {{"serverID", "standby"}, {"submittedAt", 1000}, {"checkedAt", 1100}},
       "failed", NativeDataLocation::cloud, vast, 100, 0.01, 777, std::string("failed on Standby 4090"), std::nullopt,
       1100, "render"},
      {"unknown server", {{"serverID", "gone"}, {"runningSince", 1000}, {"completedAt", 1010}, {"plan", "text"}},
       "error", NativeDataLocation::local, "Your GPU server", 10, 0, std::nullopt, std::string("error on server"),
       std::nullopt, 1010, "render"},
      {"completed on no server", {{"runningSince", 1000}, {"completedAt", 1010}}, "completed",
       NativeDataLocation::local, "Your GPU server", 10, 0, std::nullopt, std::nullopt, std::nullopt, 1010, "render"},
      {"still open at the end", {{"serverID", "rented"}, {"runningSince", 4000}}, "halted", NativeDataLocation::cloud,
       vast, 1000, 0.2, 555, std::string("halted on Rented A100"), std::nullopt, 5000, "render"},
      {"end before start", {{"serverID", "own"}, {"runningSince", 2000}, {"completedAt", 1000}}, "cancelled",
       NativeDataLocation::local, "Your GPU server", 0, 0, std::nullopt, std::string("cancelled on Studio PC"),
       std::nullopt, 1000, "render"},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.name);
    // Each case reuses the job id "j", so both collections must be emptied. An entry left from the
    // previous case would make the new job look billed already.
    engine.command({{"delete", "native_billing"}, {"deletes", json::array({{{"q", json::object()}}})}});
    engine.command({{"delete", "native_render_jobs"}, {"deletes", json::array({{{"q", json::object()}}})}});
    add(job("j", item.status, item.fields));
    EXPECT_EQ(pass(), 1);
    const NativeBillingEntry entry = only();
    EXPECT_EQ(entry.location, item.location);
    EXPECT_EQ(entry.provider, item.provider);
    EXPECT_NEAR(entry.units, item.units, 1e-9);
    EXPECT_NEAR(entry.estimatedUSD, item.estimate, 1e-12);
    EXPECT_EQ(entry.instanceID, item.instance);
    EXPECT_EQ(entry.detail, item.detail);
    EXPECT_EQ(entry.filmSeconds, item.film);
    EXPECT_DOUBLE_EQ(entry.at, item.at);
    EXPECT_EQ(entry.model, item.model);
    // Free jobs are marked as well, so they are not examined again on later passes.
    EXPECT_TRUE(stored("j").contains("billedAt"));
  }
}

// These are a job still running, one without a start time, one with an empty status, one whose
// status is a number, and one of another kind. None gets an entry or a mark, so a job that is
// finished or completed later can still be picked up.
TEST_F(RenderBillingTest, JobsThatCannotBeBilledYetAreLeftAlone) {
  add(job("running", "running", {{"serverID", "own"}, {"runningSince", 1000}}));
  add(job("no-start", "completed", {{"serverID", "own"}, {"completedAt", 1000}}));
  add(job("no-status", "", {{"serverID", "own"}, {"runningSince", 1000}, {"completedAt", 1100}}));
  // Written out by hand because the helper takes the status as text.
  add({{"_id", "numeric-status"}, {"kind", "render"}, {"status", 3}});
  add(job("other-kind", "completed", {{"kind", "storyboard"}, {"runningSince", 1000}, {"completedAt", 1100}}));
  const auto before = library.rows("native_render_jobs");
  EXPECT_EQ(pass(), 0);
  EXPECT_TRUE(ledger().empty());
  EXPECT_EQ(library.rows("native_render_jobs"), before);
}

// For cloud services a finished job can be settled without a charge: it gets a mark but no entry.
// The failed fal job and the one cancelled while still running remotely end that way. A cancelled
// job whose remote render completed is charged when it carries credits: 12 credits come to 0.1452,
// or 0.0121 each.
TEST_F(RenderBillingTest, CloudJobsFollowTheirServicesRule) {
  const json heygen = {{"provider", "heygen"}, {"resolution", "1080p"}, {"billedSeconds", 5}, {"listPriceUSD", 0.54},
                       {"duration", 4.2}};
  const json fal = {{"provider", "fal"}, {"model", "fal/seedance-2.0"}, {"resolution", "720p"}, {"billedSeconds", 4},
                    {"listPriceUSD", 1.2096}};
  const json deze = {{"provider", "dezezeriv"}, {"model", "dezezeriv/seedance-2"}, {"resolution", "720p"},
                     {"billedSeconds", 5}};
  add(job("heygen-done", "completed", {{"plan", heygen}, {"completedAt", 1200}, {"chapter", "c"}}));
  add(job("fal-failed", "failed", {{"plan", fal}}));
  add(job("fal-running", "running", {{"plan", fal}}));
  add(job("deze-cancelled", "cancelled", {{"plan", deze}, {"remoteStatus", "completed"}, {"omniCredits", 12}}));
  // Also completed remotely, but with a stored file and no credits on the job. It is marked
  // without an entry.
  add(job("deze-kept-file", "cancelled", {{"plan", deze}, {"remoteStatus", "completed"}, {"file", "x.mp4"}}));
  add(job("fal-cancelled-early", "cancelled", {{"plan", fal}, {"remoteStatus", "running"}}));

  // Two entries are added although five jobs are marked below, since the result counts entries.
  EXPECT_EQ(pass(), 2);
  const auto entries = ledger();
  ASSERT_EQ(entries.size(), 2u);
  // Picks the entries by id, so the test does not depend on ledger order. If an id is absent the
  // other entry is taken, and the id checks below then fail.
  const NativeBillingEntry& deze_ = entries[0].id == "render-deze-cancelled" ? entries[0] : entries[1];
  const NativeBillingEntry& heygen_ = entries[0].id == "render-heygen-done" ? entries[0] : entries[1];
  EXPECT_EQ(heygen_.id, "render-heygen-done");
  EXPECT_EQ(heygen_.provider, "HeyGen");
  EXPECT_EQ(heygen_.model, "HeyGen Video 1080p");
  EXPECT_DOUBLE_EQ(heygen_.estimatedUSD, 0.54);
  EXPECT_EQ(heygen_.filmSeconds, std::optional<double>(4.2));
  EXPECT_DOUBLE_EQ(heygen_.at, 1200);
  EXPECT_EQ(deze_.id, "render-deze-cancelled");
  EXPECT_EQ(deze_.provider, "DezeZeriv");
  EXPECT_DOUBLE_EQ(deze_.estimatedUSD, 0.1452);
  EXPECT_EQ(deze_.filmSeconds, std::nullopt);
  // This job has no time of its own, so the entry is dated by the clock.
  EXPECT_DOUBLE_EQ(deze_.at, 5000);

  for (const char* marked : {"heygen-done", "fal-failed", "deze-cancelled", "deze-kept-file", "fal-cancelled-early"}) {
    SCOPED_TRACE(marked);
    EXPECT_EQ(stored(marked)["billedAt"], 5000.0);
  }
  // A job still running must stay unmarked, or its later result would never be billed.
  EXPECT_FALSE(stored("fal-running").contains("billedAt"));
}

// The job's costUSD becomes the actual amount and makes the entry reconciled, while the estimate
// keeps the list price of 1.5. The unit price follows the actual amount: 1.2 / 6 = 0.2, where the
// list price would give 0.25.
TEST_F(RenderBillingTest, HiggsfieldEntryUsesTheAccountEstimateWhenThereIsOne) {
  const json plan = {{"provider", "higgsfield"}, {"model", "seedance-2.0"}, {"resolution", "720p"}, {"billedSeconds", 6},
                     {"listPriceUSD", 1.5}, {"duration", 5.5}};
  add(job("hf", "completed", {{"plan", plan}, {"costUSD", 1.2}, {"checkedAt", 900}, {"take", "t"}}));
  EXPECT_EQ(pass(), 1);
  const NativeBillingEntry entry = only();
  EXPECT_EQ(entry.id, "render-hf");
  EXPECT_EQ(entry.provider, "Higgsfield");
  EXPECT_EQ(entry.model, "Seedance 2.0 720p");
  EXPECT_DOUBLE_EQ(entry.units, 6);
  EXPECT_EQ(entry.unit, "video seconds");
  EXPECT_DOUBLE_EQ(entry.unitPrice, 0.2);
  EXPECT_DOUBLE_EQ(entry.estimatedUSD, 1.5);
  EXPECT_EQ(entry.actualUSD, std::optional<double>(1.2));
  EXPECT_TRUE(entry.reconciled);
  EXPECT_EQ(entry.detail, std::optional<std::string>("Higgsfield’s estimate for your account"));
  EXPECT_EQ(entry.filmSeconds, std::optional<double>(5.5));
  EXPECT_DOUBLE_EQ(entry.at, 900);
  EXPECT_EQ(entry.takeID, std::optional<std::string>("t"));
}

// Calls the entry builder directly, so no library or stored job is needed. Without costUSD the
// list price sets the unit price, 1.5 / 6 = 0.25, and nothing is reconciled.
TEST(HiggsfieldEntry, ListPriceWhenTheEstimateIsMissing) {
  struct Case {
    std::string name;
    json job, plan;
    double unitPrice, estimate;
    std::string model;
  };
  // A missing price counts as zero. 6.5 billed seconds is not a whole number and is treated as no
  // seconds, so the unit price is 0 while the estimate keeps the list price. The model text joins
  // name and resolution with a space that remains when either is missing, and an unknown model id
  // is used as it stands.
  const std::vector<Case> cases = {
      {"list price", json{{"status", "failed"}},
       json{{"model", "kling-3.0"}, {"resolution", "1080p"}, {"billedSeconds", 6}, {"listPriceUSD", 1.5}}, 0.25, 1.5,
       "Kling 3.0 Pro 1080p"},
      {"no price at all", json{{"status", "completed"}}, json{{"model", "retired-model"}, {"billedSeconds", 6}}, 0, 0,
       "retired-model "},
      {"no seconds", json::object(), json{{"listPriceUSD", 2.0}, {"billedSeconds", 6.5}}, 0, 2.0, " "},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.name);
    // The jobs hold no times, so the entry takes the time passed in, 77.
    const NativeBillingEntry entry = higgsfieldEntry(item.job, item.plan, 77);
    EXPECT_DOUBLE_EQ(entry.unitPrice, item.unitPrice);
    EXPECT_DOUBLE_EQ(entry.estimatedUSD, item.estimate);
    EXPECT_EQ(entry.actualUSD, std::nullopt);
    EXPECT_FALSE(entry.reconciled);
    EXPECT_EQ(entry.detail, std::optional<std::string>("List price; Higgsfield’s estimate was unavailable"));
    EXPECT_EQ(entry.model, item.model);
    EXPECT_EQ(entry.filmSeconds, std::nullopt);
    EXPECT_DOUBLE_EQ(entry.at, 77);
  }
}

// The expected figures fit taking jobs in order of their end, each counted from the later of its
// own start and the previous end. For the nested pair, B ends first and gets 50 − 10 = 40, then A
// gets 100 − 50 = 50. With identical times the first job takes all 10 seconds and the second gets
// 0.
TEST(ServerShares, OverlappingJobsShareTheirServer) {
  auto interval = [](const std::string& id, const std::string& server, double start, double end) {
    return job(id, "completed", {{"serverID", server}, {"runningSince", start}, {"completedAt", end}});
  };
  struct Case {
    std::string name;
    std::vector<json> jobs;
    std::map<std::string, double> expected;
  };
  // A job that ends before it starts keeps its key with a share of 0, while a job passed over has
  // no key at all. Running jobs, cloud jobs and jobs lacking an end, a server or an id are passed
  // over. Here a missing end is not filled in from the clock, unlike in the billing pass.
  const std::vector<Case> cases = {
      {"nested", {interval("A", "s", 0, 100), interval("B", "s", 10, 50)}, {{"A", 50}, {"B", 40}}},
      {"other servers apart", {interval("A", "s", 0, 100), interval("B", "t", 10, 50)}, {{"A", 100}, {"B", 40}}},
      {"identical: first takes it all", {interval("A", "s", 0, 10), interval("B", "s", 0, 10)}, {{"A", 10}, {"B", 0}}},
      {"end before start", {interval("A", "s", 20, 10)}, {{"A", 0}}},
      {"fallback times",
       {job("A", "failed", {{"serverID", "s"}, {"submittedAt", 0}, {"checkedAt", 30}})},
       {{"A", 30}}},
      {"passed over",
       {job("running", "running", {{"serverID", "s"}, {"runningSince", 0}, {"completedAt", 10}}),
        job("cloud", "completed",
            {{"serverID", "s"}, {"runningSince", 0}, {"completedAt", 10}, {"plan", {{"provider", "fal"}}}}),
        job("no-end", "completed", {{"serverID", "s"}, {"runningSince", 0}}),
        job("no-server", "completed", {{"runningSince", 0}, {"completedAt", 10}}),
        json{{"serverID", "s"}, {"status", "completed"}, {"runningSince", 0}, {"completedAt", 10}}},
       {}},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.name);
    EXPECT_EQ(serverShares(item.jobs), item.expected);
  }
}

// The jobs last 3600 and 1200 seconds, 4800 if simply added. B ends first and gets 1800 − 600 =
// 1200, and A gets 3600 − 1800 = 1800, so 3000 seconds are billed together.
TEST_F(RenderBillingTest, SharedServerTimeIsNotCountedTwice) {
  add(job("A", "completed", {{"serverID", "rented"}, {"runningSince", 0}, {"completedAt", 3600}}));
  add(job("B", "completed", {{"serverID", "rented"}, {"runningSince", 600}, {"completedAt", 1800}}));
  EXPECT_EQ(pass(), 2);
  double units = 0;
  for (const auto& entry : ledger()) units += entry.units;
  EXPECT_DOUBLE_EQ(units, 3000);
}

}  // namespace
}  // namespace vb
